/*
 * Runs one simulated boot: the constructor builds the parts in dependency order, places the
 * firmware tables in simulated memory and publishes the optional ones. Most methods then forward
 * to the part that does the work, adding the owner, map key or violation handling that belongs at
 * this level. Tables are remembered as offsets into their regions and turned into pointers on each
 * request, so they stay reachable after the regions move. FinishExitBootServices and
 * SetVirtualAddressMap carry the boot through its later stages, and the destructor takes the parts
 * down in reverse order.
 */
#include "sim/firmware/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/firmware/boot_services.h"
#include "sim/firmware/configuration_table.h"
#include "sim/firmware/crc32.h"
#include "sim/firmware/dxe_services.h"
#include "sim/firmware/events.h"
#include "sim/firmware/hob_list.h"
#include "sim/firmware/memory.h"
#include "sim/firmware/memory_space.h"
#include "sim/firmware/protocol_database.h"
#include "sim/firmware/runtime_services.h"
#include "sim/firmware/runtime_thunks.h"
#include "sim/firmware/token_space.h"
#include "sim/firmware/virtual_address_switch.h"

namespace sim {

namespace {

// Set early in the constructor and cleared as the last step of the destructor, so it is nullptr
// between boots and a new Platform can be made only once the old one is gone.
Platform* g_current = nullptr;

constexpr char16_t kFirmwareVendor[] = u"varstore simulated platform";

}  // namespace

Platform* Platform::Current() { return g_current; }

Platform::Platform(const PlatformOptions& options)
    : options_(options), violations_(options.PrintViolations, options.AbortOnViolation) {
  if (g_current != nullptr) {
    std::fprintf(stderr, "sim: a second Platform was created while one is live; one boot at a time\n");
    std::abort();
  }
  g_current = this;
  // The log goes live before any part is built, so violations found during construction have
  // somewhere to go.
  ViolationLog::SetLive(&violations_);
  tokens_ = std::make_unique<TokenSpace>();
  memory_ = std::make_unique<MemoryManager>(*this, violations_, options_);
  memory_space_ = std::make_unique<MemorySpaceMap>(*memory_, violations_);
  // Every memory region becomes a write-back range of the memory space. Regions of runtime types
  // carry EFI_MEMORY_RUNTIME from the start; the others could gain it later through SetAttributes.
  for (const MemoryManager::RegionView& r : memory_->Regions()) {
    memory_space_->Add(reinterpret_cast<uintptr_t>(r.Base), r.Size, EfiGcdMemoryTypeSystemMemory,
                       EFI_MEMORY_WB | (MemoryManager::IsRuntimeType(r.Type) ? EFI_MEMORY_RUNTIME : 0));
  }
  events_ = std::make_unique<EventDispatcher>(*this, violations_);
  protocols_ = std::make_unique<ProtocolDatabase>(*this, violations_);
  configuration_tables_ = std::make_unique<ConfigurationTableList>(*this, violations_);
  thunks_ = std::make_unique<RuntimeThunks>(*this);
  virtual_switch_ = std::make_unique<VirtualAddressSwitch>(*this, violations_);
  BuildTables();
  image_handle_ = protocols_->CreateImageHandle();
  // This has to follow BuildTables, because DxeServices() answers nullptr until the table has been
  // allocated and its offset recorded.
  if (options_.InstallDxeServices) InstallConfigurationTable(DXE_SERVICES_TABLE_GUID, DxeServices());
  if (options_.InstallHobList) HobListBuilder().Install(*this);
}

Platform::~Platform() {
  // A reboot: the flash window goes back to its physical address, where the
  // next boot expects it; the moved memory goes with the memory manager.
  virtual_switch_->RestoreFlashWindow();
  // The parts go in the reverse of their construction order, since later ones are built on earlier
  // ones. The explicit resets matter: left to member destruction, violations_ would go first,
  // being declared last, while parts such as memory_space_ still refer to it.
  virtual_switch_.reset();
  thunks_.reset();
  configuration_tables_.reset();
  protocols_.reset();
  events_.reset();
  memory_space_.reset();
  memory_.reset();
  tokens_.reset();
  ViolationLog::SetLive(nullptr);
  g_current = nullptr;
}

void Platform::BuildTables() {
  // Allocates a zeroed table under Owner::kFirmware, which keeps it out of the driver's pool
  // counts. Failure aborts, as nothing can run without the tables.
  auto allocate = [this](EFI_MEMORY_TYPE type, size_t size) {
    void* p = nullptr;
    if (EFI_ERROR(memory_->AllocatePool(type, size, Owner::kFirmware, &p))) {
      std::fprintf(stderr, "sim: no memory for the firmware tables\n");
      std::abort();
    }
    // Fields not filled in later, such as the console handles, read as null, and reserved bytes
    // have a fixed value when the CRC is taken over the whole structure.
    std::memset(p, 0, size);
    return p;
  };
  // Where real firmware keeps them: the system table and the runtime services
  // in runtime memory; boot-time tables in boot-services memory that
  // ExitBootServices leaves alone (its pool is poisoned, these stay as traps).
  auto* vendor = static_cast<CHAR16*>(allocate(EfiRuntimeServicesData, sizeof kFirmwareVendor));
  std::memcpy(vendor, kFirmwareVendor, sizeof kFirmwareVendor);
  auto* rt = static_cast<EFI_RUNTIME_SERVICES*>(allocate(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_SERVICES)));
  FillRuntimeServices(rt);
  auto* bs = static_cast<EFI_BOOT_SERVICES*>(allocate(EfiBootServicesCode, sizeof(EFI_BOOT_SERVICES)));
  FillBootServices(bs);
  auto* st = static_cast<EFI_SYSTEM_TABLE*>(allocate(EfiRuntimeServicesData, sizeof(EFI_SYSTEM_TABLE)));
  st->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // UEFI puts the major revision in the upper 16 bits and ten times the minor in the lower, so
  // this is 0x00020046, or UEFI 2.7.
  st->Hdr.Revision = (2u << 16) | 70u;
  st->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  st->FirmwareVendor = vendor;
  st->FirmwareRevision = 0x00010000;
  st->RuntimeServices = rt;
  st->BootServices = bs;
  // The memory type given here must match the one used for the allocation and the one the
  // accessors pass to Pointer(), because an offset only has meaning within its own region.
  system_table_offset_ = memory_->OffsetOf(EfiRuntimeServicesData, st);
  runtime_services_offset_ = memory_->OffsetOf(EfiRuntimeServicesData, rt);
  boot_services_offset_ = memory_->OffsetOf(EfiBootServicesCode, bs);
  if (options_.InstallDxeServices) {
    auto* ds = static_cast<EFI_DXE_SERVICES*>(allocate(EfiBootServicesCode, sizeof(EFI_DXE_SERVICES)));
    FillDxeServices(ds);
    dxe_services_offset_ = memory_->OffsetOf(EfiBootServicesCode, ds);
    has_dxe_services_ = true;
  }
  // Comes last because the CRC covers all the fields set above.
  RefreshSystemTableCrc();
}

