// Boots the whole driver on a simulated machine (sim::Machine) the way
// firmware starts a freshly loaded image, and calls the services through the
// runtime services table, as the operating system would. Shared by the
// start-up, discovery and policy tests.
//
// The machine's flash outlives the boots. MainStore and BackupArea are its only
// owned ranges, so any program or erase elsewhere is a violation, and every
// violation of any boot fails the test when the bench goes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/startup/runtime_layer.h"
#include "driver/platform/firmware.h"
#include "sim/components/flash_mirror.h"
#include "sim/components/forwarding_provider.h"
#include "sim/components/fvb_instance.h"
#include "sim/components/lock_milestone.h"
#include "sim/machine/machine.h"
#include "sim/flash/nor_flash.h"
#include "sim/components/performance_recorder.h"
#include "sim/components/policy_provider.h"
#include "sim/firmware/protocol_database.h"
#include "sim/components/store_reset_handler.h"
#include "tests/support/policy_table.h"
#include "tests/support/store_builder.h"
#include "tests/support/variable_listing.h"

namespace boottest {

using Bytes = std::vector<UINT8>;

inline constexpr UINT32 NV_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 VOLATILE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

inline Bytes Text(const std::string &Value) { return Bytes(Value.begin(), Value.end()); }

// The table a provider hands over for these rows, in the 64-byte format.
inline sim::PolicyTableBytes PolicyTable(const std::vector<PolicyRow> &Rows) {
  sim::PolicyTableBytes table{};
  WritePolicyTable(table.data(), table.size(), static_cast<UINT32>(Rows.size()), Rows);
  return table;
}

// A machine of the default shape, with a mirror or without.
inline sim::MachineDescription Description(bool Mirror = true) {
  sim::MachineDescription description;
  description.Mirror = Mirror;
  description.Firmware.PrintViolations = false;
  return description;
}

inline const sim::DriverImage kDriverImage = {&DriverEntry, &ResetDriverImage};

// An image that only sets up the runtime layer (the firmware table pointers,
// the DXE services, the two events), for tests that then run single phases of
// the start-up by hand while the machine's boot goes on.
inline EFI_STATUS EFIAPI RuntimeLayerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  return InitRuntimeLayer(SystemTable);
}
inline const sim::DriverImage kRuntimeLayerImage = {&RuntimeLayerEntry, &ResetDriverImage};

class BootBench {
 public:
  explicit BootBench(const sim::MachineDescription &Description = boottest::Description()) {
    std::string error;
    machine = sim::Machine::Create(Description, &error);
    EXPECT_NE(nullptr, machine) << error;
  }
  ~BootBench() {
    if (machine == nullptr) return;
    machine->PowerCycle();
    EXPECT_EQ("", machine->ViolationReport());
  }
  BootBench(const BootBench &) = delete;
  BootBench &operator=(const BootBench &) = delete;

  sim::MachineDescription &Edit() { return machine->EditDescription(); }
  sim::NorFlash &Flash() { return machine->Flash(); }
  sim::Platform &Firmware() { return *machine->Firmware(); }
  UINT64 MainBase() const { return machine->NvBase(); }
  UINT64 AreaLength() const { return machine->NvAreaLength(); }
  UINT64 BackupBase() const { return machine->BackupAreaBase().value_or(0); }
  Bytes Main() const { return machine->Flash().Read(MainBase(), AreaLength()); }

  // Both areas as empty healthy stores, written without any flash operation,
  // so a boot needs no recovery.
  void FormatAreas() {
    FormatArea(MainBase());
    FormatArea(BackupBase());
  }
  void FormatArea(UINT64 Base) {
    const Bytes header = storetest::EncodeStoreHeader(storetest::StoreHeaderSpec{}, AreaLength());
    Flash().FillRaw(Base, AreaLength(), 0xFF);
    Flash().WriteRaw(Base, header.data(), header.size());
  }
  // MainStore holding these records, and an empty BackupArea.
  void PutMainRecords(const std::vector<storetest::RecordSpec> &Records) {
    Bytes image(AreaLength());
    storetest::StoreBuilder builder(image.data(), image.size());
    builder.Header();
    for (const storetest::RecordSpec &record : Records) builder.Add(record);
    Flash().WriteRaw(MainBase(), image.data(), image.size());
    FormatArea(BackupBase());
  }

