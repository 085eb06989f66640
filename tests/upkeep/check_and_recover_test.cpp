// CheckAndRecoverStores: every pair of header classes and unfinished marks,
// the version upgrade, and the cases where the recovery must not trust a
// half-rewritten MainStore. Every standard geometry, with and without a
// FlashMirror, whose copy of both areas must equal flash afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/upkeep/recovery.h"
#include "sim/components/performance_recorder.h"
#include "tests/support/recovery_bench.h"

namespace {

using namespace recoverytest;

// What one area holds before the recovery.
enum class Kind {
  Healthy,          // healthy header, Flags 0xFE, Version 1
  HealthyMarked,    // healthy header, Flags 0xFF (unfinished)
  Damaged,          // a wrong signature
  DamagedState,     // right signature and format, State 0xFC
  Erased,           // all 16 header bytes 0xFF
  ErasedKeepFlags,  // the first ten bytes 0xFF, Flags/Version/Reserved not
};

const char *KindName(Kind K) {
  switch (K) {
    case Kind::Healthy: return "Healthy";
    case Kind::HealthyMarked: return "HealthyMarked";
    case Kind::Damaged: return "Damaged";
    case Kind::DamagedState: return "DamagedState";
    case Kind::Erased: return "Erased";
    case Kind::ErasedKeepFlags: return "ErasedKeepFlags";
  }
  return "?";
}

// What one area holds afterwards.
enum class Outcome {
  Unchanged,      // the bytes it had
  Empty,          // a freshly formatted empty store
  BackupRecords,  // BackupArea's live records, compacted, behind a complete header
};

struct PairCase {
  Kind Main;
  Kind Backup;
  Outcome MainAfter;
  Outcome BackupAfter;
};

// The whole table of header pairs (stage 1) and unfinished marks (stage 3).
const PairCase kPairs[] = {
    {Kind::Healthy, Kind::Healthy, Outcome::Unchanged, Outcome::Unchanged},
    {Kind::Healthy, Kind::HealthyMarked, Outcome::Unchanged, Outcome::Unchanged},
    {Kind::Healthy, Kind::Damaged, Outcome::Unchanged, Outcome::Empty},
    {Kind::Healthy, Kind::DamagedState, Outcome::Unchanged, Outcome::Empty},
    {Kind::Healthy, Kind::Erased, Outcome::Unchanged, Outcome::Empty},
    {Kind::Healthy, Kind::ErasedKeepFlags, Outcome::Unchanged, Outcome::Empty},
    {Kind::Damaged, Kind::Healthy, Outcome::BackupRecords, Outcome::Unchanged},
    {Kind::DamagedState, Kind::Healthy, Outcome::BackupRecords, Outcome::Unchanged},
    {Kind::Erased, Kind::Healthy, Outcome::BackupRecords, Outcome::Unchanged},
    {Kind::ErasedKeepFlags, Kind::Healthy, Outcome::BackupRecords, Outcome::Unchanged},
    {Kind::Damaged, Kind::HealthyMarked, Outcome::Empty, Outcome::Empty},
    {Kind::Erased, Kind::HealthyMarked, Outcome::Empty, Outcome::Empty},
    {Kind::Damaged, Kind::Damaged, Outcome::Empty, Outcome::Empty},
    {Kind::Damaged, Kind::Erased, Outcome::Empty, Outcome::Empty},
    {Kind::Erased, Kind::Damaged, Outcome::Empty, Outcome::Empty},
    {Kind::Erased, Kind::Erased, Outcome::Empty, Outcome::Empty},
    {Kind::HealthyMarked, Kind::Healthy, Outcome::BackupRecords, Outcome::Unchanged},
    {Kind::HealthyMarked, Kind::HealthyMarked, Outcome::Empty, Outcome::Empty},
    // Nothing complete is left: BackupArea is formatted empty and MainStore
    // rebuilt from it, its header alone.
    {Kind::HealthyMarked, Kind::Damaged, Outcome::Empty, Outcome::Empty},
    {Kind::HealthyMarked, Kind::Erased, Outcome::Empty, Outcome::Empty},
};

class CheckAndRecoverTest : public RecoveryBench {
 protected:
  // Records of each area. BackupArea's include retired copies that a restore
  // leaves behind and a copy in deletion that comes back live.
  std::vector<RecordSpec> MainRecords() const {
    return {Record(u"MainOnly", TestGuid(1), "in main"), Record(u"Gone", TestGuid(2), "old").WithState(0x7D),
            Record(u"Shared", TestGuid(3), "main value")};
  }
  std::vector<RecordSpec> BackupRecords() const {
    return {Record(u"Shared", TestGuid(3), "backup value"), Record(u"Dead", TestGuid(4), "x").WithState(0x7C),
            Record(u"Pending", TestGuid(5), "in deletion").WithState(0x7E),
            Record(u"Torn", TestGuid(6), "half").WithState(0xFF)};
  }
  std::vector<RecordSpec> BackupSurvivors() const {
    return {Record(u"Shared", TestGuid(3), "backup value"), Record(u"Pending", TestGuid(5), "in deletion")};
  }

