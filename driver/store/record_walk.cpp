#include "driver/store/record_walk.h"

#include "driver/base/mem.h"
#include "driver/store/store_format.h"

namespace {

BOOLEAN IsVisible(const UINT8 *Record, BOOLEAN RuntimeOnly) {
  return !RuntimeOnly || (RecordAttributes(Record) & EFI_VARIABLE_RUNTIME_ACCESS) != 0 ? TRUE : FALSE;
}

// RecordHasName and GuidEquals as the walk of a lookup needs them for every
// record: the same bytes, compared eight at a time and without a call per
// record. Record is one the walk found whole: its Length bytes (header, name
// and data) lie inside its store.
inline BOOLEAN MatchesVariable(const UINT8 *Record, UINT64 Length, const UINT8 *Name, UINT64 Bytes,
                               const UINT8 *VendorGuid) {
  const UINT8 *guid = RecordVendorGuid(Record);
  if (ReadUnaligned64(guid) != ReadUnaligned64(VendorGuid) ||
      ReadUnaligned64(guid + 8) != ReadUnaligned64(VendorGuid + 8)) {
    return FALSE;
  }
  // The caller's 0 must lie inside the record's name field: a name field
  // without a 0 names nothing, whatever its data begins with. Asked before
  // the bytes, it is also their bound: the name field lies inside the
  // record, and the record inside its store.
  const UINT32 nameSize = RecordNameSize(Record);
  if (Bytes > nameSize) return FALSE;
  const UINT8 *name = RecordName(Record);
  if (Bytes < 8) {
    for (UINT64 i = 0; i < Bytes; ++i) {
      if (name[i] != Name[i]) return FALSE;
    }
  } else {
    // The last eight bytes first: the names of one family (Boot0000,
    // Boot0001, ...) share their start and differ at their end. The words
    // from the start then cover the rest; the bytes behind the last whole
    // word lie inside the last eight, already compared.
    if (ReadUnaligned64(name + Bytes - 8) != ReadUnaligned64(Name + Bytes - 8)) return FALSE;
    for (UINT64 i = 0; Bytes - i >= 8; i += 8) {
      if (ReadUnaligned64(name + i) != ReadUnaligned64(Name + i)) return FALSE;
    }
  }
  // A damaged authenticated record names nothing either (its data cannot
  // hold the header). Its data size is what the walk's Length leaves behind
  // the header and the name: the record's size fields are not read again.
  // Asked last, so only the record that matches pays for it.
  if (!IsAuthenticatedRecord(Record)) return TRUE;
  return Length - RECORD_HEADER_SIZE - nameSize >= AUTHENTICATION_HEADER_SIZE ? TRUE : FALSE;
}

}  // namespace

const UINT8 *NextRecordIn(const StoreSpan &Store, const UINT8 *Record) { return NextRecordWithin(Record, Store.End); }

const UINT8 *WalkEnd(const StoreSpan &Store, const UINT8 *From) {
  const UINT8 *record = From;
  while (IsRecordWithin(record, Store.End)) record += RecordLength(record);
  return record;
}

namespace {

// The length of the whole valid record at R inside a store ending at End, or
// 0: the walk of RecordLengthWithin with its end as branches, so that the
// next record's address hangs on the length alone, not on a choice between
// the length and 0.
[[gnu::always_inline]] inline UINT64 WholeRecordAt(const UINT8 *R, UINT64 End) {
  const UINT64 at = AsAddress(R);
  if (at > End || End - at < RECORD_HEADER_SIZE || RecordStartId(R) != RECORD_START_ID) return 0;
  const UINT64 length = RecordLength(R);
  if (length > MAX_RECORD_SIZE || length > End - at) return 0;
  return length;
}

// FindCurrentCopy's walk of one store for a named variable: the store's
// RECORD_ADDED copy, or NULL, with *Candidate set to each RECORD_IN_DELETION
// copy on the way (a later one supersedes an earlier one). Apart from the
// walk of any name, so that a lookup's loop carries only what it tests: the
// records before the variable (in the volatile store, the platform's mode
// variables come first) each cost a few loads and comparisons.
[[gnu::always_inline]] inline const UINT8 *FindNamedIn(const StoreSpan &Store, const UINT8 *Name, UINT64 Bytes,
                                                       const UINT8 *VendorGuid, const UINT8 **Candidate) {
  const UINT8 *r = FirstRecord(Store);
  if (r == NULL) return NULL;
  const UINT64 end = AsAddress(Store.End);
  for (UINT64 length; (length = WholeRecordAt(r, end)) != 0; r += length) {
    const UINT8 state = RecordState(r);
    if (!IsLiveState(state) || !MatchesVariable(r, length, Name, Bytes, VendorGuid)) continue;
    if (state == RECORD_ADDED) return r;
    *Candidate = r;
  }
  return NULL;
}

}  // namespace

CurrentCopy EFIAPI FindCurrentCopy(const StoreSpan *Stores, UINTN StoreCount, const VOID *Name, UINT64 NameLength,
                                   const VOID *VendorGuid, BOOLEAN RuntimeOnly) {
  CurrentCopy found = {NULL, 0};
  CurrentCopy candidate = {NULL, 0};
  if (Name != NULL) {
    for (UINTN s = 0; s < StoreCount; ++s) {
      const UINT8 *inDeletion = NULL;
      const UINT8 *added = FindNamedIn(Stores[s], static_cast<const UINT8 *>(Name), NameLength,
                                       static_cast<const UINT8 *>(VendorGuid), &inDeletion);
      if (added != NULL) {
        found = {added, s};
        break;
      }
      if (inDeletion != NULL) candidate = {inDeletion, s};
    }
  } else {
    for (UINTN s = 0; s < StoreCount && found.Record == NULL; ++s) {
      const UINT8 *r = FirstRecord(Stores[s]);
      if (r == NULL) continue;
      const UINT64 end = AsAddress(Stores[s].End);
      for (UINT64 length; (length = WholeRecordAt(r, end)) != 0; r += length) {
        if (!IsVisible(r, RuntimeOnly)) continue;
        const UINT8 state = RecordState(r);
        if (!IsLiveState(state)) continue;
        if (state == RECORD_ADDED) {
          found = {r, s};
          break;
        }
        // A copy whose replacement was begun but not finished: it stands
        // until a complete copy turns up. A later one supersedes an earlier
        // one.
        candidate = {r, s};
      }
    }
  }
  const CurrentCopy current = found.Record != NULL ? found : candidate;
  if (current.Record != NULL && !IsVisible(current.Record, RuntimeOnly)) return CurrentCopy{NULL, 0};
  return current;
}

BOOLEAN IsCurrentCopyIn(const StoreSpan *Stores, UINTN StoreCount, const UINT8 *Record, BOOLEAN RuntimeOnly) {
  // The name as a caller would hand it back: the characters up to the first 0.
  // A record whose name field holds no 0 is no variable's copy.
  const UINT64 length = TerminatedNameSize(Record);
  if (length == 0) return FALSE;
  return FindCurrentCopy(Stores, StoreCount, RecordName(Record), length, RecordVendorGuid(Record), RuntimeOnly)
                     .Record == Record
             ? TRUE
             : FALSE;
}
