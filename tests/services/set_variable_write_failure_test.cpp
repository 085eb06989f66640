// A flash write of an update that fails part-way. Whatever reached the flash
// stays; the next record must never be programmed over bytes that are no
// longer erased, and what was stored before stays readable.
#include <gtest/gtest.h>

#include "tests/services/update_fixture.h"
#include "driver/store/store_condition.h"

namespace updatetest {
namespace {

using storetest::TestGuid;

// One update whose flash write fails: what is stored first (Before), the FVB
// Write that fails, counted from the request (the Nth, after programming
// BytesApplied bytes), the request (Set of Data with Attributes) and its
// answer, and then the case's point (Then), once the fault is cleared. The
// first argument of Before and Then is the fixture, the second the
// variables' GUID; At is MainStore's append point right before the request.
class WriteFailureTest;
struct WriteFailureCase {
  const char *Name;
  UINT32 GuidSeed;
  void (*Before)(WriteFailureTest &T, const EFI_GUID &Guid);
  UINT64 Nth;
  UINT64 BytesApplied;
  const char16_t *Variable;
  UINT32 Attributes;
  Bytes Data;
  EFI_STATUS Answer;
  void (*Then)(WriteFailureTest &T, const EFI_GUID &Guid, UINT64 At);
};
void PrintTo(const WriteFailureCase &Case, std::ostream *Out) { *Out << Case.Name; }

class WriteFailureTest : public UpdateTest, public ::testing::WithParamInterface<WriteFailureCase> {
 public:
  // The nth FVB Write from now fails after programming BytesApplied bytes.
  void FailWrite(UINT64 Nth, UINT64 BytesApplied) {
    sim::FvbFault fault;
    fault.Nth = Nth;
    fault.Status = EFI_DEVICE_ERROR;
    fault.BytesApplied = BytesApplied;
    bench_.instances[0]->InjectFault(sim::FvbSlot::Write, fault);
  }
  void ClearFaults() { bench_.instances[0]->ClearFaults(); }

