// Where the driver reads its stores. MainStore is read through the "MainStore
// view": its FlashMirror copy before ExitBootServices when the platform keeps
// one (MirrorBase and MirrorStore both set), else flash at NvBase. Offsets in
// the view equal offsets in MainStore, and the store writer keeps the mirror
// equal to flash, so the view always shows what flash holds. Flash itself is
// changed only at flash addresses, which NvViewToFlash gives back.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"
#include "driver/base/mem.h"
#include "driver/store/record_walk.h"
#include "driver/store/store_condition.h"

// The record as the services reach it (through Self, which is converted at
// the switch to virtual addressing); a record not yet preset is its own.
inline const DriverState *StateAsServed(const DriverState *State) { return State->Self != NULL ? State->Self : State; }

// TRUE while MainStore is read through the FlashMirror. The mirror is
// boot-services memory: after ExitBootServices it is gone.
inline BOOLEAN MirrorInUse(const DriverState *State) {
  return !gModule.AtRuntime && StateAsServed(State)->MirrorBase != 0 && State->MirrorStore != 0 ? TRUE : FALSE;
}

// The first byte of the MainStore view.
inline UINT64 NvViewBase(const DriverState *State) { return MirrorInUse(State) ? State->MirrorStore : State->NvBase; }

// The flash address of a byte of the MainStore view (the same address when
// the view is flash).
UINT64 NvViewToFlash(const DriverState *State, UINT64 ViewAddress);

// The bytes that really belong to the store whose header lies at StoreBase:
// the volatile store's VOLATILE_STORE_SIZE when StoreBase is VolatileBase
// (the ScratchRecord behind it is never walked), else a flash area's
// NvAreaLength (MainStore, its view, or BackupArea).
UINT64 StoreLimit(const DriverState *State, UINT64 StoreBase);

// The span of the store at StoreBase. The volatile store is the driver's own
// memory, whose header only the driver writes: its span is the header's Size
// bounded by VOLATILE_STORE_SIZE (SpanOfStore). A flash area's span is the
// whole area, NvAreaLength bytes, whatever its header's Size says: the
// records in flash are the truth, and a damaged Size must neither hide
// records from the walks nor make the start-up reclaim or wipe them.
// BackupArea is walked through BackupAreaSpan instead.
inline StoreSpan StoreSpanAt(const DriverState *State, UINT64 StoreBase) {
  if (StoreBase == AsAddress(State->VolatileBase)) return SpanOfStore(AsBytes(StoreBase), VOLATILE_STORE_SIZE);
  return AreaSpan(AsBytes(StoreBase), State->NvAreaLength);
}

// The bytes of BackupArea, from its header on, that the driver may read:
// NvAreaLength, or fewer when the area runs on past its volume's end
// (gModule.BackupReadLength).
inline UINT64 BackupReadableLength(const DriverState *State) {
  const UINT64 limit = gModule.BackupReadLength;
  return limit != 0 && limit < State->NvAreaLength ? limit : State->NvAreaLength;
}

// BackupArea in flash as every walk of it sees it: the area from its header,
// ending where BackupReadableLength does.
inline StoreSpan BackupAreaSpan(const DriverState *State) {
  return AreaSpan(AsBytes(State->BackupBase), BackupReadableLength(State));
}

// The MainStore view as a walk sees it. While MainStore's own records are not
// served (MainStoreRecordsServed FALSE: a MainStore the start-up or a reclaim
// could not bring into a usable state, or none found): BackupArea's served
// copy when there is one (as far as BackupReadableLength reaches), else empty
// (no record).
inline StoreSpan NvStoreSpan(const DriverState *State) {
  const UINT64 view = NvViewBase(State);
  if (!MainStoreRecordsServed()) {
    const UINT8 *copy = BackupAreaCopy();
    if (copy != NULL) return AreaSpan(copy, BackupReadableLength(State));
    return AreaSpan(AsBytes(view), 0);
  }
  return StoreSpanAt(State, view);
}

// MainStore could not be brought back, while BackupArea (at State->BackupBase,
// healthy and complete) holds the copy the next start-up restores it from:
// MainStore's records are no longer served and nothing is written to it
// (StopServingMainStore), and a copy of BackupArea is taken into runtime
// pool (HoldBackupAreaCopy: NvAreaLength bytes, kept once taken: the bytes
// BackupReadableLength gives, then 0xFF; a walk of it ends where they do),
// so that for the rest of the boot the services read the variables that
// copy holds. Before ExitBootServices only (it allocates).
//
// Spare is NULL, or NvAreaLength bytes of runtime pool the caller set aside
// for the copy before it began work it could not otherwise answer for (a
// reclaim erasing MainStore): the copy then goes there, and Spare is the
// driver's from then on: it becomes the copy, or is freed here when a copy
// is already held or none can be served. Without Spare the copy is
// allocated here.
//
// Returns EFI_SUCCESS; EFI_OUT_OF_RESOURCES when the copy cannot be had (the
// services then show no non-volatile variable).
EFI_STATUS ServeBackupAreaReadOnly(DriverState *State, UINT8 *Spare);
// The volatile store at VolatileBase.
inline StoreSpan VolatileStoreSpan(const DriverState *State) {
  return StoreSpanAt(State, AsAddress(State->VolatileBase));
}
