// The GetVariable runtime service.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// Copies the data of the current copy of (VariableName, VendorGuid) to Data and
// its attributes to *Attributes (when Attributes is not NULL); *DataSize is the
// size of Data on entry and the variable's size on return.
//
// EFI_SUCCESS              the data, attributes and size were returned.
// EFI_INVALID_PARAMETER    VariableName, VendorGuid or DataSize is NULL; the
//                          access policy refuses the read; Data is NULL while
//                          *DataSize is large enough.
// EFI_NOT_FOUND            an empty name, a name without a terminator within
//                          its first CALLER_NAME_LIMIT bytes (no more of it
//                          is read), or no visible live copy.
// EFI_BUFFER_TOO_SMALL     *DataSize is below the variable's size, which is
//                          stored in *DataSize; nothing else is written.
// any other                for FORWARDED_VENDOR_GUID, whatever the forwarding
//                          protocol returns (EFI_NOT_FOUND without one).
EFI_STATUS GetVariableCore(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data,
                           DriverState *State);

// The service entry placed in the runtime services table: GetVariableCore on
// the driver's one state record. EFI_NOT_READY before the driver has one.
EFI_STATUS EFIAPI GetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data);
