#include "driver/services/query_variable_info.h"

#include "driver/services/caller_buffers.h"
#include "driver/services/service_guard.h"

#include "driver/base/mem.h"
#include "driver/services/store_space.h"
#include "driver/store/store_format.h"
#include "driver/upkeep/reclaim.h"

namespace {

inline constexpr UINT32 KNOWN_KINDS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
inline constexpr UINT32 HARDWARE_ERROR_KIND =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The smallest record SetVariable stores: a one-character name with its
// terminator and one byte of data (no data at all is a delete).
inline constexpr UINT64 SMALLEST_RECORD = RECORD_HEADER_SIZE + 2 * sizeof(CHAR16) + 1;

BOOLEAN IsKnownKind(UINT32 Attributes) {
  if ((Attributes & ~KNOWN_KINDS) != 0) return FALSE;
  if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return FALSE;
  if ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0 &&
      (Attributes & HARDWARE_ERROR_KIND) != HARDWARE_ERROR_KIND) {
    return FALSE;
  }
  return TRUE;
}

UINT64 Larger(UINT64 Left, UINT64 Right) { return Left > Right ? Left : Right; }
UINT64 Room(UINT64 Limit, UINT64 From) { return Limit > From ? Limit - From : 0; }

// The record bytes SetVariable takes for new variables in the store now. It
// appends while the record fits behind the last offset; while a reclaim may
// run (ReclaimMayRunNow, the writer's own rule: until ExitBootServices
// begins, even one the firmware then refuses) a record that does not is
// placed by a reclaim, which keeps what a compaction keeps and makes room for
// the rest.
UINT64 RemainingRoom(const DriverState *State, BOOLEAN Volatile) {
  if (Volatile ? gModule.AtRuntime : !IsNvStoreWritable(State)) return 0;
  const UINT64 lastOffset = Volatile ? State->VolatileLastOffset : State->NvLastOffset;
  const UINT64 appendRoom = Room(AppendLimitNow(State, Volatile), lastOffset);
  if (!ReclaimMayRunNow()) return appendRoom;
  const BOOLEAN reclaimable = Volatile ? TRUE : CanReclaimMainStore();
  if (!reclaimable) return appendRoom;
  const UINT64 base = Volatile ? AsAddress(State->VolatileBase) : State->NvBase;
  const UINT64 reclaimRoom =
      Room(Room(AppendLimit(State, Volatile), STORE_HEADER_SIZE), CompactedLength(base, 0, NULL));
  return Larger(appendRoom, reclaimRoom);
}

}  // namespace

EFI_STATUS QueryVariableInfoCore(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                 UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize,
                                 const DriverState *State) {
  if (MaximumVariableStorageSize == NULL || RemainingVariableStorageSize == NULL || MaximumVariableSize == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (State == NULL) return EFI_NOT_READY;
  if (!IsKnownKind(Attributes)) return EFI_INVALID_PARAMETER;
  // After ExitBootServices the operating system sees only runtime variables.
  if (gModule.AtRuntime && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return EFI_INVALID_PARAMETER;

  const DriverState *state = State->Self;
  const BOOLEAN isVolatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0 ? TRUE : FALSE;
  const UINT64 remaining = RemainingRoom(state, isVolatile);
  const UINT64 largestRecord = remaining < MAX_RECORD_SIZE ? remaining : MAX_RECORD_SIZE;

  *MaximumVariableStorageSize = Room(AppendLimit(state, isVolatile), STORE_HEADER_SIZE);
  *RemainingVariableStorageSize = remaining;
  *MaximumVariableSize = largestRecord < SMALLEST_RECORD ? 0 : largestRecord - RECORD_HEADER_SIZE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  const DriverState *state = gModule.State;
  if (state == NULL) return EFI_NOT_READY;
  if (ServicePointersLost()) return SERVICE_LOST_STATUS;
  if (!EnterService()) return SERVICE_BUSY_STATUS;
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  if (!OverlapsDriverMemory(MaximumVariableStorageSize, sizeof(UINT64)) &&
      !OverlapsDriverMemory(RemainingVariableStorageSize, sizeof(UINT64)) &&
      !OverlapsDriverMemory(MaximumVariableSize, sizeof(UINT64))) {
    status = QueryVariableInfoCore(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                                   MaximumVariableSize, state);
  }
  LeaveService();
  return status;
}
