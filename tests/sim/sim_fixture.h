// A live platform per test, reached through its EFI tables as the driver
// reaches it. Every test ends with no violation left unexplained: a test that
// provokes one takes it with TakeViolation.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/firmware/platform.h"

namespace sim_test {

inline constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

class SimTest : public ::testing::Test {
 protected:
  explicit SimTest(const sim::PlatformOptions& options = QuietOptions()) : platform_(options) {}

  static sim::PlatformOptions QuietOptions() {
    sim::PlatformOptions options;
    options.PrintViolations = false;
    return options;
  }

  void TearDown() override {
    for (const std::string& v : platform_.Violations()) ADD_FAILURE() << "unexpected violation: " << v;
  }

  // Passes when exactly one violation was recorded since the last take and it
  // mentions `words`; clears the list.
  void TakeViolation(const std::string& words) {
    const std::vector<std::string>& v = platform_.Violations();
    ASSERT_EQ(1u, v.size()) << (v.empty() ? std::string("no violation") : v.front() + " ...");
    EXPECT_NE(std::string::npos, v.front().find(words)) << v.front();
    platform_.ClearViolations();
  }

  sim::Platform platform_;
  EFI_SYSTEM_TABLE* st_ = platform_.SystemTable();
  EFI_BOOT_SERVICES* bs_ = platform_.BootServices();
};

}  // namespace sim_test
