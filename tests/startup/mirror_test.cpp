// The FlashMirror: MainStore's copy lies where every other copy of a flash
// byte lies, MirrorBase + (address - FLASH_WINDOW_BASE), and the mirror is
// used when it holds MainStore.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/hob_list.h"
#include "sim/virtual_address_switch.h"
#include "tests/startup/discovery_bench.h"

using boottest::BootBench;
using boottest::NV_ATTRIBUTES;
using boottest::Text;
using discoverytest::OneEntry;
using discoverytest::W;
using storetest::Record;
using storetest::TestGuid;

namespace {

// Installs the boot's HOB list afresh as the machine builds it, but with
// Address as the MirrorAddress of the record that carries the mirror: what a
// platform whose flash map names something else than its copy hands over.
void AnnounceMirrorAt(sim::Machine &Machine, UINT64 Address) {
  sim::HobListBuilder builder;
  for (sim::FlashMapRecordSpec spec : Machine.Description().FlashMapRecords()) {
    if (spec.CarriesMirror) spec.Record.Entries[0].MirrorAddress = Address;
    builder.AddFlashMapRecord(spec.Record);
  }
  builder.Install(*Machine.Firmware());
}

}  // namespace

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

TEST(StartVariableServices, MirrorThatIsNoCopyOfTheFlash_IsNotUsedAndNoVariableIsLost) {
  // MainStore holds A and B. Each platform names a mirror that is not a copy
  // of it: the start-up reads flash instead, so the append point lies behind
  // B, and nothing the driver does writes into the named memory.
  struct Case {
    const char *Name;
    // Run before the entry, with B's offset and end within MainStore.
    std::function<void(sim::Machine &, UINT64 BAt, UINT64 BEnd)> Misname;
  };
  const Case cases[] = {
      {"a stale copy, taken before B was written",
       [](sim::Machine &m, UINT64 BAt, UINT64 BEnd) {
         std::memset(m.Mirror()->At(m.NvBase() + BAt), 0xFF, BEnd - BAt);
       }},
      {"an address nothing backs",
       [](sim::Machine &m, UINT64, UINT64) {
         AnnounceMirrorAt(m, m.Firmware()->VirtualSwitch().ReserveRange(0x40000));
       }},
      {"the flash window itself", [](sim::Machine &m, UINT64, UINT64) { AnnounceMirrorAt(m, W); }},
      {"the copy one page off",
       [](sim::Machine &m, UINT64, UINT64) { AnnounceMirrorAt(m, m.Mirror()->Address() + 0x1000); }},
  };
  const EFI_GUID guid = TestGuid(4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    BootBench bench;
    boottest::Bytes image(bench.AreaLength());
    storetest::StoreBuilder builder(image.data(), image.size());
    builder.Header();
    builder.Add(Record(u"A", guid, "aaaa"));
    const UINT64 bAt = builder.Offset();
    builder.Add(Record(u"B", guid, "bbbb"));
    const UINT64 bEnd = builder.Offset();
    bench.Flash().WriteRaw(bench.MainBase(), image.data(), image.size());
    bench.FormatArea(bench.BackupBase());
    const std::function<void(sim::Machine &, UINT64, UINT64)> misname = c.Misname;
    bench.Edit().BeforeEntry = [misname, bAt, bEnd](sim::Machine &m) { misname(m, bAt, bEnd); };

    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    ASSERT_NE(nullptr, gModule.State);
    EXPECT_EQ(0u, gModule.State->MirrorBase);
    EXPECT_EQ(0u, gModule.State->MirrorStore);
    EXPECT_EQ(bEnd, gModule.State->NvLastOffset);
    EXPECT_EQ(Text("aaaa"), bench.Get(u"A", guid));
    EXPECT_EQ(Text("bbbb"), bench.Get(u"B", guid));
    EXPECT_EQ(EFI_SUCCESS, bench.Set(u"C", guid, NV_ATTRIBUTES, Text("cccc")));
    EXPECT_EQ(Text("cccc"), bench.Get(u"C", guid));

    // The next boot, on a platform whose mirror is right, finds all three.
    bench.PowerCycle();
    bench.Edit().BeforeEntry = nullptr;
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(Text("aaaa"), bench.Get(u"A", guid));
    EXPECT_EQ(Text("bbbb"), bench.Get(u"B", guid));
    EXPECT_EQ(Text("cccc"), bench.Get(u"C", guid));
  }
}

TEST(StartVariableServices, MirrorShorterThanTheWindowItClaims_GetsNoCopyOfBackupArea) {
  // The platform copied only the window's first 64 KiB, which hold MainStore,
  // into a buffer followed by memory of its own, but its record claims the
  // whole window. The start-up reclaims a nearly full MainStore through
  // BackupArea, whose copy would land behind the buffer.
  constexpr UINT64 kCopied = 0x10000;
  constexpr UINT64 kBuffer = 0x20000;
  constexpr UINT8 kOther = 0xA5;
  BootBench bench;
  const UINT64 length = bench.AreaLength();
  boottest::Bytes image(length);
  storetest::StoreBuilder builder(image.data(), image.size());
  builder.Header();
  const EFI_GUID guid = TestGuid(5);
  while (length - builder.Offset() >= 2048 + 1100) {
    builder.Add(Record(u"Filler", guid, std::string(1000, 'f')).WithState(0x7C));
  }
  builder.Add(Record(u"Filler", guid, std::string(1000, 'F')));
  bench.Flash().WriteRaw(bench.MainBase(), image.data(), image.size());
  bench.FormatArea(bench.BackupBase());
  UINT8 *buffer = nullptr;
  bench.Edit().BeforeEntry = [&buffer](sim::Machine &m) {
    buffer = static_cast<UINT8 *>(m.Firmware()->AllocatePages(EfiBootServicesData, kBuffer / 4096));
    ASSERT_NE(nullptr, buffer);
    std::memcpy(buffer, m.Mirror()->Bytes(), kCopied);
    std::memset(buffer + kCopied, kOther, kBuffer - kCopied);
    AnnounceMirrorAt(m, reinterpret_cast<UINT64>(buffer));
  };

  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_NE(nullptr, buffer);
  ASSERT_NE(nullptr, gModule.State);
  // MainStore is still served through the copy, which the reclaim kept in
  // step with flash.
  EXPECT_EQ(reinterpret_cast<UINT64>(buffer), gModule.State->MirrorBase);
  EXPECT_EQ(0, std::memcmp(buffer + (bench.MainBase() - W), bench.Main().data(), length));
  EXPECT_LT(gModule.State->NvLastOffset, length / 2) << "the start-up reclaimed MainStore";
  EXPECT_EQ(Text(std::string(1000, 'F')), bench.Get(u"Filler", guid));
  for (UINT64 i = kCopied; i < kBuffer; ++i) {
    ASSERT_EQ(kOther, buffer[i]) << "the platform's memory behind the copy was written at offset " << i;
  }
}
