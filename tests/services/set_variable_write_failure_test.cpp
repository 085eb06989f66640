// A flash write of an update that fails part-way. Whatever reached the flash
// stays; the next record must never be programmed over bytes that are no
// longer erased, and what was stored before stays readable.
#include <gtest/gtest.h>

#include "tests/services/update_fixture.h"
#include "driver/store/store_condition.h"

namespace updatetest {
namespace {

using storetest::TestGuid;

class WriteFailureTest : public UpdateTest {
 protected:
  // The nth FVB Write from now fails after programming BytesApplied bytes.
  void FailWrite(UINT64 Nth, UINT64 BytesApplied) {
    sim::FvbFault fault;
    fault.Nth = Nth;
    fault.Status = EFI_DEVICE_ERROR;
    fault.BytesApplied = BytesApplied;
    bench_.instances[0]->InjectFault(sim::FvbSlot::Write, fault);
  }
};

TEST_F(WriteFailureTest, NameAndDataWriteFails_NextRecordGoesBehindTheUnfinishedOne) {
  const EFI_GUID guid = TestGuid(1);
  ASSERT_EQ(Set(u"Before", guid, NV_ATTRIBUTES, Text("stored")), EFI_SUCCESS);
  const UINT64 at = state_->NvLastOffset;
  // Write 1 is the new record's header, write 2 its name and data.
  FailWrite(2, 5);
  EXPECT_EQ(Set(u"Broken", guid, NV_ATTRIBUTES, Text("never complete")), EFI_DEVICE_ERROR);
  bench_.instances[0]->ClearFaults();

  // The unfinished record keeps its header, so walks step over it.
  EXPECT_EQ(NvRecord(at).State, 0xFF);
  EXPECT_EQ(state_->NvLastOffset, at + 32 + 14 + 14);
  EXPECT_EQ(Get(u"Broken", guid), std::nullopt);

  ASSERT_EQ(Set(u"After", guid, NV_ATTRIBUTES, Text("fine")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"After", guid), Text("fine"));
  EXPECT_EQ(Get(u"Before", guid), Text("stored"));
  // A reboot's walk finds the same log.
  StartBoot();
  EXPECT_EQ(Get(u"After", guid), Text("fine"));
  EXPECT_EQ(Get(u"Before", guid), Text("stored"));
}

// An update whose last step (retiring the old copy) never happened leaves the
// old copy at 0x7E beside its complete replacement. The replacement wins in
// every lookup and at every start-up, so the update is done and answers
// success. Neither a delete nor a later update may let that old value come
// back.
TEST_F(WriteFailureTest, OldCopyLeftInDeletion_DeleteRemovesEveryCopy) {
  const EFI_GUID guid = TestGuid(3);
  ASSERT_EQ(Set(u"Twice", guid, NV_ATTRIBUTES, Text("old")), EFI_SUCCESS);
  const UINT64 old = 16;
  // 0x7E on the old copy, the new record's three writes, then the retire.
  FailWrite(5, 0);
  EXPECT_EQ(Set(u"Twice", guid, NV_ATTRIBUTES, Text("new")), EFI_SUCCESS);
  bench_.instances[0]->ClearFaults();
  ASSERT_EQ(NvRecord(old).State, RECORD_IN_DELETION);
  ASSERT_EQ(Get(u"Twice", guid), Text("new"));

  ASSERT_EQ(Delete(u"Twice", guid), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Twice", guid), std::nullopt);
  EXPECT_EQ(NvRecord(old).State, 0x7C);
  StartBoot();
  EXPECT_EQ(Get(u"Twice", guid), std::nullopt);
}

TEST_F(WriteFailureTest, OldCopyLeftInDeletion_NextUpdateRetiresIt) {
  const EFI_GUID guid = TestGuid(4);
  ASSERT_EQ(Set(u"Twice", guid, NV_ATTRIBUTES, Text("old")), EFI_SUCCESS);
  FailWrite(5, 0);
  EXPECT_EQ(Set(u"Twice", guid, NV_ATTRIBUTES, Text("new")), EFI_SUCCESS);
  bench_.instances[0]->ClearFaults();

  ASSERT_EQ(Set(u"Twice", guid, NV_ATTRIBUTES, Text("newest")), EFI_SUCCESS);
  EXPECT_EQ(NvRecord(16).State, 0x7C);
  ASSERT_EQ(Delete(u"Twice", guid), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Twice", guid), std::nullopt);
  EXPECT_EQ(ListCount(u"Twice", guid), 0u);
}

TEST_F(WriteFailureTest, StateWriteFails_RecordStaysUnfinishedAndAppendsGoOn) {
  const EFI_GUID guid = TestGuid(2);
  const UINT64 at = state_->NvLastOffset;
  FailWrite(3, 0);  // header, name and data, then the state byte
  EXPECT_EQ(Set(u"Unlive", guid, NV_ATTRIBUTES, Text("data")), EFI_DEVICE_ERROR);
  bench_.instances[0]->ClearFaults();
  EXPECT_EQ(NvRecord(at).State, 0xFF);
  EXPECT_EQ(Get(u"Unlive", guid), std::nullopt);

  ASSERT_EQ(Set(u"Unlive", guid, NV_ATTRIBUTES, Text("second try")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Unlive", guid), Text("second try"));
}

TEST_F(WriteFailureTest, HeaderWriteTorn_MainStoreRefusesWritesAndKeepsItsData) {
  const EFI_GUID guid = TestGuid(3);
  ASSERT_EQ(Set(u"Before", guid, NV_ATTRIBUTES, Text("stored")), EFI_SUCCESS);
  const UINT64 at = state_->NvLastOffset;
  FailWrite(1, 9);
  EXPECT_EQ(Set(u"Torn", guid, NV_ATTRIBUTES, Text("x")), EFI_DEVICE_ERROR);
  bench_.instances[0]->ClearFaults();
  EXPECT_TRUE(MainStoreWritesRefused());

  // Where the log ends is unknown now: nothing more is programmed there, while
  // reads and the volatile store carry on.
  flash_->ClearOperations();
  EXPECT_EQ(Set(u"After", guid, NV_ATTRIBUTES, Text("y")), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"Before", guid, NV_ATTRIBUTES, Text("changed")), EFI_DEVICE_ERROR);
  EXPECT_TRUE(flash_->Operations().empty());
  EXPECT_EQ(Get(u"Before", guid), Text("stored"));
  EXPECT_EQ(NvRecord(16).State, RECORD_ADDED);
  EXPECT_EQ(Set(u"Ram", guid, VOLATILE_ATTRIBUTES, Text("z")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Ram", guid), Text("z"));
  EXPECT_EQ(state_->NvLastOffset, at);
}

TEST_F(WriteFailureTest, HeaderWriteRefusedBeforeAnyByte_AppendPointStaysUsable) {
  const EFI_GUID guid = TestGuid(4);
  const UINT64 at = state_->NvLastOffset;
  FailWrite(1, 0);
  EXPECT_EQ(Set(u"Refused", guid, NV_ATTRIBUTES, Text("x")), EFI_DEVICE_ERROR);
  bench_.instances[0]->ClearFaults();
  EXPECT_FALSE(MainStoreWritesRefused());
  EXPECT_EQ(state_->NvLastOffset, at);

  ASSERT_EQ(Set(u"Refused", guid, NV_ATTRIBUTES, Text("y")), EFI_SUCCESS);
  EXPECT_EQ(NvRecord(at).Name(), u"Refused");
  EXPECT_EQ(Get(u"Refused", guid), Text("y"));
}

TEST_F(WriteFailureTest, MarkingTheOldCopyFails_NothingElseWritten) {
  const EFI_GUID guid = TestGuid(5);
  ASSERT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, Text("old")), EFI_SUCCESS);
  const UINT64 last = state_->NvLastOffset;
  FailWrite(1, 0);
  EXPECT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, Text("new")), EFI_DEVICE_ERROR);
  bench_.instances[0]->ClearFaults();
  EXPECT_EQ(state_->NvLastOffset, last);
  EXPECT_EQ(Get(u"Var", guid), Text("old"));
}

TEST_F(WriteFailureTest, RetiringTheOldCopyFails_NewValueStands) {
  const EFI_GUID guid = TestGuid(6);
  ASSERT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, Text("old")), EFI_SUCCESS);
  FailWrite(5, 0);  // 0x7E, header, name and data, 0x7F, then 0x7C
  EXPECT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, Text("new")), EFI_SUCCESS) << "the new value is in force";
  bench_.instances[0]->ClearFaults();
  EXPECT_EQ(NvRecord(16).State, RECORD_IN_DELETION);
  EXPECT_EQ(Get(u"Var", guid), Text("new"));
  StartBoot();
  EXPECT_EQ(Get(u"Var", guid), Text("new"));
}

