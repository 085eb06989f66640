#include "sim/components/policy_provider.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/base/violation_log.h"
#include "sim/firmware/platform.h"
#include "sim/components/provider_interface.h"

namespace sim {
namespace {

PolicyProvider* gProvider = nullptr;

void Violation(std::string what) { RecordViolation(std::move(what)); }

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

}  // namespace

struct PolicyProvider::Thunks {
  static EFI_STATUS Finish(PolicyProvider* self, PolicyCall call, UINT32* Size, EFI_STATUS status) {
    call.SizeLeft = Size != nullptr ? *Size : 0;
    call.Status = status;
    self->calls_.push_back(call);
    return status;
  }

  static EFI_STATUS EFIAPI GetPolicyData(POLICY_PROVIDER_PROTOCOL* This, const EFI_GUID* DataGuid, VOID* Table,
                                         UINT32* Size) {
    PolicyProvider* self = gProvider;
    if (self == nullptr) {
      Violation("GetPolicyData called after its provider was removed");
      return EFI_UNSUPPORTED;
    }
    if (This != self->interface_) {
      Violation("GetPolicyData called with a This that is not the provider's interface");
      return EFI_INVALID_PARAMETER;
    }
    PolicyCall call;
    call.This = This;
    call.DataGuidPointer = DataGuid;
    call.Table = Table;
    call.SizePointer = Size;
    if (DataGuid != nullptr) call.DataGuid = *DataGuid;
    if (Size != nullptr) call.SizeOffered = *Size;

    const PolicyProviderBehaviour& b = self->behaviour_;
    switch (b.Answer) {
      case PolicyAnswer::Fail: return Finish(self, call, Size, b.FailStatus);
      case PolicyAnswer::WritePartThenFail: {
        // A provider breaking down half-way still never writes past the
        // capacity it was offered.
        if (Table != nullptr && Size != nullptr) {
          const size_t n = std::min<size_t>({b.PartialBytes, *Size, kPolicyTableBytes});
          std::memcpy(Table, b.Table.data(), n);
          call.BytesWritten = n;
        }
        return Finish(self, call, Size, b.FailStatus);
      }
      case PolicyAnswer::Table: break;
    }
    if (DataGuid == nullptr || Table == nullptr || Size == nullptr) {
      return Finish(self, call, Size, EFI_INVALID_PARAMETER);
    }
    if (!SameGuid(*DataGuid, VARIABLE_POLICY_DATA_GUID)) return Finish(self, call, Size, EFI_NOT_FOUND);
    if (*Size < kPolicyTableBytes) {
      *Size = static_cast<UINT32>(kPolicyTableBytes);
      return Finish(self, call, Size, EFI_BUFFER_TOO_SMALL);
    }
    std::memcpy(Table, b.Table.data(), kPolicyTableBytes);
    call.BytesWritten = kPolicyTableBytes;
    *Size = static_cast<UINT32>(kPolicyTableBytes);
    return Finish(self, call, Size, EFI_SUCCESS);
  }
};

std::unique_ptr<PolicyProvider> PolicyProvider::Install(const PolicyProviderBehaviour& behaviour, EFI_STATUS* status) {
  EFI_STATUS ignored;
  if (status == nullptr) status = &ignored;
  Platform* platform = nullptr;
  auto* interface =
      AllocateProviderInterface<POLICY_PROVIDER_PROTOCOL>(EfiBootServicesData, gProvider != nullptr, status, &platform);
  if (interface == nullptr) return nullptr;
  interface->Revision = kRevision;
  interface->GetPolicyData = &Thunks::GetPolicyData;
  std::unique_ptr<PolicyProvider> self(new PolicyProvider(behaviour));
  self->interface_ = interface;
  gProvider = self.get();
  *status = platform->InstallProtocol(&self->handle_, POLICY_PROVIDER_PROTOCOL_GUID, interface);
  if (EFI_ERROR(*status)) return nullptr;
  return self;
}

PolicyProvider::~PolicyProvider() {
  if (gProvider == this) gProvider = nullptr;
}

}  // namespace sim
