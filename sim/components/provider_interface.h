// The first steps every provider of the simulation takes when it installs
// itself: a live platform, no second instance of the same provider, and its
// interface structure in pool of the memory type a real provider would use.
#pragma once

#include "sim/firmware/platform.h"

namespace sim {

// The interface, or nullptr with *status set: EFI_NOT_READY without a
// platform, EFI_ALREADY_STARTED when one is installed already,
// EFI_OUT_OF_RESOURCES when the pool is exhausted. *platform receives the live
// platform.
template <typename Interface>
Interface* AllocateProviderInterface(EFI_MEMORY_TYPE type, bool already_installed, EFI_STATUS* status,
                                     Platform** platform) {
  *platform = Platform::Current();
  if (*platform == nullptr) {
    *status = EFI_NOT_READY;
    return nullptr;
  }
  if (already_installed) {
    *status = EFI_ALREADY_STARTED;
    return nullptr;
  }
  auto* interface = static_cast<Interface*>((*platform)->AllocatePool(type, sizeof(Interface)));
  if (interface == nullptr) *status = EFI_OUT_OF_RESOURCES;
  return interface;
}

}  // namespace sim
