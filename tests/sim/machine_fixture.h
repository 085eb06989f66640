// A machine per test, booting the probe driver. Every test ends with no
// violation left unexplained: a test that provokes one takes it with
// TakeViolation.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/sim/probe_driver.h"
#include "sim/machine/machine.h"
#include "sim/flash/nor_flash.h"

namespace machinetest {

// Fails the current test with every violation the machine has collected.
inline void ExpectNoViolations(const sim::Machine& machine) {
  const std::vector<std::string> violations = machine.Violations();
  EXPECT_TRUE(violations.empty()) << machine.ViolationReport();
}

// The default machine, with violations kept quiet on stderr.
inline sim::MachineDescription QuietDescription() {
  sim::MachineDescription description;
  description.Firmware.PrintViolations = false;
  return description;
}

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearProbe(); }

  void TearDown() override {
    if (machine_ != nullptr) ExpectNoViolations(*machine_);
    machine_.reset();
    ClearProbe();
  }

  void Build(const sim::MachineDescription& description = QuietDescription()) {
    if (machine_ != nullptr) ExpectNoViolations(*machine_);
    machine_.reset();
    std::string error;
    machine_ = sim::Machine::Create(description, &error);
    ASSERT_NE(machine_, nullptr) << error;
  }

  // Builds the default machine unless one exists, and boots the probe.
  EFI_STATUS Boot() {
    if (machine_ == nullptr) Build();
    return machine_ == nullptr ? EFI_ABORTED : machine_->Boot(ProbeDriver());
  }

  // Passes when exactly one violation was collected and it mentions `words`;
  // clears the machine's list.
  void TakeViolation(const std::string& words) {
    const std::vector<std::string> v = machine_->Violations();
    ASSERT_EQ(1u, v.size()) << (v.empty() ? std::string("no violation") : machine_->ViolationReport());
    EXPECT_NE(std::string::npos, v.front().find(words)) << v.front();
    machine_->ClearViolations();
  }

  sim::NorFlash& Flash() { return machine_->Flash(); }

  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace machinetest