// The commit program (0x7F on the new record, 0x7D on a deleted copy) fails
// although the part did it: the byte as flash holds it decides, so the call
// answers what every later lookup and start-up will find.
TEST_F(WriteFailureTest, CommitFailsAfterLanding_AnswerFollowsTheFlash) {
  const EFI_GUID guid = TestGuid(9);
  ASSERT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, Text("old")), EFI_SUCCESS);
  // 0x7E, header, name and data, then 0x7F: done, yet answered an error.
  FailWrite(4, 1);
  EXPECT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, Text("new")), EFI_SUCCESS);
  bench_.instances[0]->ClearFaults();
  EXPECT_EQ(Get(u"Var", guid), Text("new"));
  EXPECT_EQ(NvRecord(16).State, 0x7C) << "the update went on to retire the old copy";

  FailWrite(1, 1);  // the delete's one program, done
  EXPECT_EQ(Delete(u"Var", guid), EFI_SUCCESS);
  bench_.instances[0]->ClearFaults();
  EXPECT_EQ(Get(u"Var", guid), std::nullopt);
  StartBoot();
  EXPECT_EQ(Get(u"Var", guid), std::nullopt);

  // The same program failing without landing is an error, and nothing changed.
  ASSERT_EQ(Set(u"Kept", guid, NV_ATTRIBUTES, Text("kept")), EFI_SUCCESS);
  FailWrite(1, 0);
  EXPECT_EQ(Delete(u"Kept", guid), EFI_DEVICE_ERROR);
  bench_.instances[0]->ClearFaults();
  EXPECT_EQ(Get(u"Kept", guid), Text("kept"));
}

