#include "driver/startup/boot_checks.h"

#include "driver/base/mem.h"
#include "driver/flash/fvb_table.h"
#include "driver/flash/geometry.h"
#include "driver/services/service_guard.h"
#include "driver/startup/discovery.h"
#include "driver/upkeep/reclaim.h"
#include "driver/upkeep/recovery.h"
#include "driver/store/live_copies.h"
#include "driver/store/record_walk.h"
#include "driver/store/area_layout.h"
#include "driver/store/store_condition.h"
#include "driver/store/store_format.h"
#include "driver/store/store_view.h"
#include "driver/store/store_writer.h"

namespace {

constexpr UINTN HEADER_SIZE_OFFSET = offsetof(StoreHeader, Size);
constexpr UINTN RECORD_STATE_OFFSET = offsetof(RecordHeader, State);

// Marks a superseded copy the duplicate check found in the mirror deleted, in
// flash (and so in the mirror too).
EFI_STATUS MarkDuplicateDeleted(const UINT8 *Record) {
  DriverState *state = gModule.State;
  const UINT64 flashState = state->NvBase + (AsAddress(Record) - state->MirrorStore) + RECORD_STATE_OFFSET;
  const UINT8 deleted = static_cast<UINT8>(AsBytes(flashState)[0] & RECORD_MARK_DELETED_MASK);
  return WriteStore(state, WRITE_FLASH_AT_ADDRESS, state->FvbInstance, flashState, 1, &deleted);
}

// A wipe that a trigger asked for leaves a mark in BackupArea while it runs:
// a copy of the trigger as BackupArea's first record. The power may fail at
// any point of the wipe, and the trigger in MainStore is gone once MainStore
// is erased; the mark tells the next start-up that the wipe is not finished
// and the platform not yet told. Once MainStore is formatted the mark's state
// byte is programmed to RESET_WIPE_DONE, the wipe's last flash operation; the
// platform is told right after it, with no flash operation in between. Any
// other state, a program of it that the power cut short included, leaves the
// wipe pending.
constexpr UINT8 RESET_WIPE_DONE = 0x00;
constexpr UINT32 RESET_MARK_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN RESET_MARK_LENGTH = RECORD_HEADER_SIZE + RESET_TRIGGER_NAME_SIZE;

BOOLEAN MayRewriteAreas(const DriverState *State);

// BackupArea's first record when it is the mark of a wipe not yet done; NULL
// otherwise. Only a complete BackupArea counts, and only one the driver
// writes: the mark is the driver's own, so one in a BackupArea it never
// writes is no wipe under way (acting on it would wipe MainStore at every
// start-up, its done state never landing).
const UINT8 *PendingWipeMark(const DriverState *State) {
  const UINT8 *backup = AsBytes(State->BackupBase);
  if (ClassifyStoreHeader(backup) != HeaderHealthy) return NULL;
  if ((backup[offsetof(StoreHeader, Flags)] & STORE_FLAG_REWRITE_UNFINISHED) != 0) return NULL;
  if (!MayRewriteAreas(State)) return NULL;
  const StoreSpan span = BackupAreaSpan(State);
  const UINT8 *first = FirstRecord(span);
  if (!IsRecordWithin(first, span.End) || !IsResetTrigger(first, span.End)) return NULL;
  return RecordState(first) == RESET_WIPE_DONE ? NULL : first;
}

// The wipe a trigger asks for, restartable: BackupArea is formatted and
// given the mark (unless it already is exactly that: a mark and nothing
// behind it, left by a wipe that a power loss interrupted), MainStore is
// formatted, the mark is set done. As with every wipe, MainStore is formatted
// only once BackupArea's format succeeded.
//
// A wipe that cannot be finished (a device error) stays pending, in the
// trigger or the mark, and the next start-up finishes it, removing whatever
// this boot writes to MainStore: from then on MainStore takes no write in
// this boot (RefuseMainStoreWrites), rather than answer success for records
// that will be wiped. (A failed format of MainStore sets it on its own.)
//
// TRUE when the wipe is done: both areas formatted and no pending mark left
// behind, so no later start-up wipes again. Only then is the platform told;
// the start-up that finishes a pending wipe tells it instead.
BOOLEAN WipeForTrigger(DriverState *State) {
  const UINT8 *mark = PendingWipeMark(State);
  const BOOLEAN marked =
      mark != NULL && WalkEnd(BackupAreaSpan(State), mark) == mark + RecordLength(mark) ? TRUE : FALSE;
  if (!marked) {
    if (EFI_ERROR(FormatStore(BackupArea, STORE_FLAGS_IDLE))) {
      RefuseMainStoreWrites();
      return FALSE;
    }
    UINT8 copy[RESET_MARK_LENGTH];
    SetMem(copy, sizeof(copy), 0);
    WriteUnaligned16(copy + offsetof(RecordHeader, StartId), RECORD_START_ID);
    copy[offsetof(RecordHeader, State)] = RECORD_ADDED;
    WriteUnaligned32(copy + offsetof(RecordHeader, Attributes), RESET_MARK_ATTRIBUTES);
    WriteUnaligned32(copy + offsetof(RecordHeader, NameSize), RESET_TRIGGER_NAME_SIZE);
    WriteUnaligned32(copy + offsetof(RecordHeader, DataSize), 0);
    CopyMem(copy + offsetof(RecordHeader, VendorGuid), &RESET_TRIGGER_GUID, sizeof(EFI_GUID));
    CopyMem(copy + RECORD_HEADER_SIZE, RESET_TRIGGER_NAME, RESET_TRIGGER_NAME_SIZE);
    // Whether the mark landed is read back below, once MainStore is empty.
    (VOID) WriteStore(State, WRITE_FLASH_AT_ADDRESS, State->FvbInstance, State->BackupBase + STORE_HEADER_SIZE,
                      sizeof(copy), copy);
  }
  if (EFI_ERROR(FormatStore(MainStore, STORE_FLAGS_IDLE))) return FALSE;
  // The mark as flash holds it decides whether the next start-up wipes
  // again: a mark whose write answered an error may have landed whole, and
  // a part may fail the program of the done state it did.
  if (PendingWipeMark(State) == NULL) return TRUE;
  const UINT8 done = RESET_WIPE_DONE;
  (VOID) WriteStore(State, WRITE_FLASH_AT_ADDRESS, State->FvbInstance,
                    State->BackupBase + STORE_HEADER_SIZE + offsetof(RecordHeader, State), 1, &done);
  if (PendingWipeMark(State) == NULL) return TRUE;
  RefuseMainStoreWrites();
  return FALSE;
}

// The wipe both the reset trigger and the first-record check make: BackupArea
// first, MainStore only once BackupArea is empty, so no point of a power loss
// leaves MainStore empty beside an old copy in BackupArea that the recovery
// would bring back.
VOID WipeStores() {
  if (!EFI_ERROR(FormatStore(BackupArea, STORE_FLAGS_IDLE))) FormatStore(MainStore, STORE_FLAGS_IDLE);
}

// IsErased for the bytes [From, To) of the MainStore view. ErasedFrom, when
// not 0, is where the start-up's comparison of the mirror with flash found
// MainStore's last run of 0xFF to begin, nothing having changed since, with
// the byte before it not 0xFF: the answer follows from it wherever To lies
// at or beyond it, without the free space being read again.
BOOLEAN IsFreeSpaceErased(const UINT8 *View, UINT64 From, UINT64 To, UINT64 ErasedFrom) {
  if (ErasedFrom != 0 && ErasedFrom <= To && To <= gModule.State->NvAreaLength) {
    return From >= ErasedFrom ? TRUE : FALSE;
  }
  return IsErased(View + From, View + To);
}

// A start-up reclaim is upkeep, not a condition of the boot. One whose flash
// work failed (MAIN_STORE_LAYOUT_UNKNOWN, which it sets) while MainStore still
// reads complete, because the failure came before MainStore's erase changed
// it (BackupArea's rewrite, or a header erase that did nothing), leaves the
// store the next start-up keeps: this boot serves it as it is, reading as
// full and taking no write until the next start-up tries again. A reclaim
// that failed once MainStore was no longer complete has already settled that
// itself (BackupArea's copy served); what it still answers as an error, and
// any failure before flash was touched, ends the start-up.
EFI_STATUS ReclaimMainStore(DriverState *State) {
  const EFI_STATUS status = ReclaimStore(State->NvBase, &State->NvLastOffset, FALSE, 0, NULL, 0);
  if (!EFI_ERROR(status) || MainStoreConditionNow() != MAIN_STORE_LAYOUT_UNKNOWN) return status;
  const UINT8 *main = AsBytes(State->NvBase);
  if (ClassifyStoreHeader(main) != HeaderHealthy) return status;
  if ((main[offsetof(StoreHeader, Flags)] & STORE_FLAG_REWRITE_UNFINISHED) != 0) return status;
  return EFI_SUCCESS;
}

// The checks change MainStore only when it is there to change: not after a
// failed rebuild from BackupArea (which must stay as it is for the next
// start-up), and not without an FVB instance to write it through.
BOOLEAN MayChangeMainStore(const DriverState *State) {
  if (MainStoreConditionNow() != MAIN_STORE_SERVED) return FALSE;
  return State->FvbInstance != FVB_INSTANCE_NONE ? TRUE : FALSE;
}

// A BackupArea that the layout check refuses to write (the start-up accepts
// one whose header lies in the volume) cannot take a reclaim's copy: the
// start-up then leaves MainStore as it is rather than fail on a reclaim it
// cannot do.
BOOLEAN MayRewriteAreas(const DriverState *State) {
  return CheckAreaLayout(State, BackupArea) != EFI_UNSUPPORTED ? TRUE : FALSE;
}

// The bytes of MainStore a check counts: the read bound of the copy whose
// header lies at Header (the NV view, or flash at NvBase).
UINT64 CountedSize(UINT64 Header) {
  const StoreSpan span = StoreSpanAt(gModule.State, Header);
  return AsAddress(span.End) - AsAddress(span.Base);
}

// The variables whose old copies are zero-filled: BackupArea must not keep
// their superseded values either.
BOOLEAN IsZeroFillRecord(const UINT8 *Record) {
  const UINT8 *guid = RecordVendorGuid(Record);
  return GuidEquals(guid, &ZERO_FILL_GUID_A) || GuidEquals(guid, &ZERO_FILL_GUID_B) ? TRUE : FALSE;
}

// TRUE when the BackupArea record Backup holds exactly the current copy of its
// variable in MainStore: the same length and the same bytes from Attributes
// on (the state byte may differ).
BOOLEAN MatchesCurrentCopy(const DriverState *State, const UINT8 *Backup) {
  const StoreSpan main = NvStoreSpan(State);
  const CurrentCopy current =
      FindCurrentCopy(&main, 1, RecordName(Backup), RecordNameSize(Backup), RecordVendorGuid(Backup), FALSE);
  if (current.Record == NULL || RecordLength(current.Record) != RecordLength(Backup)) return FALSE;
  constexpr UINTN FROM = offsetof(RecordHeader, Attributes);
  return CompareMem(current.Record + FROM, Backup + FROM, RecordLength(Backup) - FROM) == 0 ? TRUE : FALSE;
}

// Zero-fills a BackupArea record's name and data, piece by piece, skipping
// pieces already zero.
EFI_STATUS ZeroFillBackupRecord(DriverState *State, const UINT8 *Record) {
  UINT64 at = RECORD_HEADER_SIZE;
  const UINT64 length = RecordLength(Record);
  while (at < length) {
    const UINT64 left = length - at;
    const UINT32 piece = static_cast<UINT32>(left < ZERO_BUFFER_SIZE ? left : ZERO_BUFFER_SIZE);
    BOOLEAN zero = TRUE;
    for (UINT32 i = 0; i < piece && zero; ++i) {
      if (Record[at + i] != 0) zero = FALSE;
    }
    if (!zero) {
      const EFI_STATUS status = WriteStore(State, WRITE_FLASH_AT_ADDRESS, State->FvbInstance, AsAddress(Record) + at,
                                           piece, gModule.ZeroBuffer);
      if (EFI_ERROR(status)) return status;
    }
    at += piece;
  }
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN IsResetTrigger(const VOID *Record, const VOID *End) {
  if (!GuidEquals(RecordVendorGuid(Record), &RESET_TRIGGER_GUID)) return FALSE;
  return RecordNameEquals(Record, End, RESET_TRIGGER_NAME, RESET_TRIGGER_NAME_SIZE);
}

EFI_STATUS ScrubBackupZeroFill() {
  DriverState *state = gModule.State;
  if (state == NULL) return EFI_INVALID_PARAMETER;
  if (!MayChangeMainStore(state) || !MayRewriteAreas(state) || gModule.ZeroBuffer == NULL) return EFI_SUCCESS;
  if (state->BackupBase == 0) return EFI_SUCCESS;
  // Only beside a complete MainStore: while MainStore is unfinished, the
  // recovery rebuilds it from BackupArea, whose records are then the
  // variables' values. A complete MainStore never reads BackupArea back
  // until a reclaim has rewritten it, so any order of the writes below is
  // safe against a power loss: each record is retired before its bytes are
  // zeroed, so a cut leaves a dead record, never a live one that is half
  // zeros.
  const UINT8 *main = AsBytes(state->NvBase);
  if (ClassifyStoreHeader(main) != HeaderHealthy) return EFI_SUCCESS;
  if ((main[offsetof(StoreHeader, Flags)] & STORE_FLAG_REWRITE_UNFINISHED) != 0) return EFI_SUCCESS;
  if (ClassifyStoreHeader(AsBytes(state->BackupBase)) != HeaderHealthy) return EFI_SUCCESS;

  const StoreSpan backup = BackupAreaSpan(state);
  for (const UINT8 *r = FirstRecord(backup); IsRecordWithin(r, backup.End); r += RecordLength(r)) {
    if (!IsZeroFillRecord(r)) continue;
    const BOOLEAN live = IsLiveState(RecordState(r));
    if (live && MatchesCurrentCopy(state, r)) continue;
    if (live) {
      const UINT8 retired = static_cast<UINT8>(RecordState(r) & RECORD_MARK_DELETED_MASK);
      const EFI_STATUS status = WriteStore(state, WRITE_FLASH_AT_ADDRESS, state->FvbInstance,
                                           AsAddress(r) + RECORD_STATE_OFFSET, 1, &retired);
      if (EFI_ERROR(status)) return status;
    }
    const EFI_STATUS status = ZeroFillBackupRecord(state, r);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RepairStoreSize() {
  DriverState *state = gModule.State;
  if (state == NULL) return EFI_INVALID_PARAMETER;
  if (!MayChangeMainStore(state)) return EFI_SUCCESS;
  if (ReadUnaligned32(AsBytes(state->NvBase) + HEADER_SIZE_OFFSET) != 0xFFFFFFFFu) return EFI_SUCCESS;

  const UINT32 size = static_cast<UINT32>(state->NvAreaLength);
  UINT8 bytes[4];
  WriteUnaligned32(bytes, size);
  EFI_STATUS status = WriteStore(state, WRITE_FLASH_AT_ADDRESS, state->FvbInstance, state->NvBase + HEADER_SIZE_OFFSET,
                                 sizeof(bytes), bytes);
  if (EFI_ERROR(status)) return status;

  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = NULL;
  status = GetFvbInstance(state->FvbInstance, &fvb);
  if (EFI_ERROR(status)) return status;
  // A BackupArea the layout check refuses is never written, and one in a
  // later block-map run has no flash position to write it at: MainStore's
  // field alone is repaired (BackupArea's Size is never believed anyway).
  if (state->BackupStartLba == FLASH_POSITION_NONE_LBA || !MayRewriteAreas(state)) return EFI_SUCCESS;
  // A program only clears bits: BackupArea's field is written when that gets
  // it to the value (always so when it is erased), and otherwise left alone.
  const UINT64 backupField = state->BackupBase + HEADER_SIZE_OFFSET;
  const UINT32 current = ReadUnaligned32(AsBytes(backupField));
  if (current == size || (current & size) != size) return EFI_SUCCESS;
  CheckBackupCopy(state);
  UINTN count = sizeof(bytes);
  status = fvb->Write(fvb, state->BackupStartLba, static_cast<UINTN>(state->BackupStartOffset + HEADER_SIZE_OFFSET),
                      &count, bytes);
  UpdateFlashMirror(state, backupField, AsBytes(backupField), sizeof(bytes));
  return status;
}

EFI_STATUS ResolveDuplicates() {
  DriverState *state = gModule.State;
  if (state == NULL) return EFI_INVALID_PARAMETER;
  if (!MirrorInUse(state)) return EFI_NOT_FOUND;
  if (!MayChangeMainStore(state)) return EFI_SUCCESS;

  // All but the last live copy of each variable are marked, in walk order; a
  // failed mark ends the work, the start-up goes on. A store in which no
  // variable has a second live copy has nothing to mark, and that one look
  // also serves the note at the end of the start-up.
  const StoreSpan view = StoreSpanAt(state, state->MirrorStore);
  if (HoldsSingleLiveCopies(view)) {
    NoteSingleLiveCopiesChecked();
    return EFI_SUCCESS;
  }
  (VOID) MarkOlderLiveCopies(view, MarkDuplicateDeleted);
  return EFI_SUCCESS;
}

VOID RunVariableWalk(VariableWalkResult *Walk) {
  if (Walk == NULL) return;
  DriverState *state = gModule.State;
  if (state == NULL) {
    Walk->ViewBase = 0;
    Walk->Position = 0;
    Walk->Status = EFI_INVALID_PARAMETER;
    return;
  }
  Walk->Status = EFI_SUCCESS;
  Walk->ViewBase = NvViewBase(state);
  if (!MainStoreRecordsServed()) {
    // No record of MainStore is trusted: the walk has nothing to find.
    Walk->Position = Walk->ViewBase + STORE_HEADER_SIZE;
    return;
  }
  const BOOLEAN mayWipe = MayChangeMainStore(state);
  const UINT8 *end = StoreSpanAt(state, Walk->ViewBase).End;
  const UINT8 *record = AsBytes(Walk->ViewBase + STORE_HEADER_SIZE);
  while (IsRecordWithin(record, end)) {
    // A trigger that cannot be acted on this boot stays for the next one.
    if (mayWipe && IsResetTrigger(record, end)) break;
    record += RecordLength(record);
  }
  // No trigger in MainStore: a wipe a power loss interrupted still has its
  // mark in BackupArea.
  if (!IsRecordWithin(record, end) && !(mayWipe && PendingWipeMark(state) != NULL)) {
    Walk->Position = AsAddress(record);
    return;
  }

  const BOOLEAN wiped = WipeForTrigger(state);
  // From here the walk refers to flash. After a wipe that worked MainStore
  // is empty and this ends at offset 16; after one that failed the records
  // still there stay behind the append point instead of being written over.
  Walk->ViewBase = state->NvBase;
  Walk->Position = AsAddress(WalkEnd(StoreSpanAt(state, state->NvBase), AsBytes(state->NvBase + STORE_HEADER_SIZE)));

  // The platform hears of a wipe once, when it is done: a wipe left pending
  // is finished, and told, by a later start-up.
  StoreResetHandlerProtocol *handler = NULL;
  if (!wiped || gModule.BootServices == NULL) return;
  const EFI_STATUS located = gModule.BootServices->LocateProtocol(&STORE_RESET_HANDLER_PROTOCOL_GUID, NULL,
                                                                  reinterpret_cast<VOID **>(&handler));
  if (EFI_ERROR(located) || handler == NULL || handler->NotifyStoreReset == NULL) return;
  Walk->Status = handler->NotifyStoreReset(handler);
}

BOOLEAN IsInvalidatedStore(const StoreSpan &Main, UINT64 AppendOffset) {
  if (AsAddress(Main.End) - AsAddress(Main.Base) <= STORE_HEADER_SIZE) return FALSE;
  return AppendOffset == STORE_HEADER_SIZE && Main.Base[STORE_HEADER_SIZE] != 0xFF ? TRUE : FALSE;
}

BOOLEAN ReclaimsForSpace(const StoreSpan &Main, UINT64 AppendOffset, const StoreSpan &Other) {
  const UINT64 size = AsAddress(Main.End) - AsAddress(Main.Base);
  if (AppendOffset > size || size - AppendOffset >= LOW_SPACE_LIMIT) return FALSE;
  const UINT64 used = AppendOffset > STORE_HEADER_SIZE ? AppendOffset - STORE_HEADER_SIZE : 0;
  const UINT64 kept = CompactedAreaLength(Main, Other);
  return kept <= used && used - kept >= MAX_RECORD_SIZE ? TRUE : FALSE;
}

EFI_STATUS RunReclaimCheck(const VariableWalkResult *Walk) {
  DriverState *state = gModule.State;
  if (Walk == NULL || state == NULL) return EFI_INVALID_PARAMETER;
  if (Walk->Position < Walk->ViewBase + STORE_HEADER_SIZE || Walk->Position - Walk->ViewBase > state->NvAreaLength) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = Walk->Status;
  state->NvLastOffset = Walk->Position - Walk->ViewBase;
  UINT64 counted = Walk->ViewBase;
  if (!MainStoreRecordsServed()) {
    // The store reads as full, so no write even tries to append.
    state->NvLastOffset = state->NvAreaLength;
    return status;
  }
  if (!MayChangeMainStore(state)) return status;

  // The first record's place is judged in flash.
  if (IsInvalidatedStore(StoreSpanAt(state, state->NvBase), state->NvLastOffset)) {
    WipeStores();
    counted = state->NvBase;
  }

  const StoreSpan other = state->VolatileBase != NULL ? VolatileStoreSpan(state) : StoreSpan{NULL, NULL};
  if (ReclaimsForSpace(StoreSpanAt(state, counted), state->NvLastOffset, other) && MayRewriteAreas(state)) {
    status = ReclaimMainStore(state);
  }
  return status;
}

EFI_STATUS RunFreeCheck() {
  DriverState *state = gModule.State;
  // Used here once at most: later changes of MainStore are not all tracked.
  const UINT64 erasedFrom = gModule.MainErasedFrom;
  gModule.MainErasedFrom = 0;
  if (state == NULL) return EFI_INVALID_PARAMETER;
  if (!MayChangeMainStore(state)) return EFI_SUCCESS;
  const UINT64 size = CountedSize(state->NvBase);
  const UINT8 *view = AsBytes(NvViewBase(state));
  if (IsFreeSpaceErased(view, state->NvLastOffset, size, erasedFrom)) return EFI_SUCCESS;
  if (!MayRewriteAreas(state)) {
    // Nothing can be appended onto bytes that are not erased, and without a
    // BackupArea to rewrite through they stay: the store reads as full.
    state->NvLastOffset = state->NvAreaLength;
    return EFI_SUCCESS;
  }
  return ReclaimMainStore(state);
}

VOID NoteSingleLiveCopies() {
  const DriverState *state = gModule.State;
  if (state == NULL) return;
  // The volatile store is empty at start-up; should it not be, the listing
  // simply keeps asking the stores.
  const StoreSpan volatileStore = VolatileStoreSpan(state);
  const BOOLEAN volatileEmpty = IsRecordWithin(FirstRecord(volatileStore), volatileStore.End) ? FALSE : TRUE;
  // The duplicate check's look still holds when no store write came after it
  // (a wipe only removes records, which cannot make a second copy).
  NoteSingleLiveCopiesHold(
      volatileEmpty && (SingleLiveCopiesCheckedNow() || HoldsSingleLiveCopies(NvStoreSpan(state))) ? TRUE : FALSE);
}

EFI_STATUS InstallStoreInvalidateProtocol() {
  if (gModule.BootServices == NULL) return EFI_INVALID_PARAMETER;
  EFI_HANDLE handle = NULL;
  return gModule.BootServices->InstallProtocolInterface(
      &handle, &STORE_INVALIDATE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
      const_cast<StoreInvalidateProtocol *>(StoreInvalidateInterface()));
}
