// The "FVB lookup" half of the discovery: which flash-map records give the two
// areas and the mirror, what makes the start-up refuse a flash map, and the
// runtime attribute of the variable area's pages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/base/mem.h"
#include "sim/firmware/hob_list.h"
#include "sim/firmware/memory_space.h"
#include "tests/startup/discovery_bench.h"

using boottest::BootBench;
using discoverytest::DiscoveryBench;
using discoverytest::OneEntry;
using discoverytest::W;

namespace {

constexpr UINT8 kOtherType = 0x33;
constexpr UINT64 kMain = W + 0x48;
constexpr UINT64 kLength = 0xFFB8;

struct MapCase {
  const char *Name;
  std::function<void(sim::MachineDescription &)> Edit;
  EFI_STATUS Expected;
  UINT64 NvBase;
  UINT64 NvAreaLength;
  UINT64 BackupBase;
  // The mirror candidate: "the machine's mirror" or an address.
  bool MachineMirror;
  UINT64 Mirror;
  UINT64 MirrorWindow;
};

sim::FlashMapRecordSpec VariablesWithEntries(UINT32 Count) {
  sim::FlashMapRecordSpec spec = OneEntry(sim::kAreaTypeVariables, W + 0x20000, 0x1000);
  spec.Record.Entries.resize(2, spec.Record.Entries[0]);
  spec.Record.EntryCount = Count;
  return spec;
}

sim::FlashMapRecordSpec Cut(sim::FlashMapRecordSpec Spec, size_t Bytes) {
  Spec.Record.DataLength = Bytes;
  return Spec;
}

std::vector<MapCase> MapCases() {
  using D = sim::MachineDescription;
  const UINT64 backup = W + 0x10000 + 72;
  const UINT64 window = 256 * 1024;
  return {
      {"OneOfEach", [](D &) {}, EFI_SUCCESS, kMain, kLength, backup, true, 0, window},
      {"SecondVariableRecord_IgnoredEvenWithTwoEntries", [](D &d) { d.RecordsAfter = {VariablesWithEntries(2)}; },
       EFI_SUCCESS, kMain, kLength, backup, true, 0, window},
      {"FirstVariableRecordWithTwoEntries_Unsupported", [](D &d) { d.RecordsBefore = {VariablesWithEntries(2)}; },
       EFI_UNSUPPORTED, 0, 0, 0, false, 0, 0},
      {"FirstVariableRecordWithNoEntryCount_Unsupported", [](D &d) { d.RecordsBefore = {VariablesWithEntries(0)}; },
       EFI_UNSUPPORTED, 0, 0, 0, false, 0, 0},
      {"UnalignedBackupBase_UsedUnchanged", [](D &d) { d.BackupBase = W + 0x10010; }, EFI_SUCCESS, kMain, kLength,
       W + 0x10010, true, 0, window},
      {"SecondBackupRecord_Ignored",
       [](D &d) { d.RecordsAfter = {OneEntry(sim::kAreaTypeBackup, W + 0x30000, kLength)}; }, EFI_SUCCESS, kMain,
       kLength, backup, true, 0, window},
      {"LaterRecordAtWindowBase_SuppliesTheMirror",
       [](D &d) { d.RecordsAfter = {OneEntry(kOtherType, W, 0x8000, 0x12345000)}; }, EFI_SUCCESS, kMain, kLength,
       backup, false, 0x12345000, 0x8000},
      {"LaterRecordAtWindowBaseWithoutMirror_LeavesNone",
       [](D &d) { d.RecordsAfter = {OneEntry(kOtherType, W, 0x8000, 0)}; }, EFI_SUCCESS, kMain, kLength, backup, false,
       0, 0x8000},
      {"VariableRecordAtWindowBase_SuppliesTheMirror",
       [](D &d) {
         d.AnnounceMirror = false;
         d.AnnounceVariableArea = false;
         d.RecordsBefore = {OneEntry(sim::kAreaTypeVariables, W, 0x100, 0xABC000)};
       },
       EFI_SUCCESS, W, 0x100, backup, false, 0xABC000, 0x100},
      {"RecordNotAtWindowBase_SuppliesNoMirror",
       [](D &d) {
         d.AnnounceMirror = false;
         d.RecordsAfter = {OneEntry(kOtherType, W + 0x1000, 0x8000, 0x12345000)};
       },
       EFI_SUCCESS, kMain, kLength, backup, false, 0, 0},
      // Records whose data end before the first entry's last field: their HOB
      // does not hold what the driver would read.
      {"ShortVariableRecord_Ignored",
       [](D &d) { d.RecordsBefore = {Cut(OneEntry(sim::kAreaTypeVariables, W + 0x20000, 0x1000), 64)}; }, EFI_SUCCESS,
       kMain, kLength, backup, true, 0, window},
      {"ShortRecordAtWindowBase_SuppliesNoMirror",
       [](D &d) { d.RecordsAfter = {Cut(OneEntry(kOtherType, W, 0x8000, 0x12345000), 64)}; }, EFI_SUCCESS, kMain,
       kLength, backup, true, 0, window},
      {"NoVariableRecord_NotFound", [](D &d) { d.AnnounceVariableArea = false; }, EFI_NOT_FOUND, 0, 0, 0, false, 0, 0},
      {"NoBackupRecord_NotFound", [](D &d) { d.BackupBase.reset(); }, EFI_NOT_FOUND, 0, 0, 0, false, 0, 0},
      {"NoHobList_NotFound", [](D &d) { d.HobList = false; }, EFI_NOT_FOUND, 0, 0, 0, false, 0, 0},
      {"AreaOfOnlyAHeader_Unsupported",
       [](D &d) {
         d.AnnounceVariableArea = false;
         d.RecordsBefore = {OneEntry(sim::kAreaTypeVariables, kMain, 16)};
       },
       EFI_UNSUPPORTED, 0, 0, 0, false, 0, 0},
      {"AreaBeyondA32BitSize_Unsupported",
       [](D &d) {
         d.AnnounceVariableArea = false;
         d.RecordsBefore = {OneEntry(sim::kAreaTypeVariables, kMain, 0x100000000ull)};
       },
       EFI_UNSUPPORTED, 0, 0, 0, false, 0, 0},
      {"AreaRunningPastTheAddressSpace_Unsupported",
       [](D &d) {
         d.AnnounceVariableArea = false;
         d.RecordsBefore = {OneEntry(sim::kAreaTypeVariables, 0xFFFFFFFFFFFFF000ull, 0x2000)};
       },
       EFI_UNSUPPORTED, 0, 0, 0, false, 0, 0},
  };
}

void PrintTo(const MapCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FlashMap : public ::testing::TestWithParam<MapCase> {};

}  // namespace

TEST_P(FlashMap, GivesTheAreasAndTheMirror) {
  const MapCase &c = GetParam();
  DiscoveryBench bench;
  c.Edit(bench.Edit());
  ASSERT_TRUE(bench.Start());
  ASSERT_EQ(c.Expected, bench.Discover());
  // On failure nothing of the state is changed.
  EXPECT_EQ(c.NvBase, bench.state->NvBase);
  EXPECT_EQ(c.NvAreaLength, bench.state->NvAreaLength);
  EXPECT_EQ(c.BackupBase, bench.state->BackupBase);
  if (c.Expected != EFI_SUCCESS) return;
  const UINT64 mirror = c.MachineMirror ? bench.Machine().Mirror()->Address() : c.Mirror;
  EXPECT_EQ(mirror, bench.discovery.MirrorCandidate);
  EXPECT_EQ(c.MirrorWindow, bench.discovery.MirrorWindowLength);
}

INSTANTIATE_TEST_SUITE_P(Records, FlashMap, ::testing::ValuesIn(MapCases()),
                         [](const ::testing::TestParamInfo<MapCase> &Info) { return Info.param.Name; });

TEST(DiscoverFlashAreas, VariableArea_ItsWholePagesBecomeRuntimeMemory) {
  // 100 bytes starting 0x10 bytes before a page boundary span two pages.
  DiscoveryBench bench;
  bench.Edit().AnnounceVariableArea = false;
  bench.Edit().RecordsBefore = {OneEntry(sim::kAreaTypeVariables, W + 0x2FF0, 100)};
  ASSERT_TRUE(bench.Start());
  sim::Platform &firmware = *bench.Machine().Firmware();
  const UINT64 before = firmware.MemorySpaceDescriptor(W + 0x2000)->Attributes;
  ASSERT_EQ(0u, before & EFI_MEMORY_RUNTIME);
  ASSERT_EQ(EFI_SUCCESS, bench.Discover());
  EXPECT_EQ(W + 0x2FF0, bench.state->NvBase);
  EXPECT_EQ(100u, bench.state->NvAreaLength);
  for (UINT64 page : {W + 0x2000, W + 0x3000}) {
    EXPECT_EQ(before | EFI_MEMORY_RUNTIME, firmware.MemorySpaceDescriptor(page)->Attributes) << std::hex << page;
  }
  for (UINT64 page : {W + 0x1000, W + 0x4000, W + 0x10000}) {
    EXPECT_EQ(before, firmware.MemorySpaceDescriptor(page)->Attributes) << std::hex << page;
  }
  // The memory map now carries the two pages for the operating system.
  bool mapped = false;
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : firmware.MemorySpace().Descriptors()) {
    if ((d.Attributes & EFI_MEMORY_RUNTIME) != 0 && d.BaseAddress == W + 0x2000) {
      mapped = true;
      EXPECT_EQ(0x2000u, d.Length);
    }
  }
  EXPECT_TRUE(mapped);
}

