// The runtime services table of the simulated platform. The three variable
// slots (and QueryVariableInfo) start as functions that answer
// EFI_UNSUPPORTED: the variable driver writes its own entries there.
// SetVirtualAddressMap and ConvertPointer are the switch to virtual
// addressing (sim/firmware/virtual_address_switch.h). The remaining slots (time,
// reset, capsules) are traps that record a violation. The slots hold the
// functions' runtime entry points (sim/firmware/runtime_thunks.h), not the functions.
#pragma once

#include "driver/platform/firmware.h"

namespace sim {

void FillRuntimeServices(EFI_RUNTIME_SERVICES* table);

// The functions the variable slots hold before a driver replaces them.
EFI_STATUS EFIAPI VariableServiceAbsent(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*);
EFI_STATUS EFIAPI NextVariableNameServiceAbsent(UINTN*, CHAR16*, EFI_GUID*);
EFI_STATUS EFIAPI SetVariableServiceAbsent(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*);

}  // namespace sim
