#include "driver/flash/geometry.h"

#include "driver/base/mem.h"

namespace {

// The volume base of the FVB interface on Handle.
EFI_STATUS VolumeOfHandle(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Handle, UINT64 *Base) {
  VOID *interface = NULL;
  EFI_STATUS status =
      BootServices->HandleProtocol(Handle, &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  if (interface == NULL) return EFI_NOT_FOUND;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *>(interface);
  EFI_PHYSICAL_ADDRESS base = 0;
  status = fvb->GetPhysicalAddress(fvb, &base);
  if (EFI_ERROR(status)) return status;
  *Base = base;
  return EFI_SUCCESS;
}

BOOLEAN VolumeHolds(UINT64 Base, UINT64 Address) {
  const UINT64 fvLength = ReadUnaligned64(AsBytes(Base) + FV_HEADER_FVLENGTH_OFFSET);
  if (Address < Base) return FALSE;
  // The end address belongs to the volume too; it is then refused by the
  // block walk, not passed on to a later volume that starts there.
  return Address - Base <= fvLength ? TRUE : FALSE;
}

}  // namespace

EFI_STATUS AddressToLba(UINT64 Address, EFI_LBA *Lba, UINTN *Offset) {
  if (Lba == NULL || Offset == NULL) return EFI_INVALID_PARAMETER;
  *Lba = FLASH_POSITION_NONE_LBA;
  *Offset = 0;
  EFI_BOOT_SERVICES *bs = gModule.BootServices;
  if (bs == NULL || gModule.AtRuntime) return EFI_UNSUPPORTED;

  UINTN handleCount = 0;
  EFI_HANDLE *handles = NULL;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, NULL, &handleCount,
                                       &handles))) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE chosen = NULL;
  BOOLEAN found = FALSE;
  for (UINTN i = 0; i < handleCount; ++i) {
    VOID *interface = NULL;
    // A handle that no longer answers for the protocol ends the search: the
    // handle list no longer describes the firmware's volumes.
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, &interface)) ||
        interface == NULL) {
      break;
    }
    EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *>(interface);
    EFI_PHYSICAL_ADDRESS base = 0;
    if (EFI_ERROR(fvb->GetPhysicalAddress(fvb, &base))) continue;
    if (VolumeHolds(base, Address)) {
      chosen = handles[i];
      found = TRUE;
      break;
    }
  }
  if (handles != NULL) bs->FreePool(handles);
  if (!found) return EFI_NOT_FOUND;

  UINT64 base = 0;
  const EFI_STATUS status = VolumeOfHandle(bs, chosen, &base);
  if (EFI_ERROR(status)) return status;

  const UINT8 *header = AsBytes(base);
  const UINT64 fvLength = ReadUnaligned64(header + FV_HEADER_FVLENGTH_OFFSET);
  const UINT16 headerLength = ReadUnaligned16(header + FV_HEADER_HEADERLENGTH_OFFSET);
  const UINT32 numBlocks = ReadUnaligned32(header + FV_HEADER_BLOCKMAP_OFFSET);
  const UINT64 blockLength = ReadUnaligned32(header + FV_HEADER_BLOCKMAP_OFFSET + 4);
  if (Address < base || Address - base > fvLength) return EFI_ABORTED;
  if (fvLength <= headerLength || numBlocks == 0) return EFI_ABORTED;
  // Zero-length blocks hold no address.
  if (blockLength == 0) return EFI_ABORTED;

  // Whole 64-bit arithmetic: a first entry of 4 GiB or more is placed
  // correctly instead of wrapping into a wrong block.
  const UINT64 index = (Address - base) / blockLength;
  if (index >= numBlocks) return EFI_ABORTED;
  *Lba = index;
  *Offset = (Address - base) - index * blockLength;
  return EFI_SUCCESS;
}

VOID ComputeFlashRanges() {
  DriverState *state = gModule.State;
  if (state == NULL) return;
  EFI_LBA lba;
  UINTN offset;
  AddressToLba(state->NvBase, &lba, &offset);
  state->MainStartLba = lba;
  state->MainStartOffset = offset;
  AddressToLba(state->NvBase + state->NvAreaLength - 1, &lba, &offset);
  state->MainEndLba = lba;
  state->MainEndOffset = offset;
  AddressToLba(state->BackupBase, &lba, &offset);
  state->BackupStartLba = lba;
  state->BackupStartOffset = offset;
  AddressToLba(state->BackupBase + state->NvAreaLength - 1, &lba, &offset);
  state->BackupEndLba = lba;
  state->BackupEndOffset = offset;
}
