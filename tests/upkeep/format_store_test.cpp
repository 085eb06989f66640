// FormatStore and RewriteStoreHeader over the simulated NOR part, at every
// standard geometry, with and without a FlashMirror.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/flash/geometry.h"
#include "driver/upkeep/recovery.h"
#include "driver/store/store_condition.h"
#include "tests/support/recovery_bench.h"

namespace {

using namespace recoverytest;

// Fixture for formatting one store area or replacing its header. FillBothAreas puts known images
// into flash and keeps copies of them, so a test can compare the area it worked on with a freshly
// built image and the other area with its copy. Base, Area and Before take the same area index and
// treat every value but MainStore as BackupArea.
class FormatStoreTest : public RecoveryBench {
 protected:
  // Both areas hold records behind an odd header, so a format or a rewrite
  // that leaves anything of them behind shows.
  void FillBothAreas() {
    // Version 0 and a Size of 0x1234 both differ from what a format writes, so a header field left
    // over from before fails the image comparison.
    StoreHeaderSpec odd = Header(0xFE, 0);
    odd.Size = 0x1234;
    mainBefore = AreaImage(odd, {Record(u"MainVar", TestGuid(1), "main data"), Record(u"Other", TestGuid(2), "x")});
    backupBefore = AreaImage(Header(0xFE, 1), {Record(u"BackupVar", TestGuid(3), "backup data")});
    Put(MainBase(), mainBefore);
    Put(BackupBase(), backupBefore);
  }
  UINT64 Base(UINTN Area) const { return Area == MainStore ? MainBase() : BackupBase(); }
  Bytes Area(UINTN Which) const { return Which == MainStore ? Main() : Backup(); }
  Bytes Before(UINTN Which) const { return Which == MainStore ? mainBefore : backupBefore; }

