/*
 * Runs a workload of variable calls against a simulated flash part, breaks one flash operation by
 * a power cut or a device error, and checks which values the driver then answers. Explorer::Start
 * must come first: it prepares the flash image, keeps it with the expected values, and records a
 * trace of a run without faults. Run then either replays the workload with the cut armed or
 * rebuilds the torn flash from that trace, and both ways boot the driver again and end in the same
 * checks. RunDeviceError replays with an error armed instead. All of them share the one machine in
 * bench_, so each puts its own flash content there before it boots.
 */
#include "tests/power_loss/explorer.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "driver/base/driver_state.h"
#include "sim/components/flash_mirror.h"
#include "tests/support/auth_payloads.h"
#include "tests/support/fault_guarantee.h"

namespace powerloss {
namespace {

// Upper bound for one filler record; FillMainStoreBelow uses up a larger free space over several
// writes.
constexpr UINT64 kMaxRecordLength = 2048;
constexpr EFI_GUID kFillerGuid = {0x5E0B7C1A, 0x24D3, 0x4F8E, {0x9B, 0x61, 0x0C, 0x3A, 0xD2, 0x47, 0x18, 0xE5}};
// Shared by the probes AfterPowerLoss and AfterDeviceError. RunDeviceError can leave both in the
// store at once, so their names must stay different.
constexpr EFI_GUID kProbeGuid = {0x0F6C2B9D, 0x81A4, 0x4C37, {0xB2, 0x5E, 0x7D, 0x09, 0x14, 0x6A, 0xC3, 0x88}};

std::string Hex(UINT64 Value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIX64, Value);
  return text;
}

// Error codes are shown without their top bit, so EFI_DEVICE_ERROR reads "error 7" and not a long
// hexadecimal number.
std::string StatusText(EFI_STATUS Status) {
  return EFI_ERROR(Status) ? "error " + std::to_string(Status & ~EFI_ERROR_BIT) : Hex(Status);
}

// A prefix cut takes the short form: operation 3 torn after 16 bytes is "3:16". Other models add
// their name and seed, since the seed is needed to get the same damage again. ParseCut reads both
// forms back.
std::string CutText(const Cut &C) {
  std::string text = std::to_string(C.Nth) + ":" + std::to_string(C.Bytes);
  if (C.Model != sim::CutModel::Prefix)
    text += std::string(":") + sim::CutModelName(C.Model) + ":" + std::to_string(C.Seed);
  return text;
}

std::vector<std::string> Fields(const std::string &Text) {
  std::vector<std::string> fields;
  std::stringstream in(Text);
  for (std::string field; std::getline(in, field, ':');) fields.push_back(field);
  // getline yields no field after a final colon. Adding the empty one turns "1:2:" into three
  // fields, which ParseCut refuses, where it would otherwise pass as "1:2".
  if (!Text.empty() && Text.back() == ':') fields.push_back("");
  return fields;
}

// Takes digits alone, because strtoull by itself would also accept blanks and a sign. On false
// *Value is untouched; a number beyond 64 bits comes out as the largest UINT64.
bool Number(const std::string &Text, UINT64 *Value) {
  if (Text.empty() || Text.find_first_not_of("0123456789") != std::string::npos) return false;
  *Value = std::strtoull(Text.c_str(), nullptr, 10);
  return true;
}

// Operations are counted from 1, so an Nth of 0 is refused. The text has two fields for a prefix
// cut and four for the other models.
std::optional<Cut> ParseCut(const std::string &Text) {
  const std::vector<std::string> f = Fields(Text);
  Cut cut;
  if ((f.size() != 2 && f.size() != 4) || !Number(f[0], &cut.Nth) || cut.Nth == 0 || !Number(f[1], &cut.Bytes)) {
    return std::nullopt;
  }
  // A prefix cut spelled out with its model name is refused: CutText never writes that form, so a
  // cut keeps one name.
  if (f.size() == 4 &&
      (!sim::ParseCutModel(f[2], &cut.Model) || cut.Model == sim::CutModel::Prefix || !Number(f[3], &cut.Seed))) {
    return std::nullopt;
  }
  return cut;
}

std::string FaultText(const Fault &F) {
  return "error:" + std::to_string(F.Nth) + ":" + sim::ErrorEffectName(F.Effect) + ":" + std::to_string(F.Bytes) + ":" +
         (F.Permanent ? "permanent" : "transient");
}

// Expects the whole part of the case name with its leading "error", five fields in all, as
// FaultText writes them. The byte count must be there even for effects that FaultText prints with
// 0.
std::optional<Fault> ParseFault(const std::string &Text) {
  const std::vector<std::string> f = Fields(Text);
  Fault fault;
  if (f.size() != 5 || f[0] != "error" || !Number(f[1], &fault.Nth) || fault.Nth == 0 ||
      !sim::ParseErrorEffect(f[2], &fault.Effect) || !Number(f[3], &fault.Bytes) ||
      (f[4] != "transient" && f[4] != "permanent")) {
    return std::nullopt;
  }
  fault.Permanent = f[4] == "permanent";
  return fault;
}

std::string ThisProgram() {
  char path[4096];
  // readlink does not end the text with a zero; one byte of the buffer is held back for the
  // terminator set below.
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

sim::PowerCut ToPowerCut(const Cut &C) { return sim::PowerCut{C.Nth, C.Bytes, C.Model, C.Seed}; }

// Answers the first difference between two operation lists, or an empty text when they agree. The
// lengths are compared first, so the loop can index both lists. Operations are numbered from 1,
// like Cut::Nth.
std::string Operations(const std::vector<sim::FlashOperation> &A, const std::vector<sim::FlashOperation> &B) {
  if (A.size() != B.size()) return std::to_string(A.size()) + " against " + std::to_string(B.size()) + " operations";
  for (size_t i = 0; i < A.size(); ++i) {
    const sim::FlashOperation &a = A[i], &b = B[i];
    if (a.Kind != b.Kind || a.Address != b.Address || a.Length != b.Length || a.Applied != b.Applied ||
        a.PowerFailed != b.PowerFailed || a.Data != b.Data || a.DeviceFailed != b.DeviceFailed) {
      return "operation " + std::to_string(i + 1) + " differs";
    }
  }
  return "";
}

// A Delete step's call: a plain delete, or its signed empty write.
EFI_STATUS DeleteBy(VariableClient &Client, const Step &Delete) {
  if (Delete.Payload.empty()) return Client.Delete(Delete.Key);
  return Client.Set(Delete.Key, Delete.Attributes, Delete.Payload);
}

// erase answers the next entry, so the loop steps forward itself only when it keeps one; advancing
// an erased iterator would be undefined.
void ForgetVolatile(VariableMap *Values) {
  for (auto it = Values->begin(); it != Values->end();) {
    it = Survivor(it->second) ? std::next(it) : Values->erase(it);
  }
}

}  // namespace

std::string Step::Text() const {
  switch (What) {
    case Kind::Boot: return "boot";
    case Kind::Set:
      // A payload marks an authenticated step and is tested before Append, because the sizes
      // differ in meaning: here the payload passed and the Data aimed at, below just the bytes
      // appended.
      if (!Payload.empty()) {
        return std::string(Append ? "authenticated append to " : "authenticated write of ") + Describe(Key) + ", " +
               std::to_string(Payload.size()) + " bytes, to " + std::to_string(Data.size()) + " bytes";
      }
      if (Append) return "append " + std::to_string(Appended.size()) + " bytes to " + Describe(Key);
      return "set " + Describe(Key) + " to " + std::to_string(Data.size()) + " bytes";
    case Kind::Delete: return std::string(Payload.empty() ? "delete " : "signed delete of ") + Describe(Key);
  }
  return "?";
}

// Compares two results of one case, such as those of the two engines, and answers the first
// difference or an empty text. Failures come first and flash images last, so the message names the
// most telling difference.
std::string ResultDifference(const CaseResult &A, const CaseResult &B) {
  if (A.Failures != B.Failures) {
    auto text = [](const std::vector<std::string> &Failures) {
      std::string all;
      for (const std::string &f : Failures) all += "\n    " + f;
      return Failures.empty() ? std::string(" none") : all;
    };
    return "failures:" + text(A.Failures) + "\n  against:" + text(B.Failures);
  }
  if (std::string d = Operations(A.WorkloadOperations, B.WorkloadOperations); !d.empty()) return "workload: " + d;
  if (std::string d = Operations(A.RecoveryOperations, B.RecoveryOperations); !d.empty()) return "recovery boot: " + d;
  if (A.InFlight != B.InFlight) return "step in flight: \"" + A.InFlight + "\" against \"" + B.InFlight + "\"";
  if (A.OutsideGuarantee != B.OutsideGuarantee)
    return "outside the guarantee: \"" + A.OutsideGuarantee + "\" against \"" + B.OutsideGuarantee + "\"";
  auto image = [](const std::vector<UINT8> &X, const std::vector<UINT8> &Y) -> std::string {
    // The lengths must agree before std::mismatch runs, because it is given the end of X alone and
    // would read past a shorter Y.
    if (X.size() != Y.size()) return std::to_string(X.size()) + " against " + std::to_string(Y.size()) + " bytes";
    const auto at = std::mismatch(X.begin(), X.end(), Y.begin());
    return at.first == X.end() ? "" : "byte " + Hex(static_cast<UINT64>(at.first - X.begin())) + " differs";
  };
  if (std::string d = image(A.FlashAfterCut, B.FlashAfterCut); !d.empty()) return "flash after the cut: " + d;
  if (std::string d = image(A.FlashAfterSecondCut, B.FlashAfterSecondCut); !d.empty()) {
    return "flash after the second cut: " + d;
  }
  return "";
}

// A case being replayed counts as a full sweep: it may belong to a workload marked FullSweepOnly,
// and AllCases would otherwise not register the test that the replay line names.
bool FullSweepOrOneCase() {
  const char *mode = std::getenv("POWER_LOSS_SWEEP");
  return (mode != nullptr && std::string(mode) == "full") || std::getenv("POWER_LOSS_CASE") != nullptr;
}

// An unset variable and any text other than "replay" both choose Rebuild.
Engine EngineFromEnvironment() {
  const char *way = std::getenv("POWER_LOSS_ENGINE");
  return way != nullptr && std::string(way) == "replay" ? Engine::Replay : Engine::Rebuild;
}

// ---- Bench.

Bench::Bench(const Geometry &Shape, const sim::DriverImage &Driver) : geometry_(Shape), driver_(Driver) {
  // A constructor cannot answer failure, so the reason stays in Error and Explorer::Start looks at
  // Ready() before it uses the machine.
  std::string error;
  machine_ = sim::Machine::Create(geometry_.Description, &error);
  if (machine_ == nullptr) Error = "cannot build the machine: " + error;
}

Bench::~Bench() = default;

// Keeps the first message, since later failures tend to follow from it, and answers false so that
// callers can return its result directly.
bool Bench::Fail(const std::string &What) {
  if (Error.empty()) Error = What;
  return false;
}

bool Bench::Boot() {
  const EFI_STATUS status = machine_->Boot(driver_);
  // Compares with EFI_SUCCESS and not with EFI_ERROR, so a start-up that answers a warning fails
  // as well.
  if (status != EFI_SUCCESS) return Fail("the start-up answered " + StatusText(status));
  return true;
}

// Leaves Model as it is; dropping the volatile values is up to the code that runs a Boot step,
// through ForgetVolatile.
void Bench::PowerCycle() { machine_->PowerCycle(); }

bool Bench::Put(const VariableKey &Key, const Bytes &Data, UINT32 Attributes) {
  const EFI_STATUS status = VariableClient(*machine_).Set(Key, Attributes, Data);
  if (status != EFI_SUCCESS) return Fail("setting " + Describe(Key) + " answered " + StatusText(status));
  // Model changes after the driver answered success and not before, so it stays the list of values
  // the driver has confirmed.
  Model[Key] = VariableValue{Attributes, Data};
  return true;
}

bool Bench::Remove(const VariableKey &Key) {
  const EFI_STATUS status = VariableClient(*machine_).Delete(Key);
  if (status != EFI_SUCCESS) return Fail("deleting " + Describe(Key) + " answered " + StatusText(status));
  Model.erase(Key);
  return true;
}

// Reads the running driver's own state and takes everything behind NvLastOffset as free. Without a
// state it answers 0, which FillMainStoreBelow would take for a full store, so the driver must be
// booted first.
UINT64 Bench::FreeBytes() const {
  const DriverState *state = gModule.State;
  if (state == nullptr) return 0;
  const UINT64 size = static_cast<UINT32>(state->NvAreaLength);
  // The comparison keeps the unsigned subtraction from wrapping to a huge free size when the
  // offset lies at or past the end.
  return state->NvLastOffset < size ? size - state->NvLastOffset : 0;
}

// Writes one variable again and again until fewer than Limit bytes are free. With a Limit of 100,
// 5000 bytes free and records taking exactly their length, two records of 2048 leave 904; the
// third takes 904 - 100 + 1 = 805 and leaves 99.
bool Bench::FillMainStoreBelow(UINT64 Limit) {
  const VariableKey filler{u"Filler", kFillerGuid};
  const UINT64 shortest = filler.RecordLength(1);
  // The bound ends the loop when the free space never drops below Limit, for instance because the
  // driver keeps winning space back.
  for (int round = 0; round < 10000; ++round) {
    const UINT64 free = FreeBytes();
    if (free < Limit) return true;
    // A record that leaves Limit - 1 bytes, or the longest one there is.
    const UINT64 length = std::min(kMaxRecordLength, std::max(shortest, free - Limit + 1));
    // With a Limit of at least 1, the length exceeds the free space only when not even the
    // shortest filler record fits.
    if (length > free) return Fail("MainStore cannot be filled below " + std::to_string(Limit) + " free bytes");
    Bytes data(length - filler.RecordLength(0));
    // The round number goes into the data: at the same position, two successive fillers differ by
    // 31 modulo 256, so a write never repeats the value just stored.
    ++fillerRound_;
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(fillerRound_ * 31 + i);
    if (!Put(filler, data)) return false;
  }
  return Fail("MainStore does not fill up");
}

// Puts the part and the expected values back to a known start, with the driver not running. The
// log, the counters and the violations are cleared after the raw write, so nothing done here shows
// up in the case. The filler round comes back too: a workload that fills the store in its set-up
// must write the same bytes on each run, or the recorded trace would not fit.
void Bench::Restore(const std::vector<UINT8> &Image, const VariableMap &Values, UINT32 FillerRounds) {
  fillerRound_ = FillerRounds;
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
// 0 stands for a geometry without a backup area; DescribeOperation tests for it before it compares
// addresses.
UINT64 Bench::BackupBase() const { return machine_->BackupAreaBase().value_or(0); }
UINT64 Bench::AreaLength() const { return machine_->NvAreaLength(); }

// ---- Case names.

std::string CaseId::Text() const {
  if (Error) return GeometryName + "/" + WorkloadName + "/" + FaultText(*Error);
  // "none" holds the place of a missing first cut, so a name has at least three parts. A cut at
  // 3:16 followed by one at 1:0 in the recovery boot ends in "/3:16/1:0".
  std::string text = GeometryName + "/" + WorkloadName + "/" + (First ? CutText(*First) : "none");
  if (Second) text += "/" + CutText(*Second);
  return text;
}

// Reads back what CaseId::Text writes. It checks form alone: whether the geometry and workload
// exist, or the operation is ever reached, shows when the case runs.
std::optional<CaseId> CaseId::Parse(const std::string &Text) {
  std::vector<std::string> parts;
  std::stringstream in(Text);
  for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
  if (parts.size() < 3 || parts.size() > 4 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  CaseId id;
  id.GeometryName = parts[0];
  id.WorkloadName = parts[1];
  if (parts[2].rfind("error:", 0) == 0) {
    id.Error = ParseFault(parts[2]);
    // An error case has no second fault, so a fourth part makes the name invalid.
    if (!id.Error || parts.size() != 3) return std::nullopt;
    return id;
  }
  if (parts[2] != "none") {
    id.First = ParseCut(parts[2]);
    if (!id.First) return std::nullopt;
  }
  if (parts.size() == 4) {
    // The second cut strikes the boot that recovers from the first one, so it cannot follow
    // "none".
    if (!id.First) return std::nullopt;
    id.Second = ParseCut(parts[3]);
    if (!id.Second) return std::nullopt;
  }
  return id;
}

// Builds a shell line that runs this one case. The filter picks the test by fault type and by the
// <geometry>_<workload> suffix given to the parameterised tests; the quotes keep the shell from
// expanding its stars.
std::string ReplayLine(const CaseId &Case) {
  return "replay: POWER_LOSS_CASE=" + Case.Text() + " " + ThisProgram() + " --gtest_filter='" +
         (Case.Error ? "*DeviceError" : "*Sweep") + "*/" + Case.GeometryName + "_" + Case.WorkloadName + "'";
}

// Lists the cuts to try in one operation, whose Length must be at least 1. A full sweep of an
// 8-byte program as operation 5 gets prefix cuts at 0, 1, 2, 4 and 7 bytes, twelve out-of-order
// cuts (1, 4 and 7 bytes, four seeds each), and up to nine partial-bit cuts.
std::vector<Cut> CutsUnderEveryModel(UINT64 Nth, const sim::FlashOperation &Op, bool Reduced) {
  using sim::CutModel;
  std::vector<Cut> cuts;
  const UINT64 length = Op.Length;
  const bool erase = Op.Kind == sim::FlashOperationKind::Erase;
  for (UINT64 bytes : TearSizes(length, Reduced)) cuts.push_back(Cut{Nth, bytes});
  // Seeds differ from operation to operation, so that a sweep sees many
  // patterns; each is in the case's name.
  const UINT64 seeds = Reduced ? 1 : 4;
  // Operation 5 gets seeds from 500 up. The loops below stay far under 100 values of k, so two
  // operations never share a seed.
  auto seed = [Nth](UINT64 k) { return Nth * 100 + k; };
  // With a single byte there is no order to vary: it is either applied or not, and the prefix cuts
  // deal with that.
  if (length >= 2) {
    std::vector<UINT64> counts = {1, length - 1};
    if (!Reduced) counts.push_back(length / 2);
    std::sort(counts.begin(), counts.end());
    // Short operations give the same count more than once: for a length of 2, the values 1, length
    // - 1 and length / 2 are all 1, and one is kept.
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    for (UINT64 count : counts) {
      for (UINT64 k = 0; k < seeds; ++k) cuts.push_back(Cut{Nth, count, CutModel::OutOfOrder, seed(k)});
    }
  }
  // Partial bits: at the first, middle and last byte, where that byte
  // changes more than one bit (a program from erased flash: the zero bits of
  // its data; an erase: taken to change many).
  std::vector<UINT64> positions = {0, length / 2, length - 1};
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  for (UINT64 at : positions) {
    // Counts the bits that programming would clear. 0xFE clears one bit, which leaves no state
    // between untouched and done, so it is skipped; 0xFC clears two and is used.
    if (!erase && (at >= Op.Data.size() || __builtin_popcount(static_cast<UINT8>(~Op.Data[at])) < 2)) continue;
    for (UINT64 k = 0; k < (Reduced ? 1 : 3); ++k) cuts.push_back(Cut{Nth, at, CutModel::PartialBits, seed(k)});
  }
  if (erase) {
    for (UINT64 k = 0; k < (Reduced ? 2 : 12); ++k) cuts.push_back(Cut{Nth, 0, CutModel::EraseGarbage, seed(k)});
    // This model gets a single cut with seed 0, where the garbage model above takes several
    // patterns.
    cuts.push_back(Cut{Nth, 0, CutModel::EraseZero, 0});
  }
  return cuts;
}

// Answers the sorted byte counts after which an operation may stop, from 0 up to less than Length.
// For a Length of 4 the full list is 0, 1, 2, 3, and for a Length of 1 it is just 0.
std::vector<UINT64> TearSizes(UINT64 Length, bool Reduced) {
  std::vector<UINT64> sizes = {0};
  if (Reduced) {
    if (Length >= 2) sizes.push_back(Length / 2);
  } else {
    for (UINT64 s : {UINT64{1}, Length / 4, Length / 2, Length - 1}) {
      // Drops the zeros that dividing a short length gives, and the full length. For a Length of
      // 0, Length - 1 wraps to a huge value and is dropped here too.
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

// Must succeed before a case is run: it fills image_, prepared_ and preparedFills_, from which
// each replay starts, and clean_ and trace_, from which Rebuild works.
bool Explorer::Start() {
  if (!bench_.Ready()) {
    error_ = bench_.Error;
    return false;
  }
  if (workload_.Prepare && !workload_.Prepare(bench_)) {
    error_ = "preparing the workload failed: " + bench_.Error + "\n" + bench_.Machine().ViolationReport();
    return false;
  }
  // The power goes off before the image is taken, so a case starts from flash content alone, with
  // no driver state carried over.
  bench_.PowerCycle();
  image_ = bench_.Machine().Flash().Image();
  prepared_ = bench_.Model;
  preparedFills_ = bench_.FillerRounds();
  trace_ = Trace{};
  // The run without a cut does double duty: it goes through the same recovery and checks as a cut
  // case, and it records the trace. If it fails, later failures could not be blamed on a cut, so
  // Start gives up.
  clean_ = Replay(std::nullopt, std::nullopt, &trace_);
  if (!clean_.Failures.empty()) {
    error_ = "the workload fails without any power cut:";
    for (const std::string &f : clean_.Failures) error_ += "\n  " + f;
    error_ += "\n" + ReplayLine(Id(std::nullopt));
    return false;
  }
  return true;
}

CaseId Explorer::Id(const std::optional<Cut> &First, const std::optional<Cut> &Second) const {
  return CaseId{geometry_.Name, workload_.Name, First, Second, std::nullopt};
}

// Addresses inside an area are given as offsets from its base, which makes messages comparable
// between geometries; others stay absolute.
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

// Judges the flash as it stands at the moment of the call, so it must run after the operation was
// torn and before the next boot changes the part. An empty text means the guarantee holds.
std::string Explorer::GuaranteeBroken(const sim::FlashOperation &Op) const {
  if (!TornEraseKeptHeader(bench_.Machine().Flash(), Op, {bench_.MainBase(), bench_.BackupBase()})) return "";
  return "the torn " + DescribeOperation(Op) + " left the area's header whole above bytes it changed";
}

// Answers true when the steps ran through and also when the power went off; *InFlight is set in
// the second case alone. False means a failure was added to Result. *Before ends up with the
// values from just before the last step begun, which AllowedAfter needs after a cut.
bool Explorer::RunSteps(const std::vector<Step> &Steps, CaseResult *Result, const Step **InFlight, VariableMap *Before,
                        Trace *Record) {
  sim::Machine &m = bench_.Machine();
  VariableClient client(m);
  for (const Step &step : Steps) {
    *Before = bench_.Model;
    if (Record != nullptr) Record->Before.push_back(bench_.Model);
    EFI_STATUS status = EFI_SUCCESS;
    switch (step.What) {
      case Step::Kind::Boot:
        m.PowerCycle();
        status = m.Boot(bench_.Driver());
        ForgetVolatile(&bench_.Model);
        break;
      case Step::Kind::Set: status = client.Set(step.Key, step.CallAttributes(), step.CallData()); break;
      case Step::Kind::Delete: status = DeleteBy(client, step); break;
    }
    // Tested before the status, because what a call answers after the power went off says nothing
    // about the driver.
    if (m.PowerLost()) {
      *InFlight = &step;
      Result->InFlight = step.Text();
      return true;
    }
    if (status != EFI_SUCCESS) {
      Result->Failures.push_back("step \"" + step.Text() + "\" answered " + StatusText(status) + " with the power on");
      return false;
    }
    // The expected values follow the driver's success, so at a cut Model does not yet hold what
    // the torn step was writing.
    if (step.What == Step::Kind::Set) bench_.Model[step.Key] = step.Value();
    if (step.What == Step::Kind::Delete) bench_.Model.erase(step.Key);
    // A running total of operations. Totals of 4, 4 and 9 mean that the second step touched no
    // flash and that operation 5 belongs to the third; Rebuild finds a torn operation's step this
    // way.
    if (Record != nullptr) Record->StepEnd.push_back(m.Flash().Operations().size());
    std::string difference;
    if (m.Mirror() != nullptr && !m.Mirror()->MatchesFlash(bench_.MainBase(), bench_.AreaLength(), &difference)) {
      Result->Failures.push_back("after step \"" + step.Text() +
                                 "\" the FlashMirror differs from MainStore: " + difference);
      return false;
    }
  }
  return true;
}

// Reads each key of Allowed and compares it with its options, where an empty optional means "not
// found", then holds the listing against what was read. Found gets the values actually read, wrong
// ones too. The driver must be running.
void Explorer::Check(const std::map<VariableKey, std::vector<std::optional<VariableValue>>> &Allowed, const char *When,
                     CaseResult *Result, VariableMap *Found) {
  VariableClient client(bench_.Machine());
  Found->clear();
  const std::string when = When;
  for (const auto &[key, options] : Allowed) {
    std::optional<VariableValue> value;
    const EFI_STATUS status = client.Get(key, &value);
    if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) {
      Result->Failures.push_back(when + ": GetVariable " + Describe(key) + " answered " + StatusText(status));
      // A key that cannot be read stays out of Found, so the listing check reports it as well if
      // the driver still lists it.
      continue;
    }
    // The value goes in by pointer ahead of the comparison, so whatever the call sets in it counts
    // in the comparison and in Found.
    if (value && !authpayloads::TakeTimeStamp(bench_.Machine(), key, &*value)) {
      Result->Failures.push_back(when + ": " + Describe(key) + " reads " + Describe(value) +
                                 ", but its live record in MainStore holds another value");
    }
    if (std::find(options.begin(), options.end(), value) == options.end()) {
      Result->Failures.push_back(when + ": " + Describe(key) + " is " + Describe(value) + "; it must be " +
                                 Options(options));
    }
    if (value) (*Found)[key] = *value;
  }

  const Listing listing = client.List();
  if (listing.Bounded) {
    Result->Failures.push_back(when + ": GetNextVariableName does not end (" +
                               std::to_string(testsupport::kListingBound) + " names)");
  }
  // GetNextVariableName tells the end of the list by EFI_NOT_FOUND, so any other last status means
  // the walk broke off.
  if (listing.EndStatus != EFI_NOT_FOUND) {
    Result->Failures.push_back(when + ": GetNextVariableName ended with " + StatusText(listing.EndStatus));
  }
  std::set<VariableKey> listed;
  for (const VariableKey &key : listing.Keys) {
    if (!listed.insert(key).second) {
      // Reached for a key that Allowed does not have and for one that is listed although
      // GetVariable did not find it.
      Result->Failures.push_back(when + ": GetNextVariableName lists " + Describe(key) + " twice");
    } else if (Found->count(key) == 0) {
      std::optional<VariableValue> value;
      client.Get(key, &value);
      Result->Failures.push_back(when + ": GetNextVariableName lists " + Describe(key) + " (" + Describe(value) +
                                 "), which is not one of the variables");
    }
  }
  // The other direction: a variable that can be read must also be listed.
  for (const auto &entry : *Found) {
    if (listed.count(entry.first) == 0) {
      Result->Failures.push_back(when + ": GetNextVariableName does not list " + Describe(entry.first));
    }
  }
}

// Runs a case from the prepared image on the real call path: set-up, steps up to the cut, recovery
// boot with an optional second cut, checks. Record is given for the run without cuts and receives
// what Rebuild needs.
CaseResult Explorer::Replay(const std::optional<Cut> &First, const std::optional<Cut> &Second, Trace *Record) {
  CaseResult result;
  sim::Machine &m = bench_.Machine();
  bench_.Restore(image_, prepared_, preparedFills_);
  // Each way out goes through here, so violations are reported even when a case stops early, and
  // the machine is left off and disarmed for the next one.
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
  // The set-up's operations are dropped, so the first operation of the steps is number 1 in the
  // log and in StepEnd.
  m.Flash().ClearOperations();
  if (Record != nullptr) {
    // The flash after the set-up and before the first step: the base on which Rebuild applies the
    // recorded operations.
    Record->Entered = m.Flash().Image();
    Record->Steps = steps;
  }
  if (First) m.ArmPowerCut(sim::PowerCut{First->Nth, First->Bytes, First->Model, First->Seed});
  const Step *inFlight = nullptr;
  VariableMap before;
  const bool ran = RunSteps(steps, &result, &inFlight, &before, Record);
  result.WorkloadOperations = m.Flash().Operations();
  if (m.PowerLost()) result.FlashAfterCut = m.Flash().Image();
  if (!ran) return finish();
  // A cut beyond the last operation counts as a failure; otherwise a stale case name would pass
  // without having tested anything.
  if (First && inFlight == nullptr) {
    result.Failures.push_back("the power cut in operation " + std::to_string(First->Nth) +
                              " never struck: the workload has " + std::to_string(result.WorkloadOperations.size()) +
                              " operations");
    return finish();
  }
  m.DisarmPowerCut();
  // The power went off in the last logged operation, so that is the torn one.
  if (First && !result.WorkloadOperations.empty()) {
    result.OutsideGuarantee = GuaranteeBroken(result.WorkloadOperations.back());
  }

  // What each variable may hold now.
  const Allowance allowed = AllowedAfter(inFlight != nullptr ? before : bench_.Model, inFlight);

  // The boot after the power loss, perhaps itself cut short.
  m.PowerCycle();
  // The log starts again, so the second cut's number counts from the first operation of the
  // recovery boot.
  m.Flash().ClearOperations();
  if (Second) m.ArmPowerCut(sim::PowerCut{Second->Nth, Second->Bytes, Second->Model, Second->Seed});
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
    // A breach by the first cut is kept, since it already puts the case outside the guarantee.
    if (result.OutsideGuarantee.empty() && !result.RecoveryOperations.empty()) {
      result.OutsideGuarantee = GuaranteeBroken(result.RecoveryOperations.back());
    }
    result.FlashAfterSecondCut = m.Flash().Image();
    m.PowerCycle();
    // This boot gets no cut: it must recover from the cut workload and the cut recovery together.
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
  CheckAfterRecovery(allowed, &result);
  return finish();
}

// Lists what each variable may read after the reboot. A variable no step was touching has one
// option. A torn write allows old or new, a torn delete old or nothing, and the torn write of a
// new variable nothing or new.
Explorer::Allowance Explorer::AllowedAfter(const VariableMap &Start, const Step *InFlight) {
  Allowance allowed;
  // (The reboot that follows loses every volatile variable.)
  for (const auto &[key, value] : Start) allowed[key] = {Survivor(value)};
  // A start-up changes no variable's value, so a cut during one adds no option.
  if (InFlight != nullptr && InFlight->What != Step::Kind::Boot) {
    std::vector<std::optional<VariableValue>> &options = allowed[InFlight->Key];
    // The lookup above makes an empty list for a variable that did not exist before the step; its
    // old state is "not found".
    if (options.empty()) options.push_back(std::nullopt);
    if (InFlight->What == Step::Kind::Set) {
      options.push_back(Survivor(InFlight->Value()));
    } else {
      options.push_back(std::nullopt);
    }
  }
  return allowed;
}

CaseResult Explorer::Run(const std::optional<Cut> &First, const std::optional<Cut> &Second) {
  return Run(engine_, First, Second);
}

// A StepEnd shorter than Steps comes from a run that stopped midway. Rebuild searches StepEnd for
// the torn step, so such a trace goes to Replay.
CaseResult Explorer::Run(Engine Way, const std::optional<Cut> &First, const std::optional<Cut> &Second) {
  // Without a cut there is nothing to rebuild; and without the workload's
  // run (Start) nothing to rebuild from.
  if (Way == Engine::Replay || !First || trace_.Steps.empty() || trace_.StepEnd.size() != trace_.Steps.size()) {
    return Replay(First, Second);
  }
  return Rebuild(*First, Second);
}

// Boots and checks the flash the machine holds now, which must be the one State was computed from,
// and remembers the verdict. The step index is part of the key because the same flash may be right
// after one step and wrong after another. When the verdict is known the machine is not touched;
// otherwise the checks leave the flash changed.
const Explorer::Checked &Explorer::Recover(size_t StepIndex, const Allowance &Allowed,
                                           const std::pair<UINT64, UINT64> &State, bool KeepOperations, bool *Known) {
  const std::tuple<size_t, UINT64, UINT64> key{StepIndex, State.first, State.second};
  const auto known = checked_.find(key);
  *Known = known != checked_.end() && (!KeepOperations || known->second.Recovery);
  // An entry stored without its operations does not serve a caller that wants them: the boot then
  // runs again and replaces the entry.
  if (*Known) return known->second;
  sim::Machine &m = bench_.Machine();
  CaseResult result;
  Checked checked;
  m.PowerCycle();
  m.DisarmPowerCut();
  m.ClearViolations();
  m.Flash().ClearOperations();
  const EFI_STATUS status = m.Boot(bench_.Driver());
  // Copied before the checks, whose writes and reboots use the same flash log.
  const std::vector<sim::FlashOperation> recovery = m.Flash().Operations();
  // Taken between the boot and the checks, so it tells the recovery's own violations from those
  // the checks cause. Rebuild needs that to decide about a second cut.
  checked.RecoveryViolated = !m.Violations().empty();
  if (status != EFI_SUCCESS) {
    result.Failures.push_back("the start-up after the power loss answered " + StatusText(status));
  } else {
    std::string difference;
    if (m.Mirror() != nullptr && !m.Mirror()->MatchesFlash(bench_.MainBase(), bench_.AreaLength(), &difference)) {
      result.Failures.push_back("after the start-up the FlashMirror differs from MainStore: " + difference);
    }
    CheckAfterRecovery(Allowed, &result);
  }
  for (const std::string &v : m.Violations()) result.Failures.push_back("violation: " + v);
  m.PowerCycle();
  checked.Failures = std::move(result.Failures);
  if (KeepOperations) {
    // Many states recover the same way: they share one copy.
    std::pair<UINT64, UINT64> sequence{0x5EC0, recovery.size()};
    // Each operation's data, kind, address and length are digested on top of the digest so far, so
    // two recoveries share a copy when the same operations come in the same order.
    for (const sim::FlashOperation &op : recovery) {
      const UINT64 head[3] = {static_cast<UINT64>(op.Kind), op.Address, op.Length};
      const std::pair<UINT64, UINT64> part =
          sim::DigestBytes(head, sizeof head, sim::DigestBytes(op.Data.data(), op.Data.size(), sequence));
      sequence = part;
    }
    std::shared_ptr<const std::vector<sim::FlashOperation>> &shared = recoveries_[sequence];
    // A new map slot holds a null pointer, filled once. Equal recoveries then have the same
    // pointer, which Rebuild compares in place of the lists.
    if (!shared) shared = std::make_shared<const std::vector<sim::FlashOperation>>(recovery);
    checked.Recovery = shared;
  }
  return checked_[key] = std::move(checked);
}

// Gets the result Replay would give without running the driver up to the cut: it applies the
// recorded operations to the recorded flash, tears the chosen one, and boots from there. Cases
// with violations it cannot place are handed to Replay.
CaseResult Explorer::Rebuild(const Cut &First, const std::optional<Cut> &Second) {
  sim::Machine &m = bench_.Machine();
  const std::vector<sim::FlashOperation> &operations = clean_.WorkloadOperations;
  // Counts the cases that come in here, including those that end in Replay further down.
  ++rebuilt_;
  if (First.Nth == 0 || First.Nth > operations.size()) {
    // The replay runs the whole workload with the cut armed, as the run
    // without one did.
    CaseResult result;
    result.WorkloadOperations = operations;
    // Uses the same words as Replay, because ResultDifference compares failure texts.
    result.Failures.push_back("the power cut in operation " + std::to_string(First.Nth) +
                              " never struck: the workload has " + std::to_string(operations.size()) + " operations");
    return result;
  }

  // The first cut. The sweep runs the second cuts after a first one in a
  // row: the first cut's flash is built once for them.
  FirstCut &cut = lastFirst_;
  const bool built = !cut.Valid || cut.Cut.Nth != First.Nth || cut.Cut.Bytes != First.Bytes ||
                     cut.Cut.Model != First.Model || cut.Cut.Seed != First.Seed;
  if (built) {
    // Cleared first and set again as the last step, so the early return to Replay below leaves no
    // half-filled cut to be reused.
    cut.Valid = false;
    size_t step = 0;
    while (trace_.StepEnd[step] < First.Nth) ++step;
    // Built once and used for the later first cuts too, since the recorded workload does not
    // change between cases.
    if (!workloadFlash_.Ready()) {
      workloadFlash_ =
          sim::FlashRebuild(trace_.Entered, std::make_shared<const std::vector<sim::FlashOperation>>(operations),
                            m.Flash().PhysicalBase());
    }
    const sim::FlashOperation torn = workloadFlash_.TearInto(m, ToPowerCut(First), /*forget=*/true);
    // A violation in the torn operation itself: the run without a cut had
    // none in it, so this cannot happen; should it, the replay says what.
    if (!m.Violations().empty()) return Replay(First, Second);
    cut.Result = CaseResult{};
    // For a cut in operation 5 the log is operations 1 to 4 as recorded, followed by the torn one,
    // just as a replay would have logged it.
    cut.Result.WorkloadOperations.assign(operations.begin(), operations.begin() + static_cast<long>(First.Nth - 1));
    cut.Result.WorkloadOperations.push_back(torn);
    cut.Result.InFlight = trace_.Steps[step].Text();
    cut.Result.OutsideGuarantee = GuaranteeBroken(torn);
    cut.Result.FlashAfterCut = m.Flash().Image();
    cut.State = sim::DigestBytes(cut.Result.FlashAfterCut.data(), cut.Result.FlashAfterCut.size());
    cut.Allowed = AllowedAfter(trace_.Before[step], &trace_.Steps[step]);
    cut.Step = step;
    cut.Cut = First;
    cut.Valid = true;
  }
  // Works on a copy: the stored result must stay free of anything a second cut adds.
  CaseResult result = cut.Result;

  // Its recovery boot, run once for this flash state. The part holds the
  // state only when it was built just now: a case before this one, of the
  // same first cut, left its own flash there.
  bool known = false;
  if (!built) {
    m.PowerCycle();
    m.Flash().WriteRaw(m.Flash().PhysicalBase(), cut.Result.FlashAfterCut.data(), cut.Result.FlashAfterCut.size());
  }
  const Checked &first = Recover(cut.Step, cut.Allowed, cut.State, /*KeepOperations=*/true, &known);
  // Copies the shared pointer, so the list stays alive whatever the later call of Recover does to
  // the stored entries.
  const std::shared_ptr<const std::vector<sim::FlashOperation>> recovery = first.Recovery;
  if (!Second) {
    if (known) ++repeated_;
    result.RecoveryOperations = *recovery;
    result.Failures = first.Failures;
    return result;
  }
  // Which violations came before the second cut is not known from the
  // boot's run: the replay says.
  if (first.RecoveryViolated) return Replay(First, Second);
  // As in Replay, a second cut that never strikes is the one failure reported, and the recovery's
  // own verdict is left out.
  if (Second->Nth == 0 || Second->Nth > recovery->size()) {
    result.RecoveryOperations = *recovery;
    result.Failures.push_back("the second power cut in operation " + std::to_string(Second->Nth) +
                              " never struck: the recovery boot has " + std::to_string(recovery->size()) +
                              " operations");
    return result;
  }

  // Both the starting flash and the operation list must match, because different torn states can
  // be recovered by the same operations.
  if (!recoveryFlash_.Ready() || recoveryStart_ != cut.State || recoveryFlash_.Operations() != recovery) {
    recoveryFlash_ = sim::FlashRebuild(cut.Result.FlashAfterCut, recovery, m.Flash().PhysicalBase());
    recoveryStart_ = cut.State;
  }
  const sim::FlashOperation tornAgain = recoveryFlash_.TearInto(m, ToPowerCut(*Second), /*forget=*/true);
  if (!m.Violations().empty()) return Replay(First, Second);
  result.RecoveryOperations.assign(recovery->begin(), recovery->begin() + static_cast<long>(Second->Nth - 1));
  result.RecoveryOperations.push_back(tornAgain);
  if (result.OutsideGuarantee.empty()) result.OutsideGuarantee = GuaranteeBroken(tornAgain);
  result.FlashAfterSecondCut = m.Flash().Image();
  const sim::FlashDigest state = sim::DigestBytes(result.FlashAfterSecondCut.data(), result.FlashAfterSecondCut.size());
  // The options stay those of the first cut, since the second one struck a start-up and not a
  // variable call. No third cut follows, so the operations need not be kept.
  result.Failures = Recover(cut.Step, cut.Allowed, state, /*KeepOperations=*/false, &known).Failures;
  if (known) ++repeated_;
  return result;
}

// Takes a machine that has just booted and puts the store through its further life: read, write,
// reboot, runtime view, delete, reboot. On full success all the variables are gone, so the caller
// must restore the flash before the next case.
void Explorer::CheckAfterRecovery(const std::map<VariableKey, std::vector<std::optional<VariableValue>>> &allowed,
                                  CaseResult *Result) {
  CaseResult &result = *Result;
  sim::Machine &m = bench_.Machine();
  EFI_STATUS status = EFI_SUCCESS;
  // Does nothing on purpose: the callers collect the violations and switch the power off.
  auto finish = [] {};
  VariableMap found;
  Check(allowed, "after the power loss", &result, &found);

  // The store goes on working ...
  const VariableKey probe{u"AfterPowerLoss", kProbeGuid};
  const Bytes probeData = {0x50, 0x4C, 0x00, 0xFF, 0x11};
  status = VariableClient(m).Set(probe, NV_ATTRIBUTES, probeData);
  if (status != EFI_SUCCESS) {
    result.Failures.push_back("after the power loss, setting a new variable answered " + StatusText(status));
  } else {
    // Added after Check, which empties found at its start and would have reported the probe as
    // unknown. If setting it failed it stays out, and a later listing of it is a failure.
    found[probe] = VariableValue{NV_ATTRIBUTES, probeData};
  }

  // ... and what the recovery chose is what the next boot finds.
  m.PowerCycle();
  status = m.Boot(bench_.Driver());
  if (status != EFI_SUCCESS) {
    result.Failures.push_back("the second start-up after the power loss answered " + StatusText(status));
    return finish();
  }
  // From here on a variable has one allowed value. If old or new was allowed and the first boot
  // showed old, a later boot that shows new is an error. Keys that were not found must stay
  // absent.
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
    // Variables without runtime access keep the "not found" set above, so reading one after
    // ExitBootServices fails the case.
    if ((value.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) runtime[key] = {value};
  }
  VariableMap seen;
  Check(runtime, "after ExitBootServices", &result, &seen);
  // Back to boot services before the deletes, because variables without runtime access cannot be
  // changed after ExitBootServices.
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
    // Where the workload supplies a payload for the delete, it is sent as a write with the
    // attributes the variable has now; the others take a plain delete.
    const auto signedDelete = workload_.AuthenticatedDeletes.find(key);
    status = signedDelete == workload_.AuthenticatedDeletes.end()
                 ? client.Delete(key)
                 : client.Set(key, value.Attributes, signedDelete->second);
    std::optional<VariableValue> left;
    if (status != EFI_SUCCESS) {
      result.Failures.push_back("deleting " + Describe(key) + " answered " + StatusText(status));
    } else if (client.Get(key, &left) != EFI_NOT_FOUND || left) {
      result.Failures.push_back("after deleting " + Describe(key) + " (" + Describe(value) + ") it reads " +
                                Describe(left));
    }
  }
  // A variable that could not be deleted is already reported; the two checks below would repeat
  // it.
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
}

}  // namespace powerloss

namespace powerloss {

CaseId Explorer::ErrorId(const Fault &Error) const {
  CaseId id{geometry_.Name, workload_.Name, std::nullopt, std::nullopt, Error};
  return id;
}

// Replays the workload with an error armed and judges the driver at four points: right after the
// failing call, after two more calls, after a reboot with the part as it is, and after a reboot
// with the error gone. It stops early once failures are found.
CaseResult Explorer::RunDeviceError(const Fault &Error) {
  CaseResult result;
  sim::Machine &m = bench_.Machine();
  bench_.Restore(image_, prepared_, preparedFills_);
  m.DisarmDeviceError();
  auto finish = [&]() -> CaseResult {
    for (const std::string &v : m.Violations()) result.Failures.push_back("violation: " + v);
    m.PowerCycle();
    m.DisarmDeviceError();
    return result;
  };
  if (workload_.Enter && !workload_.Enter(bench_)) {
    result.Failures.push_back("the set-up before the device error failed: " + bench_.Error);
    return finish();
  }
  const std::vector<Step> steps = workload_.Steps(bench_);
  m.Flash().ClearOperations();
  // Armed after the set-up, so that Error.Nth counts the operations of the steps, as the numbers
  // in the sweep do.
  m.ArmDeviceError(sim::DeviceError{Error.Nth, Error.Effect, Error.Bytes, Error.Permanent});

  VariableClient client(m);
  const Step *struck = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  VariableMap before;
  for (const Step &step : steps) {
    before = bench_.Model;
    // The part's own error count shows whether this step met the error. The status cannot, as a
    // call may answer success after reading back that its work was done.
    const UINT64 errors = m.Flash().DeviceErrors();
    switch (step.What) {
      case Step::Kind::Boot:
        m.PowerCycle();
        status = m.Boot(bench_.Driver());
        ForgetVolatile(&bench_.Model);
        // The volatile values are lost whether or not this start-up succeeds, so they are no
        // longer part of the state before the error.
        before = bench_.Model;
        break;
      case Step::Kind::Set: status = client.Set(step.Key, step.CallAttributes(), step.CallData()); break;
      case Step::Kind::Delete: status = DeleteBy(client, step); break;
    }
    // Checked ahead of the status, because after the error a failure status is expected; without
    // it, one is reported below.
    if (m.Flash().DeviceErrors() != errors) {
      struck = &step;
      result.InFlight = step.Text();
      break;
    }
    if (status != EFI_SUCCESS) {
      result.Failures.push_back("step \"" + step.Text() + "\" answered " + StatusText(status) +
                                " before the device error struck");
      result.WorkloadOperations = m.Flash().Operations();
      return finish();
    }
    if (step.What == Step::Kind::Set) bench_.Model[step.Key] = step.Value();
    if (step.What == Step::Kind::Delete) bench_.Model.erase(step.Key);
  }
  result.WorkloadOperations = m.Flash().Operations();
  if (struck == nullptr) {
    result.Failures.push_back("the device error in operation " + std::to_string(Error.Nth) +
                              " never struck: the workload has " + std::to_string(result.WorkloadOperations.size()) +
                              " operations");
    return finish();
  }

  // The values the step was writing, and what it may have left.
  std::optional<VariableValue> old, wanted;
  // An empty optional means "no such variable": old for a variable that did not exist, wanted
  // after a delete.
  if (struck->What != Step::Kind::Boot) {
    const auto it = before.find(struck->Key);
    if (it != before.end()) old = it->second;
    if (struck->What == Step::Kind::Set) wanted = struck->Value();
  }
  const bool reported = EFI_ERROR(status);
  // False just for a start-up that failed. No driver is then running, so the checks with the power
  // on are skipped and the next boot decides.
  bool booted = struck->What != Step::Kind::Boot || status == EFI_SUCCESS;

  // Right after the error, the power still on: a call that answered an error
  // kept the old value; one that answered success did its work.
  if (booted) {
    std::map<VariableKey, std::vector<std::optional<VariableValue>>> now;
    for (const auto &[key, value] : before) now[key] = {value};
    // A call that answered an error must have kept the old value, and one that answered success
    // must show the new one; neither may leave a mixture.
    if (struck->What != Step::Kind::Boot) now[struck->Key] = {reported ? old : wanted};
    VariableMap found;
    Check(now,
          reported ? "right after the call that answered the device error"
                   : "right after the call that answered success despite the device error",
          &result, &found);
    if (!result.Failures.empty()) return finish();
  }

  // The next calls: a new variable, and the failed step once more. Each may
  // fail (the store may refuse writes until the next start-up), but what
  // answers success has done its work.
  std::map<VariableKey, std::vector<std::optional<VariableValue>>> allowed;
  for (const auto &[key, value] : before) allowed[key] = {Survivor(value)};
  if (struck->What != Step::Kind::Boot) {
    const std::optional<VariableValue> oldKept = old ? Survivor(*old) : std::nullopt;
    const std::optional<VariableValue> newKept = wanted ? Survivor(*wanted) : std::nullopt;
    // After a reported error the reboot may find either value, as the record may be complete in
    // flash although the call failed. After a reported success only the new value will do.
    allowed[struck->Key] = reported ? std::vector<std::optional<VariableValue>>{oldKept, newKept}
                                    : std::vector<std::optional<VariableValue>>{newKept};
  }
  const VariableKey probe{u"AfterDeviceError", kProbeGuid};
  const Bytes probeData = {0xDE, 0x0E, 0x77};
  // The probe must be absent unless the call below answers success; a value that shows up after a
  // failed call is an error.
  allowed[probe] = {std::nullopt};
  if (booted) {
    status = client.Set(probe, NV_ATTRIBUTES, probeData);
    std::optional<VariableValue> back;
    const EFI_STATUS read = client.Get(probe, &back);
    if (status == EFI_SUCCESS) {
      if (read != EFI_SUCCESS || back != VariableValue{NV_ATTRIBUTES, probeData}) {
        result.Failures.push_back("after the device error, setting a new variable answered success but it reads " +
                                  Describe(back));
      }
      allowed[probe] = {VariableValue{NV_ATTRIBUTES, probeData}};
    } else if (back) {
      result.Failures.push_back("after the device error, setting a new variable answered " + StatusText(status) +
                                " but it reads " + Describe(back));
    }
    if (struck->What != Step::Kind::Boot) {
      // (An authenticated step passes its payload again: an append of the
      // same signature lists merges to the same value.)
      if (struck->What == Step::Kind::Delete) {
        status = DeleteBy(client, *struck);
      } else if (!struck->Payload.empty()) {
        status = client.Set(struck->Key, struck->CallAttributes(), struck->Payload);
      } else {
        // The whole final value is written, even when the step was an append. If 4 bytes were
        // appended to 10, a second append could give 18; writing the 14 bytes of Data gives the
        // wanted value whatever the first call left.
        status = client.Set(struck->Key, struck->Attributes, struck->Data);
      }
      std::optional<VariableValue> value;
      client.Get(struck->Key, &value);
      if (value && !authpayloads::TakeTimeStamp(m, struck->Key, &*value)) {
        result.Failures.push_back("step \"" + struck->Text() + "\" once more: " + Describe(struck->Key) + " reads " +
                                  Describe(value) + ", but its live record in MainStore holds another value");
      }
      if (status == EFI_SUCCESS) {
        if (value != wanted) {
          result.Failures.push_back("step \"" + struck->Text() + "\" once more answered success, but " +
                                    Describe(struck->Key) + " reads " + Describe(value));
        }
        // The repeated call claimed the work, so the old value is no longer allowed after the
        // reboot.
        allowed[struck->Key] = {wanted ? Survivor(*wanted) : std::nullopt};
      } else if (value != (reported ? old : wanted)) {
        // A second refusal must change nothing: the variable still reads what it read before the
        // repetition.
        result.Failures.push_back("step \"" + struck->Text() + "\" once more answered " + StatusText(status) +
                                  ", and " + Describe(struck->Key) + " now reads " + Describe(value));
      }
    }
    if (!result.Failures.empty()) return finish();
  }

  // The next start-up, a worn block still worn: it may fail, but if it
  // succeeds every variable is old or new.
  m.PowerCycle();
  m.Flash().ClearOperations();
  status = m.Boot(bench_.Driver());
  result.RecoveryOperations = m.Flash().Operations();
  if (status == EFI_SUCCESS) {
    VariableMap found;
    Check(allowed, "after the reboot that follows the device error", &result, &found);
    if (!result.Failures.empty()) return finish();
  } else if (!Error.Permanent) {
    result.Failures.push_back("the start-up after the (transient) device error answered " + StatusText(status));
    return finish();
  }

  // The worn part replaced by a sound one: the store recovers, and what it
  // chose stays.
  m.DisarmDeviceError();
  m.PowerCycle();
  status = m.Boot(bench_.Driver());
  if (status != EFI_SUCCESS) {
    result.Failures.push_back("the start-up after the device error is gone answered " + StatusText(status));
    return finish();
  }
  // The same options hold as for the boot before, and from here the store must pass every check a
  // power-loss case has to pass, up to the last delete and reboot.
  CheckAfterRecovery(allowed, &result);
  return finish();
}

}  // namespace powerloss
