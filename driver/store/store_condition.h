// MainStore's condition in this boot, and what goes with it: the stores'
// generation and the note that every live record is its variable's only live
// copy. This unit alone writes them (gModule.StoreCondition), each change
// through a transition named for what happened, so no combination that
// contradicts itself can be written; the rest of the driver only asks the
// questions below. `make test` fails when another file names the record.
//
// The condition is one value of MainStoreCondition. An invalidation is a
// mark beside it, not a value of its own: InvalidateStore may find MainStore
// reading invalidated in any condition (after a torn record header, beside
// BackupArea's served copy, with no store found), and what the condition
// was still decides what is read and whether flash may be programmed.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// Two bits of the value carry what the services ask on every call.
inline constexpr UINT8 CONDITION_WRITES_REFUSED = 1;    // no MainStore program, erase or reclaim
inline constexpr UINT8 CONDITION_RECORDS_UNSERVED = 2;  // MainStore's own records are not read

enum MainStoreCondition : UINT8 {
  // Read and written: a freshly loaded image, and every start-up that
  // brought MainStore up.
  MAIN_STORE_SERVED = 0,
  // Read, but its layout is no longer known (a reclaim or a format that
  // failed part-way, a torn record header, a wipe left unfinished, its FVB
  // instance lost at the switch to virtual addressing): every MainStore write
  // and reclaim is refused (EFI_DEVICE_ERROR) until the next start-up.
  MAIN_STORE_LAYOUT_UNKNOWN = CONDITION_WRITES_REFUSED,
  // No store to serve: the start-up found no FVB instance holding MainStore,
  // and no complete store there to serve read-only. No record is served.
  // Writes are not refused here: there is no instance to write through, and
  // the store writer and the reclaim refuse them for that.
  MAIN_STORE_ABSENT = CONDITION_RECORDS_UNSERVED,
  // MainStore could not be brought back, and BackupArea's copy in runtime
  // pool (BackupAreaCopy) is read in its place, read-only, for the rest of
  // the boot: what the next start-up restores.
  MAIN_STORE_BACKUP_COPY = CONDITION_WRITES_REFUSED | CONDITION_RECORDS_UNSERVED,
  // MainStore could not be brought back and no copy of BackupArea could be
  // had (or a failed start-up gave it back): no record is read, nothing is
  // written.
  MAIN_STORE_LOST = CONDITION_WRITES_REFUSED | CONDITION_RECORDS_UNSERVED | 4,
};

// ---- Questions. Inline: the services ask them on every call.

inline MainStoreCondition MainStoreConditionNow() {
  return static_cast<MainStoreCondition>(gModule.StoreCondition.Main);
}

// TRUE while MainStore's flash may not be programmed or erased and no reclaim
// of it may run (the layout unknown, BackupArea's copy served, or lost). An
// invalidation refuses the services' writes (MainStoreWriteAnswer) but not
// this: it writes MainStore itself.
inline BOOLEAN MainStoreWritesRefused() {
  return (gModule.StoreCondition.Main & CONDITION_WRITES_REFUSED) != 0 ? TRUE : FALSE;
}

// TRUE while the MainStore view shows MainStore's own records (served, or
// its layout unknown); otherwise BackupAreaCopy's, or none.
inline BOOLEAN MainStoreRecordsServed() {
  return (gModule.StoreCondition.Main & CONDITION_RECORDS_UNSERVED) == 0 ? TRUE : FALSE;
}

// BackupArea's copy while it is served (MAIN_STORE_BACKUP_COPY), NvAreaLength
// bytes of runtime pool; NULL otherwise.
inline UINT8 *BackupAreaCopy() { return gModule.StoreCondition.BackupCopy; }

// TRUE once InvalidateStore found MainStore reading invalidated in flash.
inline BOOLEAN MainStoreInvalidated() { return gModule.StoreCondition.Invalidated; }

