// A hostile or careless operating system: the driver booted on the simulated
// machine, then ExitBootServices and the switch to virtual addressing, and
// from then on every call made through the runtime services table exactly as
// an operating system makes it. Every test runs against the driver linked
// into the test and against varstore.efi booted by the loader.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/startup/driver_entry.h"
#include "loader/image_driver.h"
#include "sim/machine/machine.h"
#include "sim/firmware/memory.h"
#include "sim/flash/nor_flash.h"
#include "tests/support/store_builder.h"

namespace hostiletest {

using Bytes = std::vector<UINT8>;

inline constexpr EFI_GUID kVendor = {0x6F3B0D52, 0x91C4, 0x4E7A, {0xB2, 0x18, 0x0C, 0x5D, 0x73, 0xE9, 0x41, 0xA6}};
inline constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

enum class Build { kLinkedIn, kImage };

inline std::string BuildName(const ::testing::TestParamInfo<Build>& info) {
  return info.param == Build::kLinkedIn ? "LinkedIn" : "Image";
}

inline Bytes Filled(size_t n, UINT8 value) { return Bytes(n, value); }
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A policy table of one entry.
inline sim::PolicyTableBytes OneEntryPolicy(const EFI_GUID& guid, UINT8 flags) {
  sim::PolicyTableBytes table{};
  table[0] = 1;
  std::memcpy(table.data() + 4, &guid, sizeof guid);
  table[20] = flags;
  return table;
}

class HostileCaller : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    description_.Firmware.PrintViolations = false;
    if (GetParam() == Build::kImage) {
      std::string error;
      image_ = loader::ImageDriver::Open(VARSTORE_EFI_PATH, &error);
      ASSERT_NE(image_, nullptr) << error;
    }
  }
  void TearDown() override {
    if (machine_ != nullptr) EXPECT_EQ("", machine_->ViolationReport());
    machine_.reset();
    image_.reset();
  }

  sim::DriverImage Driver() const {
    if (GetParam() == Build::kImage) return image_->Image();
    return sim::DriverImage{&DriverEntry, &ResetDriverImage};
  }

  // Drops the machine (its violations checked first), so the next Boot
  // builds a fresh one from description_.
  void Rebuild() {
    if (machine_ != nullptr) EXPECT_EQ("", machine_->ViolationReport());
    machine_.reset();
  }
  // Builds the machine of description_ unless one exists, and boots it.
  void Boot() {
    if (machine_ == nullptr) {
      std::string error;
      machine_ = sim::Machine::Create(description_, &error);
      ASSERT_NE(machine_, nullptr) << error;
    }
    ASSERT_EQ(EFI_SUCCESS, machine_->Boot(Driver())) << machine_->ViolationReport();
  }
  void Reboot() {
    machine_->PowerCycle();
    Boot();
  }
  // What an operating system loader does before the kernel takes over.
  void EnterOs() {
    ASSERT_EQ(EFI_SUCCESS, machine_->ExitBootServices()) << machine_->ViolationReport();
    ASSERT_EQ(EFI_SUCCESS, machine_->SetVirtualAddressMap()) << machine_->ViolationReport();
  }

  EFI_RUNTIME_SERVICES* Rt() const { return machine_->RuntimeServices(); }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
    std::u16string n = name;
    EFI_GUID g = guid;
    return Rt()->SetVariable(n.data(), &g, attributes, data.size(),
                             data.empty() ? nullptr : const_cast<UINT8*>(data.data()));
  }
  EFI_STATUS Delete(const std::u16string& name, const EFI_GUID& guid = kVendor) { return Set(name, guid, 0, {}); }
  // The value, or nullopt with the status in *status.
  std::optional<Bytes> Get(const std::u16string& name, const EFI_GUID& guid = kVendor, UINT32* attributes = nullptr,
                           EFI_STATUS* status = nullptr) {
    std::u16string n = name;
    EFI_GUID g = guid;
    Bytes buffer(4096);
    UINTN size = buffer.size();
    UINT32 attr = 0;
    const EFI_STATUS s = Rt()->GetVariable(n.data(), &g, &attr, &size, buffer.data());
    if (status != nullptr) *status = s;
    if (s != EFI_SUCCESS) return std::nullopt;
    if (attributes != nullptr) *attributes = attr;
    buffer.resize(size);
    return buffer;
  }

  // MainStore as flash holds it, and its append point found the way the
  // start-up finds it: behind the last record whose header was written.
  Bytes MainStoreBytes() const { return machine_->Flash().Read(machine_->NvBase(), machine_->NvAreaLength()); }
  UINT64 MainStoreAppendPoint() const {
    const Bytes area = MainStoreBytes();
    size_t offset = 16;
    while (offset + 32 <= area.size()) {
      const storetest::ParsedRecord r = storetest::ParseRecord(area.data() + offset, area.size() - offset);
      if (r.StartId != 0x55AA) break;
      offset += 32 + r.NameSize + r.DataSize;
    }
    return offset;
  }

  // The driver's runtime buffers, found in the memory manager's record of
  // live runtime-data allocations by their sizes, at their current (after
  // the switch, virtual) addresses.
  UINT8* DriverBuffer(size_t size) const {
    UINT8* found = nullptr;
    for (const sim::AllocationInfo& a : machine_->Firmware()->Memory().LiveAllocations(EfiRuntimeServicesData)) {
      if (a.Size != size || a.Pages) continue;
      EXPECT_EQ(found, nullptr) << "two runtime buffers of " << size << " bytes";
      found = reinterpret_cast<UINT8*>(static_cast<uintptr_t>(a.Address));
    }
    EXPECT_NE(found, nullptr) << "no runtime buffer of " << size << " bytes";
    return found;
  }

  sim::MachineDescription description_;
  std::unique_ptr<loader::ImageDriver> image_;
  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace hostiletest
