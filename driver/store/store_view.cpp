#include "driver/store/store_view.h"

#include "driver/base/mem.h"

UINT64 NvViewToFlash(const DriverState *State, UINT64 ViewAddress) {
  if (!MirrorInUse(State)) return ViewAddress;
  return ViewAddress + (FLASH_WINDOW_BASE - StateAsServed(State)->MirrorBase);
}

UINT64 StoreLimit(const DriverState *State, UINT64 StoreBase) {
  if (StoreBase == AsAddress(State->VolatileBase)) return VOLATILE_STORE_SIZE;
  return State->NvAreaLength;
}
