// libFuzzer target for the variable services: the input is a machine and a
// policy table, then a sequence of operations (SetVariable, deletes and
// GetVariable with fuzzer-chosen names, GUIDs, attributes, sizes and buffer
// sizes; GetNextVariableName with a chosen buffer size; QueryVariableInfo; reboots;
// ExitBootServices; the switch to virtual addressing; the lock milestone;
// power cuts under every fault model and device errors in the next call;
// authenticated writes of PK, KEK and db whose payload, descriptor and
// signature included, is the input's).
// After every step the driver is compared with a plain model of what the
// variables hold, as the model test compares them:
//   - a call that answers success did its work (the value reads back), one
//     that answers an error changed nothing, a device error aside;
//   - GetVariable of every known name gives what the model holds, or a
//     denial for a GUID the policy guards;
//   - a GetNextVariableName walk ends, lists each visible variable once and
//     nothing that is not set;
//   - QueryVariableInfo's sizes agree, and a new variable of the largest
//     size it reports is accepted;
//   - after a power cut and the reboot, the variable in flight holds its old
//     value or the new one, every other one is unchanged;
//   - an authenticated write that answers success obeys what the fuzzer can
//     tell without the signature: a well-formed descriptor, an empty CertData
//     only in Setup Mode, a replacement only with a later TimeStamp; and its
//     value is the descriptor's, or the merge of an append (a db keeps each
//     signature once) with the later TimeStamp, read with the TimeStamp the
//     live record keeps in flash. One that answers an error changed nothing.
// Any mismatch, violation of the simulated platform or crash stops the run.
//
// Input: byte 0 the machine (bit 0: 512-byte blocks without a FlashMirror),
// bytes 1-2 the policy flags of two vendor GUIDs, then operations of an
// opcode byte and its arguments (see Step below). services_seeds writes a
// seed corpus from the model test's kinds of workloads.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/services/caller_buffers.h"
#include "sim/machine/machine.h"
#include "tests/fuzz/services_input.h"
#include "tests/support/authenticated_records.h"
#include "tests/support/geometries.h"
#include "tests/support/variable_client.h"

namespace {

using powerloss::Bytes;
using powerloss::Describe;
using powerloss::VariableClient;
using powerloss::VariableKey;
using powerloss::VariableValue;
using namespace fuzzservices;

[[noreturn]] void Finding(const std::string &What) {
  std::fprintf(stderr, "FINDING: %s\n", What.c_str());
  std::abort();
}

class Run {
 public:
  Run(const uint8_t *Data, size_t Size) : in_(Data, Size) {}

  void Go() {
    const uint8_t options = in_.Byte();
    policy_[0] = in_.Byte() & 0x0F;
    policy_[1] = in_.Byte() & 0x0F;
    std::string error;
    sim::MachineDescription d = MachineFor(options, policy_);
    machine_ = sim::Machine::Create(d, &error);
    if (machine_ == nullptr) Finding("cannot build the machine: " + error);
    if (machine_->Boot(powerloss::LinkedDriver()) != EFI_SUCCESS) Finding("the first start-up failed");
    Compare("the first boot");
    for (int step = 0; step < 200 && !in_.Empty(); ++step) {
      Step();
      Violations();
    }
    machine_->PowerCycle();
    Violations();
  }

 private:
  static bool NonVolatile(UINT32 A) { return (A & EFI_VARIABLE_NON_VOLATILE) != 0; }
  static bool Runtime(UINT32 A) { return (A & EFI_VARIABLE_RUNTIME_ACCESS) != 0; }
  bool Visible(const VariableValue &V) const { return !atRuntime_ || Runtime(V.Attributes); }
  // A GUID the policy guards: reads and writes may be refused, so the model
  // learns from the driver's answers instead of predicting them.
  bool Guarded(const EFI_GUID &Guid) const {
    for (int i = 0; i < 2; ++i) {
      if (policy_[i] != 0 && powerloss::SameGuid(Guid, PolicyGuid(i))) return true;
    }
    return false;
  }
  bool ReadOnce(const EFI_GUID &Guid) const {
    for (int i = 0; i < 2; ++i) {
      if ((policy_[i] & 0x04) != 0 && powerloss::SameGuid(Guid, PolicyGuid(i))) return true;
    }
    return false;
  }