  Bytes mainBefore, backupBefore;
};

// Bit 0 of the flags is the unfinished mark. The expected values agree with 0xFE | FlagBits: 0xFE
// stays 0xFE, a finished store, while 0x01 gives 0xFF, one still marked unfinished.
struct FormatCase {
  UINTN Area;
  UINT8 FlagBits;
  UINT8 ExpectedFlags;
};

TEST_P(FormatStoreTest, FormatStore_EitherAreaAndFlagBits_LeavesEmptyStoreAndOtherAreaAlone) {
  const FormatCase cases[] = {
      {MainStore, 0xFE, 0xFE}, {MainStore, 0x01, 0xFF}, {BackupArea, 0xFE, 0xFE}, {BackupArea, 0x01, 0xFF}};
  for (const FormatCase &c : cases) {
    SCOPED_TRACE("area " + std::to_string(c.Area) + " FlagBits " + std::to_string(c.FlagBits));
    // Filled again on each pass, because the pass before has emptied one of the areas.
    FillBothAreas();
    ASSERT_EQ(EFI_SUCCESS, FormatStore(c.Area, c.FlagBits));
    // Header with Size = NvAreaLength and Version 1, erased flash behind it.
    EXPECT_EQ(AreaImage(Header(c.ExpectedFlags, 1)), Area(c.Area));
    const UINTN other = c.Area == MainStore ? BackupArea : MainStore;
    EXPECT_EQ(Before(other), Area(other));
    ExpectMirrorInLine("after FormatStore");
  }
}

TEST_P(FormatStoreTest, FormatStore_MainStoreComplete_ClearsNvStoreFailedOnlyThen) {
  struct Case {
    UINTN Area;
    UINT8 FlagBits;
    BOOLEAN StillFailed;
  } cases[] = {{MainStore, 0xFE, FALSE}, {MainStore, 0x01, TRUE}, {BackupArea, 0xFE, TRUE}};
  for (const Case &c : cases) {
    RefuseMainStoreWrites();
    ASSERT_EQ(EFI_SUCCESS, FormatStore(c.Area, c.FlagBits));
    EXPECT_EQ(c.StillFailed, MainStoreWritesRefused()) << "area " << c.Area << " FlagBits " << int(c.FlagBits);
  }
}

TEST_P(FormatStoreTest, RewriteStoreHeader_EitherArea_ReplacesOnlyTheHeaderAndKeepsUnfinishedMark) {
  for (const UINTN area : {static_cast<UINTN>(MainStore), static_cast<UINTN>(BackupArea)}) {
    for (const UINT8 flags : {UINT8{0xFE}, UINT8{0xFF}}) {
      SCOPED_TRACE("area " + std::to_string(area) + " flags " + std::to_string(flags));
      // Of the old header only the flags may survive. Version goes from 0 to 1, and the odd Size
      // and Reserved are not carried over, while the records behind the header stay byte for byte.
      StoreHeaderSpec old = Header(flags, 0);
      old.Size = 0x1234;
      old.Reserved = 0x0BADF00D;
      const std::vector<RecordSpec> records = {Record(u"A", TestGuid(1), "aaaa"), Record(u"B", TestGuid(2), "bb")};
      Put(Base(area), AreaImage(old, records));
      ASSERT_EQ(EFI_SUCCESS, RewriteStoreHeader(area));
      EXPECT_EQ(AreaImage(Header(flags, 1), records), Area(area));

      // Exactly the 16 header bytes were erased.
      const auto erases = bench.Fvb().Calls(sim::FvbSlot::EraseCustomRange);
      // One erase is expected on each of the four passes, so the recorded calls have to start
      // afresh with every pass.
      ASSERT_EQ(1u, erases.size());
      const UINT64 startLba = area == MainStore ? S().MainStartLba : S().BackupStartLba;
      const UINT64 startOffset = area == MainStore ? S().MainStartOffset : S().BackupStartOffset;
      EXPECT_EQ(startLba, erases[0].Lba);
      EXPECT_EQ(startOffset, erases[0].Offset);
      EXPECT_EQ(startLba, erases[0].LastLba);
      // LastOffset is inclusive: 16 bytes from startOffset end at startOffset + 15, in the same
      // block.
      EXPECT_EQ(startOffset + 15, erases[0].LastOffset);
      ExpectMirrorInLine("after RewriteStoreHeader");
    }
  }
}

TEST_P(FormatStoreTest, FormatAndRewrite_UnusableLayoutOrInstance_TouchNothing) {
  FillBothAreas();
  struct Case {
    const char *What;
    // Lambdas without captures convert to this plain function pointer; each spoils one part of the
    // layout in the live driver state.
    void (*Break)(DriverState &);
    bool Main;          // MainStore's operations refused
    bool Backup;        // BackupArea's operations refused
    EFI_STATUS Status;  // the instance rule, or a layout the areas cannot be written in
  } cases[] = {
      {"instance beyond FvbCount", [](DriverState &s) { s.FvbInstance = 1; }, true, true, EFI_INVALID_PARAMETER},
      {"MainStore position not found", [](DriverState &s) { s.MainStartLba = FLASH_POSITION_NONE_LBA; }, true, false,
       EFI_UNSUPPORTED},
      {"BackupArea end not found", [](DriverState &s) { s.BackupEndLba = FLASH_POSITION_NONE_LBA; }, false, true,
       EFI_UNSUPPORTED},
      {"MainStore header past the first block", [](DriverState &s) { s.MainStartOffset = s.BlockSize - 8; }, true,
       false, EFI_UNSUPPORTED},
      {"block size 0", [](DriverState &s) { s.BlockSize = 0; }, true, true, EFI_UNSUPPORTED},
      {"area shorter than a header", [](DriverState &s) { s.NvAreaLength = 16; }, true, true, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    const DriverState saved = S();
    c.Break(S());
    // Only the refused areas are called. With just BackupArea's end missing, for example,
    // MainStore is still usable, and formatting it would really change the flash compared below.
    if (c.Main) {
      EXPECT_EQ(c.Status, FormatStore(MainStore, 0xFE));
      EXPECT_EQ(c.Status, RewriteStoreHeader(MainStore));
    }
    if (c.Backup) {
      EXPECT_EQ(c.Status, FormatStore(BackupArea, 0x01));
      EXPECT_EQ(c.Status, RewriteStoreHeader(BackupArea));
    }
    // 2 and 7 name no area. They give EFI_INVALID_PARAMETER even where the layout itself would
    // give EFI_UNSUPPORTED, so the area index has to be judged before the layout.
    EXPECT_EQ(EFI_INVALID_PARAMETER, FormatStore(2, 0xFE));
    EXPECT_EQ(EFI_INVALID_PARAMETER, RewriteStoreHeader(7));
    // Restored before the flash is compared, so that the checks below run with the sound layout.
    // The calls above use EXPECT, not ASSERT, so a failed one still gets here.
    S() = saved;
    EXPECT_EQ(0u, Operations());
    EXPECT_EQ(mainBefore, Main());
    EXPECT_EQ(backupBefore, Backup());
  }
}

TEST_P(FormatStoreTest, FormatStore_NoCustomRangeErase_Unsupported) {
  bench.Stop();
  sim::FvbOptions options;
  // Without the extension there is no EraseCustomRange. Both functions must then refuse before any
  // flash operation rather than fall back on another kind of erase.
  options.InstallExtension = false;
  ASSERT_TRUE(bench.Start(Geo(), HasMirror(), options));
  FillBothAreas();
  EXPECT_EQ(EFI_UNSUPPORTED, FormatStore(MainStore, 0xFE));
  EXPECT_EQ(EFI_UNSUPPORTED, RewriteStoreHeader(BackupArea));
  EXPECT_EQ(0u, Operations());
}

TEST_P(FormatStoreTest, FormatStore_EraseFails_ReturnsItsStatusAndWritesNoHeader) {
  FillBothAreas();
  // The first erase fails with no byte applied.
  bench.Fvb().InjectFault(sim::FvbSlot::EraseCustomRange, {1, EFI_DEVICE_ERROR, 0, false});
  EXPECT_EQ(EFI_DEVICE_ERROR, FormatStore(MainStore, 0xFE));
  // The header may follow only a successful erase; written after a failed one, it would stand
  // above the old records.
  EXPECT_EQ(0u, bench.Fvb().CallCount(sim::FvbSlot::Write));
  ExpectMirrorInLine("after a failed erase");
}

TEST_P(FormatStoreTest, FormatAndRewrite_HeaderWriteFails_ReturnItsStatusWithMirrorInLine) {
  for (const bool format : {true, false}) {
    SCOPED_TRACE(format ? "FormatStore" : "RewriteStoreHeader");
    FillBothAreas();
    // The header write is torn after 5 bytes.
    bench.Fvb().InjectFault(sim::FvbSlot::Write, {1, EFI_DEVICE_ERROR, 5, false});
    EXPECT_EQ(EFI_DEVICE_ERROR, format ? FormatStore(MainStore, 0xFE) : RewriteStoreHeader(MainStore));
    // The erase went through, so the header is five new bytes followed by eleven still at 0xFF,
    // which must not pass as healthy.
    EXPECT_NE(HeaderHealthy, ClassifyStoreHeader(AsBytes(MainBase())));
    ExpectMirrorInLine("after a torn header write");
    // Cleared so that the next pass meets only the fault it injects itself.
    bench.Fvb().ClearFaults();
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, FormatStoreTest, AllBenches(), ParamName);

}  // namespace
