// The model test: seeded random operations (adds, updates and deletes in
// both stores, rewrites of the same data, appends, oversized requests, reboots,
// ExitBootServices, and now and then a power cut in the middle of an
// operation under any of the simulated part's fault models, or a device
// error) applied both to the driver on a simulated machine and to a
// plain map of what the variables should hold. After every step both are
// compared through GetVariable for every name in use and through a whole
// GetNextVariableName walk, which must give each visible variable once.
//
// The model knows the store's capacity, so it also predicts when a
// non-volatile write must fail for lack of room: MainStore holds its 16-byte
// header and the records of the live variables, and a reclaim makes room for
// any write that fits beside them. After ExitBootServices no reclaim runs, so
// there a record must fit behind MainStore's last one: the model keeps its
// own account of where that is. At every boot it walks the records the flash
// holds (the start-up may have recovered, reclaimed or wiped), and from then
// on it adds each record it knows was written (header, name and data) and
// starts again from the live records after a reclaim. The driver's own append
// point is never consulted, so a driver that appends in the wrong place, or
// counts its room wrongly, answers what the model does not expect.
//
// It also writes Secure Boot's key databases, PK, KEK and db, with payloads
// made at build time (tests/support/make_auth_payloads.sh): signed by PK, the
// KEK or a stranger, or with an empty CertData, at one of four TimeStamps,
// replacing, appending or deleting. The model predicts each answer from the
// rules alone: a replacement needs a later TimeStamp than the stored one; in
// Setup Mode (no PK) any signature that verifies, or none, is taken; else PK
// and KEK take PK's certificate, db PK's or the KEK's; an append to db merges
// (a certificate already there is dropped) and keeps the later TimeStamp, one
// to PK or KEK concatenates; PK holds exactly one certificate; deleting PK
// returns to Setup Mode. It compares each value with the TimeStamp its live
// record keeps in flash, and SetupMode and SecureBoot with the mode it expects.
//
// A failure names its seed and step; MODEL_SEED=<seed> replays one seed,
// MODEL_SEEDS=<count> and MODEL_STEPS=<count> run more of them, longer, and
// MODEL_TRACE=1 prints every step with the two stores' append points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/services/caller_buffers.h"
#include "driver/services/runtime_reserve.h"
#include "sim/components/flash_mirror.h"
#include "tests/support/auth_payloads.h"
#include "tests/support/geometries.h"
#include "tests/support/variable_client.h"
#include "tests/support/store_builder.h"

namespace modeltest {
namespace {

using powerloss::Bytes;
using powerloss::Describe;
using powerloss::Geometry;
using powerloss::Listing;
using powerloss::NV_ATTRIBUTES;
using powerloss::NV_BOOT_ONLY_ATTRIBUTES;
using powerloss::VariableClient;
using powerloss::VariableKey;
using powerloss::VariableValue;
using powerloss::VOLATILE_ATTRIBUTES;
using powerloss::VOLATILE_BOOT_ONLY_ATTRIBUTES;

constexpr UINT64 kMaxRecordLength = 2048;
constexpr UINT64 kVolatileStoreSize = 0x10000;

constexpr EFI_GUID kVendorA = {0x7B3E9A10, 0x0C4D, 0x4F21, {0x9E, 0x55, 0x28, 0xA1, 0x6B, 0x3C, 0xD0, 0x47}};
constexpr EFI_GUID kVendorB = {0x2D81F4C6, 0x6A90, 0x4B3E, {0xA7, 0x12, 0x5F, 0xC8, 0x03, 0x9D, 0x61, 0xEB}};

std::vector<VariableKey> Universe() {
  std::vector<VariableKey> keys;
  const std::u16string names[] = {
      u"A", u"Boot0001", u"ConIn", u"Lang", u"PlatformConfig", u"Timeout", u"VeryLongVariableNameForTesting"};
  for (const EFI_GUID &guid : {kVendorA, kVendorB, ZERO_FILL_GUID_A}) {
    for (const std::u16string &name : names) keys.push_back(VariableKey{name, guid});
  }
  return keys;
}

std::string Hex(UINT64 Value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(Value));
  return text;
}

// The machines: small areas, so reclaims and full stores come often.
std::vector<Geometry> ModelGeometries() {
  sim::MachineDescription small = powerloss::DefaultGeometry().Description;
  small.VariableLength = 0x3000 - 0x48;
  small.BackupBase = FLASH_WINDOW_BASE + 0x4000;
  return {{"4k_blocks_12k_areas_with_mirror", small}, powerloss::SmallBlocksGeometry()};
}

class ModelRun {
 public:
  ModelRun(const Geometry &Shape, UINT64 Seed) : shape_(Shape), seed_(Seed), random_(Seed), keys_(Universe()) {}

