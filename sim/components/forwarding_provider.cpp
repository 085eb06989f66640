#include "sim/components/forwarding_provider.h"

#include <cstring>

#include "sim/firmware/events.h"
#include "sim/base/violation_log.h"
#include "sim/firmware/platform.h"
#include "sim/components/provider_interface.h"
#include "sim/firmware/runtime_thunks.h"

namespace sim {
namespace {

ForwardingProvider* gProvider = nullptr;

// A name longer than this has lost its terminator.
constexpr size_t MAX_NAME_CHARS = 4096;

void Violation(std::string what) { RecordViolation(std::move(what)); }

std::u16string CopyName(const CHAR16* name) {
  std::u16string text;
  if (name == nullptr) return text;
  for (size_t i = 0; i < MAX_NAME_CHARS && name[i] != 0; ++i) text.push_back(name[i]);
  return text;
}

}  // namespace

struct ForwardingProvider::Thunks {
  // The slots first, read through the interface's old address, which stays
  // valid until the notifications are over; then the provider's own pointer.
  static VOID EFIAPI OnVirtualAddressChange(EFI_EVENT Event, VOID*) {
    ForwardingProvider* self = gProvider;
    Platform* platform = Platform::Current();
    if (self == nullptr || platform == nullptr || self->virtualEvent_ != Event) return;
    EFI_RUNTIME_SERVICES* rt = platform->RuntimeServices();
    FORWARDING_VARIABLE_PROTOCOL* interface = self->interface_;
    rt->ConvertPointer(0, reinterpret_cast<VOID**>(&interface->ForwardSetVariable));
    rt->ConvertPointer(0, reinterpret_cast<VOID**>(&interface->ForwardGetVariable));
    rt->ConvertPointer(0, reinterpret_cast<VOID**>(&self->interface_));
  }

  static EFI_STATUS Finish(ForwardingProvider* self, ForwardingCall call, EFI_STATUS status) {
    call.Status = status;
    self->calls_.push_back(std::move(call));
    return status;
  }

  static EFI_STATUS EFIAPI SetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                                       VOID* Data) {
    ForwardingProvider* self = gProvider;
    if (self == nullptr) {
      Violation("ForwardSetVariable called after its provider was removed");
      return EFI_UNSUPPORTED;
    }
    ForwardingCall call;
    call.IsSet = true;
    call.VariableName = VariableName;
    call.VendorGuid = VendorGuid;
    call.Attributes = Attributes;
    call.DataSize = DataSize;
    call.Data = Data;
    call.Name = CopyName(VariableName);
    if (VendorGuid != nullptr) call.Guid = *VendorGuid;
    if (Data != nullptr) call.SetData.assign(static_cast<UINT8*>(Data), static_cast<UINT8*>(Data) + DataSize);
    if (self->forced_) return Finish(self, std::move(call), *self->forced_);

    if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr ||
        (DataSize != 0 && Data == nullptr)) {
      return Finish(self, std::move(call), EFI_INVALID_PARAMETER);
    }
    const Key key = MakeKey(call.Name, *VendorGuid);
    if (DataSize == 0 || Attributes == 0) {
      const bool erased = self->variables_.erase(key) != 0;
      return Finish(self, std::move(call), erased ? EFI_SUCCESS : EFI_NOT_FOUND);
    }
    self->variables_[key] = Variable{Attributes, call.SetData};
    return Finish(self, std::move(call), EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                                       VOID* Data) {
    ForwardingProvider* self = gProvider;
    if (self == nullptr) {
      Violation("ForwardGetVariable called after its provider was removed");
      return EFI_UNSUPPORTED;
    }
    ForwardingCall call;
    call.VariableName = VariableName;
    call.VendorGuid = VendorGuid;
    call.AttributesPointer = Attributes;
    call.DataSizePointer = DataSize;
    call.DataSize = DataSize != nullptr ? *DataSize : 0;
    call.Data = Data;
    call.Name = CopyName(VariableName);
    if (VendorGuid != nullptr) call.Guid = *VendorGuid;
    if (self->forced_) return Finish(self, std::move(call), *self->forced_);

    if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
      return Finish(self, std::move(call), EFI_INVALID_PARAMETER);
    }
    auto it = self->variables_.find(MakeKey(call.Name, *VendorGuid));
    if (it == self->variables_.end()) return Finish(self, std::move(call), EFI_NOT_FOUND);
    const Variable& v = it->second;
    if (*DataSize < v.Data.size()) {
      *DataSize = v.Data.size();
      return Finish(self, std::move(call), EFI_BUFFER_TOO_SMALL);
    }
    if (Data == nullptr) return Finish(self, std::move(call), EFI_INVALID_PARAMETER);
    if (!v.Data.empty()) std::memcpy(Data, v.Data.data(), v.Data.size());
    *DataSize = v.Data.size();
    if (Attributes != nullptr) *Attributes = v.Attributes;
    return Finish(self, std::move(call), EFI_SUCCESS);
  }
};

ForwardingProvider::Key ForwardingProvider::MakeKey(const std::u16string& name, const EFI_GUID& guid) {
  std::array<UINT8, 16> bytes;
  std::memcpy(bytes.data(), &guid, bytes.size());
  return {name, bytes};
}

std::unique_ptr<ForwardingProvider> ForwardingProvider::Install(EFI_STATUS* status) {
  EFI_STATUS ignored;
  if (status == nullptr) status = &ignored;
  Platform* platform = nullptr;
  auto* interface = AllocateProviderInterface<FORWARDING_VARIABLE_PROTOCOL>(EfiRuntimeServicesData,
                                                                            gProvider != nullptr, status, &platform);
  if (interface == nullptr) return nullptr;
  interface->ForwardSetVariable = RuntimeEntry(&Thunks::SetVariable);
  interface->ForwardGetVariable = RuntimeEntry(&Thunks::GetVariable);
  std::unique_ptr<ForwardingProvider> self(new ForwardingProvider());
  self->interface_ = interface;
  // A runtime driver converts its own interface at the switch to virtual
  // addressing; whoever calls it converts only their pointer to it.
  if (!platform->BootServicesExited()) {
    *status = platform->Events().Create(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, &Thunks::OnVirtualAddressChange,
                                        nullptr, &self->virtualEvent_, Owner::kDevice);
    if (EFI_ERROR(*status)) return nullptr;
  }
  gProvider = self.get();
  *status = platform->InstallProtocol(&self->handle_, FORWARDING_VARIABLE_PROTOCOL_GUID, interface);
  if (EFI_ERROR(*status)) return nullptr;
  return self;
}

ForwardingProvider::~ForwardingProvider() {
  if (gProvider == this) gProvider = nullptr;
  // The event stays with the platform; its notification finds no provider
  // and does nothing.
}

void ForwardingProvider::Put(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                             std::vector<UINT8> data) {
  variables_[MakeKey(name, guid)] = Variable{attributes, std::move(data)};
}

const ForwardingProvider::Variable* ForwardingProvider::Find(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = variables_.find(MakeKey(name, guid));
  return it == variables_.end() ? nullptr : &it->second;
}

}  // namespace sim
