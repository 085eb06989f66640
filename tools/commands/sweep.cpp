// sweep: does a script's sequence survive a power loss at any point? The
// script runs once on the booted image to count its flash operations, to learn
// which line (step) made each, and to keep the flash after every step; then
// the power is cut in each operation (before it applies anything, and torn
// after a few of its bytes). After each cut the machine reboots and the
// variables are judged against the sequence step by step: a cut in step k
// must leave the state after step k-1 or the state after step k (each taken
// after a reboot), nothing else. The reboot after a cut starts from the flash
// alone, so each cut's flash is built from the uncut run's operations
// (sim/machine/flash_rebuild.h) and a flash state already booted is not
// booted again; --replay runs the script again from its start up to each cut
// instead. Every run starts from the flash as it was before the start-up, in
// the same machine, and the image is never written.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "sim/machine/flash_rebuild.h"
#include "tools/commands/commands.h"
#include "tools/session/flash_trace.h"
#include "tools/session/sweep_judge.h"
#include "tools/text/hex_format.h"
#include "tools/image/interrupt.h"
#include "tools/text/status_names.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

State ReadState(Session& session, EFI_STATUS boot) {
  State state;
  state.Boot = boot;
  const Enumeration all = session.Enumerate();
  state.EnumerationEnded = all.Status == EFI_NOT_FOUND && !all.Repeated;
  for (const VariableName& v : all.Names) {
    Held held;
    held.Status = session.Get(v.Name, v.Guid, &held.Attributes, &held.Data);
    if (held.Status != EFI_SUCCESS) held.Data.clear();
    state.Variables[{v.Name, FormatGuid(v.Guid)}] = held;
  }
  return state;
}

// What a cut's result takes from the state the reboot found.
struct Verdict {
  EFI_STATUS Boot = EFI_SUCCESS;
  bool EnumerationEnded = true;
  Judged Said;
};
using JudgeFn = std::function<Verdict(const State& after)>;

class Sweeper {
 public:
  explicit Sweeper(CommandContext& context)
      : context_(context), session_(context.Live), flash_(context.Live.Machine().Flash()) {}

  // The uncut run: each step's operations, and the state after each step,
  // read after a boot over the flash that step left (what a reboot there
  // would find).
  Sequence Learn() {
    Sequence sequence;
    StartFromFlashBefore();
    std::vector<UINT8> entered = session_.FlashBytes();
    sequence.States.push_back(ReadState(session_, boot_));
    std::vector<std::vector<UINT8>> flashAfter;
    for (const ScriptOp& op : context_.In.Script) {
      const size_t first = flash_.Operations().size();
      RunScript(session_, {op}, context_.Placement, [](Result&&) {});
      const size_t count = flash_.Operations().size() - first;
      sequence.Steps.push_back(Step{op.Line, op.Word, first, count});
      // A step without flash operations leaves the state after the step
      // before it; its flash is not kept.
      flashAfter.push_back(count != 0 ? session_.FlashBytes() : std::vector<UINT8>());
    }
    sequence.Operations = flash_.Operations();
    rebuild_ = sim::FlashRebuild(std::move(entered),
                                 std::make_shared<const std::vector<sim::FlashOperation>>(sequence.Operations),
                                 flash_.PhysicalBase());
    flash_.ClearOperations();
    const EFI_STATUS after = session_.Reboot();
    const State last = ReadState(session_, after);
    for (size_t k = 0; k < sequence.Steps.size(); ++k) {
      if (k + 1 == sequence.Steps.size()) {
        sequence.States.push_back(last);
      } else if (sequence.Steps[k].Count == 0) {
        sequence.States.push_back(sequence.States.back());
      } else {
        sequence.States.push_back(BootOver(flashAfter[k]));
      }
    }
    if (sequence.Steps.empty()) sequence.States.push_back(last);
    return sequence;
  }

  // One run of the script from the flash before the start-up with `cut`
  // armed after the start-up; the state after the script and a reboot.
  State Cut(const sim::PowerCut& cut) {
    StartFromFlashBefore();
    flash_.ClearOperations();
    session_.Machine().ArmPowerCut(cut);
    for (const ScriptOp& op : context_.In.Script) {
      RunScript(session_, {op}, context_.Placement, [](Result&&) {});
      if (session_.PoweredOff()) break;  // the sequence ends where the power failed
    }
    session_.Machine().DisarmPowerCut();
    flash_.ClearOperations();
    const EFI_STATUS after = session_.Reboot();
    return ReadState(session_, after);
  }

