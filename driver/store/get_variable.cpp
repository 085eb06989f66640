/*
 * Reads one variable for a caller. GetVariable supplies the module's DriverState, and
 * GetVariableCore takes the request through the argument checks, the forwarded vendor, the read
 * policy, the lookup and the size check before a byte reaches Data. The policy entry found before
 * the lookup is kept and handed to PolicyAfterRead once the copy is done.
 */
#include "driver/store/get_variable.h"

#include "driver/core/mem.h"
#include "driver/policy/access_rules.h"
#include "driver/store/lookup.h"
#include "driver/store/store_format.h"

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

  // LookupVariable takes an empty name as a request for the first visible live record, so it must
  // not get that far.
  if (VariableName[0] == 0) return EFI_NOT_FOUND;

  RecordCursor cursor;
  if (LookupVariable(VariableName, VendorGuid, &cursor, State, FALSE) != EFI_SUCCESS) return EFI_NOT_FOUND;

  const UINT8 *record = cursor.ReadCopy;
  const UINT32 size = RecordDataSize(record);
  // The size test precedes the Data test so that a size query works: with *DataSize 0 and Data
  // NULL, a 10-byte variable sets *DataSize to 10, and Attributes stays unwritten.
  if (*DataSize < size) {
    *DataSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == NULL) return EFI_INVALID_PARAMETER;

  const UINT32 attributes = RecordAttributes(record);
  CopyMem(Data, RecordData(record), size);
  if (Attributes != NULL) *Attributes = attributes;
  *DataSize = size;

  (VOID) PolicyAfterRead(VariableName, VendorGuid, attributes, State, policy);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  if (gModule.State == NULL) return EFI_NOT_READY;
  return GetVariableCore(VariableName, VendorGuid, Attributes, DataSize, Data, gModule.State);
}
