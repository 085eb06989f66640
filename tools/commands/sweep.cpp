// sweep: does a script's sequence survive a power loss at any point? The
// script runs once on the booted image to count its flash operations, then
// once per operation with the power cut there (before it applies anything,
// and torn after a few of its bytes); after each cut the machine reboots and
// every variable the script changes is compared with its value before the
// script ("old") and after the whole script and a reboot ("new"). Every run
// starts from the flash as it was before the start-up, in the same machine,
// and the image is never written.
#include <map>
#include <set>
#include <utility>

#include "tools/commands/commands.h"
#include "tools/flash_trace.h"
#include "tools/hex_format.h"
#include "tools/interrupt.h"
#include "tools/status_names.h"
#include "tools/value_text.h"

namespace tool {
namespace {

using VariableKey = std::pair<std::u16string, std::string>;  // name, GUID text

struct Held {
  EFI_STATUS Status = EFI_NOT_FOUND;  // GetVariable's answer
  UINT32 Attributes = 0;
  std::vector<UINT8> Data;
  bool operator==(const Held& other) const {
    return Status == other.Status && Attributes == other.Attributes && Data == other.Data;
  }
  bool operator!=(const Held& other) const { return !(*this == other); }
};

struct State {
  EFI_STATUS Boot = EFI_SUCCESS;
  bool EnumerationEnded = true;  // the enumeration ended with EFI_NOT_FOUND, no name twice
  std::map<VariableKey, Held> Variables;
  Held Of(const VariableKey& key) const {
    auto it = Variables.find(key);
    return it == Variables.end() ? Held{} : it->second;
  }
};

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

std::string HeldText(const Held& held) {
  if (held.Status == EFI_NOT_FOUND) return "absent";
  if (held.Status != EFI_SUCCESS) return "GetVariable answers " + StatusName(held.Status);
  return AttributeNames(held.Attributes) + " " +
         (held.Data.empty() ? std::string("(no data)") : HexString(held.Data.data(), held.Data.size()));
}

class Sweeper {
 public:
  explicit Sweeper(CommandContext& context)
      : context_(context), session_(context.Live), flash_(context.Live.Machine().Flash()) {}

  // One run of the script from the flash before the start-up; `cut` armed
  // after the start-up when given. Returns the state after the script and a
  // reboot; *before, when given, the state before the script.
  State Trial(const sim::PowerCut* cut, State* before, std::vector<sim::FlashOperation>* operations) {
    sim::Machine& machine = session_.Machine();
    machine.DisarmPowerCut();
    machine.DisarmDeviceError();
    machine.PowerCycle();
    flash_.WriteRaw(flash_.PhysicalBase(), context_.FlashBefore.data(), context_.FlashBefore.size());
    const EFI_STATUS boot = session_.Boot();
    if (before != nullptr) *before = ReadState(session_, boot);
    flash_.ClearOperations();
    if (cut != nullptr) machine.ArmPowerCut(*cut);
    for (const ScriptOp& op : context_.In.Script) {
      RunScript(session_, {op}, context_.Placement, [](Result&&) {});
      if (session_.PoweredOff()) break;  // the sequence ends where the power failed
    }
    if (operations != nullptr) *operations = flash_.Operations();
    machine.DisarmPowerCut();
    flash_.ClearOperations();
    const EFI_STATUS after = session_.Reboot();
    return ReadState(session_, after);
  }

