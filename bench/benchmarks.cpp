// The measurements. Each one builds its own rig (one machine at a time), then
// times the driver's request and its floor in alternating batches, so the
// machine's noise falls on both alike, and leaves a Row for the summary.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/authenticated.h"
#include "bench/floors.h"
#include "bench/results.h"
#include "bench/rig.h"

// Measures a UEFI variable driver on a simulated machine, next to plain code that does the same
// work. RegisterAll names the cases and hands each closure to Add; Google Benchmark runs them
// later, so the smoke flag must be set before registration. GetVariable, enumeration and next-name
// cases call both sides once and check the answers before TimePair times them, while SetBench, the
// start-ups and the tool runs keep their own clocks. The rows meet in the map behind Results,
// where a later run of the same case replaces the earlier one. A failed check ends the process
// through Fail.
extern char **environ;

namespace bench {

namespace {

// UEFI refuses an update whose attributes differ from the stored ones, so these must match what
// LoadNvImage puts in its records.
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Covers one driver batch and one floor batch together, since TimePair divides it by the time of a
// request pair.
constexpr double kBatchNs = 20000;  // a batch long enough for the clock

// Ends the process with status 1 from wherever it is called, so main never reaches PrintSummary
// and the rows gathered so far are not printed.
void Fail(const std::string &Why) {
  std::fprintf(stderr, "bench: %s\n", Why.c_str());
  std::exit(1);
}

// Alternating batches of each side in turn (the driver first, then its
// floors); per-request nanoseconds of each in *Ns.
void TimeSides(benchmark::State &St, const std::vector<std::function<void()>> &Sides, std::vector<double> *Ns) {
  size_t k = 1;
  if (!Smoke()) {
    const double t0 = NowNs();
    for (const auto &side : Sides) side();
    const double t = std::max(1.0, NowNs() - t0);
    k = static_cast<size_t>(std::clamp(kBatchNs * static_cast<double>(Sides.size()) / 2 / t, 1.0, 100000.0));
  }
  std::vector<double> total(Sides.size(), 0.0);
  size_t requests = 0;
  for (auto _ : St) {
    double driverNs = 0;
    for (size_t s = 0; s < Sides.size(); ++s) {
      const double a = NowNs();
      for (size_t i = 0; i < k; ++i) Sides[s]();
      const double t = NowNs() - a;
      total[s] += t;
      if (s == 0) driverNs = t;
    }
    requests += k;
    St.SetIterationTime(driverNs / 1e9);
  }
  Ns->resize(Sides.size());
  for (size_t s = 0; s < Sides.size(); ++s) (*Ns)[s] = total[s] / static_cast<double>(requests);
}

// Alternating batches of Driver and Floor; per-request nanoseconds of each.
void TimePair(benchmark::State &St, const std::function<void()> &Driver, const std::function<void()> &Floor,
              double *DriverNs, double *FloorNs) {
  std::vector<double> ns;
  TimeSides(St, {Driver, Floor}, &ns);
  *DriverNs = ns[0];
  *FloorNs = ns[1];
}

// The middle value (the mean of the two middle ones for an even count).
double Median(std::vector<double> Values) {
  // Values is a copy, so sorting leaves the caller's order alone. It must not be empty, as n / 2 -
  // 1 would wrap. {1, 2, 3, 10} gives 2.5, {1, 2, 10} gives 2.
  std::sort(Values.begin(), Values.end());
  const size_t n = Values.size();
  return n % 2 == 1 ? Values[n / 2] : (Values[n / 2 - 1] + Values[n / 2]) / 2;
}

// The largest entry fills the store: 798 records of 82 bytes and the 16-byte header take 65452
// bytes. In the 1M list, 12786 records take 1048468 of 1048576.
size_t Sizes64[] = {10, 100, 798};
size_t Sizes1M[] = {10, 1000, 12786};

// The zero padding makes the map's string order the numeric order: /00010, /00100, /00798.
// PrintSummary relies on it to list the points of a group by rising N. Five digits cover the
// largest N used, 12786.
std::string Key(const std::string &Group, size_t N) {
  char text[16];
  std::snprintf(text, sizeof text, "/%05zu", N);
  return Group + text;
}

// What the bare floor of GetVariable is: the walk and the copy-out alone.
constexpr const char *kBareGetFloor = "bare loop: walk, compare GUID and name, copy data";

// The checked floor refuses what a conforming service must refuse, on this
// rig's memory: checked before any timing, so a floor that skipped a check
// could not pass for one.
void CheckCheckedFloor(const Rig &R, const std::u16string &Name) {
  std::u16string name = Name;
  EFI_GUID guid = kGuid;
  UINT8 data[64];
  UINT32 attributes = 0;
  UINTN size = sizeof data;
  const EFI_GET_VARIABLE get = CheckedFloorGetVariable;
  bool right = get(nullptr, &guid, &attributes, &size, data) == EFI_INVALID_PARAMETER &&
               get(name.data(), nullptr, &attributes, &size, data) == EFI_INVALID_PARAMETER &&
               get(name.data(), &guid, &attributes, nullptr, data) == EFI_INVALID_PARAMETER;
  // An output in the volatile store, or over MainStore's view.
  UINT8 *store = const_cast<UINT8 *>(R.VolatileStore());
  size = sizeof data;
  right = right && get(name.data(), &guid, &attributes, &size, store + 100) == EFI_INVALID_PARAMETER;
  size = sizeof data;
  right = right && get(name.data(), &guid, reinterpret_cast<UINT32 *>(const_cast<UINT8 *>(R.NvView()) + 4), &size,
                       data) == EFI_INVALID_PARAMETER;
  // A name of the store's own bytes, and one that does not end.
  size = sizeof data;
  right = right &&
          get(reinterpret_cast<CHAR16 *>(store + 16 + 32), &guid, &attributes, &size, data) == EFI_INVALID_PARAMETER;
  std::u16string endless(1100, u'A');
  size = sizeof data;
  right = right && get(endless.data(), &guid, &attributes, &size, data) == EFI_NOT_FOUND;
  std::u16string empty;
  size = sizeof data;
  right = right && get(empty.data(), &guid, &attributes, &size, data) == EFI_NOT_FOUND;
  // Too small a buffer gets the size alone; NULL Data is refused only when
  // it would be written; NULL Attributes is fine.
  size = 1;
  right = right && get(name.data(), &guid, &attributes, &size, data) == EFI_BUFFER_TOO_SMALL && size == kDataSize;
  size = 1;
  right = right && get(name.data(), &guid, &attributes, &size, nullptr) == EFI_BUFFER_TOO_SMALL;
  size = sizeof data;
  right = right && get(name.data(), &guid, &attributes, &size, nullptr) == EFI_INVALID_PARAMETER;
  size = sizeof data;
  right = right && get(name.data(), &guid, nullptr, &size, data) == EFI_SUCCESS && size == kDataSize;
  // A call while another is in progress.
  CheckedFloorHold(true);
  size = sizeof data;
  right = right && get(name.data(), &guid, &attributes, &size, data) == EFI_ACCESS_DENIED;
  CheckedFloorHold(false);
  if (!right) Fail("the checked floor of GetVariable lets through what it must refuse");
}

// ---- GetVariable: hit at the first, middle or last variable, and a miss.
// The first variable, where the walk is one record long and the call's fixed
// cost shows, is also held to the checked floor, measured in the same
// batches: its row is the same name with ", checked floor".
void GetVariableBench(benchmark::State &St, Where Place, Driver Kind, StoreSize Size, size_t N,
                      const std::string &Position) {
  Rig rig({Size, Kind, Place != Where::Flash});
  if (Place == Where::Volatile) {
    // The platform's mode variables are the volatile store's first records:
    // a full one holds a few of these fewer than a full MainStore.
    N = rig.Fill(N, true);
    if (N == 0) Fail("the volatile store is full");
  } else {
    rig.LoadNvImage(N);
  }
  size_t index = Position == "first" ? 0 : Position == "middle" ? N / 2 : N - 1;
  const std::u16string name = Position == "miss" ? u"Var99999" : VariableName(index);
  std::u16string callerName = name;
  EFI_GUID guid = kGuid;
  const FloorStore stores[2] = {FloorStoreAt(rig.NvView(), rig.NvLength()), FloorStoreAt(rig.VolatileStore(), 65536)};
  UINT8 data[64], floorData[64];
  UINT32 attributes = 0, floorAttributes = 0;
  EFI_RUNTIME_SERVICES *rt = rig.Rt();
  EFI_STATUS driverStatus = 0, floorStatus = 0;
  auto driver = [&] {
    UINTN size = sizeof data;
    driverStatus = rt->GetVariable(callerName.data(), &guid, &attributes, &size, data);
  };
  auto floor = [&] {
    size_t size = sizeof floorData;
    floorStatus = FloorGet(stores, 2, name, kGuid, floorData, &size, &floorAttributes);
  };
  driver();
  floor();
  const EFI_STATUS expected = Position == "miss" ? EFI_NOT_FOUND : EFI_SUCCESS;
  if (driverStatus != expected || floorStatus != expected ||
      (expected == EFI_SUCCESS && std::memcmp(data, floorData, kDataSize) != 0)) {
    Fail("GetVariable and its floor disagree");
  }
  const bool checked = Position == "first";
  // The checked floor is called as the driver is: through a table of
  // services, with a caller name and GUID of its own in the same places.
  std::u16string checkedName = name;
  EFI_GUID checkedGuid = kGuid;
  UINT8 checkedData[64];
  UINT32 checkedAttributes = 0;
  EFI_STATUS checkedStatus = 0;
  EFI_RUNTIME_SERVICES checkedTable = *rt;
  checkedTable.GetVariable = CheckedFloorGetVariable;
  EFI_RUNTIME_SERVICES *checkedRt = &checkedTable;
  auto checkedFloor = [&] {
    UINTN size = sizeof checkedData;
    checkedStatus = checkedRt->GetVariable(checkedName.data(), &checkedGuid, &checkedAttributes, &size, checkedData);
  };
  std::vector<std::function<void()>> sides = {driver, floor};
  if (checked) {
    CheckedFloorSetUp(stores, 2, rig.DriverMemory());
    CheckCheckedFloor(rig, name);
    CheckedFloorSetUp(stores, 2, rig.DriverMemory());
    checkedFloor();
    if (checkedStatus != EFI_SUCCESS || std::memcmp(checkedData, data, kDataSize) != 0 ||
        checkedAttributes != attributes) {
      Fail("GetVariable and its checked floor disagree");
    }
    sides.push_back(checkedFloor);
  }
  std::vector<double> ns;
  TimeSides(St, sides, &ns);
  Row row;
  row.Driver = ns[0];
  row.Floor = ns[1];
  row.Group = std::string("GetVariable ") + Position + " " + Name(Place) + " " + Name(Kind) + " " + Name(Size);
  row.N = static_cast<double>(N);
  row.Unit = "ns";
  row.FloorIs = kBareGetFloor;
  // The first variable's fixed cost is held to the checked floor; the bare
  // loop's row stays beside it, as it was measured before.
  row.Target = checked ? 0 : 1.3;
  Results()[Key(row.Group, N)] = row;
  if (checked) {
    row.Floor = ns[2];
    row.Group += ", checked floor";
    row.FloorIs = "checked: guard, argument and buffer checks, walk, copy";
    row.Target = 1.3;
    Results()[Key(row.Group, N)] = row;
  }
}

// ---- A whole GetNextVariableName enumeration.
void EnumerationBench(benchmark::State &St, Where Place, Driver Kind, StoreSize Size, size_t N) {
  Rig rig({Size, Kind, Place != Where::Flash});
  rig.LoadNvImage(N);
  const FloorStore stores[2] = {FloorStoreAt(rig.NvView(), rig.NvLength()), FloorStoreAt(rig.VolatileStore(), 65536)};
  EFI_RUNTIME_SERVICES *rt = rig.Rt();
  size_t listed = 0, floorListed = 0;
  CHAR16 name[1024];
  auto driver = [&] {
    EFI_GUID guid = {};
    name[0] = 0;
    listed = 0;
    for (;;) {
      UINTN size = sizeof name;
      if (rt->GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) break;
      ++listed;
    }
  };
  auto floor = [&] { floorListed = FloorEnumerate(stores, 2); };
  driver();
  floor();
  // Behind MainStore's N variables, the platform's five mode variables in
  // the volatile store.
  if (listed != N + 5 || floorListed != N + 5) Fail("the enumeration and its floor disagree");
  Row row;
  TimePair(St, driver, floor, &row.Driver, &row.Floor);
  row.Group = std::string("enumeration ") + Name(Place) + " " + Name(Kind) + " " + Name(Size);
  row.N = static_cast<double>(N);
  row.Unit = "ns";
  row.FloorIs = "one pass copying every name and GUID";
  row.Target = 5;
  Results()[Key(row.Group, N)] = row;
}

// ---- A whole enumeration that reads each name as it is listed (what an
// operating system's efivarfs and the tool's list do): one GetNextVariableName
// and one GetVariable of its answer per variable.
void EnumerationReadBench(benchmark::State &St, Where Place, Driver Kind, StoreSize Size, size_t N) {
  Rig rig({Size, Kind, Place != Where::Flash});
  rig.LoadNvImage(N);
  const FloorStore stores[2] = {FloorStoreAt(rig.NvView(), rig.NvLength()), FloorStoreAt(rig.VolatileStore(), 65536)};
  EFI_RUNTIME_SERVICES *rt = rig.Rt();
  size_t listed = 0, read = 0, floorListed = 0;
  CHAR16 name[1024];
  UINT8 data[1024];
  auto driver = [&] {
    EFI_GUID guid = {};
    name[0] = 0;
    listed = 0;
    read = 0;
    for (;;) {
      UINTN size = sizeof name;
      if (rt->GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) break;
      ++listed;
      UINT32 attributes = 0;
      UINTN dataSize = sizeof data;
      if (rt->GetVariable(name, &guid, &attributes, &dataSize, data) == EFI_SUCCESS) ++read;
    }
  };
  auto floor = [&] { floorListed = FloorEnumerateAndRead(stores, 2); };
  driver();
  floor();
  if (listed != N + 5 || read != N + 5 || floorListed != N + 5) {
    Fail("the enumeration with reads and its floor disagree");
  }
  // One whole enumeration per side and iteration, each side's figure the
  // median: an enumeration is long enough for the clock, and a stall of the
  // host now and then (milliseconds on a loaded machine) must not decide the
  // row, nor the growth it is read for.
  std::vector<double> driverNs, floorNs;
  for (auto _ : St) {
    const double a = NowNs();
    driver();
    const double b = NowNs();
    floor();
    const double c = NowNs();
    driverNs.push_back(b - a);
    floorNs.push_back(c - b);
    St.SetIterationTime((b - a) / 1e9);
  }
  Row row;
  row.Driver = Median(driverNs);
  row.Floor = Median(floorNs);
  row.Group = std::string("enumeration reading each ") + Name(Place) + " " + Name(Kind) + " " + Name(Size);
  row.N = static_cast<double>(N);
  row.Unit = "ns";
  row.FloorIs = "one pass copying every name, GUID and data";
  // What is aimed at is the growth: linear in N (exponent at most 1.1).
  row.Target = 0;
  Results()[Key(row.Group, N)] = row;
}

// ---- GetNextVariableName from an arbitrary name, against a lookup of it.
void NextFromNameBench(benchmark::State &St, Driver Kind, StoreSize Size, size_t N) {
  Rig rig({Size, Kind, true});
  rig.LoadNvImage(N);
  EFI_RUNTIME_SERVICES *rt = rig.Rt();
  // The variable after this one must exist as well, so N has to be at least 3. With 798 the walk
  // starts at Var00399 and must return Var00400.
  const std::u16string from = VariableName(N / 2);
  CHAR16 name[64];
  EFI_GUID guid;
  UINT8 data[64];
  std::u16string lookupName = from;
  EFI_STATUS nextStatus = 0, getStatus = 0;
  auto driver = [&] {
    // The call replaces name and guid with those of the next variable, so both are put back before
    // every request. The + 1 copies the terminator too.
    std::memcpy(name, from.c_str(), (from.size() + 1) * 2);
    guid = kGuid;
    UINTN size = sizeof name;
    nextStatus = rt->GetNextVariableName(&size, name, &guid);
  };
  auto floor = [&] {
    EFI_GUID g = kGuid;
    UINTN size = sizeof data;
    // The floor here is the driver itself: finding the given name is the part both requests share,
    // so the ratio shows what the step to the next record adds. Attributes are optional and left
    // out.
    getStatus = rt->GetVariable(lookupName.data(), &g, nullptr, &size, data);
  };
  driver();
  floor();
  if (nextStatus != EFI_SUCCESS || getStatus != EFI_SUCCESS || std::u16string(name) != VariableName(N / 2 + 1)) {
    Fail("GetNextVariableName from a name went wrong");
  }
  Row row;
  TimePair(St, driver, floor, &row.Driver, &row.Floor);
  row.Group = std::string("GetNextVariableName from the middle ") + Name(Kind) + " " + Name(Size);
  row.N = static_cast<double>(N);
  row.Unit = "ns";
  row.FloorIs = "the driver's GetVariable of that name";
  row.Target = 1.3;
  Results()[Key(row.Group, N)] = row;
}

// ---- SetVariable update or delete of the middle variable(s) of N, against
// the same programs after one plain walk. Both start from the same image; a
// batch is as long as the free space allows. Each batch follows a fresh boot
// of the simulated machine, whose work leaves the caches cold: the first
// request of a batch, on either side, is made but not timed. Each side's
// figure is the median of its batches' means: now and then one request of a
// batch stalls for hundreds of microseconds (the host, not the code under
// test), and in a plain mean one such stall in a batch of forty decides the
// whole row.
void SetBench(benchmark::State &St, bool Delete, Where Place, Driver Kind, StoreSize Size, size_t N) {
  Rig rig({Size, Kind, Place != Where::Flash});
  rig.LoadNvImage(N);
  const std::vector<UINT8> image = rig.Image();
  // The 16-byte store header and N records of 82 bytes: 32 of record header, 18 for an
  // eight-character name with its terminator, and 32 of data. With N = 700 the log ends at 57416.
  const UINT64 used = 16 + N * 82;
  const size_t room = static_cast<size_t>((rig.NvLength() - used) / 82);
  // Deletes take at most half the variables, so N = 10 gives 5. Each update appends a record, so
  // its batch is bounded by the free room less two records; a room of 2 or less gives 0 instead of
  // wrapping around.
  size_t k = Delete ? std::min<size_t>(N / 2, 40) : std::min<size_t>(room > 2 ? room - 2 : 0, 40);
  if (Smoke()) k = 1;
  if (k == 0) Fail("no room for the batch");
  const UINT64 append = used;
  // A batch of one has to time its only request; this also keeps the divisor k - untimed above
  // zero.
  const size_t untimed = k > 1 ? 1 : 0;

  std::vector<double> driver, floor;
  size_t made = 0;
  sim::FlashCounters total{};
  for (auto _ : St) {
    rig.Restore(image);
    // Read after Restore, so the flash work of putting the image back and booting is not charged
    // to the requests.
    const sim::FlashCounters before = rig.M().Flash().Counters();
    double t = 0;
    for (size_t i = 0; i < k; ++i) {
      // Deletes take k neighbours around the middle, each once: N = 100 and k = 40 give 30 to 69.
      // Updates hit the same variable k times, each leaving a dead copy of the one before.
      const size_t index = Delete ? N / 2 - k / 2 + i : N / 2;
      // An empty value with attributes 0 is a delete. For updates the generation i + 1 gives each
      // request of the batch different data.
      const std::vector<UINT8> value = Delete ? std::vector<UINT8>() : VariableData(index, static_cast<UINT8>(i + 1));
      std::u16string name = VariableName(index);
      EFI_GUID guid = kGuid;
      // Fetched after the Restore above, which boots the machine anew.
      EFI_RUNTIME_SERVICES *rt = rig.Rt();
      const double a = NowNs();
      const EFI_STATUS status =
          rt->SetVariable(name.data(), &guid, Delete ? 0 : kNv, value.size(), const_cast<UINT8 *>(value.data()));
      // The clock is read before the status check, so only the call itself is counted.
      if (i >= untimed) t += NowNs() - a;
      if (status != EFI_SUCCESS) Fail("SetVariable failed in the benchmark");
    }
    const sim::FlashCounters after = rig.M().Flash().Counters();
    // The counters cover the untimed first request too, so they are divided by made, which grows
    // by the full k; with k = 40 the times are averaged over 39 requests and the counters over 40.
    total.Operations += after.Operations - before.Operations;
    total.BytesProgrammed += after.BytesProgrammed - before.BytesProgrammed;
    total.Erases += after.Erases - before.Erases;
    driver.push_back(t / static_cast<double>(k - untimed));

    // The floor starts from the same image as the driver; on the store the driver left, it would
    // find the deleted names gone or a longer log to walk.
    rig.Restore(image);
    // FloorUpdate writes at this offset and moves it on by each record's length, so it has to
    // restart at the end of the loaded records for every batch.
    UINT64 at = append;
    double f = 0;
    for (size_t i = 0; i < k; ++i) {
      const size_t index = Delete ? N / 2 - k / 2 + i : N / 2;
      const std::vector<UINT8> value = VariableData(index, static_cast<UINT8>(i + 1));
      const std::u16string name = VariableName(index);
      const double a = NowNs();
      const EFI_STATUS status = Delete ? FloorDelete(rig, name) : FloorUpdate(rig, &at, name, value);
      if (i >= untimed) f += NowNs() - a;
      if (status != EFI_SUCCESS) Fail("the floor of SetVariable failed");
    }
    floor.push_back(f / static_cast<double>(k - untimed));
    made += k;
    // Unlike TimePair, this reports the mean of one request, not the time of the batch.
    St.SetIterationTime(t / 1e9 / static_cast<double>(k - untimed));
  }
  Row row;
  // The medians need at least one batch, which the iteration counts given in RegisterAll provide.
  row.Driver = Median(driver);
  row.Floor = Median(floor);
  row.Ops = static_cast<double>(total.Operations) / made;
  row.Programmed = static_cast<double>(total.BytesProgrammed) / made;
  row.Erases = static_cast<double>(total.Erases) / made;
  row.Group = std::string("SetVariable ") + (Delete ? "delete " : "update ") + Name(Place) + " " + Name(Kind) + " " +
              Name(Size);
  row.N = static_cast<double>(N);
  row.Unit = "ns";
  row.FloorIs = Delete ? "one walk, one program" : "one walk, the same five programs";
  row.Target = 1.5;
  Results()[Key(row.Group, N)] = row;
}

// ---- Start-up with a mirror against the same start-up without one.
void StartupBench(benchmark::State &St, StoreSize Size, size_t N) {
  Rig rig({Size, Driver::Linked, true});
  rig.LoadNvImage(N);
  double mirror = 0, plain = 0;
  size_t boots = 0;
  sim::FlashCounters total{};
  size_t peak = 0;
  for (auto _ : St) {
    // The switch is set before the boot it is meant for; both start-ups of an iteration use the
    // same rig and store.
    rig.M().EditDescription().Mirror = true;
    const sim::FlashCounters before = rig.M().Flash().Counters();
    double t = 0;
    if (rig.TimedBoot(&t) != EFI_SUCCESS) Fail("the start-up failed");
    // Read before the second start-up, so the operations, bytes and erases in the row belong to
    // the start-up with a mirror alone.
    const sim::FlashCounters after = rig.M().Flash().Counters();
    peak = std::max(peak, PoolWatch::Peak());
    total.Operations += after.Operations - before.Operations;
    total.BytesProgrammed += after.BytesProgrammed - before.BytesProgrammed;
    total.Erases += after.Erases - before.Erases;
    mirror += t;
    rig.M().EditDescription().Mirror = false;
    double u = 0;
    if (rig.TimedBoot(&u) != EFI_SUCCESS) Fail("the start-up failed");
    plain += u;
    ++boots;
    St.SetIterationTime(t / 1e9);
  }
  Row row;
  row.Driver = mirror / boots;
  row.Floor = plain / boots;
  row.Ops = static_cast<double>(total.Operations) / boots;
  row.Programmed = static_cast<double>(total.BytesProgrammed) / boots;
  row.Erases = static_cast<double>(total.Erases) / boots;
  // A full store is reclaimed at each start-up today: kept apart from the
  // growth curve.
  row.Group = std::string("DriverEntry with mirror ") + (N == FullCount(Size) ? "(full store) " : "") + Name(Size);
  row.N = static_cast<double>(N);
  row.Unit = "ns";
  row.FloorIs = "the same start-up without a mirror";
  row.Target = 1.5;
  char note[96];
  std::snprintf(note, sizeof note, "peak boot-services pool of a start-up %zu bytes", peak);
  row.Note = note;
  Results()[Key(row.Group, N)] = row;
}

// ---- Reclaim: a start-up on a store with less room than a record of the
// largest size, holding Live variables and dead copies of the one updated
// most: the start-up compacts it through BackupArea.
void ReclaimBench(benchmark::State &St, size_t Live) {
  Rig rig({StoreSize::K64, Driver::Linked, true});
  rig.LoadNvImage(Live);
  // Update Var00000 until one more record would not fit.
  UINT64 used = 16 + Live * 82;
  // With one live variable there are hundreds of updates and this byte wraps from 255 to 0;
  // neighbouring updates still get different generations.
  UINT8 generation = 1;
  // Stops once fewer than 164 bytes are free. Each pass starts with at least that much, so its
  // record fits and at least 82 bytes remain.
  while (rig.NvLength() - used >= 2 * 82) {
    if (rig.Set(VariableName(0), kNv, VariableData(0, generation++)) != EFI_SUCCESS) Fail("filling failed");
    used += 82;
  }
  const std::vector<UINT8> image = rig.Image();
  double time = 0;
  size_t reclaims = 0;
  sim::FlashCounters total{};
  size_t peak = 0;
  for (auto _ : St) {
    // Brings the crowded log back before each start-up; the previous one compacted it, and without
    // this the next would have nothing to reclaim.
    rig.WriteImage(image);
    const sim::FlashCounters before = rig.M().Flash().Counters();
    double t = 0;
    if (rig.TimedBoot(&t) != EFI_SUCCESS) Fail("the start-up failed");
    const sim::FlashCounters after = rig.M().Flash().Counters();
    // An erase is the evidence that the store was compacted; a start-up without one would put a
    // wrong figure in the row.
    if (after.Erases == before.Erases) Fail("the start-up did not reclaim");
    peak = std::max(peak, PoolWatch::Peak());
    total.Operations += after.Operations - before.Operations;
    total.BytesProgrammed += after.BytesProgrammed - before.BytesProgrammed;
    total.Erases += after.Erases - before.Erases;
    time += t;
    ++reclaims;
    St.SetIterationTime(t / 1e9);
  }
  std::vector<UINT8> value;
  // Var00000 is the variable with all the dead copies, so it would be the one lost if the wrong
  // copies were dropped. Only its presence is checked, not its value.
  if (rig.Get(VariableName(0), &value) != EFI_SUCCESS) Fail("the variable is gone after the reclaim");
  const double live = 16.0 + 82.0 * Live;  // the header and the records kept
  Row row;
  // The row compares bytes programmed, not time; the time goes into the note.
  row.Driver = static_cast<double>(total.BytesProgrammed) / reclaims;
  // Each area's header is programmed once more, its Flags byte, to mark the
  // area complete once its records are in.
  row.Floor = 2 * (live + 1);
  row.Unit = "bytes";
  row.Ops = static_cast<double>(total.Operations) / reclaims;
  row.Programmed = row.Driver;
  row.Erases = static_cast<double>(total.Erases) / reclaims;
  row.FloorIs = "2 x (live bytes + header + its Flags byte)";
  row.Target = 1.0;
  char note[160];
  std::snprintf(note, sizeof note, "%.2f ms per start-up with the reclaim; peak boot-services pool %zu bytes",
                time / reclaims / 1e6, peak);
  row.Note = note;
  char key[64];
  std::snprintf(key, sizeof key, "reclaim at start-up, %zu live", Live);
  Results()[key] = row;
}

// ---- The tool: a command on a full image against the same on an empty one.
double RunTool(const std::vector<std::string> &Args, int ExpectedExit = 0) {
  std::vector<char *> argv;
  std::string tool = VARSTORE_TOOL_PATH;
  argv.push_back(tool.data());
  // The argument array needs writable strings that outlive the spawn, so it points into this copy.
  // The copy is complete before the first pointer is taken, since growing it could move the
  // strings.
  std::vector<std::string> copy = Args;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to /dev/null, so its listing does not mix with the
  // benchmark's output; its error output still shows.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const double a = NowNs();
  pid_t pid;
  if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0) Fail("cannot run " + tool);
  int status = 0;
  // The time runs until the child has ended, so it includes creating the process and loading the
  // tool, on both sides of the ratio.
  waitpid(pid, &status, 0);
  const double t = NowNs() - a;
  posix_spawn_file_actions_destroy(&actions);
  // A child ended by a signal has no exit status and counts as a failure as well.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != ExpectedExit) Fail("the tool failed");
  return t;
}

void ToolBench(benchmark::State &St, const std::string &Command) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/varstore-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) Fail("no temporary folder");
  const std::string full = std::string(dir) + "/full.img", empty = std::string(dir) + "/empty.img";
  {
    // The block destroys this rig before the next one is built.
    Rig rig({StoreSize::K64, Driver::Linked, true});
    rig.LoadNvImage(FullCount(StoreSize::K64));
    if (!rig.M().Flash().SaveImage(full)) Fail("cannot save the image");
  }
  {
    Rig rig({StoreSize::K64, Driver::Linked, true});
    if (!rig.M().Flash().SaveImage(empty)) Fail("cannot save the image");
  }
  // The number has to stay one below FullCount(StoreSize::K64), or the get on the full image
  // misses and RunTool fails.
  const std::string name = "Var00797";  // the last variable: a hit on the full image, a miss on the empty one
  auto args = [&](const std::string &Image) {
    std::vector<std::string> a = {"--image", Image};
    if (Command == "get") {
      a.push_back("get");
      a.push_back(name);
    } else {
      a.push_back("list");
    }
    return a;
  };
  double onFull = 0, onEmpty = 0;
  size_t runs = 0;
  for (auto _ : St) {
    const double t = RunTool(args(full));
    onFull += t;
    // A get adds nothing here, because its run on the empty image expects another exit status and
    // is made below.
    onEmpty += Command == "get" ? 0 : RunTool(args(empty));
    if (Command == "get") {
      // A get of a missing name is the service's EFI_NOT_FOUND: exit status 3.
      onEmpty += RunTool(args(empty), 3);
    }
    ++runs;
    St.SetIterationTime(t / 1e9);
  }
  unlink(full.c_str());
  unlink(empty.c_str());
  // rmdir removes only an empty folder, so both images have to be gone first.
  rmdir(dir);
  Row row;
  row.Driver = onFull / runs;
  row.Floor = onEmpty / runs;
  row.Unit = "ns";
  row.FloorIs = "the same command on an empty image";
  row.Target = 1.5;
  Results()["varstore " + Command + ", full 64K store"] = row;
}

