// The Variable Walk: the append point of the NV view, and the "ResetNVRam"
// trigger that wipes both areas and tells the StoreResetHandlerProtocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/startup/boot_checks_bench.h"

namespace {

using namespace bootcheckstest;

RecordSpec Trigger(UINT8 State = 0x7F) { return Record(u"ResetNVRam", RESET_TRIGGER_GUID, "").WithState(State); }

class VariableWalkTest : public BootChecksBench {
 protected:
  UINT64 View() const { return HasMirror() ? bench.state->MirrorStore : MainBase(); }

  // MainStore: a variable, Middle, another variable. BackupArea holds an old
  // copy of them, as an earlier reclaim leaves it. Returns the log's end.
  UINT64 PutStores(const RecordSpec &Middle) {
    const std::vector<RecordSpec> records = {Record(u"Before", TestGuid(1), "first"), Middle,
                                             Record(u"After", TestGuid(2), "last")};
    mainBefore = AreaImage(Header(), records);
    backupBefore = AreaImage(Header(), {Record(u"Before", TestGuid(1), "older")});
    Put(MainBase(), mainBefore);
    Put(BackupBase(), backupBefore);
    UINT64 end = 16;
    for (const RecordSpec &r : records) end += storetest::EncodedLength(r);
    return end;
  }

  Bytes mainBefore, backupBefore;