  // Boots the driver. The runtime services table is remembered as the
  // firmware had it right before the entry ran.
  EFI_STATUS Boot(const sim::DriverImage &Image = kDriverImage) {
    std::function<void(sim::Machine &)> before = machine->Description().BeforeEntry;
    Edit().BeforeEntry = [this, before](sim::Machine &m) {
      std::memcpy(&runtimeBefore_, m.RuntimeServices(), sizeof(runtimeBefore_));
      if (before) before(m);
    };
    const EFI_STATUS status = machine->Boot(Image);
    Edit().BeforeEntry = before;
    return status;
  }
  void PowerCycle() { machine->PowerCycle(); }
  void ExitBootServices() { ASSERT_EQ(EFI_SUCCESS, machine->ExitBootServices()); }
  void LockMilestone() { ASSERT_EQ(EFI_SUCCESS, machine->InstallLockMilestone()); }

  const EFI_RUNTIME_SERVICES &RuntimeServicesBefore() const { return runtimeBefore_; }
  std::vector<std::string> Measurements() const {
    return machine->Recorder() != nullptr ? machine->Recorder()->Sequence() : std::vector<std::string>{};
  }

  // ---- The services, through the runtime services table.
  EFI_STATUS Set(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, const Bytes &Data) {
    std::u16string name = Name;
    EFI_GUID guid = Guid;
    Bytes data = Data;
    return machine->RuntimeServices()->SetVariable(name.data(), &guid, Attributes, data.size(),
                                                   data.empty() ? nullptr : data.data());
  }
  EFI_STATUS Delete(const std::u16string &Name, const EFI_GUID &Guid) { return Set(Name, Guid, 0, {}); }
  // The variable's data; nullopt, with *Status, for any failure.
  std::optional<Bytes> Get(const std::u16string &Name, const EFI_GUID &Guid, EFI_STATUS *Status = nullptr,
                           UINT32 *Attributes = nullptr) {
    std::u16string name = Name;
    EFI_GUID guid = Guid;
    Bytes data(4096);
    UINTN size = data.size();
    const EFI_STATUS status =
        machine->RuntimeServices()->GetVariable(name.data(), &guid, Attributes, &size, data.data());
    if (Status != nullptr) *Status = status;
    if (status != EFI_SUCCESS) return std::nullopt;
    data.resize(size);
    return data;
  }
  EFI_STATUS GetStatus(const std::u16string &Name, const EFI_GUID &Guid) {
    EFI_STATUS status = EFI_SUCCESS;
    Get(Name, Guid, &status);
    return status;
  }
  // Every (name, GUID) GetNextVariableName lists, in order.
  std::vector<std::pair<std::u16string, EFI_GUID>> List() {
    const testsupport::Listing listing = testsupport::ListVariables(machine->RuntimeServices()->GetNextVariableName);
    EXPECT_EQ(EFI_NOT_FOUND, listing.EndStatus);
    EXPECT_FALSE(listing.Bounded) << "GetNextVariableName does not end";
    return listing.Pairs();
  }
  bool Listed(const std::u16string &Name, const EFI_GUID &Guid) {
    for (const auto &entry : List()) {
      if (entry.first == Name && GuidEquals(&entry.second, &Guid)) return true;
    }
    return false;
  }

  std::unique_ptr<sim::Machine> machine;

 private:
  EFI_RUNTIME_SERVICES runtimeBefore_{};
};

}  // namespace boottest
