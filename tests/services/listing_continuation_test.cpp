// A listing that goes name by name continues where the previous call
// answered, but only while nothing was written: after an update, a delete or
// a reclaim between two calls, and after ExitBootServices, the answer is the
// one a start-up fresh from the same flash gives (computed by walking the
// stores, with nothing remembered). Stores of more than 64 variables, so the
// start-up judges them with its table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/platform/protocols.h"
#include "sim/machine/machine.h"
#include "tests/support/variable_client.h"

namespace {

constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBootOnly = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

std::u16string Name(size_t I) {
  const std::string s = "V" + std::to_string(I);
  return std::u16string(s.begin(), s.end());
}

class ListingContinuationTest : public ::testing::TestWithParam<bool> {
 public:
  void SetUp() override {
    sim::MachineDescription d;
    d.Mirror = GetParam();
    machine_.reset();  // one machine at a time
    machine_ = sim::Machine::Create(d);
    ASSERT_NE(nullptr, machine_);
    ASSERT_EQ(EFI_SUCCESS, machine_->Boot(powerloss::LinkedDriver()));
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(EFI_SUCCESS, Set(Name(i), i % 3 == 0 ? kNvBootOnly : kNv, 40));
    Reboot();
  }
  void Reboot() { ASSERT_EQ(EFI_SUCCESS, machine_->Boot(powerloss::LinkedDriver())); }

  EFI_STATUS Set(const std::u16string &N, UINT32 Attributes, size_t Size, UINT8 Fill = 1) {
    std::u16string name = N;
    EFI_GUID guid = EFI_GLOBAL_VARIABLE_GUID;
    std::vector<UINT8> data(Size, Fill);
    return machine_->RuntimeServices()->SetVariable(name.data(), &guid, Attributes, data.size(), data.data());
  }
  // The answer after From, as "name" or the status.
  std::string Next(const std::u16string &From) {
    CHAR16 buffer[64] = {};
    std::copy(From.begin(), From.end(), buffer);
    EFI_GUID guid = EFI_GLOBAL_VARIABLE_GUID;
    UINTN size = sizeof buffer;
    const EFI_STATUS status = machine_->RuntimeServices()->GetNextVariableName(&size, buffer, &guid);
    if (status != EFI_SUCCESS) return "status " + std::to_string(status);
    const std::u16string name(buffer);
    return std::string(name.begin(), name.end());
  }
  // The answers name by name from From (empty: the whole list).
  std::vector<std::string> ListFrom(const std::u16string &From) {
    std::vector<std::string> names;
    std::u16string at = From;
    for (int i = 0; i < 200; ++i) {
      const std::string n = Next(at);
      if (n.rfind("status", 0) == 0) break;
      names.push_back(n);
      at = std::u16string(n.begin(), n.end());
    }
    return names;
  }

  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace

TEST_P(ListingContinuationTest, WritesBetweenCalls_AnswersAsAFreshStartUpWould) {
  struct Case {
    const char *What;
    void (*Change)(ListingContinuationTest &);
  };
  const std::vector<Case> cases = {
      {"the previous answer updated", [](ListingContinuationTest &T) { T.Set(Name(41), kNv, 40, 9); }},
      {"the previous answer deleted", [](ListingContinuationTest &T) { T.Set(Name(41), 0, 0); }},
      {"another variable updated", [](ListingContinuationTest &T) { T.Set(Name(7), kNv, 40, 9); }},
      {"the store reclaimed",
       [](ListingContinuationTest &T) {
         for (UINT8 g = 2; g < 200; ++g) ASSERT_EQ(EFI_SUCCESS, T.Set(Name(5), kNv, 400, g));
       }},
  };
  for (const Case &c : cases) {
    SetUp();
    // Walk the list up to V41, so its record is the one remembered.
    std::u16string at;
    while (true) {
      const std::string n = Next(at);
      ASSERT_EQ(0u, n.rfind('V', 0)) << n;
      at = std::u16string(n.begin(), n.end());
      if (n == "V41") break;
    }
    c.Change(*this);
    const std::vector<std::string> continued = ListFrom(at);
    Reboot();
    EXPECT_EQ(ListFrom(at), continued) << c.What;
  }
}

TEST_P(ListingContinuationTest, ExitBootServicesBetweenCalls_HidesBootOnlyVariablesAsAFreshListing) {
  // V40 is runtime-accessible, V42 boot-only.
  ASSERT_EQ("V41", Next(u"V40"));
  ASSERT_EQ(EFI_SUCCESS, machine_->ExitBootServices());
  const std::vector<std::string> continued = ListFrom(u"V41");
  EXPECT_EQ("V43", continued.front());
  for (const std::string &n : continued) {
    // The platform's mode variables (runtime-accessible) follow the V names.
    if (n[0] != 'V') continue;
    EXPECT_NE(0, std::stoi(n.substr(1)) % 3) << n;
  }
  EXPECT_EQ(std::string("status ") + std::to_string(EFI_NOT_FOUND), Next(u"V42"));
}

TEST_P(ListingContinuationTest, WholeList_NamesEveryVariableOnceInOrder) {
  std::vector<std::string> expected;
  for (size_t i = 0; i < 100; ++i) {
    const std::u16string n = Name(i);
    expected.push_back(std::string(n.begin(), n.end()));
  }
  // Behind MainStore's records, the volatile store's: the platform's mode
  // variables.
  for (const char *mode : {"SetupMode", "SecureBoot", "AuditMode", "DeployedMode", "SignatureSupport"}) {
    expected.push_back(mode);
  }
  EXPECT_EQ(expected, ListFrom(u""));
}

INSTANTIATE_TEST_SUITE_P(Mirror, ListingContinuationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Mirror" : "NoMirror"; });