void Platform::RefreshSystemTableCrc() {
  EFI_SYSTEM_TABLE* st = SystemTable();
  // The checksum is defined over the table with its own CRC field at zero; without this step the
  // old value would enter the new one.
  st->Hdr.CRC32 = 0;
  st->Hdr.CRC32 = Crc32(st, sizeof *st);
}

void Platform::RefreshRuntimeServicesCrc() {
  EFI_RUNTIME_SERVICES* rt = RuntimeServices();
  rt->Hdr.CRC32 = 0;
  rt->Hdr.CRC32 = Crc32(rt, sizeof *rt);
}

namespace {

// Recomputes the CRC on a copy, so the field can be zeroed as the refresh methods do without
// touching the table under test.
template <typename Table>
bool HeaderCrcHolds(const Table* table) {
  Table copy;
  std::memcpy(&copy, table, sizeof copy);
  copy.Hdr.CRC32 = 0;
  return Crc32(&copy, sizeof copy) == table->Hdr.CRC32;
}

}  // namespace

// The two tables are checked independently, so one call can record two violations. `when`
// completes the message, as in "is wrong at ExitBootServices".
void Platform::CheckTableCrcs(const char* when) {
  if (!HeaderCrcHolds(SystemTable())) violations_.Record(std::string("the system table's CRC32 is wrong ") + when);
  if (!HeaderCrcHolds(RuntimeServices()))
    violations_.Record(std::string("the runtime services table's CRC32 is wrong ") + when);
}

