// MainStore's condition through its transitions: what each history of the
// boot leaves, and what the services are then told (what is read, what a
// write gets). A copy of BackupArea is held exactly while it is served, and no
// transition makes a condition that serves MainStore's records while a copy
// is held, or lets writes through beside one.
#include "driver/store/store_condition.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

class StoreConditionTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverImage(); }
  void TearDown() override { ResetDriverImage(); }
  UINT8 copy_[16] = {};
};

TEST_F(StoreConditionTest, EachHistory_LeavesOneConditionAndItsAnswers) {
  struct Case {
    const char *What;
    std::function<void(UINT8 *Copy)> History;
    MainStoreCondition Condition;
    EFI_STATUS WriteAnswer;
    bool Served;  // MainStore's own records are read
    bool Copy;    // BackupArea's copy is read in their place
  };
  const Case cases[] = {
      {"a fresh image", [](UINT8 *) {}, MAIN_STORE_SERVED, EFI_SUCCESS, true, false},
      {"a torn record header", [](UINT8 *) { RefuseMainStoreWrites(); }, MAIN_STORE_LAYOUT_UNKNOWN, EFI_DEVICE_ERROR,
       true, false},
      {"a failed reclaim, then its retried rewrite",
       [](UINT8 *) {
         RefuseMainStoreWrites();
         TrustMainStoreLayoutAgain();
       },
       MAIN_STORE_SERVED, EFI_SUCCESS, true, false},
      {"invalidated", [](UINT8 *) { NoteMainStoreInvalidated(); }, MAIN_STORE_SERVED, EFI_WRITE_PROTECTED, true, false},
      {"invalidated, then the instance lost at the switch",
       [](UINT8 *) {
         NoteMainStoreInvalidated();
         RefuseMainStoreWrites();
       },
       MAIN_STORE_LAYOUT_UNKNOWN, EFI_WRITE_PROTECTED, true, false},
      {"no store found", [](UINT8 *) { NoteMainStoreAbsent(); }, MAIN_STORE_ABSENT, EFI_SUCCESS, false, false},
      {"no store found, then writes refused",
       [](UINT8 *) {
         NoteMainStoreAbsent();
         RefuseMainStoreWrites();
       },
       MAIN_STORE_LOST, EFI_DEVICE_ERROR, false, false},
      {"no store found, invalidated",
       [](UINT8 *) {
         NoteMainStoreAbsent();
         NoteMainStoreInvalidated();
       },
       MAIN_STORE_ABSENT, EFI_WRITE_PROTECTED, false, false},
      {"a failed rebuild, its copy served",
       [](UINT8 *Copy) {
         StopServingMainStore();
         HoldBackupAreaCopy(Copy);
       },
       MAIN_STORE_BACKUP_COPY, EFI_DEVICE_ERROR, false, true},
      {"a failed rebuild, no copy to be had", [](UINT8 *) { StopServingMainStore(); }, MAIN_STORE_LOST,
       EFI_DEVICE_ERROR, false, false},
      {"the copy served, then a format that completes",
       [](UINT8 *Copy) {
         StopServingMainStore();
         HoldBackupAreaCopy(Copy);
         TrustMainStoreLayoutAgain();
       },
       MAIN_STORE_BACKUP_COPY, EFI_DEVICE_ERROR, false, true},
      {"the copy served, then invalidated",
       [](UINT8 *Copy) {
         StopServingMainStore();
         HoldBackupAreaCopy(Copy);
         NoteMainStoreInvalidated();
       },
       MAIN_STORE_BACKUP_COPY, EFI_WRITE_PROTECTED, false, true},
      {"the copy served, then served again (a second failed reclaim)",
       [](UINT8 *Copy) {
         StopServingMainStore();
         HoldBackupAreaCopy(Copy);
         StopServingMainStore();
       },
       MAIN_STORE_BACKUP_COPY, EFI_DEVICE_ERROR, false, true},
      {"the copy given back by a failed start-up",
       [](UINT8 *Copy) {
         StopServingMainStore();
         HoldBackupAreaCopy(Copy);
         ReleaseBackupAreaCopy();
       },
       MAIN_STORE_LOST, EFI_DEVICE_ERROR, false, false},
      {"a copy offered while MainStore is served", [](UINT8 *Copy) { HoldBackupAreaCopy(Copy); }, MAIN_STORE_SERVED,
       EFI_SUCCESS, true, false},
      {"a copy offered while the layout is unknown",
       [](UINT8 *Copy) {
         RefuseMainStoreWrites();
         HoldBackupAreaCopy(Copy);
       },
       MAIN_STORE_LAYOUT_UNKNOWN, EFI_DEVICE_ERROR, true, false},
      {"a copy offered when none was found",
       [](UINT8 *Copy) {
         NoteMainStoreAbsent();
         HoldBackupAreaCopy(Copy);
       },
       MAIN_STORE_ABSENT, EFI_SUCCESS, false, false},
      {"a layout unknown, then no store found",
       [](UINT8 *) {
         RefuseMainStoreWrites();
         NoteMainStoreAbsent();
       },
       MAIN_STORE_LOST, EFI_DEVICE_ERROR, false, false},
      {"anything, then a start-up afresh",
       [](UINT8 *Copy) {
         NoteMainStoreInvalidated();
         StopServingMainStore();
         HoldBackupAreaCopy(Copy);
         ReleaseBackupAreaCopy();
         StartStoreConditionAfresh();
       },
       MAIN_STORE_SERVED, EFI_SUCCESS, true, false},
  };
  for (const Case &c : cases) {
    ResetDriverImage();
    c.History(copy_);
    EXPECT_EQ(c.Condition, MainStoreConditionNow()) << c.What;
    EXPECT_EQ(c.WriteAnswer, MainStoreWriteAnswer()) << c.What;
    EXPECT_EQ(c.Served, MainStoreRecordsServed() == TRUE) << c.What;
    EXPECT_EQ(c.Copy ? copy_ : nullptr, BackupAreaCopy()) << c.What;
    // Flash is never programmed while the condition refuses it, whatever an
    // invalidation says to the services.
    const bool refused = c.Condition == MAIN_STORE_LAYOUT_UNKNOWN || c.Condition == MAIN_STORE_BACKUP_COPY ||
                         c.Condition == MAIN_STORE_LOST;
    EXPECT_EQ(refused, MainStoreWritesRefused() == TRUE) << c.What;
  }
}

// The generation moves with every change the listing must not look past, and
// the start-up's look at single copies holds only while it does not.
TEST_F(StoreConditionTest, SingleCopiesNote_HoldsUntilTheNextChange) {
  NoteSingleLiveCopiesChecked();
  EXPECT_TRUE(SingleLiveCopiesCheckedNow());
  NoteSingleLiveCopiesHold(TRUE);
  EXPECT_TRUE(SingleLiveCopies());
  const UINT32 before = StoreGeneration();
  NoteStoreChange();
  EXPECT_NE(before, StoreGeneration());
  EXPECT_FALSE(SingleLiveCopiesCheckedNow());
  EXPECT_TRUE(SingleLiveCopies()) << "a write that succeeds keeps the note";
  ForgetSingleLiveCopies();
  EXPECT_FALSE(SingleLiveCopies());

  // MainStore no longer served: a different view, a new generation, no note.
  NoteSingleLiveCopiesHold(TRUE);
  const UINT32 served = StoreGeneration();
  StopServingMainStore();
  EXPECT_NE(served, StoreGeneration());
  EXPECT_FALSE(SingleLiveCopies());
}

}  // namespace