// A move to the volatile store whose last step, retiring the flash copy,
// fails: the flash copy stays 0x7E, and beside a volatile copy it would be the
// value again after the next start-up. The volatile copy is retired instead,
// and the error the call answers is true: the variable keeps its old value,
// now, through a compaction of MainStore and after a reboot, listed once.
TEST_F(WriteFailureTest, MoveToVolatileWhoseRetireFails_OldValueStaysThroughCompactionAndReboot) {
  const EFI_GUID guid = TestGuid(7);
  ASSERT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, Text("old")), EFI_SUCCESS);
  FailWrite(2, 0);  // 0x7E, then (the volatile record is no flash write) 0x7C
  EXPECT_EQ(Set(u"Var", guid, VOLATILE_ATTRIBUTES, Text("new")), EFI_DEVICE_ERROR);
  bench_.instances[0]->ClearFaults();
  ASSERT_EQ(NvRecord(16).State, RECORD_IN_DELETION);
  ASSERT_EQ(Get(u"Var", guid), Text("old"));
  EXPECT_FALSE(Locate(u"Var", guid).InVolatile);

  // Enough other writes to make MainStore reclaim itself.
  FillMainStore(600);
  ASSERT_EQ(Set(u"Other", guid, NV_ATTRIBUTES, Filled(700, 0x44)), EFI_SUCCESS);
  ASSERT_LT(state_->NvLastOffset, geometry_.AreaLength - 1000) << "no reclaim ran";

  EXPECT_EQ(Get(u"Var", guid), Text("old"));
  EXPECT_EQ(ListCount(u"Var", guid), 1u);
  EXPECT_FALSE(Locate(u"Var", guid).InVolatile);
  StartBoot();
  EXPECT_EQ(Get(u"Var", guid), Text("old"));
  EXPECT_EQ(ListCount(u"Var", guid), 1u);
}

