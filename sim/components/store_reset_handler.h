// The store-reset handler: the platform component the variable driver tells,
// after the "ResetNVRam" trigger wiped its flash store, that the store was
// reset. It installs STORE_RESET_HANDLER_PROTOCOL in boot-services pool; only
// its fourth slot, NotifyStoreReset(This), belongs to the variable driver. That
// slot answers a status the test chooses and counts its calls. The three slots
// before it are the platform's own business: a call through any of them is
// recorded as a violation. Without a handler the protocol is not installed.
#pragma once

#include <memory>

#include "driver/platform/firmware.h"

namespace sim {

class StoreResetHandler {
 public:
  // Allocates the interface from boot-services pool and installs it on a new
  // handle with the current Platform; NotifyStoreReset answers `answer`.
  // nullptr, with *status, without a Platform, when a handler already exists,
  // or on a failed installation.
  static std::unique_ptr<StoreResetHandler> Install(EFI_STATUS answer = EFI_SUCCESS, EFI_STATUS* status = nullptr);
  // Later calls through the interface are recorded as violations.
  ~StoreResetHandler();
  StoreResetHandler(const StoreResetHandler&) = delete;
  StoreResetHandler& operator=(const StoreResetHandler&) = delete;

  STORE_RESET_HANDLER_PROTOCOL* Interface() const { return interface_; }
  EFI_HANDLE Handle() const { return handle_; }

  void AnswerWith(EFI_STATUS answer) { answer_ = answer; }
  EFI_STATUS Answer() const { return answer_; }
  // Calls of NotifyStoreReset with the handler's own interface as This.
  UINT64 NotifyCount() const { return notifyCount_; }

  struct Thunks;

 private:
  explicit StoreResetHandler(EFI_STATUS answer) : answer_(answer) {}

  STORE_RESET_HANDLER_PROTOCOL* interface_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  EFI_STATUS answer_;
  UINT64 notifyCount_ = 0;
};

}  // namespace sim
