// Reclaim: compaction of a store that has filled up with retired copies.
//
// Records are only ever appended, so a store fills with copies that were
// superseded or deleted. A reclaim copies the records still wanted, packed
// from offset 16, into a work buffer and puts them back. The volatile store is
// rewritten in memory. MainStore is rewritten through BackupArea: the
// compacted records are first written completely into BackupArea, then
// MainStore is erased and written, and bit 0 of each area's header Flags
// marks that area as unfinished until its records are complete, so that a
// power loss at any point leaves one complete copy for the start-up recovery.
//
// A caller that is writing a variable hands its composed record to the
// reclaim, which places it behind the compacted records in the same rewrite:
// once BackupArea's copy is complete the new value survives any power loss,
// and before that MainStore still holds the old copy.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"
#include "driver/store/record_walk.h"

// Compacts the store whose header lies at StoreBase: gModule.State's
// VolatileBase (Volatile TRUE) or NvBase (Volatile FALSE). *LastOffset is the
// store's append point (VolatileLastOffset or NvLastOffset).
//
// Kept, in their old order and all in state RECORD_ADDED (0x7F):
//   - every 0x7F record;
//   - a 0x7E record unless it is DropRecord (the caller's current copy at
//     the address a write lookup gives: in flash for MainStore, never its
//     FlashMirror copy; 0 for none), or the same store holds a 0x7F
//     copy or a later 0x7E copy of the same variable (name and GUID), or the
//     other store (the volatile store for a flash area, MainStore for the
//     volatile store) holds a copy the lookups prefer (for a flash area's
//     copy any live volatile copy, for a volatile copy a 0x7F one in
//     MainStore): that copy is the newer value, and bringing this one back
//     as 0x7F would make lookups return the older value.
// Every other record is left behind. When NewRecord is given, every copy of
// its variable in this store is left behind too, and NewRecord follows the
// kept records with State 0x7F. Copies of one variable are IsSameVariable's:
// a live record whose name field holds no 0 is no variable's copy, so it is
// kept, and no copy is left behind because of it.
//
// NewRecord (NULL with NewRecordLength 0 for none) is a complete record as the
// caller composed it (its State byte may still read 0xFF); NewRecordLength
// must be its length.
//
// When the kept records plus NewRecord do not fit in the store, nothing is
// compacted and nothing changes: the reclaim would cost both areas an erase
// cycle without making room for what the caller needs, and the old copy the
// caller marked must stay readable. Use RecordFitsAfterReclaim to learn this
// beforehand.
//
// The volatile store's records never reach its last byte, which stays 0xFF,
// as with every volatile write.
//
// Returns:
//   EFI_SUCCESS            *LastOffset is behind the kept records and NewRecord
//   EFI_INVALID_PARAMETER  LastOffset NULL, StoreBase not the store Volatile
//                          names, NewRecord not a valid record of
//                          NewRecordLength bytes (or a length without a
//                          record), FvbInstance at or beyond FvbCount;
//                          nothing changed
//   EFI_UNSUPPORTED        MainStore: a layout CheckStoreLayout refuses, or
//                          the FVB instance has no custom-range erase;
//                          nothing changed
//   the GetPhysicalAddress status when the instance's volume cannot be
//                          located; nothing changed
//   EFI_VOLUME_CORRUPTED   the store's header Size does not even cover the
//                          header; nothing changed
//   EFI_OUT_OF_RESOURCES   after ExitBootServices (no reclaim runs then), or
//                          the kept records and NewRecord do not fit; nothing
//                          changed
//   EFI_DEVICE_ERROR       MainStore: its condition refuses writes in this
//                          boot (MainStoreWritesRefused: an earlier reclaim
//                          failed, say); nothing changed
//   the AllocatePool status when the work buffer cannot be had; nothing changed
//   EFI_OUT_OF_RESOURCES   MainStore: the NvAreaLength bytes of runtime pool
//                          for BackupArea's copy (below) cannot be set aside
//                          before the rewrite; nothing changed
//   the status of a failing erase or write of either area, when MainStore is
//                          still complete (the failure came before its erase
//                          changed it): the old records are in force.
//                          MainStore's layout is then unknown
//                          (RefuseMainStoreWrites): every MainStore
//                          write and reclaim is refused until the next
//                          start-up, and *LastOffset is set to the store's end
//                          so that no append is even attempted.
//   EFI_SUCCESS also after a failing erase or write of MainStore that left it
//                          not complete beside BackupArea's complete copy,
//                          whose records (NewRecord among them) the next
//                          start-up restores: MainStore's rewrite is tried
//                          once more; when that fails too, the services read
//                          a copy of BackupArea (ServeBackupAreaReadOnly,
//                          into runtime pool the reclaim set aside before
//                          its first erase, so the copy can always be had),
//                          writes stay refused and *LastOffset is the
//                          store's end. A program of an area's Flags byte that
//                          fails but reads back cleared counts as done.
//
// After a MainStore reclaim before ExitBootServices, successful or not, the
// FlashMirror's copies of MainStore and BackupArea are brought in line with
// flash, since lookups read MainStore through the mirror.
//
// Bracketed by the "RECLAIM" measurement once the arguments are accepted.
EFI_STATUS ReclaimStore(UINT64 StoreBase, UINT64 *LastOffset, BOOLEAN Volatile, UINT64 DropRecord,
                        const UINT8 *NewRecord, UINTN NewRecordLength);

