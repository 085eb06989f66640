#include "driver/services/get_variable.h"

#include "driver/base/mem.h"
#include "driver/services/access_rules.h"
#include "driver/services/set_variable.h"
#include "driver/store/lookup.h"
#include "driver/store/store_format.h"

namespace {

// The deletion a read-once read is due: a delete request like any other, with
// the attributes of the record just read, no data, and the state's two append
// points and FVB instance, exactly as the SetVariable entry would pass them. It
// retires the copy just read (and zero-fills it for the zero-fill GUIDs), and
// after ExitBootServices it is refused for a variable that is not non-volatile,
// which then stays. The data is already the caller's; a failed deletion cannot
// take it back and is not reported.
VOID DeleteReadOnceVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, DriverState *State) {
  DriverState *self = State->Self;
  (VOID) SetVariableCore(VariableName, VendorGuid, Attributes, 0, NULL, State, &self->VolatileLastOffset,
                         &self->NvLastOffset, self->FvbInstance);
}

}  // namespace

EFI_STATUS GetVariableCore(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                           VOID *Data, DriverState *State) {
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

  RecordCursor cursor;
  if (LookupVariable(VariableName, VendorGuid, &cursor, State, FALSE) != EFI_SUCCESS) return EFI_NOT_FOUND;

  const UINT8 *record = cursor.ReadCopy;
  const UINT32 size = RecordDataSize(record);
  if (*DataSize < size) {
    *DataSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == NULL) return EFI_INVALID_PARAMETER;

  const UINT32 attributes = RecordAttributes(record);
  CopyMem(Data, RecordData(record), size);
  if (Attributes != NULL) *Attributes = attributes;
  *DataSize = size;

  if (IsReadOnceDeletionDue(State, policy)) DeleteReadOnceVariable(VariableName, VendorGuid, attributes, State);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  if (gModule.State == NULL) return EFI_NOT_READY;
  return GetVariableCore(VariableName, VendorGuid, Attributes, DataSize, Data, gModule.State);
}