 private:
  CommandContext& context_;
  Session& session_;
  sim::NorFlash& flash_;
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

// The variables the script changes, in the order of their keys.
std::set<VariableKey> ChangedBy(const State& old, const State& fresh) {
  std::set<VariableKey> changed;
  for (const auto& [key, held] : old.Variables) {
    if (fresh.Of(key) != held) changed.insert(key);
  }
  for (const auto& [key, held] : fresh.Variables) {
    if (old.Of(key) != held) changed.insert(key);
  }
  return changed;
}

// How many cuts left each outcome.
struct Tally {
  size_t Cuts = 0, AllOld = 0, AllNew = 0, Mixed = 0, Other = 0;
  void Count(const std::string& verdict) {
    ++Cuts;
    if (verdict == "other") ++Other;
    else if (verdict == "old") ++AllOld;
    else if (verdict == "new") ++AllNew;
    else ++Mixed;
  }
};

// The result of one cut: what each variable the script changes (and any
// other the cut changed) holds after the reboot, and the cut's verdict.
Result CutResult(CommandContext& context, const sim::FlashOperation& op, size_t index, UINT64 bytes, const State& after,
                 const State& old, const State& fresh, const std::set<VariableKey>& changed) {
  const sim::NorFlash& flash = context.Live.Machine().Flash();
  Result result;
  result.Op = "cut";
  result.Status = StatusName(after.Boot);
  Json fields = FlashOperationFields(op, index + 1, false, flash.PhysicalBase(), context.Placement);
  fields.erase("op");
  fields["bytes"] = bytes;
  Json variables = Json::array();
  size_t olds = 0, news = 0, others = 0;
  std::set<VariableKey> shown = changed;
  // A variable the script does not touch that the cut changed is
  // something else too.
  for (const auto& [key, held] : after.Variables) {
    if (old.Of(key) != held && fresh.Of(key) != held) shown.insert(key);
  }
  for (const auto& [key, held] : old.Variables) {
    if (after.Of(key) != held && fresh.Of(key) != after.Of(key)) shown.insert(key);
  }
  for (const VariableKey& key : shown) {
    const Held now = after.Of(key);
    Json entry = {{"name", NameValue(key.first)}, {"guid", key.second}};
    if (now == old.Of(key)) {
      entry["holds"] = "old";
      ++olds;
    } else if (now == fresh.Of(key)) {
      entry["holds"] = "new";
      ++news;
    } else {
      entry["holds"] = "other";
      entry["value"] = HeldText(now);
      ++others;
    }
    variables.push_back(entry);
  }
  const bool broken = after.Boot != EFI_SUCCESS || !after.EnumerationEnded;
  if (broken) ++others;
  fields["outcome"] = others != 0 ? "other" : news == 0 ? "old" : olds == 0 ? "new" : "mixed";
  if (!after.EnumerationEnded) fields["enumeration"] = "did not end with EFI_NOT_FOUND";
  fields["variables"] = variables;
  result.Fields = fields;
  result.Violations = context.Live.NewViolations();
  return result;
}

Result SweepSummary(CommandContext& context, size_t operations, const Tally& tally, const State& old,
                    const State& fresh, const std::set<VariableKey>& changed, bool interrupted) {
  Result summary = Answer(context, "sweep", EFI_SUCCESS);
  summary.Fields["operations"] = operations;
  summary.Fields["cuts"] = tally.Cuts;
  summary.Fields["old"] = tally.AllOld;
  summary.Fields["new"] = tally.AllNew;
  summary.Fields["mixed"] = tally.Mixed;
  summary.Fields["other"] = tally.Other;
  Json variables = Json::array();
  for (const VariableKey& key : changed) {
    variables.push_back({{"name", NameValue(key.first)},
                         {"guid", key.second},
                         {"old", HeldText(old.Of(key))},
                         {"new", HeldText(fresh.Of(key))}});
  }
  summary.Fields["variables"] = variables;
  if (fresh.Boot != EFI_SUCCESS) summary.Fields["uncut_reboot"] = StatusName(fresh.Boot);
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

  State old;
  std::vector<sim::FlashOperation> operations;
  const State fresh = sweeper.Trial(nullptr, &old, &operations);
  const std::set<VariableKey> changed = ChangedBy(old, fresh);

  Tally tally;
  bool interrupted = false;
  for (size_t index = 0; index < operations.size() && !interrupted; ++index) {
    const sim::FlashOperation& op = operations[index];
    std::vector<UINT64> sizes = {0};
    for (UINT64 size : TornSizes(op.Length)) sizes.push_back(size);
    for (UINT64 bytes : sizes) {
      if (InterruptRequested()) {
        interrupted = true;
        break;
      }
      const sim::PowerCut cut{index + 1, bytes, sim::CutModel::Prefix, 0};
      const State after = sweeper.Trial(&cut, nullptr, nullptr);
      Result result = CutResult(context, op, index, bytes, after, old, fresh, changed);
      tally.Count(result.Fields["outcome"].get<std::string>());
      outcome.Results.push_back(std::move(result));
    }
  }
  outcome.Results.push_back(SweepSummary(context, operations.size(), tally, old, fresh, changed, interrupted));
  if (tally.Other != 0 || fresh.Boot != EFI_SUCCESS) outcome.Exit = kExitService;

  // The machine is left as the first start-up left it, so the run's own
  // report on the image (its start-up's changes) stays true.
  context.Live.Machine().DisarmPowerCut();
  context.Live.Machine().PowerCycle();
  flash.WriteRaw(flash.PhysicalBase(), afterStartUp.data(), afterStartUp.size());
  flash.ClearOperations();
  return outcome;
}

std::string SweepText(const std::vector<Result>& results, const TextContext&) {
  std::string out;
  for (const Result& r : results) {
    const Json& f = r.Fields;
    if (r.Op == "cut") {
      Json op = f;
      op["op"] = "flash";
      out += "cut in " + FlashOperationText(op) + ", " +
             (f["bytes"].get<UINT64>() == 0 ? std::string("before any byte")
                                            : "after " + std::to_string(f["bytes"].get<UINT64>()) + " bytes") +
             ": " + f["outcome"].get<std::string>();
      if (r.Status != "EFI_SUCCESS") out += " (the reboot's start-up answered " + r.Status + ")";
      if (f.contains("enumeration")) out += " (the enumeration " + f["enumeration"].get<std::string>() + ")";
      std::string each;
      for (const Json& v : f["variables"]) {
        each += (each.empty() ? "" : ", ") + std::string("\"") + DisplayName(NameFromValue(v["name"])) + "\" " +
                v["holds"].get<std::string>();
        if (v.contains("value")) each += " (" + v["value"].get<std::string>() + ")";
      }
      if (!each.empty()) out += ": " + each;
      out += "\n";
      continue;
    }
    out += "sweep: " + std::to_string(f["operations"].get<UINT64>()) + " flash operation(s), " +
           std::to_string(f["cuts"].get<UINT64>()) + " cut(s): " + std::to_string(f["old"].get<UINT64>()) +
           " left the old values, " + std::to_string(f["new"].get<UINT64>()) + " the new ones, " +
           std::to_string(f["mixed"].get<UINT64>()) + " a mix of old and new, " +
           std::to_string(f["other"].get<UINT64>()) + " something else\n";
    for (const Json& v : f["variables"]) {
      out += "  \"" + DisplayName(NameFromValue(v["name"])) + "\" " + v["guid"].get<std::string>() + ": old " +
             v["old"].get<std::string>() + ", new " + v["new"].get<std::string>() + "\n";
    }
    if (f.contains("uncut_reboot"))
      out += "  the reboot after the uncut script answered " + f["uncut_reboot"].get<std::string>() + "\n";
    if (f.contains("interrupted")) out += "  interrupted: the sweep stopped early\n";
  }
  return out;
}

}  // namespace tool
