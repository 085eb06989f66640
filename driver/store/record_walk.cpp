#include "driver/store/record_walk.h"

#include "driver/base/mem.h"
#include "driver/store/store_format.h"

namespace {

BOOLEAN IsVisible(const UINT8 *Record, BOOLEAN RuntimeOnly) {
  return !RuntimeOnly || (RecordAttributes(Record) & EFI_VARIABLE_RUNTIME_ACCESS) != 0 ? TRUE : FALSE;
}

// RecordHasName and GuidEquals as the walk of a lookup needs them for every
// record: the same bound and the same bytes, compared eight at a time and
// without a call per record.
inline BOOLEAN MatchesVariable(const UINT8 *Record, const UINT8 *End, const UINT8 *Name, UINT64 Bytes,
                               const UINT8 *VendorGuid) {
  const UINT8 *guid = RecordVendorGuid(Record);
  if (ReadUnaligned64(guid) != ReadUnaligned64(VendorGuid) ||
      ReadUnaligned64(guid + 8) != ReadUnaligned64(VendorGuid + 8)) {
    return FALSE;
  }
  const UINT8 *name = RecordName(Record);
  if (AsAddress(name) > AsAddress(End) || Bytes > AsAddress(End) - AsAddress(name)) return FALSE;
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
  // Equal bytes, and the caller's 0 inside the record's name field: a name
  // field without a 0 names nothing, whatever its data begins with. Asked
  // last, so only the record that matches pays for it.
  // A damaged authenticated record names nothing either.
  return Bytes <= RecordNameSize(Record) && !IsDamagedAuthenticatedRecord(Record) ? TRUE : FALSE;
}

}  // namespace

const UINT8 *NextRecordIn(const StoreSpan &Store, const UINT8 *Record) { return NextRecordWithin(Record, Store.End); }

const UINT8 *WalkEnd(const StoreSpan &Store, const UINT8 *From) {
  const UINT8 *record = From;
  while (IsRecordWithin(record, Store.End)) record += RecordLength(record);
  return record;
}

CurrentCopy EFIAPI FindCurrentCopy(const StoreSpan *Stores, UINTN StoreCount, const VOID *Name, UINT64 NameLength,
                                   const VOID *VendorGuid, BOOLEAN RuntimeOnly) {
  CurrentCopy found = {NULL, 0};
  CurrentCopy candidate = {NULL, 0};
  for (UINTN s = 0; s < StoreCount && found.Record == NULL; ++s) {
    const StoreSpan &store = Stores[s];
    // The walk of RecordLengthWithin with its end as branches out of the
    // loop: the next record's address then hangs on the length alone, not on
    // a choice between the length and 0.
    const UINT8 *r = FirstRecord(store);
    if (r == NULL) continue;
    const UINT64 end = AsAddress(store.End);
    for (UINT64 length;; r += length) {
      const UINT64 at = AsAddress(r);
      if (at > end || end - at < RECORD_HEADER_SIZE || RecordStartId(r) != RECORD_START_ID) break;
      length = RecordLength(r);
      if (length > MAX_RECORD_SIZE || length > end - at) break;
      if (Name == NULL && !IsVisible(r, RuntimeOnly)) continue;
      const UINT8 state = RecordState(r);
      if (!IsLiveState(state)) continue;
      if (Name != NULL && !MatchesVariable(r, store.End, static_cast<const UINT8 *>(Name), NameLength,
                                           static_cast<const UINT8 *>(VendorGuid))) {
        continue;
      }
      if (state == RECORD_ADDED) {
        found = {r, s};
        break;
      }
      // A copy whose replacement was begun but not finished: it stands until a
      // complete copy turns up. A later one supersedes an earlier one.
      candidate = {r, s};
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