  // Runs Steps random steps; false with the first mismatch in Failure().
  bool Run(int Steps) {
    std::string error;
    machine_ = sim::Machine::Create(shape_.Description, &error);
    if (machine_ == nullptr) return Fail("cannot build the machine: " + error);
    if (!Boot("first boot")) return false;
    if (!Compare()) return false;
    for (step_ = 1; step_ <= Steps; ++step_) {
      if (!OneStep()) return false;
      if (!Compare()) return false;
    }
    machine_->PowerCycle();
    for (const std::string &v : machine_->Violations()) return Fail("violation: " + v);
    return true;
  }

  const std::string &Failure() const { return failure_; }

 private:
  // ---- What the model knows.
  static bool NonVolatile(UINT32 Attributes) { return (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0; }
  static bool Runtime(UINT32 Attributes) { return (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0; }
  bool Visible(const VariableValue &Value) const { return !atRuntime_ || Runtime(Value.Attributes); }

  static bool Authenticated(UINT32 Attributes) {
    return (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
  }
  // Bytes of the record of Key holding Value (an authenticated one keeps its
  // TimeStamp and signer digest in front of it).
  static UINT64 RecordBytes(const VariableKey &Key, const VariableValue &Value) {
    return Key.RecordLength(Value.Data.size() + (Authenticated(Value.Attributes) ? authpayloads::kHeaderBytes : 0));
  }
  // Bytes the live records of one store take, the variable Except left out.
  UINT64 LiveBytes(bool InMainStore, const VariableKey *Except) const {
    UINT64 total = 0;
    for (const auto &[key, value] : model_) {
      if (NonVolatile(value.Attributes) != InMainStore) continue;
      if (Except != nullptr && key == *Except) continue;
      total += RecordBytes(key, value);
    }
    return total;
  }
  // GetVariable, and the TimeStamp of an authenticated variable's live record.
  EFI_STATUS Read(const VariableKey &Key, std::optional<VariableValue> *Found) {
    const EFI_STATUS status = VariableClient(*machine_).Get(Key, Found);
    if (*Found && !authpayloads::TakeTimeStamp(*machine_, Key, &**Found)) {
      Found->reset();
      return EFI_VOLUME_CORRUPTED;  // reported as the read's failure
    }
    return status;
  }
  UINT64 MainStoreSize() const { return static_cast<UINT32>(shape_.Description.VariableLength); }

  // Where MainStore's log ends in flash, by the store's format alone: the
  // first place behind the 16-byte header that holds no whole record (start
  // id 0x55AA, at most 2048 bytes, inside the area).
  UINT64 FlashLogEnd() const {
    const Bytes area = machine_->Flash().Read(machine_->NvBase(), machine_->NvAreaLength());
    size_t offset = 16;
    while (offset + 32 <= area.size()) {
      const storetest::ParsedRecord r = storetest::ParseRecord(area.data() + offset, area.size() - offset);
      const UINT64 length = 32ull + r.NameSize + r.DataSize;
      if (r.StartId != 0x55AA || length > kMaxRecordLength || length > area.size() - offset) break;
      offset += length;
    }
    return offset;
  }
  // A record of Length bytes was written to MainStore at boot time: behind
  // the last one when it fits there, else by a reclaim that keeps the live
  // records of every other variable.
  void AccountBootTimeWrite(const VariableKey &Key, UINT64 Length) {
    if (logEnd_ + Length <= MainStoreSize()) {
      logEnd_ += Length;
    } else {
      logEnd_ = 16 + LiveBytes(true, &Key) + Length;
    }
  }

  // ---- The steps.
  bool Fail(const std::string &What) {
    failure_ = shape_.Name + ", seed " + std::to_string(seed_) + ", step " + std::to_string(step_) + ": " + What +
               "\n  the steps before it:";
    for (const std::string &h : history_) failure_ += "\n    " + h;
    failure_ +=
        "\n  replay: MODEL_SEED=" + std::to_string(seed_) + " model_tests --gtest_filter='*" + shape_.Name + "'";
    return false;
  }
  void Note(const std::string &What) {
    if (std::getenv("MODEL_TRACE") != nullptr) {
      const DriverState *state = gModule.State;
      std::printf("%d: %s [volatile %s, MainStore %s, the model's log end %s]\n", step_, What.c_str(),
                  state ? Hex(state->VolatileLastOffset).c_str() : "-", state ? Hex(state->NvLastOffset).c_str() : "-",
                  Hex(logEnd_).c_str());
    }
    history_.push_back(std::to_string(step_) + ": " + What);
    if (history_.size() > 12) history_.pop_front();
  }

  bool Boot(const std::string &Why) {
    machine_->PowerCycle();
    const EFI_STATUS status = machine_->Boot(powerloss::LinkedDriver());
    atRuntime_ = false;
    // Volatile variables do not survive a reboot.
    for (auto it = model_.begin(); it != model_.end();) {
      it = NonVolatile(it->second.Attributes) ? std::next(it) : model_.erase(it);
    }
    if (status != EFI_SUCCESS) return Fail(Why + ": the start-up answered " + Hex(status));
    logEnd_ = FlashLogEnd();
    return true;
  }

  size_t Pick(size_t Count) { return std::uniform_int_distribution<size_t>(0, Count - 1)(random_); }
  bool Chance(double P) { return std::uniform_real_distribution<double>(0, 1)(random_) < P; }

  Bytes RandomData(const VariableKey &Key) {
    const size_t longest = kMaxRecordLength - Key.RecordLength(0);
    size_t size;
    const size_t kind = Pick(20);
    if (kind < 13) {
      size = 1 + Pick(48);
    } else if (kind < 19) {
      size = 49 + Pick(600);
    } else {
      size = longest - Pick(64);
    }
    Bytes data(size);
    for (UINT8 &b : data) b = static_cast<UINT8>(random_());
    return data;
  }

  UINT32 RandomAttributes() {
    if (atRuntime_) return NV_ATTRIBUTES;
    const UINT32 choices[] = {NV_ATTRIBUTES,           NV_ATTRIBUTES,       NV_ATTRIBUTES,
                              NV_BOOT_ONLY_ATTRIBUTES, VOLATILE_ATTRIBUTES, VOLATILE_BOOT_ONLY_ATTRIBUTES};
    return choices[Pick(sizeof choices / sizeof choices[0])];
  }

  // A key to write: at runtime only one the driver can see or one that does
  // not exist (a hidden boot-time copy would live on beside the new one).
  const VariableKey &RandomKey(bool ForWrite) {
    for (;;) {
      const VariableKey &key = keys_[Pick(keys_.size())];
      const auto it = model_.find(key);
      if (!ForWrite || !atRuntime_ || it == model_.end() || Runtime(it->second.Attributes)) return key;
    }
  }

  bool OneStep() {
    const size_t roll = Pick(100);
    if (roll < 4) {
      Note("reboot");
      return Boot("reboot");
    }
    if (roll < 6 && !atRuntime_) {
      Note("ExitBootServices");
      const EFI_STATUS status = machine_->ExitBootServices();
      if (status != EFI_SUCCESS) return Fail("ExitBootServices answered " + Hex(status));
      atRuntime_ = true;
      return true;
    }
    const bool cut = roll >= 6 && roll < 10;
    if (Chance(0.15)) return AuthenticatedWrite(Chance(0.2));
    if (roll < 25) return Delete(RandomKey(true), cut);
    const VariableKey &key = RandomKey(true);
    const auto it = model_.find(key);
    if (roll < 30 && it != model_.end() && Visible(it->second)) {
      // The same data again: with the same attributes nothing changes, with
      // other ones it is an update like any other.
      return Set(key, Chance(0.5) ? it->second.Attributes : RandomAttributes(), it->second.Data, false);
    }
    if (roll < 38) {
      // An append: the existing data, then these bytes (also cut by the power).
      Bytes more(1 + Pick(Chance(0.8) ? 40 : 400));
      for (UINT8 &b : more) b = static_cast<UINT8>(random_());
      return Set(key, RandomAttributes(), more, roll >= 35, true);
    }
    if (roll < 32) {
      Bytes data(kMaxRecordLength - key.RecordLength(0) + 1 + Pick(8), 0x5A);
      return Set(key, RandomAttributes(), data, false);
    }
    return Set(key, RandomAttributes(), RandomData(key), roll >= 94);
  }

  // Arms a power cut somewhere in the next few flash operations.
  // Arms, for the operation about to run, a power cut somewhere in its next
  // few flash operations under any fault model, or now and then a device
  // error (nothing, a prefix or all of the operation applied; transient or
  // permanent) with the power staying on.
  void ArmCut() {
    const UINT64 tears[] = {0, 0, 1, 5, 17, 300, 2000};
    const UINT64 nth = 1 + Pick(12), bytes = tears[Pick(sizeof tears / sizeof tears[0])];
    if (Pick(4) == 0) {
      const sim::ErrorEffect effects[] = {sim::ErrorEffect::Nothing, sim::ErrorEffect::Prefix, sim::ErrorEffect::Whole};
      machine_->ArmDeviceError(sim::DeviceError{nth, effects[Pick(3)], bytes, Pick(2) == 0});
      return;
    }
    const sim::CutModel model = Pick(2) == 0 ? sim::CutModel::Prefix : sim::kAllCutModels[Pick(5)];
    machine_->ArmPowerCut(sim::PowerCut{nth, bytes, model, random_()});
  }
  void Disarm() {
    machine_->DisarmPowerCut();
    machine_->DisarmDeviceError();
  }

  // After an operation a device error struck in (the power stayed on): a
  // call that answered success did its work, one that answered an error kept
  // the old value; the machine reboots, and the variable holds Old or New and
  // nothing else changed, as after a power cut.
  bool AfterDeviceError(EFI_STATUS Status, const VariableKey &Key, const std::optional<VariableValue> &Old,
                        const std::optional<VariableValue> &New) {
    Disarm();
    Note("  ... a device error; the call answered " + Hex(Status));
    std::optional<VariableValue> found;
    Read(Key, &found);
    // What GetVariable shows of a value (after ExitBootServices only what has
    // runtime access).
    auto shown = [this](const std::optional<VariableValue> &Value) {
      return Value && Visible(*Value) ? Value : std::nullopt;
    };
    if (Status == EFI_SUCCESS && found != shown(New)) {
      return Fail("the call answered success after a device error, and " + Describe(Key) + " is " + Describe(found));
    }
    if (Status != EFI_SUCCESS && found != shown(Old)) {
      return Fail("the call answered " + Hex(Status) + " after a device error, and " + Describe(Key) + " is " +
                  Describe(found));
    }
    return Recover(Key, Old, New);
  }

  // After an operation the power failed in: the machine reboots, the
  // variable holds Old or New and nothing else changed; the model then
  // takes what the driver chose.
  bool Recover(const VariableKey &Key, const std::optional<VariableValue> &Old,
               const std::optional<VariableValue> &New) {
    const bool cut = machine_->PowerLost();
    Disarm();
    Note(cut ? "  ... the power fails; reboot" : "  ... reboot");
    model_.erase(Key);
    if (!Boot("the boot after the power loss")) return false;
    std::optional<VariableValue> found;
    const EFI_STATUS status = Read(Key, &found);
    if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) return Fail("GetVariable answered " + Hex(status));
    auto survives = [](const std::optional<VariableValue> &v) {
      return v && NonVolatile(v->Attributes) ? v : std::nullopt;
    };
    if (found != survives(Old) && found != survives(New)) {
      return Fail(Describe(Key) + " is " + Describe(found) + " after the power loss; it must be " +
                  Describe(survives(Old)) + " or " + Describe(survives(New)));
    }
    if (found) model_[Key] = *found;
    return true;
  }

  // SetVariable with Attributes and Data; with Append, with
  // EFI_VARIABLE_APPEND_WRITE added, which makes the value the existing data
  // followed by Data.
  bool Set(const VariableKey &Key, UINT32 Attributes, const Bytes &Data, bool Cut, bool Append = false) {
    const auto it = model_.find(Key);
    const std::optional<VariableValue> old =
        it != model_.end() ? std::optional<VariableValue>(it->second) : std::nullopt;
    Bytes value = Data;
    if (Append && old && Visible(*old)) {
      value = old->Data;
      value.insert(value.end(), Data.begin(), Data.end());
    }
    const VariableValue now{Attributes, value};
    const UINT64 length = Key.RecordLength(value.size());

    EFI_STATUS expected = EFI_SUCCESS;
    std::string why = "";
    if (atRuntime_ && old && Visible(*old) && !NonVolatile(old->Attributes)) {
      expected = EFI_WRITE_PROTECTED;
      why = " (a volatile variable at runtime)";
    } else if (length > kMaxRecordLength) {
      expected = EFI_INVALID_PARAMETER;
      why = " (a record longer than 2048 bytes)";
    } else if (atRuntime_ && !(NonVolatile(Attributes) && Runtime(Attributes))) {
      expected = EFI_INVALID_PARAMETER;
      why = " (runtime and not non-volatile runtime)";
    } else if (!Append && old && Visible(*old) && old->Data == Data && old->Attributes == Attributes) {
      why = " (the same value)";
    } else if (NonVolatile(Attributes)) {
      if (atRuntime_) {
        // No reclaim at runtime: the record must fit behind the last one,
        // and leave the firmware's reserve free.
        if (logEnd_ + length + RUNTIME_RESERVE > MainStoreSize()) {
          expected = EFI_OUT_OF_RESOURCES;
          why = " (no room behind the log's end " + Hex(logEnd_) + " at runtime)";
        }
      } else if (16 + LiveBytes(true, &Key) + length > MainStoreSize()) {
        expected = EFI_OUT_OF_RESOURCES;
        why = " (MainStore cannot hold it beside the live records)";
      }
    } else if (16 + LiveBytes(false, &Key) + length > kVolatileStoreSize - 1) {
      expected = EFI_OUT_OF_RESOURCES;
      why = " (the volatile store cannot hold it)";
    }

    Note(std::string(Append ? "append to " : "set ") + Describe(Key) + " attributes " + Hex(Attributes) + ", " +
         std::to_string(Data.size()) + " bytes" + (Cut ? ", power cut armed" : "") + ", expecting " + Hex(expected) +
         why);
    if (Cut) ArmCut();
    const UINT64 errors = machine_->Flash().DeviceErrors();
    const EFI_STATUS status =
        VariableClient(*machine_).Set(Key, Append ? Attributes | EFI_VARIABLE_APPEND_WRITE : Attributes, Data);
    const std::optional<VariableValue> written =
        expected == EFI_SUCCESS && why.empty() ? std::optional<VariableValue>(now) : old;
    if (Cut && machine_->PowerLost()) return Recover(Key, old, written);
    if (machine_->Flash().DeviceErrors() != errors) return AfterDeviceError(status, Key, old, written);
    Disarm();
    if (status != expected) return Fail("SetVariable answered " + Hex(status) + ", expected " + Hex(expected) + why);
    if (status == EFI_SUCCESS && why.empty()) {
      if (NonVolatile(Attributes)) {
        if (atRuntime_) {
          logEnd_ += length;
        } else {
          AccountBootTimeWrite(Key, length);
        }
      }
      model_[Key] = now;
    }
    return true;
  }

  bool Delete(const VariableKey &Key, bool Cut) {
    const auto it = model_.find(Key);
    const std::optional<VariableValue> old =
        it != model_.end() ? std::optional<VariableValue>(it->second) : std::nullopt;
    EFI_STATUS expected = old && Visible(*old) ? EFI_SUCCESS : EFI_NOT_FOUND;
    // Volatile variables are read-only once boot services have ended.
    if (atRuntime_ && old && Visible(*old) && !NonVolatile(old->Attributes)) expected = EFI_WRITE_PROTECTED;
    Note("delete " + Describe(Key) + (Cut ? ", power cut armed" : "") + ", expecting " + Hex(expected));
    if (Cut) ArmCut();
    const UINT64 errors = machine_->Flash().DeviceErrors();
    const EFI_STATUS status = VariableClient(*machine_).Delete(Key);
    if (Cut && machine_->PowerLost()) return Recover(Key, old, std::nullopt);
    if (machine_->Flash().DeviceErrors() != errors) {
      return AfterDeviceError(status, Key, old, expected == EFI_SUCCESS ? std::nullopt : old);
    }
    Disarm();
    if (status != expected) return Fail("deleting answered " + Hex(status) + ", expected " + Hex(expected));
    if (status == EFI_SUCCESS) model_.erase(Key);
    return true;
  }

  // ---- Secure Boot's key databases.
  //
  // A value of PK, KEK or db as the certificates its signature lists hold, by
  // the names of the keys the payloads were made with (each list holds one).
  static std::vector<std::string> Certificates(const Bytes &Value) {
    static const char *const names[] = {"PK", "KEK", "DB", "DB2", "DB3", "Other"};
    std::vector<std::string> out;
    for (size_t at = 0; at + 28 <= Value.size();) {
      const size_t size = Value[at + 16] | Value[at + 17] << 8 | Value[at + 18] << 16 | Value[at + 19] << 24;
      if (size == 0 || size > Value.size() - at) break;
      const Bytes list(Value.begin() + static_cast<long>(at), Value.begin() + static_cast<long>(at + size));
      for (const char *name : names) {
        if (authpayloads::Esl(name) == list) out.push_back(name);
      }
      at += size;
    }
    return out;
  }
  static Bytes ValueOf(const std::vector<std::string> &Certificates) {
    Bytes out;
    for (const std::string &name : Certificates) {
      const Bytes list = authpayloads::Esl(name);
      out.insert(out.end(), list.begin(), list.end());
    }
    return out;
  }
  static int Minute(const Bytes &Stamp) { return Stamp.size() < 16 ? 0 : (Stamp[4] - 10) * 60 + Stamp[5]; }
  bool Holds(const VariableKey &Key, const std::string &Certificate) const {
    const auto it = model_.find(Key);
    if (it == model_.end()) return false;
    const std::vector<std::string> held = Certificates(it->second.Data);
    return std::find(held.begin(), held.end(), Certificate) != held.end();
  }

  // One write of PK, KEK or db with a payload of the build's, now and then
  // cut by the power.
  bool AuthenticatedWrite(bool Cut) {
    using authpayloads::Db;
    const VariableKey *const targets[] = {&authpayloads::PK(), &authpayloads::KEK(), &Db()};
    const VariableKey &key = *targets[Pick(3)];
    const bool isDb = key == Db();
    const std::vector<std::string> signers =
        isDb ? std::vector<std::string>{"PK", "KEK", "Other", "none"} : std::vector<std::string>{"PK", "Other", "none"};
    const std::vector<std::string> values =
        isDb ? std::vector<std::string>{"DB", "DB2", "DB_DB3", "Big", "empty"}
             : std::vector<std::string>{key.Name == u"PK" ? "PK" : "KEK", "Other", "empty"};
    std::string signer = signers[Pick(signers.size())];
    std::string valueName = values[Pick(values.size())];
    int minute = 1 + static_cast<int>(Pick(4));
    bool append = Chance(0.35);
    // Now and then the delete PK signs at a TimeStamp later than any other,
    // so that a key database stuck at the last TimeStamp goes again.
    if (Chance(0.1)) signer = "PK", valueName = "empty", minute = authpayloads::kLastMinute, append = false;
    const Bytes added = authpayloads::Esl(valueName);
    const Bytes payload = signer == "none" ? authpayloads::Unsigned(minute, added)
                                           : authpayloads::Signed(key, signer, minute, valueName, append);
    if (payload.empty()) return Fail("no payload " + signer + "/" + valueName + " in " + authpayloads::Dir());
    const UINT32 attributes = authpayloads::kKeyAttributes;

    const auto it = model_.find(key);
    const std::optional<VariableValue> old =
        it != model_.end() ? std::optional<VariableValue>(it->second) : std::nullopt;
    const bool setup = model_.count(authpayloads::PK()) == 0;
    // Who may sign: PK's certificate, and for db a KEK's too.
    const bool trusted =
        signer != "none" && (Holds(authpayloads::PK(), signer) || (isDb && Holds(authpayloads::KEK(), signer)));

    EFI_STATUS expected = EFI_SUCCESS;
    std::string why;
    std::optional<VariableValue> written = old;
    const bool remove = added.empty() && !append;
    if (!append && old && minute <= Minute(old->TimeStamp)) {
      expected = EFI_SECURITY_VIOLATION;
      why = " (not later than the stored TimeStamp)";
    } else if (!setup && !trusted) {
      expected = EFI_SECURITY_VIOLATION;
      why = signer == "none" ? " (no signature outside Setup Mode)" : " (a signer the platform does not trust)";
    } else if (remove) {
      expected = old ? EFI_SUCCESS : EFI_NOT_FOUND;
      written = std::nullopt;
      if (!old) why = " (nothing to delete)";
    } else if (added.empty() && !old) {
      why = " (an append of nothing)";
    } else {
      std::vector<std::string> certificates = old && append ? Certificates(old->Data) : std::vector<std::string>{};
      for (const std::string &c : Certificates(added)) {
        // An append to db keeps each certificate once; one to PK or KEK
        // takes the lists as they come.
        if (isDb && std::find(certificates.begin(), certificates.end(), c) != certificates.end()) continue;
        certificates.push_back(c);
      }
      const int stamp = append && old ? std::max(minute, Minute(old->TimeStamp)) : minute;
      const VariableValue now{attributes, ValueOf(certificates), authpayloads::Stamp(stamp)};
      const UINT64 length = RecordBytes(key, now);
      if (key.Name == u"PK" && certificates.size() != 1) {
        expected = EFI_INVALID_PARAMETER;
        why = " (PK holds one certificate)";
      } else if (length > kMaxRecordLength) {
        expected = EFI_INVALID_PARAMETER;
        why = " (a record longer than 2048 bytes)";
      } else if (old && *old == now) {
        why = " (the same record)";
      } else if (atRuntime_ ? logEnd_ + length + RUNTIME_RESERVE > MainStoreSize()
                            : 16 + LiveBytes(true, &key) + length > MainStoreSize()) {
        expected = EFI_OUT_OF_RESOURCES;
        why = " (no room for it)";
      } else {
        written = now;
      }
    }

    Note("authenticated " + std::string(append ? "append to " : "write of ") + Describe(key) + ": " + valueName +
         " signed by " + signer + " at 10:" + std::to_string(minute) + (Cut ? ", power cut armed" : "") +
         ", expecting " + Hex(expected) + why);
    if (Cut) ArmCut();
    const UINT64 errors = machine_->Flash().DeviceErrors();
    const EFI_STATUS status =
        VariableClient(*machine_).Set(key, attributes | (append ? EFI_VARIABLE_APPEND_WRITE : 0), payload);
    if (Cut && machine_->PowerLost()) return Recover(key, old, written);
    if (machine_->Flash().DeviceErrors() != errors) return AfterDeviceError(status, key, old, written);
    Disarm();
    if (status != expected) return Fail("SetVariable answered " + Hex(status) + ", expected " + Hex(expected) + why);
    if (status == EFI_SUCCESS && written != old) {
      if (written) {
        const UINT64 length = RecordBytes(key, *written);
        if (atRuntime_) {
          logEnd_ += length;
        } else {
          AccountBootTimeWrite(key, length);
        }
        model_[key] = *written;
      } else {
        model_.erase(key);
      }
    }
    return true;
  }

  // MODEL_TRACE=2: MainStore's records as flash holds them.
  void TraceMainStore() const {
    const char *trace = std::getenv("MODEL_TRACE");
    if (trace == nullptr || std::string(trace) != "2") return;
    const Bytes area = machine_->Flash().Read(machine_->NvBase(), machine_->NvAreaLength());
    for (size_t offset = 16; offset + 32 <= area.size();) {
      const storetest::ParsedRecord r = storetest::ParseRecord(area.data() + offset, area.size() - offset);
      if (r.StartId != 0x55AA) break;
      std::printf("    %#6zx state %02X %s, %u bytes\n", offset, r.State,
                  Describe(VariableKey{r.Name(), r.VendorGuid}).c_str(), r.DataSize);
      offset += 32 + r.NameSize + r.DataSize;
    }
  }

  // ---- The comparison after every step.
  bool Compare() {
    TraceMainStore();
    // A change of the driver's memory that did not forget a stretch the
    // buffer checks remember would let a later caller's output into it.
    if (!RememberedStretchesAreClear()) return Fail("a remembered clear stretch holds the driver's memory");
    VariableClient client(*machine_);
    std::set<VariableKey> visible;
    std::vector<VariableKey> every = keys_;
    every.insert(every.end(), {authpayloads::PK(), authpayloads::KEK(), authpayloads::Db()});
    for (const VariableKey &key : every) {
      const auto it = model_.find(key);
      std::optional<VariableValue> expected;
      if (it != model_.end() && Visible(it->second)) {
        expected = it->second;
        visible.insert(key);
      }
      std::optional<VariableValue> found;
      const EFI_STATUS status = Read(key, &found);
      if (status == EFI_VOLUME_CORRUPTED) {
        return Fail(Describe(key) + ": no live record in flash holds the value GetVariable gives");
      }
      if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) {
        return Fail("GetVariable " + Describe(key) + " answered " + Hex(status));
      }
      if (found != expected) {
        return Fail("GetVariable " + Describe(key) + " gives " + Describe(found) + ", the model holds " +
                    Describe(expected));
      }
    }
    // Each listed name is read as soon as it is listed, as an operating
    // system's efivarfs reads it: the read the driver may answer from the
    // record the listing has just found.
    std::string readAsListed;
    const Listing listing = client.List(testsupport::kListingBound, [&](const VariableKey &key) {
      // The platform's mode variables are no step's: the model holds none.
      if (testsupport::IsPlatformModeVariable(key)) return;
      const auto it = model_.find(key);
      std::optional<VariableValue> expected;
      if (it != model_.end() && Visible(it->second)) expected = it->second;
      std::optional<VariableValue> found;
      const EFI_STATUS status = Read(key, &found);
      if (readAsListed.empty() && (status != EFI_SUCCESS || found != expected)) {
        readAsListed = "GetVariable " + Describe(key) + " right after the listing named it answered " + Hex(status) +
                       " with " + Describe(found) + ", the model holds " + Describe(expected);
      }
    });
    if (!readAsListed.empty()) return Fail(readAsListed);
    if (listing.Bounded || listing.EndStatus != EFI_NOT_FOUND) {
      return Fail("GetNextVariableName does not end with EFI_NOT_FOUND (status " + Hex(listing.EndStatus) +
                  (listing.Bounded ? ", " + std::to_string(testsupport::kListingBound) + " names" : "") + ")");
    }
    std::set<VariableKey> listed;
    for (const VariableKey &key : listing.Keys) {
      if (!listed.insert(key).second) return Fail("GetNextVariableName lists " + Describe(key) + " twice");
      if (visible.count(key) == 0) return Fail("GetNextVariableName lists " + Describe(key) + ", which is not set");
    }
    for (const VariableKey &key : visible) {
      if (listed.count(key) == 0) return Fail("GetNextVariableName does not list " + Describe(key));
    }
    // The mode the platform shows follows PK alone.
    const int setup = model_.count(authpayloads::PK()) == 0 ? 1 : 0;
    for (const auto &[name, want] :
         {std::pair<const char16_t *, int>{u"SetupMode", setup}, {u"SecureBoot", 1 - setup}}) {
      std::optional<VariableValue> mode;
      client.Get(VariableKey{name, EFI_GLOBAL_VARIABLE_GUID}, &mode);
      if (!mode || mode->Data != Bytes{static_cast<UINT8>(want)}) {
        return Fail(Describe(VariableKey{name, EFI_GLOBAL_VARIABLE_GUID}) + " is " + Describe(mode) + ", expected " +
                    std::to_string(want));
      }
    }
    if (!atRuntime_ && machine_->Mirror() != nullptr) {
      std::string difference;
      if (!machine_->Mirror()->MatchesFlash(machine_->NvBase(), machine_->NvAreaLength(), &difference)) {
        return Fail("the FlashMirror differs from MainStore: " + difference);
      }
    }
    return true;
  }

  Geometry shape_;
  UINT64 seed_;
  std::mt19937_64 random_;
  std::vector<VariableKey> keys_;
  std::unique_ptr<sim::Machine> machine_;
  std::map<VariableKey, VariableValue> model_;
  bool atRuntime_ = false;
  // The model's account of MainStore's append point (see FlashLogEnd and
  // AccountBootTimeWrite).
  UINT64 logEnd_ = 16;
  int step_ = 0;
  std::deque<std::string> history_;
  std::string failure_;
};

int EnvNumber(const char *Name, int Default) {
  const char *text = std::getenv(Name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : Default;
}

class ModelTest : public ::testing::TestWithParam<Geometry> {};

TEST_P(ModelTest, RandomOperations_DriverAgreesWithModelAfterEveryStep) {
  const int steps = EnvNumber("MODEL_STEPS", 600);
  std::vector<UINT64> seeds;
  if (const char *one = std::getenv("MODEL_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
    for (int i = 1; i <= EnvNumber("MODEL_SEEDS", 4); ++i) seeds.push_back(static_cast<UINT64>(i));
  }
  for (const UINT64 seed : seeds) {
    ModelRun run(GetParam(), seed);
    EXPECT_TRUE(run.Run(steps)) << run.Failure();
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, ModelTest, ::testing::ValuesIn(ModelGeometries()),
                         [](const ::testing::TestParamInfo<Geometry> &Info) { return Info.param.Name; });

}  // namespace
}  // namespace modeltest
