// Flash-area discovery. The driver is not configured with flash addresses: it
// learns them at start-up from the flash-map records that earlier firmware
// leaves in the HOB list (GUID-extension HOBs named FLASH_MAP_HOB_GUID). From
// them it takes MainStore (the variable area), BackupArea and, when the
// platform keeps one, the RAM address of the FlashMirror. It then makes the
// variable area runtime memory, picks the FVB instance whose volume holds it,
// records the mirror, computes the flash positions and lets the recovery bring
// both areas into a usable state.
//
// A flash map the driver cannot serve never makes it touch flash it does not
// own: without a variable area, a backup area or an FVB instance holding the
// variable area, or with areas that do not lie wholly inside that instance's
// volume, the start-up ends before anything is erased or programmed.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// AreaType values of a flash-map record.
inline constexpr UINT8 AREA_TYPE_VARIABLES = 11;
inline constexpr UINT8 AREA_TYPE_BACKUP = 14;

// A flash-map record is the data of its HOB, 24 bytes into it (behind the
// generic header and the name GUID). Little-endian, any alignment; offsets
// from the record's first byte.
inline constexpr UINTN FLASH_MAP_AREA_TYPE_OFFSET = 3;     // UINT8
inline constexpr UINTN FLASH_MAP_ENTRY_COUNT_OFFSET = 20;  // UINT32
inline constexpr UINTN FLASH_MAP_FIRST_ENTRY_OFFSET = 24;  // the first 48-byte entry; no later one is read
inline constexpr UINTN FLASH_MAP_ENTRY_SIZE = 48;
// Offsets within an entry.
inline constexpr UINTN FLASH_MAP_ENTRY_AREA_BASE_OFFSET = 8;        // UINT64 flash address
inline constexpr UINTN FLASH_MAP_ENTRY_AREA_LENGTH_OFFSET = 16;     // UINT64 bytes
inline constexpr UINTN FLASH_MAP_ENTRY_MIRROR_ADDRESS_OFFSET = 40;  // UINT64 RAM address
// A record must hold every field the driver reads; a shorter one is ignored.
inline constexpr UINTN FLASH_MAP_RECORD_MIN_LENGTH = FLASH_MAP_FIRST_ENTRY_OFFSET + FLASH_MAP_ENTRY_SIZE;

// A backup area that the flash map announces at a page boundary is a firmware
// volume of its own: its store begins behind that volume's header, which with
// one block-map entry is 72 bytes long.
inline constexpr UINT64 BACKUP_VOLUME_HEADER_LENGTH = 72;

// What DriverState.FvbInstance holds until an instance is chosen: an index no
// table reaches, so every instance-indexed flash call refuses it.
inline constexpr UINT32 FVB_INSTANCE_NONE = 0xFFFFFFFFu;

// The first GUID-extension HOB at or after Hob; Hob itself when the list ends
// first (at the end-of-list HOB, or at a HOB too short to step over, which
// would otherwise stop the walk from ever moving on); NULL for NULL.
const VOID *NextGuidHob(const VOID *Hob);

// Finds the next flash-map HOB at or after *Cursor, within the first Limit
// bytes of the address space: a HOB that does not lie wholly below Limit ends
// the walk as a malformed one does (a walk never reads past Limit).
// DiscoverFlashAreas bounds its walk by the end of the list that the list's
// opening handoff HOB names (EfiEndOfHobList). On EFI_SUCCESS, *Record is
// its data (24 bytes into the HOB), *RecordLength (when not NULL) the number
// of data bytes the HOB holds, and *Cursor points just past that HOB.
//
// EFI_SUCCESS            a flash-map record was found.
// EFI_NOT_FOUND          *Cursor is NULL or the list ends (the end-of-list
//                        HOB, a malformed HOB, or one reaching Limit) before
//                        one; *Cursor is left on that HOB.
// EFI_INVALID_PARAMETER  Cursor or Record is NULL.
EFI_STATUS NextFlashMapRecordBefore(const VOID **Cursor, UINT64 Limit, const UINT8 **Record, UINTN *RecordLength);

