// The power-loss sweep: every workload on every geometry, the power cut in
// each of its flash operations in turn, untorn and torn under every fault
// model of the simulated part (prefix, out-of-order, partial bits, erase
// garbage, erase to zeros), and for some workloads a second time during the
// boot that recovers from the first cut.
//
// `make test` runs the reduced sweep: every operation, untorn and torn
// half-way, one or two seeds of each other model, and the second cut for the
// workloads marked for it, after the first cuts whose recovery boots differ.
// The full sweep (prefix tears at four sizes, several seeds of each model,
// the second cut for every workload after every first cut, under every
// model) is `make soak`'s, on every core (tests/power_loss/full_sweep.sh), or
//   POWER_LOSS_SWEEP=full build/bin/power_loss_tests
// (POWER_LOSS_SHARD=I/K spreads one workload's first cuts over K processes)
// and a failing case prints the line that replays it alone:
//   POWER_LOSS_CASE=<geometry>/<workload>/<cut>[/<cut>] build/bin/power_loss_tests
// a cut being <n>:<bytes> or <n>:<bytes>:<model>:<seed>.
//
// Each case is built from the workload's recorded flash operations
// (explorer.h); POWER_LOSS_ENGINE=replay replays the workload up to every
// cut instead, and POWER_LOSS_ENGINE=both runs every case both ways, fails
// a case whose results differ and prints the time each way took.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/power_loss/explorer.h"

namespace powerloss {
namespace {

struct SweepCase {
  Geometry Shape;
  Workload Work;
};

std::vector<SweepCase> AllCases() {
  std::vector<SweepCase> cases;
  for (const Geometry &g : AllGeometries()) {
    for (const Workload &w : AllWorkloads()) {
      if (!w.FullSweepOnly || FullSweepOrOneCase()) cases.push_back({g, w});
    }
  }
  return cases;
}

void PrintTo(const SweepCase &Case, std::ostream *Out) { *Out << Case.Shape.Name << "/" << Case.Work.Name; }

std::string CaseName(const ::testing::TestParamInfo<SweepCase> &Info) {
  return Info.param.Shape.Name + "_" + Info.param.Work.Name;
}

bool FullSweep() {
  const char *mode = std::getenv("POWER_LOSS_SWEEP");
  return mode != nullptr && std::string(mode) == "full";
}

// POWER_LOSS_SHARD=I/K runs only the first cuts in operations I+1, I+1+K,
// I+1+2K, ... of each workload (with their second cuts), so that one long
// case of the full sweep can be spread over K processes. Absent, or not of
// that form with I < K, everything runs.
struct Shard {
  UINT64 Index = 0;
  UINT64 Count = 1;
};

Shard ChosenShard() {
  const char *text = std::getenv("POWER_LOSS_SHARD");
  unsigned long long index = 0, count = 0;
  char tail = 0;
  if (text == nullptr || std::sscanf(text, "%llu/%llu%c", &index, &count, &tail) != 2 || count == 0 || index >= count) {
    return {};
  }
  return {index, count};
}

// How a cut tore its operation, in words.
std::string CutWords(const Cut &C) {
  const std::string bytes = std::to_string(C.Bytes);
  switch (C.Model) {
    case sim::CutModel::Prefix: return "after " + bytes + " bytes";
    case sim::CutModel::OutOfOrder:
      return "with " + bytes + " of its bytes landed out of order (seed " + std::to_string(C.Seed) + ")";
    case sim::CutModel::PartialBits:
      return "with byte " + bytes + " half programmed (seed " + std::to_string(C.Seed) + ")";
    case sim::CutModel::EraseGarbage:
      return "leaving erased, unchanged and zeroed bytes (seed " + std::to_string(C.Seed) + ")";
    case sim::CutModel::EraseZero: return "leaving an erase's range zeroed";
  }
  return "?";
}

// A failing case reports itself with everything needed to replay and
// understand it; after a few, the rest of this workload's sweep is skipped.
class Reporter {
 public:
  explicit Reporter(const Explorer &E) : explorer_(E) {}

