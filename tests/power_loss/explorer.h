// The power-loss explorer. A workload is run on a sim::Machine from a
// prepared flash image, and the power is cut at each of its flash operations
// in turn: before the operation changes anything, and torn part-way through
// it. Each case starts again from the prepared image, runs the workload until
// the power fails, reboots and checks that:
//   - the start-up succeeds and no violation of the platform or the flash
//     happened, in any boot;
//   - every variable holds the value it had before the step in flight, or
//     the value that step was writing; every other variable is unchanged;
//     GetNextVariableName lists each variable that GetVariable finds, once;
//   - the store takes a new variable, and a further reboot shows the same
//     values (what the recovery chose is stable), and after
//     ExitBootServices exactly the variables with runtime access;
//   - each variable can then be deleted for good: no older copy comes back,
//     right away or after another reboot.
// A case may add a second cut during the recovery boot itself.
//
// A case needs only the flash as it stood when the power failed: the boot
// after a cut starts from the flash alone (the driver's memory, the
// FlashMirror and the platform's providers are built anew), and what each
// variable may hold follows from the step the cut struck in. So the
// explorer runs the workload once, keeps its flash operations and, for each
// cut, builds the flash from them: the state before the operation, then the
// operation itself torn by the part under the cut (the "rebuild" engine,
// sim/machine/flash_rebuild.h, which `varstore sweep` runs too).
// The recovery boot's operations are kept the same way for its second
// cuts, and a flash state already checked under the same step is not
// checked twice. POWER_LOSS_ENGINE=replay runs every case from the prepared
// image instead, the workload replayed up to the cut, as the explorer used
// to; POWER_LOSS_ENGINE=both runs each case both ways and requires the same
// result. What the rebuild does not run is the rest of the call the power
// failed in, whose flash operations all fail and change nothing; a device
// error (the power stays on) is always replayed.
//
// A failing case is named by geometry/workload/cut[/second cut], each cut
// "n:bytes" (the power fails in the nth flash operation counted from the
// start of the workload, or of the recovery boot, after its first `bytes`
// bytes), or "n:bytes:model:seed" under another fault model than the
// prefix one. A device-error case is geometry/workload/error:n:effect:bytes:
// transient|permanent. ReplayLine prints the command that runs just that case.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/flash/nor_flash.h"
#include "sim/machine/flash_rebuild.h"
#include "sim/machine/machine.h"
#include "tests/support/geometries.h"
#include "tests/support/variable_client.h"

namespace powerloss {

// What the variables hold: the model a workload keeps as it goes.
using VariableMap = std::map<VariableKey, VariableValue>;

// One thing a workload does while the power may fail.
struct Step {
  enum class Kind { Boot, Set, Delete };
  Kind What = Kind::Boot;
  VariableKey Key;
  UINT32 Attributes = NV_ATTRIBUTES;
  Bytes Data;  // the value the variable holds once the step is done
  // An append (EFI_VARIABLE_APPEND_WRITE): the call passes only these bytes,
  // which Data ends with.
  bool Append = false;
  Bytes Appended;
  // An authenticated write: the call passes Payload (the descriptor and what
  // it carries) with Attributes, and Data is the value that follows from it
  // (an append merges), TimeStamp the one its record keeps. A Delete step
  // with a Payload is a signed empty write.
  Bytes Payload;
  Bytes TimeStamp;

