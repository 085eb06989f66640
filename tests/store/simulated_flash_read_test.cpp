// The read path over a MainStore in the simulated NOR part, read in place
// through its read-only window, with and without the platform's FlashMirror.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/services/get_next_variable_name.h"
#include "driver/services/get_variable.h"
#include "driver/startup/runtime_layer.h"
#include "driver/store/lookup.h"
#include "sim/flash/flash_layout.h"
#include "sim/components/flash_mirror.h"
#include "sim/flash/nor_flash.h"
#include "sim/firmware/platform.h"
#include "tests/support/store_builder.h"
#include "tests/support/variable_listing.h"

using storetest::Record;
using storetest::TestGuid;

namespace {

const EFI_GUID kGuid = TestGuid(1);
constexpr UINT64 kStoreOffset = 0x1000;  // MainStore starts at block 1 of the volume
// Two blocks of 4096 bytes, so the store covers volume offsets 0x1000 to 0x2FFF.
constexpr UINT64 kAreaLength = 0x2000;

class SimulatedFlashReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverImage();
    sim::PlatformOptions quiet;
    quiet.PrintViolations = false;
    platform = std::make_unique<sim::Platform>(quiet);
    std::string error;
    flash = sim::NorFlash::Create(sim::FlashLayout::SingleVolume(4096, 16), &error);
    ASSERT_NE(flash, nullptr) << error;

    std::vector<UINT8> image(kAreaLength);
    storetest::StoreBuilder nv(image.data(), image.size());
    nv.Header();
    nv.Add(Record(u"First", kGuid, "one"));
    dataOffset = nv.Add(Record(u"Second", kGuid, "flash")) + 32 + 14;
    flash->WriteRaw(flash->PhysicalBase() + kStoreOffset, image.data(), image.size());

    vol = storetest::FormatVolatileBuffer(volatileBuffer.data());
    vol.Add(Record(u"Volatile", kGuid, "ram").WithAttributes(storetest::kVolatileAttributes));

    // The driver's record, from its own "Allocates", preset over the test's
    // volatile store and pointed at MainStore in the window.
    ASSERT_EQ(EFI_SUCCESS, InitRuntimeLayer(platform->SystemTable()));
    ASSERT_EQ(EFI_SUCCESS, AllocateDriverMemory());
    state = gModule.State;
    PresetDriverState(state, volatileBuffer.data());
    state->NvBase = flash->WindowAddress() + kStoreOffset;
    state->NvAreaLength = kAreaLength;
  }

  void TearDown() override {
    for (const std::string &v : platform->Violations()) ADD_FAILURE() << "platform: " << v;
    ResetDriverImage();
    mirror.reset();
    platform.reset();
    flash.reset();
  }

  // The platform's mirror of the whole window, with "Second" changed in it
  // only, so a read shows which copy it came from.
  void UseMirror() {
    mirror = sim::FlashMirror::Create(*flash);
    ASSERT_NE(mirror, nullptr);
    CopyMem(mirror->At(flash->PhysicalBase() + kStoreOffset + dataOffset), "MIRROR", 5);
    state->MirrorBase = mirror->Address();
    state->MirrorStore = state->MirrorBase + (state->NvBase - FLASH_WINDOW_BASE);
  }

  // Returns the value as text, or "<error>" for any status but success. The name and GUID are
  // copied to locals because the service is given pointers that are not const. The size goes in as
  // the capacity of 32 bytes and comes back as the length of the data, which sets the length of
  // the string.
  std::string Get(const std::u16string &Name) {
    std::u16string name = Name;
    EFI_GUID guid = kGuid;
    char data[32] = {};
    UINTN size = sizeof(data);
    const EFI_STATUS status = GetVariable(name.data(), &guid, nullptr, &size, data);
    return status == EFI_SUCCESS ? std::string(data, size) : "<error>";
  }

  // EFI_NOT_FOUND is the regular end of an enumeration, so any other end status is a failure. Each
  // name is narrowed character by character, which keeps the text intact for the ASCII names used
  // here.
  std::vector<std::string> List() {
    std::vector<std::string> names;
    const testsupport::Listing listing = testsupport::ListVariables(&GetNextVariableName);
    EXPECT_EQ(EFI_NOT_FOUND, listing.EndStatus);
    EXPECT_FALSE(listing.Bounded) << "GetNextVariableName does not end";
    for (const std::u16string &name : listing.Names()) names.emplace_back(name.begin(), name.end());
    return names;
  }

  std::unique_ptr<sim::NorFlash> flash;
  std::unique_ptr<sim::Platform> platform;
  std::unique_ptr<sim::FlashMirror> mirror;
  std::vector<UINT8> volatileBuffer = std::vector<UINT8>(VOLATILE_BUFFER_SIZE);
  storetest::StoreBuilder vol{volatileBuffer.data(), volatileBuffer.size()};
  DriverState *state = nullptr;
  size_t dataOffset = 0;
};

}  // namespace

TEST_F(SimulatedFlashReadTest, WithoutMirror_ReadsTheWindowInPlace) {
  EXPECT_EQ("flash", Get(u"Second"));
  EXPECT_EQ("one", Get(u"First"));
  // Variables of the MainStore are listed ahead of the volatile ones, each group in the order its
  // records were added.
  EXPECT_EQ((std::vector<std::string>{"First", "Second", "Volatile"}), List());
  EXPECT_TRUE(flash->Violations().empty());
}

TEST_F(SimulatedFlashReadTest, WithMirror_ReadsTheMirrorUntilExitBootServices) {
  UseMirror();
  EXPECT_EQ("MIRRO", Get(u"Second"));
  EXPECT_EQ((std::vector<std::string>{"First", "Second", "Volatile"}), List());

  // A write lookup is handed the record's address in the flash window.
  std::u16string name = u"Second";
  RecordCursor cursor{};
  ASSERT_EQ(EFI_SUCCESS, LookupVariable(name.c_str(), &kGuid, &cursor, state, TRUE));
  EXPECT_EQ(state->NvBase + dataOffset - 32 - 14, AsAddress(cursor.Current));
  EXPECT_EQ(state->NvBase + kAreaLength, AsAddress(cursor.End));
  EXPECT_EQ(state->MirrorStore + dataOffset - 32 - 14, AsAddress(cursor.ReadCopy));

  ASSERT_EQ(EFI_SUCCESS, platform->ExitBootServices());
  ASSERT_TRUE(gModule.AtRuntime);
  EXPECT_EQ("flash", Get(u"Second"));
  EXPECT_TRUE(flash->Violations().empty());
}
