// The start-up's checks of MainStore, after the recovery has brought both
// flash areas into a usable state and before any service is published: the
// repair of an erased Size field, the removal of duplicate live records, the
// "ResetNVRam" trigger that wipes the store, the append point NvLastOffset, and
// a reclaim when the store is short of space or its free space is not clean.
// Also the driver's StoreInvalidateProtocol, which makes the next start-up
// wipe the store.
//
// The checks read MainStore through the NV view: its FlashMirror copy when
// the platform keeps one (gModule.State's MirrorBase and MirrorStore both set,
// before ExitBootServices), else flash at NvBase. Every flash change made here
// or by the formats and reclaims called from here also reaches the mirror, so
// the view always shows what flash holds. Every walk is bounded by the area
// (NvAreaLength bytes), whatever the bytes in it say, its header's Size
// included.
//
// All of them work on gModule.State, gModule's FVB table and boot services.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"
// InvalidateStore, the protocol's one function.
#include "driver/services/store_invalidate.h"
#include "driver/store/record_walk.h"
#include "driver/store/store_format.h"

// The start-up's rules, also for readers of a store that want to say what the
// next start-up will do with it (the varstore tool's check).
//
// A store with less room than one record of the largest size behind its
// append point (its counted Size less NvLastOffset below this) is reclaimed
// at start-up.
inline constexpr UINT64 LOW_SPACE_LIMIT = MAX_RECORD_SIZE;

// The trigger's name as the record stores it: "ResetNVRam" and its 0.
inline constexpr CHAR16 RESET_TRIGGER_NAME[] = u"ResetNVRam";
inline constexpr UINTN RESET_TRIGGER_NAME_SIZE = sizeof(RESET_TRIGGER_NAME);
static_assert(RESET_TRIGGER_NAME_SIZE == 22, "the trigger's name is 22 bytes with its terminator");

// The trigger: RESET_TRIGGER_GUID and a name that begins with the 22 bytes of
// "ResetNVRam" and its 0 (RecordNameEquals, so the name bytes are compared
// only when they lie before End). Its state, NameSize and data are not
// consulted: a deleted trigger still wipes the store.
BOOLEAN IsResetTrigger(const VOID *Record, const VOID *End);

// The first-record check: MainStore's walk ended at once (its append point
// AppendOffset is 16), yet the first record's place is not erased. The store
// was invalidated (StoreInvalidateProtocol) or its first record is damaged
// beyond use, and the start-up wipes both areas. Main is MainStore's span.
BOOLEAN IsInvalidatedStore(const StoreSpan &Main, UINT64 AppendOffset);

// The low-space rule: fewer than LOW_SPACE_LIMIT bytes are left between
// MainStore's append point AppendOffset and the end of its span Main (the
// header's Size is not believed: the records are the truth), and a
// compaction frees at least MAX_RECORD_SIZE bytes (CompactedAreaLength, with
// Other the volatile store). A reclaim at start-up erases both areas and
// leaves a power-loss window: it is worth that only when it makes room for
// one record of the largest size, so a full store with little to compact is
// left alone; a write that needs room still reclaims when it must.
BOOLEAN ReclaimsForSpace(const StoreSpan &Main, UINT64 AppendOffset, const StoreSpan &Other);

// Step 1 of the checks ("Integrity Check"). When MainStore's Size field in
// flash reads 0xFFFFFFFF, writes the low 32 bits of NvAreaLength there with
// WriteStore (the mirror follows), and into BackupArea's Size field with the
// FVB Write of FvbInstance, the mirror's copy following too. BackupArea's
// field is programmed only when it does not already hold the value and a
// program can reach it (it only clears bits: an erased field always can);
// any other value is left as it is, since programming over it would leave
// neither value. A BackupArea the layout check refuses, or whose flash
// position was never found, is not written: MainStore's field alone is
// repaired. Nothing is done when MainStore's Size is not erased.
//
// Returns EFI_SUCCESS; EFI_INVALID_PARAMETER without a driver state or when
// FvbInstance is at or beyond FvbCount (MainStore's Size may already be
// written); the WriteStore status; the status of the Write to BackupArea.
// A failure ends the start-up.
EFI_STATUS RepairStoreSize();

// Step 2 ("Integrity Check"): leaves exactly one live copy of each variable.
// Of the records in state 0x7F that are copies of one variable (same GUID,
// same name up to its terminating 0), all but the newest, the last in log
// order, are marked deleted (State AND 0xFD, 0x7F -> 0x7D) with WriteStore.
// Copies in state 0x7E and all other states are neither compared nor marked.
// The whole store is examined first: a copy is marked only because a later
// live copy of its variable exists, so the marking never changes what the
// detection finds, and there is no limit on how many copies are marked.
// The first failing marking write ends the marking.
//
// Returns EFI_NOT_FOUND when there is no FlashMirror (nothing is examined);
// EFI_INVALID_PARAMETER without a driver state; otherwise EFI_SUCCESS. The
// start-up ignores the result.
EFI_STATUS ResolveDuplicates();

