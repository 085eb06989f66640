// RepairStoreSize: an erased Size field of MainStore's header is written in
// both areas' headers, the FlashMirror following.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/startup/boot_checks_bench.h"

namespace {

using namespace bootcheckstest;

class SizeRepairTest : public BootChecksBench {
 protected:
  // The Size field lies 4 bytes into the store header. It is read from the flash contents, not
  // from a value the driver keeps.
  UINT32 SizeAt(UINT64 Base) const { return ReadUnaligned32(AsBytes(Base) + 4); }
  UINT32 AreaSize() const { return static_cast<UINT32>(Length()); }
  // Gives the two areas separate Size values under otherwise equal headers. MainStore alone gets a
  // record, which lets a test see whether its contents survive the repair.
  void PutAreas(UINT32 MainSize, UINT32 BackupSize) {
    StoreHeaderSpec main = Header();
    main.Size = MainSize;
    StoreHeaderSpec backup = Header();
    backup.Size = BackupSize;
    Put(MainBase(), AreaImage(main, {Record(u"Var", TestGuid(1), "value")}));
    Put(BackupBase(), AreaImage(backup));
  }
};

// The cases of SizeRepairTest no geometry changes, run once.
class SizeRepairTestOnce : public SizeRepairTest {};

TEST_P(SizeRepairTest, RepairStoreSize_MainSizeErased_WritesAreaLengthIntoBothHeaders) {
  const struct {
    const char *What;
    UINT32 BackupBefore;
    UINT32 BackupAfter;
    UINT64 BackupWrites;
  } cases[] = {
      {"BackupArea's Size erased", 0xFFFFFFFFu, AreaSize(), 1},
      {"BackupArea's Size already right", AreaSize(), AreaSize(), 0},
      // Reachable by clearing bits: programmed.
      {"BackupArea's Size a superset of the bits", AreaSize() | 0x80000001u, AreaSize(), 1},
      // Programming over it would give neither value: left alone.
      {"BackupArea's Size unreachable", 0x00000010u, 0x00000010u, 0},
  };
  // Programming flash can clear bits but not set them. With a length of 0x10000, for example,
  // 0x80010001 can be programmed down to it, while 0x00000010 lacks the needed bit and would end
  // as 0.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.What);
    PutAreas(0xFFFFFFFFu, c.BackupBefore);
    ASSERT_EQ(EFI_SUCCESS, RepairStoreSize());
    EXPECT_EQ(AreaSize(), SizeAt(MainBase()));
    EXPECT_EQ(c.BackupAfter, SizeAt(BackupBase()));
    EXPECT_EQ(1 + c.BackupWrites, bench.Fvb().CallCount(sim::FvbSlot::Write));
    // Nothing but the Size fields changed: the records stay readable.
    EXPECT_EQ(1u, List().size());
    ExpectMirrorInLine("after the size repair");
  }
}

TEST_P(SizeRepairTest, RepairStoreSize_MainSizeNotErased_WritesNothing) {
  // Only a field of all ones counts as erased. 0xFFFFFFFE is one bit away and must stay, as must 0
  // and a plausible but wrong length; BackupArea's erased field is no reason to write either.
  for (const UINT32 size : {AreaSize(), AreaSize() - 0x100, 0u, 0xFFFFFFFEu}) {
    PutAreas(size, 0xFFFFFFFFu);
    ASSERT_EQ(EFI_SUCCESS, RepairStoreSize());
    EXPECT_EQ(size, SizeAt(MainBase()));
    EXPECT_EQ(0xFFFFFFFFu, SizeAt(BackupBase()));
    EXPECT_EQ(0u, Operations());
  }
}

TEST_P(SizeRepairTestOnce, RepairStoreSize_InstanceBeyondFvbCount_InvalidParameterNothingWritten) {
  PutAreas(0xFFFFFFFFu, 0xFFFFFFFFu);
  // An instance number out of range must be refused before the first write, even though both
  // fields are erased and call for repair.
  S().FvbInstance = 3;
  EXPECT_EQ(EFI_INVALID_PARAMETER, RepairStoreSize());
  S().FvbInstance = 0;
  EXPECT_EQ(0u, Operations());
}

TEST_P(SizeRepairTest, RepairStoreSize_WriteFails_ReturnsItsStatus) {
  // With the first write failing, both fields stay erased. With the second failing, MainStore
  // keeps its new length and BackupArea stays erased, so the repair is not rolled back.
  for (const UINT64 nth : {UINT64{1}, UINT64{2}}) {
    SCOPED_TRACE(nth == 1 ? "MainStore's write" : "BackupArea's write");
    PutAreas(0xFFFFFFFFu, 0xFFFFFFFFu);
    bench.Fvb().InjectFault(sim::FvbSlot::Write, {nth, EFI_WRITE_PROTECTED, 0, false});
    EXPECT_EQ(EFI_WRITE_PROTECTED, RepairStoreSize());
    // MainStore's field is written before BackupArea's is attempted.
    EXPECT_EQ(nth == 1 ? 0xFFFFFFFFu : AreaSize(), SizeAt(MainBase()));
    EXPECT_EQ(0xFFFFFFFFu, SizeAt(BackupBase()));
    ExpectMirrorInLine("after a failed size repair");
    // Keeps a fault of this round from reaching the next one.
    bench.Fvb().ClearFaults();
  }
}

// The repaired value is the area length, which depends on the geometry, so these cases run on
// every bench.
INSTANTIATE_TEST_SUITE_P(Geometries, SizeRepairTest, AllBenches(), ParamName);
INSTANTIATE_TEST_SUITE_P(DefaultGeometry, SizeRepairTestOnce, flashbench::OneGeometry(), ParamName);

}  // namespace