  // What the cases use of the update fixture.
  using UpdateTest::Delete;
  using UpdateTest::FillMainStore;
  using UpdateTest::flash_;
  using UpdateTest::geometry_;
  using UpdateTest::Get;
  using UpdateTest::ListCount;
  using UpdateTest::Locate;
  using UpdateTest::NvAt;
  using UpdateTest::NvRecord;
  using UpdateTest::Set;
  using UpdateTest::StartBoot;
  using UpdateTest::state_;
  using UpdateTest::VolatileAt;
  using UpdateTest::VolatileRecord;
};

void OneStored(WriteFailureTest &T, const EFI_GUID &Guid) {
  ASSERT_EQ(T.Set(u"Before", Guid, NV_ATTRIBUTES, Text("stored")), EFI_SUCCESS);
}
// An old value of the variable the request updates.
void OldValueOf(const char16_t *Variable, WriteFailureTest &T, const EFI_GUID &Guid) {
  ASSERT_EQ(T.Set(Variable, Guid, NV_ATTRIBUTES, Text("old")), EFI_SUCCESS);
}
void OldVar(WriteFailureTest &T, const EFI_GUID &Guid) { OldValueOf(u"Var", T, Guid); }
void OldTwice(WriteFailureTest &T, const EFI_GUID &Guid) { OldValueOf(u"Twice", T, Guid); }

// The ScratchRecord behind the volatile store holds only 0xFF.
::testing::AssertionResult ScratchIsErased(WriteFailureTest &T) {
  const UINT8 *scratch = T.VolatileAt(VOLATILE_STORE_SIZE);
  for (UINT64 i = 0; i < SCRATCH_RECORD_SIZE; ++i) {
    if (scratch[i] != 0xFF) return ::testing::AssertionFailure() << "byte " << i << " is " << int(scratch[i]);
  }
  return ::testing::AssertionSuccess();
}

const WriteFailureCase kWriteFailures[] = {
    // Write 1 is the new record's header, write 2 its name and data. The
    // unfinished record keeps its header, so walks step over it, and the next
    // record goes behind it.
    {"NameAndDataWriteFails_NextRecordGoesBehindTheUnfinishedOne", 1, OneStored, 2, 5, u"Broken", NV_ATTRIBUTES,
     Text("never complete"), EFI_DEVICE_ERROR,
     [](WriteFailureTest &T, const EFI_GUID &Guid, UINT64 At) {
       EXPECT_EQ(T.NvRecord(At).State, 0xFF);
       EXPECT_EQ(T.state_->NvLastOffset, At + 32 + 14 + 14);
       EXPECT_EQ(T.Get(u"Broken", Guid), std::nullopt);

       ASSERT_EQ(T.Set(u"After", Guid, NV_ATTRIBUTES, Text("fine")), EFI_SUCCESS);
       EXPECT_EQ(T.Get(u"After", Guid), Text("fine"));
       EXPECT_EQ(T.Get(u"Before", Guid), Text("stored"));
       // A reboot's walk finds the same log.
       T.StartBoot();
       EXPECT_EQ(T.Get(u"After", Guid), Text("fine"));
       EXPECT_EQ(T.Get(u"Before", Guid), Text("stored"));
     }},
    // An update whose last step (retiring the old copy) never happened leaves
    // the old copy at 0x7E beside its complete replacement. The replacement
    // wins in every lookup and at every start-up, so the update is done and
    // answers success. Neither a delete nor a later update may let that old
    // value come back. The writes: 0x7E on the old copy, the new record's
    // three, then the retire.
    {"OldCopyLeftInDeletion_DeleteRemovesEveryCopy", 3, OldTwice, 5, 0, u"Twice", NV_ATTRIBUTES, Text("new"),
     EFI_SUCCESS,
     [](WriteFailureTest &T, const EFI_GUID &Guid, UINT64) {
       const UINT64 old = 16;
       ASSERT_EQ(T.NvRecord(old).State, RECORD_IN_DELETION);
       ASSERT_EQ(T.Get(u"Twice", Guid), Text("new"));

       ASSERT_EQ(T.Delete(u"Twice", Guid), EFI_SUCCESS);
       EXPECT_EQ(T.Get(u"Twice", Guid), std::nullopt);
       EXPECT_EQ(T.NvRecord(old).State, 0x7C);
       T.StartBoot();
       EXPECT_EQ(T.Get(u"Twice", Guid), std::nullopt);
     }},
    {"OldCopyLeftInDeletion_NextUpdateRetiresIt", 4, OldTwice, 5, 0, u"Twice", NV_ATTRIBUTES, Text("new"), EFI_SUCCESS,
     [](WriteFailureTest &T, const EFI_GUID &Guid, UINT64) {
       ASSERT_EQ(T.Set(u"Twice", Guid, NV_ATTRIBUTES, Text("newest")), EFI_SUCCESS);
       EXPECT_EQ(T.NvRecord(16).State, 0x7C);
       ASSERT_EQ(T.Delete(u"Twice", Guid), EFI_SUCCESS);
       EXPECT_EQ(T.Get(u"Twice", Guid), std::nullopt);
       EXPECT_EQ(T.ListCount(u"Twice", Guid), 0u);
     }},
    // Header, name and data, then the state byte fails.
    {"StateWriteFails_RecordStaysUnfinishedAndAppendsGoOn", 2, nullptr, 3, 0, u"Unlive", NV_ATTRIBUTES, Text("data"),
     EFI_DEVICE_ERROR,
     [](WriteFailureTest &T, const EFI_GUID &Guid, UINT64 At) {
       EXPECT_EQ(T.NvRecord(At).State, 0xFF);
       EXPECT_EQ(T.Get(u"Unlive", Guid), std::nullopt);

       ASSERT_EQ(T.Set(u"Unlive", Guid, NV_ATTRIBUTES, Text("second try")), EFI_SUCCESS);
       EXPECT_EQ(T.Get(u"Unlive", Guid), Text("second try"));
     }},
    // Where the log ends is unknown after a torn header: nothing more is
    // programmed there, while reads and the volatile store carry on.
    {"HeaderWriteTorn_MainStoreRefusesWritesAndKeepsItsData", 3, OneStored, 1, 9, u"Torn", NV_ATTRIBUTES, Text("x"),
     EFI_DEVICE_ERROR,
     [](WriteFailureTest &T, const EFI_GUID &Guid, UINT64 At) {
       EXPECT_TRUE(MainStoreWritesRefused());
       T.flash_->ClearOperations();
       EXPECT_EQ(T.Set(u"After", Guid, NV_ATTRIBUTES, Text("y")), EFI_DEVICE_ERROR);
       EXPECT_EQ(T.Set(u"Before", Guid, NV_ATTRIBUTES, Text("changed")), EFI_DEVICE_ERROR);
       EXPECT_TRUE(T.flash_->Operations().empty());
       EXPECT_EQ(T.Get(u"Before", Guid), Text("stored"));
       EXPECT_EQ(T.NvRecord(16).State, RECORD_ADDED);
       EXPECT_EQ(T.Set(u"Ram", Guid, VOLATILE_ATTRIBUTES, Text("z")), EFI_SUCCESS);
       EXPECT_EQ(T.Get(u"Ram", Guid), Text("z"));
       EXPECT_EQ(T.state_->NvLastOffset, At);
     }},
    {"HeaderWriteRefusedBeforeAnyByte_AppendPointStaysUsable", 4, nullptr, 1, 0, u"Refused", NV_ATTRIBUTES, Text("x"),
     EFI_DEVICE_ERROR,
     [](WriteFailureTest &T, const EFI_GUID &Guid, UINT64 At) {
       EXPECT_FALSE(MainStoreWritesRefused());
       EXPECT_EQ(T.state_->NvLastOffset, At);

       ASSERT_EQ(T.Set(u"Refused", Guid, NV_ATTRIBUTES, Text("y")), EFI_SUCCESS);
       EXPECT_EQ(T.NvRecord(At).Name(), u"Refused");
       EXPECT_EQ(T.Get(u"Refused", Guid), Text("y"));
     }},
    {"MarkingTheOldCopyFails_NothingElseWritten", 5, OldVar, 1, 0, u"Var", NV_ATTRIBUTES, Text("new"), EFI_DEVICE_ERROR,
     [](WriteFailureTest &T, const EFI_GUID &Guid, UINT64 At) {
       EXPECT_EQ(T.state_->NvLastOffset, At);
       EXPECT_EQ(T.Get(u"Var", Guid), Text("old"));
     }},
    // 0x7E, header, name and data, 0x7F, then 0x7C fails: the new value is in
    // force.
    {"RetiringTheOldCopyFails_NewValueStands", 6, OldVar, 5, 0, u"Var", NV_ATTRIBUTES, Text("new"), EFI_SUCCESS,
     [](WriteFailureTest &T, const EFI_GUID &Guid, UINT64) {
       EXPECT_EQ(T.NvRecord(16).State, RECORD_IN_DELETION);
       EXPECT_EQ(T.Get(u"Var", Guid), Text("new"));
       T.StartBoot();
       EXPECT_EQ(T.Get(u"Var", Guid), Text("new"));
     }},
    // The commit program (0x7F on the new record, 0x7D on a deleted copy)
    // fails although the part did it: the byte as flash holds it decides, so
    // the call answers what every later lookup and start-up will find. Here
    // 0x7E, header, name and data, then 0x7F: done, yet answered an error.
    {"CommitFailsAfterLanding_AnswerFollowsTheFlash", 9, OldVar, 4, 1, u"Var", NV_ATTRIBUTES, Text("new"), EFI_SUCCESS,
     [](WriteFailureTest &T, const EFI_GUID &Guid, UINT64) {
       EXPECT_EQ(T.Get(u"Var", Guid), Text("new"));
       EXPECT_EQ(T.NvRecord(16).State, 0x7C) << "the update went on to retire the old copy";

       T.FailWrite(1, 1);  // the delete's one program, done
       EXPECT_EQ(T.Delete(u"Var", Guid), EFI_SUCCESS);
       T.ClearFaults();
       EXPECT_EQ(T.Get(u"Var", Guid), std::nullopt);
       T.StartBoot();
       EXPECT_EQ(T.Get(u"Var", Guid), std::nullopt);

       // The same program failing without landing is an error, and nothing
       // changed.
       ASSERT_EQ(T.Set(u"Kept", Guid, NV_ATTRIBUTES, Text("kept")), EFI_SUCCESS);
       T.FailWrite(1, 0);
       EXPECT_EQ(T.Delete(u"Kept", Guid), EFI_DEVICE_ERROR);
       T.ClearFaults();
       EXPECT_EQ(T.Get(u"Kept", Guid), Text("kept"));
     }},
    // A move to the volatile store whose last step, retiring the flash copy,
    // fails (0x7E, then, the volatile record being no flash write, 0x7C): the
    // flash copy stays 0x7E, and beside a volatile copy it would be the value
    // again after the next start-up. The volatile copy is retired instead,
    // and the error the call answers is true: the variable keeps its old
    // value, now, through a compaction of MainStore and after a reboot,
    // listed once.
    {"MoveToVolatileWhoseRetireFails_OldValueStaysThroughCompactionAndReboot", 7, OldVar, 2, 0, u"Var",
     VOLATILE_ATTRIBUTES, Text("new"), EFI_DEVICE_ERROR,
     [](WriteFailureTest &T, const EFI_GUID &Guid, UINT64) {
       ASSERT_EQ(T.NvRecord(16).State, RECORD_IN_DELETION);
       ASSERT_EQ(T.Get(u"Var", Guid), Text("old"));
       EXPECT_FALSE(T.Locate(u"Var", Guid).InVolatile);

       // Enough other writes to make MainStore reclaim itself.
       T.FillMainStore(600);
       ASSERT_EQ(T.Set(u"Other", Guid, NV_ATTRIBUTES, Filled(700, 0x44)), EFI_SUCCESS);
       ASSERT_LT(T.state_->NvLastOffset, T.geometry_.AreaLength - 1000) << "no reclaim ran";

       EXPECT_EQ(T.Get(u"Var", Guid), Text("old"));
       EXPECT_EQ(T.ListCount(u"Var", Guid), 1u);
       EXPECT_FALSE(T.Locate(u"Var", Guid).InVolatile);
       T.StartBoot();
       EXPECT_EQ(T.Get(u"Var", Guid), Text("old"));
       EXPECT_EQ(T.ListCount(u"Var", Guid), 1u);
     }},
    {"MoveToVolatileWhoseRetireFails_IdenticalRetryRetiresTheFlashCopy", 8, OldVar, 2, 0, u"Var", VOLATILE_ATTRIBUTES,
     Text("new"), EFI_DEVICE_ERROR,
     [](WriteFailureTest &T, const EFI_GUID &Guid, UINT64) {
       ASSERT_EQ(T.NvRecord(16).State, RECORD_IN_DELETION);

       EXPECT_EQ(T.Set(u"Var", Guid, VOLATILE_ATTRIBUTES, Text("new")), EFI_SUCCESS);
       EXPECT_EQ(T.NvRecord(16).State, 0x7C);
       EXPECT_EQ(T.Get(u"Var", Guid), Text("new"));
     }},
    // Every record is composed in the ScratchRecord behind the volatile
    // store. Once a call returns, written or failed, the ScratchRecord holds
    // only 0xFF again: a value (a secret one too) never stays behind in it,
    // and a short record composed after a long one carries none of the long
    // one's bytes. Before: long records, then short ones in both stores; the
    // failing request is one whose name and data program fails.
    {"ScratchRecord_HoldsOnly0xFFOnceAWriteReturns", 5,
     [](WriteFailureTest &T, const EFI_GUID &Guid) {
       ASSERT_EQ(T.Set(u"Secret", ZERO_FILL_GUID_A, NV_ATTRIBUTES, Filled(1500, 0x5A)), EFI_SUCCESS);
       EXPECT_TRUE(ScratchIsErased(T));
       ASSERT_EQ(T.Set(u"Temp", Guid, VOLATILE_ATTRIBUTES, Filled(900, 0x33)), EFI_SUCCESS);
       EXPECT_TRUE(ScratchIsErased(T));

       // A short record after the long ones: exactly its own bytes, in both
       // stores.
       const UINT64 nvAt = T.state_->NvLastOffset;
       const UINT64 volatileAt = T.state_->VolatileLastOffset;
       ASSERT_EQ(T.Set(u"S", Guid, NV_ATTRIBUTES, Text("ab")), EFI_SUCCESS);
       ASSERT_EQ(T.Set(u"V", Guid, VOLATILE_ATTRIBUTES, Text("cd")), EFI_SUCCESS);
       EXPECT_TRUE(ScratchIsErased(T));
       for (const storetest::ParsedRecord &r : {T.NvRecord(nvAt), T.VolatileRecord(volatileAt)}) {
         EXPECT_EQ(r.StartId, RECORD_START_ID);
         EXPECT_EQ(r.State, RECORD_ADDED);
         EXPECT_EQ(r.NameSize, 4u);
         EXPECT_EQ(r.DataSize, 2u);
       }
       EXPECT_EQ(*T.NvAt(nvAt + 32 + 4 + 2), 0xFF);
       EXPECT_EQ(*T.VolatileAt(volatileAt + 32 + 4 + 2), 0xFF);
     },
     2, 5, u"Broken", NV_ATTRIBUTES, Filled(700, 0x77), EFI_DEVICE_ERROR,
     [](WriteFailureTest &T, const EFI_GUID &Guid, UINT64) {
       EXPECT_TRUE(ScratchIsErased(T));
       EXPECT_EQ(T.Get(u"Secret", ZERO_FILL_GUID_A), Filled(1500, 0x5A));
       EXPECT_EQ(T.Get(u"S", Guid), Text("ab"));
       EXPECT_EQ(T.Get(u"V", Guid), Text("cd"));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriteFailureTest, ::testing::ValuesIn(kWriteFailures),
                         [](const ::testing::TestParamInfo<WriteFailureCase> &Info) { return Info.param.Name; });

TEST_P(WriteFailureTest, FailingWrite_AnswersTheFlashAndKeepsWhatWasStored) {
  const WriteFailureCase &c = GetParam();
  const EFI_GUID guid = TestGuid(c.GuidSeed);
  if (c.Before != nullptr) {
    c.Before(*this, guid);
    if (HasFatalFailure()) return;
  }
  const UINT64 at = state_->NvLastOffset;
  FailWrite(c.Nth, c.BytesApplied);
  EXPECT_EQ(Set(c.Variable, guid, c.Attributes, c.Data), c.Answer);
  ClearFaults();
  c.Then(*this, guid, at);
}

}  // namespace
}  // namespace updatetest
