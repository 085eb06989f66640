// One boot's firmware: the simulated platform the driver runs on.
//
// The platform is deliberately hostile: it answers the firmware interfaces the
// way a strict implementation of the UEFI and PI definitions would, and turns
// every misuse a real machine would punish (a double free, an overrun pool
// buffer, a closed event, a boot service after ExitBootServices, a call above
// its TPL limit, ...) into an entry of Violations(), so a test fails loudly on
// the host instead of a machine failing quietly in the field.
//
// Only one Platform exists at a time; the EFIAPI entry points of its tables find
// it through Platform::Current(). Memory the driver sees lives in one mmap'd
// region per memory type; the platform keeps offsets into those regions, not
// raw pointers, so the runtime regions can later be moved at
// SetVirtualAddressMap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/base/violation_log.h"
#include "sim/firmware/failure_injection.h"

namespace sim {

class MemoryManager;
class MemorySpaceMap;
class EventDispatcher;
class ProtocolDatabase;
class ConfigurationTableList;
class TokenSpace;
class RuntimeThunks;
class VirtualAddressSwitch;

struct PlatformOptions {
  // The PI DXE services table in the configuration table (GetMemorySpaceDescriptor,
  // SetMemorySpaceAttributes). Off: the table is simply absent.
  bool InstallDxeServices = true;
  // A HOB list holding only the handoff HOB and the end HOB, in the
  // configuration table until a test installs its own (sim/firmware/hob_list.h).
  bool InstallHobList = true;
  // Size of the region that serves each memory type. Regions are reserved, not
  // committed, so large values cost nothing until used.
  size_t BootServicesDataBytes = size_t{32} << 20;
  size_t RuntimeServicesDataBytes = size_t{16} << 20;
  size_t OtherRegionBytes = size_t{4} << 20;
  // Freed pool stays poisoned and unusable until this many bytes were freed
  // after it, so a use after free reads poison instead of a new owner's data.
  size_t QuarantineBytes = size_t{4} << 20;
  // Each violation is also written to stderr as it happens.
  bool PrintViolations = true;
  // Abort the process at the first violation (handy under a debugger).
  bool AbortOnViolation = false;
};

struct PoolUsage {
  size_t Count = 0;
  size_t Bytes = 0;
};

struct AllocationInfo {
  EFI_PHYSICAL_ADDRESS Address = 0;
  size_t Size = 0;  // bytes asked for (pages: Pages * 4096)
  EFI_MEMORY_TYPE Type = EfiReservedMemoryType;
  uint64_t Serial = 0;  // allocation order, across all types
  bool Pages = false;
};

// Who made an allocation. Only kCaller allocations (made through the boot
// services table, i.e. by the driver) are counted by LivePool.
enum class Owner : uint8_t {
  kCaller,    // through AllocatePool/AllocatePages/LocateHandleBuffer of the table
  kDevice,    // through Platform::AllocatePool: devices and providers of the simulation
  kFirmware,  // the platform's own tables; FreePool of one is a violation
};

class Platform {
 public:
  explicit Platform(const PlatformOptions& options = {});
  ~Platform();  // releases everything it mapped/allocated
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  static Platform* Current();  // the live platform, or nullptr

  // The tables at their current addresses: the system table and the runtime
  // services table live in runtime memory and move at SetVirtualAddressMap,
  // after which these give the new addresses (the boot-time ones fault).
  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  EFI_RUNTIME_SERVICES* RuntimeServices();
  EFI_DXE_SERVICES* DxeServices();  // nullptr when the options omit it
  // The handle a driver image is started with.
  EFI_HANDLE ImageHandle() const { return image_handle_; }
  const PlatformOptions& Options() const { return options_; }

  // ---- Memory, straight from the simulated memory (no failure injection, not
  // counted by LivePool), for devices and providers of the simulation.
  void* AllocatePool(EFI_MEMORY_TYPE type, size_t size);  // nullptr on failure
  void FreePool(void* buffer);
  void* AllocatePages(EFI_MEMORY_TYPE type, size_t pages);  // nullptr on failure
  void FreePages(void* memory, size_t pages);
  // The memory type of the region holding `address`, if any.
  std::optional<EFI_MEMORY_TYPE> MemoryTypeOf(const void* address) const;
  // Pool of `type` allocated through the boot services table and not yet freed.
  PoolUsage LivePool(EFI_MEMORY_TYPE type) const;
  std::vector<AllocationInfo> LiveAllocations(EFI_MEMORY_TYPE type) const;
  // The key GetMemoryMap reports now; it changes with every allocation and free.
  UINTN MapKey() const;

