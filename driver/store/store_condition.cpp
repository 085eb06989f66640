#include "driver/store/store_condition.h"

namespace {

StoreConditionRecord &Condition() { return gModule.StoreCondition; }

VOID Become(MainStoreCondition Next) { Condition().Main = static_cast<UINT8>(Next); }

}  // namespace

VOID StartStoreConditionAfresh() {
  StoreConditionRecord &c = Condition();
  const UINT32 generation = c.Generation;
  c = StoreConditionRecord{};
  c.Generation = generation + 1;
}

VOID RefuseMainStoreWrites() {
  switch (MainStoreConditionNow()) {
    case MAIN_STORE_SERVED: Become(MAIN_STORE_LAYOUT_UNKNOWN); break;
    case MAIN_STORE_ABSENT: Become(MAIN_STORE_LOST); break;
    default: break;
  }
}

VOID TrustMainStoreLayoutAgain() {
  if (MainStoreConditionNow() == MAIN_STORE_LAYOUT_UNKNOWN) Become(MAIN_STORE_SERVED);
}

VOID NoteMainStoreAbsent() {
  switch (MainStoreConditionNow()) {
    case MAIN_STORE_SERVED: Become(MAIN_STORE_ABSENT); break;
    case MAIN_STORE_LAYOUT_UNKNOWN: Become(MAIN_STORE_LOST); break;
    default: break;
  }
}

VOID NoteMainStoreInvalidated() { Condition().Invalidated = TRUE; }

VOID StopServingMainStore() {
  StoreConditionRecord &c = Condition();
  Become(c.BackupCopy != NULL ? MAIN_STORE_BACKUP_COPY : MAIN_STORE_LOST);
  c.SingleLiveCopies = FALSE;
  ++c.Generation;
}

BOOLEAN HoldBackupAreaCopy(UINT8 *Copy) {
  StoreConditionRecord &c = Condition();
  if (Copy == NULL || MainStoreConditionNow() != MAIN_STORE_LOST) return FALSE;
  c.BackupCopy = Copy;
  Become(MAIN_STORE_BACKUP_COPY);
  return TRUE;
}

UINT8 *ReleaseBackupAreaCopy() {
  StoreConditionRecord &c = Condition();
  UINT8 *copy = c.BackupCopy;
  c.BackupCopy = NULL;
  if (MainStoreConditionNow() == MAIN_STORE_BACKUP_COPY) Become(MAIN_STORE_LOST);
  return copy;
}

BOOLEAN ConvertBackupAreaCopy(BOOLEAN (*Convert)(VOID *Address)) {
  StoreConditionRecord &c = Condition();
  if (c.BackupCopy == NULL) return TRUE;
  return Convert(&c.BackupCopy);
}

VOID NoteStoreChange() { ++Condition().Generation; }

VOID ForgetSingleLiveCopies() { Condition().SingleLiveCopies = FALSE; }

VOID NoteSingleLiveCopiesChecked() {
  StoreConditionRecord &c = Condition();
  c.SingleLiveCopiesChecked = TRUE;
  c.SingleLiveCopiesAt = c.Generation;
}

VOID NoteSingleLiveCopiesHold(BOOLEAN Hold) { Condition().SingleLiveCopies = Hold; }
