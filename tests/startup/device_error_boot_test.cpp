// Device errors the start-up's own upkeep meets, and what the boot that goes
// on after them answers, on the whole driver on the simulated machine. The
// promise is the one the device-error sweep holds every service call to: a
// call that answers success has done its work, and the next start-up keeps
// it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/services/caller_buffers.h"
#include "driver/store/store_format.h"
#include "driver/store/store_condition.h"
#include "sim/firmware/failure_injection.h"
#include "tests/support/boot_bench.h"

namespace {

using boottest::BootBench;
using boottest::Bytes;
using boottest::NV_ATTRIBUTES;
using boottest::Text;

const EFI_GUID kGuid = storetest::TestGuid(91);

// The flash operations of a boot that lie in [Base, Base + Length), by their
// number among all of the boot's operations (1: the first).
std::vector<UINT64> OperationsIn(const BootBench &Bench, UINT64 Base, UINT64 Length) {
  std::vector<UINT64> numbers;
  UINT64 n = 0;
  for (const sim::FlashOperation &op : Bench.machine->Flash().Operations()) {
    ++n;
    if (op.Address < Base + Length && Base < op.Address + op.Length) numbers.push_back(n);
  }
  return numbers;
}

// Each effect a failing operation of Length bytes may have had.
std::vector<sim::DeviceError> ErrorsAt(UINT64 Nth, UINT64 Length) {
  std::vector<sim::DeviceError> errors = {{Nth, sim::ErrorEffect::Nothing, 0, false},
                                          {Nth, sim::ErrorEffect::Whole, 0, false}};
  if (Length >= 2) errors.push_back({Nth, sim::ErrorEffect::Prefix, Length / 2, false});
  return errors;
}

std::string Describe(const sim::DeviceError &Error) {
  return "operation " + std::to_string(Error.Nth) + " fails having applied " + sim::ErrorEffectName(Error.Effect) +
         (Error.Effect == sim::ErrorEffect::Prefix ? " " + std::to_string(Error.Bytes) + " bytes" : "");
}

// ---- The wipes a start-up makes, with MainStore's format failing part-way.

struct WipeCase {
  const char *What;
  // Leaves the flash so that the next start-up wipes both areas.
  std::function<void(BootBench &)> AskForWipe;
  // How often the platform's store-reset handler hears of the wipe.
  UINT64 Told;
};

const WipeCase kWipes[] = {
    {"the wipe of an invalidated store",
     [](BootBench &Bench) { ASSERT_EQ(EFI_SUCCESS, Bench.machine->CallInvalidateStore()); }, 0},
    {"the wipe the reset trigger asks for",
     [](BootBench &Bench) {
       ASSERT_EQ(EFI_SUCCESS, Bench.Set(u"ResetNVRam", RESET_TRIGGER_GUID, NV_ATTRIBUTES, Bytes(1, 1)));
     },
     1},
};

// The store-reset handler's notifications in the boot that just ran.
UINT64 Told(const BootBench &Bench) {
  return Bench.machine->ResetHandler() != nullptr ? Bench.machine->ResetHandler()->NotifyCount() : 0;
}

// Any flash operation of the wipe fails: BackupArea's format, the trigger's
// mark, MainStore's erase or its new header, the mark's done state. A wipe
// left unfinished is finished by the next start-up, and a record appended
// behind a MainStore header that is not healthy is one that start-up never
// reads (it rebuilds MainStore from the empty BackupArea): either way, no
// write of this boot may answer success for what the next start-up removes,
// and the platform hears of the wipe once, from the boot that finishes it.
TEST(StartUpWipeDeviceError, AnyOperationFails_NoWriteAnswersSuccessThatTheNextStartUpRemoves) {
  for (const WipeCase &wipe : kWipes) {
    SCOPED_TRACE(wipe.What);
    auto prepare = [&wipe](BootBench &Bench) {
      Bench.FormatAreas();
      ASSERT_EQ(EFI_SUCCESS, Bench.Boot());
      ASSERT_EQ(EFI_SUCCESS, Bench.Set(u"Old", kGuid, NV_ATTRIBUTES, Bytes(100, 'o')));
      wipe.AskForWipe(Bench);
      Bench.PowerCycle();
      Bench.Flash().ClearOperations();
    };
    std::vector<sim::FlashOperation> operations;
    {
      BootBench clean;
      prepare(clean);
      ASSERT_EQ(EFI_SUCCESS, clean.Boot());
      operations = clean.Flash().Operations();
      ASSERT_FALSE(operations.empty());
    }
    for (UINT64 nth = 1; nth <= operations.size(); ++nth) {
      for (const sim::DeviceError &error : ErrorsAt(nth, operations[nth - 1].Length)) {
        SCOPED_TRACE(Describe(error));
        BootBench bench;
        prepare(bench);
        bench.machine->ArmDeviceError(error);
        const EFI_STATUS booted = bench.Boot();
        UINT64 told = Told(bench);
        ASSERT_EQ(1u, bench.Flash().DeviceErrors()) << "the error struck the start-up";
        if (booted == EFI_SUCCESS) {
          const EFI_STATUS set = bench.Set(u"New", kGuid, NV_ATTRIBUTES, Text("after the wipe"));
          bench.PowerCycle();
          bench.machine->DisarmDeviceError();
          ASSERT_EQ(EFI_SUCCESS, bench.Boot());
          if (set == EFI_SUCCESS) {
            EXPECT_EQ(Text("after the wipe"), bench.Get(u"New", kGuid)) << "a write that answered success is lost";
          } else {
            EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"New", kGuid));
          }
        } else {
          bench.PowerCycle();
          bench.machine->DisarmDeviceError();
          ASSERT_EQ(EFI_SUCCESS, bench.Boot());
        }
        told += Told(bench);
        // The wipe is finished by now, one way or the other.
        EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Old", kGuid));
        EXPECT_EQ(wipe.Told, told) << "the platform is told of a wipe once, when it is done";
      }
    }
  }
}

