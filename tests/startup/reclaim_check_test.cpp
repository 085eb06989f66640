// The Reclaim Check and the Free Check: NvLastOffset from the walk, the wipe
// of a store whose first record place is neither a record nor erased, the
// low-space reclaim, and the reclaim of a store whose free space is dirty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/startup/boot_checks_bench.h"
#include "driver/store/store_condition.h"

namespace {

using namespace bootcheckstest;

class ReclaimCheckTest : public BootChecksBench {
 protected:
  UINT64 View() const { return HasMirror() ? bench.state->MirrorStore : MainBase(); }

  // MainStore with one live record, retired copies up to offset End, and
  // erased flash behind. Returns what a reclaim leaves.
  Bytes PutRetiredUpTo(UINT64 End, const StoreHeaderSpec &H = Header()) {
    Bytes main(Length(), 0xFF);
    storetest::StoreBuilder b(main.data(), main.size(), false);
    b.Header(H);
    b.Add(live);
    b.PadTo(End, 0x7D);
    Put(MainBase(), main);
    return CompleteImage({live}, H);
  }
  UINT64 LiveEnd() const { return 16 + storetest::EncodedLength(live); }

  const RecordSpec live = Record(u"Keep", TestGuid(1), "kept value");
};

TEST_P(ReclaimCheckTest, RunReclaimCheck_AfterWalk_NvLastOffsetIsEndOfLog) {
  const std::vector<RecordSpec> records = {Record(u"A", TestGuid(1), "1"),
                                           Record(u"B", TestGuid(2), "22").WithState(0x7D),
                                           Record(u"C", TestGuid(3), "333")};
  Put(MainBase(), AreaImage(Header(), records));
  VariableWalkResult walk{};
  RunVariableWalk(&walk);
  EXPECT_EQ(View(), walk.ViewBase);
  ASSERT_EQ(EFI_SUCCESS, RunReclaimCheck(&walk));
  UINT64 end = 16;
  for (const RecordSpec &r : records) end += storetest::EncodedLength(r);
  EXPECT_EQ(end, S().NvLastOffset);
  EXPECT_EQ(0u, Operations());
}

TEST_P(ReclaimCheckTest, RunReclaimCheck_StoreFullToLastByte_AppendPointAtAreaEndAndNothingToCompact) {
  const std::vector<RecordSpec> records = FillerRecords(Length() - 16, 300);
  Put(MainBase(), AreaImage(Header(), records));
  // Flash behind the area holds more valid records; the walk stops at the end.
  const Bytes behind = storetest::EncodeRecord(Record(u"Outside", TestGuid(9), "x"));
  bench.flash->WriteRaw(MainBase() + Length(), behind.data(), behind.size());
  bench.RefreshMirror();
  VariableWalkResult walk{};
  RunVariableWalk(&walk);
  EXPECT_EQ(Length(), walk.Position - walk.ViewBase);
  ASSERT_EQ(EFI_SUCCESS, RunReclaimCheck(&walk));
  // Every record is live: a reclaim would free nothing, so the flash is left
  // alone (rewriting both areas at each boot gains nothing).
  EXPECT_EQ(0u, Reclaims());
  EXPECT_EQ(Length(), S().NvLastOffset);
  EXPECT_EQ(CompleteImage(records), Main());
}

TEST_P(ReclaimCheckTest, RunReclaimCheck_FirstRecordPlace_WipedUnlessErased) {
  const struct {
    const char *What;
    Bytes AtSixteen;
    bool Wipes;
  } cases[] = {
      {"erased", {0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"invalidated", {0x00, 0x00, 0x00, 0x00}, true},
      {"torn start id", {0xAA, 0xFF, 0xFF, 0xFF}, true},
      {"other byte", {0x7F, 0xFF, 0xFF, 0xFF}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.What);
    // Records behind the first place, and an old copy in BackupArea: a wipe
    // must remove both, or the recovery could bring them back. An erased
    // first place is an empty store, which is left alone.
    std::vector<RecordSpec> records;
    if (c.Wipes) records = {Record(u"A", TestGuid(1), "a"), Record(u"B", TestGuid(2), "b")};
    Bytes main = AreaImage(Header(), records);
    std::copy(c.AtSixteen.begin(), c.AtSixteen.end(), main.begin() + 16);
    Put(MainBase(), main);
    Put(BackupBase(), AreaImage(Header(), {Record(u"A", TestGuid(1), "old a")}));
    ASSERT_EQ(EFI_SUCCESS, RunChecks());
    EXPECT_EQ(16u, S().NvLastOffset);
    if (c.Wipes) {
      EXPECT_EQ(AreaImage(Header()), Main());
      EXPECT_EQ(AreaImage(Header()), Backup());
      // BackupArea first.
      ASSERT_FALSE(bench.flash->Operations().empty());
      const UINT64 first = bench.flash->Operations().front().Address;
      EXPECT_TRUE(first >= BackupBase() && first < BackupBase() + Length());
    } else {
      EXPECT_EQ(main, Main());
      EXPECT_EQ(0u, Operations());
    }
    EXPECT_EQ(0u, Reclaims());
    ExpectMirrorInLine("after the checks");
  }
}

TEST_P(ReclaimCheckTest, RunReclaimCheck_FreeSpace2048Versus2047_ReclaimsOnlyBelow) {
  for (const UINT64 free : {UINT64{2048}, UINT64{2047}, UINT64{100}}) {
    SCOPED_TRACE("free " + std::to_string(free));
    bench.recorder->Clear();
    const Bytes reclaimed = PutRetiredUpTo(Length() - free);
    const Bytes before = Main();
    VariableWalkResult walk{};
    RunVariableWalk(&walk);
    ASSERT_EQ(EFI_SUCCESS, RunReclaimCheck(&walk));
    if (free >= 2048) {
      EXPECT_EQ(0u, Reclaims());
      EXPECT_EQ(Length() - free, S().NvLastOffset);
      EXPECT_EQ(before, Main());
    } else {
      EXPECT_EQ(1u, Reclaims());
      EXPECT_EQ(LiveEnd(), S().NvLastOffset);
      EXPECT_EQ(reclaimed, Main());
    }
    ExpectMirrorInLine("after the reclaim check");
  }
}

// A header Size beyond the area does not make room that is not there.
TEST_P(ReclaimCheckTest, RunReclaimCheck_SizeBeyondArea_CountsRoomAgainstAreaEnd) {
  StoreHeaderSpec h = Header();
  h.Size = static_cast<UINT32>(Length() + 0x10000);
  PutRetiredUpTo(Length() - 100, h);
  VariableWalkResult walk{};
  RunVariableWalk(&walk);
  ASSERT_EQ(EFI_SUCCESS, RunReclaimCheck(&walk));
  EXPECT_EQ(1u, Reclaims());
  EXPECT_EQ(LiveEnd(), S().NvLastOffset);
}

TEST_P(ReclaimCheckTest, RunReclaimCheck_ReclaimRuns_ItsStatusReplacesCarriedOne) {
  PutRetiredUpTo(Length() - 10);
  VariableWalkResult walk{};
  RunVariableWalk(&walk);
  walk.Status = EFI_DEVICE_ERROR;
  EXPECT_EQ(EFI_SUCCESS, RunReclaimCheck(&walk));

  // A reclaim that fails while MainStore is still complete (here BackupArea's
  // first erase) is settled too: MainStore is served as it was, reading as
  // full, and writes nothing more this boot.
  PutRetiredUpTo(Length() - 10);
  const Bytes before = Main();
  RunVariableWalk(&walk);
  walk.Status = EFI_DEVICE_ERROR;
  bench.Fvb().InjectFault(sim::FvbSlot::EraseCustomRange, {1, EFI_WRITE_PROTECTED, 0, false});
  EXPECT_EQ(EFI_SUCCESS, RunReclaimCheck(&walk));
  EXPECT_EQ(before, Main());
  EXPECT_EQ(Length(), S().NvLastOffset);
  EXPECT_TRUE(MainStoreWritesRefused());
}

TEST_P(ReclaimCheckTest, RunReclaimCheck_PositionOutsideArea_InvalidParameter) {
  const UINT64 view = View();
  const VariableWalkResult bad[] = {{view, view + 15, EFI_SUCCESS}, {view, view + Length() + 1, EFI_SUCCESS}};
  for (const VariableWalkResult &walk : bad) EXPECT_EQ(EFI_INVALID_PARAMETER, RunReclaimCheck(&walk));
  EXPECT_EQ(0u, Operations());
}

TEST_P(ReclaimCheckTest, RunFreeCheck_OneDirtyByte_CausesExactlyOneReclaim) {
  const std::vector<RecordSpec> records = {Record(u"A", TestGuid(1), "1"), Record(u"B", TestGuid(2), "2")};
  UINT64 end = 16;
  for (const RecordSpec &r : records) end += storetest::EncodedLength(r);
  for (const UINT64 dirty : {end, end + 1, Length() / 2, Length() - 1}) {
    SCOPED_TRACE("dirty byte at " + std::to_string(dirty));
    bench.recorder->Clear();
    Bytes main = AreaImage(Header(), records);
    main[dirty] = 0xF7;
    Put(MainBase(), main);
    ASSERT_EQ(EFI_SUCCESS, RunChecks());
    EXPECT_EQ(1u, Reclaims());
    EXPECT_EQ(end, S().NvLastOffset);
    EXPECT_EQ(CompleteImage(records), Main());
    ExpectMirrorInLine("after the free check");
  }
}

TEST_P(ReclaimCheckTest, RunFreeCheck_CleanFreeSpace_NoReclaim) {
  Put(MainBase(), AreaImage(Header(), {Record(u"A", TestGuid(1), "1")}));
  ASSERT_EQ(EFI_SUCCESS, RunChecks());
  EXPECT_EQ(0u, Reclaims());
  EXPECT_EQ(0u, Operations());
}

// A low-space reclaim brings the mirror in line, so the Free Check that
// follows finds clean free space and does not reclaim a second time.
TEST_P(ReclaimCheckTest, RunChecks_LowSpaceReclaim_IsNotFollowedByASecond) {
  const Bytes reclaimed = PutRetiredUpTo(Length() - 50);
  ASSERT_EQ(EFI_SUCCESS, RunChecks());
  EXPECT_EQ(1u, Reclaims());
  EXPECT_EQ(reclaimed, Main());
  EXPECT_EQ(LiveEnd(), S().NvLastOffset);
}

TEST_P(ReclaimCheckTest, RunFreeCheck_ReclaimFailsBeforeMainStoreChanges_KeepsItReadingFull) {
  Bytes main = AreaImage(Header(), {Record(u"A", TestGuid(1), "1")});
  main[Length() - 1] = 0;
  Put(MainBase(), main);
  VariableWalkResult walk{};
  RunVariableWalk(&walk);
  ASSERT_EQ(EFI_SUCCESS, RunReclaimCheck(&walk));
  bench.Fvb().InjectFault(sim::FvbSlot::EraseCustomRange, {1, EFI_DEVICE_ERROR, 0, false});
  EXPECT_EQ(EFI_SUCCESS, RunFreeCheck());
  EXPECT_EQ(main, Main());
  EXPECT_EQ(Length(), S().NvLastOffset);
  EXPECT_TRUE(MainStoreWritesRefused());
  EXPECT_EQ(1u, List().size());
}

INSTANTIATE_TEST_SUITE_P(Geometries, ReclaimCheckTest, AllBenches(), ParamName);

}  // namespace