TEST(DiscoverFlashAreas, MemorySpaceRefused_UnsupportedAndStateUnchanged) {
  for (sim::Service service : {sim::Service::GetMemorySpaceDescriptor, sim::Service::SetMemorySpaceAttributes}) {
    SCOPED_TRACE(sim::ServiceName(service));
    DiscoveryBench bench;
    ASSERT_TRUE(bench.Start());
    bench.Machine().Firmware()->Inject(sim::Injection::Fail(service, EFI_NOT_FOUND));
    EXPECT_EQ(EFI_UNSUPPORTED, bench.Discover());
    EXPECT_EQ(0u, bench.state->NvBase);
    EXPECT_EQ(0u, bench.state->NvAreaLength);
  }
}

TEST(DiscoverFlashAreas, NoFlashMapAtAll_TouchesNoMemorySpace) {
  // A HOB list without flash-map records: the driver learns no area, asks the
  // DXE services for nothing and refuses to start.
  DiscoveryBench bench;
  bench.Edit().AnnounceMirror = false;
  bench.Edit().AnnounceVariableArea = false;
  bench.Edit().BackupBase.reset();
  ASSERT_TRUE(bench.Start());
  EXPECT_EQ(EFI_NOT_FOUND, bench.Discover());
  EXPECT_EQ(0u, bench.Machine().Firmware()->CallCount(sim::Service::GetMemorySpaceDescriptor));
  EXPECT_EQ(0u, bench.Machine().Firmware()->CallCount(sim::Service::SetMemorySpaceAttributes));
}

