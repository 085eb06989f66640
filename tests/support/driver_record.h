// The driver's own record for a test of stores composed in host buffers: a
// freshly loaded driver stood up on a simulated platform by the start-up's
// first pieces (the runtime layer, "Allocates"), its record then preset over
// a volatile store of the test's (PresetDriverState), which the test points
// at its MainStore image. A host buffer exactly as long as its store lets the
// address sanitizer catch a read past the store's end, which the platform's
// pool would not.
//
// The driver's other states are reached the way the driver reaches them:
// ExitBootServices through the platform (its notification sets AtRuntime),
// a failed start-up's release for a driver without its record. Any platform
// violation fails the test when the record goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/base/driver_state.h"
#include "driver/startup/driver_entry.h"
#include "driver/startup/runtime_layer.h"
#include "sim/firmware/platform.h"

namespace testsupport {

class DriverRecord {
 public:
  DriverRecord() = default;
  DriverRecord(const DriverRecord &) = delete;
  DriverRecord &operator=(const DriverRecord &) = delete;
  ~DriverRecord() { Stop(); }

  // A fresh platform and a freshly loaded driver on it; the record preset
  // over VolatileBuffer (VOLATILE_BUFFER_SIZE bytes). Fails the test and
  // returns NULL when the driver cannot be stood up.
  DriverState *Start(UINT8 *VolatileBuffer) {
    Stop();
    sim::PlatformOptions options;
    options.PrintViolations = false;
    platform = std::make_unique<sim::Platform>(options);
    EXPECT_EQ(EFI_SUCCESS, InitRuntimeLayer(platform->SystemTable()));
    EXPECT_EQ(EFI_SUCCESS, AllocateDriverMemory());
    state = gModule.State;
    if (state != nullptr) PresetDriverState(state, VolatileBuffer);
    return state;
  }

  // ExitBootServices through the platform: the driver's notification sets
  // AtRuntime, and the boot services become traps.
  void ExitBootServices() {
    ASSERT_EQ(EFI_SUCCESS, platform->ExitBootServices());
    ASSERT_TRUE(gModule.AtRuntime);
  }

  // What a start-up that failed after "Allocates" leaves: the record and the
  // runtime layer released (ReleaseStartup), nothing to serve from. The
  // volatile store is the test's, so only the record is freed.
  void Release() {
    ReleaseStartup(RELEASE_LEVEL_B);
    state = nullptr;
    ASSERT_EQ(nullptr, gModule.State);
  }

  // Checks the platform, then puts the driver image back to its load-time
  // state.
  void Stop() {
    if (platform) {
      for (const std::string &v : platform->Violations()) ADD_FAILURE() << "platform: " << v;
    }
    ResetDriverImage();
    state = nullptr;
    platform.reset();
  }

  std::unique_ptr<sim::Platform> platform;
  // The driver's record, in the runtime pool "Allocates" took it from.
  DriverState *state = nullptr;
};

}  // namespace testsupport
