// Device errors with the power on: in each flash operation of every
// power-loss workload in turn (adds, updates, deletes, moves between the
// stores, the zero-fill vendors, reclaims, the start-up's reclaims and
// header rewrite, the restores), on every geometry, the part answers EFI_DEVICE_ERROR after applying nothing, half of
// the operation or all of it, once (transient) or for good on the blocks it touched (permanent). The call that met the
// error must answer an error and keep the old value; the calls after it and the next start-ups leave every variable old
// or new; nothing answers success for work it did not do (Explorer::RunDeviceError).
//
// A part may fail an operation it did in full, so the driver reads its commit
// points back (a record's state byte, an area's Flags byte) and answers what
// flash holds. The whole sweep takes about 30 seconds and runs in make test:
//   build/bin/power_loss_tests --gtest_filter='*DeviceErrors*'
// A failing case prints its replay line:
//   POWER_LOSS_CASE=<geometry>/<workload>/error:<n>:<effect>:<bytes>:<transient|permanent> build/bin/power_loss_tests
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/power_loss/explorer.h"

namespace powerloss {
namespace {

struct ErrorCase {
  Geometry Shape;
  Workload Work;
};

std::vector<ErrorCase> AllCases() {
  std::vector<ErrorCase> cases;
  for (const Geometry &g : AllGeometries()) {
    for (const Workload &w : AllWorkloads()) {
      if (!w.FullSweepOnly || FullSweepOrOneCase()) cases.push_back({g, w});
    }
  }
  return cases;
}

void PrintTo(const ErrorCase &Case, std::ostream *Out) { *Out << Case.Shape.Name << "/" << Case.Work.Name; }

class DeviceErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DeviceErrors, EveryOperation_ErrorReportedOldValueKeptNothingClaimed) {
  const ErrorCase &param = GetParam();
  std::optional<CaseId> replay;
  if (const char *only = std::getenv("POWER_LOSS_CASE")) {
    replay = CaseId::Parse(only);
    ASSERT_TRUE(replay.has_value()) << "POWER_LOSS_CASE=" << only << " is not a case";
    if (!replay->Error || replay->GeometryName != param.Shape.Name || replay->WorkloadName != param.Work.Name) {
      GTEST_SKIP() << "not the case being replayed";
    }
  }
  Explorer explorer(param.Shape, param.Work);
  ASSERT_TRUE(explorer.Start()) << explorer.Error();

  std::vector<Fault> faults;
  if (replay) {
    faults.push_back(*replay->Error);
  } else {
    const std::vector<sim::FlashOperation> operations = explorer.Operations();
    ASSERT_FALSE(operations.empty());
    for (UINT64 n = 1; n <= operations.size(); ++n) {
      for (bool permanent : {false, true}) {
        faults.push_back(Fault{n, sim::ErrorEffect::Nothing, 0, permanent});
        if (operations[n - 1].Length >= 2) {
          faults.push_back(Fault{n, sim::ErrorEffect::Prefix, operations[n - 1].Length / 2, permanent});
        }
        faults.push_back(Fault{n, sim::ErrorEffect::Whole, 0, permanent});
      }
    }
  }
  size_t failures = 0;
  for (const Fault &fault : faults) {
    const CaseResult result = explorer.RunDeviceError(fault);
    if (result.Failures.empty()) continue;
    std::string text =
        "case " + explorer.ErrorId(fault).Text() + "\n  device error in operation " + std::to_string(fault.Nth);
    if (fault.Nth <= result.WorkloadOperations.size()) {
      text += ": " + explorer.DescribeOperation(result.WorkloadOperations[fault.Nth - 1]);
    }
    text += ", during \"" + result.InFlight + "\"";
    for (const std::string &f : result.Failures) text += "\n  " + f;
    text += "\n" + ReplayLine(explorer.ErrorId(fault));
    ADD_FAILURE() << text;
    if (++failures == 3) return;
  }
  RecordProperty("cases", static_cast<int>(faults.size()));
}

INSTANTIATE_TEST_SUITE_P(Errors, DeviceErrors, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<ErrorCase> &Info) {
                           return Info.param.Shape.Name + "_" + Info.param.Work.Name;
                         });

}  // namespace
}  // namespace powerloss
