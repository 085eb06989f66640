#include "sim/firmware/dxe_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/firmware/crc32.h"
#include "sim/firmware/memory_space.h"
#include "sim/firmware/platform.h"

namespace sim {

namespace {

Platform& Live() {
  Platform* p = Platform::Current();
  if (p == nullptr) {
    std::fprintf(stderr, "sim: a DXE service was called with no live platform\n");
    std::abort();
  }
  return *p;
}

EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
  Platform& p = Live();
  if (!p.EnterBootService("GetMemorySpaceDescriptor", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  if (descriptor == nullptr) {
    p.RecordViolation("GetMemorySpaceDescriptor with a NULL Descriptor");
    return EFI_INVALID_PARAMETER;
  }
  auto injected = p.Failures().Check(Service::GetMemorySpaceDescriptor);
  if (injected && EFI_ERROR(*injected)) return *injected;
  EFI_STATUS status = p.MemorySpace().GetDescriptor(base, descriptor);
  return (injected && status == EFI_SUCCESS) ? *injected : status;
}

EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  Platform& p = Live();
  if (!p.EnterBootService("SetMemorySpaceAttributes", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  auto injected = p.Failures().Check(Service::SetMemorySpaceAttributes);
  if (injected && EFI_ERROR(*injected)) return *injected;
  EFI_STATUS status = p.MemorySpace().SetAttributes(base, length, attributes);
  return (injected && status == EFI_SUCCESS) ? *injected : status;
}

template <int Slot>
EFI_STATUS EFIAPI Trap() {
  static constexpr const char* kNames[] = {
      "AddMemorySpace",
      "AllocateMemorySpace",
      "FreeMemorySpace",
      "RemoveMemorySpace",
      "GetMemorySpaceMap",
      "AddIoSpace",
      "AllocateIoSpace",
      "FreeIoSpace",
      "RemoveIoSpace",
      "GetIoSpaceDescriptor",
      "GetIoSpaceMap",
      "Dispatch",
      "Schedule",
      "Trust",
      "ProcessFirmwareVolume",
      "SetMemorySpaceCapabilities",
  };
  Platform& p = Live();
  if (!p.EnterBootService(kNames[Slot], TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  p.RecordViolation(std::string("DXE service ") + kNames[Slot] + " is not provided by this platform");
  return EFI_UNSUPPORTED;
}

template <int Slot>
VOID* TrapSlot() {
  return reinterpret_cast<VOID*>(&Trap<Slot>);
}

}  // namespace

void FillDxeServices(EFI_DXE_SERVICES* ds) {
  std::memset(ds, 0, sizeof *ds);
  ds->Hdr.Signature = DXE_SERVICES_SIGNATURE;
  ds->Hdr.Revision = (1u << 16) | 70u;
  ds->Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);
  ds->AddMemorySpace = TrapSlot<0>();
  ds->AllocateMemorySpace = TrapSlot<1>();
  ds->FreeMemorySpace = TrapSlot<2>();
  ds->RemoveMemorySpace = TrapSlot<3>();
  ds->GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  ds->SetMemorySpaceAttributes = SetMemorySpaceAttributes;
  ds->GetMemorySpaceMap = TrapSlot<4>();
  ds->AddIoSpace = TrapSlot<5>();
  ds->AllocateIoSpace = TrapSlot<6>();
  ds->FreeIoSpace = TrapSlot<7>();
  ds->RemoveIoSpace = TrapSlot<8>();
  ds->GetIoSpaceDescriptor = TrapSlot<9>();
  ds->GetIoSpaceMap = TrapSlot<10>();
  ds->Dispatch = TrapSlot<11>();
  ds->Schedule = TrapSlot<12>();
  ds->Trust = TrapSlot<13>();
  ds->ProcessFirmwareVolume = TrapSlot<14>();
  ds->SetMemorySpaceCapabilities = TrapSlot<15>();
  ds->Hdr.CRC32 = Crc32(ds, sizeof *ds);
}

}  // namespace sim
