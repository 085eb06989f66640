// The recovery at the end of the discovery, with its fallback: when the
// recovery fails, both areas are formatted, BackupArea first, and only a
// failing format ends the start-up; but a failed rebuild of MainStore from
// BackupArea formats nothing.
#include <gtest/gtest.h>

#include <vector>

#include "driver/store/store_format.h"
#include "driver/store/store_condition.h"
#include "tests/startup/discovery_bench.h"

using discoverytest::DiscoveryBench;
using storetest::Record;
using storetest::TestGuid;

namespace {

// MainStore erased and BackupArea holding a complete copy: the recovery
// rebuilds MainStore from BackupArea, erasing MainStore first.
void PrepareRestore(DiscoveryBench &Bench) {
  boottest::BootBench &boot = *Bench.boot;
  boot.Flash().FillRaw(boot.MainBase(), boot.AreaLength(), 0xFF);
  std::vector<UINT8> backup(boot.AreaLength());
  storetest::StoreBuilder builder(backup.data(), backup.size());
  builder.Header();
  builder.Add(Record(u"Saved", TestGuid(1), "value"));
  boot.Flash().WriteRaw(boot.BackupBase(), backup.data(), backup.size());
}

// Neither header healthy: the recovery's first step formats BackupArea, and
// a failure there leaves the fallback to format both areas.
void PrepareNeitherHealthy(DiscoveryBench &Bench) {
  boottest::BootBench &boot = *Bench.boot;
  boot.Flash().FillRaw(boot.MainBase(), boot.AreaLength(), 0xFF);
  std::vector<UINT8> backup(boot.AreaLength());
  storetest::StoreBuilder builder(backup.data(), backup.size());
  storetest::StoreHeaderSpec damaged;
  damaged.Signature = 0x12345678;
  builder.Header(damaged);
  builder.Add(Record(u"Saved", TestGuid(1), "value"));
  boot.Flash().WriteRaw(boot.BackupBase(), backup.data(), backup.size());
}

bool EmptyStore(sim::NorFlash &Flash, UINT64 Base, UINT64 Length) {
  const std::vector<UINT8> area = Flash.Read(Base, Length);
  if (ClassifyStoreHeader(area.data()) != HeaderHealthy || area[offsetof(StoreHeader, Flags)] != 0xFE) return false;
  for (size_t i = 16; i < area.size(); ++i) {
    if (area[i] != 0xFF) return false;
  }
  return true;
}

sim::FvbInstance &Instance(DiscoveryBench &Bench) { return *Bench.Machine().FvbInstances()[0]; }

}  // namespace

TEST(RecoverFlashAreas, RecoverySucceeds_NothingIsFormatted) {
  DiscoveryBench bench;
  bench.boot->PutMainRecords({Record(u"Kept", TestGuid(2), "value")});
  const std::vector<UINT8> before = bench.boot->Main();
  ASSERT_TRUE(bench.Start());
  ASSERT_EQ(EFI_SUCCESS, bench.Discover());
  bench.Machine().Flash().ResetCounters();
  EXPECT_EQ(EFI_SUCCESS, bench.Prepare());
  EXPECT_EQ(0u, bench.Machine().Flash().Counters().Operations);
  EXPECT_EQ(before, bench.boot->Main());
}

