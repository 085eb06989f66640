#include "driver/services/get_variable.h"

#include "driver/base/mem.h"
#include "driver/services/access_rules.h"
#include "driver/services/caller_buffers.h"
#include "driver/services/listed_copy.h"
#include "driver/services/service_guard.h"
#include "driver/services/set_variable.h"
#include "driver/store/lookup.h"
#include "driver/store/store_format.h"

namespace {

// The variable a read-once read must delete, taken from the record that was
// read before anything is handed to the caller: the caller's output buffers
// may overlap its own name and GUID, and the deletion must not follow what
// the copy-out wrote there.
struct ReadOnceTarget {
  EFI_GUID Guid;
  UINT32 Attributes;
  CHAR16 Name[MAX_RECORD_SIZE / sizeof(CHAR16)];
};

// The lookup matched the caller's name through its terminator, so the
// record's name holds that terminator within its NameSize; a name that does
// not fit the buffer cannot have matched.
BOOLEAN TakeReadOnceTarget(const UINT8 *Record, ReadOnceTarget *Target) {
  const UINT32 nameSize = RecordNameSize(Record);
  const UINT8 *name = RecordName(Record);
  const UINT32 characters = nameSize / sizeof(CHAR16);
  if (characters == 0 || characters > sizeof(Target->Name) / sizeof(CHAR16)) return FALSE;
  for (UINT32 i = 0; i < characters; ++i) {
    Target->Name[i] = static_cast<CHAR16>(ReadUnaligned16(name + i * sizeof(CHAR16)));
    if (Target->Name[i] == 0) {
      CopyMem(&Target->Guid, RecordVendorGuid(Record), sizeof(EFI_GUID));
      Target->Attributes = RecordAttributes(Record);
      return TRUE;
    }
  }
  return FALSE;
}

// The deletion a read-once read is due: a delete request like any other, with
// the attributes of the record just read and no data, on the driver's record
// exactly as the SetVariable entry passes it. It
// retires the copy just read (and zero-fills it for the zero-fill GUIDs), and
// after ExitBootServices it is refused for a variable that is not non-volatile,
// which then stays. The data is already the caller's; a failed deletion cannot
// take it back and is not reported.
//
// A record's stored attributes never hold the append mode when this driver
// wrote it, but flash from elsewhere may: passed on, it would make the request
// an append of nothing, which deletes nothing.
VOID DeleteReadOnceVariable(ReadOnceTarget *Target, DriverState *State) {
  const UINT32 attributes = Target->Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  (VOID) SetVariableCore(Target->Name, &Target->Guid, attributes, 0, NULL, State);
}

// The end of a read the policy makes read-once: the variable to delete is
// taken from the record before anything is handed to the caller, then the
// data goes out, then the deletion runs. Out of line with the firmware's
// calling convention, so the entry's way through an ordinary read calls
// nothing that may change the XMM registers that convention keeps.
[[gnu::noinline]] EFI_STATUS EFIAPI HandOutReadOnce(const UINT8 *Record, UINT32 *Attributes, UINTN *DataSize,
                                                    VOID *Data, DriverState *State) {
  const UINT32 size = RecordValueSize(Record);
  const UINT32 attributes = RecordAttributes(Record);
  ReadOnceTarget readOnce;
  const BOOLEAN deleteAfter = TakeReadOnceTarget(Record, &readOnce);
  CopyMem(Data, RecordValue(Record), size);
  if (Attributes != NULL) *Attributes = attributes;
  *DataSize = size;

  if (deleteAfter) DeleteReadOnceVariable(&readOnce, State);
  return EFI_SUCCESS;
}

// The record a read of (VariableName, VendorGuid) finds once a listing has
// answered: a read of the name the listing answered last (an operating
// system reads each name it lists) takes the record the listing found, once
// its bytes show it is the one the walk would find, so reading every listed
// name costs one pass over the stores, not a walk per name; any other name
// is looked up by the walk. Out of line with the firmware's calling
// convention, as the walk is: a read while no listing has answered pays only
// the test of ListedRecord, and the entry's own way stays as it was.
[[gnu::noinline]] const UINT8 *EFIAPI ReadCopyAfterListing(const CHAR16 *VariableName, UINT64 NameSize,
                                                           const EFI_GUID *VendorGuid, const DriverState *State) {
  const StoreSpan nvStore = NvStoreSpan(State);
  ListedCopy listed;
  if (FindListedCopy(VariableName, NameSize, VendorGuid, State, nvStore, &listed)) return listed.Record;
  const StoreSpan stores[2] = {nvStore, VolatileStoreSpan(State)};
  return FindCurrentCopy(stores, 2, VariableName, NameSize, VendorGuid, gModule.AtRuntime).Record;
}

// GetVariableCore, for a caller that may already have counted the name's
// bytes with CallerNameSize (NameSize, 0 when it has not): the entry counted
// them to check the name's buffer, and the lookup need not count them again.
[[gnu::always_inline]] inline EFI_STATUS ReadVariable(CHAR16 *VariableName, UINT64 NameSize, EFI_GUID *VendorGuid,
                                                      UINT32 *Attributes, UINTN *DataSize, VOID *Data,
                                                      DriverState *State) {
  if (VariableName == NULL || VendorGuid == NULL || DataSize == NULL) return EFI_INVALID_PARAMETER;

  // Another component owns these variables; the stores and the policy have no
  // say over them.
  if (GuidEquals(VendorGuid, &FORWARDED_VENDOR_GUID)) {
    if (gModule.Forwarding == NULL || gModule.Forwarding->ForwardGetVariable == NULL) return EFI_NOT_FOUND;
    return gModule.Forwarding->ForwardGetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  }

  // The policy decides by GUID alone, so a refused read says nothing about
  // whether the variable exists.
  const UINT8 *policy = NULL;
  const EFI_STATUS allowed = CheckReadPolicy(State, VendorGuid, &policy);
  if (EFI_ERROR(allowed)) return allowed;

  if (VariableName[0] == 0) return EFI_NOT_FOUND;
  // A name that does not end within the longest one a record can hold names
  // no variable, and nothing behind those bytes is the caller's name.
  const UINT64 nameSize = NameSize != 0 ? NameSize : CallerNameSize(VariableName, CALLER_NAME_LIMIT);
  if (VariableName[nameSize / sizeof(CHAR16) - 1] != 0) return EFI_NOT_FOUND;

  const UINT8 *record = gModule.ListedRecord != NULL ? ReadCopyAfterListing(VariableName, nameSize, VendorGuid, State)
                                                     : FindReadCopy(VariableName, nameSize, VendorGuid, State);
  if (record == NULL) return EFI_NOT_FOUND;

  // The value and its size, as RecordValue and RecordValueSize give them,
  // worked out here from one read of each field: a plain record skips
  // nothing, and the entry's way calls out to nothing for them.
  const UINT32 stored = RecordDataSize(record);
  UINT32 skip = 0;
  if (IsAuthenticatedRecord(record)) skip = stored < AUTHENTICATION_HEADER_SIZE ? stored : AUTHENTICATION_HEADER_SIZE;
  const UINT32 size = stored - skip;
  if (*DataSize < size) {
    *DataSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == NULL) return EFI_INVALID_PARAMETER;

  if (IsReadOnceDeletionDue(State, policy)) return HandOutReadOnce(record, Attributes, DataSize, Data, State);
  const UINT32 attributes = RecordAttributes(record);
  CopyToCaller(Data, RecordData(record) + skip, size);
  if (Attributes != NULL) *Attributes = attributes;
  *DataSize = size;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS GetVariableCore(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data,
                           DriverState *State) {
  return ReadVariable(VariableName, 0, VendorGuid, Attributes, DataSize, Data, State);
}

namespace {

// A call whose buffers do not all lie in stretches found clear before: each
// one is checked against the driver's memory. Out of line with the
// firmware's calling convention, for the same reason as HandOutReadOnce.
[[gnu::noinline]] EFI_STATUS EFIAPI GetVariableInFull(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                                      UINTN *DataSize, VOID *Data) {
  // *DataSize is read only once its own place is known to be the caller's.
  // The other buffers are mostly found beside it, clear of the driver's
  // memory, without a look at that memory.
  CallerWindow window;
  if (OverlapsDriverMemoryAround(DataSize, sizeof(UINTN), &window) ||
      OverlapsDriverMemoryBeside(window, VendorGuid, sizeof(EFI_GUID)) ||
      OverlapsDriverMemoryBeside(window, Attributes, sizeof(UINT32)) ||
      (DataSize != NULL && OverlapsDriverMemoryBeside(window, Data, *DataSize))) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 nameSize = VariableName == NULL ? 0 : CallerNameSize(VariableName, CALLER_NAME_LIMIT);
  if (OverlapsDriverMemoryBeside(window, VariableName, nameSize)) return EFI_INVALID_PARAMETER;
  // The read counts the name's bytes again: this way is the rare one, and
  // one copy of the read less keeps the image small.
  return GetVariableCore(VariableName, VendorGuid, Attributes, DataSize, Data, gModule.State);
}

}  // namespace

EFI_STATUS EFIAPI GetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  if (gModule.State == NULL) return EFI_NOT_READY;
  if (ServicePointersLost()) return SERVICE_LOST_STATUS;
  if (!EnterService()) return SERVICE_BUSY_STATUS;
  // A caller's buffers mostly lie where its last call's did: each one inside
  // a stretch found clear of the driver's memory passes without a look.
  if (VariableName != NULL && VendorGuid != NULL && DataSize != NULL &&
      InsideRememberedStretch(DataSize, sizeof(UINTN)) && InsideRememberedStretch(VendorGuid, sizeof(EFI_GUID)) &&
      (Attributes == NULL || InsideRememberedStretch(Attributes, sizeof(UINT32))) &&
      (Data == NULL || *DataSize == 0 || InsideRememberedStretch(Data, *DataSize))) {
    // The name's bytes are counted once, here.
    const UINT64 nameSize = CallerNameSize(VariableName, CALLER_NAME_LIMIT);
    if (InsideRememberedStretch(VariableName, nameSize)) {
      const EFI_STATUS status =
          ReadVariable(VariableName, nameSize, VendorGuid, Attributes, DataSize, Data, gModule.State);
      LeaveService();
      return status;
    }
  }
  const EFI_STATUS status = GetVariableInFull(VariableName, VendorGuid, Attributes, DataSize, Data);
  LeaveService();
  return status;
}
