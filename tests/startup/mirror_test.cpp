// The FlashMirror: MainStore's copy lies where every other copy of a flash
// byte lies, MirrorBase + (address - FLASH_WINDOW_BASE), and the mirror is
// used when it holds MainStore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/startup/discovery_bench.h"

using boottest::BootBench;
using boottest::NV_ATTRIBUTES;
using boottest::Text;
using discoverytest::OneEntry;
using discoverytest::W;
using storetest::TestGuid;

TEST(SetUpFlashMirror, PlacesMainStoreAtItsWindowOffsetWhenBothAreasAreCopied) {
  constexpr UINT64 M = 0x40000000;
  struct Case {
    const char *Name;
    UINT64 Candidate;
    UINT64 Window;
    UINT64 Main;
    UINT64 Backup;
    UINT64 Length;
    UINT64 MirrorStore;  // 0: no mirror
  };
  const Case cases[] = {
      {"RightBehindTheVolumeHeader", M, 0x40000, W + 72, W + 0x10048, 0xFFB8, M + 72},
      // Beyond the window's first page, where an offset within the page would
      // point at the wrong bytes.
      {"InALaterPage", M, 0x40000, W + 0x5000, W + 0x20000, 0x8000, M + 0x5000},
      {"BothAreasEndAtTheWindowsEnd", M, 0x40000, W + 0x30000, W + 0x38000, 0x8000, M + 0x30000},
      {"MainBeyondTheCopiedWindow", M, 0x20000, W + 0x30000, W + 0x1000, 0x8000, 0},
      // The mirror serves MainStore whatever it holds of BackupArea, whose
      // bytes are then kept out of it.
      {"BackupBeyondTheCopiedWindow", M, 0x20000, W + 0x1000, W + 0x1C000, 0x8000, M + 0x1000},
      {"MainBelowTheWindow", M, 0x40000, W - 0x10000, W + 0x1000, 0x8000, 0},
      {"NoCandidate", 0, 0x40000, W + 72, W + 0x10048, 0xFFB8, 0},
      {"CopyRunningPastTheAddressSpace", 0xFFFFFFFFFFFF0000ull, 0x40000, W + 72, W + 0x10048, 0xFFB8, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    DriverState state{};
    state.NvBase = c.Main;
    state.BackupBase = c.Backup;
    state.NvAreaLength = c.Length;
    state.MirrorBase = state.MirrorStore = 0xBAD;
    const FlashDiscovery discovery = {c.Candidate, c.Window};
    SetUpFlashMirror(&state, &discovery);
    EXPECT_EQ(c.MirrorStore, state.MirrorStore);
    EXPECT_EQ(c.MirrorStore != 0 ? c.Candidate : 0, state.MirrorBase);
  }
}

TEST(StartVariableServices, MainStoreBeyondTheWindowsFirstPage_IsServedThroughTheMirror) {
  // MainStore starts a page into the window: a copy placed by the offset
  // within the page would be the volume header's copy, and no lookup would
  // ever find a record.
  sim::MachineDescription description = boottest::Description(true);
  description.VariableBase = W + 0x1000;
  description.VariableLength = 0xF000;
  BootBench bench(description);
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  const UINT64 mirror = bench.machine->Mirror()->Address();
  ASSERT_NE(nullptr, gModule.State);
  EXPECT_EQ(mirror, gModule.State->MirrorBase);
  EXPECT_EQ(mirror + 0x1000, gModule.State->MirrorStore);

  const EFI_GUID guid = TestGuid(1);
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Mirrored", guid, NV_ATTRIBUTES, Text("one")));
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Mirrored", guid, NV_ATTRIBUTES, Text("two")));
  EXPECT_EQ(Text("two"), bench.Get(u"Mirrored", guid));
  EXPECT_TRUE(bench.Listed(u"Mirrored", guid));
  std::string difference;
  EXPECT_TRUE(bench.machine->Mirror()->MatchesFlash(bench.MainBase(), bench.AreaLength(), &difference)) << difference;
  EXPECT_TRUE(bench.machine->Mirror()->MatchesFlash(bench.BackupBase(), bench.AreaLength(), &difference)) << difference;

  // After a reboot the value is read back through a fresh mirror.
  bench.PowerCycle();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(Text("two"), bench.Get(u"Mirrored", guid));
}

TEST(StartVariableServices, MirrorNotHoldingBothAreas_IsNotUsed) {
  // The last record at the window base announces a mirror of only the first
  // 32 KiB, which holds MainStore's start but not BackupArea.
  sim::MachineDescription description = boottest::Description(true);
  sim::FlashMapRecordSpec shortCopy = OneEntry(0x33, W, 0x8000);
  shortCopy.CarriesMirror = true;
  description.RecordsAfter = {shortCopy};
  BootBench bench(description);
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_NE(nullptr, gModule.State);
  EXPECT_EQ(0u, gModule.State->MirrorBase);
  EXPECT_EQ(0u, gModule.State->MirrorStore);

  sim::FlashMirror &mirror = *bench.machine->Mirror();
  const std::vector<UINT8> before(mirror.Bytes(), mirror.Bytes() + mirror.Size());
  const EFI_GUID guid = TestGuid(2);
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"FlashOnly", guid, NV_ATTRIBUTES, Text("value")));
  EXPECT_EQ(Text("value"), bench.Get(u"FlashOnly", guid));
  EXPECT_EQ(before, std::vector<UINT8>(mirror.Bytes(), mirror.Bytes() + mirror.Size()))
      << "a mirror the driver does not use is never written";
}

TEST(StartVariableServices, MirrorAddressZero_LeavesNoMirror) {
  sim::MachineDescription description = boottest::Description(true);
  description.RecordsAfter = {OneEntry(0x33, W, 0x40000, 0)};
  BootBench bench(description);
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_NE(nullptr, gModule.State);
  EXPECT_EQ(0u, gModule.State->MirrorBase);
  EXPECT_EQ(0u, gModule.State->MirrorStore);
  const EFI_GUID guid = TestGuid(3);
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Var", guid, NV_ATTRIBUTES, Text("x")));
  EXPECT_EQ(Text("x"), bench.Get(u"Var", guid));
}
