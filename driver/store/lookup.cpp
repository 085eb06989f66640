#include "driver/store/lookup.h"

#include "driver/base/mem.h"
#include "driver/store/store_format.h"

namespace {

StoreSpan SpanOf(const UINT8 *Base, UINT64 Limit) {
  StoreSpan span;
  span.Base = Base;
  span.End = Base + BoundedStoreSize(Base, Limit);
  return span;
}

BOOLEAN MirrorInUse(const DriverState *State) {
  return !gModule.AtRuntime && State->Self->MirrorBase != 0 && State->MirrorStore != 0;
}

// The caller's name, terminator included, against the bytes from the record's
// offset 32. The record's NameSize is not consulted: the caller's terminator
// ends the comparison. Bytes past the store's end are never compared, so a
// long name cannot take the comparison out of the store.
BOOLEAN RecordMatches(const UINT8 *Record, const UINT8 *End, const VOID *Name, UINT64 Bytes,
                      const VOID *VendorGuid) {
  if (!GuidEquals(RecordVendorGuid(Record), VendorGuid)) return FALSE;
  if (Bytes > AsAddress(End) - AsAddress(RecordName(Record))) return FALSE;
  return CompareMem(RecordName(Record), Name, Bytes) == 0 ? TRUE : FALSE;
}

struct Found {
  const UINT8 *Record;
  UINTN Store;  // 0: MainStore, 1: the volatile store
};

// The walk behind LookupVariable. Name is NameLength bytes, its terminator
// included; NULL asks for the first visible live record.
//
// For a named variable the current copy is chosen among all its live copies
// first, and only then is its runtime visibility applied: when the current
// copy is not runtime-accessible the variable is hidden after
// ExitBootServices. Skipping the hidden copy and going on would serve an older
// copy that an interrupted update left behind (say, of a variable just changed
// from runtime to boot-only access).
Found FindCurrentCopy(const StoreSpan (&Stores)[2], const VOID *Name, UINT64 NameLength, const VOID *VendorGuid) {
  Found found = {NULL, 0};
  Found candidate = {NULL, 0};
  for (UINTN s = 0; s < 2 && found.Record == NULL; ++s) {
    const StoreSpan &store = Stores[s];
    for (const UINT8 *r = FirstRecord(store); IsRecordWithin(r, store.End); r += RecordLength(r)) {
      if (Name == NULL && !IsRecordVisible(r)) continue;
      const UINT8 state = RecordState(r);
      if (!IsLiveState(state)) continue;
      if (Name != NULL && !RecordMatches(r, store.End, Name, NameLength, VendorGuid)) continue;
      if (state == RECORD_ADDED) {
        found = {r, s};
        break;
      }
      // A copy whose replacement was begun but not finished: it stands until a
      // complete copy turns up. A later one supersedes an earlier one.
      candidate = {r, s};
    }
  }
  const Found current = found.Record != NULL ? found : candidate;
  if (current.Record != NULL && !IsRecordVisible(current.Record)) return Found{NULL, 0};
  return current;
}

}  // namespace

StoreSpan NvStoreSpan(const DriverState *State) {
  const UINT8 *view = MirrorInUse(State) ? AsBytes(State->MirrorStore) : AsBytes(State->NvBase);
  // The mirror holds a copy of the whole area, so the same bound applies.
  return SpanOf(view, State->NvAreaLength);
}

const UINT8 *FirstRecord(const StoreSpan &Store) {
  if (AsAddress(Store.End) - AsAddress(Store.Base) < STORE_HEADER_SIZE) return NULL;
  return Store.Base + STORE_HEADER_SIZE;
}

StoreSpan VolatileStoreSpan(const DriverState *State) { return SpanOf(State->VolatileBase, VOLATILE_STORE_SIZE); }

