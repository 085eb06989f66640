#include "driver/services/get_next_variable_name.h"

#include "driver/base/mem.h"
#include "driver/services/caller_buffers.h"
#include "driver/services/service_guard.h"
#include "driver/store/lookup.h"
#include "driver/store/store_format.h"

namespace {

// The caller's name must end within its buffer; nothing past the buffer is
// read. The bytes of the name with its terminator (what NameSizeOf counts),
// or 0 when it does not end within the buffer.
UINT64 TerminatedSizeWithin(const CHAR16 *Name, UINTN BufferSize) {
  const UINTN characters = BufferSize / sizeof(CHAR16);
  for (UINTN i = 0; i < characters; ++i) {
    if (Name[i] == 0) return (static_cast<UINT64>(i) + 1) * sizeof(CHAR16);
  }
  return 0;
}

// The Bytes bytes at Left and Right are the same; eight at a time.
inline BOOLEAN SameBytes(const UINT8 *Left, const UINT8 *Right, UINT64 Bytes) {
  UINT64 i = 0;
  for (; Bytes - i >= 8; i += 8) {
    if (ReadUnaligned64(Left + i) != ReadUnaligned64(Right + i)) return FALSE;
  }
  for (; i < Bytes; ++i) {
    if (Left[i] != Right[i]) return FALSE;
  }
  return TRUE;
}

// Copies Bytes bytes from a store record to the caller's buffer, eight at a
// time. The two never overlap: the caller's buffers were checked to lie
// outside the driver's memory, which holds both stores.
inline VOID CopyToCaller(VOID *Destination, const UINT8 *Source, UINT64 Bytes) {
  UINT8 *d = static_cast<UINT8 *>(Destination);
  UINT64 i = 0;
  for (; Bytes - i >= 8; i += 8) WriteUnaligned64(d + i, ReadUnaligned64(Source + i));
  for (; i < Bytes; ++i) d[i] = Source[i];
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

// The record answered last, when it can stand for the lookup of the previous
// name: it lies in the view of its store in use now, nothing was written
// since (so it still lies on that view's record chain), every live record is its variable's only live copy, and
// its bytes still hold a visible live copy of exactly that name and GUID.
// LookupVariable would then find this very record. NULL otherwise.
// NameBytes is the size of the name (not empty) with its terminator; NvStore
// is MainStore's span now.
const UINT8 *ListedCopyOf(const CHAR16 *VariableName, UINT64 NameBytes, const EFI_GUID *VendorGuid,
                          const DriverState *State, const StoreSpan &NvStore) {
  if (!gModule.SingleLiveCopies || gModule.ListedRecord == NULL) return NULL;
  if (gModule.ListedGeneration != gModule.StoreGeneration || gModule.ListedAtRuntime != gModule.AtRuntime) return NULL;
  const StoreSpan store = gModule.ListedInVolatile ? VolatileStoreSpan(State) : NvStore;
  // Inside the span of the view in use now, so read in that view.
  const UINT8 *record = gModule.ListedRecord;
  if (AsAddress(record) < AsAddress(store.Base) + STORE_HEADER_SIZE || !IsRecordWithin(record, store.End)) return NULL;
  if (!IsLiveState(RecordState(record)) || !IsRecordVisible(record)) return NULL;
  if (!SameBytes(RecordVendorGuid(record), reinterpret_cast<const UINT8 *>(VendorGuid), sizeof(EFI_GUID))) return NULL;
  if (NameBytes > AsAddress(store.End) - AsAddress(RecordName(record))) return NULL;
  return SameBytes(RecordName(record), reinterpret_cast<const UINT8 *>(VariableName), NameBytes) ? record : NULL;
}

}  // namespace

namespace {

EFI_STATUS NextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  if (VariableNameSize == NULL || VariableName == NULL || VendorGuid == NULL) return EFI_INVALID_PARAMETER;
  // *VariableNameSize is read only once its own place is known to be the
  // caller's. The other two are mostly found beside it, clear of the
  // driver's memory, without a look at that memory.
  CallerWindow window;
  if (OverlapsDriverMemoryAround(VariableNameSize, sizeof(UINTN), &window) ||
      OverlapsDriverMemoryBeside(window, VendorGuid, sizeof(EFI_GUID)) ||
      OverlapsDriverMemoryBeside(window, VariableName, *VariableNameSize)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 nameBytes = TerminatedSizeWithin(VariableName, *VariableNameSize);
  if (nameBytes == 0) return EFI_INVALID_PARAMETER;
  const DriverState *state = gModule.State;
  if (state == NULL) return EFI_NOT_READY;

  // An empty name starts the list at MainStore's first record; otherwise the
  // list goes on behind the current copy of the previous answer. A listing
  // that goes name by name finds that copy where the previous call answered
  // it, instead of walking the stores up to it again.
  // The volatile store's span is taken only when the list reaches it.
  const StoreSpan nvStore = NvStoreSpan(state);
  const UINT8 *r;
  const UINT8 *end;
  BOOLEAN inVolatile;
  const UINT8 *listed = NULL;
  if (VariableName[0] == 0) {
    r = FirstRecord(nvStore);
    end = nvStore.End;
    inVolatile = FALSE;
  } else if ((listed = ListedCopyOf(VariableName, nameBytes, VendorGuid, state, nvStore)) != NULL) {
    inVolatile = gModule.ListedInVolatile;
    end = inVolatile ? VolatileStoreSpan(state).End : nvStore.End;
    r = listed + RecordLength(listed);
  } else {
    RecordCursor cursor;
    if (LookupNamedVariable(VariableName, nameBytes, VendorGuid, &cursor, state, FALSE) != EFI_SUCCESS) {
      return EFI_NOT_FOUND;
    }
    end = cursor.End;
    inVolatile = cursor.InVolatile;
    r = NextRecordWithin(cursor.Current, end);
  }
  // With every live record its variable's only live copy, each one is its
  // variable's current copy, and asking the stores again would say so.
  const BOOLEAN allCurrent = gModule.SingleLiveCopies;
  for (;;) {
    const UINT64 length = RecordLengthWithin(r, end);
    if (length == 0) {
      if (inVolatile) return EFI_NOT_FOUND;
      inVolatile = TRUE;
      const StoreSpan volatileStore = VolatileStoreSpan(state);
      end = volatileStore.End;
      r = FirstRecord(volatileStore);
      continue;
    }
    // A copy that is not the variable's current one is passed over: the list
    // names each variable once, and continuing from a name always moves on
    // (naming an older copy that lies behind the current one would send the
    // next call back to the current copy, and the listing round in a circle).
    // Under the start-up's note every live record also has a name to
    // continue from.
    if (IsLiveState(RecordState(r)) && IsRecordVisible(r) &&
        (allCurrent || (HasNameToContinueFrom(r) && IsCurrentCopy(r, state)))) {
      break;
    }
    r += length;
  }

  const UINT32 nameSize = RecordNameSize(r);
  if (nameSize > *VariableNameSize) {
    *VariableNameSize = nameSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyToCaller(VariableName, RecordName(r), nameSize);
  CopyToCaller(VendorGuid, RecordVendorGuid(r), sizeof(EFI_GUID));
  *VariableNameSize = nameSize;
  gModule.ListedRecord = r;
  gModule.ListedInVolatile = inVolatile;
  gModule.ListedAtRuntime = gModule.AtRuntime;
  gModule.ListedGeneration = gModule.StoreGeneration;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  if (ServicePointersLost()) return SERVICE_LOST_STATUS;
  if (!EnterService()) return SERVICE_BUSY_STATUS;
  const EFI_STATUS status = NextVariableName(VariableNameSize, VariableName, VendorGuid);
  LeaveService();
  return status;
}