  // ---- GCD memory space. A range such as the flash window
  // (EfiGcdMemoryTypeMemoryMappedIo); `attributes` are its current attributes.
  // SetMemorySpaceAttributes on it later decides whether it carries
  // EFI_MEMORY_RUNTIME, and a range that carries it appears in GetMemoryMap.
  void AddMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_GCD_MEMORY_TYPE type, UINT64 attributes);
  std::optional<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> MemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS address) const;

  // ---- Configuration table (add, replace, remove with NULL).
  EFI_STATUS InstallConfigurationTable(const EFI_GUID& guid, void* table);
  void* FindConfigurationTable(const EFI_GUID& guid) const;  // nullptr when absent

  // ---- Protocol database, for the simulation's devices and providers: the same
  // work as the table's services (notifications included), without failure
  // injection. Install uses *handle when it is not NULL, else makes a new handle.
  EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface);
  EFI_STATUS ReinstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* old_interface, void* new_interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);

  // ---- Events and TPL.
  EFI_TPL CurrentTpl() const;
  // Signals every open event of exactly this type (EVT_SIGNAL_EXIT_BOOT_SERVICES,
  // EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, ...); notifications above the current
  // TPL run before it returns, highest TPL first, in creation order within one.
  void SignalEventGroup(UINT32 type);
  // Open (created, not closed) events of exactly this type, created through
  // the boot services table (the simulation's devices' own events, such as
  // the forwarding provider's virtual-address-change event, are not counted).
  size_t OpenEventCount(UINT32 type) const;
  // Open members of EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES (CreateEventEx),
  // which OpenEventCount does not count.
  size_t OpenBeforeExitEventCount() const;

  // ---- Transitions.
  // ExitBootServices through the table, with the image handle and the current
  // map key: signals the EVT_SIGNAL_EXIT_BOOT_SERVICES events, then turns every
  // boot service into a trap and poisons boot-services memory.
  EFI_STATUS ExitBootServices();
  bool BootServicesExited() const { return boot_services_exited_; }
  // SetVirtualAddressMap through the runtime services table, as an operating
  // system loader calls it after ExitBootServices: with the current memory
  // map (descriptors kMemoryDescriptorSize apart, as GetMemoryMap lays them
  // out) in which every runtime descriptor has been given a fresh
  // VirtualStart (ProposeVirtualAddressMap). Returns what the service
  // answers; sim/firmware/virtual_address_switch.h says what it does.
  EFI_STATUS SetVirtualAddressMap();
  // The map SetVirtualAddressMap() passes, for a test that alters it first.
  std::vector<EFI_MEMORY_DESCRIPTOR> ProposeVirtualAddressMap();
  bool VirtualAddressMapSet() const;
  // True while the virtual-address-change notifications run.
  bool InVirtualAddressChangeNotify() const;
  // Where `address` lies once the map is set: an address in a runtime range
  // of the accepted map gives its new address, any other itself.
  UINT64 VirtualAddressOf(UINT64 address) const;
  template <typename T>
  T* VirtualAddressOf(T* pointer) const {
    return reinterpret_cast<T*>(VirtualAddressOf(static_cast<UINT64>(reinterpret_cast<uintptr_t>(pointer))));
  }

  // ---- Failure injection (see sim/firmware/failure_injection.h).
  InjectionId Inject(const Injection& injection);
  void CancelInjection(InjectionId id);
  void ClearInjections();
  uint64_t InjectionHits(InjectionId id) const;
  uint64_t CallCount(Service service) const;

  // ---- Violations: every misuse found so far. Violations() first sweeps the
  // red zones of live pool buffers, so an overrun of a buffer that was never
  // freed is reported too. The parts of the platform record into Log()
  // (sim/base/violation_log.h), which is the live boot's log.
  void RecordViolation(std::string what);
  ViolationLog& Log() { return violations_; }
  const std::vector<std::string>& Violations();
  void ClearViolations();

  // ---- The platform's parts, for the rest of the simulation and for the
  // EFIAPI entries of its tables.
  MemoryManager& Memory() { return *memory_; }
  const MemoryManager& Memory() const { return *memory_; }
  MemorySpaceMap& MemorySpace() { return *memory_space_; }
  EventDispatcher& Events() { return *events_; }
  const EventDispatcher& Events() const { return *events_; }
  ProtocolDatabase& Protocols() { return *protocols_; }
  ConfigurationTableList& ConfigurationTables() { return *configuration_tables_; }
  TokenSpace& Tokens() { return *tokens_; }
  // The runtime entry points of the simulation's runtime interfaces
  // (sim/firmware/runtime_thunks.h).
  RuntimeThunks& Thunks() { return *thunks_; }
  VirtualAddressSwitch& VirtualSwitch() { return *virtual_switch_; }
  const VirtualAddressSwitch& VirtualSwitch() const { return *virtual_switch_; }
  FailureInjector& Failures() { return failures_; }

  // Entry check of every boot service the table dispatches: records a violation
  // and answers false after ExitBootServices; records a violation (and goes on)
  // when the caller's TPL is above `max_tpl`, the limit the UEFI definition sets
  // for the service.
  bool EnterBootService(const char* name, EFI_TPL max_tpl);
  // True while the ExitBootServices notifications run: they must not allocate
  // or free memory.
  bool InExitBootServicesNotify() const { return in_exit_boot_services_notify_; }
  // Finishes ExitBootServices once its key has been accepted.
  void FinishExitBootServices();
  // Recomputes the system table header's CRC after a field changed.
  void RefreshSystemTableCrc();
  // The same for the runtime services table.
  void RefreshRuntimeServicesCrc();
  // Records a violation for each of the system table and the runtime
  // services table whose header CRC32 does not match its bytes, as an
  // operating system loader checks them before it trusts the tables.
  void CheckTableCrcs(const char* when);

 private:
  void BuildTables();

  PlatformOptions options_;
  std::unique_ptr<TokenSpace> tokens_;
  std::unique_ptr<MemoryManager> memory_;
  std::unique_ptr<MemorySpaceMap> memory_space_;
  std::unique_ptr<EventDispatcher> events_;
  std::unique_ptr<ProtocolDatabase> protocols_;
  std::unique_ptr<ConfigurationTableList> configuration_tables_;
  std::unique_ptr<RuntimeThunks> thunks_;
  std::unique_ptr<VirtualAddressSwitch> virtual_switch_;
  FailureInjector failures_;
  ViolationLog violations_;

  // The tables live in the simulated memory; kept as offsets so they follow
  // their regions if those move.
  uint64_t system_table_offset_ = 0;
  uint64_t boot_services_offset_ = 0;
  uint64_t runtime_services_offset_ = 0;
  uint64_t dxe_services_offset_ = 0;
  bool has_dxe_services_ = false;
  EFI_HANDLE image_handle_ = nullptr;
  bool boot_services_exited_ = false;
  bool in_exit_boot_services_notify_ = false;
};

}  // namespace sim
