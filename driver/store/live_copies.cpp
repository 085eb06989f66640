#include "driver/store/live_copies.h"

#include "driver/base/mem.h"
#include "driver/store/store_format.h"

namespace {

// Up to this many records a pairwise comparison is as quick as a table and
// needs no memory.
constexpr UINT64 PAIRWISE_LIMIT = 64;

// Open addressing; a slot holds a record's offset from the store's first
// byte, 0 when empty (no record lies at offset 0: the header does).
struct RecordTable {
  UINT32 *Slots;
  UINT64 Mask;
  const UINT8 *Base;
};

// The variable's hash over exactly what IsSameVariable compares: the GUID
// and the name's characters up to its first 0.
UINT64 VariableHash(const UINT8 *Record) {
  UINT64 hash = 0xCBF29CE484222325ull;
  const UINT8 *guid = RecordVendorGuid(Record);
  for (UINTN i = 0; i < 16; i += 4) hash = (hash ^ ReadUnaligned32(guid + i)) * 0x100000001B3ull;
  const UINT8 *name = RecordName(Record);
  const UINT32 characters = RecordNameSize(Record) / 2;
  for (UINTN i = 0; i < characters; ++i) {
    const UINT16 c = ReadUnaligned16(name + 2 * i);
    if (c == 0) break;
    hash = (hash ^ c) * 0x100000001B3ull;
  }
  return hash ^ (hash >> 29);
}

BOOLEAN OpenTable(RecordTable *Table, const UINT8 *Base, UINT64 Records) {
  UINT64 slots = 1;
  while (slots < 2 * Records) slots <<= 1;
  Table->Slots = NULL;
  Table->Mask = slots - 1;
  Table->Base = Base;
  if (gModule.BootServices == NULL || slots > (~static_cast<UINTN>(0)) / sizeof(UINT32)) return FALSE;
  VOID *buffer = NULL;
  const UINTN bytes = static_cast<UINTN>(slots * sizeof(UINT32));
  if (EFI_ERROR(gModule.BootServices->AllocatePool(EfiBootServicesData, bytes, &buffer)) || buffer == NULL) {
    return FALSE;
  }
  SetMem(buffer, bytes, 0);
  Table->Slots = static_cast<UINT32 *>(buffer);
  return TRUE;
}

VOID CloseTable(RecordTable *Table) {
  if (Table->Slots != NULL) gModule.BootServices->FreePool(Table->Slots);
  Table->Slots = NULL;
}

// The slot that holds a copy of Record's variable, or the empty slot where
// one would go.
UINT32 *FindSlot(const RecordTable &Table, const UINT8 *Record) {
  for (UINT64 i = VariableHash(Record);; ++i) {
    UINT32 *slot = &Table.Slots[i & Table.Mask];
    if (*slot == 0 || IsSameVariable(Table.Base + *slot, Record)) return slot;
  }
}

UINT32 OffsetOf(const StoreSpan &Store, const UINT8 *Record) { return static_cast<UINT32>(Record - Store.Base); }

// A 0x7F record that is a copy of some variable: one whose name field holds
// no 0 is no variable's copy (IsSameVariable), so it neither stands in the
// table nor is judged against it.
BOOLEAN IsNamedAddedCopy(const UINT8 *Record) {
  return RecordState(Record) == RECORD_ADDED && TerminatedNameSize(Record) != 0 ? TRUE : FALSE;
}

// A later 0x7F copy of Record's variable, found by walking the rest of the
// store.
BOOLEAN HasLaterLiveCopy(const UINT8 *Record, const UINT8 *End) {
  for (const UINT8 *other = Record + RecordLength(Record); IsRecordWithin(other, End); other += RecordLength(other)) {
    if (RecordState(other) == RECORD_ADDED && IsSameVariable(other, Record)) return TRUE;
  }
  return FALSE;
}

BOOLEAN HasCanonicalName(const UINT8 *Record) {
  // A damaged authenticated record names nothing, whatever its name holds.
  if (IsDamagedAuthenticatedRecord(Record)) return FALSE;
  const UINT32 nameSize = RecordNameSize(Record);
  if (nameSize < 4 || nameSize % 2 != 0) return FALSE;
  const UINT8 *name = RecordName(Record);
  for (UINT32 i = 0; i + 2 < nameSize; i += 2) {
    if (ReadUnaligned16(name + i) == 0) return FALSE;
  }
  return ReadUnaligned16(name + nameSize - 2) == 0 ? TRUE : FALSE;
}

}  // namespace