TEST_F(WriteFailureTest, MoveToVolatileWhoseRetireFails_IdenticalRetryRetiresTheFlashCopy) {
  const EFI_GUID guid = TestGuid(8);
  ASSERT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, Text("old")), EFI_SUCCESS);
  FailWrite(2, 0);
  EXPECT_EQ(Set(u"Var", guid, VOLATILE_ATTRIBUTES, Text("new")), EFI_DEVICE_ERROR);
  bench_.instances[0]->ClearFaults();
  ASSERT_EQ(NvRecord(16).State, RECORD_IN_DELETION);

  EXPECT_EQ(Set(u"Var", guid, VOLATILE_ATTRIBUTES, Text("new")), EFI_SUCCESS);
  EXPECT_EQ(NvRecord(16).State, 0x7C);
  EXPECT_EQ(Get(u"Var", guid), Text("new"));
}

// Every record is composed in the ScratchRecord behind the volatile store.
// Once a call returns, written or failed, the ScratchRecord holds only 0xFF
// again: a value (a secret one too) never stays behind in it, and a short
// record composed after a long one carries none of the long one's bytes.
TEST_F(WriteFailureTest, ScratchRecord_HoldsOnly0xFFOnceAWriteReturns) {
  auto scratchIsErased = [this] {
    const UINT8 *scratch = VolatileAt(VOLATILE_STORE_SIZE);
    for (UINT64 i = 0; i < SCRATCH_RECORD_SIZE; ++i) {
      if (scratch[i] != 0xFF) return ::testing::AssertionFailure() << "byte " << i << " is " << int(scratch[i]);
    }
    return ::testing::AssertionSuccess();
  };
  const EFI_GUID guid = TestGuid(5);
  const Bytes secret = Filled(1500, 0x5A);
  ASSERT_EQ(Set(u"Secret", ZERO_FILL_GUID_A, NV_ATTRIBUTES, secret), EFI_SUCCESS);
  EXPECT_TRUE(scratchIsErased());
  ASSERT_EQ(Set(u"Temp", guid, VOLATILE_ATTRIBUTES, Filled(900, 0x33)), EFI_SUCCESS);
  EXPECT_TRUE(scratchIsErased());

  // A short record after the long ones: exactly its own bytes, in both stores.
  const UINT64 nvAt = state_->NvLastOffset;
  const UINT64 volatileAt = state_->VolatileLastOffset;
  ASSERT_EQ(Set(u"S", guid, NV_ATTRIBUTES, Text("ab")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"V", guid, VOLATILE_ATTRIBUTES, Text("cd")), EFI_SUCCESS);
  EXPECT_TRUE(scratchIsErased());
  for (const storetest::ParsedRecord &r : {NvRecord(nvAt), VolatileRecord(volatileAt)}) {
    EXPECT_EQ(r.StartId, RECORD_START_ID);
    EXPECT_EQ(r.State, RECORD_ADDED);
    EXPECT_EQ(r.NameSize, 4u);
    EXPECT_EQ(r.DataSize, 2u);
  }
  EXPECT_EQ(*NvAt(nvAt + 32 + 4 + 2), 0xFF);
  EXPECT_EQ(*VolatileAt(volatileAt + 32 + 4 + 2), 0xFF);

  // A write whose name and data program fails.
  FailWrite(2, 5);
  EXPECT_EQ(Set(u"Broken", guid, NV_ATTRIBUTES, Filled(700, 0x77)), EFI_DEVICE_ERROR);
  bench_.instances[0]->ClearFaults();
  EXPECT_TRUE(scratchIsErased());

  EXPECT_EQ(Get(u"Secret", ZERO_FILL_GUID_A), secret);
  EXPECT_EQ(Get(u"S", guid), Text("ab"));
  EXPECT_EQ(Get(u"V", guid), Text("cd"));
}

}  // namespace
}  // namespace updatetest