  static Step Boot() { return Step{}; }
  static Step Set(const VariableKey &Key, const Bytes &Data, UINT32 Attributes = NV_ATTRIBUTES) {
    Step step;
    step.What = Kind::Set;
    step.Key = Key;
    step.Attributes = Attributes;
    step.Data = Data;
    return step;
  }
  // Appends More to a variable that holds Existing.
  static Step AppendTo(const VariableKey &Key, const Bytes &Existing, const Bytes &More,
                       UINT32 Attributes = NV_ATTRIBUTES) {
    Step step = Set(Key, Existing, Attributes);
    step.Data.insert(step.Data.end(), More.begin(), More.end());
    step.Append = true;
    step.Appended = More;
    return step;
  }
  static Step Delete(const VariableKey &Key) {
    Step step;
    step.What = Kind::Delete;
    step.Key = Key;
    step.Attributes = 0;
    return step;
  }
  // The authenticated write of Payload (with EFI_VARIABLE_APPEND_WRITE when
  // Append) after which Key holds Data, its record keeping TimeStamp.
  static Step Authenticated(const VariableKey &Key, UINT32 Attributes, const Bytes &Payload, bool Append,
                            const Bytes &Data, const Bytes &TimeStamp) {
    Step step = Set(Key, Data, Attributes);
    step.Append = Append;
    step.Payload = Payload;
    step.TimeStamp = TimeStamp;
    return step;
  }
  // The signed empty write of Payload that deletes Key.
  static Step AuthenticatedDelete(const VariableKey &Key, UINT32 Attributes, const Bytes &Payload) {
    Step step = Delete(Key);
    step.Attributes = Attributes;
    step.Payload = Payload;
    return step;
  }
  // What a Set step passes to SetVariable.
  UINT32 CallAttributes() const { return Append ? Attributes | EFI_VARIABLE_APPEND_WRITE : Attributes; }
  const Bytes &CallData() const {
    if (!Payload.empty()) return Payload;
    return Append ? Appended : Data;
  }
  // What the variable holds once a Set step is done.
  VariableValue Value() const { return VariableValue{Attributes, Data, TimeStamp}; }
  std::string Text() const;
};

// The machine a workload runs on, with the model of what its variables hold.
// Put/Remove go through the services and keep the model; a failure is kept
// in Error (the first one) and makes them return false.
class Bench {
 public:
  // Driver: what the machine boots; the driver linked into this program
  // unless a test gives it another.
  explicit Bench(const Geometry &Geometry, const sim::DriverImage &Driver = LinkedDriver());
  ~Bench();

  sim::Machine &Machine() { return *machine_; }
  const sim::Machine &Machine() const { return *machine_; }
  VariableClient Client() { return VariableClient(*machine_); }
  const Geometry &Shape() const { return geometry_; }
  const sim::DriverImage &Driver() const { return driver_; }
  bool Ready() const { return machine_ != nullptr; }

  VariableMap Model;
  std::string Error;

  bool Fail(const std::string &What);
  // Boots the linked-in driver; false (with Error) unless it answers EFI_SUCCESS.
  bool Boot();
  void PowerCycle();
  bool Put(const VariableKey &Key, const Bytes &Data, UINT32 Attributes = NV_ATTRIBUTES);
  bool Remove(const VariableKey &Key);

  // MainStore's free bytes as the driver sees them: its Size less NvLastOffset.
  UINT64 FreeBytes() const;
  // Updates the variable Filler with records sized so that MainStore ends
  // with fewer than Limit free bytes, without ever needing a reclaim.
  bool FillMainStoreBelow(UINT64 Limit);

  // The flash back to Image, the model to Model, no boot running, no cut
  // armed, no violation and no operation recorded, and the fills' data
  // drawn as after FillerRounds fills (FillerRounds()), so that every case
  // run from Image writes the same bytes.
  void Restore(const std::vector<UINT8> &Image, const VariableMap &Model, UINT32 FillerRounds);
  UINT32 FillerRounds() const { return fillerRound_; }

  // MainStore's and BackupArea's first bytes in flash.
  UINT64 MainBase() const;
  UINT64 BackupBase() const;
  UINT64 AreaLength() const;

