/*
 * Puts a new protocol interface in boot-services pool, installs it on a new handle and remembers
 * the handle if that succeeds.
 */
#include "sim/components/lock_milestone.h"

#include "sim/firmware/platform.h"

namespace sim {

EFI_STATUS LockMilestone::Install() {
  Platform* platform = Platform::Current();
  if (platform == nullptr) return EFI_NOT_READY;
  if (platform->BootServicesExited()) return EFI_UNSUPPORTED;
  auto* interface = static_cast<LOCK_MILESTONE_PROTOCOL*>(
      platform->AllocatePool(EfiBootServicesData, sizeof(LOCK_MILESTONE_PROTOCOL)));
  if (interface == nullptr) return EFI_OUT_OF_RESOURCES;
  interface->Revision = kRevision;
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = platform->InstallProtocol(&handle, LOCK_MILESTONE_PROTOCOL_GUID, interface);
  if (EFI_ERROR(status)) {
    // The handle is not remembered on failure, so the interface has no further use and goes back
    // to the pool.
    platform->FreePool(interface);
    return status;
  }
  handles_.push_back(handle);
  return EFI_SUCCESS;
}

}  // namespace sim