  void Violations() {
    const std::vector<std::string> v = machine_->Violations();
    if (!v.empty()) Finding("violation: " + v.front());
    // A change of the driver's memory that did not forget a stretch the
    // buffer checks remember would let a later caller's output into it.
    if (!RememberedStretchesAreClear()) Finding("a remembered clear stretch holds the driver's memory");
  }

  std::optional<VariableValue> Held(const VariableKey &Key) const {
    const auto it = model_.find(Key);
    if (it == model_.end()) return std::nullopt;
    return it->second;
  }

  void Reboot(const char *Why) {
    machine_->PowerCycle();
    machine_->DisarmPowerCut();
    machine_->DisarmDeviceError();
    const EFI_STATUS status = machine_->Boot(powerloss::LinkedDriver());
    atRuntime_ = false;
    for (auto it = model_.begin(); it != model_.end();) {
      it = NonVolatile(it->second.Attributes) ? std::next(it) : model_.erase(it);
    }
    if (status != EFI_SUCCESS) Finding(std::string(Why) + ": the start-up answered " + std::to_string(status));
  }

  // GetVariable, with the TimeStamp of an authenticated variable's live
  // record; a value that no live record holds is a finding.
  EFI_STATUS Read(const VariableKey &Key, std::optional<VariableValue> *Found, const std::string &When) {
    const EFI_STATUS status = VariableClient(*machine_).Get(Key, Found);
    if (*Found && !authpayloads::TakeTimeStamp(*machine_, Key, &**Found)) {
      Finding(When + ": " + Describe(Key) + " reads " + Describe(*Found) + ", which no live record in flash holds");
    }
    return status;
  }

  // Reads Key; checks what it gives against the model.
  void CheckRead(const VariableKey &Key, const std::string &When) {
    std::optional<VariableValue> found;
    const EFI_STATUS status = Read(Key, &found, When);
    std::optional<VariableValue> held = Held(Key);
    if (held && !Visible(*held)) held.reset();
    if (uncertain_.count(Key) != 0) {
      // A read-once read deleted it, or tried to (the deletion of a read
      // that succeeded is not reported): the model learns which.
      if (status == EFI_SUCCESS) {
        model_[Key] = *found;
        return;
      }
      if (status == EFI_NOT_FOUND) {
        model_.erase(Key);
        uncertain_.erase(Key);
      }
      return;
    }
    if (status == EFI_SUCCESS) {
      if (found != held)
        Finding(When + ": " + Describe(Key) + " reads " + Describe(found) + ", the model holds " + Describe(held));
      // A read-once read at runtime deletes the variable; a volatile one
      // cannot be deleted after ExitBootServices and stays.
      if (atRuntime_ && ReadOnce(Key.Guid) && held && NonVolatile(held->Attributes)) uncertain_.insert(Key);
      return;
    }
    if (status == EFI_NOT_FOUND) {
      if (held && !Guarded(Key.Guid))
        Finding(When + ": " + Describe(Key) + " is not found, the model holds " + Describe(held));
      if (held && Guarded(Key.Guid)) model_.erase(Key);
      return;
    }
    if (!Guarded(Key.Guid)) Finding(When + ": GetVariable " + Describe(Key) + " answered " + std::to_string(status));
  }

