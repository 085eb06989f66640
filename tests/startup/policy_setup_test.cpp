// The "Policy Setup" phase on its own: what the provider is asked, the table it
// leaves, the two milestones it arms, and its failure paths, which leave
// nothing behind that could fire on released memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/services/access_rules.h"
#include "driver/startup/policy_setup.h"
#include "tests/support/boot_bench.h"

using boottest::PolicyTable;
using storetest::TestGuid;

namespace {

const EFI_GUID kGoverned = TestGuid(10);

// A machine booted with the runtime layer only; the test runs the phase.
class PolicySetupTest : public ::testing::Test {
 protected:
  void Start(const sim::MachineDescription &Description = boottest::Description(false)) {
    bench.reset();  // one machine at a time
    bench = std::make_unique<boottest::BootBench>(Description);
    ASSERT_EQ(EFI_SUCCESS, bench->Boot(boottest::kRuntimeLayerImage));
    PresetDriverState(&state, nullptr);
    state.PolicyPhase = 0x1234;  // whatever the record held before
    std::memset(state.PolicyTable, 0xA5, sizeof(state.PolicyTable));
  }
  void TearDown() override {
    if (bench != nullptr) bench->PowerCycle();
  }

  sim::Platform &firmware() { return *bench->machine->Firmware(); }
  size_t ContextsLive() { return firmware().LivePool(EfiBootServicesData).Count; }
  // Events of the policy alone: the runtime layer holds one
  // EVT_SIGNAL_EXIT_BOOT_SERVICES event of its own.
  size_t MilestoneEvents() {
    return firmware().OpenEventCount(EVT_NOTIFY_SIGNAL) + firmware().OpenEventCount(EVT_SIGNAL_EXIT_BOOT_SERVICES) - 1;
  }
  void Inject(const sim::Injection &Injection) { firmware().Inject(Injection); }
  void ExpectNothingLeft() {
    EXPECT_EQ(0u, ContextsLive());
    EXPECT_EQ(0u, MilestoneEvents());
    EXPECT_EQ(nullptr, gModule.PolicyLockContext);
    EXPECT_EQ(nullptr, gModule.PolicyExitContext);
  }

  std::unique_ptr<boottest::BootBench> bench;
  DriverState state{};
};

sim::MachineDescription WithPolicy(const sim::PolicyProviderBehaviour &Behaviour) {
  sim::MachineDescription description = boottest::Description(false);
  description.Policy = Behaviour;
  return description;
}

sim::PolicyProviderBehaviour Answering(const sim::PolicyTableBytes &Table) {
  sim::PolicyProviderBehaviour behaviour;
  behaviour.Table = Table;
  return behaviour;
}

}  // namespace

TEST_F(PolicySetupTest, Success_TakesTheTableAndArmsBothMilestones) {
  const sim::PolicyTableBytes table =
      PolicyTable({{kGoverned, POLICY_DENY_WHEN_LOCKED}, {TestGuid(11), POLICY_READ_ONCE}});
  Start(WithPolicy(Answering(table)));
  ASSERT_EQ(EFI_SUCCESS, RunPolicySetup(&state));
  EXPECT_EQ(0u, state.PolicyPhase);
  EXPECT_EQ(0, std::memcmp(table.data(), state.PolicyTable, POLICY_TABLE_SIZE));
  EXPECT_EQ(2u, ContextsLive());
  EXPECT_EQ(1u, firmware().OpenEventCount(EVT_NOTIFY_SIGNAL));
  EXPECT_EQ(2u, firmware().OpenEventCount(EVT_SIGNAL_EXIT_BOOT_SERVICES));
  ASSERT_NE(nullptr, gModule.PolicyLockContext);
  ASSERT_NE(nullptr, gModule.PolicyExitContext);
  EXPECT_EQ(PHASE_LOCKED, gModule.PolicyLockContext->PhaseBit);
  EXPECT_EQ(&state, gModule.PolicyLockContext->Owner);
  EXPECT_EQ(PHASE_RUNTIME, gModule.PolicyExitContext->PhaseBit);
  EXPECT_EQ(&state, gModule.PolicyExitContext->Owner);
  EXPECT_NE(nullptr, gModule.PolicyExitContext->Event);
  const std::vector<std::string> expected = {"begin Policy Setup", "end Policy Setup"};
  EXPECT_EQ(expected, bench->Measurements());
}

TEST_F(PolicySetupTest, Provider_IsOfferedExactlyTheTablesSixtyFourBytes) {
  Start(WithPolicy(Answering(PolicyTable({{kGoverned, POLICY_DENY_NV_WRITE}}))));
  ASSERT_EQ(EFI_SUCCESS, RunPolicySetup(&state));
  sim::PolicyProvider &provider = *bench->machine->Policy();
  ASSERT_EQ(1u, provider.Calls().size());
  const sim::PolicyCall &call = provider.Calls()[0];
  EXPECT_EQ(provider.Interface(), call.This);
  ASSERT_TRUE(call.DataGuid.has_value());
  EXPECT_TRUE(GuidEquals(&VARIABLE_POLICY_DATA_GUID, &*call.DataGuid));
  EXPECT_EQ(static_cast<VOID *>(state.PolicyTable), call.Table);
  ASSERT_TRUE(call.SizeOffered.has_value());
  EXPECT_EQ(64u, *call.SizeOffered);
}

