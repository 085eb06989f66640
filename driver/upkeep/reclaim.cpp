#include "driver/upkeep/reclaim.h"

#include "driver/base/measurement.h"
#include "driver/base/mem.h"
#include "driver/flash/fvb_table.h"
#include "driver/flash/geometry.h"
#include "driver/store/area_layout.h"
#include "driver/store/store_condition.h"
#include "driver/store/store_format.h"
#include "driver/store/store_view.h"
#include "driver/store/store_writer.h"

namespace {

const CHAR16 RECLAIM_TOKEN[] = u"RECLAIM";

// Offsets inside a StoreHeader.
constexpr UINTN HEADER_FLAGS_OFFSET = offsetof(StoreHeader, Flags);
constexpr UINTN HEADER_VERSION_OFFSET = offsetof(StoreHeader, Version);

// What one compaction walks and what it leaves behind.
struct Compaction {
  UINT64 First;            // the store's first record
  UINT64 End;              // one past the last byte a record may occupy
  UINT64 DropRecord;       // the caller's current copy, or 0
  const UINT8 *NewRecord;  // the record the caller is writing, or NULL
  // The other store a variable may have a copy in: the volatile store while a
  // flash area is compacted, MainStore while the volatile store is.
  StoreSpan Other;
  // Which copies there are newer than a copy in deletion here, as the lookups
  // see it: they walk MainStore first and take the last copy in deletion
  // they meet, so for MainStore's copy any live volatile copy is newer, and
  // for a volatile copy only a complete (0x7F) one in MainStore.
  BOOLEAN OtherInDeletionIsNewer;
};

Compaction PlanCompaction(UINT64 StoreBase, UINT64 DropRecord, const UINT8 *NewRecord) {
  const DriverState *state = gModule.State;
  Compaction plan;
  plan.First = StoreBase + STORE_HEADER_SIZE;
  plan.End = AsAddress(StoreSpanAt(state, StoreBase).End);
  plan.DropRecord = DropRecord;
  plan.NewRecord = NewRecord;
  const BOOLEAN compactsVolatile = StoreBase == AsAddress(state->VolatileBase) ? TRUE : FALSE;
  if (compactsVolatile) {
    plan.Other = StoreSpanAt(state, state->NvBase);
  } else if (state->VolatileBase != NULL) {
    plan.Other = VolatileStoreSpan(state);
  } else {
    plan.Other.Base = NULL;
    plan.Other.End = NULL;
  }
  plan.OtherInDeletionIsNewer = compactsVolatile ? FALSE : TRUE;
  return plan;
}

// TRUE when the other store holds a copy of Record's variable that the
// lookups prefer to Record, a copy in deletion.
BOOLEAN OtherStoreHasNewerCopy(const Compaction &Plan, const UINT8 *Record) {
  if (Plan.Other.Base == NULL || Plan.Other.Base == AsBytes(Plan.First - STORE_HEADER_SIZE)) return FALSE;
  for (const UINT8 *other = FirstRecord(Plan.Other); IsRecordWithin(other, Plan.Other.End);
       other += RecordLength(other)) {
    const UINT8 state = RecordState(other);
    const BOOLEAN newer = state == RECORD_ADDED || (state == RECORD_IN_DELETION && Plan.OtherInDeletionIsNewer);
    if (newer && IsSameVariable(other, Record)) return TRUE;
  }
  return FALSE;
}

BOOLEAN KeepRecord(const Compaction &Plan, const UINT8 *Record) {
  // The record being written supersedes every copy of its variable here.
  if (Plan.NewRecord != NULL && IsSameVariable(Record, Plan.NewRecord)) return FALSE;
  const UINT8 state = RecordState(Record);
  if (state == RECORD_ADDED) return TRUE;
  if (state != RECORD_IN_DELETION) return FALSE;
  if (AsAddress(Record) == Plan.DropRecord) return FALSE;
  // A copy in deletion is only the variable's value while nothing newer
  // stands beside it: a live copy of the same variable, or a later copy in
  // deletion (records are appended, so later is newer). Brought back as
  // 0x7F beside a newer copy, it would be what lookups return.
  const UINT8 *end = AsBytes(Plan.End);
  for (const UINT8 *other = AsBytes(Plan.First); IsRecordWithin(other, end); other += RecordLength(other)) {
    if (other == Record) continue;
    const UINT8 otherState = RecordState(other);
    const BOOLEAN newer = otherState == RECORD_ADDED || (otherState == RECORD_IN_DELETION && other > Record);
    if (newer && IsSameVariable(other, Record)) return FALSE;
  }
  // The same holds across the stores: a move between them whose last step,
  // retiring this copy, failed leaves it in deletion beside the complete copy
  // in the other store.
  if (OtherStoreHasNewerCopy(Plan, Record)) return FALSE;
  return TRUE;
}

// Walks the store and returns the bytes of the records kept; when Destination
// is not NULL, also copies them there, packed and in state 0x7F, never past
// Capacity bytes.
UINT64 Compact(const Compaction &Plan, UINT8 *Destination, UINT64 Capacity) {
  UINT64 kept = 0;
  const UINT8 *end = AsBytes(Plan.End);
  for (const UINT8 *record = AsBytes(Plan.First); IsRecordWithin(record, end);) {
    const UINT64 length = RecordLength(record);
    const UINT8 *next = record + length;
    if (KeepRecord(Plan, record)) {
      if (Destination != NULL) {
        if (length > Capacity - kept) break;
        CopyMem(Destination + kept, record, length);
        Destination[kept + offsetof(RecordHeader, State)] = RECORD_ADDED;
      }
      kept += length;
    }
    record = next;
  }
  return kept;
}

// The bytes a store's records may occupy behind its header: up to its end for
// an area, one byte less for the volatile store, whose last byte is never
// written.
UINT64 RecordRoom(UINT64 StoreBase, BOOLEAN Volatile) {
  const StoreSpan span = StoreSpanAt(gModule.State, StoreBase);
  const UINT64 size = AsAddress(span.End) - AsAddress(span.Base);
  const UINT64 reserved = STORE_HEADER_SIZE + (Volatile ? 1 : 0);
  return size > reserved ? size - reserved : 0;
}

// Everything a rewrite of the two areas relies on, checked before anything is
// erased: the layout of both areas (CheckStoreLayout), and the custom-range
// erase, without which no area can be rewritten; better to know before the
// first erase than to leave BackupArea half done.
EFI_STATUS CheckRewriteLayout(const DriverState *State) {
  const EFI_STATUS status = CheckStoreLayout(State);
  if (EFI_ERROR(status)) return status;
  const FvbExtensionProtocol *extension = gModule.FvbTable[State->FvbInstance].Extension;
  if (extension == NULL || extension->EraseCustomRange == NULL) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// The header a rewrite puts at the front of an area. The area keeps its own
// header, with Version set to the current one: the start-up replaces a header
// of another version by a fresh one, which would drop the unfinished mark of
// an interrupted rewrite and let a half-written area pass as complete. A
// header that is not healthy is replaced by a fresh one, or the area's
// complete copy would not be recognised by the start-up recovery.
VOID BuildRewriteHeader(UINT64 AreaBase, UINT8 *Header) {
  CopyMem(Header, AsBytes(AreaBase), STORE_HEADER_SIZE);
  if (ClassifyStoreHeader(Header) != HeaderHealthy) {
    BuildStoreHeader(Header, static_cast<UINT32>(gModule.State->NvAreaLength), STORE_FLAGS_IDLE);
  }
  Header[HEADER_VERSION_OFFSET] = STORE_VERSION;
  Header[HEADER_FLAGS_OFFSET] |= STORE_FLAG_REWRITE_UNFINISHED;
}

// Lookups read MainStore through the FlashMirror until ExitBootServices; after
// a rewrite the mirror takes both areas' bytes from flash again.
VOID SyncMirrorWithAreas(const DriverState *State) {
  UpdateFlashMirror(State, State->NvBase, AsBytes(State->NvBase), State->NvAreaLength);
  UpdateFlashMirror(State, State->BackupBase, AsBytes(State->BackupBase), State->NvAreaLength);
}

// Healthy, with the unfinished mark clear: the area the start-up recovery
// takes as the store (MainStore) or as the copy to rebuild it from
// (BackupArea).
BOOLEAN IsCompleteArea(UINT64 AreaBase) {
  const UINT8 *header = AsBytes(AreaBase);
  if (ClassifyStoreHeader(header) != HeaderHealthy) return FALSE;
  return (header[HEADER_FLAGS_OFFSET] & STORE_FLAG_REWRITE_UNFINISHED) == 0 ? TRUE : FALSE;
}

// A rewrite of the two areas failed (Status). What the caller is told must be
// what the next start-up will keep, which it decides from the two headers as
// flash holds them:
//   - MainStore still complete: the rewrite never touched it (its commit,
//     clearing the mark, is read back where it is programmed). It is the
//     store, with the old records: Status stands.
//   - MainStore not complete beside a complete BackupArea: BackupArea holds
//     the compacted records, the new one among them, and the next start-up
//     rebuilds MainStore from it. MainStore's rewrite is tried once more
//     (an error may be transient); when that fails too, the services read
//     BackupArea's copy for the rest of the boot and write nothing. Either
//     way the new records are in force: EFI_SUCCESS.
// The copy goes to Spare, the runtime pool the reclaim set aside before it
// began, so that it can always be had; *Served is set when the services read
// it (Spare is then theirs).
EFI_STATUS SettleFailedRewrite(EFI_STATUS Status, const UINT8 *Records, UINTN Length, UINT8 *Spare, BOOLEAN *Served) {
  DriverState *state = gModule.State;
  *Served = FALSE;
  if (IsCompleteArea(state->NvBase) || !IsCompleteArea(state->BackupBase)) return Status;
  if (!EFI_ERROR(RewriteStoreArea(MainStore, Records, Length))) {
    TrustMainStoreLayoutAgain();
    return EFI_SUCCESS;
  }
  *Served = TRUE;
  return EFI_ERROR(ServeBackupAreaReadOnly(state, Spare)) ? Status : EFI_SUCCESS;
}

// The flash half of a MainStore reclaim: the Length compacted records at
// Records (the caller's new record among them) go to BackupArea and then
// MainStore, and a failure is settled by what flash then holds. Spare is
// runtime pool of NvAreaLength bytes for BackupArea's copy, should MainStore's
// rewrite fail twice; it is freed when no copy is served.
EFI_STATUS RewriteMainStore(const UINT8 *Records, UINTN Length, UINT8 *Spare, UINT64 *LastOffset, UINT64 StoreSize) {
  EFI_STATUS status = RewriteStoreViaBackup(Records, Length);
  BOOLEAN served = FALSE;
  if (EFI_ERROR(status)) {
    ForgetSingleLiveCopies();
    if (MainStoreWritesRefused()) status = SettleFailedRewrite(status, Records, Length, Spare, &served);
  }
  if (!served) gModule.BootServices->FreePool(Spare);
  if (!EFI_ERROR(status) && !served) {
    *LastOffset = STORE_HEADER_SIZE + Length;
  } else if (MainStoreWritesRefused()) {
    // The store reads as full, so no caller even tries to append.
    *LastOffset = StoreSize;
  }
  SyncMirrorWithAreas(gModule.State);
  return status;
}

BOOLEAN IsWellFormedNewRecord(const UINT8 *NewRecord, UINTN NewRecordLength) {
  if (NewRecord == NULL) return NewRecordLength == 0 ? TRUE : FALSE;
  return IsValidRecord(NewRecord) && RecordLength(NewRecord) == NewRecordLength ? TRUE : FALSE;
}

}  // namespace

UINT64 CompactedLength(UINT64 StoreBase, UINT64 DropRecord, const UINT8 *NewRecord) {
  if (StoreBase == 0 || gModule.State == NULL) return 0;
  return Compact(PlanCompaction(StoreBase, DropRecord, NewRecord), NULL, 0);
}

UINT64 CompactedAreaLength(const StoreSpan &Store, const StoreSpan &Other) {
  if (FirstRecord(Store) == NULL) return 0;
  Compaction plan;
  plan.First = AsAddress(Store.Base) + STORE_HEADER_SIZE;
  plan.End = AsAddress(Store.End);
  plan.DropRecord = 0;
  plan.NewRecord = NULL;
  plan.Other = Other;
  plan.OtherInDeletionIsNewer = TRUE;
  return Compact(plan, NULL, 0);
}

BOOLEAN ReclaimMayRunNow() { return !gModule.AtRuntime && !gModule.ExitBootServicesBegun ? TRUE : FALSE; }

BOOLEAN CanReclaimMainStore() {
  const DriverState *state = gModule.State;
  if (state == NULL || !ReclaimMayRunNow() || MainStoreWritesRefused() || gModule.BootServices == NULL) return FALSE;
  return CheckRewriteLayout(state) == EFI_SUCCESS ? TRUE : FALSE;
}

BOOLEAN RecordFitsAfterReclaim(UINT64 StoreBase, BOOLEAN Volatile, UINT64 DropRecord, const UINT8 *NewRecord,
                               UINTN NewRecordLength) {
  if (StoreBase == 0 || gModule.State == NULL) return FALSE;
  if (NewRecord != NULL && !IsWellFormedNewRecord(NewRecord, NewRecordLength)) return FALSE;
  const UINT64 kept = CompactedLength(StoreBase, DropRecord, NewRecord);
  const UINT64 room = RecordRoom(StoreBase, Volatile);
  return kept <= room && NewRecordLength <= room - kept ? TRUE : FALSE;
}

VOID CompactRecords(UINT64 StoreBase, UINT8 *Destination, UINTN *Compacted, UINT64 DropRecord) {
  if (Compacted == NULL) return;
  *Compacted = 0;
  if (StoreBase == 0 || Destination == NULL || gModule.State == NULL) return;
  const UINT64 limit = StoreLimit(gModule.State, StoreBase);
  const UINT64 capacity = limit > STORE_HEADER_SIZE ? limit - STORE_HEADER_SIZE : 0;
  *Compacted = Compact(PlanCompaction(StoreBase, DropRecord, NULL), Destination, capacity);
}

EFI_STATUS WriteBlocks(EFI_LBA Lba, UINTN Offset, const UINT8 *Buffer, UINTN Length) {
  const DriverState *state = gModule.State;
  if (state == NULL || Buffer == NULL) return EFI_INVALID_PARAMETER;
  const UINT64 blockSize = state->BlockSize;
  if (blockSize == 0 || state->NvAreaLength < STORE_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  // The area's length behind its header: no piece reaches past it.
  const UINT64 limit = state->NvAreaLength - STORE_HEADER_SIZE;
  if (Length > limit) return EFI_INVALID_PARAMETER;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = NULL;
  EFI_STATUS status = GetFvbInstance(state->FvbInstance, &fvb);
  if (EFI_ERROR(status)) return status;

  // A start at or past its block's end begins in a later block.
  Lba += Offset / blockSize;
  Offset %= blockSize;
  // Only the data is programmed, one piece per block it touches: every
  // caller has just erased the whole area, so the bytes behind the data
  // already read 0xFF, and programming 0xFF there would change no bit while
  // wearing the flash and lengthening the window a power loss can hit. The
  // data lies inside the area, so this only bounds a loop that always ends
  // sooner: an area that starts inside a block and whose length is not a
  // multiple of the block size spans two blocks more than its whole blocks.
  const UINT64 maxPieces = limit / blockSize + 2;
  UINT64 written = 0;
  for (UINT64 piece = 0; piece < maxPieces && written < Length; ++piece) {
    UINT64 count = blockSize - Offset;
    if (count > Length - written) count = Length - written;
    status = GetFvbInstance(state->FvbInstance, &fvb);
    if (EFI_ERROR(status)) return status;
    UINTN done = count;
    status = fvb->Write(fvb, Lba, Offset, &done, const_cast<UINT8 *>(Buffer + written));
    if (EFI_ERROR(status)) return status;
    // A short count would shift every later byte into the wrong place.
    if (done != count) return EFI_DEVICE_ERROR;
    written += count;
    ++Lba;
    Offset = 0;
  }
  return EFI_SUCCESS;
}

namespace {

// Erases the whole area in two erases: first exactly its 16 header bytes,
// then everything behind them. A part may tear an erase any way it likes
// (erase some bytes, leave others, zero some first), and an area whose header
// came through such a tear whole would be taken for the complete store it was
// above records that are gone. Erased on their own first, the header bytes
// either still read as they did, and then no record has been touched yet, or
// they do not, and then the area no longer reads complete.
EFI_STATUS EraseArea(const DriverState *State, const AreaPlace &Place) {
  EFI_STATUS status = EraseFlashRange(State->FvbInstance, Place.StartLba, Place.StartOffset, Place.StartLba,
                                      Place.StartOffset + STORE_HEADER_SIZE - 1);
  if (EFI_ERROR(status)) return status;
  // The header lies in the area's first block; the rest may begin in the next.
  EFI_LBA lba = Place.StartLba;
  UINT64 offset = Place.StartOffset + STORE_HEADER_SIZE;
  if (State->BlockSize != 0 && offset >= State->BlockSize) {
    lba += offset / State->BlockSize;
    offset %= State->BlockSize;
  }
  // An area of nothing but its header has nothing more to erase.
  if (lba > Place.EndLba || (lba == Place.EndLba && offset > Place.EndOffset)) return EFI_SUCCESS;
  return EraseFlashRange(State->FvbInstance, lba, static_cast<UINTN>(offset), Place.EndLba, Place.EndOffset);
}

}  // namespace

EFI_STATUS RewriteStoreArea(UINTN Area, const UINT8 *Records, UINTN Length) {
  const DriverState *state = gModule.State;
  AreaPlace place;
  if (state == NULL || !AreaPlaceOf(state, Area, &place)) return EFI_INVALID_PARAMETER;
  if (Area == BackupArea) CheckBackupCopy(state);
  UINT8 header[STORE_HEADER_SIZE];
  BuildRewriteHeader(place.Base, header);
  EFI_STATUS status = EraseArea(state, place);
  if (EFI_ERROR(status)) return status;
  status = WriteFvbExact(state->FvbInstance, place.StartLba, place.StartOffset, header, STORE_HEADER_SIZE);
  if (EFI_ERROR(status)) return status;
  status = WriteBlocks(place.StartLba, place.StartOffset + STORE_HEADER_SIZE, Records, Length);
  if (EFI_ERROR(status)) return status;
  // The records are complete: clear the unfinished mark, a single program of
  // the Flags byte as it now reads in flash.
  const UINT8 flags = static_cast<UINT8>(AsBytes(place.Base)[HEADER_FLAGS_OFFSET] & ~STORE_FLAG_REWRITE_UNFINISHED);
  status = WriteFvbExact(state->FvbInstance, place.StartLba, place.StartOffset + HEADER_FLAGS_OFFSET, &flags, 1);
  // The area's commit point: a part that answers an error for the program it
  // did leaves the area complete, and the start-up goes by the byte.
  if (EFI_ERROR(status) && AsBytes(place.Base)[HEADER_FLAGS_OFFSET] == flags) return EFI_SUCCESS;
  return status;
}

EFI_STATUS RewriteStoreViaBackup(const UINT8 *Records, UINTN Length) {
  const DriverState *state = gModule.State;
  if (state == NULL) return EFI_INVALID_PARAMETER;
  if (MainStoreWritesRefused()) return EFI_DEVICE_ERROR;
  EFI_STATUS status = CheckRewriteLayout(state);
  if (EFI_ERROR(status)) return status;
  if (Records == NULL || Length > state->NvAreaLength - STORE_HEADER_SIZE) return EFI_INVALID_PARAMETER;

  // BackupArea first: once its unfinished mark is cleared it holds a complete
  // copy, and only then is MainStore erased.
  status = RewriteStoreArea(BackupArea, Records, Length);
  if (!EFI_ERROR(status)) status = RewriteStoreArea(MainStore, Records, Length);
  // Flash was touched and the rewrite did not finish: what the areas hold is
  // for the next start-up's recovery to sort out, not for more appends.
  if (EFI_ERROR(status)) RefuseMainStoreWrites();
  return status;
}

EFI_STATUS ReclaimStore(UINT64 StoreBase, UINT64 *LastOffset, BOOLEAN Volatile, UINT64 DropRecord,
                        const UINT8 *NewRecord, UINTN NewRecordLength) {
  DriverState *state = gModule.State;
  if (state == NULL || LastOffset == NULL || StoreBase == 0) return EFI_INVALID_PARAMETER;
  if (!IsWellFormedNewRecord(NewRecord, NewRecordLength)) return EFI_INVALID_PARAMETER;
  if (StoreBase != (Volatile ? AsAddress(state->VolatileBase) : state->NvBase)) return EFI_INVALID_PARAMETER;
  // No reclaim once ExitBootServices has begun: the work buffer comes from
  // boot services, and the store must not be erased under the OS.
  if (!ReclaimMayRunNow()) return EFI_OUT_OF_RESOURCES;
  if (!Volatile) {
    if (MainStoreWritesRefused()) return EFI_DEVICE_ERROR;
    const EFI_STATUS layout = CheckRewriteLayout(state);
    if (EFI_ERROR(layout)) return layout;
  }
  const StoreSpan span = StoreSpanAt(state, StoreBase);
  const UINT64 storeSize = AsAddress(span.End) - AsAddress(span.Base);
  if (storeSize < STORE_HEADER_SIZE) return EFI_VOLUME_CORRUPTED;

  // The records move: no position remembered before stays valid.
  NoteStoreChange();
  StartMeasurement(RECLAIM_TOKEN);
  EFI_STATUS status = EFI_SUCCESS;
  const Compaction plan = PlanCompaction(StoreBase, DropRecord, NewRecord);
  const UINT64 room = RecordRoom(StoreBase, Volatile);
  const UINT64 kept = Compact(plan, NULL, 0);
  if (kept > room || NewRecordLength > room - kept) {
    EndMeasurement(RECLAIM_TOKEN);
    return EFI_OUT_OF_RESOURCES;
  }

  // The work buffer holds the whole store's records: for the volatile store
  // that is its 65536 bytes less the header, whatever the flash area's length.
  const UINTN bufferSize = Volatile ? VOLATILE_STORE_SIZE - STORE_HEADER_SIZE : state->NvAreaLength;
  VOID *buffer = NULL;
  if (gModule.BootServices == NULL) {
    EndMeasurement(RECLAIM_TOKEN);
    return EFI_OUT_OF_RESOURCES;
  }
  status = gModule.BootServices->AllocatePool(EfiBootServicesData, bufferSize, &buffer);
  if (EFI_ERROR(status) || buffer == NULL) {
    EndMeasurement(RECLAIM_TOKEN);
    return EFI_ERROR(status) ? status : EFI_OUT_OF_RESOURCES;
  }
  // Once MainStore is erased, a rewrite of it that fails twice leaves the
  // services only BackupArea's copy to read, in runtime pool. That pool is
  // set aside now, before anything is erased: found missing then, the call
  // could answer neither an error (BackupArea's new records are in force at
  // the next start-up) nor success (no variable could be read until then).
  VOID *spare = NULL;
  if (!Volatile) {
    status = gModule.BootServices->AllocatePool(EfiRuntimeServicesData, state->NvAreaLength, &spare);
    if (EFI_ERROR(status) || spare == NULL) {
      gModule.BootServices->FreePool(buffer);
      EndMeasurement(RECLAIM_TOKEN);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  UINT8 *work = static_cast<UINT8 *>(buffer);
  SetMem(work, bufferSize, 0xFF);
  UINT64 total = Compact(plan, work, bufferSize);
  if (NewRecord != NULL) {
    CopyMem(work + total, NewRecord, NewRecordLength);
    work[total + offsetof(RecordHeader, State)] = RECORD_ADDED;
    total += NewRecordLength;
  }

  if (Volatile) {
    UINT8 *store = state->VolatileBase;
    SetMem(store + STORE_HEADER_SIZE, storeSize - STORE_HEADER_SIZE, 0xFF);
    CopyMem(store + STORE_HEADER_SIZE, work, total);
    *LastOffset = STORE_HEADER_SIZE + total;
  } else {
    status = RewriteMainStore(work, total, static_cast<UINT8 *>(spare), LastOffset, storeSize);
  }

  gModule.BootServices->FreePool(buffer);
  EndMeasurement(RECLAIM_TOKEN);
  return status;
}
