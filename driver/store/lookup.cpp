#include "driver/store/lookup.h"

#include "driver/base/mem.h"
#include "driver/store/store_format.h"

namespace {

// A cursor names a MainStore record at its flash address for the update path.
VOID MoveCursorToFlash(RecordCursor *Cursor, const DriverState *State) {
  Cursor->Current = reinterpret_cast<UINT8 *>(static_cast<UINTN>(NvViewToFlash(State, AsAddress(Cursor->Current))));
  Cursor->End = reinterpret_cast<UINT8 *>(static_cast<UINTN>(NvViewToFlash(State, AsAddress(Cursor->End))));
}

}  // namespace

namespace {

// The lookup; Name NULL asks for the first visible live record.
EFI_STATUS Lookup(const CHAR16 *Name, UINT64 NameSize, const EFI_GUID *VendorGuid, RecordCursor *Cursor,
                  const DriverState *State, BOOLEAN ForWrite) {
  const StoreSpan stores[2] = {NvStoreSpan(State), VolatileStoreSpan(State)};
  const CurrentCopy found = FindCurrentCopy(stores, 2, Name, NameSize, VendorGuid, gModule.AtRuntime);
  if (found.Record == NULL) {
    // Only Current is reset on a miss; the other cursor fields keep whatever they held.
    Cursor->Current = NULL;
    return EFI_NOT_FOUND;
  }

  // The cursor is handed to the update path, which writes through WriteStore;
  // the walk itself never writes.
  Cursor->Current = const_cast<UINT8 *>(found.Record);
  Cursor->End = const_cast<UINT8 *>(stores[found.Store].End);
  // Taken before the move to flash below, so it keeps naming the bytes just compared.
  Cursor->ReadCopy = Cursor->Current;
  Cursor->InVolatile = found.Store == 1 ? TRUE : FALSE;

  if (!Cursor->InVolatile && ForWrite && MirrorInUse(State)) {
    // Flash is changed only through FVB at flash addresses; the bytes are
    // still compared in the mirror.
    MoveCursorToFlash(Cursor, State);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LookupVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, RecordCursor *Cursor,
                          const DriverState *State, BOOLEAN ForWrite) {
  if (VariableName[0] == 0) return Lookup(NULL, 0, VendorGuid, Cursor, State, ForWrite);
  return Lookup(VariableName, NameSizeOf(VariableName), VendorGuid, Cursor, State, ForWrite);
}

EFI_STATUS LookupNamedVariable(const CHAR16 *VariableName, UINT64 NameSize, const EFI_GUID *VendorGuid,
                               RecordCursor *Cursor, const DriverState *State, BOOLEAN ForWrite) {
  // An empty name is passed on as it is here, not turned into a request for the first record.
  return Lookup(VariableName, NameSize, VendorGuid, Cursor, State, ForWrite);
}

BOOLEAN IsCurrentCopy(const VOID *Record, const DriverState *State) {
  const StoreSpan stores[2] = {NvStoreSpan(State), VolatileStoreSpan(State)};
  return IsCurrentCopyIn(stores, 2, static_cast<const UINT8 *>(Record), gModule.AtRuntime);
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
      if (!GuidEquals(RecordVendorGuid(r), VendorGuid) || !RecordHasName(r, store.End, VariableName, nameLength)) {
        continue;
      }
      Cursor->Current = const_cast<UINT8 *>(r);
      Cursor->End = const_cast<UINT8 *>(store.End);
      Cursor->ReadCopy = Cursor->Current;
      Cursor->InVolatile = s == 1 ? TRUE : FALSE;
      if (s == 0) MoveCursorToFlash(Cursor, State);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
