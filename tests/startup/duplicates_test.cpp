// ResolveDuplicates: of several live copies of one variable only the newest,
// the last in log order, stays live.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/startup/boot_checks_bench.h"

namespace {

using namespace bootcheckstest;

class DuplicatesTest : public BootChecksBench {
 protected:
  // Builds MainStore from Records; returns each record's offset.
  std::vector<UINT64> PutMain(const std::vector<RecordSpec> &Records) {
    Bytes bytes(Length(), 0xFF);
    storetest::StoreBuilder b(bytes.data(), bytes.size(), false);
    b.Header();
    std::vector<UINT64> offsets;
    for (const RecordSpec &r : Records) offsets.push_back(b.Add(r));
    Put(MainBase(), bytes);
    return offsets;
  }
  // Runs ResolveDuplicates and checks the state each record ends with (the
  // states it had when nothing is expected to change without a mirror).
  void ExpectStates(const std::vector<UINT64> &Offsets, const std::vector<UINT8> &States) {
    ASSERT_EQ(Offsets.size(), States.size());
    for (size_t i = 0; i < Offsets.size(); ++i) {
      EXPECT_EQ(States[i], StateAt(Offsets[i])) << "record " << i;
    }
  }
};

TEST_P(DuplicatesTest, ResolveDuplicates_GroupsOfLiveCopies_KeepOnlyTheLastOfEach) {
  const EFI_GUID a = TestGuid(1);
  const EFI_GUID b = TestGuid(2);
  const std::vector<RecordSpec> records = {
      Record(u"Var", a, "oldest"),             // 0: superseded
      Record(u"Var", b, "other guid"),         // 1: another variable
      Record(u"Var2", a, "longer name"),       // 2: another variable, superseded by 7
      Record(u"Va", a, "shorter name"),        // 3: another variable
      Record(u"Var", a, "older"),              // 4: superseded
      Record(u"Solo", a, "alone"),             // 5: no duplicate
      Record(u"Var", a, "x").WithState(0x7D),  // 6: retired, not compared
      Record(u"Var2", a, "newest Var2"),       // 7: newest of its pair
      Record(u"Var", a, "newest"),             // 8: newest
      Record(u"Var2", a, "y").WithState(0x7C),
  };
  const std::vector<UINT64> at = PutMain(records);
  const EFI_STATUS status = ResolveDuplicates();
  if (!HasMirror()) {
    EXPECT_EQ(EFI_NOT_FOUND, status);
    EXPECT_EQ(0u, Operations());
    return;
  }
  EXPECT_EQ(EFI_SUCCESS, status);
  ExpectStates(at, {0x7D, 0x7F, 0x7D, 0x7F, 0x7D, 0x7F, 0x7D, 0x7F, 0x7F, 0x7C});
  ExpectMirrorInLine("after ResolveDuplicates");
  // A lookup now sees each variable once, at its newest value.
  EXPECT_EQ(5u, List().size());
}

TEST_P(DuplicatesTest, ResolveDuplicates_LiveCopyBesideCopyInDeletion_LeavesBothAlone) {
  const std::vector<UINT64> at = PutMain(
      {Record(u"Var", TestGuid(1), "being replaced").WithState(0x7E), Record(u"Var", TestGuid(1), "replacement"),
       Record(u"Two", TestGuid(2), "live"), Record(u"Two", TestGuid(2), "in deletion").WithState(0x7E)});
  ResolveDuplicates();
  ExpectStates(at, {0x7E, 0x7F, 0x7F, 0x7E});
  EXPECT_EQ(0u, Operations());
}

// More copies than any fixed list would hold: every one but the newest of
// each variable is marked.
TEST_P(DuplicatesTest, ResolveDuplicates_MoreThanHundredCopies_AllButNewestMarked) {
  std::vector<RecordSpec> records;
  for (int i = 0; i < 130; ++i) records.push_back(Record(u"A", TestGuid(1), std::string(1, char('a' + i % 26))));
  for (int i = 0; i < 20; ++i) {
    records.push_back(Record(u"B", TestGuid(2), std::string(1, char('0' + i % 10))));
    records.push_back(Record(u"C", TestGuid(3), "c"));
  }
  const std::vector<UINT64> at = PutMain(records);
  const EFI_STATUS status = ResolveDuplicates();
  if (!HasMirror()) {
    EXPECT_EQ(EFI_NOT_FOUND, status);
    EXPECT_EQ(0u, Operations());
    return;
  }
  std::vector<UINT8> expected(records.size(), 0x7D);
  expected[129] = 0x7F;                 // the last A
  expected[records.size() - 2] = 0x7F;  // the last B
  expected[records.size() - 1] = 0x7F;  // the last C
  ExpectStates(at, expected);
  ExpectMirrorInLine("after ResolveDuplicates");
}

// MainStore full of valid records to its last byte; the flash right behind it
// holds a newer live copy of one of its variables. The walk stops at the
// area's end, so the copy inside stays live.
TEST_P(DuplicatesTest, ResolveDuplicates_StoreFullToLastByte_NeverLooksPastTheArea) {
  std::vector<RecordSpec> records = FillerRecords(Length() - 16, 500);
  const RecordSpec inside = records.back();
  const std::vector<UINT64> at = PutMain(records);
  const Bytes outside = storetest::EncodeRecord(inside);
  bench.flash->WriteRaw(MainBase() + Length(), outside.data(), outside.size());
  bench.RefreshMirror();
  ResolveDuplicates();
  EXPECT_EQ(0x7F, StateAt(at.back()));
  EXPECT_EQ(0u, Operations());
}

// Marking happens only with a mirror: these run with one alone.
class DuplicatesMirrorTest : public DuplicatesTest {};

TEST_P(DuplicatesMirrorTest, ResolveDuplicates_MarkingWriteFails_StopsAndStillSucceeds) {
  const std::vector<UINT64> at = PutMain({Record(u"A", TestGuid(1), "1"), Record(u"B", TestGuid(2), "1"),
                                          Record(u"A", TestGuid(1), "2"), Record(u"B", TestGuid(2), "2")});
  bench.Fvb().InjectFault(sim::FvbSlot::Write, {1, EFI_DEVICE_ERROR, 0, false});
  EXPECT_EQ(EFI_SUCCESS, ResolveDuplicates());
  ExpectStates(at, {0x7F, 0x7F, 0x7F, 0x7F});
  EXPECT_EQ(1u, bench.Fvb().CallCount(sim::FvbSlot::Write));
  ExpectMirrorInLine("after a failed marking");
}

INSTANTIATE_TEST_SUITE_P(Geometries, DuplicatesTest, AllBenches(), ParamName);
INSTANTIATE_TEST_SUITE_P(Geometries, DuplicatesMirrorTest,
                         ::testing::Combine(::testing::ValuesIn(flashbench::StandardGeometries()),
                                            ::testing::Values(true)),
                         ParamName);

}  // namespace