// NextFlashMapRecordBefore for the GUID-extension HOBs of any Name.
EFI_STATUS NextNamedGuidHobBefore(const VOID **Cursor, UINT64 Limit, const EFI_GUID *Name, const UINT8 **Record,
                                  UINTN *RecordLength);

// The data of the first GUID-extension HOB of Name in the HOB list, a setting
// the platform hands the driver, and its length in *Length; NULL when the
// configuration table has no HOB list or the list has no such HOB. The walk
// is bounded as DiscoverFlashAreas bounds its own. Boot-services memory: read
// only during the start-up.
const UINT8 *FindPlatformSetting(const EFI_GUID *Name, UINTN *Length);

// What the flash-map walk leaves for the second half of the discovery, which
// runs in the next start-up phase.
struct FlashDiscovery {
  UINT64 MirrorCandidate;     // MirrorAddress of the last record whose area starts at
                              // FLASH_WINDOW_BASE; 0 for none
  UINT64 MirrorWindowLength;  // that record's AreaLength: how much of the window the
                              // mirror copies
};

// The "FVB lookup" part, after InitFvbTable: walks the flash-map records of the
// HOB list, makes the variable area's pages runtime memory and sets State's
// NvBase, NvAreaLength and BackupBase. Of the records, the first
// AREA_TYPE_VARIABLES one gives the variable area and the first
// AREA_TYPE_BACKUP one the backup area (72 bytes further on when the flash
// map gives a page-aligned base); every record whose first entry starts at
// FLASH_WINDOW_BASE may supply the mirror, the last one in HOB order winning.
// Records shorter than FLASH_MAP_RECORD_MIN_LENGTH are ignored. The walk
// ends at a HOB that runs past the end of the list the handoff HOB names.
//
// EFI_SUCCESS            the three fields are set.
// EFI_NOT_FOUND          no HOB list in the configuration table; no
//                        AREA_TYPE_VARIABLES record; no AREA_TYPE_BACKUP record.
//                        A flash store without its backup area could never be
//                        reclaimed or recovered, so the platform gets no
//                        variable services rather than ones that fail later.
// EFI_UNSUPPORTED        the first AREA_TYPE_VARIABLES record has an EntryCount
//                        other than 1; its area is too small to hold a store
//                        header and a record byte, longer than a store's 32-bit
//                        Size can say, or runs past the top of the address
//                        space; the DXE services are absent, or
//                        GetMemorySpaceDescriptor or SetMemorySpaceAttributes
//                        fails.
// EFI_INVALID_PARAMETER  State or Discovery is NULL.
// State is not changed on failure.
EFI_STATUS DiscoverFlashAreas(DriverState *State, FlashDiscovery *Discovery);

// Picks the first FvbTable entry whose volume holds State->NvBase
// (VolumeHolds: [A, A + FvLength)) (only NvBase is compared) and sets State->FvbInstance to its
// index and State->BlockSize to its first BlockMap entry's Length. An
// instance whose GetPhysicalAddress fails is passed over: it cannot be the one
// that serves the store, and a later instance may be.
//
// EFI_SUCCESS, or EFI_NOT_FOUND (State unchanged) when no instance holds NvBase.
EFI_STATUS FindStoreInstance(DriverState *State);

// Takes EFI_MEMORY_RUNTIME away again from every range the discovery gave it
// (MainStore's pages, the volume header's), newest first, restoring the
// attributes each had: a start-up that publishes nothing leaves the memory
// map as it found it. Nothing to do when no range was changed. Empties
// gModule.MappedFlash.
VOID ReleaseRuntimeMemory();

