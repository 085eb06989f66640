// The variable services never run inside one another. A call can reach the
// firmware while it is in progress (a measurement, an allocation, an FVB
// write), and the firmware may run a notification there that calls a service
// again. The services share the ScratchRecord, the two append points and the
// stores, so a nested call would work on a half-made update and could make
// the outer one report a write that never reached the store. A call that
// arrives while another is in progress is refused at once and changes
// nothing; the outer call then completes as if it had been alone.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// What a nested call answers: the store is not available to this caller now.
inline constexpr EFI_STATUS SERVICE_BUSY_STATUS = EFI_ACCESS_DENIED;

// What every service answers once the switch to virtual addressing left it
// without its state (gModule.RuntimePointersLost): reaching the old
// addresses would fault.
inline constexpr EFI_STATUS SERVICE_LOST_STATUS = EFI_DEVICE_ERROR;
inline BOOLEAN ServicePointersLost() { return gModule.RuntimePointersLost; }

// TRUE when the caller may go on (and must call LeaveService when it is
// done); FALSE when another call is in progress.
// No threads: the only way in while a call is in progress is a notification
// the firmware runs from inside that call.
inline BOOLEAN EnterService() {
  if (gModule.InService) return FALSE;
  gModule.InService = TRUE;
  return TRUE;
}
inline VOID LeaveService() { gModule.InService = FALSE; }
