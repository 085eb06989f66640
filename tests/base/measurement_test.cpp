// The measurement wrappers against the simulation's performance recorder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/startup/runtime_layer.h"
#include "driver/base/measurement.h"
#include "sim/components/performance_recorder.h"
#include "sim/firmware/platform.h"

namespace {

class MeasurementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverImage();
    // The tables, as the start-up's runtime layer keeps them.
    ASSERT_EQ(EFI_SUCCESS, InitRuntimeLayer(platform_.SystemTable()));
  }
  void TearDown() override {
    // The streamed front() is evaluated only when the expectation fails, so an empty list is never
    // dereferenced.
    EXPECT_TRUE(platform_.Violations().empty()) << platform_.Violations().front();
    ResetDriverImage();
  }

  // The checks here are EXPECTs because gtest's ASSERT macros need a function returning void. Each
  // caller therefore repeats the null check as an ASSERT before using the recorder.
  std::unique_ptr<sim::PerformanceRecorder> InstallRecorder() {
    EFI_STATUS status = EFI_SUCCESS;
    std::unique_ptr<sim::PerformanceRecorder> recorder = sim::PerformanceRecorder::Install(&status);
    EXPECT_EQ(EFI_SUCCESS, status);
    EXPECT_NE(nullptr, recorder);
    return recorder;
  }

  // As a fixture member it is built before SetUp and outlives TearDown, whereas a test's local
  // recorder is destroyed before TearDown reads the violations.
  sim::Platform platform_;
};

TEST_F(MeasurementTest, StartAndEnd_CallTheirSlotWithTokenOnly) {
  std::unique_ptr<sim::PerformanceRecorder> recorder = InstallRecorder();
  ASSERT_NE(nullptr, recorder);

  EXPECT_EQ(EFI_SUCCESS, StartMeasurement(u"FVB lookup"));
  EXPECT_EQ(EFI_SUCCESS, EndMeasurement(u"FVB lookup"));
  EXPECT_EQ(EFI_SUCCESS, StartMeasurement(u"RECLAIM"));

  // The last begin has no matching end: each call is recorded by itself, in call order.
  EXPECT_EQ((std::vector<std::string>{"begin FVB lookup", "end FVB lookup", "begin RECLAIM"}), recorder->Sequence());
  for (const sim::Measurement &m : recorder->Measurements()) {
    EXPECT_EQ(nullptr, m.Handle);
    EXPECT_FALSE(m.Host.has_value());
    EXPECT_EQ(0u, m.Ticker);
  }
}

TEST_F(MeasurementTest, RecorderStatus_ReturnedUnchanged) {
  std::unique_ptr<sim::PerformanceRecorder> recorder = InstallRecorder();
  ASSERT_NE(nullptr, recorder);
  // EFI_WARN_STALE_DATA is a warning, not an error, so this also catches a wrapper that folds
  // non-error codes into EFI_SUCCESS.
  for (EFI_STATUS status : {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_WARN_STALE_DATA}) {
    recorder->FailWith(status);
    EXPECT_EQ(status, StartMeasurement(u"Allocates"));
    EXPECT_EQ(status, EndMeasurement(u"Allocates"));
  }
  // Three statuses times two calls: the recorder logs a call even when it is told to fail it.
  EXPECT_EQ(6u, recorder->Measurements().size());
}

TEST_F(MeasurementTest, NoRecorder_LocateProtocolStatusReturned) {
  EXPECT_EQ(EFI_NOT_FOUND, StartMeasurement(u"Allocates"));
  EXPECT_EQ(EFI_NOT_FOUND, EndMeasurement(u"Allocates"));

  std::unique_ptr<sim::PerformanceRecorder> recorder = InstallRecorder();
  ASSERT_NE(nullptr, recorder);
  sim::Injection fail;
  // With a recorder installed, the lookup itself is made to fail. The injected EFI_DEVICE_ERROR
  // must come back as it is, not turned into EFI_NOT_FOUND, and the recorder must see no call.
  fail.Service = sim::Service::LocateProtocol;
  fail.Status = EFI_DEVICE_ERROR;
  fail.Guid = PERFORMANCE_PROTOCOL_GUID;
  platform_.Inject(fail);
  EXPECT_EQ(EFI_DEVICE_ERROR, EndMeasurement(u"Allocates"));
  EXPECT_TRUE(recorder->Measurements().empty());
}

TEST_F(MeasurementTest, RecorderArrivingLater_IsFoundByTheNextCall) {
  EXPECT_EQ(EFI_NOT_FOUND, StartMeasurement(u"Variable Walk"));
  std::unique_ptr<sim::PerformanceRecorder> recorder = InstallRecorder();
  ASSERT_NE(nullptr, recorder);
  EXPECT_EQ(EFI_SUCCESS, EndMeasurement(u"Variable Walk"));
  EXPECT_EQ(std::vector<std::string>{"end Variable Walk"}, recorder->Sequence());
  // One lookup failed and one succeeded, so the earlier EFI_NOT_FOUND was not remembered.
  EXPECT_EQ(2u, platform_.CallCount(sim::Service::LocateProtocol));
}

TEST_F(MeasurementTest, AtRuntime_UnsupportedWithoutAnyBootService) {
  std::unique_ptr<sim::PerformanceRecorder> recorder = InstallRecorder();
  ASSERT_NE(nullptr, recorder);
  ASSERT_EQ(EFI_SUCCESS, platform_.ExitBootServices());
  ASSERT_TRUE(gModule.AtRuntime);  // the driver's own exit-boot-services notification ran
  // The baseline is taken after ExitBootServices, so lookups made before or during it don't count
  // against the two wrapper calls below.
  const uint64_t locates = platform_.CallCount(sim::Service::LocateProtocol);

  // Any boot service now would be a trap, reported as a violation.
  EXPECT_EQ(EFI_UNSUPPORTED, StartMeasurement(u"RECLAIM"));
  EXPECT_EQ(EFI_UNSUPPORTED, EndMeasurement(u"RECLAIM"));
  EXPECT_EQ(locates, platform_.CallCount(sim::Service::LocateProtocol));
  // The recorder is still installed, so an empty list shows that the wrappers did not reach it
  // through a pointer kept from boot time either.
  EXPECT_TRUE(recorder->Measurements().empty());
}

}  // namespace
