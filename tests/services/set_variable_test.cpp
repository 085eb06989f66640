// Adds, updates, deletes and moves, and the order in which an update changes
// the flash, over several geometries with and without the FlashMirror.
#include <gtest/gtest.h>

#include "tests/services/flash_operations.h"
#include "tests/services/update_fixture.h"

namespace updatetest {
namespace {

using storetest::EncodeRecord;
using storetest::RecordSpec;
using storetest::TestGuid;

// Each row's areas lie back to back: the fourth value plus the sixth gives the fifth, as in 0x448
// + 0x2000 = 0x2448. In the last row 0x448 is 1096, which is 72 bytes into a 512-byte block, so
// records there can straddle block borders at odd places.
const Geometry kGeometries[] = {
    {"4k_blocks", 4096, 16, 0x1000, 0x3000, 0x2000, false},
    {"4k_blocks_mirror", 4096, 16, 0x1000, 0x3000, 0x2000, true},
    // Areas that start inside a block, with blocks smaller than most records.
    {"512b_blocks_unaligned_mirror", 512, 64, 0x448, 0x2448, 0x2000, true},
};

class SetVariableTest : public UpdateTest, public ::testing::WithParamInterface<Geometry> {
 protected:
  // The whole suite runs once per row of kGeometries. Expected addresses are therefore built from
  // state_->NvBase and record offsets, not written as fixed numbers.
  void SetUp() override { StartFlash(GetParam()); }

