#include "driver/services/store_invalidate.h"

#include "driver/base/mem.h"
#include "driver/services/service_guard.h"
#include "driver/store/store_condition.h"
#include "driver/store/store_view.h"
#include "driver/store/store_format.h"
#include "driver/store/store_writer.h"

namespace {

const StoreInvalidateProtocol INVALIDATE_INTERFACE = {InvalidateStore};

// The start-up's rule for an invalidated store, on MainStore as flash holds
// it: the walk ends at once (no record at offset 16), yet offset 16 is not
// erased free space.
BOOLEAN IsInvalidatedInFlash(const DriverState *State) {
  const StoreSpan main = StoreSpanAt(State, State->NvBase);
  if (AsAddress(main.End) - AsAddress(main.Base) <= STORE_HEADER_SIZE) return FALSE;
  const UINT8 *first = main.Base + STORE_HEADER_SIZE;
  return RecordLengthWithin(first, main.End) == 0 && first[0] != 0xFF ? TRUE : FALSE;
}

}  // namespace

const StoreInvalidateProtocol *StoreInvalidateInterface() { return &INVALIDATE_INTERFACE; }

EFI_STATUS EFIAPI InvalidateStore() {
  DriverState *state = gModule.State;
  if (state == NULL) return EFI_SUCCESS;
  // Like the services, never inside one of them: a notification run from
  // inside an update would invalidate the store under the record being
  // written (service_guard.h).
  if (ServicePointersLost()) return SERVICE_LOST_STATUS;
  if (!EnterService()) return SERVICE_BUSY_STATUS;
  const UINT8 zeros[4] = {0, 0, 0, 0};
  const EFI_STATUS written = WriteStore(state, WRITE_FLASH_AT_ADDRESS, state->FvbInstance,
                                        state->NvBase + STORE_HEADER_SIZE, sizeof(zeros), zeros);
  // A part that fails the program may have applied none of it, some or all:
  // what counts is whether flash now reads as invalidated to the next
  // start-up. Only then does MainStore take no more writes in this boot; a
  // program that left the first record whole changed nothing, and the caller
  // hears so instead of being told of a wipe that will not come.
  const BOOLEAN invalidated = IsInvalidatedInFlash(state);
  if (invalidated) NoteMainStoreInvalidated();
  LeaveService();
  if (invalidated) return EFI_SUCCESS;
  return EFI_ERROR(written) ? written : EFI_DEVICE_ERROR;
}