// Sets State->MirrorBase and State->MirrorStore. The mirror's first byte
// copies FLASH_WINDOW_BASE, so MainStore's copy lies at
// MirrorBase + (NvBase - FLASH_WINDOW_BASE), as the lookups and the store
// writer place every other copy. The mirror is used when MainStore lies
// inside the mirrored window, the first MirrorWindowLength bytes from
// FLASH_WINDOW_BASE; otherwise (and without a candidate) both fields are 0.
// When BackupArea does not lie inside it, gModule.BackupOutsideMirror keeps
// BackupArea's bytes out of the mirror.
VOID SetUpFlashMirror(DriverState *State, const FlashDiscovery *Discovery);

// Keeps the mirror SetUpFlashMirror placed only where it proves to be a
// copy of the flash: the bytes of MainStore's copy, and BackupArea's when
// the mirror is to hold it, must share none with the driver's own memory
// (OverlapsDriverRam: its state record, stores, buffers and module-wide
// items), and MainStore's must lie in RAM that the firmware's memory map
// describes and equal what flash holds (IsFlashCopy,
// which also gives gModule.MainErasedFrom for the Free Check). A flash-map
// record can name any address: one that nothing backs would fault at the
// first lookup, the flash
// window itself would take the mirror's updates as stores into flash, and a
// stale copy (flash written after the platform copied it) would show records
// that are gone and hide ones that are there, so the next record would be
// programmed over live ones. A MainStore copy that fails clears MirrorBase
// and MirrorStore: the start-up goes on reading flash. BackupArea's copy,
// when the mirror is to hold it, is only marked unchecked
// (gModule.BackupCopyUnchecked): the driver reads BackupArea in flash, and
// CheckBackupCopy compares the copy right before BackupArea first changes.
// A BackupArea the layout check refuses sets gModule.BackupOutsideMirror.
// MainStore must be readable for NvAreaLength bytes; nothing to do without
// a mirror.
VOID VerifyFlashMirror(DriverState *State);

// Checks, after FindStoreInstance and ComputeFlashRanges, that every flash
// change the driver will make stays inside MainStore and BackupArea of the
// chosen volume: the one layout check of the areas (CheckStoreLayout).
//
// EFI_SUCCESS; EFI_NOT_FOUND when State->FvbInstance names no instance; the
// GetPhysicalAddress status when the volume cannot be located; EFI_UNSUPPORTED
// for a MainStore that breaks one of the rules of CheckAreaLayout. A
// BackupArea that breaks them is accepted while its header lies in the
// volume: the driver serves MainStore, and the writes of BackupArea are
// refused by the same check when they come (EFI_UNSUPPORTED). Of such an
// area that runs on past the volume's end only the bytes inside the volume
// are read: gModule.BackupReadLength says how many (0 otherwise).
EFI_STATUS CheckFlashLayout(const DriverState *State);

// CheckAndRecoverStores, and when it fails, formats BackupArea and then
// MainStore so that the driver starts on two empty stores; except when it
// failed to rebuild MainStore from BackupArea (MainStoreRecordsServed FALSE):
// then nothing is formatted, BackupArea is kept for the next start-up, and
// the start-up goes on with the variables of BackupArea's copy, read-only
// (EFI_SUCCESS), or, when no copy could be had, fails with the rebuild's
// status.
//
// EFI_SUCCESS when the recovery succeeded or both formats did; otherwise the
// status of the last FormatStore called, or of the failed rebuild.
EFI_STATUS RecoverFlashAreas();

// The first half of "Integrity Check": FindStoreInstance, SetUpFlashMirror,
// ComputeFlashRanges, CheckFlashLayout, VerifyFlashMirror and
// RecoverFlashAreas, in this order,
// ending at the first failure with its status. No instance holding NvBase is
// no failure: the mirror and the positions are set up, nothing is checked or
// recovered, and the start-up goes on with MainStore read-only (its records
// served only when some volume holds it and its header is healthy and
// complete, through the mirror when VerifyFlashMirror keeps it; otherwise
// MAIN_STORE_ABSENT, and no mirror). EFI_SUCCESS then. State must be gModule.State:
// the geometry and the recovery work on that record.
EFI_STATUS PrepareFlashAreas(DriverState *State, const FlashDiscovery *Discovery);
