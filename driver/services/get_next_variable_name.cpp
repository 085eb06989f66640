#include "driver/services/get_next_variable_name.h"

#include "driver/base/mem.h"
#include "driver/store/lookup.h"
#include "driver/store/store_format.h"

namespace {

// The caller's name must end within its buffer; nothing past the buffer is read.
BOOLEAN IsTerminatedWithin(const CHAR16 *Name, UINTN BufferSize) {
  const UINTN characters = BufferSize / sizeof(CHAR16);
  for (UINTN i = 0; i < characters; ++i) {
    if (Name[i] == 0) return TRUE;
  }
  return FALSE;
}

// A record a caller can name again: its name has a first character and ends
// with a 0 within its NameSize. A record with an empty or unterminated name
// could only be answered as the empty name (or as a name that finds nothing),
// and the next call from it would start the list over: an operating system
// that lists name by name would never finish.
BOOLEAN HasNameToContinueFrom(const UINT8 *Record) {
  // At least one character before the terminator.
  return TerminatedNameSize(Record) >= 2 * sizeof(CHAR16) ? TRUE : FALSE;
}

}  // namespace

EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  if (VariableNameSize == NULL || VariableName == NULL || VendorGuid == NULL) return EFI_INVALID_PARAMETER;
  if (!IsTerminatedWithin(VariableName, *VariableNameSize)) return EFI_INVALID_PARAMETER;
  const DriverState *state = gModule.State;
  if (state == NULL) return EFI_NOT_READY;

  // An empty name starts the list at MainStore's first record; otherwise the
  // list goes on behind the current copy of the previous answer.
  const UINT8 *r;
  const UINT8 *end;
  BOOLEAN inVolatile;
  if (VariableName[0] == 0) {
    const StoreSpan store = NvStoreSpan(state);
    r = FirstRecord(store);
    end = store.End;
    inVolatile = FALSE;
  } else {
    RecordCursor cursor;
    if (LookupVariable(VariableName, VendorGuid, &cursor, state, FALSE) != EFI_SUCCESS) return EFI_NOT_FOUND;
    end = cursor.End;
    inVolatile = cursor.InVolatile;
    r = NextRecordWithin(cursor.Current, end);
  }
  for (;;) {
    if (!IsRecordWithin(r, end)) {
      if (inVolatile) return EFI_NOT_FOUND;
      const StoreSpan store = VolatileStoreSpan(state);
      inVolatile = TRUE;
      end = store.End;
      r = FirstRecord(store);
      continue;
    }
    // A copy that is not the variable's current one is passed over: the list
    // names each variable once, and continuing from a name always moves on
    // (naming an older copy that lies behind the current one would send the
    // next call back to the current copy, and the listing round in a circle).
    if (IsLiveState(RecordState(r)) && IsRecordVisible(r) && HasNameToContinueFrom(r) && IsCurrentCopy(r, state)) {
      break;
    }
    r += RecordLength(r);
  }

  const UINT32 nameSize = RecordNameSize(r);
  if (nameSize > *VariableNameSize) {
    *VariableNameSize = nameSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(VariableName, RecordName(r), nameSize);
  CopyMem(VendorGuid, RecordVendorGuid(r), sizeof(EFI_GUID));
  *VariableNameSize = nameSize;
  return EFI_SUCCESS;
}
