#include "driver/core/driver_state.h"
#include "driver/core/mem.h"

// Zero-initialised storage, no constructor: the image has no global
// constructors to run.
ModuleGlobals gModule;

VOID ResetDriverImage() { SetMem(&gModule, sizeof(gModule), 0); }
