// What a stored authenticated record keeps beside its value, as flash holds
// it: the TimeStamp (and signer digest) in front of the value of a record
// with EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS. GetVariable gives
// the value alone, so the tests that follow authenticated writes (the
// power-loss sweep, the model test, the services fuzzer) read the TimeStamp
// of the live record here and hold it together with the value.
//
// It knows nothing of GoogleTest.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "driver/store/store_format.h"
#include "sim/machine/machine.h"
#include "tests/support/variable_client.h"
#include "tests/support/variable_listing.h"

namespace authpayloads {

using Bytes = std::vector<UINT8>;
using testsupport::VariableKey;

inline constexpr UINT32 kKeyAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                         EFI_VARIABLE_RUNTIME_ACCESS |
                                         EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Secure Boot's key databases the tests write.
inline const VariableKey &PK() {
  static const VariableKey key{u"PK", EFI_GLOBAL_VARIABLE_GUID};
  return key;
}
inline const VariableKey &KEK() {
  static const VariableKey key{u"KEK", EFI_GLOBAL_VARIABLE_GUID};
  return key;
}
inline const VariableKey &Db() {
  static const VariableKey key{u"db", EFI_IMAGE_SECURITY_DATABASE_GUID};
  return key;
}
// The bytes an authenticated record keeps in front of the value: the
// TimeStamp (16) and the signer digest (32).
inline constexpr size_t kHeaderBytes = 48;

// The data of the live copy of Key in the store at Base (MainStore, or
// BackupArea, which the driver serves while MainStore is out of use) as
// flash holds it (header and value of an authenticated record): the last
// complete copy (0x7F), else the last one whose replacement has begun
// (0x7E). nullopt when there is none.
inline std::optional<Bytes> LiveRecordData(sim::Machine &Machine, UINT64 Base, const VariableKey &Key) {
  const Bytes area = Machine.Flash().Read(Base, Machine.NvAreaLength());
  std::optional<Bytes> added, inDeletion;
  auto u32 = [&](size_t At) {
    return static_cast<UINT32>(area[At] | area[At + 1] << 8 | area[At + 2] << 16 |
                               static_cast<UINT32>(area[At + 3]) << 24);
  };
  for (size_t at = 16; at + 32 <= area.size();) {
    if (area[at] != 0xAA || area[at + 1] != 0x55) break;
    const UINT64 nameSize = u32(at + 8), dataSize = u32(at + 12);
    const UINT64 length = 32 + nameSize + dataSize;
    if (length > 2048 || length > area.size() - at) break;
    const UINT8 state = area[at + 2];
    std::u16string name;
    for (size_t i = 0; i + 1 < nameSize; i += 2) {
      const char16_t c = static_cast<char16_t>(area[at + 32 + i] | area[at + 33 + i] << 8);
      if (c == 0) break;
      name.push_back(c);
    }
    if (name == Key.Name && std::memcmp(&area[at + 16], &Key.Guid, sizeof(EFI_GUID)) == 0 &&
        (state == 0x7F || state == 0x7E)) {
      const auto from = area.begin() + static_cast<long>(at + 32 + nameSize);
      (state == 0x7F ? added : inDeletion) = Bytes(from, from + static_cast<long>(dataSize));
    }
    at += length;
  }
  return added ? added : inDeletion;
}

// Whether the area at Base reads as a finished store: a healthy header whose
// rewrite-unfinished mark is clear. The driver serves an area only while it
// is finished; a reclaim whose rewrite of MainStore fails once its header is
// erased leaves MainStore's old records readable behind that header while the
// driver serves BackupArea's new ones.
inline bool IsFinishedArea(sim::Machine &Machine, UINT64 Base) {
  const Bytes header = Machine.Flash().Read(Base, STORE_HEADER_SIZE);
  const UINT32 signature =
      static_cast<UINT32>(header[0] | header[1] << 8 | header[2] << 16) | static_cast<UINT32>(header[3]) << 24;
  return signature == STORE_SIGNATURE && header[offsetof(StoreHeader, Format)] == STORE_FORMAT &&
         header[offsetof(StoreHeader, State)] == STORE_STATE_HEALTHY &&
         (header[offsetof(StoreHeader, Flags)] & STORE_FLAG_REWRITE_UNFINISHED) == 0;
}

// An authenticated variable's value as GetVariable gave it, with the
// TimeStamp of the live record it came from, read from flash: the two must be
// kept together. The record is MainStore's live copy, or BackupArea's when
// MainStore's is not the value read (the driver serves BackupArea while it
// cannot use MainStore). The finished areas are asked first: a write that
// keeps the value and moves only the TimeStamp (an append of nothing) leaves
// a stale copy with the same value in an unfinished MainStore, and only the
// area the driver serves holds the TimeStamp it has. FALSE when no area
// holds the value; Value is then left as it was.
inline bool TakeTimeStamp(sim::Machine &Machine, const VariableKey &Key, powerloss::VariableValue *Value) {
  if ((Value->Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) return true;
  for (const bool finishedOnly : {true, false}) {
    for (const std::optional<UINT64> base : {std::optional<UINT64>(Machine.NvBase()), Machine.BackupAreaBase()}) {
      if (!base || (finishedOnly && !IsFinishedArea(Machine, *base))) continue;
      const std::optional<Bytes> record = LiveRecordData(Machine, *base, Key);
      if (record && record->size() >= kHeaderBytes &&
          std::equal(record->begin() + kHeaderBytes, record->end(), Value->Data.begin(), Value->Data.end())) {
        Value->TimeStamp.assign(record->begin(), record->begin() + 16);
        return true;
      }
    }
  }
  return false;
}

}  // namespace authpayloads