BOOLEAN IsRecordVisible(const VOID *Record) {
  return !gModule.AtRuntime || (RecordAttributes(Record) & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

EFI_STATUS LookupVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, RecordCursor *Cursor,
                          const DriverState *State, BOOLEAN ForWrite) {
  const BOOLEAN anyRecord = VariableName[0] == 0;
  const StoreSpan stores[2] = {NvStoreSpan(State), VolatileStoreSpan(State)};
  const Found found =
      FindCurrentCopy(stores, anyRecord ? NULL : VariableName, anyRecord ? 0 : NameSizeOf(VariableName), VendorGuid);
  if (found.Record == NULL) {
    Cursor->Current = NULL;
    return EFI_NOT_FOUND;
  }

  // The cursor is handed to the update path, which writes through WriteStore;
  // the walk itself never writes.
  Cursor->Current = const_cast<UINT8 *>(found.Record);
  Cursor->End = const_cast<UINT8 *>(stores[found.Store].End);
  Cursor->ReadCopy = Cursor->Current;
  Cursor->InVolatile = found.Store == 1 ? TRUE : FALSE;

  if (!Cursor->InVolatile && ForWrite && MirrorInUse(State)) {
    // Flash is changed only through FVB at flash addresses; the bytes are
    // still compared in the mirror.
    const UINT64 toFlash = FLASH_WINDOW_BASE - State->Self->MirrorBase;
    Cursor->Current = reinterpret_cast<UINT8 *>(static_cast<UINTN>(AsAddress(Cursor->Current) + toFlash));
    Cursor->End = reinterpret_cast<UINT8 *>(static_cast<UINTN>(AsAddress(Cursor->End) + toFlash));
  }
  return EFI_SUCCESS;
}

BOOLEAN IsCurrentCopy(const VOID *Record, const DriverState *State) {
  // The name as a caller would hand it back: the characters up to the first 0.
  const UINT8 *name = RecordName(Record);
  const UINT32 nameSize = RecordNameSize(Record);
  UINT64 length = 0;
  for (UINT32 i = 0; i + 1 < nameSize; i += 2) {
    if (ReadUnaligned16(name + i) == 0) {
      length = i + 2;
      break;
    }
  }
  // Without a terminator the name cannot be asked for again; nothing better
  // can be said of the record than that it is live.
  if (length == 0) return TRUE;
  const StoreSpan stores[2] = {NvStoreSpan(State), VolatileStoreSpan(State)};
  return FindCurrentCopy(stores, name, length, RecordVendorGuid(Record)).Record == Record ? TRUE : FALSE;
}

EFI_STATUS FindOtherLiveCopy(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, const UINT8 *Keep,
                             RecordCursor *Cursor, const DriverState *State) {
  Cursor->Current = NULL;
  if (VariableName[0] == 0) return EFI_NOT_FOUND;
  const UINT64 nameLength = NameSizeOf(VariableName);
  const StoreSpan stores[2] = {NvStoreSpan(State), VolatileStoreSpan(State)};
  for (UINTN s = 0; s < 2; ++s) {
    const StoreSpan &store = stores[s];
    for (const UINT8 *r = FirstRecord(store); IsRecordWithin(r, store.End); r += RecordLength(r)) {
      if (r == Keep || !IsLiveState(RecordState(r))) continue;
      if (!RecordMatches(r, store.End, VariableName, nameLength, VendorGuid)) continue;
      Cursor->Current = const_cast<UINT8 *>(r);
      Cursor->End = const_cast<UINT8 *>(store.End);
      Cursor->ReadCopy = Cursor->Current;
      Cursor->InVolatile = s == 1 ? TRUE : FALSE;
      if (s == 0 && MirrorInUse(State)) {
        const UINT64 toFlash = FLASH_WINDOW_BASE - State->Self->MirrorBase;
        Cursor->Current = reinterpret_cast<UINT8 *>(static_cast<UINTN>(AsAddress(Cursor->Current) + toFlash));
        Cursor->End = reinterpret_cast<UINT8 *>(static_cast<UINTN>(AsAddress(Cursor->End) + toFlash));
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
