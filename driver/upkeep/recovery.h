// Formatting of the flash areas and the start-up recovery that brings both of
// them into a usable state before anything walks MainStore.
//
// Bit 0 of a store header's Flags marks an area whose records are being
// rewritten: a reclaim sets it on BackupArea, writes the compacted records and
// clears it, and only then does the same to MainStore. Whatever point a power
// loss strikes, one area holds a complete copy, and the marks tell the
// recovery which one.
//
// Every operation here writes flash through the erase of FvbInstance and its
// FVB Write directly. Lookups and the boot-time checks read MainStore through
// the FlashMirror before ExitBootServices, so each operation copies the area
// it changed from flash into the mirror before it returns, whether it
// succeeded or not: the mirror then shows what the flash really holds.
//
// All four run inside the start-up only, on gModule.State, before the
// variable services are published.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"
#include "driver/store/area_layout.h"

// Erases the whole area and writes a fresh header: STORE_SIGNATURE, Size the
// low 32 bits of NvAreaLength, Format 0x5A, State 0xFE, Flags 0xFE | FlagBits,
// Version 1, Reserved 0. The area is then an empty store. FlagBits is 0xFE
// for a complete (empty) store; 1 marks the area unfinished (Flags 0xFF), for
// a MainStore that the recovery is about to rebuild from BackupArea.
//
// A successful format of MainStore without the unfinished mark gives it a
// known layout again (TrustMainStoreLayoutAgain); a format of MainStore that
// fails leaves its layout unknown (RefuseMainStoreWrites: the area may be
// erased in part or lack its header, and the next start-up rebuilds it from
// BackupArea).
//
// Returns:
//   EFI_SUCCESS
//   EFI_INVALID_PARAMETER  no driver state, Area not MainStore or BackupArea,
//                          or FvbInstance at or beyond FvbCount; nothing
//                          erased or written
//   EFI_UNSUPPORTED        a layout CheckAreaLayout refuses (positions not
//                          found, BlockSize not the volume's, an area shorter
//                          than a store header or outside the volume, a header
//                          that would not lie in the area's first block);
//                          nothing erased or written. Also: the instance has
//                          no custom-range erase
//   the GetPhysicalAddress status when the volume cannot be located
//   the erase status (the area partly erased, no header written)
//   the Write status of the header; EFI_DEVICE_ERROR when Write reports
//                          success for fewer than the 16 bytes
EFI_STATUS FormatStore(UINTN Area, UINT8 FlagBits);

// Replaces only the area's 16 header bytes (an erase of exactly those bytes,
// then a Write) with the header FormatStore writes, Flags 0xFE; the records
// behind the header keep their contents. An unfinished mark (Flags bit 0) in
// the old header is kept: dropping it would let a half-rewritten area pass as
// complete.
//
// Returns the statuses listed at FormatStore.
EFI_STATUS RewriteStoreHeader(UINTN Area);

// The start-up recovery, three stages; the first error met is returned at
// once, and the caller then formats BackupArea and MainStore, except after a
// failed rebuild of MainStore (below).
//
//  1. Headers. A MainStore header that is not healthy beside a healthy
//     BackupArea: MainStore is to be rebuilt from BackupArea in stage 3 (the
//     rebuild erases it, once). A BackupArea header that is not healthy is
//     formatted; beside a complete MainStore a format that fails is no
//     failure. Neither healthy: both formatted (BackupArea first).
//  2. Versions. A complete MainStore header of another version gets
//     UpgradeMainHeader; a failure of it is no failure of the start-up (the
//     old header stays), unless MainStore's header did not survive it, which
//     makes MainStore one to rebuild. A MainStore marked unfinished is left to
//     stage 3, whose rebuild writes version 1. A BackupArea header of another
//     version gets RewriteStoreHeader once MainStore is complete, when it is
//     healthy (a rebuild still to come reads BackupArea, and its header is
//     then left alone); its failure is no failure of the start-up.
//  3. Marks, as they stand in flash now. MainStore complete: EFI_SUCCESS.
//     MainStore to rebuild or unfinished, and BackupArea complete:
//     RestoreMainFromBackup; when it fails, ServeBackupAreaReadOnly (the
//     services read a copy of BackupArea, MainStore's records no longer
//     served and nothing written), its status is returned, and BackupArea (the only
//     complete copy) must not be formatted: the next start-up tries again.
//     Both unfinished: BackupArea and then MainStore formatted.
EFI_STATUS CheckAndRecoverStores();

// Brings a complete MainStore whose header has another version to version 1
// by rewriting only its 16 header bytes (RewriteStoreHeader: Size becomes
// NvAreaLength), restartably: BackupArea is first rewritten with MainStore's
// records byte for byte (RewriteStoreArea, states unchanged, nothing
// compacted), so a power loss between the header's erase and its rewrite
// leaves a complete copy for the next start-up's rebuild. MainStore's records
// are never touched.
//
// Returns EFI_SUCCESS; the layout statuses of CheckAreaLayout (nothing
// written); EFI_OUT_OF_RESOURCES when the copy's buffer cannot be had
// (nothing written); the first failing erase or write status (BackupArea
// unfinished and MainStore intact, or MainStore's header erased or partly
// written beside a complete BackupArea).
EFI_STATUS UpgradeMainHeader();

// Rebuilds MainStore from BackupArea's complete copy: BackupArea's records in
// state 0x7F or 0x7E are compacted into a buffer of NvAreaLength - 16 bytes
// (never written past, whatever BackupArea holds), and MainStore is rewritten
// from it with the reclaim's area rewrite (RewriteStoreArea): erased, its
// header written back with the unfinished mark set (Version 1; a fresh header
// when the old one is not healthy), the records block by block, and the mark
// cleared. BackupArea is not written. A power loss at any point
// leaves MainStore unhealthy or marked unfinished, and the next recovery
// restores it again. Success makes MainStore's layout known again
// (TrustMainStoreLayoutAgain).
//
// Returns:
//   EFI_SUCCESS
//   EFI_OUT_OF_RESOURCES   the buffer cannot be had; nothing changed
//   the layout statuses listed at FormatStore; nothing changed
//   the first failing erase or write status (MainStore erased or partly
//                          rewritten, BackupArea intact)
EFI_STATUS RestoreMainFromBackup();
