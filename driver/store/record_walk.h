// The walk of a store's log, and the rule that picks a variable's current
// copy among the records a walk meets. These read bytes only: the lookups of
// the services, the start-up's checks, the reclaim and the varstore tool all
// walk stores this one way.
//
// A walk starts right behind the 16-byte header and steps record by record
// while the record is valid (IsRecordWithin) and lies wholly inside the
// store's span; the first position that fails ends it. That position is the
// store's append point.
#pragma once

#include "driver/platform/firmware.h"
#include "driver/store/store_format.h"

// A store as a walk sees it: its first byte and the end no walk passes.
struct StoreSpan {
  const UINT8 *Base;
  const UINT8 *End;
};

// The one read bound of a walk: the span of the store at Base, whose header's
// Size is believed only up to Limit, the bytes that really belong to the store
// (the flash area's length, or the volatile store's fixed size). An empty span
// when Limit cannot even hold the header, which is then not read.
inline StoreSpan SpanOfStore(const VOID *Base, UINT64 Limit) {
  StoreSpan span;
  span.Base = static_cast<const UINT8 *>(Base);
  span.End = span.Base + BoundedStoreSize(Base, Limit);
  return span;
}

// The span of a flash area of Length bytes at Base: the whole area, whatever
// its header's Size says (the header is not read). Empty when Length cannot
// even hold the header.
inline StoreSpan AreaSpan(const VOID *Base, UINT64 Length) {
  StoreSpan span;
  span.Base = static_cast<const UINT8 *>(Base);
  span.End = span.Base + (Length < STORE_HEADER_SIZE ? 0 : Length);
  return span;
}

// Where a walk of Store starts: right behind its header; NULL when the span
// cannot even hold the header.
inline const UINT8 *FirstRecord(const StoreSpan &Store) {
  if (AsAddress(Store.End) - AsAddress(Store.Base) < STORE_HEADER_SIZE) return NULL;
  return Store.Base + STORE_HEADER_SIZE;
}

// The record behind Record in the walk of Store, or NULL when Record is not a
// whole valid record inside the store.
const UINT8 *NextRecordIn(const StoreSpan &Store, const UINT8 *Record);

// Where a walk of Store from From ends: the first position that holds no whole
// valid record inside the store. From FirstRecord this is the append point.
const UINT8 *WalkEnd(const StoreSpan &Store, const UINT8 *From);

// The current copy of a variable among the stores given, in walk order
// (MainStore, then the volatile store): the first live copy in state
// RECORD_ADDED (0x7F); without one, the LAST copy in state RECORD_IN_DELETION
// (0x7E), since a later copy in deletion supersedes an earlier one. Name is
// NameLength bytes with its terminator (compared by RecordHasName); NULL
// asks for the first live record of any name, and VendorGuid is then not read.
//
// RuntimeOnly TRUE applies what the services see after ExitBootServices:
// only records with EFI_VARIABLE_RUNTIME_ACCESS exist. For a named variable
// the current copy is chosen first and only then is its visibility applied,
// so a current copy that is not runtime-accessible hides the variable rather
// than letting an older runtime copy through.
struct CurrentCopy {
  const UINT8 *Record;  // NULL when there is none
  UINTN Store;          // index into the stores given
};
//
// With the firmware's calling convention, like the services' entries that
// call it: in a host build they then keep the XMM registers that convention
// keeps without saving them around the call.
CurrentCopy EFIAPI FindCurrentCopy(const StoreSpan *Stores, UINTN StoreCount, const VOID *Name, UINT64 NameLength,
                                   const VOID *VendorGuid, BOOLEAN RuntimeOnly);

// TRUE when Record, a live record of one of Stores, is the copy
// FindCurrentCopy gives for its own name and GUID. A record whose name field
// holds no 0 is no variable's copy (IsSameVariable): FALSE.
BOOLEAN IsCurrentCopyIn(const StoreSpan *Stores, UINTN StoreCount, const UINT8 *Record, BOOLEAN RuntimeOnly);
