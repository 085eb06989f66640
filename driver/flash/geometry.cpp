/*
 * Turns memory-mapped flash addresses into block numbers and offsets, using the volume headers
 * that the FVB handles lead to. ReadVolumeGeometry takes a snapshot of one header and the placing
 * functions work from it; LocateBlock and BlockMapEnd also read the block map itself again, so the
 * volume must stay readable at its base. AddressToLba finds the volume through the boot services
 * and places the address with UniformPosition. ComputeFlashRanges needs gModule.State with both
 * bases and NvAreaLength filled in beforehand, and stores four such positions there.
 */
#include "driver/flash/geometry.h"

#include "driver/base/mem.h"

namespace {

// The volume base of the FVB interface on Handle.
EFI_STATUS VolumeOfHandle(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Handle, UINT64 *Base) {
  VOID *interface = NULL;
  EFI_STATUS status = BootServices->HandleProtocol(Handle, &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, &interface);
  if (EFI_ERROR(status)) return status;
  if (interface == NULL) return EFI_NOT_FOUND;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *>(interface);
  EFI_PHYSICAL_ADDRESS base = 0;
  status = fvb->GetPhysicalAddress(fvb, &base);
  if (EFI_ERROR(status)) return status;
  *Base = base;
  return EFI_SUCCESS;
}

// Sums that may not wrap: a range that would run past the top of the
// address space simply ends there.
UINT64 SaturatingAdd(UINT64 Left, UINT64 Right) {
  const UINT64 sum = Left + Right;
  // An unsigned sum is below its operand exactly when it wrapped: 0xFFFFFFFFFFFFF000 + 0x2000
  // gives 0x1000, so the result becomes all ones.
  return sum < Left ? ~0ULL : sum;
}

// Does not check Index: callers keep it below EntryCount, or below room while the entries are
// being counted.
const UINT8 *BlockMapEntry(const VolumeGeometry &Volume, UINTN Index) {
  return AsBytes(Volume.Base) + FV_HEADER_BLOCKMAP_OFFSET + Index * sizeof(EFI_FV_BLOCK_MAP_ENTRY);
}

}  // namespace

VolumeGeometry ReadVolumeGeometry(UINT64 Base) {
  VolumeGeometry volume;
  const UINT8 *header = AsBytes(Base);
  volume.Base = Base;
  volume.FvLength = ReadUnaligned64(header + FV_HEADER_FVLENGTH_OFFSET);
  volume.HeaderLength = ReadUnaligned16(header + FV_HEADER_HEADERLENGTH_OFFSET);
  volume.NumBlocks = ReadUnaligned32(header + FV_HEADER_BLOCKMAP_OFFSET);
  volume.BlockLength = ReadUnaligned32(header + FV_HEADER_BLOCKMAP_OFFSET + 4);
  // Entries are read up to the terminating zero pair, and never past the
  // header's own length, so a header without a terminator cannot send a walk
  // through the volume.
  const UINTN room = volume.HeaderLength > FV_HEADER_BLOCKMAP_OFFSET
                         ? (volume.HeaderLength - FV_HEADER_BLOCKMAP_OFFSET) / sizeof(EFI_FV_BLOCK_MAP_ENTRY)
                         : 0;
  volume.EntryCount = 0;
  // The room test comes first, so no entry beyond the header is read. Only the block count is
  // tested: an entry of zero blocks ends the map whatever its length. With 20 bytes left after the
  // map's offset, room is 20 / 8 = 2 entries.
  while (volume.EntryCount < room && ReadUnaligned32(BlockMapEntry(volume, volume.EntryCount)) != 0) {
    ++volume.EntryCount;
  }
  return volume;
}

BOOLEAN VolumeHolds(const VolumeGeometry &Volume, UINT64 Address) {
  // Subtracting after the lower bound is checked cannot wrap, whereas Base + FvLength could for a
  // volume ending at the top of the address space.
  return Address >= Volume.Base && Address - Volume.Base < Volume.FvLength ? TRUE : FALSE;
}