  // Describes a record as it should look once complete. AppendPrograms swaps the state out itself,
  // so callers pass the final one.
  static RecordSpec Spec(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, const Bytes &Data,
                         UINT8 State) {
    RecordSpec spec;
    spec.Name = Name;
    spec.VendorGuid = Guid;
    spec.Attributes = Attributes;
    spec.Data = Data;
    spec.State = State;
    return spec;
  }
  // The three programs that append a record at Offset of MainStore.
  std::vector<ExpectedProgram> AppendPrograms(UINT64 Offset, const RecordSpec &Record) const {
    // The state byte goes out as 0xFF with the header, which leaves it erased. The record counts
    // as live only when the third program sets RECORD_ADDED, so a write cut short before that
    // never yields a readable half record.
    RecordSpec incomplete = Record;
    incomplete.State = 0xFF;
    const Bytes bytes = EncodeRecord(incomplete);
    const UINT64 at = state_->NvBase + Offset;
    // The split is fixed: 32 header bytes, then name and data together, then the single state byte
    // at offset 2 of the header. The header comes first because its sizes let a walk step over a
    // record whose later programs never happened.
    return {{at, Bytes(bytes.begin(), bytes.begin() + 32)},
            {at + 32, Bytes(bytes.begin() + 32, bytes.end())},
            {at + 2, {RECORD_ADDED}}};
  }
};

INSTANTIATE_TEST_SUITE_P(Geometries, SetVariableTest, ::testing::ValuesIn(kGeometries), GeometryName);

TEST_P(SetVariableTest, AddToMainStore_HeaderThenNameAndDataThenState) {
  const EFI_GUID guid = TestGuid(1);
  // From here the operation log holds only what the call under test does.
  flash_->ClearOperations();
  ASSERT_EQ(Set(u"Boot", guid, NV_ATTRIBUTES, Text("first")), EFI_SUCCESS);

  // Offset 16 is where the first record of an empty store begins; the same holds for the volatile
  // store.
  EXPECT_TRUE(ProgramsAre(flash_->Operations(),
                          AppendPrograms(16, Spec(u"Boot", guid, NV_ATTRIBUTES, Text("first"), RECORD_ADDED))));
  const storetest::ParsedRecord record = NvRecord(16);
  EXPECT_EQ(record.StartId, RECORD_START_ID);
  EXPECT_EQ(record.State, RECORD_ADDED);
  EXPECT_EQ(record.Reserved, 0);
  EXPECT_EQ(record.Attributes, NV_ATTRIBUTES);
  EXPECT_EQ(record.Name(), u"Boot");
  // Four characters and the terminating null at two bytes each make 10.
  EXPECT_EQ(record.NameSize, 10u);
  EXPECT_EQ(record.Data, Text("first"));
  // Records are packed without padding: 16 + 32 + 10 + 5 = 63, an odd offset at which the next
  // record would start.
  EXPECT_EQ(state_->NvLastOffset, 16u + 32 + 10 + 5);
  EXPECT_EQ(Get(u"Boot", guid), Text("first"));
  ExpectMirrorInLine();
}

TEST_P(SetVariableTest, UpdateInMainStore_OldInDeletionThenNewRecordThenOldDeleted) {
  const EFI_GUID guid = TestGuid(2);
  ASSERT_EQ(Set(u"Order", guid, NV_ATTRIBUTES, Text("old")), EFI_SUCCESS);
  // The append point before the update is where the new copy must land: 16 + 32 + 12 + 3 = 63.
  const UINT64 second = state_->NvLastOffset;
  flash_->ClearOperations();

  ASSERT_EQ(Set(u"Order", guid, NV_ATTRIBUTES, Text("newer")), EFI_SUCCESS);

  // Marking comes first, and a copy in this state still reads as the variable while no replacement
  // is live. An update stopped at any point thus leaves either the old or the new value.
  std::vector<ExpectedProgram> expected = {{state_->NvBase + 16 + 2, {RECORD_IN_DELETION}}};
  for (const ExpectedProgram &p :
       AppendPrograms(second, Spec(u"Order", guid, NV_ATTRIBUTES, Text("newer"), RECORD_ADDED))) {
    expected.push_back(p);
  }
  // 0x7C is 0x7E with one more bit cleared. Every state change only clears bits, so the byte can
  // be programmed in place without an erase.
  expected.push_back({state_->NvBase + 16 + 2, {0x7C}});
  EXPECT_TRUE(ProgramsAre(flash_->Operations(), expected));
  EXPECT_EQ(NvRecord(16).State, 0x7C);
  EXPECT_EQ(NvRecord(16).Data, Text("old"));  // only the state byte of a retired copy changes
  EXPECT_EQ(NvRecord(second).State, RECORD_ADDED);
  EXPECT_EQ(Get(u"Order", guid), Text("newer"));
  EXPECT_EQ(ListCount(u"Order", guid), 1u);
  ExpectMirrorInLine();
}

TEST_P(SetVariableTest, UpdateInVolatileStore_OneWriteAndNoFlashChange) {
  const EFI_GUID guid = TestGuid(3);
  ASSERT_EQ(Set(u"Temp", guid, VOLATILE_ATTRIBUTES, Text("a")), EFI_SUCCESS);
  const UINT64 second = state_->VolatileLastOffset;
  ASSERT_EQ(Set(u"Temp", guid, VOLATILE_ATTRIBUTES, Text("bb")), EFI_SUCCESS);

  // The log was not cleared in this test, so start-up must have left it empty as well.
  EXPECT_TRUE(flash_->Operations().empty());
  EXPECT_EQ(VolatileRecord(16).State, 0x7C);
  const storetest::ParsedRecord record = VolatileRecord(second);
  EXPECT_EQ(record.State, RECORD_ADDED);
  EXPECT_EQ(record.Attributes, VOLATILE_ATTRIBUTES);
  EXPECT_EQ(record.Data, Text("bb"));
  // The second record takes 32 + 10 + 2 bytes: header, "Temp" with its null, and "bb".
  EXPECT_EQ(state_->VolatileLastOffset, second + 32 + 10 + 2);
  // The byte at the new append point is still erased, so the write did not run past its own
  // record.
  EXPECT_EQ(*VolatileAt(state_->VolatileLastOffset), 0xFF);
  EXPECT_EQ(Get(u"Temp", guid), Text("bb"));
}

TEST_P(SetVariableTest, SameDataAndAttributes_SucceedsWithoutWriting) {
  const EFI_GUID guid = TestGuid(4);
  ASSERT_EQ(Set(u"Same", guid, NV_ATTRIBUTES, Text("value")), EFI_SUCCESS);
  const UINT64 last = state_->NvLastOffset;
  flash_->ClearOperations();

  EXPECT_EQ(Set(u"Same", guid, NV_ATTRIBUTES, Text("value")), EFI_SUCCESS);

  EXPECT_TRUE(flash_->Operations().empty());
  EXPECT_EQ(state_->NvLastOffset, last);
  // 16 is the append point of an empty volatile store: the repeated call put nothing there either.
  EXPECT_EQ(state_->VolatileLastOffset, 16u);
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Same", guid, &attributes), Text("value"));
  EXPECT_EQ(attributes, NV_ATTRIBUTES);
}

// The attributes decide the store and who sees the variable: the same data
// under other attributes is an update, here a move to the volatile store.
TEST_P(SetVariableTest, SameDataWithOtherAttributes_IsAnUpdate) {
  const EFI_GUID guid = TestGuid(4);
  ASSERT_EQ(Set(u"Same", guid, NV_ATTRIBUTES, Text("value")), EFI_SUCCESS);
  const UINT64 last = state_->NvLastOffset;

  EXPECT_EQ(Set(u"Same", guid, VOLATILE_ATTRIBUTES, Text("value")), EFI_SUCCESS);

  // Retiring the flash copy rewrites its state byte in place, so the append point of MainStore
  // does not move.
  EXPECT_EQ(state_->NvLastOffset, last);
  EXPECT_EQ(NvRecord(16).State, 0x7C);
  EXPECT_EQ(VolatileRecord(16).State, RECORD_ADDED);
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Same", guid, &attributes), Text("value"));
  EXPECT_EQ(attributes, VOLATILE_ATTRIBUTES);
  EXPECT_EQ(ListCount(u"Same", guid), 1u);
}

TEST_P(SetVariableTest, DeleteFromMainStore_MarksDeletedInOneProgram) {
  const EFI_GUID guid = TestGuid(5);
  ASSERT_EQ(Set(u"Gone", guid, NV_ATTRIBUTES, Text("x")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Kept", guid, NV_ATTRIBUTES, Text("y")), EFI_SUCCESS);
  const UINT64 last = state_->NvLastOffset;
  flash_->ClearOperations();

  ASSERT_EQ(Delete(u"Gone", guid), EFI_SUCCESS);

  // A delete goes from 0x7F straight to 0x7D, with no in-deletion step, since there is no
  // replacement to wait for. That tells a deleted record (0x7D) from one replaced by an update
  // (0x7C).
  EXPECT_TRUE(ProgramsAre(flash_->Operations(), {{state_->NvBase + 16 + 2, {0x7D}}}));
  // The deleted record keeps its space in the log; a delete frees nothing by itself.
  EXPECT_EQ(state_->NvLastOffset, last);
  EXPECT_EQ(Get(u"Gone", guid), std::nullopt);
  EXPECT_EQ(Get(u"Kept", guid), Text("y"));
  ExpectMirrorInLine();
}

TEST_P(SetVariableTest, DeleteByAttributesOrSize_EitherZeroDeletes) {
  const EFI_GUID guid = TestGuid(6);
  ASSERT_EQ(Set(u"A", guid, NV_ATTRIBUTES, Text("1")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"B", guid, VOLATILE_ATTRIBUTES, Text("2")), EFI_SUCCESS);

  // Attributes 0 with data: the data is not looked at.
  std::u16string a = u"A";
  EFI_GUID g = guid;
  UINT8 junk[4] = {1, 2, 3, 4};
  // SetVariable is called directly so that zero attributes go together with a non-zero size and a
  // real buffer.
  EXPECT_EQ(SetVariable(a.data(), &g, 0, sizeof junk, junk), EFI_SUCCESS);
  // DataSize 0 with attributes.
  EXPECT_EQ(Delete(u"B", guid, VOLATILE_ATTRIBUTES), EFI_SUCCESS);

  EXPECT_EQ(Get(u"A", guid), std::nullopt);
  EXPECT_EQ(Get(u"B", guid), std::nullopt);
  // "B" is the first volatile record although it was set second, because "A" went to flash.
  EXPECT_EQ(VolatileRecord(16).State, 0x7D);
}

TEST_P(SetVariableTest, DeleteOfMissingVariable_NotFoundAndNothingWritten) {
  ASSERT_EQ(Set(u"Other", TestGuid(7), NV_ATTRIBUTES, Text("1")), EFI_SUCCESS);
  flash_->ClearOperations();
  EXPECT_EQ(Delete(u"Missing", TestGuid(7)), EFI_NOT_FOUND);
  EXPECT_EQ(Delete(u"Other", TestGuid(8)), EFI_NOT_FOUND);  // same name, other GUID
  EXPECT_TRUE(flash_->Operations().empty());
}

TEST_P(SetVariableTest, MoveFromVolatileToMainStore_RetiresVolatileCopy) {
  const EFI_GUID guid = TestGuid(9);
  ASSERT_EQ(Set(u"Mover", guid, VOLATILE_ATTRIBUTES, Text("ram")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Mover", guid, NV_ATTRIBUTES, Text("flash")), EFI_SUCCESS);

  // A move ends like an update within one store: the old copy reaches 0x7C in the store it leaves,
  // and the new copy is appended to the other.
  EXPECT_EQ(VolatileRecord(16).State, 0x7C);
  EXPECT_EQ(NvRecord(16).State, RECORD_ADDED);
  EXPECT_EQ(NvRecord(16).Data, Text("flash"));
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Mover", guid, &attributes), Text("flash"));
  EXPECT_EQ(attributes, NV_ATTRIBUTES);
  EXPECT_EQ(ListCount(u"Mover", guid), 1u);
}

TEST_P(SetVariableTest, MoveFromMainStoreToVolatile_RetiresFlashCopy) {
  const EFI_GUID guid = TestGuid(10);
  ASSERT_EQ(Set(u"Mover", guid, NV_ATTRIBUTES, Text("flash")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Mover", guid, VOLATILE_ATTRIBUTES, Text("ram")), EFI_SUCCESS);

  EXPECT_EQ(NvRecord(16).State, 0x7C);
  EXPECT_EQ(VolatileRecord(16).State, RECORD_ADDED);
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Mover", guid, &attributes), Text("ram"));
  EXPECT_EQ(attributes, VOLATILE_ATTRIBUTES);
  EXPECT_EQ(ListCount(u"Mover", guid), 1u);
  ExpectMirrorInLine();
}

TEST_P(SetVariableTest, UpdateOfInterruptedCopy_ReplacesThe0x7ECopy) {
  // An earlier update stopped after marking its old copy: the 0x7E copy is
  // the variable, and the next update retires it to 0x7C.
  const EFI_GUID guid = TestGuid(11);
  ASSERT_EQ(Set(u"Half", guid, NV_ATTRIBUTES, Text("old")), EFI_SUCCESS);
  const UINT8 inDeletion = RECORD_IN_DELETION;
  // The state byte is changed between two boots, so the next start-up finds it in flash just as
  // after an interrupted update.
  EndBoot();
  flash_->WriteRaw(MainBase() + 16 + 2, &inDeletion, 1);
  StartBoot();
  ASSERT_EQ(Get(u"Half", guid), Text("old"));

  ASSERT_EQ(Set(u"Half", guid, NV_ATTRIBUTES, Text("new")), EFI_SUCCESS);
  // The copy is already at 0x7E, so retiring it only has to clear one further bit.
  EXPECT_EQ(NvRecord(16).State, 0x7C);
  EXPECT_EQ(Get(u"Half", guid), Text("new"));
  EXPECT_EQ(ListCount(u"Half", guid), 1u);
}

// The GUIDs whose retired records must have their name and data overwritten with zeros;
// OtherGuid_SupersededCopyKeepsItsBytes covers the opposite case.
struct ZeroFillCase {
  const char *Name;
  EFI_GUID Guid;
};
void PrintTo(const ZeroFillCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ZeroFillTest : public UpdateTest, public ::testing::WithParamInterface<ZeroFillCase> {
 protected:
  void SetUp() override {
    Geometry geometry = kDefaultGeometry;
    // With the mirror on, ExpectMirrorInLine also covers the zero fill.
    geometry.Mirror = true;
    StartFlash(geometry);
  }
};

INSTANTIATE_TEST_SUITE_P(Guids, ZeroFillTest,
                         ::testing::Values(ZeroFillCase{"A", ZERO_FILL_GUID_A}, ZeroFillCase{"B", ZERO_FILL_GUID_B}),
                         [](const ::testing::TestParamInfo<ZeroFillCase> &Info) { return Info.param.Name; });

TEST_P(ZeroFillTest, Update_ZeroFillsOldCopyOnlyAfterNewRecordIsComplete) {
  const EFI_GUID guid = GetParam().Guid;
  ASSERT_EQ(Set(u"Secret", guid, NV_ATTRIBUTES, Text("old-key")), EFI_SUCCESS);
  const UINT64 second = state_->NvLastOffset;
  flash_->ClearOperations();

  ASSERT_EQ(Set(u"Secret", guid, NV_ATTRIBUTES, Text("new-key")), EFI_SUCCESS);

  const std::vector<sim::FlashOperation> &ops = flash_->Operations();
  // Six is the least an update can take here: the 0x7E mark, three programs for the new record,
  // 0x7C, and at least one program of zeros.
  ASSERT_GE(ops.size(), 6u);
  const UINT64 old = state_->NvBase + 16;
  EXPECT_EQ(ops.front().Address, old + 2);
  EXPECT_EQ(ops.front().Data, Bytes{RECORD_IN_DELETION});
  // The new record is live before anything of the old copy's data changes.
  size_t newLive = ops.size(), oldDeleted = ops.size(), firstZero = ops.size();
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].Address == state_->NvBase + second + 2 && ops[i].Data == Bytes{RECORD_ADDED}) newLive = i;
    if (ops[i].Address == old + 2 && ops[i].Data == Bytes{0x7C}) oldDeleted = i;
    // The old copy's name and data span 21 bytes behind its header: 14 for "Secret" with its null
    // and 7 for "old-key". Only the first program that starts in that span counts.
    if (ops[i].Address >= old + 32 && ops[i].Address < old + 32 + 14 + 7 && firstZero == ops.size()) firstZero = i;
  }
  // Until the new record is live the old copy is still the value, so zeroing it earlier could lose
  // both. Retiring it before the zeros keeps a lookup from returning a blanked value.
  EXPECT_LT(newLive, oldDeleted);
  EXPECT_LT(oldDeleted, firstZero);
  ASSERT_LT(firstZero, ops.size());

  const storetest::ParsedRecord retired = NvRecord(16);
  EXPECT_EQ(retired.StartId, RECORD_START_ID);
  // The sizes must survive the zero fill, because a walk needs them to find the next record.
  EXPECT_EQ(retired.NameSize, 14u);
  EXPECT_EQ(retired.DataSize, 7u);
  EXPECT_EQ(retired.State, 0x7C);
  EXPECT_EQ(retired.NameBytes, Bytes(14, 0));
  EXPECT_EQ(retired.Data, Bytes(7, 0));
  EXPECT_EQ(Get(u"Secret", guid), Text("new-key"));
  ExpectMirrorInLine();
}

TEST_P(ZeroFillTest, Delete_RetiresThenZeroFillsKeepingTheHeader) {
  const EFI_GUID guid = GetParam().Guid;
  ASSERT_EQ(Set(u"Secret", guid, VOLATILE_ATTRIBUTES, Text("ram-key")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Flash", guid, NV_ATTRIBUTES, Text("nv-key")), EFI_SUCCESS);

  // One variable lives in each store, so both paths of a delete are checked for the zero fill.
  ASSERT_EQ(Delete(u"Secret", guid), EFI_SUCCESS);
  ASSERT_EQ(Delete(u"Flash", guid), EFI_SUCCESS);

  const storetest::ParsedRecord ram = VolatileRecord(16);
  EXPECT_EQ(ram.State, 0x7D);
  EXPECT_EQ(ram.NameSize, 14u);
  EXPECT_EQ(ram.NameBytes, Bytes(14, 0));
  EXPECT_EQ(ram.Data, Bytes(7, 0));
  const storetest::ParsedRecord nv = NvRecord(16);
  EXPECT_EQ(nv.State, 0x7D);
  EXPECT_EQ(nv.Attributes, NV_ATTRIBUTES);
  EXPECT_EQ(nv.NameBytes, Bytes(12, 0));
  EXPECT_EQ(nv.Data, Bytes(6, 0));
  ExpectMirrorInLine();
}

TEST_F(UpdateTest, OtherGuid_SupersededCopyKeepsItsBytes) {
  const EFI_GUID guid = TestGuid(12);
  ASSERT_EQ(Set(u"Plain", guid, NV_ATTRIBUTES, Text("one")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Plain", guid, NV_ATTRIBUTES, Text("two")), EFI_SUCCESS);
  ASSERT_EQ(Delete(u"Plain", guid), EFI_SUCCESS);
  // Offset 16 holds the copy that the update replaced; the delete acted on the second one. Neither
  // step touched the old name or data.
  EXPECT_EQ(NvRecord(16).Name(), u"Plain");
  EXPECT_EQ(NvRecord(16).Data, Text("one"));
}

}  // namespace
}  // namespace updatetest