  void Compare(const std::string &When) {
    std::set<VariableKey> keys(Universe().begin(), Universe().end());
    for (const auto &entry : model_) keys.insert(entry.first);
    for (const VariableKey &key : keys) CheckRead(key, When);
    // Each listed name is read as soon as it is listed, as an operating
    // system's efivarfs reads it (a read-once read at runtime is left out:
    // its deletion would end the listing there).
    const powerloss::Listing listing = VariableClient(*machine_).List(1000, [&](const VariableKey &Listed) {
      // The platform's mode variables are no write's of the run: the model
      // holds none of them.
      if (testsupport::IsPlatformModeVariable(Listed)) return;
      if (!(atRuntime_ && ReadOnce(Listed.Guid))) CheckRead(Listed, When + ", read as the listing named it");
    });
    if (listing.Bounded) Finding(When + ": GetNextVariableName does not end");
    std::set<VariableKey> listed;
    for (const VariableKey &key : listing.Keys) {
      if (!listed.insert(key).second) Finding(When + ": " + Describe(key) + " listed twice");
      const std::optional<VariableValue> held = Held(key);
      if ((!held || !Visible(*held)) && !Guarded(key.Guid) && uncertain_.count(key) == 0)
        Finding(When + ": " + Describe(key) + " listed but not set");
    }
    if (listing.EndStatus != EFI_NOT_FOUND) return;  // a denial may end the walk early
    for (const auto &[key, value] : model_) {
      if (Visible(value) && !Guarded(key.Guid) && uncertain_.count(key) == 0 && listed.count(key) == 0) {
        Finding(When + ": " + Describe(key) + " is set but not listed");
      }
    }
  }

  // A write through SetVariable, checked against the model. Cut: a power
  // cut or device error is armed for it.
  EFI_STATUS Write(const VariableKey &Key, UINT32 Attributes, const Bytes &Data, bool Armed) {
    const std::optional<VariableValue> old = Held(Key);
    // At runtime a hidden boot-time copy would live on beside a new one.
    if (atRuntime_ && old && !Visible(*old)) {
      machine_->DisarmPowerCut();
      machine_->DisarmDeviceError();
      return EFI_ABORTED;
    }
    const UINT64 errors = machine_->Flash().DeviceErrors();
    const EFI_STATUS status = VariableClient(*machine_).Set(Key, Attributes, Data);
    const bool erase = Data.empty() || Attributes == 0;  // what SetVariable takes for a delete
    const std::optional<VariableValue> wanted =
        erase ? std::nullopt : std::optional<VariableValue>(VariableValue{Attributes, Data});
    if (Armed && machine_->PowerLost()) {
      // Old or new after the reboot; the model takes what the driver chose.
      model_.erase(Key);
      Reboot("the boot after the power loss");
      std::optional<VariableValue> found;
      VariableClient(*machine_).Get(Key, &found);
      auto survives = [](const std::optional<VariableValue> &v) {
        return v && NonVolatile(v->Attributes) ? v : std::nullopt;
      };
      if (found != survives(old) && found != survives(wanted) && !Guarded(Key.Guid)) {
        Finding("after the power loss " + Describe(Key) + " is " + Describe(found) + "; it must be " +
                Describe(survives(old)) + " or " + Describe(survives(wanted)));
      }
      if (found) model_[Key] = *found;
      uncertain_.erase(Key);
      machine_->DisarmDeviceError();
      return EFI_ABORTED;
    }
    machine_->DisarmPowerCut();
    const bool deviceError = machine_->Flash().DeviceErrors() != errors;
    machine_->DisarmDeviceError();
    if (status == EFI_SUCCESS) uncertain_.erase(Key);
    if (status == EFI_SUCCESS) {
      if (erase) {
        model_.erase(Key);
      } else {
        model_[Key] = *wanted;  // the same data with other attributes is an update too
      }
    } else if (deviceError) {
      // The call failed in the part: right after it the variable keeps its
      // old value. The next start-up leaves it old or new, the model learns
      // which, and every other one is as it was.
      std::optional<VariableValue> found;
      VariableClient(*machine_).Get(Key, &found);
      const std::optional<VariableValue> shown = old && Visible(*old) ? old : std::nullopt;
      if (found != shown && !Guarded(Key.Guid) && uncertain_.count(Key) == 0) {
        Finding("a write answered " + std::to_string(status) + " after a device error, and " + Describe(Key) + " is " +
                Describe(found) + "; it must be " + Describe(shown));
      }
      Reboot("the boot after a device error");
      found.reset();
      VariableClient(*machine_).Get(Key, &found);
      auto survives = [](const std::optional<VariableValue> &v) {
        return v && NonVolatile(v->Attributes) ? v : std::nullopt;
      };
      if (found != survives(old) && found != survives(wanted) && !Guarded(Key.Guid)) {
        Finding("after a device error and a reboot " + Describe(Key) + " reads " + Describe(found));
      }
      if (found) {
        model_[Key] = *found;
      } else {
        model_.erase(Key);
      }
    }
    Compare("after SetVariable " + Describe(Key) + " answered " + std::to_string(status));
    return deviceError ? EFI_ABORTED : status;
  }

