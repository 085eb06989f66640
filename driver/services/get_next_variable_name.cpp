#include "driver/services/get_next_variable_name.h"

#include "driver/base/mem.h"
#include "driver/services/caller_buffers.h"
#include "driver/services/listed_copy.h"
#include "driver/services/service_guard.h"
#include "driver/store/lookup.h"
#include "driver/store/store_condition.h"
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

// A record a caller can name again: its name has a first character and ends
// with a 0 within its NameSize. A record with an empty or unterminated name
// could only be answered as the empty name (or as a name that finds nothing),
// and the next call from it would start the list over: an operating system
// that lists name by name would never finish.
BOOLEAN HasNameToContinueFrom(const UINT8 *Record) {
  // At least one character before the terminator.
  return TerminatedNameSize(Record) >= 2 * sizeof(CHAR16) ? TRUE : FALSE;
}

// Where a listing goes on: the first record to look at, the end of the
// store it lies in, and whether that store is the volatile one.
struct ListPosition {
  const UINT8 *Record;
  const UINT8 *End;
  BOOLEAN InVolatile;
};

// TRUE, with *Next the place right behind it, when the record answered last
// can stand for the lookup of the caller's name (FindListedCopy).
[[gnu::always_inline]] inline BOOLEAN AfterListedCopy(const CHAR16 *VariableName, UINTN BufferSize,
                                                      const EFI_GUID *VendorGuid, const DriverState *State,
                                                      const StoreSpan &NvStore, ListPosition *Next) {
  ListedCopy listed;
  if (!FindListedCopy(VariableName, BufferSize, VendorGuid, State, NvStore, &listed)) return FALSE;
  *Next = ListPosition{listed.Record + listed.Length, listed.End, listed.InVolatile};
  return TRUE;
}

// The answer from From on: the first record there that is its
// variable's current copy, going on from MainStore's end to the volatile
// store, handed to the caller and remembered. AllCurrent is
// SingleLiveCopies: every live record is then its variable's current
// copy, and asking the stores again would say so (a caller that passes TRUE
// as a constant inlines no call to ask them).
[[gnu::always_inline]] inline EFI_STATUS AnswerFrom(BOOLEAN AllCurrent, const ListPosition &From,
                                                    const DriverState *State, UINTN *VariableNameSize,
                                                    CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  const UINT8 *r = From.Record;
  const UINT8 *end = From.End;
  BOOLEAN inVolatile = From.InVolatile;
  for (;;) {
    const UINT64 length = RecordLengthWithin(r, end);
    if (length == 0) {
      if (inVolatile) return EFI_NOT_FOUND;
      inVolatile = TRUE;
      const StoreSpan volatileStore = VolatileStoreSpan(State);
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
        (AllCurrent || (HasNameToContinueFrom(r) && IsCurrentCopy(r, State)))) {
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
  gModule.ListedGeneration = StoreGeneration();
  return EFI_SUCCESS;
}

// Every call that is not a listing going on, name by name, from the record
// it was answered last. Out of line and with the firmware's calling
// convention: the entry then calls nothing that may change the XMM registers
// that convention keeps, and the linked-in driver saves none of them on the
// way of such a listing.
[[gnu::noinline]] EFI_STATUS EFIAPI NextVariableNameInFull(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                           EFI_GUID *VendorGuid) {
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
  const DriverState *state = gModule.State;
  // An empty name starts the list at MainStore's first record; otherwise the
  // list goes on behind the current copy of the previous answer. A listing
  // that goes name by name finds that copy where the previous call answered
  // it, instead of walking the stores up to it again.
  // The volatile store's span is taken only when the list reaches it.
  const StoreSpan nvStore = state != NULL ? NvStoreSpan(state) : StoreSpan{};
  ListPosition from;
  if (state == NULL || !AfterListedCopy(VariableName, *VariableNameSize, VendorGuid, state, nvStore, &from)) {
    const UINT64 nameBytes = TerminatedSizeWithin(VariableName, *VariableNameSize);
    if (nameBytes == 0) return EFI_INVALID_PARAMETER;
    if (state == NULL) return EFI_NOT_READY;
    if (VariableName[0] == 0) {
      from = ListPosition{FirstRecord(nvStore), nvStore.End, FALSE};
    } else {
      RecordCursor cursor;
      if (LookupNamedVariable(VariableName, nameBytes, VendorGuid, &cursor, state, FALSE) != EFI_SUCCESS) {
        return EFI_NOT_FOUND;
      }
      from = ListPosition{NextRecordWithin(cursor.Current, cursor.End), cursor.End, cursor.InVolatile};
    }
  }
  return AnswerFrom(SingleLiveCopies(), from, state, VariableNameSize, VariableName, VendorGuid);
}

// A listing that goes name by name, with its buffers where its last call's
// lay, starts at the first record or goes on from the record answered last
// without a look at the driver's memory or a walk; every other call takes
// the full way. Both give the same answer.
[[gnu::always_inline]] inline EFI_STATUS NextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                          EFI_GUID *VendorGuid) {
  const DriverState *state = gModule.State;
  if (state != NULL && VariableNameSize != NULL && VariableName != NULL && VendorGuid != NULL &&
      InsideRememberedStretch(VariableNameSize, sizeof(UINTN)) &&
      InsideRememberedStretch(VendorGuid, sizeof(EFI_GUID)) &&
      InsideRememberedStretch(VariableName, *VariableNameSize)) {
    const StoreSpan nvStore = NvStoreSpan(state);
    ListPosition from;
    if (SingleLiveCopies() && *VariableNameSize >= sizeof(CHAR16) && VariableName[0] == 0) {
      // The empty name starts the list at MainStore's first record.
      from = ListPosition{FirstRecord(nvStore), nvStore.End, FALSE};
      return AnswerFrom(TRUE, from, state, VariableNameSize, VariableName, VendorGuid);
    }
    if (AfterListedCopy(VariableName, *VariableNameSize, VendorGuid, state, nvStore, &from)) {
      return AnswerFrom(TRUE, from, state, VariableNameSize, VariableName, VendorGuid);
    }
  }
  return NextVariableNameInFull(VariableNameSize, VariableName, VendorGuid);
}

}  // namespace

EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  if (ServicePointersLost()) return SERVICE_LOST_STATUS;
  if (!EnterService()) return SERVICE_BUSY_STATUS;
  const EFI_STATUS status = NextVariableName(VariableNameSize, VariableName, VendorGuid);
  LeaveService();
  return status;
}