EFI_STATUS MarkOlderLiveCopies(const StoreSpan &Store, MarkRecord Mark) {
  const UINT8 *first = FirstRecord(Store);
  UINT64 added = 0;
  for (const UINT8 *r = first; IsRecordWithin(r, Store.End); r += RecordLength(r)) {
    if (RecordState(r) == RECORD_ADDED) ++added;
  }
  RecordTable table;
  if (added <= PAIRWISE_LIMIT || !OpenTable(&table, Store.Base, added)) {
    // Each copy is judged by the copies behind it alone, and marking clears a
    // bit of a copy already judged, so marking while walking leaves exactly
    // the copies a walk over the unchanged store would pick.
    for (const UINT8 *r = first; IsRecordWithin(r, Store.End); r += RecordLength(r)) {
      if (RecordState(r) != RECORD_ADDED || !HasLaterLiveCopy(r, Store.End)) continue;
      const EFI_STATUS status = Mark(r);
      if (EFI_ERROR(status)) return status;
    }
    return EFI_SUCCESS;
  }
  // First the newest 0x7F copy of each variable, then, in walk order, every
  // 0x7F copy that is not its variable's newest: the same copies, marked in
  // the same order, as the pairwise judgement above. Without a single older
  // copy the second walk has nothing to do.
  BOOLEAN older = FALSE;
  for (const UINT8 *r = first; IsRecordWithin(r, Store.End); r += RecordLength(r)) {
    if (!IsNamedAddedCopy(r)) continue;
    UINT32 *slot = FindSlot(table, r);
    if (*slot != 0) older = TRUE;
    *slot = OffsetOf(Store, r);
  }
  EFI_STATUS status = EFI_SUCCESS;
  for (const UINT8 *r = first; older && IsRecordWithin(r, Store.End); r += RecordLength(r)) {
    if (!IsNamedAddedCopy(r) || *FindSlot(table, r) == OffsetOf(Store, r)) continue;
    status = Mark(r);
    if (EFI_ERROR(status)) break;
  }
  CloseTable(&table);
  return status;
}

BOOLEAN HoldsSingleLiveCopies(const StoreSpan &Store) {
  const UINT8 *first = FirstRecord(Store);
  UINT64 live = 0;
  for (const UINT8 *r = first; IsRecordWithin(r, Store.End); r += RecordLength(r)) {
    if (!IsLiveState(RecordState(r))) continue;
    if (!HasCanonicalName(r)) return FALSE;
    ++live;
  }
  if (live <= PAIRWISE_LIMIT) {
    for (const UINT8 *r = first; IsRecordWithin(r, Store.End); r += RecordLength(r)) {
      if (!IsLiveState(RecordState(r))) continue;
      for (const UINT8 *o = r + RecordLength(r); IsRecordWithin(o, Store.End); o += RecordLength(o)) {
        if (IsLiveState(RecordState(o)) && IsSameVariable(o, r)) return FALSE;
      }
    }
    return TRUE;
  }
  RecordTable table;
  if (!OpenTable(&table, Store.Base, live)) return FALSE;
  BOOLEAN single = TRUE;
  for (const UINT8 *r = first; single && IsRecordWithin(r, Store.End); r += RecordLength(r)) {
    if (!IsLiveState(RecordState(r))) continue;
    UINT32 *slot = FindSlot(table, r);
    if (*slot != 0) single = FALSE;
    *slot = OffsetOf(Store, r);
  }
  CloseTable(&table);
  return single;
}
