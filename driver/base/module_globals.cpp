#include "driver/base/driver_state.h"
#include "driver/base/mem.h"

// Zero-initialised storage, no constructor: the image has no global
// constructors to run.
ModuleGlobals gModule;

VOID ResetDriverImage() { SetMem(&gModule, sizeof(gModule), 0); }