TEST(RecoverFlashAreas, RecoveryFails_BothAreasFormattedAndTheStartUpGoesOn) {
  DiscoveryBench bench;
  PrepareNeitherHealthy(bench);
  ASSERT_TRUE(bench.Start());
  ASSERT_EQ(EFI_SUCCESS, bench.Discover());
  // The recovery's first erase fails; the fallback's erases work.
  Instance(bench).InjectFault(sim::FvbSlot::EraseCustomRange, sim::FvbFault{1, EFI_DEVICE_ERROR, 0, false});
  EXPECT_EQ(EFI_SUCCESS, bench.Prepare());
  sim::NorFlash &flash = bench.Machine().Flash();
  EXPECT_TRUE(EmptyStore(flash, bench.boot->MainBase(), bench.boot->AreaLength()));
  EXPECT_TRUE(EmptyStore(flash, bench.boot->BackupBase(), bench.boot->AreaLength()));
  // BackupArea was erased before MainStore.
  const std::vector<sim::FvbCallRecord> erases = Instance(bench).Calls(sim::FvbSlot::EraseCustomRange);
  ASSERT_EQ(3u, erases.size());
  EXPECT_EQ(bench.state->BackupStartLba, erases[1].Lba);
  EXPECT_EQ(bench.state->BackupStartOffset, erases[1].Offset);
  EXPECT_EQ(bench.state->MainStartLba, erases[2].Lba);
  EXPECT_EQ(bench.state->MainStartOffset, erases[2].Offset);
}

TEST(RecoverFlashAreas, BackupFormatFails_ItsStatusAndMainStoreIsNotFormatted) {
  DiscoveryBench bench;
  PrepareNeitherHealthy(bench);
  ASSERT_TRUE(bench.Start());
  ASSERT_EQ(EFI_SUCCESS, bench.Discover());
  Instance(bench).InjectFault(sim::FvbSlot::EraseCustomRange, sim::FvbFault{1, EFI_WRITE_PROTECTED, 0, true});
  EXPECT_EQ(EFI_WRITE_PROTECTED, bench.Prepare());
  EXPECT_EQ(2u, Instance(bench).CallCount(sim::FvbSlot::EraseCustomRange))
      << "the recovery's erase and BackupArea's; none of MainStore after that";
}

TEST(RecoverFlashAreas, MainFormatFails_ItsStatus) {
  DiscoveryBench bench;
  PrepareNeitherHealthy(bench);
  ASSERT_TRUE(bench.Start());
  ASSERT_EQ(EFI_SUCCESS, bench.Discover());
  Instance(bench).InjectFault(sim::FvbSlot::EraseCustomRange, sim::FvbFault{1, EFI_DEVICE_ERROR, 0, false});
  // The header writes: BackupArea's works, MainStore's fails.
  Instance(bench).InjectFault(sim::FvbSlot::Write, sim::FvbFault{2, EFI_VOLUME_FULL, 0, false});
  EXPECT_EQ(EFI_VOLUME_FULL, bench.Prepare());
  EXPECT_TRUE(EmptyStore(bench.Machine().Flash(), bench.boot->BackupBase(), bench.boot->AreaLength()));
}

TEST(RecoverFlashAreas, RestoreFails_NothingIsFormattedAndBackupAreaIsKept) {
  // BackupArea holds the only complete copy: a rebuild of MainStore that
  // fails must leave it for the next start-up, and the start-up goes on.
  for (const sim::FvbSlot slot : {sim::FvbSlot::EraseCustomRange, sim::FvbSlot::Write}) {
    DiscoveryBench bench;
    PrepareRestore(bench);
    const std::vector<UINT8> backup = bench.Machine().Flash().Read(bench.boot->BackupBase(), bench.boot->AreaLength());
    ASSERT_TRUE(bench.Start());
    ASSERT_EQ(EFI_SUCCESS, bench.Discover());
    Instance(bench).InjectFault(slot, sim::FvbFault{1, EFI_DEVICE_ERROR, 0, true});
    EXPECT_EQ(EFI_SUCCESS, bench.Prepare());
    EXPECT_FALSE(MainStoreRecordsServed());
    EXPECT_EQ(backup, bench.Machine().Flash().Read(bench.boot->BackupBase(), bench.boot->AreaLength()));
    // The rebuild's erase of MainStore only: its header, then (unless that
    // failed) the rest.
    const std::vector<sim::FvbCallRecord> erases = Instance(bench).Calls(sim::FvbSlot::EraseCustomRange);
    EXPECT_EQ(slot == sim::FvbSlot::EraseCustomRange ? 1u : 2u, erases.size());
    for (const sim::FvbCallRecord &erase : erases) {
      EXPECT_GE(erase.Lba, bench.state->MainStartLba);
      EXPECT_LE(erase.LastLba, bench.state->MainEndLba);
    }
    StartStoreConditionAfresh();
  }
}

