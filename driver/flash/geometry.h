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

// Translates the flash address Address into (*Lba, *Offset) within the first
// firmware volume, in the firmware's handle order, whose range
// [base, base + FvLength] holds it (the end address itself counts as inside).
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
//   EFI_ABORTED            the chosen volume cannot place Address: its
//                          FvLength is not above its HeaderLength, its first
//                          BlockMap entry has no blocks or zero-length blocks,
//                          or Address lies beyond that entry's blocks
EFI_STATUS AddressToLba(UINT64 Address, EFI_LBA *Lba, UINTN *Offset);

// Records in gModule.State the positions of the first and the last byte of
// MainStore (NvBase, NvAreaLength bytes) and of BackupArea (BackupBase, as
// long). A translation that fails stores (FLASH_POSITION_NONE_LBA, 0), which
// the flash operations on that area then hand to the FVB calls, and which
// they refuse. Reports nothing.
VOID ComputeFlashRanges();
