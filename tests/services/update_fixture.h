// The update path over the simulated flash, on the flash bench: a boot
// stands the driver up through the start-up's own pieces (runtime layer,
// "Allocates", the FVB table, the instance, the mirror, the positions, the
// append point where the start-up's walk of MainStore ends), without its
// recovery and its other checks, so a test meets SetVariable on exactly the
// store it wrote.
//
// The flash part outlives the boots, as a chip outlives a reboot; a power-loss
// test reboots over the surviving bytes and runs the start-up's own recovery
// and checks before it reads (RecoveredValue).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/services/get_next_variable_name.h"
#include "driver/services/get_variable.h"
#include "driver/store/lookup.h"
#include "driver/upkeep/recovery.h"
#include "driver/store/store_format.h"
#include "driver/services/set_variable.h"
#include "driver/startup/driver_entry.h"
#include "sim/components/flash_mirror.h"
#include "sim/components/fvb_instance.h"
#include "sim/flash/nor_flash.h"
#include "sim/firmware/platform.h"
#include "tests/support/flash_bench.h"
#include "tests/support/store_builder.h"
#include "tests/support/variable_listing.h"

namespace updatetest {

using Bytes = std::vector<UINT8>;

inline constexpr UINT32 NV_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 VOLATILE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

inline Bytes Text(const std::string &Value) { return Bytes(Value.begin(), Value.end()); }
inline Bytes Filled(size_t Length, UINT8 Value) { return Bytes(Length, Value); }

// Where the two areas lie in the one volume of the part.
struct Geometry {
  const char *Name;
  UINT32 BlockSize;
  UINT32 Blocks;
  UINT64 MainOffset;    // from the volume's first byte
  UINT64 BackupOffset;  // from the volume's first byte
  UINT64 AreaLength;
  bool Mirror;
};

inline const Geometry kDefaultGeometry = {"4k_blocks", 4096, 16, 0x1000, 0x3000, 0x2000, false};

inline std::string GeometryName(const ::testing::TestParamInfo<Geometry> &Info) { return Info.param.Name; }
inline void PrintTo(const Geometry &Geo, std::ostream *Out) { *Out << Geo.Name; }

// The flash bench's description of the same part: one volume of Blocks
// blocks.
inline flashbench::Geometry BenchGeometry(const Geometry &Geo) {
  return {Geo.Name, {{Geo.Blocks, Geo.BlockSize}}, Geo.MainOffset, Geo.BackupOffset, Geo.AreaLength};
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { StartFlash(kDefaultGeometry); }
  void TearDown() override {
    bench_.Stop();
    flash_ = nullptr;
    state_ = nullptr;
  }

  // A blank part with both areas formatted (header, then 0xFF), then a boot.
  void StartFlash(const Geometry &Geo) {
    geometry_ = Geo;
    bench_.Stop();
    ASSERT_TRUE(bench_.Start(BenchGeometry(Geo), Geo.Mirror));
    flash_ = bench_.flash.get();
    state_ = bench_.state;
  }

  UINT64 MainBase() const { return bench_.MainAddress(); }
  UINT64 BackupBase() const { return bench_.BackupAddress(); }

  // A fresh boot over the flash as it stands: the volatile store empty, the
  // append point of MainStore where the start-up's walk of its log ends.
  void StartBoot() { Boot(flashbench::AppendPoint::WalkOnly); }
  void Boot(flashbench::AppendPoint Append) {
    state_ = nullptr;
    ASSERT_TRUE(bench_.Boot(Append));
    state_ = bench_.state;
  }

  void EndBoot() {
    bench_.EndBoot();
    state_ = nullptr;
  }

  // Appends copies of one filler variable, each superseding the last, until
  // fewer than FreeBelow bytes remain behind MainStore's last record. What
  // stays behind is one live filler and a trail of retired copies for a
  // reclaim to drop. FreeBelow must exceed 42, a filler's header and name.
  void FillMainStore(UINT64 FreeBelow, const EFI_GUID &Guid = storetest::TestGuid(999)) {
    UINT8 round = 0;
    for (;;) {
      const UINT64 room = geometry_.AreaLength - state_->NvLastOffset;
      if (room < FreeBelow) return;
      const UINT64 length = std::min<UINT64>(1000, room - 42);
      ASSERT_EQ(Set(u"Junk", Guid, NV_ATTRIBUTES, Filled(length, ++round)), EFI_SUCCESS);
    }
  }
  // The same for the volatile store, whose last byte is never written.
  void FillVolatileStore(UINT64 FreeBelow, const EFI_GUID &Guid = storetest::TestGuid(998)) {
    UINT8 round = 0;
    for (;;) {
      const UINT64 room = VOLATILE_STORE_SIZE - 1 - state_->VolatileLastOffset;
      if (room < FreeBelow) return;
      const UINT64 length = std::min<UINT64>(2000, room - 42);
      ASSERT_EQ(Set(u"Junk", Guid, VOLATILE_ATTRIBUTES, Filled(length, ++round)), EFI_SUCCESS);
    }
  }

  void ExitBootServices() { ASSERT_EQ(bench_.platform->ExitBootServices(), EFI_SUCCESS); }

  // ---- The services, called through their entries.
  EFI_STATUS Set(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, const Bytes &Data) {
    std::u16string name = Name;
    EFI_GUID guid = Guid;
    Bytes data = Data;
    return SetVariable(name.data(), &guid, Attributes, data.size(), data.empty() ? nullptr : data.data());
  }
  EFI_STATUS Delete(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes = 0) {
    std::u16string name = Name;
    EFI_GUID guid = Guid;
    return SetVariable(name.data(), &guid, Attributes, 0, nullptr);
  }
  std::optional<Bytes> Get(const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes = nullptr) {
    std::u16string name = Name;
    EFI_GUID guid = Guid;
    Bytes data(MAX_RECORD_SIZE);
    UINTN size = data.size();
    const EFI_STATUS status = GetVariable(name.data(), &guid, Attributes, &size, data.data());
    if (status == EFI_NOT_FOUND) return std::nullopt;
    EXPECT_EQ(status, EFI_SUCCESS);
    data.resize(size);
    return data;
  }
  // Every (name, GUID) GetNextVariableName lists, in order.
  std::vector<std::pair<std::u16string, EFI_GUID>> List() {
    const testsupport::Listing listing = testsupport::ListVariables(&GetNextVariableName);
    EXPECT_EQ(EFI_NOT_FOUND, listing.EndStatus);
    EXPECT_FALSE(listing.Bounded) << "GetNextVariableName does not end";
    return listing.Pairs();
  }
  size_t ListCount(const std::u16string &Name, const EFI_GUID &Guid) {
    size_t n = 0;
    for (const auto &entry : List()) {
      if (entry.first == Name && GuidEquals(&entry.second, &Guid)) ++n;
    }
    return n;
  }

  // ---- Store inspection.
  const UINT8 *NvAt(UINT64 Offset) const { return AsBytes(state_->NvBase + Offset); }
  const UINT8 *VolatileAt(UINT64 Offset) const { return state_->VolatileBase + Offset; }
  storetest::ParsedRecord NvRecord(UINT64 Offset) const {
    return storetest::ParseRecord(NvAt(Offset), geometry_.AreaLength - Offset);
  }
  storetest::ParsedRecord VolatileRecord(UINT64 Offset) const {
    return storetest::ParseRecord(VolatileAt(Offset), VOLATILE_STORE_SIZE - Offset);
  }
  // The copy a write lookup finds, as an offset into its store.
  struct Found {
    bool Exists = false;
    bool InVolatile = false;
    UINT64 Offset = 0;
  };
  Found Locate(const std::u16string &Name, const EFI_GUID &Guid) {
    std::u16string name = Name;
    RecordCursor cursor;
    Found found;
    if (LookupVariable(name.data(), &Guid, &cursor, state_, TRUE) != EFI_SUCCESS) return found;
    found.Exists = true;
    found.InVolatile = cursor.InVolatile != 0;
    const UINT64 base = found.InVolatile ? AsAddress(state_->VolatileBase) : state_->NvBase;
    found.Offset = AsAddress(cursor.Current) - base;
    return found;
  }
  Bytes AreaBytes(UINT64 Base) const { return flash_->Read(Base, geometry_.AreaLength); }

  // The mirror's copy of both areas equals the flash.
  void ExpectMirrorInLine() {
    if (bench_.mirror == nullptr) return;
    std::string difference;
    EXPECT_TRUE(bench_.mirror->MatchesFlash(MainBase(), geometry_.AreaLength, &difference)) << difference;
    EXPECT_TRUE(bench_.mirror->MatchesFlash(BackupBase(), geometry_.AreaLength, &difference)) << difference;
  }

  // ---- After a power loss.
  //
  // What must hold at every instant of an update: one of the two areas holds
  // a complete store (a healthy header, the unfinished mark, Flags bit 0,
  // clear), from which the recovery can go on.
  static bool HoldsCompleteStore(UINT64 Base) {
    const UINT8 *header = AsBytes(Base);
    return ClassifyStoreHeader(header) == HeaderHealthy && (header[offsetof(StoreHeader, Flags)] & 1) == 0;
  }
  // Reboots over the surviving flash, runs the start-up's own recovery and
  // its checks of the stores, and reads the variable back. Which area the
  // value comes from is the recovery's decision, not this fixture's.
  std::optional<Bytes> RecoveredValue(const std::u16string &Name, const EFI_GUID &Guid) {
    flash_->DisarmPowerCut();
    flash_->PowerUp();
    EXPECT_TRUE(HoldsCompleteStore(MainBase()) || HoldsCompleteStore(BackupBase()))
        << "neither area holds a complete store";
    // As the start-up runs them: the recovery first, and only then the
    // walks of the store, which find the append point.
    Boot(flashbench::AppendPoint::Later);
    EXPECT_EQ(CheckAndRecoverStores(), EFI_SUCCESS);
    EXPECT_EQ(RunStoreChecks(), EFI_SUCCESS);
    return Get(Name, Guid);
  }

  Geometry geometry_ = kDefaultGeometry;
  flashbench::Bench bench_;
  sim::NorFlash *flash_ = nullptr;  // the bench's part, kept across boots
  DriverState *state_ = nullptr;    // the driver's record of the boot under way
};

}  // namespace updatetest
