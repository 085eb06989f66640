#include "driver/store/area_layout.h"

#include "driver/base/mem.h"
#include "driver/flash/fvb_table.h"
#include "driver/flash/geometry.h"
#include "driver/store/store_format.h"

namespace {

// [Base, Base + Length) lies inside [Start, Start + Span), computed without
// forming any end that could wrap.
BOOLEAN RangeInside(UINT64 Base, UINT64 Length, UINT64 Start, UINT64 Span) {
  if (Base < Start) return FALSE;
  const UINT64 offset = Base - Start;
  return offset <= Span && Length <= Span - offset ? TRUE : FALSE;
}

BOOLEAN PositionIs(const VolumeGeometry &Volume, UINT64 Address, EFI_LBA Lba, UINT64 Offset) {
  EFI_LBA lba = FLASH_POSITION_NONE_LBA;
  UINT64 offset = 0;
  if (Lba == FLASH_POSITION_NONE_LBA || !UniformPosition(Volume, Address, &lba, &offset)) return FALSE;
  return lba == Lba && offset == Offset ? TRUE : FALSE;
}

}  // namespace

BOOLEAN AreaPlaceOf(const DriverState *State, UINTN Area, AreaPlace *Place) {
  if (Area == MainStore) {
    *Place = {State->NvBase, State->MainStartLba, static_cast<UINTN>(State->MainStartOffset), State->MainEndLba,
              static_cast<UINTN>(State->MainEndOffset)};
    return TRUE;
  }
  if (Area == BackupArea) {
    *Place = {State->BackupBase, State->BackupStartLba, static_cast<UINTN>(State->BackupStartOffset),
              State->BackupEndLba, static_cast<UINTN>(State->BackupEndOffset)};
    return TRUE;
  }
  return FALSE;
}

EFI_STATUS CheckAreaLayout(const DriverState *State, UINTN Area) {
  AreaPlace place;
  if (State == NULL || !AreaPlaceOf(State, Area, &place)) return EFI_INVALID_PARAMETER;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = NULL;
  if (EFI_ERROR(GetFvbInstance(State->FvbInstance, &fvb))) return EFI_INVALID_PARAMETER;
  if (fvb == NULL || fvb->GetPhysicalAddress == NULL) return EFI_UNSUPPORTED;
  EFI_PHYSICAL_ADDRESS base = 0;
  const EFI_STATUS status = fvb->GetPhysicalAddress(fvb, &base);
  // A warning is no address either: only a plain success is trusted.
  if (status != EFI_SUCCESS) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  if (base == 0) return EFI_DEVICE_ERROR;
  const VolumeGeometry volume = ReadVolumeGeometry(base);

  const UINT64 length = State->NvAreaLength;
  if (State->BlockSize < STORE_HEADER_SIZE || State->BlockSize != volume.BlockLength) return EFI_UNSUPPORTED;
  if (length <= STORE_HEADER_SIZE) return EFI_UNSUPPORTED;
  if (volume.HeaderLength > volume.FvLength) return EFI_UNSUPPORTED;
  // Inside the volume, behind its header.
  if (!RangeInside(place.Base, length, volume.Base + volume.HeaderLength, volume.FvLength - volume.HeaderLength)) {
    return EFI_UNSUPPORTED;
  }
  // The positions every erase and rewrite goes through must name this
  // volume's blocks; a position that was not found would be handed to the
  // instance as it is.
  if (!PositionIs(volume, place.Base, place.StartLba, place.StartOffset) ||
      !PositionIs(volume, place.Base + length - 1, place.EndLba, place.EndOffset)) {
    return EFI_UNSUPPORTED;
  }
  // The header-only erase and every header write stay inside one block.
  if (place.StartOffset > State->BlockSize - STORE_HEADER_SIZE) return EFI_UNSUPPORTED;
  // Erasing this area must never touch the other: a reclaim erases one while
  // the other holds the only complete copy. The area was found inside the
  // volume, so its end does not wrap; the other's end saturates.
  const UINT64 other = Area == MainStore ? State->BackupBase : State->NvBase;
  const UINT64 otherEnd = other + length < other ? ~0ULL : other + length;
  if (place.Base < otherEnd && other < place.Base + length) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS CheckStoreLayout(const DriverState *State) {
  EFI_STATUS status = CheckAreaLayout(State, MainStore);
  if (EFI_ERROR(status)) return status;
  return CheckAreaLayout(State, BackupArea);
}