  // judge(Cut(cut)) for a cut in step `step`, from the flash the uncut
  // run's operations build: the state before operation cut.Nth, then that
  // operation torn. The same flash boots to the same state, so a state is
  // booted and judged once in a step; only the verdict is kept, not the
  // variables. (A reboot over a state seen before would add no violation
  // either: each is reported once.)
  Verdict Rebuilt(const sim::PowerCut& cut, size_t step, const JudgeFn& judge) {
    rebuild_.TearInto(session_.Machine(), cut);
    flash_.ClearOperations();
    const std::vector<UINT8> torn = session_.FlashBytes();
    const sim::FlashDigest digest = sim::DigestBytes(torn.data(), torn.size());
    const std::tuple<size_t, UINT64, UINT64> key{step, digest.first, digest.second};
    const auto known = judged_.find(key);
    if (known != judged_.end()) return known->second;
    const EFI_STATUS after = session_.Reboot();
    return judged_[key] = judge(ReadState(session_, after));
  }

 private:
  void StartFromFlashBefore() {
    sim::Machine& machine = session_.Machine();
    machine.DisarmPowerCut();
    machine.DisarmDeviceError();
    machine.PowerCycle();
    flash_.WriteRaw(flash_.PhysicalBase(), context_.FlashBefore.data(), context_.FlashBefore.size());
    boot_ = session_.Boot();
    flash_.ClearOperations();
  }

  State BootOver(const std::vector<UINT8>& bytes) {
    session_.Machine().PowerCycle();
    flash_.WriteRaw(flash_.PhysicalBase(), bytes.data(), bytes.size());
    const EFI_STATUS boot = session_.Boot();
    flash_.ClearOperations();
    return ReadState(session_, boot);
  }

  CommandContext& context_;
  Session& session_;
  sim::NorFlash& flash_;
  EFI_STATUS boot_ = EFI_SUCCESS;
  sim::FlashRebuild rebuild_;
  std::map<std::tuple<size_t, UINT64, UINT64>, Verdict> judged_;  // by step and digest of the flash cut
};

// The torn sizes tried for an operation of `length` bytes, besides 0.
std::vector<UINT64> TornSizes(UINT64 length) {
  std::set<UINT64> sizes;
  for (UINT64 size : {UINT64{1}, length / 2, length - 1}) {
    if (size > 0 && size < length) sizes.insert(size);
  }
  return {sizes.begin(), sizes.end()};
}

}  // namespace

bool ReadSweepScript(const CommandLine& line, Inputs* inputs, InputError* error) {
  if (!ReadScriptInput(line, inputs, error)) return false;
  for (const ScriptOp& op : inputs->Script) {
    if (op.Kind == ScriptOpKind::PowerCut || op.Kind == ScriptOpKind::DeviceError) {
      *error = InputError{kExitFile, line.Path + ":" + std::to_string(op.Line) + ": " + op.Word +
                                         " has no place in a sweep: the sweep cuts the power itself"};
      return false;
    }
  }
  return true;
}

