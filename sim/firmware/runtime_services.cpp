#include "sim/firmware/runtime_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/firmware/crc32.h"
#include "sim/firmware/platform.h"
#include "sim/firmware/runtime_thunks.h"
#include "sim/firmware/virtual_address_switch.h"

namespace sim {

namespace {

Platform& Live() {
  Platform* p = Platform::Current();
  if (p == nullptr) {
    std::fprintf(stderr, "sim: a runtime service was called with no live platform\n");
    std::abort();
  }
  return *p;
}

EFI_STATUS EFIAPI QueryVariableInfoAbsent(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 descriptor_version,
                                       EFI_MEMORY_DESCRIPTOR* map) {
  Platform& p = Live();
  if (auto injected = p.Failures().Check(Service::SetVirtualAddressMap); injected && EFI_ERROR(*injected))
    return *injected;
  return p.VirtualSwitch().SetVirtualAddressMap(map_size, descriptor_size, descriptor_version, map);
}

EFI_STATUS EFIAPI ConvertPointer(UINTN disposition, VOID** address) {
  Platform& p = Live();
  if (address == nullptr) {
    p.RecordViolation("ConvertPointer with a NULL Address");
    return EFI_INVALID_PARAMETER;
  }
  if (auto injected = p.Failures().Check(Service::ConvertPointer); injected && EFI_ERROR(*injected)) return *injected;
  return p.VirtualSwitch().ConvertPointer(disposition, address);
}

template <int Slot>
EFI_STATUS EFIAPI Trap() {
  static constexpr const char* kNames[] = {
      "GetTime",
      "SetTime",
      "GetWakeupTime",
      "SetWakeupTime",
      "GetNextHighMonotonicCount",
      "ResetSystem",
      "UpdateCapsule",
      "QueryCapsuleCapabilities",
  };
  Live().RecordViolation(std::string("runtime service ") + kNames[Slot] + " is not provided by this platform");
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS EFIAPI VariableServiceAbsent(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI NextVariableNameServiceAbsent(UINTN*, CHAR16*, EFI_GUID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVariableServiceAbsent(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_UNSUPPORTED; }

void FillRuntimeServices(EFI_RUNTIME_SERVICES* rt) {
  // Every slot holds a runtime entry point (sim/firmware/runtime_thunks.h): the
  // table's code is runtime code that moves at the switch to virtual
  // addressing, and the platform converts these slots itself.
  std::memset(rt, 0, sizeof *rt);
  rt->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt->Hdr.Revision = (2u << 16) | 70u;
  rt->Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rt->GetTime = RuntimeEntryOf(reinterpret_cast<VOID*>(&Trap<0>));
  rt->SetTime = RuntimeEntryOf(reinterpret_cast<VOID*>(&Trap<1>));
  rt->GetWakeupTime = RuntimeEntryOf(reinterpret_cast<VOID*>(&Trap<2>));
  rt->SetWakeupTime = RuntimeEntryOf(reinterpret_cast<VOID*>(&Trap<3>));
  rt->SetVirtualAddressMap = RuntimeEntry(&SetVirtualAddressMap);
  rt->ConvertPointer = RuntimeEntry(&ConvertPointer);
  rt->GetVariable = RuntimeEntry(&VariableServiceAbsent);
  rt->GetNextVariableName = RuntimeEntry(&NextVariableNameServiceAbsent);
  rt->SetVariable = RuntimeEntry(&SetVariableServiceAbsent);
  rt->GetNextHighMonotonicCount = RuntimeEntryOf(reinterpret_cast<VOID*>(&Trap<4>));
  rt->ResetSystem = RuntimeEntryOf(reinterpret_cast<VOID*>(&Trap<5>));
  rt->UpdateCapsule = RuntimeEntryOf(reinterpret_cast<VOID*>(&Trap<6>));
  rt->QueryCapsuleCapabilities = RuntimeEntryOf(reinterpret_cast<VOID*>(&Trap<7>));
  rt->QueryVariableInfo = RuntimeEntry(&QueryVariableInfoAbsent);
  rt->Hdr.CRC32 = Crc32(rt, sizeof *rt);
}

}  // namespace sim