// ---- The tool's list on an 8 MiB MainStore of N variables (made by init and
// import, as a user would), against the same command on an empty one. The
// listing reads each name as it lists it: its growth in N is the point.
void ToolListLargeBench(benchmark::State &St, size_t Count) {
  const size_t n = Smoke() ? Count / 100 : Count;
  char dir[] = "/tmp/varstore-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) Fail("no temporary folder");
  const std::string full = std::string(dir) + "/full.img", empty = std::string(dir) + "/empty.img";
  const std::string json = std::string(dir) + "/variables.json";
  {
    FILE *out = std::fopen(json.c_str(), "w");
    if (out == nullptr) Fail("cannot write " + json);
    std::fputs("{\"format\":\"varstore-variables\",\"version\":1,\"variables\":[", out);
    for (size_t i = 0; i < n; ++i) {
      std::fprintf(out, "%s{\"name\":\"Var%05zu\",\"guid\":\"global\",\"attributes\":7,\"data\":\"", i == 0 ? "" : ",",
                   i);
      for (int b = 0; b < 64; ++b) std::fprintf(out, "%02zx", i % 256);
      std::fputs("\"}", out);
    }
    std::fputs("]}\n", out);
    std::fclose(out);
  }
  // The smoke run only checks that the row works, on a 1 MiB MainStore: the
  // sanitized build's flash window has no room for a 16 MiB flash below the
  // address sanitizer's shadow memory.
  const char *flashSize = Smoke() ? "0x200000" : "0x1000000";
  const char *areaLength = Smoke() ? "0xFFFB8" : "0x7FFFB8";
  const char *backupOffset = Smoke() ? "0x100000" : "0x800000";
  for (const std::string &image : {full, empty}) {
    RunTool({"--image", image, "init", "--flash-size", flashSize, "--variable-length", areaLength, "--backup-offset",
             backupOffset});
  }
  RunTool({"-q", "--image", full, "import", json});
  double onFull = 0, onEmpty = 0;
  size_t runs = 0;
  for (auto _ : St) {
    const double t = RunTool({"--image", full, "list"});
    onFull += t;
    onEmpty += RunTool({"--image", empty, "list"});
    ++runs;
    St.SetIterationTime(t / 1e9);
  }
  for (const std::string &file : {full, empty, full + ".layout", empty + ".layout", json}) unlink(file.c_str());
  rmdir(dir);
  Row row;
  row.Group = "varstore list, 8 MiB MainStore";
  row.N = static_cast<double>(n);
  row.Driver = onFull / runs;
  row.Floor = onEmpty / runs;
  row.Unit = "ns";
  row.FloorIs = "the same command on an empty image";
  if (n == 60000) row.Note = "aimed at: 60,000 variables within 10x the time of 7,500";
  Results()[Key(row.Group, n)] = row;
}

