/*
 * Builds a simulated UEFI runtime services table in which every service slot has a function to
 * land on. The variable services return EFI_UNSUPPORTED without touching the platform, while the
 * two address-mapping services and the traps go through the current platform first, to look up
 * injected failures or record violations. FillRuntimeServices installs them all and checksums the
 * finished table.
 */
#include "sim/runtime_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/crc32.h"
#include "sim/platform.h"

namespace sim {

namespace {

// Aborts instead of returning an error, so callers can use the reference without a check.
Platform& Live() {
  Platform* p = Platform::Current();
  if (p == nullptr) {
    std::fprintf(stderr, "sim: a runtime service was called with no live platform\n");
    std::abort();
  }
  return *p;
}

EFI_STATUS EFIAPI QueryVariableInfoAbsent(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  Platform& p = Live();
  // Only an injected error is returned; an injected success or warning falls through to
  // EFI_UNSUPPORTED.
  if (auto injected = p.Failures().Check(Service::SetVirtualAddressMap); injected && EFI_ERROR(*injected))
    return *injected;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID** address) {
  Platform& p = Live();
  if (address == nullptr) {
    p.RecordViolation("ConvertPointer with a NULL Address");
    return EFI_INVALID_PARAMETER;
  }
  if (auto injected = p.Failures().Check(Service::ConvertPointer); injected && EFI_ERROR(*injected))
    return *injected;
  return EFI_UNSUPPORTED;
}

// Slot indexes kNames, so the number in each Trap<n> must match the name's position: Trap<5>
// reports "ResetSystem".
template <int Slot>
EFI_STATUS EFIAPI Trap() {
  static constexpr const char* kNames[] = {
      "GetTime",     "SetTime",       "GetWakeupTime",           "SetWakeupTime",
      "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities",
  };
  Live().RecordViolation(std::string("runtime service ") + kNames[Slot] + " is not provided by this platform");
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS EFIAPI VariableServiceAbsent(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NextVariableNameServiceAbsent(UINTN*, CHAR16*, EFI_GUID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVariableServiceAbsent(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_UNSUPPORTED; }

void FillRuntimeServices(EFI_RUNTIME_SERVICES* rt) {
  std::memset(rt, 0, sizeof *rt);
  rt->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  // The major version sits in the upper 16 bits and the minor in the lower: 2 and 70 give
  // 0x00020046, UEFI 2.7.
  rt->Hdr.Revision = (2u << 16) | 70u;
  rt->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rt->GetTime = reinterpret_cast<VOID*>(&Trap<0>);
  rt->SetTime = reinterpret_cast<VOID*>(&Trap<1>);
  rt->GetWakeupTime = reinterpret_cast<VOID*>(&Trap<2>);
  rt->SetWakeupTime = reinterpret_cast<VOID*>(&Trap<3>);
  rt->SetVirtualAddressMap = SetVirtualAddressMap;
  rt->ConvertPointer = ConvertPointer;
  rt->GetVariable = VariableServiceAbsent;
  rt->GetNextVariableName = NextVariableNameServiceAbsent;
  rt->SetVariable = SetVariableServiceAbsent;
  rt->GetNextHighMonotonicCount = reinterpret_cast<VOID*>(&Trap<4>);
  rt->ResetSystem = reinterpret_cast<VOID*>(&Trap<5>);
  rt->UpdateCapsule = reinterpret_cast<VOID*>(&Trap<6>);
  rt->QueryCapsuleCapabilities = reinterpret_cast<VOID*>(&Trap<7>);
  rt->QueryVariableInfo = QueryVariableInfoAbsent;
  // Must stay last: the checksum covers the whole table, with its own CRC32 field still zero from
  // the memset. Changing a slot afterwards makes it stale.
  rt->Hdr.CRC32 = Crc32(rt, sizeof *rt);
}

}  // namespace sim
