#include "driver/services/service_guard.h"

BOOLEAN EnterService() {
  // No threads: the only way in while a call is in progress is a
  // notification the firmware runs from inside that call.
  if (gModule.InService) return FALSE;
  gModule.InService = TRUE;
  return TRUE;
}

VOID LeaveService() { gModule.InService = FALSE; }