EFI_SYSTEM_TABLE* Platform::SystemTable() {
  return static_cast<EFI_SYSTEM_TABLE*>(memory_->Pointer(EfiRuntimeServicesData, system_table_offset_));
}

// Found through its offset and not through the system table, so it still gives the table after
// FinishExitBootServices has set that table's BootServices field to null.
EFI_BOOT_SERVICES* Platform::BootServices() {
  return static_cast<EFI_BOOT_SERVICES*>(memory_->Pointer(EfiBootServicesCode, boot_services_offset_));
}

EFI_RUNTIME_SERVICES* Platform::RuntimeServices() {
  return static_cast<EFI_RUNTIME_SERVICES*>(memory_->Pointer(EfiRuntimeServicesData, runtime_services_offset_));
}

EFI_DXE_SERVICES* Platform::DxeServices() {
  if (!has_dxe_services_) return nullptr;
  return static_cast<EFI_DXE_SERVICES*>(memory_->Pointer(EfiBootServicesCode, dxe_services_offset_));
}

// ---- Memory.

void* Platform::AllocatePool(EFI_MEMORY_TYPE type, size_t size) {
  void* p = nullptr;
  return EFI_ERROR(memory_->AllocatePool(type, size, Owner::kDevice, &p)) ? nullptr : p;
}

// Names the same owner as Platform::AllocatePool, so this pairs with buffers obtained there and
// not with the driver's own.
void Platform::FreePool(void* buffer) { memory_->FreePool(buffer, Owner::kDevice); }

void* Platform::AllocatePages(EFI_MEMORY_TYPE type, size_t pages) {
  EFI_PHYSICAL_ADDRESS address = 0;
  // With AllocateAnyPages the address is purely an output, so its starting value of 0 asks for
  // nothing.
  if (EFI_ERROR(memory_->AllocatePages(AllocateAnyPages, type, pages, Owner::kDevice, &address))) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

void Platform::FreePages(void* memory, size_t pages) { memory_->FreePages(reinterpret_cast<uintptr_t>(memory), pages); }

std::optional<EFI_MEMORY_TYPE> Platform::MemoryTypeOf(const void* address) const { return memory_->TypeOf(address); }

PoolUsage Platform::LivePool(EFI_MEMORY_TYPE type) const { return memory_->LivePool(type); }

std::vector<AllocationInfo> Platform::LiveAllocations(EFI_MEMORY_TYPE type) const {
  return memory_->LiveAllocations(type);
}

// Besides allocations and frees, a successful AddMemorySpace or SetAttributes on the memory space
// also moves the key, so one read earlier is stale after either.
UINTN Platform::MapKey() const { return memory_->MapKey(); }

// ---- Memory space.

void Platform::AddMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_GCD_MEMORY_TYPE type, UINT64 attributes) {
  // A refused range leaves the memory map as it was, so the key moves only when the add succeeds.
  if (memory_space_->Add(base, length, type, attributes)) memory_->BumpMapKey();
}

std::optional<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Platform::MemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS address) const {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
  // The descriptor starts uninitialised and is read only after success, when GetDescriptor has
  // filled it.
  if (EFI_ERROR(memory_space_->GetDescriptor(address, &d))) return std::nullopt;
  return d;
}

// ---- Configuration table.

EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
  return configuration_tables_->Install(guid, table);
}

void* Platform::FindConfigurationTable(const EFI_GUID& guid) const { return configuration_tables_->Find(guid); }

// ---- Protocols.

EFI_STATUS Platform::InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface) {
  return protocols_->Install(handle, &guid, interface);
}

EFI_STATUS Platform::ReinstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* old_interface,
                                       void* new_interface) {
  return protocols_->Reinstall(handle, &guid, old_interface, new_interface);
}

EFI_STATUS Platform::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  return protocols_->Uninstall(handle, &guid, interface);
}

// ---- Events.

EFI_TPL Platform::CurrentTpl() const { return events_->Current(); }

void Platform::SignalEventGroup(UINT32 type) { events_->SignalGroup(type); }

size_t Platform::OpenEventCount(UINT32 type) const { return events_->OpenCount(type); }

size_t Platform::OpenBeforeExitEventCount() const { return events_->OpenBeforeExitCount(); }

// ---- Transitions.

EFI_STATUS Platform::ExitBootServices() { return BootServices()->ExitBootServices(image_handle_, MapKey()); }

