// libFuzzer target: the driver boots on arbitrary contents of MainStore and
// BackupArea (the input, see boot_image_layout.h), then every variable is
// listed and read, a few are set, updated and deleted, and what was set is
// read back. Built with AddressSanitizer and UBSan, so a read or write
// outside the driver's memory, or undefined behaviour, ends the run.
//
// Besides a crash, the target stops (abort) on:
//   - any violation the simulated platform or flash records (a program or
//     erase outside MainStore and BackupArea, a program that would set bits,
//     a misused boot service, ...);
//   - a GetNextVariableName walk that does not end: more names than the two
//     stores can hold records;
//   - a new variable that SetVariable reported written but GetVariable does
//     not read back.
// A start-up that fails is not a finding by itself: the run just ends.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/fuzz/boot_image_layout.h"
#include "tests/support/variable_client.h"

namespace {

using powerloss::Bytes;
using powerloss::VariableClient;
using powerloss::VariableKey;
using powerloss::VariableValue;

constexpr EFI_GUID kFuzzVendor = {0xC4E8A2F1, 0x3B07, 0x4D9A, {0x86, 0x5C, 0x1E, 0x7F, 0x20, 0xB3, 0x94, 0x6D}};

// Every record takes at least its 32-byte header; the volatile store holds
// only what this target writes.
constexpr size_t kMaxNames = fuzzboot::AREA_LENGTH / 32 + 64;

sim::Machine &TheMachine() {
  static std::unique_ptr<sim::Machine> machine = [] {
    std::string error;
    std::unique_ptr<sim::Machine> m = sim::Machine::Create(fuzzboot::FuzzMachine(), &error);
    if (m == nullptr) {
      std::fprintf(stderr, "cannot build the machine: %s\n", error.c_str());
      std::abort();
    }
    return m;
  }();
  return *machine;
}

[[noreturn]] void Finding(const std::string &What) {
  std::fprintf(stderr, "FINDING: %s\n", What.c_str());
  std::abort();
}

void CheckViolations(sim::Machine &M) {
  const std::vector<std::string> violations = M.Violations();
  if (!violations.empty()) Finding("violation: " + violations.front());
}

// Sets Key; when the store held no copy of it (Fresh), what was written must
// read back. (An input may hold several live copies of one variable, which
// the driver does not have to sort out without a FlashMirror.)
void SetAndReadBack(VariableClient &Client, const VariableKey &Key, UINT32 Attributes, const Bytes &Data, bool Fresh) {
  if (Client.Set(Key, Attributes, Data) != EFI_SUCCESS || !Fresh) return;
  std::optional<VariableValue> value;
  const EFI_STATUS status = Client.Get(Key, &value);
  if (status != EFI_SUCCESS || value->Data != Data) {
    Finding("SetVariable wrote " + powerloss::Describe(Key) + " but GetVariable reads " + powerloss::Describe(value));
  }
}

bool Listed(const powerloss::Listing &Listing, const VariableKey &Key) {
  return std::find(Listing.Keys.begin(), Listing.Keys.end(), Key) != Listing.Keys.end();
}

void Exercise(sim::Machine &M, const uint8_t *Data, size_t Size) {
  VariableClient client(M);
  const bool runtime = Size > 0 && (Data[0] & fuzzboot::OPTION_EXIT_BOOT_SERVICES) != 0;
  if (runtime && M.ExitBootServices() != EFI_SUCCESS) return;

  const powerloss::Listing listing = client.List(kMaxNames);
  if (listing.Bounded) Finding("GetNextVariableName does not end");
  for (const VariableKey &key : listing.Keys) {
    std::optional<VariableValue> value;
    (VOID) client.Get(key, &value);
  }

  // A new variable in each store, an update of the first one listed and a
  // delete of the last one.
  Bytes data(Size % 700 + 1);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(i * 13 + Size);
  const VariableKey fresh{u"FuzzTargetNew", kFuzzVendor};
  SetAndReadBack(client, fresh, powerloss::NV_ATTRIBUTES, data, !Listed(listing, fresh));
  if (!runtime) {
    const VariableKey inRam{u"FuzzTargetVolatile", kFuzzVendor};
    SetAndReadBack(client, inRam, powerloss::VOLATILE_ATTRIBUTES, data, !Listed(listing, inRam));
  }
  if (!listing.Keys.empty()) {
    data.push_back(0xA5);
    SetAndReadBack(client, listing.Keys.front(), powerloss::NV_ATTRIBUTES, data, false);
    (VOID) client.Delete(listing.Keys.back());
  }
  const powerloss::Listing after = client.List(kMaxNames + 4);
  if (after.Bounded) Finding("GetNextVariableName does not end after the writes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::Machine &m = TheMachine();
  m.PowerCycle();
  m.DisarmPowerCut();
  fuzzboot::LoadInput(m, Data, Size);
  m.Flash().ClearOperations();
  m.Flash().ResetCounters();
  m.ClearViolations();

  if (m.Boot(powerloss::LinkedDriver()) == EFI_SUCCESS) Exercise(m, Data, Size);
  CheckViolations(m);
  m.PowerCycle();
  CheckViolations(m);
  return 0;
}
