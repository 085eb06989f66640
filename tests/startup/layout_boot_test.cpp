// Layouts and platforms the driver serves although it cannot do every flash
// write on them: no FVB instance in runtime memory holds MainStore; a
// BackupArea in a later block-map run or running past its volume's end; a
// FlashMirror whose window holds MainStore but not BackupArea. The driver
// boots, serves what it can, and refuses only the writes it cannot do.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/platform/protocols.h"
#include "sim/components/flash_mirror.h"
#include "tests/startup/discovery_bench.h"

namespace {

using boottest::BootBench;
using boottest::Bytes;
using boottest::NV_ATTRIBUTES;
using boottest::Text;
using boottest::VOLATILE_ATTRIBUTES;
using discoverytest::OneEntry;
using discoverytest::W;
using storetest::Record;
using storetest::TestGuid;

const EFI_GUID kGuid = TestGuid(31);

}  // namespace

// ---- No FVB instance in runtime memory holds MainStore.

TEST(NoInstanceForMainStore, StartsServesTheStoreAndRefusesNonVolatileWrites) {
  struct Case {
    const char *What;
    void (*Edit)(sim::MachineDescription &);
  };
  const Case cases[] = {
      {"the FVB interface lies in boot-services memory",
       [](sim::MachineDescription &d) { d.Fvb.FvbPool = EfiBootServicesData; }},
      {"the FVB registration is refused",
       [](sim::MachineDescription &d) {
         d.BootInjections = {sim::Injection::Fail(sim::Service::RegisterProtocolNotify, EFI_OUT_OF_RESOURCES)};
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    BootBench bench;
    bench.PutMainRecords({Record(u"Kept", kGuid, "stored before")});
    c.Edit(bench.Edit());
    const Bytes before = bench.Flash().Image();
    bench.Flash().ResetCounters();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(Text("stored before"), bench.Get(u"Kept", kGuid));
    EXPECT_TRUE(bench.Listed(u"Kept", kGuid));
    // Non-volatile writes are refused and change nothing; volatile ones work.
    EXPECT_TRUE(EFI_ERROR(bench.Set(u"New", kGuid, NV_ATTRIBUTES, Text("x"))));
    EXPECT_TRUE(EFI_ERROR(bench.Set(u"Kept", kGuid, NV_ATTRIBUTES, Text("changed"))));
    EXPECT_TRUE(EFI_ERROR(bench.Delete(u"Kept", kGuid)));
    EXPECT_EQ(Text("stored before"), bench.Get(u"Kept", kGuid));
    ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Ram", kGuid, VOLATILE_ATTRIBUTES, Text("volatile")));
    EXPECT_EQ(Text("volatile"), bench.Get(u"Ram", kGuid));
    bench.ExitBootServices();
    EXPECT_EQ(Text("stored before"), bench.Get(u"Kept", kGuid));
    EXPECT_EQ(0u, bench.Flash().Counters().Operations);
    EXPECT_TRUE(before == bench.Flash().Image());
  }
}

TEST(NoInstanceForMainStore, UnhealthyMainStore_NoNonVolatileVariableAndNothingWritten) {
  BootBench bench;
  bench.PutMainRecords({Record(u"Kept", kGuid, "stored before")});
  const Bytes zero = {0x00};
  bench.Flash().WriteRaw(bench.MainBase(), zero.data(), zero.size());  // the signature
  bench.Edit().Fvb.FvbPool = EfiBootServicesData;
  bench.Flash().ResetCounters();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Kept", kGuid));
  EXPECT_TRUE(bench.List().empty());
  EXPECT_EQ(0u, bench.Flash().Counters().Operations);
}

// ---- A BackupArea the driver cannot write.

namespace {

// BackupArea in the volume's second block-map run: 16 blocks of 4 KiB hold
// the volume header (80 bytes with two entries) and MainStore, then 8 KiB
// blocks.
sim::MachineDescription BackupInSecondRun() {
  sim::MachineDescription d = boottest::Description(true);
  d.Flash.Volumes[0].BlockMap = {{16, 4096}, {24, 8192}};
  d.VariableBase = W + 0x1000;
  d.VariableLength = 0xF000;
  return d;
}

// BackupArea starting in the volume (40 blocks of 4 KiB) and running 0x8000
// bytes past its end, inside the flash window.
sim::MachineDescription BackupPastTheVolume() {
  sim::MachineDescription d = boottest::Description(true);
  d.Flash.Volumes[0].BlockMap = {{40, 4096}};
  d.BackupBase = W + 0x20000;
  return d;
}

// The layouts whose BackupArea the driver never writes (the layout check
// refuses it), for the tests below; the ones that boot in full skip the one
// running past the window, which has tests of its own.
sim::MachineDescription BackupPastTheWindow();

struct UnwritableLayout {
  const char *What;
  sim::MachineDescription Description;
  bool OwnedRangeLeavesWindow;
};
std::vector<UnwritableLayout> UnwritableLayouts() {
  return {{"BackupArea running past the window's end", BackupPastTheWindow(), true},
          {"BackupArea running past the volume's end", BackupPastTheVolume(), false},
          {"BackupArea in the second block-map run", BackupInSecondRun(), false}};
}

}  // namespace

TEST(UnwritableBackupArea, BootsServesAndRefusesOnlyTheReclaim) {
  for (const UnwritableLayout &c : UnwritableLayouts()) {
    if (c.OwnedRangeLeavesWindow) continue;  // past the window: the tests of its own, below
    SCOPED_TRACE(c.What);
    BootBench bench(c.Description);
    ASSERT_NE(nullptr, bench.machine);
    bench.PutMainRecords({Record(u"Kept", kGuid, "stored before")});
    const Bytes backup = bench.Flash().Read(bench.BackupBase(), 16);
    ASSERT_EQ(EFI_SUCCESS, bench.Boot()) << [&] {
      std::string phases;
      for (const std::string &m : bench.Measurements()) phases += m + "; ";
      return phases;
    }();
    EXPECT_EQ(Text("stored before"), bench.Get(u"Kept", kGuid));
    ASSERT_EQ(EFI_SUCCESS, bench.Set(u"New", kGuid, NV_ATTRIBUTES, Text("appended")));
    EXPECT_EQ(Text("appended"), bench.Get(u"New", kGuid));
    // A write that needs a reclaim fails cleanly: BackupArea cannot take the
    // compacted copy, and nothing of either area changes.
    EFI_STATUS status = EFI_SUCCESS;
    for (int i = 0; i < 100 && status == EFI_SUCCESS; ++i) {
      status = bench.Set(u"Filler", kGuid, NV_ATTRIBUTES, Bytes(1900, static_cast<UINT8>(i)));
    }
    EXPECT_EQ(EFI_UNSUPPORTED, status);
    EXPECT_EQ(0u, bench.Flash().Counters().Erases);
    EXPECT_EQ(backup, bench.Flash().Read(bench.BackupBase(), 16));
    EXPECT_EQ(Text("appended"), bench.Get(u"New", kGuid));
    bench.PowerCycle();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(Text("stored before"), bench.Get(u"Kept", kGuid));
    EXPECT_EQ(Text("appended"), bench.Get(u"New", kGuid));
  }
}

namespace {

// BackupArea whose header lies in the last page of the flash window (and of
// its one volume), with most of the area past the window's end, where no
// memory lies.
sim::MachineDescription BackupPastTheWindow() {
  sim::MachineDescription d = boottest::Description(true);
  d.BackupBase = W + 0x3F000;
  return d;
}

// A MainStore the start-up must rebuild from BackupArea.
void DamageSignature(BootBench &Bench) {
  const Bytes zero = {0x00};
  Bench.Flash().WriteRaw(Bench.MainBase(), zero.data(), zero.size());
}
void MarkUnfinished(BootBench &Bench) {
  const Bytes flags = {0xFF};
  Bench.Flash().WriteRaw(Bench.MainBase() + 10, flags.data(), flags.size());
}

}  // namespace

// BackupArea cannot be written, so MainStore cannot be rebuilt from it: the
// boot serves BackupArea's records read-only, but only those that lie in the
// volume. The flash behind the volume's end is not the driver's (and past the
// window's end there is none): a record that reaches into it is not served.
TEST(UnwritableBackupArea, MainStoreToRebuild_ServesOnlyTheRecordsInTheVolumeReadOnly) {
  struct Layout {
    const char *What;
    sim::MachineDescription Description;
    UINT64 VolumeEnd;
    // The simulated part cannot own flash it does not have, and says so.
    bool OwnedRangeLeavesWindow;
  };
  const Layout layouts[] = {
      {"BackupArea running past the window's end", BackupPastTheWindow(), W + 0x40000, true},
      {"BackupArea running past the volume's end", BackupPastTheVolume(), W + 0x28000, false},
  };
  const struct {
    const char *What;
    void (*Damage)(BootBench &);
  } mainStores[] = {{"MainStore's signature damaged", DamageSignature},
                    {"MainStore marked unfinished", MarkUnfinished}};
  for (const Layout &layout : layouts) {
    for (const auto &main : mainStores) {
      SCOPED_TRACE(std::string(layout.What) + ", " + main.What);
      BootBench bench(layout.Description);
      ASSERT_NE(nullptr, bench.machine);
      Bytes mainImage(bench.AreaLength(), 0xFF);
      storetest::StoreBuilder(mainImage.data(), mainImage.size(), false)
          .Header()
          .Add(Record(u"Main", kGuid, "in MainStore"));
      bench.Flash().WriteRaw(bench.MainBase(), mainImage.data(), mainImage.size());
      main.Damage(bench);
      // BackupArea, complete: one record well inside the volume, one that
      // begins in it and ends behind its end, one wholly behind it. Only the
      // bytes that lie in the window are written.
      const UINT64 inVolume = layout.VolumeEnd - bench.BackupBase();
      Bytes image(bench.AreaLength(), 0xFF);
      storetest::StoreBuilder builder(image.data(), image.size(), false);
      builder.Header();
      builder.Add(Record(u"Kept", kGuid, "in the volume"));
      builder.PadTo(inVolume - 40);
      builder.Add(Record(u"Across", kGuid, std::string(200, 'x')));
      builder.Add(Record(u"Behind", kGuid, "behind the volume"));
      const UINT64 inWindow = std::min<UINT64>(bench.AreaLength(), W + 0x40000 - bench.BackupBase());
      bench.Flash().WriteRaw(bench.BackupBase(), image.data(), inWindow);
      bench.Flash().ResetCounters();
      const Bytes before = bench.Flash().Image();

      for (int boot = 0; boot < 2; ++boot) {
        SCOPED_TRACE(boot == 0 ? "first boot" : "next boot");
        ASSERT_EQ(EFI_SUCCESS, bench.Boot());
        EXPECT_EQ(Text("in the volume"), bench.Get(u"Kept", kGuid));
        EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Across", kGuid));
        EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Behind", kGuid));
        EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Main", kGuid));
        const auto listed = bench.List();
        ASSERT_EQ(1u, listed.size());
        EXPECT_EQ(u"Kept", listed[0].first);
        // Read-only: MainStore keeps the state the next start-up rebuilds
        // from, and BackupArea cannot be written.
        EXPECT_TRUE(EFI_ERROR(bench.Set(u"New", kGuid, NV_ATTRIBUTES, Text("x"))));
        EXPECT_TRUE(EFI_ERROR(bench.Delete(u"Kept", kGuid)));
        ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Ram", kGuid, VOLATILE_ATTRIBUTES, Text("volatile")));
        EXPECT_EQ(Text("volatile"), bench.Get(u"Ram", kGuid));
        bench.ExitBootServices();
        EXPECT_EQ(Text("in the volume"), bench.Get(u"Kept", kGuid));
        EXPECT_EQ(0u, bench.Flash().Counters().Operations);
        EXPECT_TRUE(before == bench.Flash().Image());
        bench.PowerCycle();
      }
      if (layout.OwnedRangeLeavesWindow) {
        const std::vector<std::string> violations = bench.machine->Violations();
        EXPECT_FALSE(violations.empty());
        for (const std::string &v : violations) EXPECT_NE(std::string::npos, v.find("owned range")) << v;
        bench.machine->ClearViolations();
      }
    }
  }
}

// A MainStore Size that reads erased is repaired in MainStore, which is then
// served and writable; BackupArea, which the driver never writes on these
// layouts (in the second run its flash position was never found), keeps its
// header as it is.
TEST(UnwritableBackupArea, MainStoreSizeErased_RepairedInMainStoreAloneAndServed) {
  for (const UnwritableLayout &c : UnwritableLayouts()) {
    if (c.OwnedRangeLeavesWindow) continue;  // past the window: the tests of its own, below
    SCOPED_TRACE(c.What);
    BootBench bench(c.Description);
    ASSERT_NE(nullptr, bench.machine);
    bench.PutMainRecords({Record(u"Kept", kGuid, "stored before")});
    const Bytes erasedSize = {0xFF, 0xFF, 0xFF, 0xFF};
    bench.Flash().WriteRaw(bench.MainBase() + 4, erasedSize.data(), erasedSize.size());
    bench.Flash().WriteRaw(bench.BackupBase() + 4, erasedSize.data(), erasedSize.size());
    const Bytes backup = bench.Flash().Read(bench.BackupBase(), 16);
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    const UINT64 length = bench.AreaLength();
    const Bytes size = {static_cast<UINT8>(length), static_cast<UINT8>(length >> 8), static_cast<UINT8>(length >> 16),
                        static_cast<UINT8>(length >> 24)};
    EXPECT_EQ(size, bench.Flash().Read(bench.MainBase() + 4, 4));
    EXPECT_EQ(backup, bench.Flash().Read(bench.BackupBase(), 16));
    EXPECT_EQ(Text("stored before"), bench.Get(u"Kept", kGuid));
    ASSERT_EQ(EFI_SUCCESS, bench.Set(u"New", kGuid, NV_ATTRIBUTES, Text("appended")));
    bench.PowerCycle();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(Text("stored before"), bench.Get(u"Kept", kGuid));
    EXPECT_EQ(Text("appended"), bench.Get(u"New", kGuid));
  }
}

namespace {

// BackupArea's bytes that lie in the flash window: past its end there is no
// memory.
UINT64 BackupBytesInWindow(const BootBench &Bench) {
  return std::min<UINT64>(Bench.AreaLength(), W + 0x40000 - Bench.BackupBase());
}

// MainStore holding these records; BackupArea is not touched (the bench's
// PutMainRecords would format it whole, past the window too).
void PutMainOnly(BootBench &Bench, const std::vector<storetest::RecordSpec> &Records) {
  Bytes image(Bench.AreaLength(), 0xFF);
  storetest::StoreBuilder builder(image.data(), image.size(), false);
  builder.Header();
  for (const storetest::RecordSpec &record : Records) builder.Add(record);
  Bench.Flash().WriteRaw(Bench.MainBase(), image.data(), image.size());
}

// A BackupArea image of its header and these records, then retired records
// up to the window's end (or the area's), as far as the window holds it.
// Returns the bytes written.
Bytes PutBackupRecords(BootBench &Bench, const std::vector<storetest::RecordSpec> &Records, bool ChainToTheEnd) {
  const UINT64 inWindow = BackupBytesInWindow(Bench);
  Bytes image(Bench.AreaLength(), 0xFF);
  storetest::StoreBuilder builder(image.data(), image.size(), false);
  builder.Header();
  for (const storetest::RecordSpec &record : Records) builder.Add(record);
  if (ChainToTheEnd) builder.PadTo(inWindow);
  Bench.Flash().WriteRaw(Bench.BackupBase(), image.data(), inWindow);
  return Bench.Flash().Read(Bench.BackupBase(), inWindow);
}

// The simulated part cannot own flash it does not have, and says so; nothing
// else may be reported.
void ExpectOnlyOwnedRangeViolations(BootBench &Bench, const UnwritableLayout &Layout) {
  if (!Layout.OwnedRangeLeavesWindow) return;
  const std::vector<std::string> violations = Bench.machine->Violations();
  for (const std::string &v : violations) EXPECT_NE(std::string::npos, v.find("owned range")) << v;
  Bench.machine->ClearViolations();
}

}  // namespace

// A wipe's mark is only ever written by the driver, so one in a BackupArea it
// never writes is no wipe under way: MainStore is neither wiped nor left
// unwritable, and BackupArea is neither walked beyond the volume nor written.
TEST(UnwritableBackupArea, WipeMarkInIt_NoWipeAndBackupAreaLeftAlone) {
  const storetest::RecordSpec mark = Record(u"ResetNVRam", RESET_TRIGGER_GUID, "");
  for (const UnwritableLayout &layout : UnwritableLayouts()) {
    for (const bool chained : {false, true}) {
      SCOPED_TRACE(std::string(layout.What) + (chained ? ", mark then records to the end" : ", mark alone"));
      BootBench bench(layout.Description);
      ASSERT_NE(nullptr, bench.machine);
      PutMainOnly(bench, {Record(u"Kept", kGuid, "stored before")});
      const Bytes backup = PutBackupRecords(bench, {mark}, chained);
      for (int boot = 0; boot < 2; ++boot) {
        SCOPED_TRACE(boot == 0 ? "first boot" : "next boot");
        ASSERT_EQ(EFI_SUCCESS, bench.Boot());
        EXPECT_EQ(Text("stored before"), bench.Get(u"Kept", kGuid));
        EXPECT_EQ(EFI_SUCCESS, bench.Set(boot == 0 ? u"New" : u"Newer", kGuid, NV_ATTRIBUTES, Text("appended")));
        EXPECT_EQ(backup, bench.Flash().Read(bench.BackupBase(), backup.size()));
        bench.PowerCycle();
      }
      ASSERT_EQ(EFI_SUCCESS, bench.Boot());
      EXPECT_EQ(Text("appended"), bench.Get(u"New", kGuid));
      EXPECT_EQ(Text("appended"), bench.Get(u"Newer", kGuid));
      ExpectOnlyOwnedRangeViolations(bench, layout);
    }
  }
}

// Retiring a zero-fill variable leaves the copies a BackupArea it never
// writes holds as they are (none of them came from this driver's reclaims),
// and reads that BackupArea no further than the volume.
TEST(UnwritableBackupArea, ZeroFillVariableRetired_BackupAreaLeftAlone) {
  const storetest::RecordSpec old = Record(u"Secret", ZERO_FILL_GUID_A, "old secret");
  for (const UnwritableLayout &layout : UnwritableLayouts()) {
    SCOPED_TRACE(layout.What);
    BootBench bench(layout.Description);
    ASSERT_NE(nullptr, bench.machine);
    PutMainOnly(bench, {Record(u"Secret", ZERO_FILL_GUID_A, "new secret")});
    // A copy at the front and one ending where the window (or the area)
    // does, past the volume's end where the area runs on past it.
    const UINT64 last = BackupBytesInWindow(bench) - storetest::EncodedLength(old);
    Bytes image(bench.AreaLength(), 0xFF);
    storetest::StoreBuilder builder(image.data(), image.size(), false);
    builder.Header();
    builder.Add(old);
    builder.PadTo(last);
    builder.Add(old);
    bench.Flash().WriteRaw(bench.BackupBase(), image.data(), BackupBytesInWindow(bench));
    const Bytes backup = bench.Flash().Read(bench.BackupBase(), BackupBytesInWindow(bench));

    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(Text("new secret"), bench.Get(u"Secret", ZERO_FILL_GUID_A));
    EXPECT_EQ(EFI_SUCCESS, bench.Delete(u"Secret", ZERO_FILL_GUID_A));
    EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Secret", ZERO_FILL_GUID_A));
    EXPECT_EQ(backup, bench.Flash().Read(bench.BackupBase(), backup.size()));
    bench.PowerCycle();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Secret", ZERO_FILL_GUID_A));
    EXPECT_EQ(backup, bench.Flash().Read(bench.BackupBase(), backup.size()));
    ExpectOnlyOwnedRangeViolations(bench, layout);
  }
}

// ---- A FlashMirror whose window holds MainStore but not BackupArea.

TEST(MirrorWindowWithoutBackupArea, ServesMainStoreAndKeepsBackupAreaOutOfTheMirror) {
  // The last record at the window base announces a copy of the first 64 KiB:
  // MainStore (0x48 .. 0x10000) but not BackupArea (from 0x10048).
  sim::MachineDescription description = boottest::Description(true);
  sim::FlashMapRecordSpec shortCopy = OneEntry(0x33, W, 0x10000);
  shortCopy.CarriesMirror = true;
  description.RecordsAfter = {shortCopy};
  BootBench bench(description);
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  sim::FlashMirror &mirror = *bench.machine->Mirror();
  ASSERT_NE(nullptr, gModule.State);
  EXPECT_EQ(mirror.Address(), gModule.State->MirrorBase);
  EXPECT_EQ(mirror.Address() + (bench.MainBase() - W), gModule.State->MirrorStore);

  const UINT64 backupCopy = bench.BackupBase() - W;
  const Bytes before(mirror.Bytes() + backupCopy, mirror.Bytes() + backupCopy + bench.AreaLength());
  // Updates that end in a reclaim rewrite BackupArea in flash.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Filler", kGuid, NV_ATTRIBUTES, Bytes(1900, static_cast<UINT8>(i))));
  }
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Last", kGuid, NV_ATTRIBUTES, Text("through the mirror")));
  EXPECT_EQ(Text("through the mirror"), bench.Get(u"Last", kGuid));
  std::string difference;
  EXPECT_TRUE(mirror.MatchesFlash(bench.MainBase(), bench.AreaLength(), &difference)) << difference;
  EXPECT_TRUE(before == Bytes(mirror.Bytes() + backupCopy, mirror.Bytes() + backupCopy + bench.AreaLength()))
      << "BackupArea's bytes were copied into the mirror past its window";
  EXPECT_NE(before, bench.Flash().Read(bench.BackupBase(), bench.AreaLength())) << "no reclaim happened";
}