// What the Variable Walk leaves for the Reclaim Check.
struct VariableWalkResult {
  UINT64 ViewBase;    // the first byte of the copy walked: the NV view, or flash at NvBase after a wipe
  UINT64 Position;    // the append point's address in that copy
  EFI_STATUS Status;  // carried into the Reclaim Check
};

// "Variable Walk": walks the NV view from offset 16 for a record of
// RESET_TRIGGER_GUID whose name begins with the 22 bytes of "ResetNVRam" and
// its terminating 0 (its state, name size and data are not consulted). At the
// first such record the store is wiped: FormatStore(BackupArea, 0xFE) and,
// when that succeeded, FormatStore(MainStore, 0xFE), their statuses unused.
// The wipe is restartable and the platform told once per wipe, whatever the
// power cuts: BackupArea holds a copy of the trigger as its first record
// while the wipe runs, the copy's state byte is set to 0x00 once MainStore is
// formatted, and a start-up that finds such a copy not yet set to 0x00 in a
// complete BackupArea (one the layout check lets the driver write: the copy
// is only ever the driver's) finishes the wipe (and tells the platform) even
// when MainStore no longer holds the trigger;
// the walk then refers to flash at NvBase, and the append point is where a
// walk of MainStore in flash from offset 16 ends (16 after a wipe that
// worked; behind the records that are still there after one that failed).
// Once the wipe is done (both areas formatted, no pending copy left), the
// StoreResetHandlerProtocol, when present, is told through NotifyStoreReset,
// and its status becomes Walk->Status; otherwise, and after a wipe left
// pending for a later start-up to finish and tell, Walk->Status is
// EFI_SUCCESS.
// Without a trigger, Position is the NV view's first byte that holds no whole
// valid record. Does nothing when Walk is NULL; with no driver state, Walk is
// zeroed and Status is EFI_INVALID_PARAMETER.
VOID RunVariableWalk(VariableWalkResult *Walk);

// "Reclaim Check": sets NvLastOffset to Walk's append point as an offset from
// the copy walked. When NvLastOffset is 16 and the flash byte at NvBase + 16
// is not 0xFF (no valid first record, yet its place is not erased: an
// invalidated store), formats BackupArea and then MainStore, statuses
// ignored. Then, when fewer than LOW_SPACE_LIMIT bytes remain between
// NvLastOffset and the area's end (the header's Size is not believed: the
// records are the truth), reclaims MainStore, but only when the compaction
// frees at least MAX_RECORD_SIZE bytes: a full store with little to compact
// is left alone rather than rewritten at every boot.
//
// A reclaim whose flash work failed while MainStore still reads complete
// (the failure came before MainStore's erase changed it) is no failure of
// the start-up: MainStore is served as it is, reading as full and taking no
// write until the next start-up tries again (MAIN_STORE_LAYOUT_UNKNOWN), and
// EFI_SUCCESS stands for the reclaim's status.
//
// Returns the reclaim's status when one ran, else Walk->Status;
// EFI_INVALID_PARAMETER for a NULL Walk, no driver state, or a Position that
// does not lie in the area behind ViewBase's header.
EFI_STATUS RunReclaimCheck(const VariableWalkResult *Walk);

// "Free Check": scans the NV view from NvLastOffset up to the area's end; at the first byte that is not 0xFF,
// reclaims MainStore once. While gModule.MainErasedFrom holds what the
// start-up's comparison of the mirror with flash found (nothing has changed
// the mirror since), the answer is taken from it instead of a second read of
// the free space; it is cleared here either way. A failed reclaim is settled
// as in RunReclaimCheck. Returns EFI_SUCCESS, the reclaim's status, or
// EFI_INVALID_PARAMETER without a driver state.
EFI_STATUS RunFreeCheck();

// Once the recovery has settled and MainStore is complete (so BackupArea is
// no restore source): every record of ZERO_FILL_GUID_A/B in BackupArea that
// is not byte for byte the current copy of its variable in MainStore (a value
// superseded or deleted after ExitBootServices, when BackupArea cannot be
// reached) is retired, then its name and data zero-filled. Does nothing when
// the start-up may not write MainStore or BackupArea, or while MainStore is
// not healthy and complete. Returns EFI_SUCCESS or the first failing write's
// status (which the start-up does not treat as fatal).
EFI_STATUS ScrubBackupZeroFill();

// Once the start-up's last store write is done: tells the listing whether
// every live record is its variable's only live copy (the SingleLiveCopies
// flag of the module globals), judged with a table in boot-services pool that
// is freed before this returns.
VOID NoteSingleLiveCopies();

// "Protocol Installation" body: installs StoreInvalidateProtocol, whose one
// function is InvalidateStore, on a new handle. Returns the status of
// InstallProtocolInterface (EFI_INVALID_PARAMETER without boot services).
EFI_STATUS InstallStoreInvalidateProtocol();