// ---- A reclaim whose rewrite of MainStore fails for good: the services read
// BackupArea's copy from runtime pool for the rest of the boot.

// MainStore filled so that setting "A" to 900 bytes needs a reclaim; "A",
// "B" and "F" hold the values *Values gives.
void FillUntilAReclaims(BootBench &Bench, std::vector<std::pair<std::u16string, Bytes>> *Values) {
  Bench.FormatAreas();
  ASSERT_EQ(EFI_SUCCESS, Bench.Boot());
  *Values = {{u"A", Bytes(100, 'a')}, {u"B", Bytes(200, 'b')}, {u"F", Bytes(900, 'f')}};
  for (const auto &[name, value] : *Values) ASSERT_EQ(EFI_SUCCESS, Bench.Set(name, kGuid, NV_ATTRIBUTES, value));
  for (UINT8 round = 0; Bench.AreaLength() - gModule.State->NvLastOffset >= 2 * (32 + 4 + 900); ++round) {
    ASSERT_EQ(EFI_SUCCESS, Bench.Set(u"F", kGuid, NV_ATTRIBUTES, Bytes(900, round)));
  }
  ASSERT_EQ(EFI_SUCCESS, Bench.Set(u"F", kGuid, NV_ATTRIBUTES, Bytes(900, 'f')));
  ASSERT_LT(Bench.AreaLength() - gModule.State->NvLastOffset, 32u + 4 + 900) << "the next write of A reclaims";
}

void ExpectValues(BootBench &Bench, const std::vector<std::pair<std::u16string, Bytes>> &Values, const char *When) {
  for (const auto &[name, value] : Values) {
    EXPECT_EQ(std::optional<Bytes>(value), Bench.Get(name, kGuid))
        << std::string(name.begin(), name.end()) << " " << When;
  }
}

// While BackupArea's copy is served: no room is promised for a non-volatile
// variable, the listing names each variable once, and the volatile store
// works as ever.
void ExpectListed(BootBench &Bench, const std::vector<std::pair<std::u16string, Bytes>> &Values, const char *When) {
  std::vector<std::u16string> listed;
  for (const auto &entry : Bench.List()) listed.push_back(entry.first);
  std::vector<std::u16string> names;
  for (const auto &value : Values) names.push_back(value.first);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(names, listed) << When;
}

void ExpectServedCopyState(BootBench &Bench, const std::vector<std::pair<std::u16string, Bytes>> &Values) {
  UINT64 storage = 0, remaining = 0, largest = 0;
  ASSERT_EQ(EFI_SUCCESS,
            Bench.machine->RuntimeServices()->QueryVariableInfo(NV_ATTRIBUTES, &storage, &remaining, &largest));
  EXPECT_EQ(0u, remaining);
  EXPECT_EQ(0u, largest);
  // The copy came into the driver's memory after the calls before it had
  // found where the caller's buffers lie clear of that memory: an output
  // aimed into it is still refused, and what it serves stays as it was.
  EXPECT_TRUE(RememberedStretchesAreClear());
  const Bytes view(BackupAreaCopy(), BackupAreaCopy() + Bench.AreaLength());
  std::u16string name = Values.front().first;
  EFI_GUID guid = kGuid;
  UINTN size = 4096;
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Bench.machine->RuntimeServices()->GetVariable(name.data(), &guid, nullptr, &size, BackupAreaCopy() + 16));
  EXPECT_TRUE(view == Bytes(BackupAreaCopy(), BackupAreaCopy() + Bench.AreaLength()));
  ExpectListed(Bench, Values, "while BackupArea's copy is served");
  EXPECT_EQ(EFI_SUCCESS, Bench.Set(u"Ram", kGuid, boottest::VOLATILE_ATTRIBUTES, Text("volatile")));
  EXPECT_EQ(Text("volatile"), Bench.Get(u"Ram", kGuid));
  EXPECT_EQ(EFI_SUCCESS, Bench.Delete(u"Ram", kGuid));
}

