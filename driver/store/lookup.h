// Finding the current copy of a variable: a linear walk of MainStore, then of
// the volatile store. Serves GetVariable, GetNextVariableName and
// SetVariableCore.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"
#include "driver/store/record_walk.h"
#include "driver/store/store_view.h"

// The result of a lookup. After EFI_NOT_FOUND only Current (NULL) is defined.
struct RecordCursor {
  // The record found. A MainStore record is given at its address in the NV view
  // (the FlashMirror copy before ExitBootServices when there is one, else
  // flash), except after a write lookup that went through the mirror, which
  // gives its flash address.
  UINT8 *Current;
  // One past the last byte of the store holding Current that a walk may read
  // (the store's Size, bounded by the bytes the store really has), in the same
  // address space as Current.
  UINT8 *End;
  // Where the record's bytes are read: the mirror copy when Current was
  // translated to flash, else Current.
  UINT8 *ReadCopy;
  BOOLEAN InVolatile;  // TRUE when the record lies in the volatile store
};

// After ExitBootServices only records with EFI_VARIABLE_RUNTIME_ACCESS exist
// for the services.
inline BOOLEAN IsRecordVisible(const VOID *Record) {
  return !gModule.AtRuntime || (RecordAttributes(Record) & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// Finds the current copy of (VariableName, VendorGuid) in the MainStore view
// and the volatile store by the current-copy rule (FindCurrentCopy): a 0x7F
// copy is the answer at once; otherwise the last matching 0x7E copy in walk
// order (MainStore, then the volatile store). An empty name (first character 0) asks for the first
// visible live record, and VendorGuid is then not read.
//
// VariableName is never NULL; VendorGuid is not NULL when the name is not
// empty. ForWrite is TRUE for the update path, which needs flash addresses: a
// MainStore copy found in the mirror is then handed back at its flash address,
// with ReadCopy still in the mirror.
//
// Returns EFI_SUCCESS with the cursor filled, or EFI_NOT_FOUND with Current NULL.
EFI_STATUS LookupVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, RecordCursor *Cursor,
                          const DriverState *State, BOOLEAN ForWrite);

// LookupVariable for a name that is not empty and whose bytes, terminator
// included, the caller has already counted (NameSize, as NameSizeOf gives it).
EFI_STATUS LookupNamedVariable(const CHAR16 *VariableName, UINT64 NameSize, const EFI_GUID *VendorGuid,
                               RecordCursor *Cursor, const DriverState *State, BOOLEAN ForWrite);

// The record LookupNamedVariable finds for a read (ForWrite FALSE), at its
// address in the NV view or the volatile store; NULL when there is none.
// Inline: GetVariable's entry makes no other call on its way.
[[gnu::always_inline]] inline const UINT8 *FindReadCopy(const CHAR16 *VariableName, UINT64 NameSize,
                                                        const EFI_GUID *VendorGuid, const DriverState *State) {
  const StoreSpan stores[2] = {NvStoreSpan(State), VolatileStoreSpan(State)};
  return FindCurrentCopy(stores, 2, VariableName, NameSize, VendorGuid, gModule.AtRuntime).Record;
}

// TRUE when Record (a visible live record of one of the two stores) is the copy
// LookupVariable gives for the record's own name and GUID: the one a listing
// names, so that continuing from that name moves on past it.
BOOLEAN IsCurrentCopy(const VOID *Record, const DriverState *State);

// A live copy (0x7F or 0x7E) of the variable other than Keep, the first in walk
// order, whatever its runtime visibility: a superseded copy that an interrupted
// update left behind. Keep is a record address in the NV view or the volatile
// store (a cursor's ReadCopy), or NULL. The cursor is filled as by a write
// lookup. EFI_NOT_FOUND when there is none.
EFI_STATUS FindOtherLiveCopy(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, const UINT8 *Keep,
                             RecordCursor *Cursor, const DriverState *State);