// What a write that would change MainStore gets now: EFI_WRITE_PROTECTED
// after an invalidation (MainStore shows nothing for the rest of the boot and
// the next start-up formats it, so the write would be lost); else
// EFI_DEVICE_ERROR while MainStoreWritesRefused; else EFI_SUCCESS (the write
// may go ahead).
inline EFI_STATUS MainStoreWriteAnswer() {
  if (gModule.StoreCondition.Invalidated) return EFI_WRITE_PROTECTED;
  if ((gModule.StoreCondition.Main & CONDITION_WRITES_REFUSED) != 0) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

// Changes with every write to a store, every reclaim, every change of what
// the MainStore view shows and the switch to virtual addresses: a position
// remembered at one generation is known to still lie on the record chain
// while it is unchanged.
inline UINT32 StoreGeneration() { return gModule.StoreCondition.Generation; }

// TRUE while every live record of both stores has a name that ends with its
// one 0 exactly at its NameSize and no two live records are copies of one
// variable: each live record is then its variable's current copy. Noted at
// the end of the start-up; a successful SetVariable keeps it so, a failed
// store write or reclaim clears it for the rest of the boot.
inline BOOLEAN SingleLiveCopies() { return gModule.StoreCondition.SingleLiveCopies; }

// TRUE while the start-up's duplicate check found single live copies at the
// generation that holds now: nothing was written since its look.
inline BOOLEAN SingleLiveCopiesCheckedNow() {
  const StoreConditionRecord &c = gModule.StoreCondition;
  return c.SingleLiveCopiesChecked && c.SingleLiveCopiesAt == c.Generation ? TRUE : FALSE;
}

// ---- Transitions.

// Every start-up finds the condition afresh: MainStore served and written,
// nothing invalidated, nothing noted of single copies; the generation moves
// on. No copy of BackupArea is held then (ReleaseBackupAreaCopy gives back
// the one a failed start-up served).
VOID StartStoreConditionAfresh();

// A write to MainStore failed in a way that leaves its layout unknown: every
// later MainStore write and reclaim is refused until the next start-up.
// Served becomes MAIN_STORE_LAYOUT_UNKNOWN, absent becomes lost; a condition
// that refuses writes already stays.
VOID RefuseMainStoreWrites();

// A format or rewrite of MainStore completed: its layout is known again.
// MAIN_STORE_LAYOUT_UNKNOWN becomes MAIN_STORE_SERVED. Every other condition
// stays: one that does not serve MainStore's records keeps MainStore as it
// is for the rest of the boot (the start-up checks leave it alone).
VOID TrustMainStoreLayoutAgain();

// The start-up found no FVB instance holding MainStore and no complete store
// there: no record of it is served. Served becomes MAIN_STORE_ABSENT, a
// layout unknown becomes lost.
VOID NoteMainStoreAbsent();

// InvalidateStore found MainStore reading invalidated: every later write
// that would change MainStore answers EFI_WRITE_PROTECTED.
VOID NoteMainStoreInvalidated();

// MainStore could not be brought back: its records are no longer served and
// nothing is written to it for the rest of the boot. The condition becomes
// MAIN_STORE_BACKUP_COPY when a copy of BackupArea is already held, else
// MAIN_STORE_LOST until HoldBackupAreaCopy; the single-copy note is dropped
// and the generation moves on.
VOID StopServingMainStore();

// After StopServingMainStore, with no copy held: Copy (NvAreaLength bytes of
// runtime pool holding BackupArea's bytes) is served from now on
// (MAIN_STORE_BACKUP_COPY), and is the driver's. TRUE when it was taken;
// FALSE, and nothing changes, in any other condition or for NULL.
BOOLEAN HoldBackupAreaCopy(UINT8 *Copy);

// A failed start-up gives BackupArea's copy back: returns it (NULL when none
// is held) for the caller to free. MAIN_STORE_BACKUP_COPY becomes
// MAIN_STORE_LOST.
UINT8 *ReleaseBackupAreaCopy();

// The switch to virtual addressing: Convert (the runtime layer's in-place
// pointer conversion) is given the place the copy's address is kept, when a
// copy is held. Its answer is returned; TRUE when no copy is held.
BOOLEAN ConvertBackupAreaCopy(BOOLEAN (*Convert)(VOID *Address));

// A store is about to change (a write, a reclaim, the switch to virtual
// addresses): the generation moves on.
VOID NoteStoreChange();

// A store write or reclaim failed, whatever it left behind: the listing no
// longer takes every live record for its variable's only one.
VOID ForgetSingleLiveCopies();

// The start-up's duplicate check found single live copies at the generation
// that holds now.
VOID NoteSingleLiveCopiesChecked();

// The end of the start-up: whether every live record is its variable's only
// live copy (SingleLiveCopies).
VOID NoteSingleLiveCopiesHold(BOOLEAN Hold);
