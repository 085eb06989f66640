// Matching the simulated part's operation log against the writes an update is
// expected to make. The store writer splits a write at block boundaries, so
// one expected write may arrive as several contiguous programs.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/flash/nor_flash.h"

namespace updatetest {

struct ExpectedProgram {
  UINT64 Address;
  std::vector<UINT8> Data;
};

inline std::string Hex(UINT64 Value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIX64, Value);
  return text;
}

// The operations are exactly the expected programs, in order, each possibly
// split into contiguous pieces.
inline ::testing::AssertionResult ProgramsAre(const std::vector<sim::FlashOperation> &Operations,
                                              const std::vector<ExpectedProgram> &Expected) {
  size_t op = 0;
  for (size_t i = 0; i < Expected.size(); ++i) {
    const ExpectedProgram &want = Expected[i];
    UINT64 covered = 0;
    while (covered < want.Data.size()) {
      if (op >= Operations.size()) {
        return ::testing::AssertionFailure()
               << "expected program " << i << " at " << Hex(want.Address + covered) << " but the log ended";
      }
      const sim::FlashOperation &got = Operations[op++];
      if (got.Kind != sim::FlashOperationKind::Program) {
        return ::testing::AssertionFailure() << "expected program " << i << ", got an erase at " << Hex(got.Address);
      }
      if (got.Address != want.Address + covered || got.Length == 0 || got.Length > want.Data.size() - covered) {
        return ::testing::AssertionFailure() << "expected program " << i << " at " << Hex(want.Address + covered)
                                             << ", got " << got.Length << " bytes at " << Hex(got.Address);
      }
      for (UINT64 b = 0; b < got.Length; ++b) {
        if (got.Data[b] != want.Data[covered + b]) {
          return ::testing::AssertionFailure() << "program " << i << " byte " << covered + b << " is "
                                               << Hex(got.Data[b]) << ", expected " << Hex(want.Data[covered + b]);
        }
      }
      covered += got.Length;
    }
  }
  if (op != Operations.size()) {
    return ::testing::AssertionFailure() << Operations.size() - op << " unexpected operations after the last one, "
                                         << "the first at " << Hex(Operations[op].Address);
  }
  return ::testing::AssertionSuccess();
}

inline size_t EraseCount(const std::vector<sim::FlashOperation> &Operations) {
  size_t n = 0;
  for (const sim::FlashOperation &op : Operations) n += op.Kind == sim::FlashOperationKind::Erase ? 1 : 0;
  return n;
}

}  // namespace updatetest