// ---- Sizes that are not times.
void FootprintBench(benchmark::State &St) {
  size_t runtime = 0;
  for (auto _ : St) {
    Rig rig({StoreSize::K64, Driver::Linked, true});
    runtime = rig.RuntimePoolBytes();
  }
  struct stat info {};
  // If the file cannot be read, the note shows -1 bytes and the run goes on.
  const long efi = stat(VARSTORE_EFI_PATH, &info) == 0 ? static_cast<long>(info.st_size) : -1;
  Row row;
  row.Driver = static_cast<double>(runtime);
  row.Unit = "bytes";
  char note[160];
  std::snprintf(note, sizeof note, "varstore.efi %ld bytes; runtime pool after start-up %zu bytes", efi, runtime);
  row.Note = note;
  Results()["footprint: runtime pool after start-up"] = row;
}

}  // namespace

void RegisterAll() {
  const Driver kinds[] = {Driver::Linked, Driver::Efi};
  const Where places[] = {Where::Mirror, Where::Flash, Where::Volatile};
  for (Where place : places) {
    for (Driver kind : kinds) {
      for (const char *position : {"first", "middle", "last", "miss"}) {
        for (size_t n : Sizes64) {
          const std::string name = std::string("GetVariable/") + position + "/" + Name(place) + "/" + Name(kind) +
                                   "/64K/" + std::to_string(n);
          Add(name, [=](benchmark::State &st) { GetVariableBench(st, place, kind, StoreSize::K64, n, position); });
        }
      }
    }
  }
  for (const char *position : {"last", "miss"}) {
    const size_t n = FullCount(StoreSize::M1);
    Add(std::string("GetVariable/") + position + "/mirror/linked/1M/" + std::to_string(n),
        [=](benchmark::State &st) { GetVariableBench(st, Where::Mirror, Driver::Linked, StoreSize::M1, n, position); });
  }

  for (Where place : {Where::Mirror, Where::Flash}) {
    for (Driver kind : kinds) {
      for (size_t n : Sizes64) {
        Add(std::string("Enumeration/") + Name(place) + "/" + Name(kind) + "/64K/" + std::to_string(n),
            [=](benchmark::State &st) { EnumerationBench(st, place, kind, StoreSize::K64, n); });
      }
    }
  }
  for (size_t n : Sizes1M) {
    Add(
        "Enumeration/mirror/linked/1M/" + std::to_string(n),
        [=](benchmark::State &st) { EnumerationBench(st, Where::Mirror, Driver::Linked, StoreSize::M1, n); }, 3);
  }
  // Linear in N: 1,000 to 8,000 variables of the 1 MiB store.
  for (Where place : {Where::Mirror, Where::Flash}) {
    for (size_t n : {1000, 2000, 4000, 8000}) {
      Add(
          std::string("EnumerationRead/") + Name(place) + "/linked/1M/" + std::to_string(n),
          [=](benchmark::State &st) { EnumerationReadBench(st, place, Driver::Linked, StoreSize::M1, n); }, 41);
    }
  }
  Add(
      "EnumerationRead/mirror/efi/1M/8000",
      [=](benchmark::State &st) { EnumerationReadBench(st, Where::Mirror, Driver::Efi, StoreSize::M1, 8000); }, 41);
  for (Driver kind : kinds) {
    Add(std::string("NextFromName/") + Name(kind) + "/64K/798",
        [=](benchmark::State &st) { NextFromNameBench(st, kind, StoreSize::K64, 798); });
  }
  Add("NextFromName/linked/1M/12786",
      [=](benchmark::State &st) { NextFromNameBench(st, Driver::Linked, StoreSize::M1, 12786); });

  for (bool del : {false, true}) {
    for (Where place : {Where::Mirror, Where::Flash}) {
      for (size_t n : {10, 100, 700}) {
        Add(
            std::string("SetVariable/") + (del ? "delete/" : "update/") + Name(place) + "/linked/64K/" +
                std::to_string(n),
            [=](benchmark::State &st) { SetBench(st, del, place, Driver::Linked, StoreSize::K64, n); }, 50);
      }
    }
    Add(
        std::string("SetVariable/") + (del ? "delete" : "update") + "/mirror/efi/64K/700",
        [=](benchmark::State &st) { SetBench(st, del, Where::Mirror, Driver::Efi, StoreSize::K64, 700); }, 50);
    for (size_t n : {10, 1000, 12000}) {
      Add(
          std::string("SetVariable/") + (del ? "delete" : "update") + "/mirror/linked/1M/" + std::to_string(n),
          [=](benchmark::State &st) { SetBench(st, del, Where::Mirror, Driver::Linked, StoreSize::M1, n); }, 50);
    }
  }

  for (size_t n : {size_t(10), size_t(100), RoomyFullCount(StoreSize::K64), FullCount(StoreSize::K64)}) {
    Add(
        "DriverEntry/64K/" + std::to_string(n), [=](benchmark::State &st) { StartupBench(st, StoreSize::K64, n); }, 10);
  }
  for (size_t n : {size_t(10), size_t(1000), RoomyFullCount(StoreSize::M1), FullCount(StoreSize::M1)}) {
    Add(
        "DriverEntry/1M/" + std::to_string(n), [=](benchmark::State &st) { StartupBench(st, StoreSize::M1, n); }, 20);
  }

  for (size_t live : {1, 400}) {
    Add(
        "Reclaim/64K/live" + std::to_string(live), [=](benchmark::State &st) { ReclaimBench(st, live); }, 5);
  }
  for (const char *command : {"list", "get"}) {
    Add(
        std::string("Tool/") + command, [=](benchmark::State &st) { ToolBench(st, command); }, 30);
  }
  for (size_t n : {7500, 60000}) {
    Add(
        "Tool/list/8M/" + std::to_string(n), [=](benchmark::State &st) { ToolListLargeBench(st, n); }, 3);
  }
  RegisterAuthenticated();
  Add(
      "Footprint", [](benchmark::State &st) { FootprintBench(st); }, 1);
}

}  // namespace bench