namespace {

// How many cuts left each outcome, in all and step by step.
struct Tally {
  size_t Cuts = 0, AllOld = 0, AllNew = 0, Mixed = 0, Other = 0;
  std::map<size_t, std::pair<size_t, size_t>> PerStep;  // step: cuts, other
  void Count(size_t step, const std::string& verdict) {
    ++Cuts;
    auto& [cuts, other] = PerStep[step];
    ++cuts;
    if (verdict == "other") {
      ++Other;
      ++other;
    } else if (verdict == "old") {
      ++AllOld;
    } else if (verdict == "new") {
      ++AllNew;
    } else {
      ++Mixed;
    }
  }
};

Verdict VerdictOn(const Sequence& sequence, size_t step, const State& after, const std::set<VariableKey>& changed) {
  return Verdict{after.Boot, after.EnumerationEnded, Judge(sequence, step, after, changed)};
}

Result CutResult(CommandContext& context, const Sequence& sequence, size_t index, UINT64 bytes, Verdict after) {
  const sim::NorFlash& flash = context.Live.Machine().Flash();
  const size_t step = sequence.StepOf(index);
  Result result;
  result.Op = "cut";
  result.Line = sequence.Steps[step].Line;
  result.Status = StatusName(after.Boot);
  Json fields =
      FlashOperationFields(sequence.Operations[index], index + 1, false, flash.PhysicalBase(), context.Placement);
  fields.erase("op");
  fields["bytes"] = bytes;
  fields["outcome"] = after.Said.Outcome;
  if (!after.EnumerationEnded) fields["enumeration"] = "did not end with EFI_NOT_FOUND";
  fields["variables"] = std::move(after.Said.Variables);
  result.Fields = fields;
  result.Violations = context.Live.NewViolations();
  return result;
}

Result SweepSummary(CommandContext& context, const Sequence& sequence, const Tally& tally,
                    const std::set<VariableKey>& changed, bool interrupted) {
  Result summary = Answer(context, "sweep", EFI_SUCCESS);
  summary.Fields["operations"] = sequence.Operations.size();
  summary.Fields["cuts"] = tally.Cuts;
  summary.Fields["old"] = tally.AllOld;
  summary.Fields["new"] = tally.AllNew;
  summary.Fields["mixed"] = tally.Mixed;
  summary.Fields["other"] = tally.Other;
  // The steps the cuts fell in: each line with flash operations of its own.
  Json steps = Json::array();
  for (size_t k = 0; k < sequence.Steps.size(); ++k) {
    const Step& step = sequence.Steps[k];
    if (step.Count == 0) continue;
    auto it = tally.PerStep.find(k);
    steps.push_back({{"line", step.Line},
                     {"op", step.Word},
                     {"first", step.First + 1},
                     {"last", step.First + step.Count},
                     {"cuts", it == tally.PerStep.end() ? 0 : it->second.first},
                     {"other", it == tally.PerStep.end() ? 0 : it->second.second}});
  }
  summary.Fields["steps"] = steps;
  Json variables = Json::array();
  for (const VariableKey& key : changed) {
    variables.push_back({{"name", NameValue(key.first)},
                         {"guid", key.second},
                         {"old", HeldText(sequence.Old().Of(key))},
                         {"new", HeldText(sequence.New().Of(key))}});
  }
  summary.Fields["variables"] = variables;
  if (sequence.New().Boot != EFI_SUCCESS) summary.Fields["uncut_reboot"] = StatusName(sequence.New().Boot);
  if (interrupted) summary.Fields["interrupted"] = true;
  summary.Violations = context.Live.NewViolations();
  return summary;
}

}  // namespace

CommandOutcome SweepCommand(CommandContext& context) {
  CommandOutcome outcome;
  const std::vector<UINT8> afterStartUp = context.Live.FlashBytes();
  sim::NorFlash& flash = context.Live.Machine().Flash();
  Sweeper sweeper(context);

  const Sequence sequence = sweeper.Learn();
  const std::set<VariableKey> changed = ChangedBy(sequence);

  Tally tally;
  bool interrupted = false;
  for (size_t index = 0; index < sequence.Operations.size() && !interrupted; ++index) {
    std::vector<UINT64> sizes = {0};
    for (UINT64 size : TornSizes(sequence.Operations[index].Length)) sizes.push_back(size);
    for (UINT64 bytes : sizes) {
      if (InterruptRequested()) {
        interrupted = true;
        break;
      }
      const sim::PowerCut cut{index + 1, bytes, sim::CutModel::Prefix, 0};
      const size_t step = sequence.StepOf(index);
      const JudgeFn judge = [&](const State& after) { return VerdictOn(sequence, step, after, changed); };
      Verdict verdict = context.Line.SweepReplay ? judge(sweeper.Cut(cut)) : sweeper.Rebuilt(cut, step, judge);
      Result result = CutResult(context, sequence, index, bytes, std::move(verdict));
      tally.Count(step, result.Fields["outcome"].get<std::string>());
      outcome.Results.push_back(std::move(result));
    }
  }
  outcome.Results.push_back(SweepSummary(context, sequence, tally, changed, interrupted));
  if (tally.Other != 0 || sequence.New().Boot != EFI_SUCCESS) outcome.Exit = kExitService;

  // The machine is left as the first start-up left it, so the run's own
  // report on the image (its start-up's changes) stays true.
  context.Live.Machine().DisarmPowerCut();
  context.Live.Machine().PowerCycle();
  flash.WriteRaw(flash.PhysicalBase(), afterStartUp.data(), afterStartUp.size());
  flash.ClearOperations();
  return outcome;
}

