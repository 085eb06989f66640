// The lock milestone: the moment the platform locks its configuration, which
// it announces by installing an interface of LOCK_MILESTONE_PROTOCOL_GUID.
// Only the installation matters (nobody calls the interface), so each Install
// puts a fresh interface, from boot-services pool, on a new handle; a test can
// announce the milestone at any moment of the boot, and again and again.
//
// The milestone belongs to boot time: once ExitBootServices has run there is
// no component left to announce it, and Install refuses.
#pragma once

#include <vector>

#include "driver/platform/firmware.h"

namespace sim {

class LockMilestone {
 public:
  // The revision every interface carries.
  static constexpr UINT64 kRevision = 0x00010000;

  LockMilestone() = default;
  LockMilestone(const LockMilestone&) = delete;
  LockMilestone& operator=(const LockMilestone&) = delete;

  // Installs one more interface on a new handle with the current Platform.
  // The registered notifications run before it returns (their TPL is above
  // the caller's).
  //
  // EFI_SUCCESS; EFI_NOT_READY without a Platform; EFI_UNSUPPORTED after
  // ExitBootServices; EFI_OUT_OF_RESOURCES when the pool is exhausted; or the
  // status of the installation.
  EFI_STATUS Install();

  // The handles of the successful installations, in order.
  const std::vector<EFI_HANDLE>& Handles() const { return handles_; }
  size_t Installations() const { return handles_.size(); }

 private:
  std::vector<EFI_HANDLE> handles_;
};

}  // namespace sim