TEST(StartVariableServices, HobRunningPastTheEndOfTheList_EndsTheWalkThere) {
  // The HOB list lies in memory that an older, longer list used before: its
  // flash-map records, for other areas, are still there behind the end-of-list
  // HOB. A HOB ahead of the current flash-map records claims a length that
  // runs over them and over the end-of-list HOB, onto the old records. The
  // walk ends at that HOB, as at any malformed one: the start-up finds no
  // flash map and touches no flash.
  BootBench bench;
  sim::ExtraHob runaway;
  runaway.Type = EFI_HOB_TYPE_CPU;
  runaway.Data = std::vector<UINT8>(8, 0);
  bench.Edit().OtherHobs = {runaway};
  bench.FormatAreas();
  const boottest::Bytes mainBefore = bench.Main();
  bench.Edit().BeforeEntry = [](sim::Machine &m) {
    const UINT8 *list = static_cast<const UINT8 *>(m.HobList());
    size_t length = 0;  // through the end-of-list HOB
    while (ReadUnaligned16(list + length) != EFI_HOB_TYPE_END_OF_HOB_LIST) length += ReadUnaligned16(list + length + 2);
    length += sizeof(EFI_HOB_GENERIC_HEADER);
    // The old records: both areas in the volume's second half.
    const std::vector<uint8_t> old =
        sim::HobListBuilder()
            .AddFlashMapRecord(OneEntry(sim::kAreaTypeVariables, W + 0x20048, 0x8000).Record)
            .AddFlashMapRecord(OneEntry(sim::kAreaTypeBackup, W + 0x30000, 0x8000).Record)
            .Bytes();
    const size_t handoff = ReadUnaligned16(old.data() + 2);
    auto *memory = static_cast<UINT8 *>(m.Firmware()->AllocatePages(EfiBootServicesData, 1));
    ASSERT_NE(nullptr, memory);
    ASSERT_LE(length + old.size() - handoff, 4096u);
    std::memcpy(memory, list, length);
    std::memcpy(memory + length, old.data() + handoff, old.size() - handoff);
    // The handoff HOB names this list's end-of-list HOB.
    WriteUnaligned64(memory + 48, reinterpret_cast<UINT64>(memory) + length - sizeof(EFI_HOB_GENERIC_HEADER));
    const size_t runawayAt = ReadUnaligned16(list + 2);
    ASSERT_EQ(EFI_HOB_TYPE_CPU, ReadUnaligned16(memory + runawayAt));
    WriteUnaligned16(memory + runawayAt + 2, static_cast<UINT16>(length - runawayAt));
    ASSERT_EQ(EFI_SUCCESS, m.Firmware()->InstallConfigurationTable(EFI_HOB_LIST_GUID, memory));
  };
  EXPECT_EQ(EFI_NOT_FOUND, bench.Boot());
  EXPECT_EQ(nullptr, gModule.State);
  EXPECT_EQ(0u, bench.Firmware().CallCount(sim::Service::SetMemorySpaceAttributes));
  EXPECT_EQ(mainBefore, bench.Main());
}