// TRUE when a reclaim of the store with these arguments would succeed in
// making room: the records ReclaimStore would keep plus NewRecordLength bytes
// fit in the store. NewRecord may be NULL to ask about a size alone (no copy
// of any variable is then left behind on its account). Reads only.
BOOLEAN RecordFitsAfterReclaim(UINT64 StoreBase, BOOLEAN Volatile, UINT64 DropRecord, const UINT8 *NewRecord,
                               UINTN NewRecordLength);

// Bytes of records a compaction of the store at StoreBase would keep, by the
// rules of ReclaimStore; NewRecord (or NULL) only decides which copies are
// superseded. Reads only.
UINT64 CompactedLength(UINT64 StoreBase, UINT64 DropRecord, const UINT8 *NewRecord);

// The same for a flash area's bytes wherever they lie, without the driver's
// state (so a reader of an image file asks it too): the bytes of the records
// a compaction of Store keeps, no new record written, Other the volatile
// store (an empty span when it holds nothing, as at start-up). Reads only.
UINT64 CompactedAreaLength(const StoreSpan &Store, const StoreSpan &Other);

// TRUE while a reclaim of either store may run in this boot: until
// ExitBootServices begins. A reclaim takes a work buffer from pool and erases
// flash; once ExitBootServices has begun its notifications must not change
// the memory map, and after it there are no boot services. An
// ExitBootServices the firmware refuses (a stale map key) has begun all the
// same: the before-exit group was signalled, and the boot stays in that state
// until the retry. SetVariable's writer and QueryVariableInfo's answer both
// follow this one rule.
BOOLEAN ReclaimMayRunNow();

// TRUE when a reclaim of MainStore could run now: ReclaimMayRunNow,
// with boot services for its work buffer, MainStore's layout still trusted in
// this boot, and the areas laid out so that they can be rewritten (the checks
// ReclaimStore makes before it touches anything). Reads only.
BOOLEAN CanReclaimMainStore();

// Copies the records to keep (rules of ReclaimStore, no new record) from the
// store at StoreBase to Destination, packed from its start, each with State
// 0x7F, and stores their byte count in *Compacted. The walk ends at the first
// record that is not valid or does not lie wholly inside the store: the
// volatile store when StoreBase is gModule.State's VolatileBase (65536 bytes),
// else an area of NvAreaLength bytes (MainStore or BackupArea), and never
// past the header's Size. Destination must have room for the store's records:
// its length less 16 bytes.
VOID CompactRecords(UINT64 StoreBase, UINT8 *Destination, UINTN *Compacted, UINT64 DropRecord);

// Rewrites BackupArea and then MainStore with the Length bytes of compacted
// records at Records (Length at most NvAreaLength - 16). For each area: its
// header is kept (a header that is not healthy is replaced by a fresh one, and
// Version becomes 1 so that the start-up's version upgrade never wipes an
// unfinished mark); the whole area is erased (its header first, as
// RewriteStoreArea does); the header is written with Flags bit 0 set; the
// records follow through WriteBlocks; Flags bit 0 is cleared.
// No byte of the FlashMirror is written here (ReclaimStore does that).
//
// Only the Length bytes at Records are read and programmed: the erase leaves
// the rest of each area reading 0xFF.
//
// Returns EFI_SUCCESS; EFI_INVALID_PARAMETER, EFI_UNSUPPORTED or the
// GetPhysicalAddress status for the layout faults listed at ReclaimStore
// (nothing written); EFI_DEVICE_ERROR while MainStoreWritesRefused; or the
// first failing erase or write status, after which MainStore's layout is
// unknown (RefuseMainStoreWrites).
EFI_STATUS RewriteStoreViaBackup(const UINT8 *Records, UINTN Length);

// The area rewrite both the reclaim and the restore use: Area (MainStore or
// BackupArea) keeps its header (a header that is not healthy is replaced by a
// fresh one) with Version 1 and the unfinished mark (Flags bit 0) set; the
// whole area is erased, in two erases: exactly its 16 header bytes, then the
// rest (so that a torn erase can never leave the header whole above records
// it changed); that header is written; the Length bytes of records
// at Records follow through WriteBlocks; the mark is cleared with one program
// of the Flags byte. Only the Length bytes at Records are programmed; the
// bytes behind them stay as the erase left them. The layout is the caller's to check
// (CheckAreaLayout); no byte of the FlashMirror is written here.
//
// Returns EFI_SUCCESS, EFI_INVALID_PARAMETER for no driver state or an Area
// that is neither, or the first failing erase or write status.
EFI_STATUS RewriteStoreArea(UINTN Area, const UINT8 *Records, UINTN Length);

// Writes the Length bytes at Buffer from (Lba, Offset) on, block by block
// through the FVB instance of gModule.State->FvbInstance: the first piece
// runs to the end of its block (or the data's end), each later one is a
// whole block, and the last one ends with the data. Nothing behind the data
// is programmed: the callers have erased the area, so it already reads 0xFF.
// Length 0 writes nothing. At most NvAreaLength - 16 bytes, the area's length
// behind its header, may be asked for.
//
// Returns:
//   EFI_SUCCESS
//   EFI_INVALID_PARAMETER  BlockSize 0, NvAreaLength shorter than a store
//                          header, Length above NvAreaLength - 16, Buffer NULL,
//                          or FvbInstance at or beyond FvbCount; nothing written
//   EFI_DEVICE_ERROR       a Write reported success for fewer bytes than asked
//   the status of a failing Write
EFI_STATUS WriteBlocks(EFI_LBA Lba, UINTN Offset, const UINT8 *Buffer, UINTN Length);
