// A bench for the start-up's recovery and boot-time checks: the flash bench
// (one simulated platform and NOR part, both areas owned, FvbTable filled the
// way the start-up fills it, optionally a FlashMirror) run over every standard
// geometry with and without a mirror, plus what these tests need on top: raw
// area images with any header, the image a finished rewrite leaves, a check
// that the mirror shows what flash holds, and a reboot over the same flash.
//
// Header-only: the recovery and the boot-check tests share it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/store/store_format.h"
#include "tests/support/flash_bench.h"
#include "tests/support/store_builder.h"

namespace recoverytest {

using Bytes = std::vector<UINT8>;
using flashbench::Geometry;
using storetest::Record;
using storetest::RecordSpec;
using storetest::StoreHeaderSpec;
using storetest::TestGuid;

// A record of Name and GUID seed Seed whose encoding is exactly Length bytes.
inline RecordSpec Sized(const std::u16string &Name, UINT32 Seed, size_t Length, UINT8 State = 0x7F) {
  RecordSpec r = Record(Name, TestGuid(Seed), "");
  r.Data.assign(Length - storetest::EncodedLength(r), static_cast<UINT8>('a' + Seed % 26));
  r.State = State;
  return r;
}

// Live records of distinct variables ("F0", "F1", ... of GUID seeds from
// Seed on) whose encodings add up to exactly Room bytes (Room >= 64).
inline std::vector<RecordSpec> FillerRecords(size_t Room, UINT32 Seed) {
  std::vector<RecordSpec> out;
  for (UINT32 i = 0; Room > 0; ++i) {
    size_t length = std::min<size_t>(Room, 1500);
    if (Room - length > 0 && Room - length < 64) length = Room - 64;
    std::u16string name = u"F";
    for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
    out.push_back(Sized(name, Seed + i, length));
    Room -= length;
  }
  return out;
}

// A StoreHeaderSpec with Flags and Version set.
inline StoreHeaderSpec Header(UINT8 Flags = 0xFE, UINT8 Version = 1) {
  StoreHeaderSpec h;
  h.Flags = Flags;
  h.Version = Version;
  return h;
}

inline std::string ParamName(const ::testing::TestParamInfo<std::tuple<Geometry, bool>> &Info) {
  return flashbench::GeometryName(std::get<0>(Info.param), std::get<1>(Info.param));
}

inline auto AllBenches() {
  return ::testing::Combine(::testing::ValuesIn(flashbench::StandardGeometries()), ::testing::Bool());
}

class RecoveryBench : public ::testing::TestWithParam<std::tuple<Geometry, bool>> {
 protected:
  void SetUp() override { ASSERT_TRUE(bench.Start(Geo(), HasMirror())); }
  void TearDown() override { bench.Stop(); }

  const Geometry &Geo() const { return std::get<0>(GetParam()); }
  bool HasMirror() const { return std::get<1>(GetParam()); }
  DriverState &S() { return *bench.state; }
  UINT64 Length() const { return bench.state->NvAreaLength; }
  UINT64 MainBase() const { return bench.state->NvBase; }
  UINT64 BackupBase() const { return bench.state->BackupBase; }

  // An area image: Header, then Records, then erased flash.
  Bytes AreaImage(const StoreHeaderSpec &HeaderSpec, const std::vector<RecordSpec> &Records = {}) const {
    Bytes bytes(Length(), 0xFF);
    storetest::StoreBuilder b(bytes.data(), bytes.size(), false);
    b.Header(HeaderSpec);
    for (const RecordSpec &r : Records) b.Add(r);
    return bytes;
  }
  // The image a finished rewrite (format, restore, reclaim) leaves: Header
  // with its unfinished mark clear, Records in state 0x7F.
  Bytes CompleteImage(const std::vector<RecordSpec> &Records, StoreHeaderSpec HeaderSpec = {}) const {
    HeaderSpec.Flags &= 0xFE;
    std::vector<RecordSpec> live;
    for (RecordSpec r : Records) live.push_back(r.WithState(0x7F));
    return AreaImage(HeaderSpec, live);
  }
  // An area whose first 16 bytes are Header16 and everything else erased.
  Bytes RawHeaderImage(const Bytes &Header16) const {
    Bytes bytes(Length(), 0xFF);
    std::copy(Header16.begin(), Header16.end(), bytes.begin());
    return bytes;
  }

  // Puts Bytes into flash at Base (no flash operation) and refreshes the
  // mirror, as the platform fills it when a boot starts.
  void Put(UINT64 Base, const Bytes &Image) {
    bench.flash->WriteRaw(Base, Image.data(), Image.size());
    bench.RefreshMirror();
    bench.ForgetHistory();
  }

  Bytes Main() const { return bench.Main(); }
  Bytes Backup() const { return bench.Backup(); }

  void ExpectMirrorInLine(const std::string &When) {
    if (!bench.mirror) return;
    std::string difference;
    EXPECT_TRUE(bench.mirror->MatchesFlash(MainBase(), Length(), &difference)) << When << ": MainStore " << difference;
    EXPECT_TRUE(bench.mirror->MatchesFlash(BackupBase(), Length(), &difference))
        << When << ": BackupArea " << difference;
  }

  // The next boot over the flash as it stands: a fresh platform and driver
  // image, the same bytes, a mirror filled from them.
  void Reboot() {
    const Bytes window = bench.flash->Image();
    bench.Stop();
    ASSERT_TRUE(bench.Start(Geo(), HasMirror()));
    bench.flash->WriteRaw(bench.flash->PhysicalBase(), window.data(), window.size());
    bench.RefreshMirror();
    bench.ForgetHistory();
  }

  UINT64 Operations() const { return bench.flash->Counters().Operations; }

  flashbench::Bench bench;
};

}  // namespace recoverytest