// The order of steps matters. The CRCs are checked on the tables as the driver left them, before
// this method edits the system table. Notifications run while boot services still answer, and only
// then are the services closed, the pool checked and the memory poisoned.
void Platform::FinishExitBootServices() {
  // What the operating system loader is about to rely on.
  CheckTableCrcs("at ExitBootServices");
  in_exit_boot_services_notify_ = true;
  events_->SignalGroup(EVT_SIGNAL_EXIT_BOOT_SERVICES);
  in_exit_boot_services_notify_ = false;
  // Set only after the notifications, since EnterBootService turns every call away once this is
  // true.
  boot_services_exited_ = true;
  // The red zones are swept before the poisoning, while boot-services pool still holds what the
  // driver wrote.
  memory_->CheckRedZones();
  memory_->PoisonBootServicesMemory();
  // What the operating system finds: no boot services, no consoles.
  EFI_SYSTEM_TABLE* st = SystemTable();
  st->BootServices = nullptr;
  st->ConsoleInHandle = nullptr;
  st->ConIn = nullptr;
  st->ConsoleOutHandle = nullptr;
  st->ConOut = nullptr;
  st->StandardErrorHandle = nullptr;
  st->StdErr = nullptr;
  // The fields cleared above are covered by the CRC, which would no longer match without this.
  RefreshSystemTableCrc();
}

EFI_STATUS Platform::SetVirtualAddressMap() {
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = ProposeVirtualAddressMap();
  // Laid out as GetMemoryMap lays it out: a stride larger than the structure,
  // so a service that steps by sizeof reads garbage.
  std::vector<UINT64> buffer((map.size() * kMemoryDescriptorSize + 7) / 8, 0xCCCCCCCCCCCCCCCCull);
  // Backing the bytes with UINT64 keeps the first descriptor 8-byte aligned, and the size is
  // rounded up to whole words: 100 bytes would take 13. Bytes between the end of one structure and
  // the next stride keep the 0xCC fill.
  auto* bytes = reinterpret_cast<UINT8*>(buffer.data());
  for (size_t i = 0; i < map.size(); ++i) std::memcpy(bytes + i * kMemoryDescriptorSize, &map[i], sizeof map[i]);
  return RuntimeServices()->SetVirtualAddressMap(map.size() * kMemoryDescriptorSize, kMemoryDescriptorSize,
                                                 kMemoryDescriptorVersion,
                                                 reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(bytes));
}

std::vector<EFI_MEMORY_DESCRIPTOR> Platform::ProposeVirtualAddressMap() { return virtual_switch_->ProposeMap(); }

bool Platform::VirtualAddressMapSet() const { return virtual_switch_->Switched(); }

bool Platform::InVirtualAddressChangeNotify() const { return virtual_switch_->InNotify(); }

UINT64 Platform::VirtualAddressOf(UINT64 address) const { return virtual_switch_->VirtualAddressOf(address); }

// The exit check comes first, so a late call gives one violation whatever its TPL. A TPL equal to
// the limit passes; at TPL 16 with a limit of 8 the call is recorded but still answers true, so
// the service goes on.
bool Platform::EnterBootService(const char* name, EFI_TPL max_tpl) {
  if (boot_services_exited_) {
    violations_.Record(std::string(name) + " called after ExitBootServices");
    return false;
  }
  if (events_->Current() > max_tpl)
    violations_.Record(std::string(name) + " called at TPL " + std::to_string(events_->Current()) +
                       ", above its limit " + std::to_string(max_tpl));
  return true;
}

// ---- Failure injection.

InjectionId Platform::Inject(const Injection& injection) { return failures_.Arm(injection); }
void Platform::CancelInjection(InjectionId id) { failures_.Cancel(id); }
void Platform::ClearInjections() { failures_.Clear(); }
uint64_t Platform::InjectionHits(InjectionId id) const { return failures_.Hits(id); }
uint64_t Platform::CallCount(Service service) const { return failures_.CallCount(service); }

// ---- Violations.

void Platform::RecordViolation(std::string what) { violations_.Record(std::move(what)); }

// Not const because the sweep may add entries before the list is returned. The result is a
// reference into the log, so copy it if it is needed after ClearViolations.
const std::vector<std::string>& Platform::Violations() {
  memory_->CheckRedZones();
  return violations_.Entries();
}

void Platform::ClearViolations() { violations_.Clear(); }

}  // namespace sim