  // QueryVariableInfo: sizes that agree with each other, and a new variable
  // of exactly the largest size it reports is accepted.
  void Query(uint8_t How) {
    const UINT32 attributes = How < 0xE0 ? Attributes(How) : (How & 0x0F);
    UINT64 maximum = 0, remaining = 0, largest = 0;
    const EFI_STATUS status =
        machine_->RuntimeServices()->QueryVariableInfo(attributes, &maximum, &remaining, &largest);
    if (status != EFI_SUCCESS) return;
    if (remaining > maximum)
      Finding("QueryVariableInfo: remaining " + std::to_string(remaining) + " > maximum " + std::to_string(maximum));
    if (largest + 32 > 2048)
      Finding("QueryVariableInfo: a variable of " + std::to_string(largest) + " bytes cannot be a record");
    if (largest > remaining)
      Finding("QueryVariableInfo: largest variable " + std::to_string(largest) + " > remaining " +
              std::to_string(remaining));
    if (How >= 0xE0) return;
    const VariableKey key{u"Q" + std::u16string(1, static_cast<char16_t>(u'A' + probes_++ % 26)), kVendorC};
    // The probe needs at least one byte of data: with none, SetVariable is a
    // delete, which is not what the reported size promises.
    if (largest <= key.NameSize() || Held(key)) return;
    const Bytes data(largest - key.NameSize(), 0x51);
    const EFI_STATUS set = Write(key, attributes, data, false);
    if (set != EFI_SUCCESS && set != EFI_ABORTED) {
      Finding("QueryVariableInfo reports " + std::to_string(largest) +
              " bytes for a variable, SetVariable of one answered " + std::to_string(set));
    }
  }

  void Step() {
    VariableClient client(*machine_);
    const uint8_t op = in_.Byte();
    if (op == 13) return AuthenticatedWrite();
    switch (op % 13) {
      case 0:
      case 1: {  // set a known variable
        const VariableKey key = Universe()[in_.Byte() % Universe().size()];
        const UINT32 attributes = Attributes(in_.Byte());
        Write(key, attributes, in_.Data(), false);
        break;
      }
      case 2: {  // delete
        const VariableKey key = Universe()[in_.Byte() % Universe().size()];
        Write(key, 0, {}, false);
        break;
      }
      case 3: {  // a variable of fuzzer-chosen name and GUID
        VariableKey key = in_.Key();
        if (key.Name.empty()) break;
        Write(key, Attributes(in_.Byte()), in_.Data(), false);
        break;
      }
      case 4: {  // GetVariable with a chosen buffer size and NULL pointers
        const VariableKey key = Universe()[in_.Byte() % Universe().size()];
        UINTN size = in_.Word();
        std::vector<UINT8> buffer(size + 1);
        UINT32 attributes = 0;
        std::u16string name = key.Name;
        EFI_GUID guid = key.Guid;
        const uint8_t nulls = in_.Byte();
        machine_->RuntimeServices()->GetVariable(name.data(), &guid, (nulls & 1) ? nullptr : &attributes, &size,
                                                 (nulls & 2) ? nullptr : buffer.data());
        CheckRead(key, "after a GetVariable with buffer size " + std::to_string(buffer.size() - 1));
        break;
      }
      case 5: {  // GetNextVariableName with a chosen buffer size
        UINTN size = in_.Byte();
        std::vector<CHAR16> name(size / 2 + 2, 0);
        EFI_GUID guid{};
        machine_->RuntimeServices()->GetNextVariableName(&size, name.data(), &guid);
        Compare("after a short GetNextVariableName");
        break;
      }
      case 6:
        Reboot("reboot");
        Compare("after a reboot");
        break;
      case 7:
        if (!atRuntime_) {
          if (machine_->ExitBootServices() != EFI_SUCCESS) Finding("ExitBootServices failed");
          atRuntime_ = true;
          virtual_ = false;
          Compare("after ExitBootServices");
        }
        break;
      case 8:
        if (atRuntime_ && !virtual_) {
          if (machine_->SetVirtualAddressMap() != EFI_SUCCESS) Finding("SetVirtualAddressMap failed");
          virtual_ = true;
          Compare("after the switch to virtual addressing");
        }
        break;
      case 9:
        machine_->InstallLockMilestone();
        Compare("after the lock milestone");
        break;
      case 10: {  // a power cut in the next write
        const uint8_t nth = in_.Byte(), bytes = in_.Byte(), model = in_.Byte(), seed = in_.Byte();
        machine_->ArmPowerCut(sim::PowerCut{1 + nth % 12U, bytes, sim::kAllCutModels[model % 5], seed});
        const VariableKey key = Universe()[in_.Byte() % Universe().size()];
        Write(key, Attributes(in_.Byte()), in_.Data(), true);
        break;
      }
      case 11: {  // a device error in the next write
        const uint8_t nth = in_.Byte(), how = in_.Byte();
        const sim::ErrorEffect effect = static_cast<sim::ErrorEffect>(how % 3);
        machine_->ArmDeviceError(
            sim::DeviceError{1 + nth % 12U, effect, static_cast<UINT64>(how >> 2), (how & 0x80) != 0});
        const VariableKey key = Universe()[in_.Byte() % Universe().size()];
        Write(key, Attributes(in_.Byte()), in_.Data(), true);
        break;
      }
      case 12: Query(in_.Byte()); break;
    }
  }

