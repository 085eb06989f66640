#include "driver/upkeep/recovery.h"

#include "driver/base/mem.h"
#include "driver/flash/fvb_table.h"
#include "driver/flash/geometry.h"
#include "driver/upkeep/reclaim.h"
#include "driver/store/area_layout.h"
#include "driver/store/record_walk.h"
#include "driver/store/store_condition.h"
#include "driver/store/store_format.h"
#include "driver/store/store_view.h"
#include "driver/store/store_writer.h"

namespace {

constexpr UINTN HEADER_FLAGS_OFFSET = offsetof(StoreHeader, Flags);
constexpr UINTN HEADER_VERSION_OFFSET = offsetof(StoreHeader, Version);

// Picks the area's place from the driver state and checks the layout every
// erase and header write here relies on (CheckAreaLayout), before anything
// touches flash.
EFI_STATUS LocateArea(UINTN Area, AreaPlace *Place) {
  const DriverState *state = gModule.State;
  const EFI_STATUS status = CheckAreaLayout(state, Area);
  if (EFI_ERROR(status)) return status;
  AreaPlaceOf(state, Area, Place);
  return EFI_SUCCESS;
}

// The header of a freshly formatted area.
VOID BuildFreshHeader(UINT8 *Header, UINT8 Flags) {
  BuildStoreHeader(Header, static_cast<UINT32>(gModule.State->NvAreaLength), Flags);
}

// Lookups and the boot-time checks read MainStore through the FlashMirror:
// after any change to an area, its copy there takes the flash bytes again.
VOID SyncMirror(const AreaPlace &Place) {
  const DriverState *state = gModule.State;
  UpdateFlashMirror(state, Place.Base, AsBytes(Place.Base), state->NvAreaLength);
}

BOOLEAN IsUnfinished(UINT64 AreaBase) {
  return (AsBytes(AreaBase)[HEADER_FLAGS_OFFSET] & STORE_FLAG_REWRITE_UNFINISHED) != 0 ? TRUE : FALSE;
}

EFI_STATUS FormatPlace(const AreaPlace &Place, UINT8 FlagBits) {
  UINT8 header[STORE_HEADER_SIZE];
  BuildFreshHeader(header, static_cast<UINT8>(STORE_FLAGS_IDLE | FlagBits));
  EFI_STATUS status =
      EraseFlashRange(gModule.State->FvbInstance, Place.StartLba, Place.StartOffset, Place.EndLba, Place.EndOffset);
  if (!EFI_ERROR(status))
    status = WriteFvbExact(gModule.State->FvbInstance, Place.StartLba, Place.StartOffset, header, STORE_HEADER_SIZE);
  return status;
}

// Compacts BackupArea into Buffer and writes MainStore from it with the area
// rewrite the reclaim uses. Buffer holds NvAreaLength - 16 bytes of 0xFF on
// entry.
EFI_STATUS RebuildMain(const AreaPlace &Backup, UINT8 *Buffer) {
  // CompactRecords walks BackupArea only within its NvAreaLength bytes (and
  // its header's Size), so it never fills more than the buffer's
  // NvAreaLength - 16 bytes, whatever BackupArea holds.
  UINTN compacted = 0;
  CompactRecords(Backup.Base, Buffer, &compacted, 0);
  // MainStore keeps its own header, at the current version, with the
  // unfinished mark set until the records are complete.
  return RewriteStoreArea(MainStore, Buffer, compacted);
}

}  // namespace

EFI_STATUS FormatStore(UINTN Area, UINT8 FlagBits) {
  AreaPlace place;
  EFI_STATUS status = LocateArea(Area, &place);
  if (EFI_ERROR(status)) return status;
  if (Area == BackupArea) CheckBackupCopy(gModule.State);
  status = FormatPlace(place, FlagBits);
  SyncMirror(place);
  if (Area != MainStore) return status;
  // An empty, complete MainStore has a layout every writer knows again. One
  // whose format failed may be erased in part or lack its header: records
  // appended there now would sit in a store the next start-up does not take
  // as the store (it rebuilds MainStore from BackupArea), so they would be
  // lost after answering success. Nothing is written to it until then.
  if (EFI_ERROR(status)) {
    RefuseMainStoreWrites();
  } else if ((FlagBits & STORE_FLAG_REWRITE_UNFINISHED) == 0) {
    TrustMainStoreLayoutAgain();
  }
  return status;
}

