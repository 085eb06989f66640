#include "driver/services/store_space.h"

#include "driver/base/mem.h"
#include "driver/flash/fvb_table.h"
#include "driver/services/runtime_reserve.h"
#include "driver/store/store_condition.h"
#include "driver/store/store_format.h"
#include "driver/store/store_view.h"

UINT64 AppendLimit(const DriverState *State, BOOLEAN Volatile) {
  const StoreSpan span = Volatile ? VolatileStoreSpan(State) : StoreSpanAt(State, State->NvBase);
  const UINT64 size = AsAddress(span.End) - AsAddress(span.Base);
  if (!Volatile) return size;
  // Subtracting one from an empty span would wrap to a huge limit.
  return size == 0 ? 0 : size - 1;
}

UINT64 RuntimeReserve(const DriverState *State) {
  (VOID) State;
  return RUNTIME_RESERVE;
}

UINT64 AppendLimitNow(const DriverState *State, BOOLEAN Volatile) {
  const UINT64 limit = AppendLimit(State, Volatile);
  if (Volatile || !gModule.AtRuntime) return limit;
  const UINT64 reserve = RuntimeReserve(State);
  // Comparing with the sum keeps the subtraction from wrapping; a store too small for the reserve
  // ends at its header, leaving records no room.
  return limit > STORE_HEADER_SIZE + reserve ? limit - reserve : Smaller(limit, STORE_HEADER_SIZE);
}

BOOLEAN AppendFits(const DriverState *State, BOOLEAN Volatile, UINT64 LastOffset, UINT64 Length) {
  const UINT64 limit = AppendLimitNow(State, Volatile);
  // Length is checked first so that limit - Length cannot wrap. With limit 100 and Length 40,
  // LastOffset 60 fits and 61 does not.
  return Length <= limit && LastOffset <= limit - Length ? TRUE : FALSE;
}

BOOLEAN IsNvStoreWritable(const DriverState *State) {
  if (MainStoreWriteAnswer() != EFI_SUCCESS) return FALSE;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = NULL;
  return GetFvbInstance(State->FvbInstance, &fvb) == EFI_SUCCESS ? TRUE : FALSE;
}