// Every address taken for clear of the driver's memory: what a stretch
// remembered by the buffer checks could at worst hold once the copy comes.
void RememberEverythingClear() {
  for (AddressStretch &stretch : gModule.ClearStretches) stretch = {1, ~static_cast<UINT64>(0)};
}

bool StretchesForgotten() {
  for (const AddressStretch &stretch : gModule.ClearStretches) {
    if (stretch.Low <= stretch.High) return false;
  }
  return true;
}

// Each MainStore operation of the reclaim fails for good (so its rewrite fails
// twice), with runtime pool to spare or none left for BackupArea's copy. An
// error answered leaves every variable its old value, now and after the next
// start-up; a success answered leaves A its new one.
TEST(ReclaimDeviceError, MainStoreRewriteFailsTwice_TheAnswerIsWhatTheServicesAndTheNextStartUpShow) {
  std::vector<UINT64> mainOperations;
  std::vector<sim::FlashOperation> operations;
  {
    BootBench clean;
    std::vector<std::pair<std::u16string, Bytes>> values;
    FillUntilAReclaims(clean, &values);
    clean.Flash().ClearOperations();
    ASSERT_EQ(EFI_SUCCESS, clean.Set(u"A", kGuid, NV_ATTRIBUTES, Bytes(900, 'A')));
    mainOperations = OperationsIn(clean, clean.MainBase(), clean.AreaLength());
    operations = clean.Flash().Operations();
  }
  ASSERT_GT(mainOperations.size(), 2u);
  const UINT64 firstOfMainStore = mainOperations[1];  // the first is the old copy's mark
  for (const bool poolShort : {false, true}) {
    SCOPED_TRACE(poolShort ? "no runtime pool left" : "runtime pool to spare");
    for (UINT64 nth = firstOfMainStore; nth <= operations.size(); ++nth) {
      for (sim::DeviceError error : ErrorsAt(nth, operations[nth - 1].Length)) {
        error.Permanent = true;
        SCOPED_TRACE(Describe(error));
        BootBench bench;
        std::vector<std::pair<std::u16string, Bytes>> values;
        FillUntilAReclaims(bench, &values);
        if (poolShort) {
          bench.Firmware().Inject(
              sim::Injection::Fail(sim::Service::AllocatePool).ForMemoryType(EfiRuntimeServicesData).AndAfter());
        }
        const size_t runtimePool = bench.Firmware().LivePool(EfiRuntimeServicesData).Count;
        bench.machine->ArmDeviceError(error);
        RememberEverythingClear();
        const EFI_STATUS status = bench.Set(u"A", kGuid, NV_ATTRIBUTES, Bytes(900, 'A'));
        // BackupArea's copy is new driver memory: what the checks remembered
        // is forgotten when it comes.
        if (BackupAreaCopy() != nullptr) EXPECT_TRUE(StretchesForgotten());
        if (status == EFI_SUCCESS) values[0].second = Bytes(900, 'A');
        ExpectValues(bench, values, "right after the write");
        // The runtime pool the reclaim took is BackupArea's copy, or given back.
        EXPECT_EQ(runtimePool + (BackupAreaCopy() != nullptr ? 1 : 0),
                  bench.Firmware().LivePool(EfiRuntimeServicesData).Count);
        if (BackupAreaCopy() != nullptr) ExpectServedCopyState(bench, values);
        bench.ExitBootServices();
        ASSERT_EQ(EFI_SUCCESS, bench.machine->SetVirtualAddressMap());
        ExpectValues(bench, values, "after the switch to virtual addresses");
        ExpectListed(bench, values, "after the switch to virtual addresses");
        bench.PowerCycle();
        bench.machine->DisarmDeviceError();
        ASSERT_EQ(EFI_SUCCESS, bench.Boot());
        ExpectValues(bench, values, "after the next start-up");
      }
    }
  }
}

// ---- A start-up reclaim that fails: the boot goes on with the store the
// next start-up keeps.

struct StartUpReclaimCase {
  const char *What;
  // Leaves MainStore so that the next start-up reclaims it, with *Values its
  // variables.
  void (*Prepare)(BootBench &, std::vector<std::pair<std::u16string, Bytes>> *);
};