  // ---- Authenticated writes of PK, KEK and db.
  //
  // The descriptor as the caller's bytes hold it, read by the rules that need
  // no signature; nullopt when it breaks one of them.
  struct Descriptor {
    Bytes Stamp;
    size_t CertDataSize = 0;
    Bytes Value;
  };
  static UINT32 U32(const Bytes &B, size_t At) {
    return static_cast<UINT32>(B[At] | B[At + 1] << 8 | B[At + 2] << 16 | static_cast<UINT32>(B[At + 3]) << 24);
  }
  static std::optional<Descriptor> ReadDescriptor(const Bytes &Payload) {
    if (Payload.size() < 16 + 24) return std::nullopt;
    for (size_t pad = 7; pad < 16; ++pad) {
      if (Payload[pad] != 0) return std::nullopt;  // Pad1, Nanosecond, TimeZone, Daylight, Pad2
    }
    const UINT32 length = U32(Payload, 16);
    if (length < 24 || length > Payload.size() - 16) return std::nullopt;
    if (Payload[20] != 0x00 || Payload[21] != 0x02 || Payload[22] != 0xF1 || Payload[23] != 0x0E) return std::nullopt;
    if (std::memcmp(&Payload[24], &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID)) != 0) return std::nullopt;
    Descriptor d;
    d.Stamp.assign(Payload.begin(), Payload.begin() + 16);
    d.CertDataSize = length - 24;
    d.Value.assign(Payload.begin() + 16 + length, Payload.end());
    return d;
  }
  // Year, then month, day, hour, minute, second.
  static int CompareStamps(const Bytes &Left, const Bytes &Right) {
    const int ly = Left[0] | Left[1] << 8, ry = Right[0] | Right[1] << 8;
    if (ly != ry) return ly < ry ? -1 : 1;
    for (size_t i = 2; i < 7; ++i) {
      if (Left[i] != Right[i]) return Left[i] < Right[i] ? -1 : 1;
    }
    return 0;
  }
  // Signature lists: a type, the list's size, the header's and each
  // signature's, a header and whole signatures, at least one, each more than
  // its owner GUID (a SHA-256 one exactly an owner and a digest).
  struct List {
    Bytes Head;  // type, sizes and header
    size_t SignatureSize = 0;
    std::vector<Bytes> Signatures;
  };
  static std::optional<std::vector<List>> Lists(const Bytes &Value) {
    std::vector<List> lists;
    for (size_t at = 0; at < Value.size();) {
      if (Value.size() - at < 28) return std::nullopt;
      const size_t size = U32(Value, at + 16), header = U32(Value, at + 20), each = U32(Value, at + 24);
      if (size > Value.size() - at || header > size || size - header < 28 || each <= 16) return std::nullopt;
      const size_t body = size - 28 - header;
      if (body == 0 || body % each != 0) return std::nullopt;
      if (std::memcmp(&Value[at], &EFI_CERT_SHA256_GUID, sizeof(EFI_GUID)) == 0 && each != 48) return std::nullopt;
      List list;
      list.Head.assign(Value.begin() + static_cast<long>(at), Value.begin() + static_cast<long>(at + 28 + header));
      list.SignatureSize = each;
      for (size_t s = at + 28 + header; s < at + size; s += each) {
        list.Signatures.emplace_back(Value.begin() + static_cast<long>(s), Value.begin() + static_cast<long>(s + each));
      }
      lists.push_back(std::move(list));
      at += size;
    }
    if (lists.empty()) return std::nullopt;
    return lists;
  }
  // Stored, then each signature of Added that no list of its type and
  // signature size already holds; a list left with none is dropped.
  static std::optional<Bytes> Merged(const Bytes &Stored, const Bytes &Added) {
    const std::optional<std::vector<List>> added = Lists(Added);
    std::optional<std::vector<List>> kept = Stored.empty() ? std::vector<List>{} : Lists(Stored);
    if (!added || !kept) return std::nullopt;
    Bytes out = Stored;
    for (const List &list : *added) {
      List fresh{list.Head, list.SignatureSize, {}};
      for (const Bytes &signature : list.Signatures) {
        bool held = false;
        for (const Bytes &s : fresh.Signatures) held = held || s == signature;
        for (const List &other : *kept) {
          if (std::memcmp(other.Head.data(), list.Head.data(), 16) != 0 || other.SignatureSize != list.SignatureSize)
            continue;
          for (const Bytes &s : other.Signatures) held = held || s == signature;
        }
        if (!held) fresh.Signatures.push_back(signature);
      }
      if (fresh.Signatures.empty()) continue;
      const UINT32 size = static_cast<UINT32>(fresh.Head.size() + fresh.Signatures.size() * fresh.SignatureSize);
      Bytes head = fresh.Head;
      for (int i = 0; i < 4; ++i) head[16 + i] = static_cast<UINT8>(size >> (8 * i));
      out.insert(out.end(), head.begin(), head.end());
      for (const Bytes &signature : fresh.Signatures) out.insert(out.end(), signature.begin(), signature.end());
      kept->push_back(fresh);
    }
    return out;
  }

