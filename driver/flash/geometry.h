// Flash positions. The flash areas are known by their memory-mapped addresses,
// while FVB Write and the custom-range erase address flash as a block number
// (LBA) within a firmware volume plus an offset within that block. The
// positions of the first and last byte of MainStore and of BackupArea are
// translated once at start-up and kept in DriverState; formatting, recovery
// and reclaim write and erase through those positions only.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// What a failed translation leaves in its outputs.
inline constexpr EFI_LBA FLASH_POSITION_NONE_LBA = 0xFFFFFFFFFFFFFFFFULL;

// The driver's one model of a firmware volume, read from the volume header at
// its base: FvLength, HeaderLength and the block map. Everything that places
// an address in a volume goes through it.
//
// Two readings of the block map exist, for two different jobs:
//   - the flash positions of the two areas (AddressToLba, the layout check,
//     every erase and rewrite) count blocks of the first BlockMap entry only,
//     taken to be uniform: a rewrite works in BlockSize pieces;
//   - a single FVB Write (the store writer) must end at its block's end, so
//     it follows every entry of the map, block numbers running on through
//     the entries, as the FVB protocol numbers them.
// For a volume of one entry the two agree byte for byte.
struct VolumeGeometry {
  UINT64 Base;
  UINT64 FvLength;
  UINT16 HeaderLength;
  UINT32 NumBlocks;    // BlockMap[0].NumBlocks
  UINT32 BlockLength;  // BlockMap[0].Length
  UINTN EntryCount;    // entries before the terminating zero pair, within HeaderLength
};

// Reads the geometry of the volume whose header lies at Base.
VolumeGeometry ReadVolumeGeometry(UINT64 Base);

// The one rule for "the volume holds Address": Base <= Address < Base +
// FvLength. The byte at Base + FvLength is the first byte after the volume
// (often the base of the next one), never part of it.
BOOLEAN VolumeHolds(const VolumeGeometry &Volume, UINT64 Address);

// The position of Address counted in the uniform blocks of the first BlockMap
// entry. FALSE (outputs untouched) when the volume does not hold Address, its
// FvLength is not above its HeaderLength, the first entry has no blocks or
// zero-length blocks, or Address lies beyond that entry's blocks.
BOOLEAN UniformPosition(const VolumeGeometry &Volume, UINT64 Address, EFI_LBA *Lba, UINT64 *Offset);

// The block of the full block map that holds Address: its number (counted
// through every entry), its first byte and its length. FALSE when no entry
// describes Address.
BOOLEAN LocateBlock(const VolumeGeometry &Volume, UINT64 Address, EFI_LBA *Lba, UINT64 *BlockStart,
                    UINT64 *BlockLength);

// One past the last byte the block map describes (saturating at the top of
// the address space).
UINT64 BlockMapEnd(const VolumeGeometry &Volume);

// Translates the flash address Address into (*Lba, *Offset) within the first
// firmware volume, in the firmware's handle order, that holds it
// (VolumeHolds: the byte at base + FvLength belongs to the next volume).
// The volume is taken to be NumBlocks blocks of Length bytes as its first
// BlockMap entry says; block 0 starts at the volume's base.
//
// The outputs are first set to (FLASH_POSITION_NONE_LBA, 0) and stay so on
// any failure. Runs before ExitBootServices only: it searches the FVB handles
// through the boot services, not FvbTable.
//
// Returns:
//   EFI_SUCCESS            the position of Address
//   EFI_INVALID_PARAMETER  Lba or Offset is NULL
//   EFI_UNSUPPORTED        no boot services (after ExitBootServices)
//   EFI_NOT_FOUND          no FVB handle, a HandleProtocol failure during the
//                          search, or no volume holds Address
//   the status of the second HandleProtocol or GetPhysicalAddress of the
//                          chosen volume when it fails
//   EFI_ABORTED            the chosen volume cannot place Address
//                          (UniformPosition fails)
EFI_STATUS AddressToLba(UINT64 Address, EFI_LBA *Lba, UINTN *Offset);

// Records in gModule.State the positions of the first and the last byte of
// MainStore (NvBase, NvAreaLength bytes) and of BackupArea (BackupBase, as
// long). A translation that fails stores (FLASH_POSITION_NONE_LBA, 0), which
// the flash operations on that area then hand to the FVB calls, and which
// they refuse. Reports nothing.
VOID ComputeFlashRanges();
