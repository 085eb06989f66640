// The boot services table of the simulated platform: every slot is filled.
// The services the platform provides dispatch to Platform::Current(); the
// others are traps that record a violation and return EFI_UNSUPPORTED. Every
// entry checks that boot services still exist and that the caller's TPL is
// within the service's limit.
#pragma once

#include "driver/platform/firmware.h"

namespace sim {

void FillBootServices(EFI_BOOT_SERVICES* table);

}  // namespace sim
