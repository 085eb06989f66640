// Performance measurements around the start-up phases and the reclaim. Every
// caller ignores the result, so a platform without PerformanceProtocol runs
// unchanged; the statuses below exist for the tests and for completeness.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// Open (Start) or close (End) the measurement named by Token, a 0-terminated
// UTF-16 string. The protocol is located afresh on every call, because a
// recorder may be installed at any point of the boot.
//
// Returns EFI_UNSUPPORTED after ExitBootServices (nothing is called),
// the LocateProtocol status when no recorder is installed, EFI_UNSUPPORTED
// when the recorder lacks the slot, else the status of the recorder's slot.
EFI_STATUS StartMeasurement(const CHAR16 *Token);
EFI_STATUS EndMeasurement(const CHAR16 *Token);
