// The first half of "Integrity Check": the FVB instance that holds MainStore,
// and the layout check that keeps every flash change inside the two areas of
// that instance's volume. A layout the driver cannot serve ends the start-up
// before any flash operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/upkeep/reclaim.h"
#include "driver/upkeep/recovery.h"
#include "driver/store/store_writer.h"
#include "tests/startup/discovery_bench.h"

using discoverytest::DiscoveryBench;
using discoverytest::OneEntry;
using discoverytest::TwoVolumes;
using discoverytest::W;

TEST(FindStoreInstance, ComparesNvBaseOnlyWithEachVolumesRange) {
  struct Case {
    UINT64 NvBase;
    EFI_STATUS Expected;
    UINT32 Instance;
    UINT64 BlockSize;
  };
  const Case cases[] = {
      {W + 0x48, EFI_SUCCESS, 0, 4096},
      // The first volume is chosen although the area would run past its end.
      {W + 0x3FFFF, EFI_SUCCESS, 0, 4096},
      // The end of a volume belongs to the next one.
      {W + 0x40000, EFI_SUCCESS, 1, 8192},
      {W + 0x7FFFF, EFI_SUCCESS, 1, 8192},
      {W + 0x80000, EFI_NOT_FOUND, FVB_INSTANCE_NONE, 0},
      {W - 1, EFI_NOT_FOUND, FVB_INSTANCE_NONE, 0},
  };
  DiscoveryBench bench(TwoVolumes());
  ASSERT_TRUE(bench.Start());
  ASSERT_EQ(2u, gModule.FvbCount);
  ASSERT_EQ(bench.Machine().FvbInstances()[1]->Fvb(), gModule.FvbTable[1].Fvb);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.NvBase - W));
    bench.state->FvbInstance = FVB_INSTANCE_NONE;
    bench.state->BlockSize = 0;
    bench.state->NvBase = c.NvBase;
    EXPECT_EQ(c.Expected, FindStoreInstance(bench.state));
    EXPECT_EQ(c.Instance, bench.state->FvbInstance);
    EXPECT_EQ(c.BlockSize, bench.state->BlockSize);
  }
}

TEST(FindStoreInstance, InstanceWithoutAnAddress_IsPassedOver) {
  DiscoveryBench bench(TwoVolumes());
  ASSERT_TRUE(bench.Start());
  bench.Machine().FvbInstances()[0]->InjectFault(sim::FvbSlot::GetPhysicalAddress,
                                                 sim::FvbFault{1, EFI_DEVICE_ERROR, 0, true});
  bench.state->NvBase = W + 0x40048;
  EXPECT_EQ(EFI_SUCCESS, FindStoreInstance(bench.state));
  EXPECT_EQ(1u, bench.state->FvbInstance);
  // The store in the volume that cannot be located has no instance.
  bench.state->FvbInstance = FVB_INSTANCE_NONE;
  bench.state->NvBase = W + 0x48;
  EXPECT_EQ(EFI_NOT_FOUND, FindStoreInstance(bench.state));
  EXPECT_EQ(FVB_INSTANCE_NONE, bench.state->FvbInstance);
}