EFI_STATUS RewriteStoreHeader(UINTN Area) {
  AreaPlace place;
  EFI_STATUS status = LocateArea(Area, &place);
  if (EFI_ERROR(status)) return status;
  if (Area == BackupArea) CheckBackupCopy(gModule.State);
  // The unfinished mark survives the rewrite: it is what tells the recovery
  // that this area's records cannot be trusted.
  const UINT8 keep = static_cast<UINT8>(AsBytes(place.Base)[HEADER_FLAGS_OFFSET] & STORE_FLAG_REWRITE_UNFINISHED);
  UINT8 header[STORE_HEADER_SIZE];
  BuildFreshHeader(header, static_cast<UINT8>(STORE_FLAGS_IDLE | keep));
  status = EraseFlashRange(gModule.State->FvbInstance, place.StartLba, place.StartOffset, place.StartLba,
                           place.StartOffset + STORE_HEADER_SIZE - 1);
  if (!EFI_ERROR(status))
    status = WriteFvbExact(gModule.State->FvbInstance, place.StartLba, place.StartOffset, header, STORE_HEADER_SIZE);
  SyncMirror(place);
  return status;
}

EFI_STATUS RestoreMainFromBackup() {
  AreaPlace main;
  AreaPlace backup;
  EFI_STATUS status = LocateArea(MainStore, &main);
  if (!EFI_ERROR(status)) status = LocateArea(BackupArea, &backup);
  if (EFI_ERROR(status)) return status;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = NULL;
  status = GetFvbInstance(gModule.State->FvbInstance, &fvb);
  if (EFI_ERROR(status)) return status;
  if (gModule.BootServices == NULL) return EFI_OUT_OF_RESOURCES;

  const UINTN bufferSize = static_cast<UINTN>(gModule.State->NvAreaLength - STORE_HEADER_SIZE);
  VOID *buffer = NULL;
  status = gModule.BootServices->AllocatePool(EfiBootServicesData, bufferSize, &buffer);
  if (EFI_ERROR(status) || buffer == NULL) return EFI_OUT_OF_RESOURCES;
  SetMem(buffer, bufferSize, 0xFF);

  status = RebuildMain(backup, static_cast<UINT8 *>(buffer));

  gModule.BootServices->FreePool(buffer);
  SyncMirror(main);
  if (!EFI_ERROR(status)) TrustMainStoreLayoutAgain();
  return status;
}

EFI_STATUS UpgradeMainHeader() {
  DriverState *state = gModule.State;
  AreaPlace main;
  AreaPlace backup;
  EFI_STATUS status = LocateArea(MainStore, &main);
  if (!EFI_ERROR(status)) status = LocateArea(BackupArea, &backup);
  if (EFI_ERROR(status)) return status;
  if (gModule.BootServices == NULL) return EFI_OUT_OF_RESOURCES;

  // BackupArea first takes MainStore's records byte for byte, states and all
  // (a deleted "ResetNVRam" trigger must still act): once it is complete, a
  // power loss while MainStore's header is erased and rewritten leaves a
  // MainStore that is not healthy beside a BackupArea that holds every record,
  // and the next start-up rebuilds MainStore from it.
  const UINTN bufferSize = static_cast<UINTN>(state->NvAreaLength - STORE_HEADER_SIZE);
  VOID *buffer = NULL;
  status = gModule.BootServices->AllocatePool(EfiBootServicesData, bufferSize, &buffer);
  if (EFI_ERROR(status) || buffer == NULL) return EFI_OUT_OF_RESOURCES;
  UINT8 *copy = static_cast<UINT8 *>(buffer);
  SetMem(copy, bufferSize, 0xFF);
  const StoreSpan area = StoreSpanAt(state, main.Base);
  const UINT8 *first = FirstRecord(area);
  const UINTN length = static_cast<UINTN>(WalkEnd(area, first) - first);
  CopyMem(copy, first, length);
  status = RewriteStoreArea(BackupArea, copy, length);
  gModule.BootServices->FreePool(buffer);
  SyncMirror(backup);
  if (EFI_ERROR(status)) return status;
  return RewriteStoreHeader(MainStore);
}