TEST_F(PolicySetupTest, ProviderFails_EmptyPolicyAndNoMilestone) {
  // A provider that writes part of its table and then fails, and one that
  // fails at once: either way the policy is empty, nothing is armed, and the
  // phase succeeds.
  for (sim::PolicyAnswer answer : {sim::PolicyAnswer::WritePartThenFail, sim::PolicyAnswer::Fail}) {
    sim::PolicyProviderBehaviour behaviour = Answering(PolicyTable({{kGoverned, POLICY_DENY_WHEN_LOCKED}}));
    behaviour.Answer = answer;
    behaviour.PartialBytes = 24;
    Start(WithPolicy(behaviour));
    ASSERT_EQ(EFI_SUCCESS, RunPolicySetup(&state));
    const std::vector<UINT8> zeros(POLICY_TABLE_SIZE, 0);
    EXPECT_EQ(0, std::memcmp(zeros.data(), state.PolicyTable, POLICY_TABLE_SIZE)) << "Count 0 and nothing else";
    EXPECT_EQ(0u, state.PolicyPhase);
    ExpectNothingLeft();
    const std::vector<std::string> expected = {"begin Policy Setup", "end Policy Setup"};
    EXPECT_EQ(expected, bench->Measurements());
    // With no event, the milestones change nothing.
    bench->LockMilestone();
    bench->ExitBootServices();
    EXPECT_EQ(0u, state.PolicyPhase);
    bench->PowerCycle();
  }
}

TEST_F(PolicySetupTest, NoProvider_FailsAndAllocatesNothing) {
  sim::MachineDescription description = boottest::Description(false);
  description.Policy.reset();
  Start(description);
  EXPECT_EQ(EFI_NOT_FOUND, RunPolicySetup(&state));
  ExpectNothingLeft();
  EXPECT_EQ(0u, firmware().CallCount(sim::Service::AllocatePool));
  const std::vector<std::string> expected = {"begin Policy Setup"};
  EXPECT_EQ(expected, bench->Measurements()) << "a failing phase leaves its measurement open";
}

TEST_F(PolicySetupTest, ContextAllocationFails_ReleasesWhatWasAllocated) {
  for (uint64_t nth : {1, 2}) {
    SCOPED_TRACE(nth);
    Start(WithPolicy(Answering(PolicyTable({{kGoverned, POLICY_DENY_WHEN_LOCKED}}))));
    Inject(sim::Injection::Fail(sim::Service::AllocatePool, EFI_OUT_OF_RESOURCES)
               .OnCall(nth)
               .ForMemoryType(EfiBootServicesData));
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, RunPolicySetup(&state));
    ExpectNothingLeft();
    bench->PowerCycle();
  }
}

TEST_F(PolicySetupTest, ExitEventNotCreated_LockEventClosedBeforeTheContextsGo) {
  Start(WithPolicy(Answering(PolicyTable({{kGoverned, POLICY_DENY_WHEN_LOCKED}}))));
  // The lock-milestone event is made and registered; the second event fails.
  Inject(sim::Injection::Fail(sim::Service::CreateEvent, EFI_OUT_OF_RESOURCES).OnCall(2));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, RunPolicySetup(&state));
  ExpectNothingLeft();
  // The milestone arrives after the failed phase. A registration left behind
  // would run OnPolicyPhase on the freed context, whose Owner then names
  // poison; nothing of the driver must run.
  state.PolicyPhase = 0;
  bench->LockMilestone();
  EXPECT_EQ(0u, state.PolicyPhase);
  EXPECT_TRUE(firmware().Violations().empty());
}

TEST_F(PolicySetupTest, LockEventNotCreatedOrNotRegistered_PhaseGoesOnWithoutTheLock) {
  for (sim::Service service : {sim::Service::CreateEvent, sim::Service::RegisterProtocolNotify}) {
    SCOPED_TRACE(sim::ServiceName(service));
    Start(WithPolicy(Answering(PolicyTable({{kGoverned, POLICY_DENY_WHEN_LOCKED}}))));
    Inject(sim::Injection::Fail(service, EFI_OUT_OF_RESOURCES).OnCall(1));
    ASSERT_EQ(EFI_SUCCESS, RunPolicySetup(&state));
    EXPECT_EQ(0u, firmware().OpenEventCount(EVT_NOTIFY_SIGNAL)) << "no event is left that nothing signals";
    EXPECT_EQ(2u, ContextsLive());
    bench->LockMilestone();
    EXPECT_EQ(0u, state.PolicyPhase) << "PHASE_LOCKED is never set";
    bench->ExitBootServices();
    EXPECT_EQ(PHASE_RUNTIME, state.PolicyPhase);
    bench->PowerCycle();
  }
}

TEST_F(PolicySetupTest, ReleasePolicySetup_ClosesBothEventsThenFreesTheContexts) {
  Start(WithPolicy(Answering(PolicyTable({{kGoverned, POLICY_DENY_WHEN_LOCKED}}))));
  ASSERT_EQ(EFI_SUCCESS, RunPolicySetup(&state));
  ReleasePolicySetup();
  ExpectNothingLeft();
  bench->LockMilestone();
  bench->ExitBootServices();
  EXPECT_EQ(0u, state.PolicyPhase);
  EXPECT_TRUE(firmware().Violations().empty());
}

TEST(OnPolicyPhase, OrsTheContextsBitIntoItsOwner) {
  DriverState state{};
  state.PolicyPhase = PHASE_RUNTIME;
  PolicyPhaseContext context = {PHASE_LOCKED, &state, nullptr};
  OnPolicyPhase(nullptr, &context);
  EXPECT_EQ(PHASE_LOCKED | PHASE_RUNTIME, state.PolicyPhase);
  OnPolicyPhase(nullptr, &context);
  EXPECT_EQ(PHASE_LOCKED | PHASE_RUNTIME, state.PolicyPhase);
  OnPolicyPhase(nullptr, nullptr);  // nothing to do, nothing read
}
