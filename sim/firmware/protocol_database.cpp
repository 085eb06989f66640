#include "sim/firmware/protocol_database.h"

#include <cstring>
#include <string>

#include "sim/firmware/events.h"
#include "sim/firmware/memory.h"
#include "sim/firmware/token_space.h"
#include "sim/base/hex_number.h"

namespace sim {

namespace {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

std::string Ptr(const void* p) { return HexNumber(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

EFI_HANDLE ProtocolDatabase::CreateImageHandle() {
  EFI_HANDLE handle = platform_.Tokens().Next();
  handles_[handle] = true;
  return handle;
}

std::map<uint64_t, ProtocolDatabase::Entry>::iterator ProtocolDatabase::Find(EFI_HANDLE handle, const EFI_GUID& guid) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->second.handle == handle && SameGuid(it->second.guid, guid)) return it;
  return entries_.end();
}

bool ProtocolDatabase::CheckHandle(EFI_HANDLE handle, const char* service) {
  if (handles_.count(handle) != 0) return true;
  // A handle that existed once and lost its last protocol is simply gone; any
  // other value was never a handle, which no correct caller can hold.
  if (removed_handles_.count(handle) == 0)
    violations_.Record(std::string(service) + " with " + Ptr(handle) + ", which is not a handle");
  return false;
}

ProtocolDatabase::Registration* ProtocolDatabase::CheckRegistration(VOID* key, const char* service) {
  auto it = registrations_.find(key);
  if (it == registrations_.end()) {
    violations_.Record(std::string(service) + " with registration key " + Ptr(key) +
                       ", which RegisterProtocolNotify did not return");
    return nullptr;
  }
  if (!it->second.live) {
    violations_.Record(std::string(service) + " with registration key " + Ptr(key) + ", whose event has been closed");
    return nullptr;
  }
  return &it->second;
}

std::map<uint64_t, ProtocolDatabase::Entry>::iterator ProtocolDatabase::NextFor(const Registration& registration) {
  for (auto it = entries_.upper_bound(registration.position); it != entries_.end(); ++it)
    if (SameGuid(it->second.guid, registration.guid)) return it;
  return entries_.end();
}

void ProtocolDatabase::Notify(const EFI_GUID& guid, std::vector<EFI_EVENT>* signals) {
  for (auto& [key, r] : registrations_)
    if (r.live && SameGuid(r.guid, guid)) signals->push_back(r.event);
}

void ProtocolDatabase::SignalAll(const std::vector<EFI_EVENT>& signals) {
  // The database is complete before any notification runs, so a notification
  // that searches it sees the new interfaces.
  platform_.Events().SignalAll(signals);
}

void ProtocolDatabase::DropHandleIfEmpty(EFI_HANDLE handle) {
  auto h = handles_.find(handle);
  if (h == handles_.end() || h->second) return;
  for (const auto& [place, e] : entries_)
    if (e.handle == handle) return;
  handles_.erase(h);
  removed_handles_.insert(handle);
}

EFI_STATUS ProtocolDatabase::InstallOne(EFI_HANDLE* handle, const EFI_GUID* guid, VOID* interface, const char* service,
                                        std::vector<EFI_EVENT>* signals) {
  if (handle == nullptr || guid == nullptr) {
    violations_.Record(std::string(service) + " with a NULL " + (handle ? "Protocol" : "Handle"));
    return EFI_INVALID_PARAMETER;
  }
  if (*handle != nullptr) {
    if (!CheckHandle(*handle, service)) return EFI_INVALID_PARAMETER;
    if (Find(*handle, *guid) != entries_.end()) return EFI_INVALID_PARAMETER;  // already on this handle
  } else {
    *handle = platform_.Tokens().Next();
    handles_[*handle] = false;
  }
  entries_[next_place_++] = Entry{*handle, *guid, interface};
  // The variable driver has written its entries into the runtime services
  // table before it announces them: the firmware makes the table's header
  // checksum whole again, as PI firmware does when the architectural
  // protocols appear.
  if (std::memcmp(guid, &EFI_VARIABLE_ARCH_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0 ||
      std::memcmp(guid, &EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0) {
    platform_.RefreshRuntimeServicesCrc();
  }
  Notify(*guid, signals);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE* handle, const EFI_GUID* guid, VOID* interface) {
  std::vector<EFI_EVENT> signals;
  EFI_STATUS status = InstallOne(handle, guid, interface, "InstallProtocolInterface", &signals);
  SignalAll(signals);
  return status;
}

EFI_STATUS ProtocolDatabase::Reinstall(EFI_HANDLE handle, const EFI_GUID* guid, VOID* old_interface,
                                       VOID* new_interface) {
  if (guid == nullptr) {
    violations_.Record("ReinstallProtocolInterface with a NULL Protocol");
    return EFI_INVALID_PARAMETER;
  }
  if (!CheckHandle(handle, "ReinstallProtocolInterface")) return EFI_INVALID_PARAMETER;
  auto it = Find(handle, *guid);
  if (it == entries_.end() || it->second.interface != old_interface) return EFI_NOT_FOUND;
  // The interface moves to the end of its protocol's list, so every
  // registration reports the handle once more.
  Entry entry = it->second;
  entry.interface = new_interface;
  entries_.erase(it);
  entries_[next_place_++] = entry;
  std::vector<EFI_EVENT> signals;
  Notify(*guid, &signals);
  SignalAll(signals);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID* guid, VOID* interface) {
  if (guid == nullptr) {
    violations_.Record("UninstallProtocolInterface with a NULL Protocol");
    return EFI_INVALID_PARAMETER;
  }
  if (!CheckHandle(handle, "UninstallProtocolInterface")) return EFI_INVALID_PARAMETER;
  auto it = Find(handle, *guid);
  if (it == entries_.end() || it->second.interface != interface) return EFI_NOT_FOUND;
  entries_.erase(it);
  DropHandleIfEmpty(handle);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::InstallMultiple(EFI_HANDLE* handle, const Pairs& pairs) {
  if (handle == nullptr) {
    violations_.Record("InstallMultipleProtocolInterfaces with a NULL Handle");
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE original = *handle;
  std::vector<EFI_EVENT> signals;
  size_t done = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (const auto& [guid, interface] : pairs) {
    status = InstallOne(handle, guid, interface, "InstallMultipleProtocolInterfaces", &signals);
    if (EFI_ERROR(status)) break;
    ++done;
  }
  if (EFI_ERROR(status)) {
    for (size_t i = done; i-- > 0;) Uninstall(*handle, pairs[i].first, pairs[i].second);
    *handle = original;
    return status;
  }
  SignalAll(signals);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::UninstallMultiple(EFI_HANDLE handle, const Pairs& pairs) {
  if (!CheckHandle(handle, "UninstallMultipleProtocolInterfaces")) return EFI_INVALID_PARAMETER;
  // Check everything first so a failure removes nothing.
  for (const auto& [guid, interface] : pairs) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    auto it = Find(handle, *guid);
    if (it == entries_.end() || it->second.interface != interface) return EFI_INVALID_PARAMETER;
  }
  for (const auto& [guid, interface] : pairs) entries_.erase(Find(handle, *guid));
  DropHandleIfEmpty(handle);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** interface) {
  if (guid == nullptr || interface == nullptr) {
    violations_.Record(std::string("HandleProtocol with a NULL ") + (guid ? "Interface" : "Protocol"));
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (!CheckHandle(handle, "HandleProtocol")) return EFI_INVALID_PARAMETER;
  auto it = Find(handle, *guid);
  if (it == entries_.end()) return EFI_UNSUPPORTED;
  *interface = it->second.interface;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateProtocol(const EFI_GUID* guid, VOID* registration, VOID** interface) {
  if (guid == nullptr || interface == nullptr) {
    violations_.Record(std::string("LocateProtocol with a NULL ") + (guid ? "Interface" : "Protocol"));
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (registration == nullptr) {
    for (const auto& [place, e] : entries_) {
      if (!SameGuid(e.guid, *guid)) continue;
      *interface = e.interface;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  Registration* r = CheckRegistration(registration, "LocateProtocol");
  if (r == nullptr) return EFI_INVALID_PARAMETER;
  if (!SameGuid(r->guid, *guid)) {
    violations_.Record("LocateProtocol with a registration key made for another protocol");
    return EFI_INVALID_PARAMETER;
  }
  auto it = NextFor(*r);
  if (it == entries_.end()) return EFI_NOT_FOUND;
  r->position = it->first;
  *interface = it->second.interface;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::RegisterNotify(const EFI_GUID* guid, EFI_EVENT event, VOID** registration) {
  if (guid == nullptr || registration == nullptr) {
    violations_.Record(std::string("RegisterProtocolNotify with a NULL ") + (guid ? "Registration" : "Protocol"));
    return EFI_INVALID_PARAMETER;
  }
  if (!platform_.Events().Validate(event, "RegisterProtocolNotify")) return EFI_INVALID_PARAMETER;
  VOID* key = platform_.Tokens().Next();
  registrations_[key] = Registration{*guid, event, 0, true};
  *registration = key;
  return EFI_SUCCESS;
}

void ProtocolDatabase::UnregisterEvent(EFI_EVENT event) {
  for (auto& [key, r] : registrations_)
    if (r.event == event) r.live = false;
}

EFI_STATUS ProtocolDatabase::Collect(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* guid, VOID* key,
                                     const char* service, std::vector<EFI_HANDLE>* out, Registration** advanced,
                                     uint64_t* position) {
  *advanced = nullptr;
  switch (search) {
    case AllHandles:
      for (const auto& [handle, image] : handles_) out->push_back(handle);
      return EFI_SUCCESS;
    case ByProtocol:
      if (guid == nullptr) {
        violations_.Record(std::string(service) + "(ByProtocol) with a NULL Protocol");
        return EFI_INVALID_PARAMETER;
      }
      *out = HandlesWith(*guid);
      return EFI_SUCCESS;
    case ByRegisterNotify: {
      if (key == nullptr) {
        violations_.Record(std::string(service) + "(ByRegisterNotify) with a NULL SearchKey");
        return EFI_INVALID_PARAMETER;
      }
      Registration* r = CheckRegistration(key, service);
      if (r == nullptr) return EFI_INVALID_PARAMETER;
      // One handle per call: the next interface this registration has not passed.
      auto it = NextFor(*r);
      if (it != entries_.end()) {
        out->push_back(it->second.handle);
        *advanced = r;
        *position = it->first;
      }
      return EFI_SUCCESS;
    }
  }
  violations_.Record(std::string(service) + " with search type " + std::to_string(search));
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS ProtocolDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* guid, VOID* key,
                                          UINTN* buffer_size, EFI_HANDLE* buffer) {
  if (buffer_size == nullptr) {
    violations_.Record("LocateHandle with a NULL BufferSize");
    return EFI_INVALID_PARAMETER;
  }
  if (*buffer_size > 0 && buffer == nullptr) {
    violations_.Record("LocateHandle with a NULL Buffer of " + std::to_string(*buffer_size) + " bytes");
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> found;
  Registration* advanced = nullptr;
  uint64_t position = 0;
  EFI_STATUS status = Collect(search, guid, key, "LocateHandle", &found, &advanced, &position);
  if (EFI_ERROR(status)) return status;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (found.empty()) {
    *buffer_size = 0;
    return EFI_NOT_FOUND;
  }
  if (*buffer_size < needed) {
    *buffer_size = needed;  // and the registration keeps its place
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, found.data(), needed);
  *buffer_size = needed;
  if (advanced) advanced->position = position;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* guid, VOID* key,
                                                UINTN* count, EFI_HANDLE** buffer) {
  if (count == nullptr || buffer == nullptr) {
    violations_.Record(std::string("LocateHandleBuffer with a NULL ") + (count ? "Buffer" : "NoHandles"));
    return EFI_INVALID_PARAMETER;
  }
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  Registration* advanced = nullptr;
  uint64_t position = 0;
  EFI_STATUS status = Collect(search, guid, key, "LocateHandleBuffer", &found, &advanced, &position);
  if (EFI_ERROR(status)) return status;
  if (found.empty()) return EFI_NOT_FOUND;
  VOID* array = nullptr;
  status =
      platform_.Memory().AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), Owner::kCaller, &array);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  std::memcpy(array, found.data(), found.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE*>(array);
  *count = found.size();
  if (advanced) advanced->position = position;
  return EFI_SUCCESS;
}

std::vector<EFI_HANDLE> ProtocolDatabase::Handles() const {
  std::vector<EFI_HANDLE> out;
  for (const auto& [handle, image] : handles_) out.push_back(handle);
  return out;
}

std::vector<EFI_HANDLE> ProtocolDatabase::HandlesWith(const EFI_GUID& guid) const {
  std::vector<EFI_HANDLE> out;
  for (const auto& [place, e] : entries_)
    if (SameGuid(e.guid, guid)) out.push_back(e.handle);
  return out;
}

}  // namespace sim