  // BackupArea after a finished wipe: an empty store but for the wipe's mark,
  // a copy of the trigger whose state says the wipe is done (0x00), which no
  // walk takes for a variable and no start-up for a wipe still to finish.
  Bytes WipedBackup(const StoreHeaderSpec &H) const {
    Bytes image(AreaImage(H));
    storetest::StoreBuilder b(image.data(), image.size(), false);
    b.Seek(16);
    b.Add(Trigger(0x00).WithAttributes(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS));
    return image;
  }
};

// The cases of VariableWalkTest no geometry changes, run once.
class VariableWalkTestOnce : public VariableWalkTest {};

TEST_P(VariableWalkTest, RunVariableWalk_Candidates_OnlyTriggerGuidAndNameWipe) {
  const struct {
    const char *What;
    RecordSpec Record;
    bool Wipes;
  } cases[] = {
      {"live trigger", Trigger(), true},
      {"deleted trigger", Trigger(0x7D), true},
      {"trigger in deletion", Trigger(0x7E), true},
      {"incomplete trigger", Trigger(0xFF), true},
      {"trigger with data and other attributes", Trigger().WithData("payload").WithAttributes(0x7), true},
      {"name beginning with the trigger's 22 bytes", Record(u"", RESET_TRIGGER_GUID, "").WithRawName([] {
         std::vector<UINT8> name = storetest::NameBytes(u"ResetNVRam");
         name.push_back('x');
         name.push_back(0);
         return name;
       }()),
       true},
      {"other GUID", Record(u"ResetNVRam", TestGuid(7), ""), false},
      {"other case", Record(u"ResetNVRaM", RESET_TRIGGER_GUID, ""), false},
      {"longer name", Record(u"ResetNVRam2", RESET_TRIGGER_GUID, ""), false},
      {"shorter name", Record(u"ResetNV", RESET_TRIGGER_GUID, ""), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.What);
    ResetHandler::Calls = 0;
    const UINT64 end = PutStores(c.Record);
    VariableWalkResult walk{};
    RunVariableWalk(&walk);
    if (c.Wipes) {
      EXPECT_EQ(AreaImage(Header()), Main());
      EXPECT_EQ(WipedBackup(Header()), Backup());
      EXPECT_EQ(MainBase(), walk.ViewBase);
      EXPECT_EQ(MainBase() + 16, walk.Position);
      EXPECT_TRUE(List().empty()) << "old variables still readable";
    } else {
      EXPECT_EQ(mainBefore, Main());
      EXPECT_EQ(backupBefore, Backup());
      EXPECT_EQ(View(), walk.ViewBase);
      EXPECT_EQ(View() + end, walk.Position);
      EXPECT_EQ(0u, Operations());
    }
    EXPECT_EQ(EFI_SUCCESS, walk.Status);
    ExpectMirrorInLine("after the walk");
  }
}

TEST_P(VariableWalkTest, RunVariableWalk_HandlerPresent_IsToldOnceAndItsStatusCarried) {
  for (const EFI_STATUS answer : {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_ACCESS_DENIED}) {
    ResetHandler::Reset();
    ResetHandler::Install(*bench.platform, answer);
    PutStores(Trigger());
    VariableWalkResult walk{};
    RunVariableWalk(&walk);
    EXPECT_EQ(answer, walk.Status);
    EXPECT_EQ(1, ResetHandler::Calls);
    EXPECT_EQ(ResetHandler::Installed, ResetHandler::SeenThis);
    // The store is empty, so no reclaim replaces the carried status.
    EXPECT_EQ(answer, RunReclaimCheck(&walk));
    EXPECT_EQ(16u, S().NvLastOffset);
    // The next round installs its handler on a fresh platform.
    Reboot();
  }
}

TEST_P(VariableWalkTest, RunChecks_HandlerAnswersError_StartUpEndsWithIt) {
  ResetHandler::Install(*bench.platform, EFI_DEVICE_ERROR);
  PutStores(Trigger());
  EXPECT_EQ(EFI_DEVICE_ERROR, RunChecks());
}

TEST_P(VariableWalkTest, RunVariableWalk_NoHandler_WipesAndSucceeds) {
  PutStores(Trigger(0x7D));
  VariableWalkResult walk{};
  RunVariableWalk(&walk);
  EXPECT_EQ(EFI_SUCCESS, walk.Status);
  EXPECT_EQ(AreaImage(Header()), Main());
  EXPECT_EQ(0, ResetHandler::Calls);
}

TEST_P(VariableWalkTest, RunVariableWalk_TriggerBehindInvalidRecord_IsNotSeen) {
  Bytes main(Length(), 0xFF);
  storetest::StoreBuilder b(main.data(), main.size(), false);
  b.Header();
  b.Add(Record(u"Live", TestGuid(1), "v"));
  const UINT64 end = b.Offset();
  b.Add(Record(u"Broken", TestGuid(2), "v").WithStartId(0x55AB));
  b.Add(Trigger());
  Put(MainBase(), main);
  VariableWalkResult walk{};
  RunVariableWalk(&walk);
  EXPECT_EQ(View() + end, walk.Position);
  EXPECT_EQ(main, Main());
}

// The wipe fails at BackupArea's format, so MainStore keeps its records:
// the append point is behind them, never on top of them.
TEST_P(VariableWalkTest, RunVariableWalk_WipeFails_AppendPointStaysBehindRecords) {
  ResetHandler::Install(*bench.platform, EFI_SUCCESS);
  const UINT64 end = PutStores(Trigger());
  bench.Fvb().InjectFault(sim::FvbSlot::EraseCustomRange, {1, EFI_DEVICE_ERROR, 0, false});
  VariableWalkResult walk{};
  RunVariableWalk(&walk);
  EXPECT_EQ(MainBase(), walk.ViewBase);
  EXPECT_EQ(MainBase() + end, walk.Position);
  // No wipe happened: the platform hears of it when a later start-up does it.
  EXPECT_EQ(0, ResetHandler::Calls);
  EXPECT_EQ(mainBefore, Main());
  ASSERT_EQ(EFI_SUCCESS, RunReclaimCheck(&walk));
  EXPECT_EQ(end, S().NvLastOffset);
  EXPECT_EQ(EFI_SUCCESS, RunFreeCheck());
  EXPECT_EQ(0u, Reclaims());
}

TEST_P(VariableWalkTestOnce, RunVariableWalk_NullOrNoState_Refused) {
  RunVariableWalk(nullptr);
  bench.ReleaseDriver();
  VariableWalkResult walk{1, 2, EFI_SUCCESS};
  RunVariableWalk(&walk);
  EXPECT_EQ(EFI_INVALID_PARAMETER, walk.Status);
  EXPECT_EQ(0u, walk.Position);
  EXPECT_EQ(EFI_INVALID_PARAMETER, RunReclaimCheck(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Geometries, VariableWalkTest, AllBenches(), ParamName);
INSTANTIATE_TEST_SUITE_P(DefaultGeometry, VariableWalkTestOnce, flashbench::OneGeometry(), ParamName);

}  // namespace
