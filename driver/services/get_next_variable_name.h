// The GetNextVariableName runtime service: the visible live records of
// MainStore in address order, then those of the volatile store.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// On entry VariableName and VendorGuid hold the previous answer (an empty name
// to start) and *VariableNameSize the size of the VariableName buffer in bytes;
// on success they hold the next name (terminator included), its GUID and its
// size. The access policy and forwarding play no part: every visible variable
// is listed, once, at its current copy (the one GetVariable reads).
//
// EFI_SUCCESS              the next name and GUID were returned.
// EFI_INVALID_PARAMETER    a NULL pointer, or no terminating 0 within the first
//                          *VariableNameSize bytes of VariableName.
// EFI_NOT_FOUND            no further visible live record, or the previous
//                          name and GUID match no visible live record.
// EFI_BUFFER_TOO_SMALL     the next name is longer than *VariableNameSize,
//                          which then holds the size needed; the buffers are
//                          not touched.
// EFI_NOT_READY            called before the driver has its state record.
EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
