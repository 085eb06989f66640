// ImageDriver: an image file as the machine boots it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "image_file.h"
#include "loader/image_driver.h"
#include "sim/machine/machine.h"

namespace {

using namespace loadertest;
using loader::ImageDriver;

TEST(ImageDriver, Open_MissingFile_SaysWhichFileAndWhy) {
  std::string error;
  EXPECT_EQ(nullptr, ImageDriver::Open("/nonexistent/driver.efi", &error));
  EXPECT_NE(std::string::npos, error.find("/nonexistent/driver.efi")) << error;
}

// The magic at the start of the optional header is changed from PE32+ to PE32 (0x10B), and
// FromBytes refuses the bytes with no machine in existence.
TEST(ImageDriver, FromBytes_BrokenImage_IsRefusedBeforeAnyBoot) {
  std::vector<uint8_t> file = VarstoreEfi();
  Put16(file, Layout(file).optional, 0x10B);
  std::string error;
  EXPECT_EQ(nullptr, ImageDriver::FromBytes(file, &error));
  EXPECT_NE(std::string::npos, error.find("PE32+")) << error;
  // A refused image leaves the slot free for the next one.
  EXPECT_NE(nullptr, ImageDriver::FromBytes(VarstoreEfi(), &error)) << error;
}

// Only one ImageDriver can be open at a time: the second Open fails and leaves the first in place,
// and destroying the first gives up the slot.
TEST(ImageDriver, Open_WhileAnotherIsActive_IsRefusedUntilItCloses) {
  std::string error;
  std::unique_ptr<ImageDriver> first = ImageDriver::Open(VARSTORE_EFI_PATH, &error);
  ASSERT_NE(nullptr, first) << error;
  EXPECT_EQ(nullptr, ImageDriver::Open(VARSTORE_EFI_PATH, &error));
  EXPECT_NE(std::string::npos, error.find("already open")) << error;
  first.reset();
  // The driver opened here is destroyed at the end of the statement, so it does not block a later
  // test.
  EXPECT_NE(nullptr, ImageDriver::Open(VARSTORE_EFI_PATH, &error)) << error;
}

TEST(ImageDriver, Boot_Again_LoadsTheImageIntoTheNewPlatform) {
  std::string error;
  std::unique_ptr<ImageDriver> driver = ImageDriver::Open(VARSTORE_EFI_PATH, &error);
  ASSERT_NE(nullptr, driver) << error;
  sim::MachineDescription description;
  description.Firmware.PrintViolations = false;
  std::unique_ptr<sim::Machine> machine = sim::Machine::Create(description, &error);
  ASSERT_NE(nullptr, machine) << error;
  EXPECT_EQ(nullptr, driver->Loaded());

  ASSERT_EQ(EFI_SUCCESS, machine->Boot(driver->Image())) << machine->ViolationReport();
  ASSERT_NE(nullptr, driver->Loaded());
  EXPECT_EQ("", driver->LoadError());
  // A second boot without a power cycle (a reset) loads the image again into
  // the new platform, whose tables the services must then be published in.
  ASSERT_EQ(EFI_SUCCESS, machine->Boot(driver->Image())) << machine->ViolationReport();
  ASSERT_NE(nullptr, driver->Loaded());
  EXPECT_EQ(EFI_RUNTIME_SERVICES_SIGNATURE, machine->RuntimeServices()->Hdr.Signature);
  CHAR16 name[64] = {0};
  EFI_GUID guid = {};
  UINTN size = sizeof name;
  // The first name listed is the platform's first mode variable: the
  // services answer from the new platform's tables.
  EXPECT_EQ(EFI_SUCCESS, machine->RuntimeServices()->GetNextVariableName(&size, name, &guid));
  EXPECT_EQ(std::u16string(u"SetupMode"), std::u16string(name));
  EXPECT_EQ(EFI_SUCCESS, machine->ExitBootServices());
  EXPECT_EQ("", machine->ViolationReport());

  machine->PowerCycle();
  EXPECT_EQ(nullptr, driver->Loaded());
}

}  // namespace
