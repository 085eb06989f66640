#include "sim/firmware/failure_injection.h"

#include <cstring>

namespace sim {

const char* ServiceName(Service service) {
  switch (service) {
    case Service::AllocatePages: return "AllocatePages";
    case Service::FreePages: return "FreePages";
    case Service::GetMemoryMap: return "GetMemoryMap";
    case Service::AllocatePool: return "AllocatePool";
    case Service::FreePool: return "FreePool";
    case Service::CreateEvent: return "CreateEvent";
    case Service::SignalEvent: return "SignalEvent";
    case Service::CloseEvent: return "CloseEvent";
    case Service::CheckEvent: return "CheckEvent";
    case Service::InstallProtocolInterface: return "InstallProtocolInterface";
    case Service::ReinstallProtocolInterface: return "ReinstallProtocolInterface";
    case Service::UninstallProtocolInterface: return "UninstallProtocolInterface";
    case Service::HandleProtocol: return "HandleProtocol";
    case Service::RegisterProtocolNotify: return "RegisterProtocolNotify";
    case Service::LocateHandle: return "LocateHandle";
    case Service::InstallConfigurationTable: return "InstallConfigurationTable";
    case Service::ExitBootServices: return "ExitBootServices";
    case Service::LocateHandleBuffer: return "LocateHandleBuffer";
    case Service::LocateProtocol: return "LocateProtocol";
    case Service::InstallMultipleProtocolInterfaces: return "InstallMultipleProtocolInterfaces";
    case Service::UninstallMultipleProtocolInterfaces: return "UninstallMultipleProtocolInterfaces";
    case Service::CalculateCrc32: return "CalculateCrc32";
    case Service::GetMemorySpaceDescriptor: return "GetMemorySpaceDescriptor";
    case Service::SetMemorySpaceAttributes: return "SetMemorySpaceAttributes";
    case Service::ConvertPointer: return "ConvertPointer";
    case Service::SetVirtualAddressMap: return "SetVirtualAddressMap";
    case Service::CreateEventEx: return "CreateEventEx";
    case Service::Count: break;
  }
  return "?";
}

InjectionId FailureInjector::Arm(const Injection& injection) {
  InjectionId id = next_id_++;
  armed_[id] = Armed{injection, 0, 0};
  return id;
}

void FailureInjector::Cancel(InjectionId id) { armed_.erase(id); }

void FailureInjector::Clear() { armed_.clear(); }

uint64_t FailureInjector::Hits(InjectionId id) const {
  auto it = armed_.find(id);
  return it == armed_.end() ? 0 : it->second.hits;
}

std::optional<EFI_STATUS> FailureInjector::Check(Service service, const EFI_GUID* guid,
                                                 std::optional<EFI_MEMORY_TYPE> memory_type) {
  std::vector<const EFI_GUID*> guids;
  if (guid != nullptr) guids.push_back(guid);
  return CheckAny(service, guids, memory_type);
}

std::optional<EFI_STATUS> FailureInjector::CheckAny(Service service, const std::vector<const EFI_GUID*>& guids,
                                                    std::optional<EFI_MEMORY_TYPE> memory_type) {
  calls_[static_cast<size_t>(service)]++;
  std::optional<EFI_STATUS> result;
  // Every matching injection counts the call, even when an earlier one already
  // decided it, so each keeps counting "calls since armed" faithfully.
  for (auto& [id, armed] : armed_) {
    const Injection& in = armed.injection;
    if (in.Service != service) continue;
    if (in.Guid) {
      bool named = false;
      for (const EFI_GUID* g : guids) named = named || (g && std::memcmp(&*in.Guid, g, sizeof(EFI_GUID)) == 0);
      if (!named) continue;
    }
    if (in.MemoryType && memory_type != in.MemoryType) continue;
    armed.seen++;
    bool fires = in.EveryAfter ? armed.seen >= in.Nth : armed.seen == in.Nth;
    if (fires) {
      armed.hits++;
      if (!result) result = in.Status;
    }
  }
  return result;
}

}  // namespace sim
