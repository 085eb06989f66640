#include "driver/upkeep/recovery.h"

#include "driver/base/mem.h"
#include "driver/flash/fvb_table.h"
#include "driver/flash/geometry.h"
#include "driver/upkeep/reclaim.h"
#include "driver/store/store_format.h"
#include "driver/store/store_writer.h"

namespace {

constexpr UINTN HEADER_FLAGS_OFFSET = offsetof(StoreHeader, Flags);
constexpr UINTN HEADER_VERSION_OFFSET = offsetof(StoreHeader, Version);

// One area as the flash operations address it.
struct AreaPlace {
  UINT64 Base;  // memory-mapped address of its header
  EFI_LBA StartLba;
  UINTN StartOffset;
  EFI_LBA EndLba;
  UINTN EndOffset;
};

// Picks the area's place from the driver state and checks what every erase
// and header write here relies on, before anything touches flash: positions
// that were found, a sane block size and area length, and a header that lies
// inside the area's first block (the header-only erase and the header writes
// stay within one block).
EFI_STATUS LocateArea(UINTN Area, AreaPlace *Place) {
  const DriverState *state = gModule.State;
  if (state == NULL) return EFI_INVALID_PARAMETER;
  if (Area == MainStore) {
    *Place = {state->NvBase, state->MainStartLba, static_cast<UINTN>(state->MainStartOffset), state->MainEndLba,
              static_cast<UINTN>(state->MainEndOffset)};
  } else if (Area == BackupArea) {
    *Place = {state->BackupBase, state->BackupStartLba, static_cast<UINTN>(state->BackupStartOffset),
              state->BackupEndLba, static_cast<UINTN>(state->BackupEndOffset)};
  } else {
    return EFI_INVALID_PARAMETER;
  }
  if (Place->Base == 0 || Place->StartLba == FLASH_POSITION_NONE_LBA || Place->EndLba == FLASH_POSITION_NONE_LBA) {
    return EFI_INVALID_PARAMETER;
  }
  if (state->NvAreaLength <= STORE_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  if (state->BlockSize < STORE_HEADER_SIZE || Place->StartOffset > state->BlockSize - STORE_HEADER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The header of a freshly formatted area.
VOID BuildFreshHeader(UINT8 *Header, UINT8 Flags) {
  WriteUnaligned32(Header + offsetof(StoreHeader, Signature), STORE_SIGNATURE);
  WriteUnaligned32(Header + offsetof(StoreHeader, Size), static_cast<UINT32>(gModule.State->NvAreaLength));
  Header[offsetof(StoreHeader, Format)] = STORE_FORMAT;
  Header[offsetof(StoreHeader, State)] = STORE_STATE_HEALTHY;
  Header[HEADER_FLAGS_OFFSET] = Flags;
  Header[HEADER_VERSION_OFFSET] = STORE_VERSION;
  WriteUnaligned32(Header + offsetof(StoreHeader, Reserved), 0);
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
  if (!EFI_ERROR(status)) status = WriteFvbExact(gModule.State->FvbInstance, Place.StartLba, Place.StartOffset, header, STORE_HEADER_SIZE);
  return status;
}

// Compacts BackupArea into Buffer and writes MainStore from it. Buffer holds
// NvAreaLength - 16 bytes of 0xFF on entry.
EFI_STATUS RebuildMain(const AreaPlace &Main, const AreaPlace &Backup, UINT8 *Buffer) {
  // CompactRecords walks BackupArea only within its NvAreaLength bytes (and
  // its header's Size), so it never fills more than the buffer's
  // NvAreaLength - 16 bytes, whatever BackupArea holds.
  UINTN compacted = 0;
  CompactRecords(Backup.Base, Buffer, &compacted, 0);

  // MainStore keeps its own header, at the current version, with the
  // unfinished mark set until the records are complete. A header that is not
  // healthy would make the rebuilt area unrecognisable, so it is replaced.
  UINT8 header[STORE_HEADER_SIZE];
  CopyMem(header, AsBytes(Main.Base), STORE_HEADER_SIZE);
  if (ClassifyStoreHeader(header) != HeaderHealthy) BuildFreshHeader(header, STORE_FLAGS_IDLE);
  header[HEADER_VERSION_OFFSET] = STORE_VERSION;
  header[HEADER_FLAGS_OFFSET] |= STORE_FLAG_REWRITE_UNFINISHED;

  EFI_STATUS status =
      EraseFlashRange(gModule.State->FvbInstance, Main.StartLba, Main.StartOffset, Main.EndLba, Main.EndOffset);
  if (EFI_ERROR(status)) return status;
  status = WriteFvbExact(gModule.State->FvbInstance, Main.StartLba, Main.StartOffset, header, STORE_HEADER_SIZE);
  if (EFI_ERROR(status)) return status;
  status = WriteBlocks(Main.StartLba, Main.StartOffset + STORE_HEADER_SIZE, Buffer, compacted);
  if (EFI_ERROR(status)) return status;
  // The records are complete: one program of the Flags byte as flash holds it.
  const UINT8 flags = static_cast<UINT8>(AsBytes(Main.Base)[HEADER_FLAGS_OFFSET] & ~STORE_FLAG_REWRITE_UNFINISHED);
  return WriteFvbExact(gModule.State->FvbInstance, Main.StartLba, Main.StartOffset + HEADER_FLAGS_OFFSET, &flags, 1);
}

}  // namespace

EFI_STATUS FormatStore(UINTN Area, UINT8 FlagBits) {
  AreaPlace place;
  EFI_STATUS status = LocateArea(Area, &place);
  if (EFI_ERROR(status)) return status;
  status = FormatPlace(place, FlagBits);
  SyncMirror(place);
  // An empty, complete MainStore has a layout every writer knows again.
  if (!EFI_ERROR(status) && Area == MainStore && (FlagBits & STORE_FLAG_REWRITE_UNFINISHED) == 0) {
    gModule.NvStoreFailed = FALSE;
  }
  return status;
}

EFI_STATUS RewriteStoreHeader(UINTN Area) {
  AreaPlace place;
  EFI_STATUS status = LocateArea(Area, &place);
  if (EFI_ERROR(status)) return status;
  // The unfinished mark survives the rewrite: it is what tells the recovery
  // that this area's records cannot be trusted.
  const UINT8 keep = static_cast<UINT8>(AsBytes(place.Base)[HEADER_FLAGS_OFFSET] & STORE_FLAG_REWRITE_UNFINISHED);
  UINT8 header[STORE_HEADER_SIZE];
  BuildFreshHeader(header, static_cast<UINT8>(STORE_FLAGS_IDLE | keep));
  status = EraseFlashRange(gModule.State->FvbInstance, place.StartLba, place.StartOffset, place.StartLba,
                           place.StartOffset + STORE_HEADER_SIZE - 1);
  if (!EFI_ERROR(status)) status = WriteFvbExact(gModule.State->FvbInstance, place.StartLba, place.StartOffset, header, STORE_HEADER_SIZE);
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

  status = RebuildMain(main, backup, static_cast<UINT8 *>(buffer));

  gModule.BootServices->FreePool(buffer);
  SyncMirror(main);
  if (!EFI_ERROR(status)) gModule.NvStoreFailed = FALSE;
  return status;
}

EFI_STATUS CheckAndRecoverStores() {
  DriverState *state = gModule.State;
  if (state == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;

  // Stage 1: headers.
  const BOOLEAN mainHealthy = ClassifyStoreHeader(AsBytes(state->NvBase)) == HeaderHealthy ? TRUE : FALSE;
  const BOOLEAN backupHealthy = ClassifyStoreHeader(AsBytes(state->BackupBase)) == HeaderHealthy ? TRUE : FALSE;
  if (mainHealthy && !backupHealthy) {
    status = FormatStore(BackupArea, STORE_FLAGS_IDLE);
  } else if (!mainHealthy && backupHealthy) {
    // BackupArea holds the copy: MainStore becomes an empty store marked
    // unfinished, which stage 3 rebuilds from it.
    status = FormatStore(MainStore, STORE_FLAG_REWRITE_UNFINISHED);
  } else if (!mainHealthy && !backupHealthy) {
    status = FormatStore(BackupArea, STORE_FLAGS_IDLE);
    if (!EFI_ERROR(status)) status = FormatStore(MainStore, STORE_FLAGS_IDLE);
  }
  if (EFI_ERROR(status)) return status;

  // Stage 2: versions.
  const UINT8 *mainHeader = AsBytes(state->NvBase);
  if (mainHeader[HEADER_VERSION_OFFSET] != STORE_VERSION && !IsUnfinished(state->NvBase)) {
    // MainStore's records are the complete copy. A header-only rewrite would
    // leave them behind an erased header for a moment, and a power loss then
    // would discard them for BackupArea's older copy; a reclaim writes
    // BackupArea completely first and gives both headers the current version.
    status = ReclaimStore(state->NvBase, &state->NvLastOffset, FALSE, 0, NULL, 0);
    if (EFI_ERROR(status)) return status;
  }
  // BackupArea's header only matters while MainStore still has to be rebuilt
  // from it; then it stays exactly as it is until the rebuild is done.
  if (AsBytes(state->BackupBase)[HEADER_VERSION_OFFSET] != STORE_VERSION && !IsUnfinished(state->NvBase)) {
    status = RewriteStoreHeader(BackupArea);
    if (EFI_ERROR(status)) return status;
  }

  // Stage 3: unfinished rewrites, from the marks as flash now holds them.
  if (!IsUnfinished(state->NvBase)) return EFI_SUCCESS;
  if (!IsUnfinished(state->BackupBase)) return RestoreMainFromBackup();
  status = FormatStore(BackupArea, STORE_FLAGS_IDLE);
  if (EFI_ERROR(status)) return status;
  return FormatStore(MainStore, STORE_FLAGS_IDLE);
}
