// The PI DXE services table of the simulated platform. GetMemorySpaceDescriptor
// and SetMemorySpaceAttributes work on the platform's memory-space map (with
// failure injection); every other slot is a trap that records a violation.
// Like boot services, DXE services end at ExitBootServices.
#pragma once

#include "driver/platform/firmware.h"

namespace sim {

void FillDxeServices(EFI_DXE_SERVICES* table);

}  // namespace sim
