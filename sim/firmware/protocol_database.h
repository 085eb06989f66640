// The handle and protocol database: handles carrying protocol interfaces,
// protocol-installation notifications and the searches over them.
//
// Each installed interface has a place in its protocol's list (installation
// order; a reinstalled interface moves to the end). A registration made by
// RegisterProtocolNotify keeps a position in that list that starts at its
// beginning, so LocateHandle(ByRegisterNotify) yields, one per call, every
// handle whose interface it has not yet passed, those installed before the
// registration included, and a reinstalled interface once more; at the end it
// answers EFI_NOT_FOUND. Every installation or reinstallation signals the
// registered events.
#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "sim/base/violation_log.h"
#include "sim/firmware/platform.h"

namespace sim {

class ProtocolDatabase {
 public:
  ProtocolDatabase(Platform& platform, ViolationLog& violations) : platform_(platform), violations_(violations) {}

  // A handle that exists without protocols (the one a driver image starts with).
  EFI_HANDLE CreateImageHandle();

  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID* guid, VOID* interface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID* guid, VOID* old_interface, VOID* new_interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID* guid, VOID* interface);
  using Pairs = std::vector<std::pair<const EFI_GUID*, VOID*>>;
  // All or nothing: a failing pair undoes the ones before it and leaves
  // *handle as it was.
  EFI_STATUS InstallMultiple(EFI_HANDLE* handle, const Pairs& pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const Pairs& pairs);

  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, VOID** interface);
  EFI_STATUS LocateProtocol(const EFI_GUID* guid, VOID* registration, VOID** interface);
  EFI_STATUS RegisterNotify(const EFI_GUID* guid, EFI_EVENT event, VOID** registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* guid, VOID* key, UINTN* buffer_size,
                          EFI_HANDLE* buffer);
  // The handle array comes from boot-services pool; the caller frees it.
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* guid, VOID* key, UINTN* count,
                                EFI_HANDLE** buffer);

  // Drops the registrations whose event is being closed.
  void UnregisterEvent(EFI_EVENT event);

  bool IsHandle(EFI_HANDLE handle) const { return handles_.count(handle) != 0; }
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) const;

 private:
  struct Entry {
    EFI_HANDLE handle;
    EFI_GUID guid;
    VOID* interface;
  };
  struct Registration {
    EFI_GUID guid;
    EFI_EVENT event;
    uint64_t position = 0;  // place of the last interface handed out
    bool live = true;
  };

  // Place in the protocol lists -> interface. Places only grow.
  std::map<uint64_t, Entry>::iterator Find(EFI_HANDLE handle, const EFI_GUID& guid);
  // False (after recording a violation when it was never a handle) for a
  // value that is not a live handle.
  bool CheckHandle(EFI_HANDLE handle, const char* service);
  Registration* CheckRegistration(VOID* key, const char* service);
  std::map<uint64_t, Entry>::iterator NextFor(const Registration& registration);
  void Notify(const EFI_GUID& guid, std::vector<EFI_EVENT>* signals);
  void SignalAll(const std::vector<EFI_EVENT>& signals);
  void DropHandleIfEmpty(EFI_HANDLE handle);
  EFI_STATUS Collect(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID* guid, VOID* key, const char* service,
                     std::vector<EFI_HANDLE>* out, Registration** advanced, uint64_t* position);
  EFI_STATUS InstallOne(EFI_HANDLE* handle, const EFI_GUID* guid, VOID* interface, const char* service,
                        std::vector<EFI_EVENT>* signals);

  Platform& platform_;
  ViolationLog& violations_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_place_ = 1;
  std::map<EFI_HANDLE, bool> handles_;  // handle -> is an image handle (kept without protocols)
  std::set<EFI_HANDLE> removed_handles_;
  std::map<VOID*, Registration> registrations_;
};

}  // namespace sim