void FillForLowSpace(BootBench &Bench, std::vector<std::pair<std::u16string, Bytes>> *Values) {
  Bench.FormatAreas();
  ASSERT_EQ(EFI_SUCCESS, Bench.Boot());
  *Values = {{u"A", Bytes(100, 'a')}, {u"B", Bytes(200, 'b')}};
  for (const auto &[name, value] : *Values) ASSERT_EQ(EFI_SUCCESS, Bench.Set(name, kGuid, NV_ATTRIBUTES, value));
  UINT8 round = 0;
  while (Bench.AreaLength() - gModule.State->NvLastOffset >= MAX_RECORD_SIZE) {
    ASSERT_EQ(EFI_SUCCESS, Bench.Set(u"F", kGuid, NV_ATTRIBUTES, Bytes(1900, ++round)));
  }
  Values->push_back({u"F", Bytes(1900, round)});
  Bench.PowerCycle();
}

void DirtyTheFreeSpace(BootBench &Bench, std::vector<std::pair<std::u16string, Bytes>> *Values) {
  Bench.FormatAreas();
  ASSERT_EQ(EFI_SUCCESS, Bench.Boot());
  *Values = {{u"A", Bytes(100, 'a')}, {u"B", Bytes(200, 'b')}};
  for (const auto &[name, value] : *Values) ASSERT_EQ(EFI_SUCCESS, Bench.Set(name, kGuid, NV_ATTRIBUTES, value));
  const UINT64 dirty = Bench.MainBase() + gModule.State->NvLastOffset + 100;
  Bench.PowerCycle();
  const Bytes zero = {0x00};
  Bench.Flash().WriteRaw(dirty, zero.data(), zero.size());
}

const StartUpReclaimCase kStartUpReclaims[] = {
    {"the reclaim for low space", FillForLowSpace},
    {"the reclaim of dirty free space", DirtyTheFreeSpace},
};

// Each operation of a start-up reclaim fails, once or for good: whatever it
// leaves, MainStore still complete (BackupArea's rewrite failed, or
// MainStore's header erase changed nothing) or BackupArea's complete copy,
// the boot has its variable services with every variable's value, and so has
// every later boot while the block stays worn. No write answers success for
// what the next start-up does not keep.
TEST(StartUpReclaimDeviceError, AnyOperationFails_TheBootServesTheVariablesTheNextStartUpKeeps) {
  for (const StartUpReclaimCase &reclaim : kStartUpReclaims) {
    SCOPED_TRACE(reclaim.What);
    std::vector<sim::FlashOperation> operations;
    {
      BootBench clean;
      std::vector<std::pair<std::u16string, Bytes>> values;
      reclaim.Prepare(clean, &values);
      clean.Flash().ClearOperations();
      ASSERT_EQ(EFI_SUCCESS, clean.Boot());
      operations = clean.Flash().Operations();
      ASSERT_FALSE(operations.empty()) << "the start-up reclaims";
      ASSERT_EQ(clean.BackupBase(), operations.front().Address) << "the reclaim begins with BackupArea";
    }
    for (UINT64 nth = 1; nth <= operations.size(); ++nth) {
      for (const bool permanent : {false, true}) {
        for (sim::DeviceError error : ErrorsAt(nth, operations[nth - 1].Length)) {
          error.Permanent = permanent;
          SCOPED_TRACE(Describe(error) + (permanent ? ", for good" : ", once"));
          BootBench bench;
          std::vector<std::pair<std::u16string, Bytes>> values;
          reclaim.Prepare(bench, &values);
          bench.machine->ArmDeviceError(error);
          ASSERT_EQ(EFI_SUCCESS, bench.Boot()) << "the boot is left without variable services";
          ASSERT_LE(1u, bench.Flash().DeviceErrors()) << "the error struck the start-up";
          ExpectValues(bench, values, "in the boot whose reclaim failed");
          const EFI_STATUS set = bench.Set(u"New", kGuid, NV_ATTRIBUTES, Text("after the reclaim"));
          for (int boot = 0; boot < 2; ++boot) {
            bench.PowerCycle();
            if (!permanent) bench.machine->DisarmDeviceError();
            ASSERT_EQ(EFI_SUCCESS, bench.Boot()) << "a later start-up";
            ExpectValues(bench, values, "after a later start-up");
            if (set == EFI_SUCCESS) {
              EXPECT_EQ(Text("after the reclaim"), bench.Get(u"New", kGuid)) << "a write that answered success is lost";
            } else {
              EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"New", kGuid));
            }
          }
        }
      }
    }
  }
}

}  // namespace
