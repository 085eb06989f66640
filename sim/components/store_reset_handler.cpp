#include "sim/components/store_reset_handler.h"

#include <string>

#include "sim/base/violation_log.h"
#include "sim/firmware/platform.h"
#include "sim/components/provider_interface.h"

namespace sim {
namespace {

StoreResetHandler* gHandler = nullptr;

void Violation(std::string what) { RecordViolation(std::move(what)); }

}  // namespace

struct StoreResetHandler::Thunks {
  static EFI_STATUS Reserved(STORE_RESET_HANDLER_PROTOCOL*, int slot) {
    Violation("StoreResetHandlerProtocol slot " + std::to_string(slot) +
              " called; only slot 4 (NotifyStoreReset) is the variable driver's");
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Reserved0(STORE_RESET_HANDLER_PROTOCOL* This) { return Reserved(This, 1); }
  static EFI_STATUS EFIAPI Reserved1(STORE_RESET_HANDLER_PROTOCOL* This) { return Reserved(This, 2); }
  static EFI_STATUS EFIAPI Reserved2(STORE_RESET_HANDLER_PROTOCOL* This) { return Reserved(This, 3); }

  static EFI_STATUS EFIAPI NotifyStoreReset(STORE_RESET_HANDLER_PROTOCOL* This) {
    StoreResetHandler* self = gHandler;
    if (self == nullptr) {
      Violation("NotifyStoreReset called after its handler was removed");
      return EFI_UNSUPPORTED;
    }
    if (This != self->interface_) {
      Violation("NotifyStoreReset called with a This that is not the handler's interface");
      return EFI_INVALID_PARAMETER;
    }
    ++self->notifyCount_;
    return self->answer_;
  }
};

std::unique_ptr<StoreResetHandler> StoreResetHandler::Install(EFI_STATUS answer, EFI_STATUS* status) {
  EFI_STATUS ignored;
  if (status == nullptr) status = &ignored;
  Platform* platform = nullptr;
  auto* interface = AllocateProviderInterface<STORE_RESET_HANDLER_PROTOCOL>(EfiBootServicesData, gHandler != nullptr,
                                                                            status, &platform);
  if (interface == nullptr) return nullptr;
  interface->Reserved0 = &Thunks::Reserved0;
  interface->Reserved1 = &Thunks::Reserved1;
  interface->Reserved2 = &Thunks::Reserved2;
  interface->NotifyStoreReset = &Thunks::NotifyStoreReset;
  std::unique_ptr<StoreResetHandler> self(new StoreResetHandler(answer));
  self->interface_ = interface;
  gHandler = self.get();
  *status = platform->InstallProtocol(&self->handle_, STORE_RESET_HANDLER_PROTOCOL_GUID, interface);
  if (EFI_ERROR(*status)) return nullptr;
  return self;
}

StoreResetHandler::~StoreResetHandler() {
  if (gHandler == this) gHandler = nullptr;
}

}  // namespace sim
