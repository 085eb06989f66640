// One simulated boot over one flash part, for the tests of the flash side of
// the simulation. The part is created first and outlives the boot, as the chip
// outlives a reboot.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/flash/flash_layout.h"
#include "sim/components/fvb_instance.h"
#include "sim/flash/nor_flash.h"
#include "sim/firmware/platform.h"

namespace simtest {

inline sim::PlatformOptions QuietPlatform() {
  sim::PlatformOptions options;
  options.PrintViolations = false;
  return options;
}

class FlashBoot : public ::testing::Test {
 protected:
  void StartFlash(const sim::FlashLayout& layout = {}) {
    std::string error;
    flash = sim::NorFlash::Create(layout, &error);
    ASSERT_NE(flash, nullptr) << error;
  }
  void StartBoot(const sim::FvbOptions& options = {}) {
    platform = std::make_unique<sim::Platform>(QuietPlatform());
    instances = sim::InstallFlashVolumes(*flash, options);
    ASSERT_EQ(instances.size(), flash->Layout().Volumes.size());
  }
  void EndBoot() {
    instances.clear();
    platform.reset();
  }
  void TearDown() override {
    EndBoot();
    flash.reset();
  }

  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* Fvb(size_t volume = 0) { return instances.at(volume)->Fvb(); }
  FVB_EXTENSION_PROTOCOL* Extension(size_t volume = 0) { return instances.at(volume)->Extension(); }
  std::vector<UINT8> FlashBytes(EFI_PHYSICAL_ADDRESS address, UINT64 length) { return flash->Read(address, length); }

  std::unique_ptr<sim::NorFlash> flash;
  std::unique_ptr<sim::Platform> platform;
  std::vector<std::unique_ptr<sim::FvbInstance>> instances;
};

}  // namespace simtest
