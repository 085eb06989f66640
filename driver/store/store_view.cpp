#include "driver/store/store_view.h"

#include "driver/base/mem.h"

namespace {

// The record as the services reach it (through Self, which is converted at
// the switch to virtual addressing); a record not yet preset is its own.
const DriverState *SelfOf(const DriverState *State) { return State->Self != NULL ? State->Self : State; }

}  // namespace

BOOLEAN MirrorInUse(const DriverState *State) {
  // The mirror is boot-services memory: after ExitBootServices it is gone.
  return !gModule.AtRuntime && SelfOf(State)->MirrorBase != 0 && State->MirrorStore != 0 ? TRUE : FALSE;
}

UINT64 NvViewBase(const DriverState *State) { return MirrorInUse(State) ? State->MirrorStore : State->NvBase; }

UINT64 NvViewToFlash(const DriverState *State, UINT64 ViewAddress) {
  if (!MirrorInUse(State)) return ViewAddress;
  return ViewAddress + (FLASH_WINDOW_BASE - SelfOf(State)->MirrorBase);
}

UINT64 StoreLimit(const DriverState *State, UINT64 StoreBase) {
  if (StoreBase == AsAddress(State->VolatileBase)) return VOLATILE_STORE_SIZE;
  return State->NvAreaLength;
}

StoreSpan StoreSpanAt(const DriverState *State, UINT64 StoreBase) {
  if (StoreBase == AsAddress(State->VolatileBase)) return SpanOfStore(AsBytes(StoreBase), VOLATILE_STORE_SIZE);
  return AreaSpan(AsBytes(StoreBase), State->NvAreaLength);
}

StoreSpan NvStoreSpan(const DriverState *State) {
  const UINT64 view = NvViewBase(State);
  // A MainStore the start-up could not bring into a usable state holds no
  // record the services may serve.
  if (gModule.NvStoreUnavailable) return AreaSpan(AsBytes(view), 0);
  return StoreSpanAt(State, view);
}

StoreSpan VolatileStoreSpan(const DriverState *State) { return StoreSpanAt(State, AsAddress(State->VolatileBase)); }