TEST(CheckFlashLayout, KeepsEveryFlashChangeInsideTheTwoAreasOfOneVolume) {
  struct Case {
    const char *Name;
    UINT64 Main;
    UINT64 Length;
    UINT64 Backup;
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      {"MachineDefault", W + 0x48, 0xFFB8, W + 0x10048, EFI_SUCCESS},
      {"HeaderEndsAtItsBlocksEnd", W + 0xFF0, 0x8000, W + 0x20000, EFI_SUCCESS},
      {"AreasOverlap", W + 0x48, 0xFFB8, W + 0x8000, EFI_UNSUPPORTED},
      // A BackupArea the driver cannot write, whose header lies in the
      // volume, does not stop the start-up: its writes are refused when
      // they come (OneFaultGetsOneStatusFromEveryWriterOfTheAreas).
      {"BackupRunsPastTheVolume", W + 0x48, 0xFFB8, W + 0x38000, EFI_SUCCESS},
      {"MainOverlapsTheVolumeHeader", W + 0x10, 0x8000, W + 0x20000, EFI_UNSUPPORTED},
      {"MainHeaderCrossesABlock", W + 0xFF8, 0x8000, W + 0x20000, EFI_UNSUPPORTED},
      {"BackupHeaderCrossesABlock", W + 0x1000, 0x8000, W + 0x10FF8, EFI_SUCCESS},
      {"BackupInTheOtherVolume", W + 0x1000, 0x8000, W + 0x40048, EFI_UNSUPPORTED},
      {"MainRunsIntoTheOtherVolume", W + 0x3C000, 0x8000, W + 0x1000, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    DiscoveryBench bench(TwoVolumes());
    ASSERT_TRUE(bench.Start());
    bench.state->NvBase = c.Main;
    bench.state->NvAreaLength = c.Length;
    bench.state->BackupBase = c.Backup;
    EXPECT_EQ(c.Expected, bench.Locate());
  }
}

TEST(CheckFlashLayout, OneFaultGetsOneStatusFromEveryWriterOfTheAreas) {
  // The writers of whole areas check the layout again before each erase;
  // a layout fault gets the one status EFI_UNSUPPORTED from each of them, and
  // nothing is touched. The start-up refuses it too, unless the fault is a
  // BackupArea whose header still lies in the volume: then it boots and
  // serves MainStore without ever writing BackupArea.
  struct Case {
    const char *Name;
    UINT64 Main;
    UINT64 Length;
    UINT64 Backup;
    EFI_STATUS AtStartUp;
  };
  const Case cases[] = {
      {"AreasOverlap", W + 0x48, 0xFFB8, W + 0x8000, EFI_UNSUPPORTED},
      {"BackupRunsPastTheVolume", W + 0x48, 0xFFB8, W + 0x38000, EFI_SUCCESS},
      {"BackupHeaderCrossesABlock", W + 0x1000, 0x8000, W + 0x10FF8, EFI_SUCCESS},
      {"BackupInTheOtherVolume", W + 0x1000, 0x8000, W + 0x40048, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    DiscoveryBench bench(TwoVolumes());
    ASSERT_TRUE(bench.Start());
    bench.state->NvBase = c.Main;
    bench.state->NvAreaLength = c.Length;
    bench.state->BackupBase = c.Backup;
    bench.Machine().Flash().ResetCounters();
    EXPECT_EQ(c.AtStartUp, bench.Locate());
    EXPECT_EQ(EFI_UNSUPPORTED, RestoreMainFromBackup());
    EXPECT_EQ(EFI_UNSUPPORTED, FormatStore(BackupArea, 0xFE));
    UINT64 last = 16;
    EXPECT_EQ(EFI_UNSUPPORTED, ReclaimStore(bench.state->NvBase, &last, FALSE, 0, nullptr, 0));
    EXPECT_EQ(0u, bench.Machine().Flash().Counters().Operations);
  }
}

TEST(CheckFlashLayout, NoInstanceOrNoPositions_Refused) {
  DiscoveryBench bench;
  ASSERT_TRUE(bench.Start());
  bench.state->NvBase = W + 0x48;
  bench.state->NvAreaLength = 0xFFB8;
  bench.state->BackupBase = W + 0x10048;
  EXPECT_EQ(EFI_NOT_FOUND, CheckFlashLayout(bench.state));
  ASSERT_EQ(EFI_SUCCESS, FindStoreInstance(bench.state));
  // Positions still preset: a position that was not found is refused.
  EXPECT_EQ(EFI_UNSUPPORTED, CheckFlashLayout(bench.state));
  ComputeFlashRanges();
  EXPECT_EQ(EFI_SUCCESS, CheckFlashLayout(bench.state));
}

TEST(FlashWriters, StateWithoutInstanceOrBlockSize_RefusesEveryChange) {
  // What the start-up presets before the discovery fills the record: no
  // instance, BlockSize 0, positions not found. Every writer refuses, and none
  // divides by the block size.
  DiscoveryBench bench;
  ASSERT_TRUE(bench.Start());
  DriverState &state = *bench.state;
  state.NvBase = W + 0x48;
  state.NvAreaLength = 0xFFB8;
  state.BackupBase = W + 0x10048;
  bench.Machine().Flash().ResetCounters();
  const UINT8 bytes[16] = {};
  UINT64 last = 16;
  EXPECT_EQ(EFI_INVALID_PARAMETER, WriteStore(&state, WRITE_MAIN_STORE_AT_OFFSET, state.FvbInstance, 16, 4, bytes));
  EXPECT_EQ(EFI_INVALID_PARAMETER, EraseFlashRange(state.FvbInstance, 0, 0, 0, 15));
  EXPECT_EQ(EFI_INVALID_PARAMETER, FormatStore(MainStore, 0xFE));
  EXPECT_EQ(EFI_INVALID_PARAMETER, FormatStore(BackupArea, 0xFE));
  EXPECT_EQ(EFI_INVALID_PARAMETER, ReclaimStore(state.NvBase, &last, FALSE, 0, nullptr, 0));

  // The instance found, but the block size still 0.
  ASSERT_EQ(EFI_SUCCESS, FindStoreInstance(&state));
  ComputeFlashRanges();
  state.BlockSize = 0;
  std::vector<UINT8> records(state.NvAreaLength, 0xFF);
  EXPECT_EQ(EFI_INVALID_PARAMETER, WriteBlocks(state.MainStartLba, state.MainStartOffset, records.data(), 0));
  // A block size the volume does not have is a layout the areas cannot be
  // written in: the one status for that is EFI_UNSUPPORTED, as at start-up.
  EXPECT_EQ(EFI_UNSUPPORTED, FormatStore(MainStore, 0xFE));
  EXPECT_EQ(EFI_UNSUPPORTED, ReclaimStore(state.NvBase, &last, FALSE, 0, nullptr, 0));
  EXPECT_EQ(EFI_UNSUPPORTED, CheckFlashLayout(&state));
  EXPECT_EQ(0u, bench.Machine().Flash().Counters().Operations);
}

TEST(StartVariableServices, UnservableLayout_FailsBeforeAnyFlashOperation) {
  struct Case {
    const char *Name;
    UINT64 Backup;
    EFI_STATUS Expected;
  };
  // A BackupArea that runs past the volume's end is no reason to refuse
  // MainStore: the start-up goes on, and only BackupArea is never written.
  const Case cases[] = {
      {"BackupOverlapsMain", W + 0x8000, EFI_UNSUPPORTED},
      {"BackupRunsPastTheVolume", W + 0x38000, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    sim::MachineDescription description = boottest::Description();
    description.Flash.WindowSize = 0x80000;  // the volume fills half of the window
    description.BackupBase.reset();
    description.RecordsAfter = {OneEntry(sim::kAreaTypeBackup, c.Backup, description.VariableLength)};
    boottest::BootBench bench(description);
    EXPECT_EQ(c.Expected, bench.Boot());
    if (c.Expected != EFI_SUCCESS) {
      EXPECT_EQ(0u, bench.Flash().Counters().Operations);
      EXPECT_EQ(nullptr, gModule.State);
      continue;
    }
    ASSERT_NE(nullptr, gModule.State);
    for (const sim::FlashOperation &op : bench.Flash().Operations()) {
      EXPECT_TRUE(op.Address + op.Length <= c.Backup || op.Address >= c.Backup + description.VariableLength)
          << "BackupArea was written";
    }
  }
}