EFI_STATUS CheckAndRecoverStores() {
  DriverState *state = gModule.State;
  if (state == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;

  // Stage 1: headers. A MainStore that is not healthy beside a healthy
  // BackupArea is rebuilt from it in stage 3; the rebuild erases MainStore
  // itself, so it is not formatted first (a power loss during the rebuild
  // leaves MainStore unhealthy or marked unfinished, and the next start-up
  // rebuilds it again).
  const BOOLEAN mainHealthy = ClassifyStoreHeader(AsBytes(state->NvBase)) == HeaderHealthy ? TRUE : FALSE;
  const BOOLEAN backupHealthy = ClassifyStoreHeader(AsBytes(state->BackupBase)) == HeaderHealthy ? TRUE : FALSE;
  // A BackupArea the layout check refuses to write is left as it is: the
  // driver serves MainStore without it, and every write of it (a reclaim)
  // is refused when it comes.
  const BOOLEAN backupWritable = CheckAreaLayout(state, BackupArea) != EFI_UNSUPPORTED ? TRUE : FALSE;
  BOOLEAN rebuildMain = FALSE;
  if (mainHealthy && !backupHealthy) {
    if (backupWritable) status = FormatStore(BackupArea, STORE_FLAGS_IDLE);
    // A complete MainStore is the store whatever became of BackupArea, which
    // holds nothing it needs: a format that failed (a device error) leaves
    // BackupArea not healthy, the next reclaim rewrites it whole, and the next
    // start-up formats it again. Giving up here would make the start-up wipe
    // MainStore's variables.
    if (EFI_ERROR(status) && !IsUnfinished(state->NvBase)) status = EFI_SUCCESS;
  } else if (!mainHealthy && backupHealthy) {
    rebuildMain = TRUE;
  } else if (!mainHealthy && !backupHealthy) {
    if (backupWritable) status = FormatStore(BackupArea, STORE_FLAGS_IDLE);
    if (!EFI_ERROR(status)) status = FormatStore(MainStore, STORE_FLAGS_IDLE);
  }
  if (EFI_ERROR(status)) return status;

  // Stage 2: versions. A complete MainStore of another version gets a new
  // header and nothing else (UpgradeMainHeader). When that cannot be done
  // (no buffer, a failing write) the old header stays, which every service
  // reads alike, and the next start-up tries again; only when MainStore's
  // header did not survive is it rebuilt from the copy BackupArea then holds.
  const UINT8 *mainHeader = AsBytes(state->NvBase);
  if (!rebuildMain && mainHeader[HEADER_VERSION_OFFSET] != STORE_VERSION && !IsUnfinished(state->NvBase)) {
    if (EFI_ERROR(UpgradeMainHeader()) && ClassifyStoreHeader(mainHeader) != HeaderHealthy) rebuildMain = TRUE;
  }
  // BackupArea's header only matters while MainStore still has to be rebuilt
  // from it; then it stays exactly as it is until the rebuild is done. Only a
  // healthy header is rewritten: a fresh header over an area that is not
  // healthy (a format or an upgrade's copy that failed part-way) would make
  // whatever bytes it holds pass for a complete copy. MainStore is complete
  // here, so a rewrite that fails costs nothing but BackupArea's header,
  // which the next start-up formats: it is no failure of the start-up.
  if (backupWritable && !rebuildMain && AsBytes(state->BackupBase)[HEADER_VERSION_OFFSET] != STORE_VERSION &&
      !IsUnfinished(state->NvBase) && ClassifyStoreHeader(AsBytes(state->BackupBase)) == HeaderHealthy) {
    (VOID) RewriteStoreHeader(BackupArea);
  }

  // Stage 3: unfinished rewrites, from the marks as flash now holds them.
  if (!rebuildMain && !IsUnfinished(state->NvBase)) return EFI_SUCCESS;
  if (!IsUnfinished(state->BackupBase)) {
    status = RestoreMainFromBackup();
    // BackupArea holds the only complete copy: it must survive a rebuild
    // that failed, for the next start-up to try again. Until then MainStore
    // takes nothing, and the services read BackupArea's copy: the variables
    // the next start-up will restore.
    if (EFI_ERROR(status)) {
      (VOID) ServeBackupAreaReadOnly(state, NULL);
    }
    return status;
  }
  if (backupWritable) {
    status = FormatStore(BackupArea, STORE_FLAGS_IDLE);
    if (EFI_ERROR(status)) return status;
  }
  return FormatStore(MainStore, STORE_FLAGS_IDLE);
}