  // The value PK, KEK or db would hold if the write of Payload is accepted,
  // by what the fuzzer can tell without the signature; nullopt when it must
  // be refused, or when the fuzzer cannot tell (*Unknown: the driver's answer
  // is taken).
  std::optional<VariableValue> Predicted(const VariableKey &Key, bool Append, const Bytes &Payload, bool *Refused,
                                         bool *Unknown) const {
    *Refused = true;
    *Unknown = false;
    const std::optional<Descriptor> d = ReadDescriptor(Payload);
    if (!d) return std::nullopt;
    const std::optional<VariableValue> old = Held(Key);
    const bool setup = !Held(authpayloads::PK());
    if (d->CertDataSize == 0 && !setup) return std::nullopt;
    if (!Append && old && CompareStamps(d->Stamp, old->TimeStamp) <= 0) return std::nullopt;
    *Refused = false;
    if (d->Value.empty() && !Append) return std::nullopt;  // a delete
    if (d->Value.empty() && !old) return std::nullopt;     // an append of nothing: nothing changes
    Bytes value = d->Value;
    Bytes stamp = d->Stamp;
    if (Append && old) {
      if (CompareStamps(old->TimeStamp, stamp) > 0) stamp = old->TimeStamp;
      if (Key == authpayloads::Db()) {
        const std::optional<Bytes> merged =
            d->Value.empty() ? std::optional<Bytes>(old->Data) : Merged(old->Data, d->Value);
        if (!merged) {
          *Unknown = true;
          return std::nullopt;
        }
        value = *merged;
      } else {
        value = old->Data;
        value.insert(value.end(), d->Value.begin(), d->Value.end());
      }
    }
    const std::optional<std::vector<List>> lists = Lists(value);
    const bool onePk = lists && lists->size() == 1 && (*lists)[0].Signatures.size() == 1 &&
                       std::memcmp((*lists)[0].Head.data(), &EFI_CERT_X509_GUID, sizeof(EFI_GUID)) == 0;
    if (!lists || (Key == authpayloads::PK() && !onePk) ||
        Key.RecordLength(authpayloads::kHeaderBytes + value.size()) > 2048) {
      *Refused = true;
      return std::nullopt;
    }
    return VariableValue{authpayloads::kKeyAttributes, value, stamp};
  }