  bool Report(const CaseId &Id, const CaseResult &Result) {
    ++cases_;
    if (Result.Failures.empty()) return true;
    // A torn erase that kept an area's header whole above bytes it changed
    // was once left to a device guarantee (docs/design.md, "Device
    // guarantees", G-6); the area rewrite no longer needs it, so such a case
    // is held to the promise like any other, and counted.
    if (!Result.OutsideGuarantee.empty()) ++outside_;
    std::string text = "case " + Id.Text();
    if (!Result.OutsideGuarantee.empty()) text += "\n  (" + Result.OutsideGuarantee + ")";
    if (Id.First) {
      text += "\n  power lost in operation " + std::to_string(Id.First->Nth) + " " + CutWords(*Id.First);
      if (Id.First->Nth <= Result.WorkloadOperations.size()) {
        text += ": " + explorer_.DescribeOperation(Result.WorkloadOperations[Id.First->Nth - 1]);
      }
      text += ", during \"" + Result.InFlight + "\"";
    }
    if (Id.Second) {
      text += "\n  and again in operation " + std::to_string(Id.Second->Nth) + " of the recovery boot " +
              CutWords(*Id.Second);
      if (Id.Second->Nth <= Result.RecoveryOperations.size()) {
        text += ": " + explorer_.DescribeOperation(Result.RecoveryOperations[Id.Second->Nth - 1]);
      }
    }
    for (const std::string &f : Result.Failures) text += "\n  " + f;
    text += "\n" + ReplayLine(Id);
    ADD_FAILURE() << text;
    return ++failures_ < kMaxFailures;
  }
  size_t Cases() const { return cases_; }
  size_t OutsideGuarantee() const { return outside_; }

 private:
  static constexpr size_t kMaxFailures = 3;
  const Explorer &explorer_;
  size_t cases_ = 0;
  size_t failures_ = 0;
  size_t outside_ = 0;
};

void PrintOperations(const char *What, const Explorer &E, const std::vector<sim::FlashOperation> &Operations) {
  std::printf("%s: %zu flash operations\n", What, Operations.size());
  for (size_t i = 0; i < Operations.size(); ++i) {
    std::printf("  %3zu  %s%s\n", i + 1, E.DescribeOperation(Operations[i]).c_str(),
                Operations[i].PowerFailed ? "  <- the power fails" : "");
  }
}

bool BothEngines() {
  const char *way = std::getenv("POWER_LOSS_ENGINE");
  return way != nullptr && std::string(way) == "both";
}

// Runs a case on the explorer's engine, or on both of them (BothEngines):
// then a difference between their results is a failure of the case, and
// the time each took is added up.
class CaseRunner {
 public:
  explicit CaseRunner(Explorer &E) : explorer_(E), both_(BothEngines()) {}

  CaseResult Run(const Cut &First, const std::optional<Cut> &Second = std::nullopt) {
    if (!both_) return explorer_.Run(First, Second);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const CaseResult replayed = explorer_.Run(Engine::Replay, First, Second);
    const Clock::time_point middle = Clock::now();
    CaseResult rebuilt = explorer_.Run(Engine::Rebuild, First, Second);
    replay_ += std::chrono::duration<double>(middle - start).count();
    rebuild_ += std::chrono::duration<double>(Clock::now() - middle).count();
    const std::string difference = ResultDifference(replayed, rebuilt);
    if (!difference.empty()) rebuilt.Failures.push_back("the replay and the rebuild differ: " + difference);
    return rebuilt;
  }

  // The times, when both engines ran.
  void Report(::testing::Test &Test) const {
    if (!both_) return;
    std::printf(
        "engines: replay %.1f s, rebuild %.1f s (%.1fx); %llu of %llu rebuilt cases met a state checked before\n",
        replay_, rebuild_, rebuild_ > 0 ? replay_ / rebuild_ : 0.0,
        static_cast<unsigned long long>(explorer_.RepeatedStates()),
        static_cast<unsigned long long>(explorer_.RebuiltCases()));
    Test.RecordProperty("replay_ms", static_cast<int>(replay_ * 1000));
    Test.RecordProperty("rebuild_ms", static_cast<int>(rebuild_ * 1000));
  }

