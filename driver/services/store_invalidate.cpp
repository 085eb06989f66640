#include "driver/services/store_invalidate.h"

#include "driver/services/service_guard.h"
#include "driver/store/store_format.h"
#include "driver/store/store_writer.h"

namespace {

const StoreInvalidateProtocol INVALIDATE_INTERFACE = {InvalidateStore};

}  // namespace

const StoreInvalidateProtocol *StoreInvalidateInterface() { return &INVALIDATE_INTERFACE; }

EFI_STATUS EFIAPI InvalidateStore() {
  DriverState *state = gModule.State;
  if (state == NULL) return EFI_SUCCESS;
  // Like the services, never inside one of them: a notification run from
  // inside an update would invalidate the store under the record being
  // written (service_guard.h).
  if (!EnterService()) return SERVICE_BUSY_STATUS;
  const UINT8 zeros[4] = {0, 0, 0, 0};
  WriteStore(state, FALSE, FALSE, state->FvbInstance, state->NvBase + STORE_HEADER_SIZE, sizeof(zeros), zeros);
  // The caller is told the store is invalidated, whatever the write did:
  // from now on MainStore takes no writes in this boot.
  gModule.NvStoreInvalidated = TRUE;
  LeaveService();
  return EFI_SUCCESS;
}
