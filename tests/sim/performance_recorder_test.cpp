// The performance recorder keeps the measurement calls in order.
#include "sim/components/performance_recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sim/flash_fixture.h"
#include "sim/firmware/platform.h"

namespace {

// Calls the simulated performance protocol as a client would and checks what the recorder kept.
// Each test creates a Platform before installing the recorder, then reaches the interface through
// LocateProtocol or Interface(). A call is kept as a Measurement and as a line in Sequence() even
// when a chosen failure status is returned, but a call with a wrong This leaves no record.
TEST(PerformanceRecorder, Calls_AreKeptInOrderWithTheirArguments) {
  sim::Platform platform(simtest::QuietPlatform());
  auto recorder = sim::PerformanceRecorder::Install();
  ASSERT_NE(recorder, nullptr);
  void* interface = nullptr;
  ASSERT_EQ(platform.BootServices()->LocateProtocol(&PERFORMANCE_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
  auto* perf = static_cast<PERFORMANCE_PROTOCOL*>(interface);
  EXPECT_EQ(perf->BeginMeasure(perf, nullptr, u"Allocates", nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(perf->EndMeasure(perf, nullptr, u"Allocates", nullptr, 0), EFI_SUCCESS);
  // The name is UTF-16 while Sequence() gives UTF-8, so the single unit 0x00E9 has to come out as
  // the two bytes C3 A9.
  EXPECT_EQ(perf->BeginMeasure(perf, recorder->Handle(), u"Caf\u00E9", u"host", 42), EFI_SUCCESS);
  EXPECT_EQ(recorder->Sequence(), (std::vector<std::string>{"begin Allocates", "end Allocates", "begin Caf\xC3\xA9"}));
  const sim::Measurement& last = recorder->Measurements()[2];
  EXPECT_EQ(last.Handle, recorder->Handle());
  EXPECT_EQ(last.Host, std::optional<std::string>("host"));
  EXPECT_EQ(last.Ticker, 42u);
  // A null host is kept as an absent value, distinct from an empty string.
  EXPECT_FALSE(recorder->Measurements()[0].Host.has_value());
}

TEST(PerformanceRecorder, FailWith_AnswersTheStatusAndStillRecords) {
  sim::Platform platform(simtest::QuietPlatform());
  auto recorder = sim::PerformanceRecorder::Install();
  ASSERT_NE(recorder, nullptr);
  PERFORMANCE_PROTOCOL* perf = recorder->Interface();
  // Changes only what the caller is told; the measurement must still be recorded.
  recorder->FailWith(EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(perf->BeginMeasure(perf, nullptr, u"RECLAIM", nullptr, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(recorder->Sequence(), std::vector<std::string>{"begin RECLAIM"});
}

TEST(PerformanceRecorder, WrongThis_IsViolation) {
  sim::Platform platform(simtest::QuietPlatform());
  auto recorder = sim::PerformanceRecorder::Install();
  ASSERT_NE(recorder, nullptr);
  PERFORMANCE_PROTOCOL* perf = recorder->Interface();
  EXPECT_EQ(perf->BeginMeasure(nullptr, nullptr, u"X", nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(platform.Violations().empty());
  EXPECT_TRUE(recorder->Measurements().empty());
}

}  // namespace
