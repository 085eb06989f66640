// The workloads of the power-loss explorer: updates of MainStore of every
// kind (appends among them), updates that have to reclaim it (also for the
// two GUIDs whose old copies are zero-filled, and their copies in BackupArea), the reclaims the start-up itself runs,
// the rebuilding of MainStore from BackupArea, and the authenticated writes
// of Secure Boot's key databases (enrollment, a signed db append that merges,
// a replacement, deletes, with reclaims among them).
#include <algorithm>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/components/fvb_instance.h"
#include "tests/power_loss/explorer.h"
#include "tests/support/auth_payloads.h"
#include "tests/support/store_builder.h"

namespace powerloss {
namespace {

constexpr EFI_GUID kVendor = {0x3A1D5C2E, 0x77B4, 0x4E0F, {0x8D, 0x26, 0x91, 0x5B, 0xC0, 0x4E, 0x7A, 0x13}};

const VariableKey kAlpha{u"Alpha", kVendor};
const VariableKey kBeta{u"BetaSettings", kVendor};
const VariableKey kFresh{u"Fresh", kVendor};
const VariableKey kKeyA{u"SecretA", ZERO_FILL_GUID_A};
const VariableKey kKeyB{u"SecretB", ZERO_FILL_GUID_B};

Bytes Pattern(size_t Size, UINT8 Seed) {
  Bytes data(Size);
  for (size_t i = 0; i < Size; ++i) data[i] = static_cast<UINT8>(Seed + i * 7 + (i >> 8));
  return data;
}

Bytes Text(const std::string &Value) { return Bytes(Value.begin(), Value.end()); }

// A store in daily use: a few variables, two of the zero-fill GUIDs, and
// some retired copies.
bool Everyday(Bench &B) {
  return B.Boot() && B.Put(kAlpha, Text("alpha, first")) && B.Put(kBeta, Pattern(600, 1)) &&
         B.Put(kKeyA, Pattern(48, 2)) && B.Put(kKeyB, Pattern(40, 3)) && B.Put(kAlpha, Text("alpha, second")) &&
         B.Put(kKeyA, Pattern(52, 4));
}

bool JustBoot(Bench &B) { return B.Boot(); }

Workload Simple(const std::string &Name, std::vector<Step> Steps, bool SecondCut = false) {
  Workload w;
  w.Name = Name;
  w.Prepare = Everyday;
  w.Enter = JustBoot;
  w.Steps = [Steps](Bench &) { return Steps; };
  w.SecondCutInReducedSweep = SecondCut;
  return w;
}

// The update of Key to Data finds MainStore too full for its record, so it
// reclaims. The prepared store keeps at least 2048 free bytes, so the boot
// does not reclaim it first; the set-up after the boot fills it the rest of
// the way.
Workload Reclaiming(const std::string &Name, const VariableKey &Key, const Bytes &Data, bool SecondCut = false) {
  Workload w;
  w.Name = Name;
  w.Prepare = [](Bench &B) { return Everyday(B) && B.FillMainStoreBelow(4200); };
  w.Enter = [Key, Data](Bench &B) { return B.Boot() && B.FillMainStoreBelow(Key.RecordLength(Data.size())); };
  w.Steps = [Key, Data](Bench &) { return std::vector<Step>{Step::Set(Key, Data)}; };
  w.SecondCutInReducedSweep = SecondCut;
  return w;
}

// A reclaim has copied the everyday variables into BackupArea, the zero-fill
// ones among them; the steps retire zero-fill copies, whose copies in
// BackupArea are wiped too.
Workload ZeroFillAfterReclaim(const std::string &Name, std::vector<Step> Steps) {
  Workload w;
  w.Name = Name;
  w.Prepare = [](Bench &B) { return Everyday(B) && B.FillMainStoreBelow(4200); };
  w.Enter = [](Bench &B) {
    if (!B.Boot() || !B.FillMainStoreBelow(kAlpha.RecordLength(1500)) || !B.Put(kAlpha, Pattern(1500, 24))) {
      return false;
    }
    // The reclaim left a copy of the secrets in BackupArea.
    const Bytes secret = Pattern(52, 4);
    const Bytes backup = B.Machine().Flash().Read(B.Machine().BackupAreaBase().value_or(0), B.AreaLength());
    if (std::search(backup.begin(), backup.end(), secret.begin(), secret.end()) == backup.end()) {
      return B.Fail("no reclaim put SecretA's copy into BackupArea");
    }
    return true;
  };
  w.Steps = [Steps](Bench &) { return Steps; };
  return w;
}

// The steps are one boot, on flash that Prepare left.
Workload Booting(const std::string &Name, std::function<bool(Bench &)> Prepare, bool SecondCut = false) {
  Workload w;
  w.Name = Name;
  w.Prepare = std::move(Prepare);
  w.Steps = [](Bench &) { return std::vector<Step>{Step::Boot()}; };
  w.SecondCutInReducedSweep = SecondCut;
  return w;
}

// A reclaim put the zero-fill variables into BackupArea, and after
// ExitBootServices (when BackupArea is out of reach) SecretA was updated and
// SecretB deleted: the next start-up scrubs their old copies from BackupArea.
bool ZeroFillChangedAtRuntime(Bench &B) {
  if (!Everyday(B) || !B.FillMainStoreBelow(4200)) return false;
  B.PowerCycle();
  if (!B.Boot() || !B.FillMainStoreBelow(kAlpha.RecordLength(1500)) || !B.Put(kAlpha, Pattern(1500, 24))) {
    return false;
  }
  if (B.Machine().ExitBootServices() != EFI_SUCCESS) return B.Fail("ExitBootServices failed");
  if (!B.Put(kKeyA, Pattern(66, 25)) || !B.Remove(kKeyB)) return false;
  const Bytes secret = Pattern(52, 4);
  const Bytes backup = B.Machine().Flash().Read(B.BackupBase(), B.AreaLength());
  if (std::search(backup.begin(), backup.end(), secret.begin(), secret.end()) == backup.end()) {
    return B.Fail("no reclaim put SecretA's copy into BackupArea");
  }
  return true;
}

// Prepared flash bytes, written with the machine powered off.
void WriteArea(Bench &B, UINT64 Base, const Bytes &Bytes) {
  B.Machine().Flash().WriteRaw(Base, Bytes.data(), Bytes.size());
}

// A store with the everyday variables whose free space is no longer clean.
bool DirtyFreeSpace(Bench &B) {
  if (!Everyday(B)) return false;
  const UINT64 last = gModule.State->NvLastOffset;
  B.PowerCycle();
  const Bytes stray = {0x00};
  WriteArea(B, B.MainBase() + last + 100, stray);
  return true;
}

// A store in daily use whose MainStore header carries an old Version: the
// start-up rewrites the header alone (an erase of its 16 bytes and a
// program) and keeps the records behind it.
bool OldVersionHeader(Bench &B) {
  if (!Everyday(B)) return false;
  B.PowerCycle();
  const Bytes version = {0x00};
  WriteArea(B, B.MainBase() + 11, version);
  return true;
}

// A store whose last record was cut short while its header was written: the
// start id and sizes are there, the state, name and data still erased.
bool TornRecord(Bench &B) {
  if (!Everyday(B)) return false;
  const UINT64 last = gModule.State->NvLastOffset;
  B.PowerCycle();
  Bytes header = storetest::EncodeRecord(storetest::Record(u"Torn", kVendor, "never finished"));
  header.resize(20);
  header[2] = 0xFF;
  WriteArea(B, B.MainBase() + last, header);
  return true;
}

// The boot finds the torn record, and a new variable is written after it.
Workload AfterTornRecord() {
  Workload w;
  w.Name = "add_after_torn_record";
  w.Prepare = TornRecord;
  w.Steps = [](Bench &) { return std::vector<Step>{Step::Boot(), Step::Set(kFresh, Pattern(300, 16))}; };
  w.SecondCutInReducedSweep = true;
  return w;
}

// A store that an update interrupted in its last step left behind: the old
// copy of Alpha still in deletion (0x7E) before its complete replacement.
bool InterruptedUpdate(Bench &B) {
  const std::vector<storetest::RecordSpec> records = {
      storetest::Record(u"Alpha", kVendor, "alpha, first").WithState(0x7E),
      storetest::Record(u"BetaSettings", kVendor).WithData(Pattern(600, 1)),
      storetest::Record(u"Alpha", kVendor, "alpha, second"),
      storetest::Record(u"SecretA", ZERO_FILL_GUID_A).WithData(Pattern(52, 4)).WithState(0x7E),
      storetest::Record(u"SecretA", ZERO_FILL_GUID_A).WithData(Pattern(60, 8)),
  };
  Bytes main(B.AreaLength());
  storetest::StoreBuilder mainBuilder(main.data(), main.size());
  mainBuilder.Header();
  for (const auto &r : records) mainBuilder.Add(r);
  Bytes backup(B.AreaLength());
  storetest::StoreBuilder(backup.data(), backup.size()).Header();
  WriteArea(B, B.MainBase(), main);
  WriteArea(B, B.BackupBase(), backup);
  B.Model.clear();
  for (const auto &r : records) {
    if (r.State == 0x7F) B.Model[VariableKey{r.Name, r.VendorGuid}] = VariableValue{r.Attributes, r.Data};
  }
  return true;
}

Workload AfterInterruptedUpdate(const std::string &Name, std::vector<Step> Steps) {
  Workload w = Simple(Name, std::move(Steps));
  w.Prepare = InterruptedUpdate;
  return w;
}

// How far a reclaim had got with MainStore when the power failed, as the
// start-up then finds it: BackupArea holds the complete compacted copy, and
// MainStore is ...
enum class MainStoreLeft {
  Erased,         // ... erased
  PartlyErased,   // ... erased in its first bytes, the old records behind
  HeaderOnly,     // ... erased, with its header marked unfinished
  HalfWritten,    // ... marked unfinished, with the first records written
  FlagNotCleared  // ... written completely, the unfinished mark not yet cleared
};

std::function<bool(Bench &)> Restoring(MainStoreLeft Left) {
  return [Left](Bench &B) {
    const std::vector<storetest::RecordSpec> records = {
        storetest::Record(u"Alpha", kVendor, "alpha, rebuilt"),
        storetest::Record(u"BetaSettings", kVendor).WithData(Pattern(600, 1)),
        storetest::Record(u"SecretA", ZERO_FILL_GUID_A).WithData(Pattern(52, 4)),
        storetest::Record(u"Fresh", kVendor).WithData(Pattern(1200, 5)),
    };
    const size_t length = B.AreaLength();
    Bytes backup(length);
    storetest::StoreBuilder builder(backup.data(), backup.size());
    builder.Header();
    for (const auto &r : records) builder.Add(r);

    Bytes main(length, 0xFF);
    storetest::StoreHeaderSpec unfinished;
    unfinished.Flags = 0xFF;
    storetest::StoreBuilder mainBuilder(main.data(), main.size());
    switch (Left) {
      case MainStoreLeft::Erased: break;
      case MainStoreLeft::PartlyErased: {
        mainBuilder.Header();
        mainBuilder.Add(storetest::Record(u"Alpha", kVendor, "alpha, before the reclaim"));
        mainBuilder.Add(storetest::Record(u"Alpha", kVendor, "alpha, retired").WithState(0x7C));
        mainBuilder.Add(storetest::Record(u"BetaSettings", kVendor).WithData(Pattern(600, 1)));
        std::fill(main.begin(), main.begin() + 40, 0xFF);
        break;
      }
      case MainStoreLeft::HeaderOnly: mainBuilder.Header(unfinished); break;
      case MainStoreLeft::HalfWritten:
        mainBuilder.Header(unfinished);
        mainBuilder.Add(records[0]);
        mainBuilder.Add(records[1]);
        break;
      case MainStoreLeft::FlagNotCleared:
        mainBuilder.Header(unfinished);
        for (const auto &r : records) mainBuilder.Add(r);
        break;
    }
    WriteArea(B, B.MainBase(), main);
    WriteArea(B, B.BackupBase(), backup);
    B.Model.clear();
    for (const auto &r : records) {
      B.Model[VariableKey{r.Name, r.VendorGuid}] = VariableValue{r.Attributes, r.Data};
    }
    return true;
  };
}

// A rebuild of MainStore that a failing Write stopped part-way: the start-up
// kept BackupArea, the only complete copy, and went on without non-volatile
// variables. The next start-up rebuilds MainStore from it.
std::function<bool(Bench &)> AfterFailedRestore(MainStoreLeft Left) {
  return [Left](Bench &B) {
    if (!Restoring(Left)(B)) return false;
    sim::MachineDescription &description = B.Machine().EditDescription();
    description.BeforeEntry = [](sim::Machine &M) {
      M.FvbInstances()[0]->InjectFault(sim::FvbSlot::Write, sim::FvbFault{2, EFI_DEVICE_ERROR, 0, true});
    };
    const EFI_STATUS status = B.Machine().Boot(B.Driver());
    description.BeforeEntry = nullptr;
    B.PowerCycle();
    if (status != EFI_SUCCESS) return B.Fail("the start-up whose rebuild fails does not go on");
    return true;
  };
}

// ---- Secure Boot's key databases, written with the payloads made at build
// time (tests/support/make_auth_payloads.sh). Each step says what the
// variable holds once it is done and the TimeStamp its record keeps; the
// explorer reads that TimeStamp from the live record in flash, so a cut that
// left a value beside the other write's TimeStamp, or a merge half done,
// fails.
using authpayloads::Esl;
using authpayloads::kKeyAttributes;
using authpayloads::Signed;
using authpayloads::Stamp;
using authpayloads::Unsigned;

Bytes Joined(const Bytes &Left, const Bytes &Right) {
  Bytes out = Left;
  out.insert(out.end(), Right.begin(), Right.end());
  return out;
}

// db enrolled in Setup Mode with an empty CertData, as efi-updatevar writes
// it, at 10:<Minute>.
Step EnrollDb(int Minute) {
  return Step::Authenticated(authpayloads::Db(), kKeyAttributes, Unsigned(Minute, Esl("DB")), false, Esl("DB"),
                             Stamp(Minute));
}
// KEK and PK signed by PK at 10:01: PK's enrollment leaves Setup Mode.
Step EnrollKek() {
  return Step::Authenticated(authpayloads::KEK(), kKeyAttributes, Signed(authpayloads::KEK(), "PK", 1, "KEK"), false,
                             Esl("KEK"), Stamp(1));
}
Step EnrollPk() {
  return Step::Authenticated(authpayloads::PK(), kKeyAttributes, Signed(authpayloads::PK(), "PK", 1, "PK"), false,
                             Esl("PK"), Stamp(1));
}
// A db append signed by Signer at 10:<Minute> of DB's list (already there:
// the merge drops it) and DB3's, to a db holding DB's list whose record keeps
// 10:<Stored>: the later of the two TimeStamps stays.
Step AppendDb3(const std::string &Signer, int Minute, int Stored) {
  return Step::Authenticated(authpayloads::Db(), kKeyAttributes,
                             Signed(authpayloads::Db(), Signer, Minute, "DB_DB3", true), true,
                             Joined(Esl("DB"), Esl("DB3")), Stamp(std::max(Minute, Stored)));
}
// db replaced by DB2's list, signed by the KEK at 10:<Minute>.
Step ReplaceDb2(int Minute) {
  return Step::Authenticated(authpayloads::Db(), kKeyAttributes, Signed(authpayloads::Db(), "KEK", Minute, "DB2"),
                             false, Esl("DB2"), Stamp(Minute));
}

UINT64 RecordBytes(const Step &S) { return S.Key.RecordLength(authpayloads::kHeaderBytes + S.Data.size()); }

// Runs Steps with the power on and keeps the model.
bool Apply(Bench &B, const std::vector<Step> &Steps) {
  for (const Step &step : Steps) {
    VariableClient client(B.Machine());
    const EFI_STATUS status = step.What == Step::Kind::Delete && !step.Payload.empty()
                                  ? client.Set(step.Key, step.Attributes, step.Payload)
                                  : client.Set(step.Key, step.CallAttributes(), step.CallData());
    if (status != EFI_SUCCESS) return B.Fail("\"" + step.Text() + "\" answered " + std::to_string(status));
    if (step.What == Step::Kind::Delete) {
      B.Model.erase(step.Key);
    } else {
      B.Model[step.Key] = step.Value();
    }
  }
  return true;
}

bool PayloadsReady(Bench &B) {
  if (authpayloads::Ready()) return true;
  return B.Fail("no authenticated-write payloads in " + authpayloads::Dir() + " (the build makes them)");
}

// The secure-boot workloads' common part: the everyday store, and db, KEK
// and PK enrolled (db at 10:<DbMinute>); the platform in User Mode.
bool EverydayEnrolled(Bench &B, int DbMinute) {
  return PayloadsReady(B) && Everyday(B) && Apply(B, {EnrollDb(DbMinute), EnrollKek(), EnrollPk()});
}

Workload SecureBoot(const std::string &Name) {
  Workload w;
  w.Name = Name;
  w.Enter = JustBoot;
  // PK signs every delete at 10:59, later than any TimeStamp the workloads
  // write; its signature verifies in User Mode and in Setup Mode alike.
  for (const VariableKey &key : {authpayloads::PK(), authpayloads::KEK(), authpayloads::Db()}) {
    w.AuthenticatedDeletes[key] = Signed(key, "PK", authpayloads::kLastMinute, "empty");
  }
  return w;
}

// Enrollment in order (db in Setup Mode with an empty CertData, KEK, then PK,
// which leaves Setup Mode), a db append signed by the KEK that merges, and a
// replacement of db signed by the KEK; MainStore is filled so that the
// replacement reclaims it.
Workload SecureBootSequence() {
  Workload w = SecureBoot("secure_boot_sequence");
  const std::vector<Step> steps = {EnrollDb(1), EnrollKek(), EnrollPk(), AppendDb3("KEK", 3, 1), ReplaceDb2(4)};
  w.Prepare = [](Bench &B) { return PayloadsReady(B) && Everyday(B); };
  w.Enter = [steps](Bench &B) {
    UINT64 bytes = 0;
    for (const Step &step : steps) bytes += RecordBytes(step);
    // The last step finds one byte too few behind the log.
    return B.Boot() && B.FillMainStoreBelow(bytes);
  };
  w.Steps = [steps](Bench &) { return steps; };
  return w;
}

// On an owned platform whose db keeps 10:03, an append signed by PK at 10:02
// that merges and has to reclaim MainStore: the record keeps 10:03.
Workload SecureBootAppendReclaim() {
  Workload w = SecureBoot("secure_boot_append_reclaim");
  w.FullSweepOnly = true;
  const Step append = AppendDb3("PK", 2, 3);
  w.Prepare = [](Bench &B) { return EverydayEnrolled(B, 3) && B.FillMainStoreBelow(4200); };
  w.Enter = [append](Bench &B) { return B.Boot() && B.FillMainStoreBelow(RecordBytes(append)); };
  w.Steps = [append](Bench &) { return std::vector<Step>{append}; };
  return w;
}

// On an owned platform: db deleted by a write the KEK signs, PK deleted by
// one it signs itself (back to Setup Mode), and then KEK replaced with an
// empty CertData, which only Setup Mode takes.
Workload SecureBootDeletes() {
  Workload w = SecureBoot("secure_boot_deletes");
  w.FullSweepOnly = true;
  w.Prepare = [](Bench &B) { return EverydayEnrolled(B, 1); };
  w.Steps = [](Bench &) {
    return std::vector<Step>{
        Step::AuthenticatedDelete(authpayloads::Db(), kKeyAttributes, Signed(authpayloads::Db(), "KEK", 2, "empty")),
        Step::AuthenticatedDelete(authpayloads::PK(), kKeyAttributes, Signed(authpayloads::PK(), "PK", 2, "empty")),
        Step::Authenticated(authpayloads::KEK(), kKeyAttributes, Unsigned(3, Esl("Other")), false, Esl("Other"),
                            Stamp(3)),
    };
  };
  return w;
}

}  // namespace

std::vector<Workload> AllWorkloads() {
  return {
      Simple("add", {Step::Set(kFresh, Pattern(300, 9))}, /*SecondCut=*/true),
      Simple("update", {Step::Set(kAlpha, Pattern(900, 6))}),
      Simple("update_to_boot_only", {Step::Set(kAlpha, Pattern(90, 17), NV_BOOT_ONLY_ATTRIBUTES)}),
      Simple("delete", {Step::Delete(kBeta)}),
      Simple("update_zero_fill_a", {Step::Set(kKeyA, Pattern(64, 7))}),
      Simple("delete_zero_fill_b", {Step::Delete(kKeyB)}),
      Simple("append", {Step::AppendTo(kBeta, Pattern(600, 1), Pattern(120, 20))}),
      Simple("append_new", {Step::AppendTo(kFresh, {}, Pattern(80, 21))}),
      ZeroFillAfterReclaim("zero_fill_copies_in_backup", {Step::Set(kKeyA, Pattern(70, 22)), Step::Delete(kKeyB),
                                                          Step::Set(kKeyA, Pattern(30, 23), VOLATILE_ATTRIBUTES)}),
      Simple("sequence", {Step::Set(kFresh, Pattern(120, 10)), Step::Set(kAlpha, Text("alpha, third")), Step::Boot(),
                          Step::Delete(kFresh), Step::Set(kBeta, Pattern(700, 11)), Step::Delete(kKeyA)}),
      Reclaiming("update_reclaim", kAlpha, Pattern(1500, 12), /*SecondCut=*/true),
      Reclaiming("add_reclaim", kFresh, Pattern(1000, 13)),
      Reclaiming("update_reclaim_zero_fill_a", kKeyA, Pattern(1500, 14)),
      Reclaiming("update_reclaim_zero_fill_b", kKeyB, Pattern(1400, 15)),
      Booting(
          "startup_low_space", [](Bench &B) { return Everyday(B) && B.FillMainStoreBelow(2048); },
          /*SecondCut=*/true),
      Booting("startup_dirty_free_space", DirtyFreeSpace),
      Booting("startup_scrub_zero_fill_backup", ZeroFillChangedAtRuntime, /*SecondCut=*/true),
      Booting("startup_header_rewrite", OldVersionHeader, /*SecondCut=*/true),
      AfterTornRecord(),
      AfterInterruptedUpdate("update_after_interrupted_update", {Step::Set(kAlpha, Pattern(500, 18))}),
      AfterInterruptedUpdate("move_to_volatile_after_interrupted_update",
                             {Step::Set(kAlpha, Pattern(40, 19), VOLATILE_ATTRIBUTES)}),
      AfterInterruptedUpdate("delete_after_interrupted_update", {Step::Delete(kAlpha), Step::Delete(kKeyA)}),
      Booting("restore_main_erased", Restoring(MainStoreLeft::Erased), /*SecondCut=*/true),
      Booting("restore_main_partly_erased", Restoring(MainStoreLeft::PartlyErased)),
      Booting("restore_main_header_only", Restoring(MainStoreLeft::HeaderOnly)),
      Booting("restore_main_half_written", Restoring(MainStoreLeft::HalfWritten)),
      Booting("restore_main_flag_not_cleared", Restoring(MainStoreLeft::FlagNotCleared)),
      Booting("restore_after_failed_restore", AfterFailedRestore(MainStoreLeft::Erased), /*SecondCut=*/true),
      SecureBootSequence(),
      SecureBootAppendReclaim(),
      SecureBootDeletes(),
  };
}

}  // namespace powerloss
