// The driver stood up on a simulated platform by its first start-up pieces
// (the runtime layer, "Allocates"), its record then pointed at stores composed
// in host buffers: an empty volatile store, a MainStore image standing for
// flash, and optionally a FlashMirror copy of it in a separate buffer. Every
// buffer is exactly as long as the store it holds, so a read past a store's
// end is caught by the address sanitizer. ExitBootServices goes through the
// platform, so the driver's own notification takes it to runtime.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "sim/firmware/platform.h"
#include "tests/support/driver_record.h"
#include "tests/support/store_builder.h"

class ReadPathTest : public ::testing::Test {
 protected:
  static constexpr size_t kAreaLength = 0x1000;

  ReadPathTest()
      : volatileBuffer_(VOLATILE_BUFFER_SIZE),
        flash_(kAreaLength),
        mirror_(kAreaLength),
        vol(storetest::FormatVolatileBuffer(volatileBuffer_.data())),
        nv(flash_.data(), flash_.size()),
        mir(mirror_.data(), mirror_.size()) {}

  // Also called again by table-driven tests to start a case from scratch.
  void SetUp() override {
    ResetDriverImage();
    vol = storetest::FormatVolatileBuffer(volatileBuffer_.data());
    nv = storetest::StoreBuilder(flash_.data(), flash_.size());
    mir = storetest::StoreBuilder(mirror_.data(), mirror_.size());
    nv.Header();
    mir.Header();
    StandUp();
  }

  // A freshly loaded driver on a fresh platform, its record preset over
  // the test's volatile store and pointed at the test's MainStore.
  void StandUp() {
    state = driver_.Start(volatileBuffer_.data());
    ASSERT_NE(nullptr, state);
    platform_ = driver_.platform.get();
    state->NvBase = AsAddress(flash_.data());
    state->NvAreaLength = flash_.size();
  }

  void TearDown() override { driver_.Stop(); }

  // ExitBootServices through the platform: the driver's notification sets
  // AtRuntime.
  void ExitBootServices() { driver_.ExitBootServices(); }

  // What a start-up that failed after "Allocates" leaves: no record.
  void ReleaseDriver() {
    driver_.Release();
    state = nullptr;
  }

  // The platform's FlashMirror: its first byte copies FLASH_WINDOW_BASE, so
  // MainStore's copy sits at MirrorBase + (NvBase - FLASH_WINDOW_BASE), which
  // is made to be the mirror buffer.
  void UseMirror() {
    state->MirrorStore = AsAddress(mirror_.data());
    state->MirrorBase = state->MirrorStore - (state->NvBase - FLASH_WINDOW_BASE);
  }

  // The same record in flash and in the mirror, at the same offset.
  size_t AddToBoth(const storetest::RecordSpec &Spec) {
    const size_t at = nv.Add(Spec);
    mir.Seek(at);
    mir.Add(Spec);
    return at;
  }

  const UINT8 *FlashAt(size_t Offset) const { return flash_.data() + Offset; }
  const UINT8 *MirrorAt(size_t Offset) const { return mirror_.data() + Offset; }
  const UINT8 *VolatileAt(size_t Offset) const { return volatileBuffer_.data() + Offset; }
  const UINT8 *FlashEnd() const { return flash_.data() + flash_.size(); }
  const UINT8 *MirrorEnd() const { return mirror_.data() + mirror_.size(); }

  std::vector<UINT8> volatileBuffer_;
  std::vector<UINT8> flash_;
  std::vector<UINT8> mirror_;
  testsupport::DriverRecord driver_;
  sim::Platform *platform_ = nullptr;
  // The driver's record, in the runtime pool "Allocates" took it from.
  DriverState *state = nullptr;
  storetest::StoreBuilder vol;
  storetest::StoreBuilder nv;
  storetest::StoreBuilder mir;
};