 private:
  Geometry geometry_;
  sim::DriverImage driver_;
  std::unique_ptr<sim::Machine> machine_;
  UINT32 fillerRound_ = 0;
};

struct Workload {
  std::string Name;  // a C identifier: it ends up in test names
  // Brings a blank machine, once, to the state the workload starts from
  // (through the driver, or by writing store images into the flash) and
  // leaves Model holding what the variables hold then. The explorer powers
  // the machine off and keeps the flash image.
  std::function<bool(Bench &)> Prepare;
  // Run in every case on the prepared image, before the cut is armed: the
  // boot and the service calls that bring the driver to the point where the
  // steps begin (none: the steps start with the machine powered off).
  std::function<bool(Bench &)> Enter;
  // What the power may fail in; given the bench after Enter, since some steps
  // depend on what the store then holds.
  std::function<std::vector<Step>(Bench &)> Steps;
  // The reduced sweep also cuts the power a second time, during the recovery
  // boot, for this workload.
  bool SecondCutInReducedSweep = false;
  // Only the full sweep runs this workload (the reduced one has another of
  // its kind).
  bool FullSweepOnly = false;
  // The signed empty writes that delete the authenticated variables the
  // workload writes: the checks after recovery delete every variable, and
  // these in their turn (map order). Each must be accepted in every mode the
  // workload can leave the platform in.
  std::map<VariableKey, Bytes> AuthenticatedDeletes;
};

std::vector<Workload> AllWorkloads();
// The full sweep runs (POWER_LOSS_SWEEP=full), or one case is replayed
// (POWER_LOSS_CASE): the sweeps then take the workloads marked FullSweepOnly
// too.
bool FullSweepOrOneCase();

struct Cut {
  UINT64 Nth = 0;  // 1: the first flash operation
  UINT64 Bytes = 0;
  sim::CutModel Model = sim::CutModel::Prefix;  // how the operation is torn (sim/flash/nor_flash.h)
  UINT64 Seed = 0;
};

// A device error instead of a power cut: the Nth flash operation answers
// EFI_DEVICE_ERROR, the power stays on.
struct Fault {
  UINT64 Nth = 0;
  sim::ErrorEffect Effect = sim::ErrorEffect::Nothing;
  UINT64 Bytes = 0;  // of a Prefix effect
  bool Permanent = false;
};

struct CaseId {
  std::string GeometryName;
  std::string WorkloadName;
  std::optional<Cut> First;    // none: the workload runs to its end
  std::optional<Cut> Second;   // during the recovery boot
  std::optional<Fault> Error;  // a device error in place of the cuts
  std::string Text() const;
  // Parses Text(); nullopt when Text is not a case.
  static std::optional<CaseId> Parse(const std::string &Text);
};

// The command that runs this one case again.
std::string ReplayLine(const CaseId &Case);

struct CaseResult {
  std::vector<std::string> Failures;                    // empty: the case passed
  std::vector<sim::FlashOperation> WorkloadOperations;  // of the steps, in order, up to the cut
  std::vector<sim::FlashOperation> RecoveryOperations;  // of the first recovery boot
  std::string InFlight;                                 // the step the power failed in
  // A cut the driver's device guarantee rules out (docs/design.md, "Device
  // guarantees"): an erase of an area torn so that the area's 16-byte
  // header came out whole while bytes behind it changed. Such a case is run
  // like any other; the sweep does not hold its failures against the driver.
  std::string OutsideGuarantee;
  // The whole flash window right after the first cut, and after the second
  // one (empty without it).
  std::vector<UINT8> FlashAfterCut;
  std::vector<UINT8> FlashAfterSecondCut;
};

// "" when the two results are the same in every field, else the first
// field that differs, in words.
std::string ResultDifference(const CaseResult &A, const CaseResult &B);

// How Explorer::Run runs a cut (above): from the recorded operations, or
// with the workload replayed up to it.
enum class Engine { Rebuild, Replay };
// The engine POWER_LOSS_ENGINE names ("replay"; anything else: Rebuild).
Engine EngineFromEnvironment();

// The tear sizes swept for an operation of Length bytes: 0 (nothing applied)
// and some that leave it part-way; Reduced keeps fewer.
std::vector<UINT64> TearSizes(UINT64 Length, bool Reduced);

// Every first cut a sweep makes in Operation under every fault model: the
// prefix tears of TearSizes, and under the other models a few seeds (more
// when not Reduced) of the counts and bit positions that model tears at.
// A model that tears this operation no otherwise than the prefix one (an
// erase model on a program, partial bits on a one-bit program) adds none.
std::vector<Cut> CutsUnderEveryModel(UINT64 Nth, const sim::FlashOperation &Operation, bool Reduced);

class Explorer {
 public:
  Explorer(const Geometry &Geometry, const Workload &Workload, const sim::DriverImage &Driver = LinkedDriver());

  // Runs Prepare and the untimed first case (no cut). False, with Error(),
  // when either fails; the workload's operations are then unknown.
  bool Start();
  const std::string &Error() const { return error_; }
  // The operations of the whole workload, and of the boot after it.
  const std::vector<sim::FlashOperation> &Operations() const { return clean_.WorkloadOperations; }

  // One case, on the engine POWER_LOSS_ENGINE names, or on the one given.
  // A case without a cut is always replayed.
  CaseResult Run(const std::optional<Cut> &First, const std::optional<Cut> &Second = std::nullopt);
  CaseResult Run(Engine Way, const std::optional<Cut> &First, const std::optional<Cut> &Second = std::nullopt);
  // Cases the rebuild engine answered from a flash state it had already
  // checked, of all it ran.
  UINT64 RebuiltCases() const { return rebuilt_; }
  UINT64 RepeatedStates() const { return repeated_; }
  CaseId Id(const std::optional<Cut> &First, const std::optional<Cut> &Second = std::nullopt) const;