 private:
  Explorer &explorer_;
  bool both_;
  double replay_ = 0;
  double rebuild_ = 0;
};

// What a boot did to the flash, operation by operation.
std::string Signature(const std::vector<sim::FlashOperation> &Operations) {
  std::string text;
  for (const sim::FlashOperation &op : Operations) {
    text += (op.Kind == sim::FlashOperationKind::Program ? "p" : "e") + std::to_string(op.Address) + "+" +
            std::to_string(op.Length) + ";";
  }
  return text;
}

class PowerLossSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(PowerLossSweep, EveryCut_EachVariableOldOrNewAndNothingElseChanged) {
  const SweepCase &param = GetParam();
  std::optional<CaseId> replay;
  if (const char *only = std::getenv("POWER_LOSS_CASE")) {
    replay = CaseId::Parse(only);
    ASSERT_TRUE(replay.has_value()) << "POWER_LOSS_CASE=" << only
                                    << " is not <geometry>/<workload>/<n>:<bytes>[/<n>:<bytes>] (or .../none)";
    if (replay->Error || replay->GeometryName != param.Shape.Name || replay->WorkloadName != param.Work.Name) {
      GTEST_SKIP() << "not the case being replayed";
    }
  }

  Explorer explorer(param.Shape, param.Work);
  ASSERT_TRUE(explorer.Start()) << explorer.Error();
  Reporter reporter(explorer);

  if (replay) {
    const CaseResult result = explorer.Run(replay->First, replay->Second);
    PrintOperations("the workload", explorer, result.WorkloadOperations);
    PrintOperations("the boot after the power loss", explorer, result.RecoveryOperations);
    if (!result.OutsideGuarantee.empty()) std::printf("torn: %s\n", result.OutsideGuarantee.c_str());
    reporter.Report(*replay, result);
    return;
  }

  CaseRunner runner(explorer);
  const bool full = FullSweep();
  const bool secondCuts = full || param.Work.SecondCutInReducedSweep;
  const std::vector<sim::FlashOperation> operations = explorer.Operations();
  ASSERT_FALSE(operations.empty()) << "the workload changes no flash: nothing to cut";

  std::set<std::string> recoveries;
  const Shard shard = ChosenShard();
  for (UINT64 n = 1; n <= operations.size(); ++n) {
    if ((n - 1) % shard.Count != shard.Index) continue;
    const std::vector<Cut> cuts = CutsUnderEveryModel(n, operations[n - 1], !full);
    for (const Cut &first : cuts) {
      const CaseResult result = runner.Run(first);
      if (!reporter.Report(explorer.Id(first), result)) return runner.Report(*this);

      // The boot that recovers from this cut, cut short in turn, at every
      // operation of it. The full sweep does so after every first cut, under
      // every model. The reduced sweep does so only after untorn first cuts
      // whose recovery boot does what no recovery before it did (another
      // sequence of operations); it tears only every third operation of the
      // recovery half-way, and each erase of it under the erase models.
      if (!secondCuts || result.RecoveryOperations.empty()) continue;
      const std::vector<sim::FlashOperation> recovery = result.RecoveryOperations;
      const bool untorn = first.Model == sim::CutModel::Prefix && first.Bytes == 0;
      if (!full && (!untorn || !recoveries.insert(Signature(recovery)).second)) continue;
      for (UINT64 m = 1; m <= recovery.size(); ++m) {
        for (const Cut &second : CutsUnderEveryModel(m, recovery[m - 1], /*Reduced=*/true)) {
          if (!full) {
            const bool eraseModel =
                second.Model == sim::CutModel::EraseGarbage || second.Model == sim::CutModel::EraseZero;
            const bool prefix = second.Model == sim::CutModel::Prefix;
            if (!eraseModel && !(prefix && (second.Bytes == 0 || m % 3 == 0))) continue;
            if (second.Model == sim::CutModel::EraseGarbage && second.Seed % 100 != 0) continue;
          }
          if (!reporter.Report(explorer.Id(first, second), runner.Run(first, second))) return runner.Report(*this);
        }
      }
    }
  }
  runner.Report(*this);
  RecordProperty("cases", static_cast<int>(reporter.Cases()));
  RecordProperty("failing_with_a_torn_erase_keeping_a_header", static_cast<int>(reporter.OutsideGuarantee()));
  RecordProperty("operations", static_cast<int>(operations.size()));
}

INSTANTIATE_TEST_SUITE_P(Sweep, PowerLossSweep, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
}  // namespace powerloss
