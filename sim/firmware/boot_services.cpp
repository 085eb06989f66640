#include "sim/firmware/boot_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/configuration_table.h"
#include "sim/firmware/crc32.h"
#include "sim/firmware/events.h"
#include "sim/firmware/memory.h"
#include "sim/firmware/platform.h"
#include "sim/firmware/protocol_database.h"

namespace sim {

namespace {

Platform& Live() {
  Platform* p = Platform::Current();
  if (p == nullptr) {
    std::fprintf(stderr, "sim: a boot service was called with no live platform\n");
    std::abort();
  }
  return *p;
}

// What an armed injection decided for this call: an error replaces the call,
// a warning replaces the success status of the completed call.
struct Decision {
  std::optional<EFI_STATUS> injected;
  bool Fails() const { return injected && EFI_ERROR(*injected); }
  EFI_STATUS Finish(EFI_STATUS status) const {
    return (injected && !EFI_ERROR(*injected) && status == EFI_SUCCESS) ? *injected : status;
  }
};

Decision Decide(Platform& p, Service service, const EFI_GUID* guid = nullptr,
                std::optional<EFI_MEMORY_TYPE> type = std::nullopt) {
  return Decision{p.Failures().Check(service, guid, type)};
}

void NoAllocationInExitNotify(Platform& p, const char* service) {
  if (p.InExitBootServicesNotify())
    p.RecordViolation(std::string(service) +
                      " inside an ExitBootServices notification (the memory map must not change)");
}

// ---- Task priority.

EFI_TPL EFIAPI RaiseTpl(EFI_TPL new_tpl) {
  Platform& p = Live();
  if (!p.EnterBootService("RaiseTPL", TPL_HIGH_LEVEL)) return TPL_APPLICATION;
  return p.Events().Raise(new_tpl);
}

VOID EFIAPI RestoreTpl(EFI_TPL old_tpl) {
  Platform& p = Live();
  if (!p.EnterBootService("RestoreTPL", TPL_HIGH_LEVEL)) return;
  p.Events().Restore(old_tpl);
}

// ---- Memory.

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS* memory) {
  Platform& p = Live();
  if (!p.EnterBootService("AllocatePages", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  NoAllocationInExitNotify(p, "AllocatePages");
  Decision d = Decide(p, Service::AllocatePages, nullptr, memory_type);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Memory().AllocatePages(type, memory_type, pages, Owner::kCaller, memory));
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  Platform& p = Live();
  if (!p.EnterBootService("FreePages", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  NoAllocationInExitNotify(p, "FreePages");
  Decision d = Decide(p, Service::FreePages);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Memory().FreePages(memory, pages));
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* descriptor_size,
                               UINT32* version) {
  Platform& p = Live();
  if (!p.EnterBootService("GetMemoryMap", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::GetMemoryMap);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Memory().GetMemoryMap(size, map, key, descriptor_size, version));
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  Platform& p = Live();
  if (!p.EnterBootService("AllocatePool", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  if (buffer == nullptr) {
    p.RecordViolation("AllocatePool with a NULL Buffer");
    return EFI_INVALID_PARAMETER;
  }
  NoAllocationInExitNotify(p, "AllocatePool");
  Decision d = Decide(p, Service::AllocatePool, nullptr, type);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Memory().AllocatePool(type, size, Owner::kCaller, buffer));
}

EFI_STATUS EFIAPI FreePool(VOID* buffer) {
  Platform& p = Live();
  if (!p.EnterBootService("FreePool", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  NoAllocationInExitNotify(p, "FreePool");
  Decision d = Decide(p, Service::FreePool);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Memory().FreePool(buffer, Owner::kCaller));
}

// ---- Events.

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                              EFI_EVENT* event) {
  Platform& p = Live();
  if (!p.EnterBootService("CreateEvent", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::CreateEvent);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Events().Create(type, notify_tpl, notify, context, event));
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                                const EFI_GUID* group, EFI_EVENT* event) {
  Platform& p = Live();
  if (!p.EnterBootService("CreateEventEx", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::CreateEventEx);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Events().CreateInGroup(type, notify_tpl, notify, const_cast<VOID*>(context), group, event));
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
  Platform& p = Live();
  if (!p.EnterBootService("SignalEvent", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::SignalEvent);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Events().Signal(event));
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  Platform& p = Live();
  if (!p.EnterBootService("CloseEvent", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::CloseEvent);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Events().Close(event));
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) {
  Platform& p = Live();
  if (!p.EnterBootService("CheckEvent", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::CheckEvent);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Events().Check(event));
}

// ---- Protocols.

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                           VOID* interface) {
  Platform& p = Live();
  if (!p.EnterBootService("InstallProtocolInterface", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  if (type != EFI_NATIVE_INTERFACE) {
    p.RecordViolation("InstallProtocolInterface with interface type " + std::to_string(type));
    return EFI_INVALID_PARAMETER;
  }
  Decision d = Decide(p, Service::InstallProtocolInterface, protocol);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Protocols().Install(handle, protocol, interface));
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* old_interface,
                                             VOID* new_interface) {
  Platform& p = Live();
  if (!p.EnterBootService("ReinstallProtocolInterface", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::ReinstallProtocolInterface, protocol);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Protocols().Reinstall(handle, protocol, old_interface, new_interface));
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface) {
  Platform& p = Live();
  if (!p.EnterBootService("UninstallProtocolInterface", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::UninstallProtocolInterface, protocol);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Protocols().Uninstall(handle, protocol, interface));
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface) {
  Platform& p = Live();
  if (!p.EnterBootService("HandleProtocol", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::HandleProtocol, protocol);
  if (d.Fails()) {
    if (interface) *interface = nullptr;
    return *d.injected;
  }
  return d.Finish(p.Protocols().HandleProtocol(handle, protocol, interface));
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  Platform& p = Live();
  if (!p.EnterBootService("RegisterProtocolNotify", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::RegisterProtocolNotify, protocol);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Protocols().RegisterNotify(protocol, event, registration));
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key, UINTN* buffer_size,
                               EFI_HANDLE* buffer) {
  Platform& p = Live();
  if (!p.EnterBootService("LocateHandle", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::LocateHandle, protocol);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Protocols().LocateHandle(search, protocol, key, buffer_size, buffer));
}

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  Platform& p = Live();
  if (!p.EnterBootService("InstallConfigurationTable", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  if (guid == nullptr) {
    p.RecordViolation("InstallConfigurationTable with a NULL Guid");
    return EFI_INVALID_PARAMETER;
  }
  Decision d = Decide(p, Service::InstallConfigurationTable, guid);
  if (d.Fails()) return *d.injected;
  return d.Finish(p.ConfigurationTables().Install(*guid, table));
}

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE image, UINTN map_key) {
  Platform& p = Live();
  if (!p.EnterBootService("ExitBootServices", TPL_APPLICATION)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::ExitBootServices);
  if (d.Fails()) return *d.injected;
  if (!p.Protocols().IsHandle(image)) {
    p.RecordViolation("ExitBootServices with an ImageHandle that is not a handle");
    return EFI_INVALID_PARAMETER;
  }
  // The last moment boot services may still be used, before the key is
  // checked, as firmware does at every call.
  p.Events().SignalBeforeExitBootServices();
  // A stale key means the map changed since the caller read it; the caller
  // must fetch the map again and retry. That is no misuse.
  if (map_key != p.MapKey()) return EFI_INVALID_PARAMETER;
  p.FinishExitBootServices();
  return d.Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* protocol, VOID* key, UINTN* count,
                                     EFI_HANDLE** buffer) {
  Platform& p = Live();
  if (!p.EnterBootService("LocateHandleBuffer", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::LocateHandleBuffer, protocol);
  if (d.Fails()) {
    if (count) *count = 0;
    if (buffer) *buffer = nullptr;
    return *d.injected;
  }
  return d.Finish(p.Protocols().LocateHandleBuffer(search, protocol, key, count, buffer));
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  Platform& p = Live();
  if (!p.EnterBootService("LocateProtocol", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  Decision d = Decide(p, Service::LocateProtocol, protocol);
  if (d.Fails()) {
    if (interface) *interface = nullptr;
    return *d.injected;
  }
  return d.Finish(p.Protocols().LocateProtocol(protocol, registration, interface));
}

// The variable argument lists are (GUID pointer, interface) pairs ended by a
// NULL GUID pointer. A list that runs on this long has lost its terminator.
constexpr size_t kMaxPairs = 64;

bool ReadPairs(Platform& p, const char* service, __builtin_ms_va_list& args, ProtocolDatabase::Pairs* pairs) {
  for (;;) {
    auto* guid = __builtin_va_arg(args, const EFI_GUID*);
    if (guid == nullptr) return true;
    auto* interface = __builtin_va_arg(args, VOID*);
    pairs->emplace_back(guid, interface);
    if (pairs->size() > kMaxPairs) {
      p.RecordViolation(std::string(service) + ": no NULL terminator after " + std::to_string(kMaxPairs) + " pairs");
      return false;
    }
  }
}

std::vector<const EFI_GUID*> GuidsOf(const ProtocolDatabase::Pairs& pairs) {
  std::vector<const EFI_GUID*> guids;
  for (const auto& pair : pairs) guids.push_back(pair.first);
  return guids;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
  Platform& p = Live();
  if (!p.EnterBootService("InstallMultipleProtocolInterfaces", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  ProtocolDatabase::Pairs pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  bool complete = ReadPairs(p, "InstallMultipleProtocolInterfaces", args, &pairs);
  __builtin_ms_va_end(args);
  if (!complete) return EFI_INVALID_PARAMETER;
  // One call counts once; a GUID filter matches when any of its pairs names the GUID.
  Decision d{p.Failures().CheckAny(Service::InstallMultipleProtocolInterfaces, GuidsOf(pairs))};
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Protocols().InstallMultiple(handle, pairs));
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  Platform& p = Live();
  if (!p.EnterBootService("UninstallMultipleProtocolInterfaces", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  ProtocolDatabase::Pairs pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  bool complete = ReadPairs(p, "UninstallMultipleProtocolInterfaces", args, &pairs);
  __builtin_ms_va_end(args);
  if (!complete) return EFI_INVALID_PARAMETER;
  Decision d{p.Failures().CheckAny(Service::UninstallMultipleProtocolInterfaces, GuidsOf(pairs))};
  if (d.Fails()) return *d.injected;
  return d.Finish(p.Protocols().UninstallMultiple(handle, pairs));
}

// ---- Miscellaneous.

EFI_STATUS EFIAPI CalculateCrc32(VOID* data, UINTN size, UINT32* crc) {
  Platform& p = Live();
  if (!p.EnterBootService("CalculateCrc32", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  if (data == nullptr || crc == nullptr || size == 0) {
    p.RecordViolation("CalculateCrc32 with a NULL Data or Crc32, or a zero DataSize");
    return EFI_INVALID_PARAMETER;
  }
  Decision d = Decide(p, Service::CalculateCrc32);
  if (d.Fails()) return *d.injected;
  *crc = Crc32(data, size);
  return d.Finish(EFI_SUCCESS);
}

VOID EFIAPI CopyMem(VOID* destination, VOID* source, UINTN length) {
  Platform& p = Live();
  if (!p.EnterBootService("CopyMem", TPL_HIGH_LEVEL)) return;
  if (length != 0) std::memmove(destination, source, length);
}

VOID EFIAPI SetMem(VOID* buffer, UINTN size, UINT8 value) {
  Platform& p = Live();
  if (!p.EnterBootService("SetMem", TPL_HIGH_LEVEL)) return;
  if (size != 0) std::memset(buffer, value, size);
}

// ---- Traps: the slots this platform does not provide.

EFI_STATUS TrapCall(const char* name) {
  Platform& p = Live();
  if (!p.EnterBootService(name, TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  p.RecordViolation(std::string("boot service ") + name + " is not provided by this platform");
  return EFI_UNSUPPORTED;
}

// Slots with a declared type get a trap of exactly that type, so a call
// through them is a well-typed call (the sanitizer checks function types).
EFI_STATUS EFIAPI SetTimerTrap(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { return TrapCall("SetTimer"); }
EFI_STATUS EFIAPI WaitForEventTrap(UINTN, EFI_EVENT*, UINTN*) { return TrapCall("WaitForEvent"); }

// Untyped slots: a caller casts them to whatever it believes they are.
template <int Slot>
EFI_STATUS EFIAPI Trap() {
  static constexpr const char* kNames[] = {
      "Reserved",
      "LocateDevicePath",
      "LoadImage",
      "StartImage",
      "Exit",
      "UnloadImage",
      "GetNextMonotonicCount",
      "Stall",
      "SetWatchdogTimer",
      "ConnectController",
      "DisconnectController",
      "OpenProtocol",
      "CloseProtocol",
      "OpenProtocolInformation",
      "ProtocolsPerHandle",
  };
  return TrapCall(kNames[Slot]);
}

template <int Slot>
VOID* TrapSlot() {
  return reinterpret_cast<VOID*>(&Trap<Slot>);
}

}  // namespace

void FillBootServices(EFI_BOOT_SERVICES* bs) {
  std::memset(bs, 0, sizeof *bs);
  bs->Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs->Hdr.Revision = (2u << 16) | 70u;
  bs->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs->RaiseTPL = RaiseTpl;
  bs->RestoreTPL = RestoreTpl;
  bs->AllocatePages = AllocatePages;
  bs->FreePages = FreePages;
  bs->GetMemoryMap = GetMemoryMap;
  bs->AllocatePool = AllocatePool;
  bs->FreePool = FreePool;
  bs->CreateEvent = CreateEvent;
  bs->SetTimer = SetTimerTrap;
  bs->WaitForEvent = WaitForEventTrap;
  bs->SignalEvent = SignalEvent;
  bs->CloseEvent = CloseEvent;
  bs->CheckEvent = CheckEvent;
  bs->InstallProtocolInterface = InstallProtocolInterface;
  bs->ReinstallProtocolInterface = ReinstallProtocolInterface;
  bs->UninstallProtocolInterface = UninstallProtocolInterface;
  bs->HandleProtocol = HandleProtocol;
  bs->Reserved = TrapSlot<0>();
  bs->RegisterProtocolNotify = RegisterProtocolNotify;
  bs->LocateHandle = LocateHandle;
  bs->LocateDevicePath = TrapSlot<1>();
  bs->InstallConfigurationTable = InstallConfigurationTable;
  bs->LoadImage = TrapSlot<2>();
  bs->StartImage = TrapSlot<3>();
  bs->Exit = TrapSlot<4>();
  bs->UnloadImage = TrapSlot<5>();
  bs->ExitBootServices = ExitBootServices;
  bs->GetNextMonotonicCount = TrapSlot<6>();
  bs->Stall = TrapSlot<7>();
  bs->SetWatchdogTimer = TrapSlot<8>();
  bs->ConnectController = TrapSlot<9>();
  bs->DisconnectController = TrapSlot<10>();
  bs->OpenProtocol = TrapSlot<11>();
  bs->CloseProtocol = TrapSlot<12>();
  bs->OpenProtocolInformation = TrapSlot<13>();
  bs->ProtocolsPerHandle = TrapSlot<14>();
  bs->LocateHandleBuffer = LocateHandleBuffer;
  bs->LocateProtocol = LocateProtocol;
  bs->InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs->UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs->CalculateCrc32 = CalculateCrc32;
  bs->CopyMem = CopyMem;
  bs->SetMem = SetMem;
  bs->CreateEventEx = CreateEventEx;
  bs->Hdr.CRC32 = 0;
  bs->Hdr.CRC32 = Crc32(bs, sizeof *bs);
}

}  // namespace sim
