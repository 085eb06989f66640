// Device errors the start-up's own upkeep meets, and what the boot that goes
// on after them answers, on the whole driver on the simulated machine. The
// promise is the one the device-error sweep holds every service call to: a
// call that answers success has done its work, and the next start-up keeps
// it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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
};

const WipeCase kWipes[] = {
    {"the wipe of an invalidated store",
     [](BootBench &Bench) { ASSERT_EQ(EFI_SUCCESS, Bench.machine->CallInvalidateStore()); }},
    {"the wipe the reset trigger asks for",
     [](BootBench &Bench) {
       ASSERT_EQ(EFI_SUCCESS, Bench.Set(u"ResetNVRam", RESET_TRIGGER_GUID, NV_ATTRIBUTES, Bytes(1, 1)));
     }},
};

// The wipe has formatted BackupArea; MainStore's erase or its new header
// fails. A record appended behind a header that is not healthy is one the
// next start-up never reads (it rebuilds MainStore from the empty BackupArea):
// no write may answer success for it.
TEST(StartUpWipeDeviceError, MainStoreFormatFails_NoWriteAnswersSuccessThatTheNextStartUpLoses) {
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
    std::vector<UINT64> mainOperations;
    std::vector<sim::FlashOperation> operations;
    {
      BootBench clean;
      prepare(clean);
      ASSERT_EQ(EFI_SUCCESS, clean.Boot());
      mainOperations = OperationsIn(clean, clean.MainBase(), clean.AreaLength());
      operations = clean.Flash().Operations();
      ASSERT_FALSE(mainOperations.empty());
    }
    for (const UINT64 nth : mainOperations) {
      for (const sim::DeviceError &error : ErrorsAt(nth, operations[nth - 1].Length)) {
        SCOPED_TRACE(Describe(error));
        BootBench bench;
        prepare(bench);
        bench.machine->ArmDeviceError(error);
        const EFI_STATUS booted = bench.Boot();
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
        // The wipe is finished by now, one way or the other.
        EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Old", kGuid));
      }
    }
  }
}

}  // namespace
