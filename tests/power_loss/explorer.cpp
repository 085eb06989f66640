#include "tests/power_loss/explorer.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <sstream>

#include "driver/base/driver_state.h"
#include "sim/flash_mirror.h"

namespace powerloss {
namespace {

constexpr UINT64 kMaxRecordLength = 2048;
constexpr EFI_GUID kFillerGuid = {0x5E0B7C1A, 0x24D3, 0x4F8E, {0x9B, 0x61, 0x0C, 0x3A, 0xD2, 0x47, 0x18, 0xE5}};
constexpr EFI_GUID kProbeGuid = {0x0F6C2B9D, 0x81A4, 0x4C37, {0xB2, 0x5E, 0x7D, 0x09, 0x14, 0x6A, 0xC3, 0x88}};

std::string Hex(UINT64 Value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIX64, Value);
  return text;
}

std::string StatusText(EFI_STATUS Status) {
  return EFI_ERROR(Status) ? "error " + std::to_string(Status & ~EFI_ERROR_BIT) : Hex(Status);
}

std::string CutText(const Cut &C) { return std::to_string(C.Nth) + ":" + std::to_string(C.Bytes); }

std::optional<Cut> ParseCut(const std::string &Text) {
  const size_t colon = Text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == Text.size()) return std::nullopt;
  char *end = nullptr;
  const unsigned long long nth = std::strtoull(Text.c_str(), &end, 10);
  if (end != Text.c_str() + colon || nth == 0) return std::nullopt;
  const unsigned long long bytes = std::strtoull(Text.c_str() + colon + 1, &end, 10);
  if (*end != '\0') return std::nullopt;
  return Cut{nth, bytes};
}

std::string ThisProgram() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "power_loss_tests";
  path[n] = '\0';
  return path;
}

std::string Options(const std::vector<std::optional<VariableValue>> &Allowed) {
  std::string text;
  for (const auto &value : Allowed) text += (text.empty() ? "" : " or ") + Describe(value);
  return text;
}

