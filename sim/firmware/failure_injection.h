// One mechanism to make any firmware service the platform provides fail on
// demand: "the N-th call of X (for GUID G / memory type T) from now returns S",
// optionally "and every matching call after it".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "driver/platform/firmware.h"

namespace sim {

// The services a test can make fail. Boot services, the two DXE memory-space
// services and the runtime services the platform itself implements.
enum class Service : uint8_t {
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  CreateEvent,
  SignalEvent,
  CloseEvent,
  CheckEvent,
  InstallProtocolInterface,
  ReinstallProtocolInterface,
  UninstallProtocolInterface,
  HandleProtocol,
  RegisterProtocolNotify,
  LocateHandle,
  InstallConfigurationTable,
  ExitBootServices,
  LocateHandleBuffer,
  LocateProtocol,
  InstallMultipleProtocolInterfaces,
  UninstallMultipleProtocolInterfaces,
  CalculateCrc32,
  GetMemorySpaceDescriptor,
  SetMemorySpaceAttributes,
  ConvertPointer,
  SetVirtualAddressMap,
  CreateEventEx,
  Count,
};

const char* ServiceName(Service service);

// An armed failure. Only calls of `service` that match the filters count; the
// count starts when the failure is armed.
//
// An error status makes the call fail without any effect (outputs are set as
// the real service sets them on failure, e.g. a NULL interface). A warning
// status (top bit clear, not EFI_SUCCESS) lets the call do its work and then
// return the warning in place of EFI_SUCCESS.
struct Injection {
  // `sim::Service` within: the field of the same name hides the type.
  sim::Service Service = sim::Service::AllocatePool;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  uint64_t Nth = 1;                           // the N-th matching call fails; 1 is the next one
  bool EveryAfter = false;                    // and so does every matching call after it
  std::optional<EFI_GUID> Guid;               // only calls naming this protocol / table GUID
  std::optional<EFI_MEMORY_TYPE> MemoryType;  // only allocations of this type

  // Shorthands:
  //   Injection::Fail(Service::AllocatePool).OnCall(3).AndAfter()
  //   Injection::Fail(Service::LocateProtocol, EFI_NOT_FOUND).ForGuid(g)
  static Injection Fail(sim::Service service, EFI_STATUS status = EFI_OUT_OF_RESOURCES) {
    Injection injection;
    injection.Service = service;
    injection.Status = status;
    return injection;
  }
  Injection& OnCall(uint64_t n) {
    Nth = n;
    return *this;
  }
  Injection& AndAfter() {
    EveryAfter = true;
    return *this;
  }
  Injection& ForGuid(const EFI_GUID& g) {
    Guid = g;
    return *this;
  }
  Injection& ForMemoryType(EFI_MEMORY_TYPE t) {
    MemoryType = t;
    return *this;
  }
};

using InjectionId = int;

class FailureInjector {
 public:
  InjectionId Arm(const Injection& injection);
  void Cancel(InjectionId id);
  void Clear();
  // How often the injection made a call fail so far.
  uint64_t Hits(InjectionId id) const;

  // Called by every service entry: counts the call and answers the status to
  // return instead of doing the work, if an armed injection says so.
  std::optional<EFI_STATUS> Check(Service service, const EFI_GUID* guid = nullptr,
                                  std::optional<EFI_MEMORY_TYPE> memory_type = std::nullopt);
  // The same for a call that names several GUIDs: a GUID filter matches when
  // any of them is its GUID; the call still counts once.
  std::optional<EFI_STATUS> CheckAny(Service service, const std::vector<const EFI_GUID*>& guids,
                                     std::optional<EFI_MEMORY_TYPE> memory_type = std::nullopt);

  // Calls of each service that reached the platform (through the EFI tables).
  uint64_t CallCount(Service service) const { return calls_[static_cast<size_t>(service)]; }

 private:
  struct Armed {
    Injection injection;
    uint64_t seen = 0;
    uint64_t hits = 0;
  };
  std::map<InjectionId, Armed> armed_;
  InjectionId next_id_ = 1;
  uint64_t calls_[static_cast<size_t>(Service::Count)] = {};
};

}  // namespace sim
