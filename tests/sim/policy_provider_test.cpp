// The policy provider answers GetPolicyData from its table, or fails as told,
// and records what it was offered.
#include "sim/components/policy_provider.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/firmware/platform.h"

namespace machinetest {
namespace {

// Calls the simulated policy provider through its protocol and checks the answer, the caller's
// buffer and the provider's own call record together. Most of the work is table-driven: a
// PolicyCase selects a behaviour, one GetPolicyData call is made on a prefilled buffer, and the
// outcome is compared with the row. Separate tests change the behaviour between calls, misuse the
// interface and install a provider twice. Install needs a live Platform, so one is created first
// except where its absence is the point.
constexpr EFI_GUID kOtherDataGuid = {0x12345678, 0x9ABC, 0xDEF0, {1, 1, 2, 3, 5, 8, 13, 21}};
// Prefills the buffer so that stray writes show. The table bytes run from 1 to 64, so none of them
// can be mistaken for 0xCC.
constexpr UINT8 kUntouched = 0xCC;

// Stops violations from being printed; they are still collected, and tests read them through
// Violations().
sim::PlatformOptions Quiet() {
  sim::PlatformOptions options;
  options.PrintViolations = false;
  return options;
}

// Byte i holds i + 1, so a shifted or cut-off copy is visible and the expected byte follows from
// its index alone.
sim::PolicyTableBytes Numbered() {
  sim::PolicyTableBytes table;
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<UINT8>(i + 1);
  return table;
}

struct PolicyCase {
  const char* Name;
  sim::PolicyAnswer Answer;
  // Matters for WritePartThenFail; the other rows leave it at 0.
  size_t PartialBytes;
  const EFI_GUID* DataGuid;
  // False passes a null Size pointer, in which case Offered and SizeLeft are both 0.
  bool PassSize;
  UINT32 Offered;
  EFI_STATUS Status;
  size_t Written;   // leading table bytes written into the caller's buffer
  UINT32 SizeLeft;  // *Size on return
};

// Size is rewritten to the table length on success (100 becomes 64) and when the buffer is too
// small (63 becomes 64); other failures leave it as offered. A partial write is capped by the
// offer: 48 bytes asked for with 20 offered writes 20.
const PolicyCase kCases[] = {
    {"Table", sim::PolicyAnswer::Table, 0, &VARIABLE_POLICY_DATA_GUID, true, 64, EFI_SUCCESS, 64, 64},
    {"TableIntoALargerBuffer", sim::PolicyAnswer::Table, 0, &VARIABLE_POLICY_DATA_GUID, true, 100, EFI_SUCCESS, 64, 64},
    {"TooSmall", sim::PolicyAnswer::Table, 0, &VARIABLE_POLICY_DATA_GUID, true, 63, EFI_BUFFER_TOO_SMALL, 0, 64},
    {"OtherDataGuid", sim::PolicyAnswer::Table, 0, &kOtherDataGuid, true, 64, EFI_NOT_FOUND, 0, 64},
    {"NullDataGuid", sim::PolicyAnswer::Table, 0, nullptr, true, 64, EFI_INVALID_PARAMETER, 0, 64},
    {"NullSize", sim::PolicyAnswer::Table, 0, &VARIABLE_POLICY_DATA_GUID, false, 0, EFI_INVALID_PARAMETER, 0, 0},
    {"Fail", sim::PolicyAnswer::Fail, 0, &VARIABLE_POLICY_DATA_GUID, true, 64, EFI_DEVICE_ERROR, 0, 64},
    {"WritePartThenFail", sim::PolicyAnswer::WritePartThenFail, 16, &VARIABLE_POLICY_DATA_GUID, true, 64,
     EFI_DEVICE_ERROR, 16, 64},
    {"WritePartNeverPastTheOffer", sim::PolicyAnswer::WritePartThenFail, 48, &VARIABLE_POLICY_DATA_GUID, true, 20,
     EFI_DEVICE_ERROR, 20, 20},
};

class PolicyProviderAnswer : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyProviderAnswer, GetPolicyData_WritesAndAnswersAsTold) {
  const PolicyCase& c = GetParam();
  sim::Platform platform(Quiet());
  sim::PolicyProviderBehaviour behaviour;
  behaviour.Answer = c.Answer;
  behaviour.Table = Numbered();
  behaviour.PartialBytes = c.PartialBytes;
  auto provider = sim::PolicyProvider::Install(behaviour);
  ASSERT_NE(provider, nullptr);
  VOID* interface = nullptr;
  ASSERT_EQ(platform.BootServices()->LocateProtocol(&POLICY_PROVIDER_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
  auto* policy = static_cast<POLICY_PROVIDER_PROTOCOL*>(interface);
  EXPECT_EQ(policy->Revision, sim::PolicyProvider::kRevision);

  // Larger than any size offered, so a write beyond the offer lands on fill bytes and is caught by
  // the loop below.
  std::vector<UINT8> buffer(128, kUntouched);
  UINT32 size = c.Offered;
  EXPECT_EQ(policy->GetPolicyData(policy, c.DataGuid, buffer.data(), c.PassSize ? &size : nullptr), c.Status);
  for (size_t i = 0; i < buffer.size(); ++i) {
    // With 16 bytes written, byte 15 must be 16 and byte 16 must still be 0xCC.
    const UINT8 want = i < c.Written ? static_cast<UINT8>(i + 1) : kUntouched;
    ASSERT_EQ(buffer[i], want) << "byte " << i;
  }
  if (c.PassSize) EXPECT_EQ(size, c.SizeLeft);

  ASSERT_EQ(provider->Calls().size(), 1u);
  const sim::PolicyCall& call = provider->Calls()[0];
  EXPECT_EQ(call.This, policy);
  EXPECT_EQ(call.Table, buffer.data());
  // A null Size is recorded as no offer at all, not as an offer of 0, although SizeLeft is 0 in
  // that case.
  EXPECT_EQ(call.SizeOffered, c.PassSize ? std::optional<UINT32>(c.Offered) : std::nullopt);
  EXPECT_EQ(call.SizeLeft, c.SizeLeft);
  EXPECT_EQ(call.BytesWritten, c.Written);
  EXPECT_EQ(call.Status, c.Status);
  EXPECT_EQ(call.DataGuid.has_value(), c.DataGuid != nullptr);
  // EFI_GUID is a plain C struct without operator==, so the bytes are compared.
  if (c.DataGuid != nullptr) EXPECT_EQ(std::memcmp(&*call.DataGuid, c.DataGuid, sizeof(EFI_GUID)), 0);
  // Bad arguments, such as a null GUID or a null Size, are answered with a status and do not count
  // as violations.
  EXPECT_TRUE(platform.Violations().empty());
}

// The row's name becomes the test's suffix, so googletest needs it to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(PolicyProvider, PolicyProviderAnswer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.Name; });

TEST(PolicyProvider, FailStatus_IsTheOneChosen) {
  sim::Platform platform(Quiet());
  sim::PolicyProviderBehaviour behaviour;
  behaviour.Answer = sim::PolicyAnswer::Fail;
  behaviour.FailStatus = EFI_NOT_READY;
  auto provider = sim::PolicyProvider::Install(behaviour);
  ASSERT_NE(provider, nullptr);
  POLICY_PROVIDER_PROTOCOL* policy = provider->Interface();
  UINT8 table[64];
  UINT32 size = 64;
  EXPECT_EQ(policy->GetPolicyData(policy, &VARIABLE_POLICY_DATA_GUID, table, &size), EFI_NOT_READY);
  // A new behaviour applies to the next call.
  behaviour.Answer = sim::PolicyAnswer::Table;
  // The interface obtained earlier stays in use: the new behaviour takes effect behind the same
  // pointer.
  provider->SetBehaviour(behaviour);
  EXPECT_EQ(policy->GetPolicyData(policy, &VARIABLE_POLICY_DATA_GUID, table, &size), EFI_SUCCESS);
}

TEST(PolicyProvider, WrongThisOrRemovedProvider_IsViolation) {
  sim::Platform platform(Quiet());
  auto provider = sim::PolicyProvider::Install();
  ASSERT_NE(provider, nullptr);
  POLICY_PROVIDER_PROTOCOL* policy = provider->Interface();
  UINT8 table[64];
  UINT32 size = 64;
  // The copy has the same function pointers but another address, so the call must be refused on
  // the identity of This and not on its contents. Such a call is not added to Calls().
  POLICY_PROVIDER_PROTOCOL copy = *policy;
  EXPECT_EQ(policy->GetPolicyData(&copy, &VARIABLE_POLICY_DATA_GUID, table, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.Violations().size(), 1u);
  EXPECT_TRUE(provider->Calls().empty());
  // The caller's pointer is used again after this on purpose. The interface must still answer,
  // with EFI_UNSUPPORTED and a second violation, once its provider is gone.
  provider.reset();
  EXPECT_EQ(policy->GetPolicyData(policy, &VARIABLE_POLICY_DATA_GUID, table, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(platform.Violations().size(), 2u);
}

TEST(PolicyProvider, Install_OnePerPlatform) {
  EXPECT_EQ(sim::PolicyProvider::Install(), nullptr) << "without a Platform";
  sim::Platform platform(Quiet());
  // Kept alive to the end of the test, since it is what the second Install must collide with.
  auto first = sim::PolicyProvider::Install();
  ASSERT_NE(first, nullptr);
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(sim::PolicyProvider::Install({}, &status), nullptr);
  EXPECT_EQ(status, EFI_ALREADY_STARTED);
}

}  // namespace
}  // namespace machinetest