  // The workload with a device error in its Nth flash operation. The step
  // it strikes in must answer an error; right after it, through the next
  // calls and after the reboots that follow, every variable holds its old
  // value or the new one and nothing else changed. A permanent error stays
  // through the first reboot (whose start-up may then fail, but must not
  // claim what it did not do), and is gone for the rest.
  CaseResult RunDeviceError(const Fault &Error);
  CaseId ErrorId(const Fault &Error) const;

  // Where an operation landed, for failure reports: "program 16 bytes at
  // MainStore+0x10" and the like.
  std::string DescribeOperation(const sim::FlashOperation &Operation) const;

 private:
  using Allowance = std::map<VariableKey, std::vector<std::optional<VariableValue>>>;
  // What the workload's one run keeps for the rebuild engine.
  struct Trace {
    std::vector<UINT8> Entered;  // the flash when the steps begin
    std::vector<Step> Steps;
    std::vector<UINT64> StepEnd;      // operations done once step i is done
    std::vector<VariableMap> Before;  // the model as step i begins
  };
  // A flash state checked by the rebuild engine, and what the check found.
  struct Checked {
    std::vector<std::string> Failures;
    std::shared_ptr<const std::vector<sim::FlashOperation>> Recovery;  // the boot's operations
    bool RecoveryViolated = false;                                     // a violation happened during that boot
  };
  // The first cut the rebuild engine built last, with what follows from it.
  struct FirstCut {
    bool Valid = false;
    powerloss::Cut Cut;
    CaseResult Result;  // of the workload's part
    std::pair<UINT64, UINT64> State{0, 0};
    Allowance Allowed;
    size_t Step = 0;
  };

  CaseResult Replay(const std::optional<Cut> &First, const std::optional<Cut> &Second, Trace *Record = nullptr);
  CaseResult Rebuild(const Cut &First, const std::optional<Cut> &Second);
  // The boot from the flash the part holds (whose digest is State), then
  // the checks after recovery; or, *Known, what they found when this state
  // was checked before under the same step. KeepOperations: the entry holds
  // the boot's operations.
  const Checked &Recover(size_t Step, const Allowance &Allowed, const std::pair<UINT64, UINT64> &State,
                         bool KeepOperations, bool *Known);
  static Allowance AllowedAfter(const VariableMap &Start, const Step *InFlight);

  // Why the torn operation lies outside the device guarantee, or "".
  std::string GuaranteeBroken(const sim::FlashOperation &Operation) const;
  bool RunSteps(const std::vector<Step> &Steps, CaseResult *Result, const Step **InFlight, VariableMap *Before,
                Trace *Record = nullptr);
  void Check(const std::map<VariableKey, std::vector<std::optional<VariableValue>>> &Allowed, const char *When,
             CaseResult *Result, VariableMap *Found);
  // From a recovered store whose variables may hold Allowed: the checks
  // that what was chosen is stable and that the store goes on working.
  void CheckAfterRecovery(const std::map<VariableKey, std::vector<std::optional<VariableValue>>> &Allowed,
                          CaseResult *Result);

  Geometry geometry_;
  Workload workload_;
  Bench bench_;
  std::vector<UINT8> image_;
  VariableMap prepared_;
  UINT32 preparedFills_ = 0;
  CaseResult clean_;
  std::string error_;
  Engine engine_ = EngineFromEnvironment();
  Trace trace_;
  // The flash before each cut, built from the recorded operations.
  sim::FlashRebuild workloadFlash_;
  sim::FlashRebuild recoveryFlash_;
  sim::FlashDigest recoveryStart_{0, 0};  // the digest of recoveryFlash_'s start
  FirstCut lastFirst_;
  // By step in flight and a digest of the flash window.
  std::map<std::tuple<size_t, UINT64, UINT64>, Checked> checked_;
  std::map<std::pair<UINT64, UINT64>, std::shared_ptr<const std::vector<sim::FlashOperation>>> recoveries_;
  UINT64 rebuilt_ = 0;
  UINT64 repeated_ = 0;
};

}  // namespace powerloss
