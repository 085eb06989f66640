#include "driver/store/store_writer.h"

#include "driver/base/mem.h"
#include "driver/base/memory_map.h"
#include "driver/flash/fvb_table.h"
#include "driver/flash/geometry.h"
#include "driver/store/store_condition.h"
#include "driver/store/store_format.h"

namespace {

// Sums that may not wrap: an address range that would run past the top of the
// address space simply ends there.
UINT64 SaturatingAdd(UINT64 Left, UINT64 Right) {
  const UINT64 sum = Left + Right;
  return sum < Left ? ~0ULL : sum;
}

// Copies the part of [Address, Address + Length) that lies inside
// [AreaBase, AreaBase + AreaLength) to its mirror copy.
VOID MirrorArea(const DriverState *State, UINT64 Address, const UINT8 *Source, UINT64 Length, UINT64 AreaBase,
                UINT64 AreaLength) {
  UINT64 from = Address > AreaBase ? Address : AreaBase;
  const UINT64 end = SaturatingAdd(Address, Length);
  const UINT64 areaEnd = SaturatingAdd(AreaBase, AreaLength);
  const UINT64 to = end < areaEnd ? end : areaEnd;
  // The mirror starts with the copy of the window's first byte; nothing below
  // the window has a copy.
  if (from < FLASH_WINDOW_BASE) from = FLASH_WINDOW_BASE;
  if (from >= to) return;
  VOID *copy = reinterpret_cast<VOID *>(static_cast<UINTN>(State->MirrorBase + (from - FLASH_WINDOW_BASE)));
  CopyMem(copy, Source + (from - Address), to - from);
}

EFI_STATUS WriteVolatile(DriverState *State, BOOLEAN ByOffset, UINT64 Address, UINT32 Size, const VOID *Buffer) {
  if (State->VolatileBase == NULL) return EFI_INVALID_PARAMETER;
  const UINT64 start = AsAddress(State->VolatileBase);
  // The header's Size says where the store ends; it can never end past the
  // buffer the store was allocated in.
  UINT64 storeSize = StoreSize(State->VolatileBase);
  if (storeSize > VOLATILE_STORE_SIZE) storeSize = VOLATILE_STORE_SIZE;
  const UINT64 end = start + storeSize;

  if (ByOffset && Address > storeSize) return EFI_INVALID_PARAMETER;
  const UINT64 target = ByOffset ? start + Address : Address;
  if (target < start || target >= end) return EFI_INVALID_PARAMETER;
  // Ending exactly at the store's end is refused as well: the store's last
  // byte stays 0xFF, so a walk always meets an invalid record before the end.
  if (Size >= end - target) return EFI_INVALID_PARAMETER;
  if (Size != 0 && Buffer == NULL) return EFI_INVALID_PARAMETER;
  CopyMem(reinterpret_cast<VOID *>(static_cast<UINTN>(target)), Buffer, Size);
  return EFI_SUCCESS;
}

EFI_STATUS WriteFlash(DriverState *State, BOOLEAN ByOffset, UINTN Instance, UINT64 Address, UINT32 Size,
                      const VOID *Buffer) {
  if (MainStoreWritesRefused()) return EFI_DEVICE_ERROR;

  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = NULL;
  EFI_STATUS status = GetFvbInstance(Instance, &fvb);
  if (EFI_ERROR(status)) return status;
  EFI_PHYSICAL_ADDRESS volume = 0;
  status = fvb->GetPhysicalAddress(fvb, &volume);
  if (EFI_ERROR(status)) return status;

  const VolumeGeometry geometry = ReadVolumeGeometry(volume);
  const UINT64 volumeEnd = SaturatingAdd(volume, geometry.FvLength);
  const UINT64 target = ByOffset ? State->NvBase + Address : Address;
  if (ByOffset && target < State->NvBase) return EFI_INVALID_PARAMETER;  // the offset wrapped
  // A write may end on the volume's last byte: a MainStore that ends with its
  // volume has records that end there, and the fit test of SetVariable and
  // the reclaim both let records reach the area's end.
  if (target >= volumeEnd || Size > volumeEnd - target) return EFI_INVALID_PARAMETER;
  if (target < volume) return EFI_INVALID_PARAMETER;
  if (Size == 0) return EFI_SUCCESS;
  if (Buffer == NULL) return EFI_INVALID_PARAMETER;

  // Refuse a write the block map does not wholly describe before writing
  // any of it: a record cut off part-way is worse than none.
  const UINT64 writeEnd = target + Size;
  if (BlockMapEnd(geometry) < writeEnd) return EFI_INVALID_PARAMETER;

  // A write that reaches into BackupArea: its copy in the mirror is checked
  // before any of its bytes change in flash.
  if (target < SaturatingAdd(State->BackupBase, State->NvAreaLength) && State->BackupBase < writeEnd) {
    CheckBackupCopy(State);
  }

  const UINT8 *source = static_cast<const UINT8 *>(Buffer);
  UINT64 remaining = Size;
  UINT64 at = target;
  for (;;) {
    EFI_LBA lba = 0;
    UINT64 blockStart = 0;
    UINT64 blockLength = 0;
    // Not expected to fail: the block map was found to cover the whole write.
    if (!LocateBlock(geometry, at, &lba, &blockStart, &blockLength)) return EFI_INVALID_PARAMETER;
    const UINT64 blockEnd = blockStart + blockLength;
    // An FVB Write never crosses a block: each piece ends at the end of its
    // block at the latest.
    const BOOLEAN lastPiece = remaining <= blockEnd - at;
    const UINTN asked = lastPiece ? remaining : blockEnd - at;
    UINTN count = asked;
    status = fvb->Write(fvb, lba, at - blockStart, &count, const_cast<UINT8 *>(source));
    // The mirror shows what the flash holds now. After a failed program the
    // count the part reports need not say what landed (a part can fail a
    // program it did in full), so the mirror takes the piece's bytes from
    // flash itself; the window is readable whenever the mirror is in use.
    if (EFI_ERROR(status)) {
      UpdateFlashMirror(State, at, AsBytes(at), asked);
      return status;
    }
    UpdateFlashMirror(State, at, source, count < asked ? count : asked);
    // A part that reports success for fewer bytes than asked has not written
    // the record; the next piece would be misplaced.
    if (count != asked) return EFI_DEVICE_ERROR;
    if (lastPiece) return status;
    source += asked;
    remaining -= asked;
    at = blockEnd;
  }
}

}  // namespace