  Bytes ImageOf(Kind K, const std::vector<RecordSpec> &Records) const {
    Bytes image;
    switch (K) {
      case Kind::Healthy: return AreaImage(Header(0xFE), Records);
      case Kind::HealthyMarked: return AreaImage(Header(0xFF), Records);
      case Kind::Damaged: {
        StoreHeaderSpec h;
        h.Signature = 0x53535625;
        return AreaImage(h, Records);
      }
      case Kind::DamagedState: {
        StoreHeaderSpec h;
        h.State = 0xFC;
        return AreaImage(h, Records);
      }
      case Kind::Erased:
        image = AreaImage(Header(), Records);
        std::fill(image.begin(), image.begin() + 16, 0xFF);
        return image;
      case Kind::ErasedKeepFlags:
        image = AreaImage(Header(0xFE, 1), Records);
        std::fill(image.begin(), image.begin() + 10, 0xFF);
        return image;
    }
    return image;
  }

  Bytes Expected(Outcome O, const Bytes &Before) const {
    switch (O) {
      case Outcome::Unchanged: return Before;
      case Outcome::Empty: return AreaImage(Header(0xFE, 1));
      case Outcome::BackupRecords: return CompleteImage(BackupSurvivors());
    }
    return {};
  }
};

// The cases of CheckAndRecoverTest no geometry changes, run once.
class CheckAndRecoverTestOnce : public CheckAndRecoverTest {};

TEST_P(CheckAndRecoverTest, CheckAndRecoverStores_EveryHeaderPair_EndsAsTheMarksSay) {
  for (const PairCase &c : kPairs) {
    SCOPED_TRACE(std::string("MainStore ") + KindName(c.Main) + ", BackupArea " + KindName(c.Backup));
    const Bytes mainBefore = ImageOf(c.Main, MainRecords());
    const Bytes backupBefore = ImageOf(c.Backup, BackupRecords());
    Put(MainBase(), mainBefore);
    Put(BackupBase(), backupBefore);

    ASSERT_EQ(EFI_SUCCESS, CheckAndRecoverStores());
    EXPECT_EQ(Expected(c.MainAfter, mainBefore), Main());
    EXPECT_EQ(Expected(c.BackupAfter, backupBefore), Backup());
    if (c.MainAfter == Outcome::Unchanged && c.BackupAfter == Outcome::Unchanged) {
      EXPECT_EQ(0u, Operations()) << "two usable areas need no erase and no write";
    }
    ExpectMirrorInLine("after the recovery");
    // A second start-up over the result finds nothing to do.
    bench.ForgetHistory();
    ASSERT_EQ(EFI_SUCCESS, CheckAndRecoverStores());
    EXPECT_EQ(0u, Operations()) << "the recovery left work for the next start-up";
  }
}

TEST_P(CheckAndRecoverTest, CheckAndRecoverStores_HealthySizeOtherThanAreaLength_IsNotRewritten) {
  StoreHeaderSpec h = Header();
  h.Size = static_cast<UINT32>(Length() - 0x100);
  const Bytes main = AreaImage(h, MainRecords());
  Put(MainBase(), main);
  Put(BackupBase(), AreaImage(Header(), BackupRecords()));
  ASSERT_EQ(EFI_SUCCESS, CheckAndRecoverStores());
  EXPECT_EQ(main, Main());
  EXPECT_EQ(0u, Operations());
}

TEST_P(CheckAndRecoverTest, CheckAndRecoverStores_BackupAreaOfOlderVersion_GetsOnlyItsHeaderRewritten) {
  const Bytes main = AreaImage(Header(), MainRecords());
  Put(MainBase(), main);
  Put(BackupBase(), AreaImage(Header(0xFE, 0), BackupRecords()));
  ASSERT_EQ(EFI_SUCCESS, CheckAndRecoverStores());
  EXPECT_EQ(main, Main());
  EXPECT_EQ(AreaImage(Header(0xFE, 1), BackupRecords()), Backup());
  ASSERT_EQ(1u, bench.Fvb().CallCount(sim::FvbSlot::EraseCustomRange));
  EXPECT_EQ(S().BackupStartOffset + 15, bench.Fvb().Calls(sim::FvbSlot::EraseCustomRange)[0].LastOffset);
  ExpectMirrorInLine("after the upgrade");
}

// A header upgrade of the complete MainStore goes through BackupArea: its
// records stay (retired copies compacted away) and both headers end at
// version 1.
TEST_P(CheckAndRecoverTest, CheckAndRecoverStores_MainStoreOfOlderVersion_GetsANewHeaderAndKeepsItsRecords) {
  // Only MainStore's 16 header bytes change; its records, retired ones
  // included, stay as they are. BackupArea first takes them byte for byte,
  // so that a power loss during the header's rewrite cannot cost them.
  for (const UINT8 version : {UINT8{0}, UINT8{2}, UINT8{0xFF}}) {
    SCOPED_TRACE("version " + std::to_string(version));
    Put(MainBase(), AreaImage(Header(0xFE, version), MainRecords()));
    Put(BackupBase(), AreaImage(Header(0xFE, 0), BackupRecords()));
    ASSERT_EQ(EFI_SUCCESS, CheckAndRecoverStores());
    const Bytes upgraded = AreaImage(Header(0xFE, 1), MainRecords());
    EXPECT_EQ(upgraded, Main());
    EXPECT_EQ(upgraded, Backup());
    ExpectMirrorInLine("after the upgrade");
  }
}

// The upgrade survives a power cut at any of its flash operations: the next
// start-up still ends with MainStore's records at version 1 (byte for byte,
// or compacted when the cut left MainStore to be rebuilt from BackupArea).
TEST_P(CheckAndRecoverTest, CheckAndRecoverStores_PowerCutDuringMainStoreUpgrade_NextRecoveryKeepsRecords) {
  const Bytes complete =
      CompleteImage({Record(u"MainOnly", TestGuid(1), "in main"), Record(u"Shared", TestGuid(3), "main value")});
  const Bytes upgraded = AreaImage(Header(0xFE, 1), MainRecords());
  for (const UINT64 torn : {UINT64{0}, UINT64{9}}) {
    bool finished = false;
    for (UINT64 n = 1; n < 200 && !finished; ++n) {
      SCOPED_TRACE("cut at operation " + std::to_string(n) + ", torn after " + std::to_string(torn));
      Put(MainBase(), AreaImage(Header(0xFE, 0), MainRecords()));
      Put(BackupBase(), AreaImage(Header(), BackupRecords()));
      bench.flash->ArmPowerCut(n, torn);
      const EFI_STATUS first = CheckAndRecoverStores();
      if (!bench.flash->PowerLost()) {
        bench.flash->DisarmPowerCut();
        EXPECT_EQ(EFI_SUCCESS, first);
        finished = true;
      } else {
        // The machine has lost its power: what counts is the next start-up.
        // (A failed upgrade is no failure of the start-up: the old header
        // stays, and formatting both areas over it would lose every record.)
        (void)first;
        bench.flash->PowerUp();
        Reboot();
        ASSERT_EQ(EFI_SUCCESS, CheckAndRecoverStores());
      }
      EXPECT_TRUE(upgraded == Main() || complete == Main());
      ExpectMirrorInLine("after the recovery");
    }
    EXPECT_TRUE(finished);
  }
}

// An unfinished mark in a header of another version is not rewritten away:
// MainStore's records are half written, BackupArea holds the complete copy.
TEST_P(CheckAndRecoverTest, CheckAndRecoverStores_MarkedMainStoreOfOlderVersion_IsRestoredFromBackupArea) {
  Put(MainBase(), AreaImage(Header(0xFF, 0), {Record(u"Shared", TestGuid(3), "backup value")}));
  const Bytes backup = AreaImage(Header(), BackupRecords());
  Put(BackupBase(), backup);
  ASSERT_EQ(EFI_SUCCESS, CheckAndRecoverStores());
  EXPECT_EQ(CompleteImage(BackupSurvivors(), Header(0xFE, 1)), Main());
  EXPECT_EQ(backup, Backup());
  ExpectMirrorInLine("after the restore");
}

// Neither is a marked BackupArea of another version made to look complete
// while MainStore waits to be rebuilt: both are unfinished, both formatted.
TEST_P(CheckAndRecoverTest, CheckAndRecoverStores_BothMarkedBackupOfOlderVersion_FormatsBoth) {
  Put(MainBase(), AreaImage(Header(0xFF, 1), MainRecords()));
  Put(BackupBase(), AreaImage(Header(0xFF, 0), BackupRecords()));
  ASSERT_EQ(EFI_SUCCESS, CheckAndRecoverStores());
  EXPECT_EQ(AreaImage(Header()), Main());
  EXPECT_EQ(AreaImage(Header()), Backup());
}

// While MainStore is still to be rebuilt from it, BackupArea's header is left
// as it is, whatever its version: erasing it now could lose the only copy.
TEST_P(CheckAndRecoverTest, CheckAndRecoverStores_MarkedMainStore_LeavesBackupHeaderAlone) {
  Put(MainBase(), AreaImage(Header(0xFF, 1), {}));
  const Bytes backup = AreaImage(Header(0xFE, 0), BackupRecords());
  Put(BackupBase(), backup);
  ASSERT_EQ(EFI_SUCCESS, CheckAndRecoverStores());
  EXPECT_EQ(CompleteImage(BackupSurvivors()), Main());
  EXPECT_EQ(backup, Backup());
}

TEST_P(CheckAndRecoverTest, CheckAndRecoverStores_FormatFails_ReturnsAtOnce) {
  Put(MainBase(), ImageOf(Kind::Damaged, MainRecords()));
  Put(BackupBase(), ImageOf(Kind::Erased, BackupRecords()));
  bench.Fvb().InjectFault(sim::FvbSlot::EraseCustomRange, {1, EFI_DEVICE_ERROR, 0, false});
  EXPECT_EQ(EFI_DEVICE_ERROR, CheckAndRecoverStores());
  // BackupArea's format failed, so MainStore was not touched.
  EXPECT_EQ(ImageOf(Kind::Damaged, MainRecords()), Main());
  EXPECT_EQ(1u, bench.Fvb().CallCount(sim::FvbSlot::EraseCustomRange));
}

TEST_P(CheckAndRecoverTestOnce, CheckAndRecoverStores_NoDriverState_InvalidParameter) {
  bench.ReleaseDriver();
  EXPECT_EQ(EFI_INVALID_PARAMETER, CheckAndRecoverStores());
  EXPECT_EQ(EFI_INVALID_PARAMETER, RestoreMainFromBackup());
  EXPECT_EQ(0u, Operations());
}

INSTANTIATE_TEST_SUITE_P(Geometries, CheckAndRecoverTest, AllBenches(), ParamName);
INSTANTIATE_TEST_SUITE_P(DefaultGeometry, CheckAndRecoverTestOnce, flashbench::OneGeometry(), ParamName);

}  // namespace