namespace {

// A value as HeldText writes it, its data shortened when long: the first 8
// and the last 4 bytes, with the size between.
std::string ShortValue(const std::string& text) {
  constexpr size_t kLongHex = 32;  // 16 bytes
  const size_t blank = text.rfind(' ');
  if (blank == std::string::npos || text.size() - blank - 1 <= kLongHex) return text;
  const std::string hex = text.substr(blank + 1);
  if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return text;
  return text.substr(0, blank + 1) + hex.substr(0, 16) + "..." + hex.substr(hex.size() - 8) + " (" +
         std::to_string(hex.size() / 2) + " bytes)";
}

}  // namespace

std::string SweepText(const std::vector<Result>& results, const TextContext&) {
  std::string out;
  for (const Result& r : results) {
    const Json& f = r.Fields;
    if (r.Op == "cut") {
      Json op = f;
      op["op"] = "flash";
      out += "line " + std::to_string(r.Line.value_or(0)) + ": cut in " + FlashOperationText(op) + ", " +
             (f["bytes"].get<UINT64>() == 0 ? std::string("before any byte")
                                            : "after " + std::to_string(f["bytes"].get<UINT64>()) + " bytes") +
             ": " + f["outcome"].get<std::string>();
      if (r.Status != "EFI_SUCCESS") out += " (the reboot's start-up answered " + r.Status + ")";
      if (f.contains("enumeration")) out += " (the enumeration " + f["enumeration"].get<std::string>() + ")";
      std::string each;
      for (const Json& v : f["variables"]) {
        each += (each.empty() ? "" : ", ") + std::string("\"") + DisplayName(NameFromValue(v["name"])) + "\" ";
        const std::string holds = v["holds"].get<std::string>();
        if (holds == "between") {
          each += "as after line " + std::to_string(v["after_line"].get<UINT64>());
        } else {
          each += holds;
        }
        if (v.contains("value")) each += " (" + ShortValue(v["value"].get<std::string>()) + ")";
      }
      if (!each.empty()) out += ": " + each;
      out += "\n";
      continue;
    }
    out += "sweep: " + std::to_string(f["operations"].get<UINT64>()) + " flash operation(s), " +
           std::to_string(f["cuts"].get<UINT64>()) + " cut(s): " + std::to_string(f["old"].get<UINT64>()) +
           " left the old values, " + std::to_string(f["new"].get<UINT64>()) + " the new ones, " +
           std::to_string(f["mixed"].get<UINT64>()) + " a state in between, " +
           std::to_string(f["other"].get<UINT64>()) + " something else\n";
    for (const Json& s : f["steps"]) {
      const UINT64 first = s["first"].get<UINT64>(), last = s["last"].get<UINT64>();
      out += "  line " + std::to_string(s["line"].get<UINT64>()) + " (" + s["op"].get<std::string>() + "): operation" +
             (first == last ? " #" + std::to_string(first)
                            : "s #" + std::to_string(first) + " to #" + std::to_string(last)) +
             ", " + std::to_string(s["cuts"].get<UINT64>()) + " cut(s)";
      if (s["other"].get<UINT64>() != 0) out += ", " + std::to_string(s["other"].get<UINT64>()) + " something else";
      out += "\n";
    }
    for (const Json& v : f["variables"]) {
      out += "  \"" + DisplayName(NameFromValue(v["name"])) + "\" " + v["guid"].get<std::string>() + ": old " +
             ShortValue(v["old"].get<std::string>()) + ", new " + ShortValue(v["new"].get<std::string>()) + "\n";
    }
    if (f.contains("uncut_reboot"))
      out += "  the reboot after the uncut script answered " + f["uncut_reboot"].get<std::string>() + "\n";
    if (f.contains("interrupted")) out += "  interrupted: the sweep stopped early\n";
  }
  return out;
}

}  // namespace tool