VOID UpdateFlashMirror(const DriverState *State, UINT64 FlashAddress, const VOID *Source, UINT64 Length) {
  // MainStore may have changed: what the start-up's look at its copy found
  // of the free space no longer holds.
  gModule.MainErasedFrom = 0;
  if (State == NULL || Source == NULL || Length == 0) return;
  // After ExitBootServices the mirror is boot-services memory of the past.
  if (gModule.AtRuntime || State->MirrorBase == 0) return;
  const UINT8 *bytes = static_cast<const UINT8 *>(Source);
  MirrorArea(State, FlashAddress, bytes, Length, State->NvBase, State->NvAreaLength);
  // A copy not yet checked against flash may be no copy at all (memory of
  // the platform's that only the window's length claims): nothing goes in.
  if (!gModule.BackupOutsideMirror && !gModule.BackupCopyUnchecked) {
    MirrorArea(State, FlashAddress, bytes, Length, State->BackupBase, State->NvAreaLength);
  }
}

VOID CheckBackupCopy(const DriverState *State) {
  // After ExitBootServices the mirror is gone and never written again: the
  // flag stays, and with it the copy stays untouched.
  if (!gModule.BackupCopyUnchecked || gModule.AtRuntime || State == NULL) return;
  gModule.BackupCopyUnchecked = FALSE;
  if (State->MirrorBase == 0) return;
  const UINT64 copy = State->MirrorBase + (State->BackupBase - FLASH_WINDOW_BASE);
  if (!IsFlashCopy(copy, State->BackupBase, State->NvAreaLength, NULL)) gModule.BackupOutsideMirror = TRUE;
}

EFI_STATUS WriteStore(DriverState *State, StoreWriteMode Mode, UINTN Instance, UINT64 Address, UINT32 Size,
                      const VOID *Buffer) {
  if (State == NULL) return EFI_INVALID_PARAMETER;
  NoteStoreChange();
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  switch (Mode) {
    case WRITE_VOLATILE_AT_OFFSET: status = WriteVolatile(State, TRUE, Address, Size, Buffer); break;
    case WRITE_VOLATILE_AT_ADDRESS: status = WriteVolatile(State, FALSE, Address, Size, Buffer); break;
    case WRITE_MAIN_STORE_AT_OFFSET: status = WriteFlash(State, TRUE, Instance, Address, Size, Buffer); break;
    case WRITE_FLASH_AT_ADDRESS: status = WriteFlash(State, FALSE, Instance, Address, Size, Buffer); break;
  }
  // Whatever a failed write left behind, the listing no longer takes every
  // live record for its variable's only one.
  if (EFI_ERROR(status)) ForgetSingleLiveCopies();
  return status;
}
