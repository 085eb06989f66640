// The variable driver itself on the default machine: a variable written
// through the runtime services table is read back, and is still there after
// a power cycle, when the next boot starts from the flash alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "tests/sim/machine_fixture.h"

namespace machinetest {
namespace {

// Boots the driver on a simulated machine, writes one variable through the runtime services table
// and reads it back before and after a power cycle. The vendor GUID and attributes are shared by
// the write and both reads, so the comparisons concern the same variable.
constexpr EFI_GUID kVendor = {0x3E1D6A52, 0x7C0B, 0x4F11, {0x9A, 0x2C, 0x61, 0x0D, 0x44, 0x87, 0x15, 0xB3}};
constexpr UINT32 kNvAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Pairs the driver's entry point with the function that resets its image; both boots use the same
// pair.
sim::DriverImage VariableDriver() { return sim::DriverImage{&DriverEntry, &ResetDriverImage}; }

// The name is taken by value because GetVariable wants a mutable string. The size goes in as the
// 256-byte capacity and comes back as the data length. Only success trims the vector, so after a
// failure it still holds 256 bytes.
EFI_STATUS Read(sim::Machine& machine, std::u16string name, std::vector<UINT8>* data, UINT32* attributes) {
  EFI_GUID guid = kVendor;
  data->assign(256, 0);
  UINTN size = data->size();
  const EFI_STATUS status = machine.RuntimeServices()->GetVariable(name.data(), &guid, attributes, &size, data->data());
  if (status == EFI_SUCCESS) data->resize(size);
  return status;
}

TEST(MachineDriverBoot, VariableWrittenThroughTheRuntimeServices_SurvivesAPowerCycle) {
  std::string error;
  auto machine = sim::Machine::Create(QuietDescription(), &error);
  ASSERT_NE(machine, nullptr) << error;
  ASSERT_EQ(machine->Boot(VariableDriver()), EFI_SUCCESS) << machine->ViolationReport();

  std::u16string name = u"BootCount";
  EFI_GUID guid = kVendor;
  std::vector<UINT8> value = {0x2A, 0x00, 0x00, 0x01};
  ASSERT_EQ(machine->RuntimeServices()->SetVariable(name.data(), &guid, kNvAttributes, value.size(), value.data()),
            EFI_SUCCESS);
  std::vector<UINT8> read;
  UINT32 attributes = 0;
  ASSERT_EQ(Read(*machine, name, &read, &attributes), EFI_SUCCESS);
  EXPECT_EQ(read, value);
  EXPECT_EQ(attributes, kNvAttributes);

  machine->PowerCycle();
  ASSERT_EQ(machine->Boot(VariableDriver()), EFI_SUCCESS) << machine->ViolationReport();
  // Cleared so that the value left by the first read cannot satisfy the check after the reboot.
  attributes = 0;
  ASSERT_EQ(Read(*machine, name, &read, &attributes), EFI_SUCCESS);
  EXPECT_EQ(read, value);
  EXPECT_EQ(attributes, kNvAttributes);
  ExpectNoViolations(*machine);
}

}  // namespace
}  // namespace machinetest