// A complete MainStore is the store whatever becomes of BackupArea: a device
// error while BackupArea is formatted (its header not healthy) or while its
// header of another version is rewritten must not make the start-up wipe
// MainStore's variables.
TEST(RecoverFlashAreas, BackupAreaWorkFailsBesideACompleteMainStore_MainStoreKeptAndTheStartUpGoesOn) {
  struct Case {
    const char *What;
    storetest::StoreHeaderSpec Backup;
    sim::FvbSlot Slot;
  };
  storetest::StoreHeaderSpec damaged;
  damaged.Signature = 0x12345678;
  storetest::StoreHeaderSpec oldVersion;
  oldVersion.Version = 0;
  const Case cases[] = {
      {"BackupArea's format, its erase", damaged, sim::FvbSlot::EraseCustomRange},
      {"BackupArea's format, its header", damaged, sim::FvbSlot::Write},
      {"BackupArea's header rewrite, its erase", oldVersion, sim::FvbSlot::EraseCustomRange},
      {"BackupArea's header rewrite, its header", oldVersion, sim::FvbSlot::Write},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    DiscoveryBench bench;
    bench.boot->PutMainRecords({Record(u"Kept", TestGuid(2), "value")});
    std::vector<UINT8> backup(bench.boot->AreaLength(), 0xFF);
    storetest::StoreBuilder(backup.data(), backup.size()).Header(c.Backup);
    bench.Machine().Flash().WriteRaw(bench.boot->BackupBase(), backup.data(), backup.size());
    const std::vector<UINT8> main = bench.boot->Main();
    ASSERT_TRUE(bench.Start());
    ASSERT_EQ(EFI_SUCCESS, bench.Discover());
    Instance(bench).InjectFault(c.Slot, sim::FvbFault{1, EFI_DEVICE_ERROR, 0, true});
    EXPECT_EQ(EFI_SUCCESS, bench.Prepare());
    EXPECT_EQ(main, bench.boot->Main()) << "MainStore must be untouched";
    EXPECT_TRUE(MainStoreRecordsServed());
    EXPECT_FALSE(MainStoreWritesRefused());
  }
}

// A rebuild that fails and no memory for the copy of BackupArea to serve:
// nothing to show the variables from, so the start-up fails with the
// rebuild's status instead of answering success for a store it could not
// bring up; BackupArea is kept all the same.
TEST(RecoverFlashAreas, RestoreFailsAndNoCopyCanBeHad_TheStartUpFailsAndBackupAreaIsKept) {
  DiscoveryBench bench;
  PrepareRestore(bench);
  const std::vector<UINT8> backup = bench.Machine().Flash().Read(bench.boot->BackupBase(), bench.boot->AreaLength());
  ASSERT_TRUE(bench.Start());
  ASSERT_EQ(EFI_SUCCESS, bench.Discover());
  Instance(bench).InjectFault(sim::FvbSlot::EraseCustomRange, sim::FvbFault{1, EFI_DEVICE_ERROR, 0, true});
  // The copy of BackupArea is runtime pool; none is to be had.
  bench.Machine().Firmware()->Inject(sim::Injection::Fail(sim::Service::AllocatePool, EFI_OUT_OF_RESOURCES)
                                         .ForMemoryType(EfiRuntimeServicesData)
                                         .AndAfter());
  EXPECT_EQ(EFI_DEVICE_ERROR, bench.Prepare());
  bench.Machine().Firmware()->ClearInjections();
  EXPECT_EQ(nullptr, BackupAreaCopy());
  EXPECT_EQ(backup, bench.Machine().Flash().Read(bench.boot->BackupBase(), bench.boot->AreaLength()));
  StartStoreConditionAfresh();
}