// What of a variable a reboot keeps: a non-volatile one, nothing else.
std::optional<VariableValue> Survivor(const VariableValue &Value) {
  if ((Value.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return std::nullopt;
  return Value;
}

void ForgetVolatile(VariableMap *Values) {
  for (auto it = Values->begin(); it != Values->end();) {
    it = Survivor(it->second) ? std::next(it) : Values->erase(it);
  }
}

}  // namespace

std::string Step::Text() const {
  switch (What) {
    case Kind::Boot:
      return "boot";
    case Kind::Set:
      return "set " + Describe(Key) + " to " + std::to_string(Data.size()) + " bytes";
    case Kind::Delete:
      return "delete " + Describe(Key);
  }
  return "?";
}

// ---- Bench.

Bench::Bench(const Geometry &Shape, const sim::DriverImage &Driver) : geometry_(Shape), driver_(Driver) {
  std::string error;
  machine_ = sim::Machine::Create(geometry_.Description, &error);
  if (machine_ == nullptr) Error = "cannot build the machine: " + error;
}

Bench::~Bench() = default;

bool Bench::Fail(const std::string &What) {
  if (Error.empty()) Error = What;
  return false;
}

bool Bench::Boot() {
  const EFI_STATUS status = machine_->Boot(driver_);
  if (status != EFI_SUCCESS) return Fail("the start-up answered " + StatusText(status));
  return true;
}

void Bench::PowerCycle() { machine_->PowerCycle(); }

bool Bench::Put(const VariableKey &Key, const Bytes &Data, UINT32 Attributes) {
  const EFI_STATUS status = VariableClient(*machine_).Set(Key, Attributes, Data);
  if (status != EFI_SUCCESS) return Fail("setting " + Describe(Key) + " answered " + StatusText(status));
  Model[Key] = VariableValue{Attributes, Data};
  return true;
}

bool Bench::Remove(const VariableKey &Key) {
  const EFI_STATUS status = VariableClient(*machine_).Delete(Key);
  if (status != EFI_SUCCESS) return Fail("deleting " + Describe(Key) + " answered " + StatusText(status));
  Model.erase(Key);
  return true;
}

UINT64 Bench::FreeBytes() const {
  const DriverState *state = gModule.State;
  if (state == nullptr) return 0;
  const UINT64 size = static_cast<UINT32>(state->NvAreaLength);
  return state->NvLastOffset < size ? size - state->NvLastOffset : 0;
}

bool Bench::FillMainStoreBelow(UINT64 Limit) {
  const VariableKey filler{u"Filler", kFillerGuid};
  const UINT64 shortest = filler.RecordLength(1);
  for (int round = 0; round < 10000; ++round) {
    const UINT64 free = FreeBytes();
    if (free < Limit) return true;
    // A record that leaves Limit - 1 bytes, or the longest one there is.
    const UINT64 length = std::min(kMaxRecordLength, std::max(shortest, free - Limit + 1));
    if (length > free) return Fail("MainStore cannot be filled below " + std::to_string(Limit) + " free bytes");
    Bytes data(length - filler.RecordLength(0));
    ++fillerRound_;
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(fillerRound_ * 31 + i);
    if (!Put(filler, data)) return false;
  }
  return Fail("MainStore does not fill up");
}

void Bench::Restore(const std::vector<UINT8> &Image, const VariableMap &Values) {
  machine_->PowerCycle();
  machine_->DisarmPowerCut();
  machine_->Flash().WriteRaw(machine_->Flash().PhysicalBase(), Image.data(), Image.size());
  machine_->Flash().ClearOperations();
  machine_->Flash().ResetCounters();
  machine_->ClearViolations();
  Model = Values;
  Error.clear();
}

UINT64 Bench::MainBase() const { return machine_->NvBase(); }
UINT64 Bench::BackupBase() const { return machine_->BackupAreaBase().value_or(0); }
UINT64 Bench::AreaLength() const { return machine_->NvAreaLength(); }

// ---- Case names.

std::string CaseId::Text() const {
  std::string text = GeometryName + "/" + WorkloadName + "/" + (First ? CutText(*First) : "none");
  if (Second) text += "/" + CutText(*Second);
  return text;
}

std::optional<CaseId> CaseId::Parse(const std::string &Text) {
  std::vector<std::string> parts;
  std::stringstream in(Text);
  for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
  if (parts.size() < 3 || parts.size() > 4 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  CaseId id;
  id.GeometryName = parts[0];
  id.WorkloadName = parts[1];
  if (parts[2] != "none") {
    id.First = ParseCut(parts[2]);
    if (!id.First) return std::nullopt;
  }
  if (parts.size() == 4) {
    if (!id.First) return std::nullopt;
    id.Second = ParseCut(parts[3]);
    if (!id.Second) return std::nullopt;
  }
  return id;
}

std::string ReplayLine(const CaseId &Case) {
  return "replay: POWER_LOSS_CASE=" + Case.Text() + " " + ThisProgram() + " --gtest_filter='*/" +
         Case.GeometryName + "_" + Case.WorkloadName + "'";
}

std::vector<UINT64> TearSizes(UINT64 Length, bool Reduced) {
  std::vector<UINT64> sizes = {0};
  if (Reduced) {
    if (Length >= 2) sizes.push_back(Length / 2);
  } else {
    for (UINT64 s : {UINT64{1}, Length / 4, Length / 2, Length - 1}) {
      if (s > 0 && s < Length) sizes.push_back(s);
    }
  }
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

// ---- Explorer.

Explorer::Explorer(const Geometry &Shape, const Workload &Work, const sim::DriverImage &Driver)
    : geometry_(Shape), workload_(Work), bench_(Shape, Driver) {}

bool Explorer::Start() {
  if (!bench_.Ready()) {
    error_ = bench_.Error;
    return false;
  }
  if (workload_.Prepare && !workload_.Prepare(bench_)) {
    error_ = "preparing the workload failed: " + bench_.Error + "\n" + bench_.Machine().ViolationReport();
    return false;
  }
  bench_.PowerCycle();
  image_ = bench_.Machine().Flash().Image();
  prepared_ = bench_.Model;
  clean_ = Run(std::nullopt);
  if (!clean_.Failures.empty()) {
    error_ = "the workload fails without any power cut:";
    for (const std::string &f : clean_.Failures) error_ += "\n  " + f;
    error_ += "\n" + ReplayLine(Id(std::nullopt));
    return false;
  }
  return true;
}

CaseId Explorer::Id(const std::optional<Cut> &First, const std::optional<Cut> &Second) const {
  return CaseId{geometry_.Name, workload_.Name, First, Second};
}

std::string Explorer::DescribeOperation(const sim::FlashOperation &Op) const {
  std::string where = Hex(Op.Address);
  const UINT64 main = bench_.MainBase(), backup = bench_.BackupBase(), length = bench_.AreaLength();
  if (Op.Address >= main && Op.Address < main + length) {
    where = "MainStore+" + Hex(Op.Address - main);
  } else if (backup != 0 && Op.Address >= backup && Op.Address < backup + length) {
    where = "BackupArea+" + Hex(Op.Address - backup);
  }
  return std::string(Op.Kind == sim::FlashOperationKind::Program ? "program" : "erase") + " of " +
         std::to_string(Op.Length) + " bytes at " + where;
}

bool Explorer::RunSteps(const std::vector<Step> &Steps, CaseResult *Result, const Step **InFlight,
                        VariableMap *Before) {
  sim::Machine &m = bench_.Machine();
  VariableClient client(m);
  for (const Step &step : Steps) {
    *Before = bench_.Model;
    EFI_STATUS status = EFI_SUCCESS;
    switch (step.What) {
      case Step::Kind::Boot:
        m.PowerCycle();
        status = m.Boot(bench_.Driver());
        ForgetVolatile(&bench_.Model);
        break;
      case Step::Kind::Set:
        status = client.Set(step.Key, step.Attributes, step.Data);
        break;
      case Step::Kind::Delete:
        status = client.Delete(step.Key);
        break;
    }
    if (m.PowerLost()) {
      *InFlight = &step;
      Result->InFlight = step.Text();
      return true;
    }
    if (status != EFI_SUCCESS) {
      Result->Failures.push_back("step \"" + step.Text() + "\" answered " + StatusText(status) +
                                 " with the power on");
      return false;
    }
    if (step.What == Step::Kind::Set) bench_.Model[step.Key] = VariableValue{step.Attributes, step.Data};
    if (step.What == Step::Kind::Delete) bench_.Model.erase(step.Key);
    std::string difference;
    if (m.Mirror() != nullptr && !m.Mirror()->MatchesFlash(bench_.MainBase(), bench_.AreaLength(), &difference)) {
      Result->Failures.push_back("after step \"" + step.Text() + "\" the FlashMirror differs from MainStore: " +
                                 difference);
      return false;
    }
  }
  return true;
}

void Explorer::Check(const std::map<VariableKey, std::vector<std::optional<VariableValue>>> &Allowed,
                     const char *When, CaseResult *Result, VariableMap *Found) {
  VariableClient client(bench_.Machine());
  Found->clear();
  const std::string when = When;
  for (const auto &[key, options] : Allowed) {
    std::optional<VariableValue> value;
    const EFI_STATUS status = client.Get(key, &value);
    if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) {
      Result->Failures.push_back(when + ": GetVariable " + Describe(key) + " answered " + StatusText(status));
      continue;
    }
    if (std::find(options.begin(), options.end(), value) == options.end()) {
      Result->Failures.push_back(when + ": " + Describe(key) + " is " + Describe(value) + "; it must be " +
                                 Options(options));
    }
    if (value) (*Found)[key] = *value;
  }

  const Listing listing = client.List(4096);
  if (listing.Bounded) Result->Failures.push_back(when + ": GetNextVariableName does not end (4096 names)");
  if (listing.EndStatus != EFI_NOT_FOUND) {
    Result->Failures.push_back(when + ": GetNextVariableName ended with " + StatusText(listing.EndStatus));
  }
  std::set<VariableKey> listed;
  for (const VariableKey &key : listing.Keys) {
    if (!listed.insert(key).second) {
      Result->Failures.push_back(when + ": GetNextVariableName lists " + Describe(key) + " twice");
    } else if (Found->count(key) == 0) {
      std::optional<VariableValue> value;
      client.Get(key, &value);
      Result->Failures.push_back(when + ": GetNextVariableName lists " + Describe(key) + " (" + Describe(value) +
                                 "), which is not one of the variables");
    }
  }
  for (const auto &entry : *Found) {
    if (listed.count(entry.first) == 0) {
      Result->Failures.push_back(when + ": GetNextVariableName does not list " + Describe(entry.first));
    }
  }
}

CaseResult Explorer::Run(const std::optional<Cut> &First, const std::optional<Cut> &Second) {
  CaseResult result;
  sim::Machine &m = bench_.Machine();
  bench_.Restore(image_, prepared_);
  auto finish = [&]() -> CaseResult {
    for (const std::string &v : m.Violations()) result.Failures.push_back("violation: " + v);
    m.PowerCycle();
    m.DisarmPowerCut();
    return result;
  };

  if (workload_.Enter && !workload_.Enter(bench_)) {
    result.Failures.push_back("the set-up before the cut failed: " + bench_.Error);
    return finish();
  }
  const std::vector<Step> steps = workload_.Steps(bench_);
  m.Flash().ClearOperations();
  if (First) m.ArmPowerCut(First->Nth, First->Bytes);
  const Step *inFlight = nullptr;
  VariableMap before;
  const bool ran = RunSteps(steps, &result, &inFlight, &before);
  result.WorkloadOperations = m.Flash().Operations();
  if (!ran) return finish();
  if (First && inFlight == nullptr) {
    result.Failures.push_back("the power cut in operation " + std::to_string(First->Nth) +
                              " never struck: the workload has " + std::to_string(result.WorkloadOperations.size()) +
                              " operations");
    return finish();
  }
  m.DisarmPowerCut();

  // What each variable may hold now.
  std::map<VariableKey, std::vector<std::optional<VariableValue>>> allowed;
  const VariableMap &start = inFlight != nullptr ? before : bench_.Model;
  // (The reboot that follows loses every volatile variable.)
  for (const auto &[key, value] : start) allowed[key] = {Survivor(value)};
  if (inFlight != nullptr && inFlight->What != Step::Kind::Boot) {
    std::vector<std::optional<VariableValue>> &options = allowed[inFlight->Key];
    if (options.empty()) options.push_back(std::nullopt);
    if (inFlight->What == Step::Kind::Set) {
      options.push_back(Survivor(VariableValue{inFlight->Attributes, inFlight->Data}));
    } else {
      options.push_back(std::nullopt);
    }
  }

  // The boot after the power loss, perhaps itself cut short.
  m.PowerCycle();
  m.Flash().ClearOperations();
  if (Second) m.ArmPowerCut(Second->Nth, Second->Bytes);
  EFI_STATUS status = m.Boot(bench_.Driver());
  result.RecoveryOperations = m.Flash().Operations();
  if (Second) {
    if (!m.PowerLost()) {
      result.Failures.push_back("the second power cut in operation " + std::to_string(Second->Nth) +
                                " never struck: the recovery boot has " +
                                std::to_string(result.RecoveryOperations.size()) + " operations");
      return finish();
    }
    m.DisarmPowerCut();
    m.PowerCycle();
    status = m.Boot(bench_.Driver());
  }
  if (status != EFI_SUCCESS) {
    result.Failures.push_back("the start-up after the power loss answered " + StatusText(status));
    return finish();
  }
  std::string difference;
  if (m.Mirror() != nullptr && !m.Mirror()->MatchesFlash(bench_.MainBase(), bench_.AreaLength(), &difference)) {
    result.Failures.push_back("after the start-up the FlashMirror differs from MainStore: " + difference);
  }
  VariableMap found;
  Check(allowed, "after the power loss", &result, &found);

  // The store goes on working ...
  const VariableKey probe{u"AfterPowerLoss", kProbeGuid};
  const Bytes probeData = {0x50, 0x4C, 0x00, 0xFF, 0x11};
  status = VariableClient(m).Set(probe, NV_ATTRIBUTES, probeData);
  if (status != EFI_SUCCESS) {
    result.Failures.push_back("after the power loss, setting a new variable answered " + StatusText(status));
  } else {
    found[probe] = VariableValue{NV_ATTRIBUTES, probeData};
  }

  // ... and what the recovery chose is what the next boot finds.
  m.PowerCycle();
  status = m.Boot(bench_.Driver());
  if (status != EFI_SUCCESS) {
    result.Failures.push_back("the second start-up after the power loss answered " + StatusText(status));
    return finish();
  }
  std::map<VariableKey, std::vector<std::optional<VariableValue>>> same;
  for (const auto &entry : allowed) same[entry.first] = {std::nullopt};
  for (const auto &[key, value] : found) same[key] = {value};
  VariableMap again;
  Check(same, "after one more reboot", &result, &again);

  // The operating system's view: after ExitBootServices only the variables
  // with runtime access, with the same values.
  status = m.ExitBootServices();
  if (status != EFI_SUCCESS) {
    result.Failures.push_back("ExitBootServices answered " + StatusText(status));
    return finish();
  }
  std::map<VariableKey, std::vector<std::optional<VariableValue>>> runtime;
  for (const auto &entry : same) runtime[entry.first] = {std::nullopt};
  for (const auto &[key, value] : again) {
    if ((value.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) runtime[key] = {value};
  }
  VariableMap seen;
  Check(runtime, "after ExitBootServices", &result, &seen);
  m.PowerCycle();
  status = m.Boot(bench_.Driver());
  if (status != EFI_SUCCESS) {
    result.Failures.push_back("the third start-up after the power loss answered " + StatusText(status));
    return finish();
  }

  // No older copy of any variable is left behind to come back: once every
  // variable is deleted, none reads any value, now or after a reboot.
  VariableClient client(m);
  std::map<VariableKey, std::vector<std::optional<VariableValue>>> gone;
  for (const auto &entry : same) gone[entry.first] = {std::nullopt};
  for (const auto &[key, value] : again) {
    status = client.Delete(key);
    std::optional<VariableValue> left;
    if (status != EFI_SUCCESS) {
      result.Failures.push_back("deleting " + Describe(key) + " answered " + StatusText(status));
    } else if (client.Get(key, &left) != EFI_NOT_FOUND || left) {
      result.Failures.push_back("after deleting " + Describe(key) + " (" + Describe(value) + ") it reads " +
                                Describe(left));
    }
  }
  if (!result.Failures.empty()) return finish();
  VariableMap left;
  Check(gone, "after deleting every variable", &result, &left);
  m.PowerCycle();
  status = m.Boot(bench_.Driver());
  if (status != EFI_SUCCESS) {
    result.Failures.push_back("the start-up after deleting every variable answered " + StatusText(status));
    return finish();
  }
  Check(gone, "after deleting every variable and a reboot", &result, &left);
  return finish();
}

}  // namespace powerloss
