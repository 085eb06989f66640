// The record GetNextVariableName answered last, standing in for a walk of the
// stores: a listing that goes on from that name starts behind it, and a read
// of that very name (what an operating system makes of each name it lists)
// takes its data from it. Either is so only once the record's bytes show it is
// the copy the walk would find, so no answer differs from a walk's.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/platform/firmware.h"
#include "driver/store/lookup.h"
#include "driver/store/store_condition.h"
#include "driver/store/store_format.h"

// The Bytes bytes at Left and Right are the same; eight at a time, the last
// eight (when there are that many) read where they end, overlapping the
// words before them.
[[gnu::always_inline]] inline BOOLEAN SameBytes(const UINT8 *Left, const UINT8 *Right, UINT64 Bytes) {
  if (Bytes < 8) {
    for (UINT64 i = 0; i < Bytes; ++i) {
      if (Left[i] != Right[i]) return FALSE;
    }
    return TRUE;
  }
  for (UINT64 i = 0; Bytes - i > 8; i += 8) {
    if (ReadUnaligned64(Left + i) != ReadUnaligned64(Right + i)) return FALSE;
  }
  return ReadUnaligned64(Left + Bytes - 8) == ReadUnaligned64(Right + Bytes - 8) ? TRUE : FALSE;
}

// The listed record as found again: where it lies, its length, the end of
// the store it lies in, and whether that store is the volatile one.
struct ListedCopy {
  const UINT8 *Record;
  UINT64 Length;
  const UINT8 *End;
  BOOLEAN InVolatile;
};

// TRUE, with *Found filled, when the record answered last can stand for the
// lookup of the caller's name: it lies in the view of its store in use now,
// nothing was written since (so it still lies on that view's record chain)
// and the phase is the one it was listed in, every live record is its
// variable's only live copy, and its bytes still hold a visible live copy of
// exactly that name and GUID. The walk would then find this very record:
// with one live copy per variable the current-copy rule has no other to
// choose, and visibility is that copy's alone.
//
// The name is compared before it is counted: under SingleLiveCopies every
// live record's name ends with its one 0 exactly at its NameSize, so the
// caller's BufferSize bytes that begin with those bytes hold a name that ends
// at the same place (and a caller's name that ends earlier differs from them
// at its own 0). NvStore is MainStore's span now.
[[gnu::always_inline]] inline BOOLEAN FindListedCopy(const CHAR16 *VariableName, UINTN BufferSize,
                                                     const EFI_GUID *VendorGuid, const DriverState *State,
                                                     const StoreSpan &NvStore, ListedCopy *Found) {
  if (!SingleLiveCopies() || gModule.ListedRecord == NULL) return FALSE;
  if (gModule.ListedGeneration != StoreGeneration() || gModule.ListedAtRuntime != gModule.AtRuntime) {
    return FALSE;
  }
  const StoreSpan store = gModule.ListedInVolatile ? VolatileStoreSpan(State) : NvStore;
  // Inside the span of the view in use now, so read in that view.
  const UINT8 *record = gModule.ListedRecord;
  if (AsAddress(record) < AsAddress(store.Base) + STORE_HEADER_SIZE) return FALSE;
  const UINT64 length = RecordLengthWithin(record, store.End);
  if (length == 0 || !IsLiveState(RecordState(record)) || !IsRecordVisible(record)) return FALSE;
  // A name with at least one character, wholly inside the caller's buffer.
  const UINT64 nameSize = RecordNameSize(record);
  if (nameSize < 2 * sizeof(CHAR16) || nameSize > BufferSize) return FALSE;
  if (!GuidEquals(RecordVendorGuid(record), VendorGuid)) return FALSE;
  if (!SameBytes(RecordName(record), reinterpret_cast<const UINT8 *>(VariableName), nameSize)) return FALSE;
  *Found = ListedCopy{record, length, store.End, gModule.ListedInVolatile};
  return TRUE;
}
