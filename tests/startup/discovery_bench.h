// A machine booted with an image that only sets up the runtime layer, on
// which a test then runs the discovery steps of the start-up one by one, on
// the record the start-up's own "Allocates" made and preset.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "driver/startup/discovery.h"
#include "driver/flash/fvb_table.h"
#include "driver/flash/geometry.h"
#include "tests/support/boot_bench.h"

namespace discoverytest {

inline constexpr UINT64 W = FLASH_WINDOW_BASE;

// One flash-map record of one entry.
inline sim::FlashMapRecordSpec OneEntry(UINT8 Type, UINT64 Base, UINT64 Length, UINT64 Mirror = 0) {
  sim::FlashMapRecordSpec spec;
  spec.Record.AreaType = Type;
  spec.Record.Entries = {{Base, Length, Mirror}};
  return spec;
}

class DiscoveryBench {
 public:
  explicit DiscoveryBench(const sim::MachineDescription &Description = boottest::Description())
      : boot(std::make_unique<boottest::BootBench>(Description)) {}

  sim::MachineDescription &Edit() { return boot->Edit(); }
  sim::Machine &Machine() { return *boot->machine; }

  // Boots the runtime layer, allocates and presets the record ("Allocates"),
  // then fills the FVB table.
  bool Start() {
    EXPECT_EQ(EFI_SUCCESS, boot->Boot(boottest::kRuntimeLayerImage));
    if (!boot->machine->Booted()) return false;
    EXPECT_EQ(EFI_SUCCESS, AllocateDriverMemory());
    state = gModule.State;
    if (state == nullptr) return false;
    EXPECT_EQ(EFI_SUCCESS, InitFvbTable());
    discovery = FlashDiscovery{};
    return true;
  }
  EFI_STATUS Discover() { return DiscoverFlashAreas(state, &discovery); }
  EFI_STATUS Prepare() { return PrepareFlashAreas(state, &discovery); }
  // The instance, the positions and the layout check, for a state whose
  // NvBase, NvAreaLength and BackupBase a test set by hand.
  EFI_STATUS Locate() {
    EFI_STATUS status = FindStoreInstance(state);
    if (EFI_ERROR(status)) return status;
    ComputeFlashRanges();
    return CheckFlashLayout(state);
  }

  std::unique_ptr<boottest::BootBench> boot;
  // The driver's record, in runtime pool.
  DriverState *state = nullptr;
  FlashDiscovery discovery{};
};

// Two volumes: 64 blocks of 4 KiB at the window's base, then 32 blocks of
// 8 KiB.
inline sim::MachineDescription TwoVolumes() {
  sim::MachineDescription description = boottest::Description(false);
  description.Flash.WindowSize = 0x80000;
  sim::VolumeLayout first;
  first.Offset = 0;
  first.BlockMap = {{64, 4096}};
  sim::VolumeLayout second;
  second.Offset = 0x40000;
  second.BlockMap = {{32, 8192}};
  description.Flash.Volumes = {first, second};
  return description;
}

}  // namespace discoverytest
