// StoreInvalidateProtocol's one function, and the interface table the
// start-up installs for it. The table lies in the driver's image, and every
// caller that located the protocol holds its address: the caller-buffer check
// counts it as the driver's memory.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// The one function of StoreInvalidateProtocol: writes four zero bytes over the
// StartId, State and Reserved bytes of MainStore's first record (NvBase + 16)
// with WriteStore, so every walk of MainStore ends at once for the rest of
// this boot (the mirror follows before ExitBootServices) and the next
// start-up's first-record check wipes both areas. Any arguments a caller
// passes are not used.
//
// EFI_SUCCESS   MainStore reads as invalidated in flash (also after a write
//               that reported an error but landed); it takes no more writes
//               in this boot. Also when there is no driver state.
// the write's error (EFI_DEVICE_ERROR when it reported none)
//               the first record is still whole: nothing changed, and
//               MainStore is served and written as before.
EFI_STATUS EFIAPI InvalidateStore();

// The interface table StoreInvalidateProtocol is installed with: fixed in the
// image, never written.
const StoreInvalidateProtocol *StoreInvalidateInterface();