  // An authenticated write of PK, KEK or db: the target, a flags byte (bit 0
  // an append, bit 1 a power cut armed from the next four bytes), a two-byte
  // length and the payload's bytes.
  void AuthenticatedWrite() {
    const VariableKey *const targets[] = {&authpayloads::PK(), &authpayloads::KEK(), &authpayloads::Db()};
    const VariableKey &key = *targets[in_.Byte() % 3];
    const uint8_t flags = in_.Byte();
    const bool append = (flags & 1) != 0;
    const bool armed = (flags & 2) != 0;
    if (armed) {
      const uint8_t nth = in_.Byte(), bytes = in_.Byte(), model = in_.Byte(), seed = in_.Byte();
      machine_->ArmPowerCut(sim::PowerCut{1 + nth % 12U, bytes, sim::kAllCutModels[model % 5], seed});
    }
    Bytes payload(in_.Word() % 4097);
    for (UINT8 &b : payload) b = in_.Byte();
    const std::optional<VariableValue> old = Held(key);
    bool refused = false, unknown = false;
    const std::optional<VariableValue> wanted = Predicted(key, append, payload, &refused, &unknown);
    const UINT32 attributes = authpayloads::kKeyAttributes | (append ? EFI_VARIABLE_APPEND_WRITE : 0);
    const std::string what = "an authenticated " + std::string(append ? "append to " : "write of ") + Describe(key);
    const EFI_STATUS status = VariableClient(*machine_).Set(key, attributes, payload);
    if (armed && machine_->PowerLost()) {
      model_.erase(key);
      Reboot("the boot after the power loss");
      std::optional<VariableValue> found;
      Read(key, &found, "after the power loss in " + what);
      const std::optional<VariableValue> done = refused ? old : wanted;
      if (!unknown && found != old && found != done) {
        Finding("after the power loss in " + what + " it is " + Describe(found) + "; it must be " + Describe(old) +
                " or " + Describe(done));
      }
      if (found) model_[key] = *found;
      Compare("after the power loss in " + what);
      return;
    }
    machine_->DisarmPowerCut();
    if (status == EFI_SUCCESS) {
      if (refused) Finding(what + " answered success; it breaks a rule that needs no signature");
      // Accepted: the predicted value, or none after a delete, or the old
      // one after an append of nothing.
      const bool erase = !wanted && !append && ReadDescriptor(payload)->Value.empty();
      const std::optional<VariableValue> expected = wanted ? wanted : (erase ? std::nullopt : old);
      std::optional<VariableValue> found;
      Read(key, &found, "after " + what);
      if (!unknown && found != expected) {
        Finding(what + " answered success, and it reads " + Describe(found) + "; the model expects " +
                Describe(expected));
      }
      if (found) {
        model_[key] = *found;
      } else {
        model_.erase(key);
      }
    }
    Compare("after " + what + " answered " + std::to_string(status));
  }

  Input in_;
  uint8_t policy_[2] = {0, 0};
  std::unique_ptr<sim::Machine> machine_;
  std::map<VariableKey, VariableValue> model_;
  std::set<VariableKey> uncertain_;  // read-once variables whose deletion may have failed
  bool atRuntime_ = false;
  bool virtual_ = false;
  unsigned probes_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Run(Data, Size).Go();
  return 0;
}
