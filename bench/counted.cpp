// `varstore_bench --counted`: the requests of the first-variable GetVariable
// rows, each made a fixed number of times in a function of its own, for
// bench/callgrind.sh (`make bench-callgrind`) to count their instructions
// under callgrind. A count of instructions is the same on every run whatever
// else the machine is doing, where the times of `make bench` move with its
// load. Run natively it only makes the calls (`--counted --smoke`: once each).
//
// A line is printed before each batch of calls (the untimed first calls
// too), and one more at the end; the script collects inside the calling
// functions alone and dumps a profile as each line is printed, so the
// profile dumped at line n+1 holds the calls of line n.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/authenticated.h"
#include "bench/floors.h"
#include "bench/results.h"
#include "bench/rig.h"

namespace bench {

namespace {

constexpr size_t kCalls = 1000;

void Fail(const std::string &Why) {
  std::fprintf(stderr, "bench: %s\n", Why.c_str());
  std::exit(1);
}

// Calls made through the service's signature: the driver's entry and the
// checked floor's alike, with the same arguments in the same places.
[[gnu::noinline]] EFI_STATUS CountedCalls(EFI_GET_VARIABLE Get, CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes,
                                          UINT8 *Data, size_t Calls) {
  EFI_STATUS status = EFI_SUCCESS;
  for (size_t i = 0; i < Calls; ++i) {
    UINTN size = 64;
    status |= Get(Name, Guid, Attributes, &size, Data);
  }
  return status;
}

// The bare floor, called as the timed rows call it.
[[gnu::noinline]] EFI_STATUS CountedBareCalls(const FloorStore *Stores, const std::u16string &Name, UINT8 *Data,
                                              UINT32 *Attributes, size_t Calls) {
  EFI_STATUS status = EFI_SUCCESS;
  for (size_t i = 0; i < Calls; ++i) {
    size_t size = 64;
    status |= FloorGet(Stores, 2, Name, kGuid, Data, &size, Attributes);
  }
  return status;
}

// The cost of the loop and the call alone, through the same signature.
EFI_STATUS EFIAPI EmptyGet(CHAR16 *, EFI_GUID *, UINT32 *, UINTN *, VOID *) { return EFI_SUCCESS; }

[[gnu::noinline]] void Announce(const std::string &Label, const char *Side, size_t Calls) {
  std::printf("%s\t%s\t%zu\n", Label.c_str(), Side, Calls);
  std::fflush(stdout);
}

void CountFirst(Where Place, Driver Kind, size_t N, size_t Calls) {
  Rig rig({StoreSize::K64, Kind, Place != Where::Flash});
  if (Place == Where::Volatile) {
    // The platform's mode variables are the volatile store's first records:
    // a full one holds a few of these fewer than a full MainStore.
    N = rig.Fill(N, true);
    if (N == 0) Fail("the volatile store is full");
  } else {
    rig.LoadNvImage(N);
  }
  const std::u16string name = VariableName(0);
  const FloorStore stores[2] = {FloorStoreAt(rig.NvView(), rig.NvLength()), FloorStoreAt(rig.VolatileStore(), 65536)};
  CheckedFloorSetUp(stores, 2, rig.DriverMemory());
  std::u16string driverName = name, checkedName = name;
  EFI_GUID driverGuid = kGuid, checkedGuid = kGuid;
  UINT8 driverData[64], checkedData[64], bareData[64];
  UINT32 driverAttributes = 0, checkedAttributes = 0, bareAttributes = 0;
  EFI_GET_VARIABLE driver = rig.Rt()->GetVariable;
  const std::string label =
      std::string("GetVariable first ") + Name(Place) + " " + Name(Kind) + " 64K/" + std::to_string(N);
  // One call of each first: each side finds the stretches its buffers lie in.
  Announce(label, "first calls", 1);
  if (CountedCalls(driver, driverName.data(), &driverGuid, &driverAttributes, driverData, 1) != EFI_SUCCESS ||
      CountedCalls(CheckedFloorGetVariable, checkedName.data(), &checkedGuid, &checkedAttributes, checkedData, 1) !=
          EFI_SUCCESS ||
      CountedBareCalls(stores, name, bareData, &bareAttributes, 1) != EFI_SUCCESS ||
      std::memcmp(driverData, checkedData, kDataSize) != 0 || std::memcmp(driverData, bareData, kDataSize) != 0) {
    Fail("GetVariable and its floors disagree");
  }
  Announce(label, "driver", Calls);
  EFI_STATUS status = CountedCalls(driver, driverName.data(), &driverGuid, &driverAttributes, driverData, Calls);
  Announce(label, "checked", Calls);
  status |=
      CountedCalls(CheckedFloorGetVariable, checkedName.data(), &checkedGuid, &checkedAttributes, checkedData, Calls);
  Announce(label, "bare", Calls);
  status |= CountedBareCalls(stores, name, bareData, &bareAttributes, Calls);
  Announce(label, "empty", Calls);
  status |= CountedCalls(EmptyGet, checkedName.data(), &checkedGuid, &checkedAttributes, checkedData, Calls);
  if (status != EFI_SUCCESS) Fail("a counted call failed");
}

}  // namespace

void RunCounted() {
  const size_t calls = Smoke() ? 1 : kCalls;
  for (Where place : {Where::Mirror, Where::Flash, Where::Volatile}) {
    for (Driver kind : {Driver::Linked, Driver::Efi}) {
      for (size_t n : {10, 100, 798}) CountFirst(place, kind, n, calls);
    }
  }
  RunCountedAuthenticated();
  Announce("end", "-", 0);
}

}  // namespace bench
