// The one way record bytes reach a store while the driver serves requests:
// into the volatile store by a memory copy, into MainStore through the FVB
// instance that holds the flash areas. Flash writes are split at block
// boundaries here, because an FVB Write never crosses a block, and before
// ExitBootServices every byte written to flash is also copied into the
// FlashMirror, from which lookups read MainStore.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// Where a write goes, and what its Address is.
enum StoreWriteMode : UINT8 {
  // Into the volatile store; Address is an offset from State->VolatileBase.
  WRITE_VOLATILE_AT_OFFSET,
  // Into the volatile store; Address is a pointer into the store.
  WRITE_VOLATILE_AT_ADDRESS,
  // Into MainStore's flash; Address is an offset from State->NvBase.
  WRITE_MAIN_STORE_AT_OFFSET,
  // Into flash (MainStore or BackupArea); Address is a flash address.
  WRITE_FLASH_AT_ADDRESS,
};

// Writes Size bytes from Buffer (a 32-bit count: larger arguments keep only
// their low 32 bits, as the callers' record sizes never exceed it), as Mode
// says. A volatile write does not use Instance; a flash write goes through
// FvbTable entry Instance (callers pass State->FvbInstance).
//
// Returns:
//   EFI_SUCCESS            every byte written (a zero-length write inside its
//                          store writes nothing and succeeds)
//   EFI_INVALID_PARAMETER  volatile: the target lies before the store, or its
//                          end reaches the store's end (the store's last byte
//                          is never written); flash: Instance at or beyond
//                          FvbCount, the target lies before the volume or
//                          at or past its end, its end runs past the volume's
//                          end (a write may end on the volume's last byte), or
//                          the block map does not cover it; nothing written in
//                          any of these cases
//   EFI_DEVICE_ERROR       flash: MainStore's condition refuses its writes
//                          in this boot (MainStoreWritesRefused: its layout
//                          is not known, or BackupArea's copy is served);
//                          nothing written. Also a Write that claims success
//                          for fewer bytes than asked.
//   the GetPhysicalAddress status when the volume cannot be located
//   the status of a failing Write; pieces before it stay written
//
// FlashMirror: before ExitBootServices and when State->MirrorBase is not 0,
// each piece's bytes, as many as Write reported, are copied to the mirror;
// after a Write that failed, the piece's bytes as flash now holds them, so
// the mirror shows what the flash holds. Only bytes inside MainStore or BackupArea are copied: the mirror
// holds no other area of the driver's, and an address outside them may lie
// outside the mirror.
EFI_STATUS WriteStore(DriverState *State, StoreWriteMode Mode, UINTN Instance, UINT64 Address, UINT32 Size,
                      const VOID *Buffer);

// Copies Length bytes into the FlashMirror at the copy of flash address
// FlashAddress, keeping only the bytes that lie inside MainStore or
// BackupArea (BackupArea's only while gModule.BackupOutsideMirror and
// gModule.BackupCopyUnchecked are both clear). Does nothing at runtime or
// without a mirror. The reclaim uses it to bring the mirror in line with the
// areas it rewrote.
VOID UpdateFlashMirror(const DriverState *State, UINT64 FlashAddress, const VOID *Source, UINT64 Length);

// The start-up proves MainStore's copy in the mirror before it uses the
// mirror, but leaves BackupArea's copy unchecked (gModule.BackupCopyUnchecked)
// until BackupArea first changes: every erase or program of BackupArea's
// bytes calls this first, while flash still holds what the copy must equal.
// The first call compares the copy with flash (IsFlashCopy) and clears the
// flag; a copy that is no copy sets gModule.BackupOutsideMirror, so that none
// of BackupArea's bytes are ever copied into the mirror. Later calls, and
// calls after ExitBootServices, do nothing. WriteStore calls it for every
// write that reaches into BackupArea.
VOID CheckBackupCopy(const DriverState *State);