BOOLEAN UniformPosition(const VolumeGeometry &Volume, UINT64 Address, EFI_LBA *Lba, UINT64 *Offset) {
  if (!VolumeHolds(Volume, Address)) return FALSE;
  if (Volume.FvLength <= Volume.HeaderLength || Volume.NumBlocks == 0) return FALSE;
  // Zero-length blocks hold no address.
  if (Volume.BlockLength == 0) return FALSE;
  // Whole 64-bit arithmetic: a first entry of 4 GiB or more is placed
  // correctly instead of wrapping into a wrong block.
  const UINT64 index = (Address - Volume.Base) / Volume.BlockLength;
  // The volume may be longer than its first entry describes. With Base 0xFF000000 and 0x1000-byte
  // blocks, 0xFF002345 gives block 2, offset 0x345; with NumBlocks 2 it is refused.
  if (index >= Volume.NumBlocks) return FALSE;
  *Lba = index;
  *Offset = (Address - Volume.Base) - index * Volume.BlockLength;
  return TRUE;
}

BOOLEAN LocateBlock(const VolumeGeometry &Volume, UINT64 Address, EFI_LBA *Lba, UINT64 *BlockStart,
                    UINT64 *BlockLength) {
  UINT64 entryStart = Volume.Base;
  EFI_LBA firstLba = 0;
  for (UINTN i = 0; i < Volume.EntryCount; ++i) {
    const UINT32 numBlocks = ReadUnaligned32(BlockMapEntry(Volume, i));
    const UINT64 length = ReadUnaligned32(BlockMapEntry(Volume, i) + 4);
    const UINT64 span = static_cast<UINT64>(numBlocks) * length;
    // Example: base 0x100000 with entries 8 x 0x2000 and 4 x 0x10000. For 0x125000 the first entry
    // ends at 0x110000, so the second gives index 1: block 9, starting at 0x120000.
    if (length != 0 && Address >= entryStart && Address - entryStart < span) {
      const UINT64 index = (Address - entryStart) / length;
      *Lba = firstLba + index;
      *BlockStart = entryStart + index * length;
      *BlockLength = length;
      return TRUE;
    }
    entryStart = SaturatingAdd(entryStart, span);
    // Blocks of a zero-length entry cover no addresses but still count in the numbering.
    firstLba += numBlocks;
  }
  return FALSE;
}

UINT64 BlockMapEnd(const VolumeGeometry &Volume) {
  UINT64 end = Volume.Base;
  for (UINTN i = 0; i < Volume.EntryCount; ++i) {
    const UINT64 span =
        static_cast<UINT64>(ReadUnaligned32(BlockMapEntry(Volume, i))) * ReadUnaligned32(BlockMapEntry(Volume, i) + 4);
    end = SaturatingAdd(end, span);
  }
  return end;
}

EFI_STATUS AddressToLba(UINT64 Address, EFI_LBA *Lba, UINTN *Offset) {
  if (Lba == NULL || Offset == NULL) return EFI_INVALID_PARAMETER;
  *Lba = FLASH_POSITION_NONE_LBA;
  *Offset = 0;
  EFI_BOOT_SERVICES *bs = gModule.BootServices;
  if (bs == NULL || gModule.AtRuntime) return EFI_UNSUPPORTED;

  UINTN handleCount = 0;
  EFI_HANDLE *handles = NULL;
  if (EFI_ERROR(
          bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, NULL, &handleCount, &handles))) {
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
    if (VolumeHolds(ReadVolumeGeometry(base), Address)) {
      chosen = handles[i];
      found = TRUE;
      break;
    }
  }
  // The chosen handle was copied out of the list, so the list can go back to the pool here, on
  // success and failure alike.
  if (handles != NULL) bs->FreePool(handles);
  if (!found) return EFI_NOT_FOUND;

  UINT64 base = 0;
  const EFI_STATUS status = VolumeOfHandle(bs, chosen, &base);
  if (EFI_ERROR(status)) return status;

  EFI_LBA lba = 0;
  UINT64 offset = 0;
  if (!UniformPosition(ReadVolumeGeometry(base), Address, &lba, &offset)) return EFI_ABORTED;
  *Lba = lba;
  *Offset = static_cast<UINTN>(offset);
  return EFI_SUCCESS;
}

VOID ComputeFlashRanges() {
  DriverState *state = gModule.State;
  if (state == NULL) return;
  EFI_LBA lba;
  UINTN offset;
  // The status can be ignored because AddressToLba resets both outputs before it searches, so a
  // failure never leaves the previous position in them.
  AddressToLba(state->NvBase, &lba, &offset);
  state->MainStartLba = lba;
  state->MainStartOffset = offset;
  // The end is the last byte itself, not one past it: 0x10000 bytes at 0xFF000000 end at
  // 0xFF00FFFF. One past could fall in another volume.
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
