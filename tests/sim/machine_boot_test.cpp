// What a boot of the machine hands the driver: the system table and image
// handle, the HOB list with the flash-map records as described, the mirror
// filled from the flash, the providers and the FVB instances, and the image
// in its load-time state at every entry.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/sim/machine_fixture.h"
#include "sim/components/flash_mirror.h"
#include "sim/components/forwarding_provider.h"
#include "sim/components/fvb_instance.h"
#include "sim/components/lock_milestone.h"
#include "sim/components/performance_recorder.h"
#include "sim/components/policy_provider.h"
#include "sim/components/store_reset_handler.h"

namespace machinetest {
namespace {

// Boots a simulated machine with a probe in the driver's place, and compares what the probe saw at
// its entry with the machine description and the machine's own accessors. A typical test edits a
// quiet description, passes it to Build and then calls Boot, whose entry function fills the global
// gProbe. Build comes first wherever a test needs the flash or the description before the entry
// runs. Case tables vary the flash map and the set of providers, and later tests hook
// gProbe.Action to run code inside the entry.
constexpr EFI_GUID kOtherHobGuid = {0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Reads a little-endian number by going from the highest byte down: 5F 46 56 48 with width 4 gives
// 0x4856465F. The width may be at most 8, and a range beyond the bytes throws through at().
UINT64 Le(const std::vector<UINT8>& bytes, size_t at, size_t width) {
  UINT64 v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | bytes.at(at + i);
  return v;
}

using MachineBoot = MachineTest;

TEST_F(MachineBoot, Entry_GetsTheBootsSystemTableAndImageHandle) {
  // An error is chosen as the answer so that a status passed through from the entry cannot be
  // mistaken for a default success.
  gProbe.Answer = EFI_UNSUPPORTED;
  EXPECT_EQ(Boot(), EFI_UNSUPPORTED);
  EXPECT_EQ(machine_->EntryStatus(), std::optional<EFI_STATUS>(EFI_UNSUPPORTED));
  EXPECT_EQ(gProbe.Entries, 1);
  EXPECT_EQ(gProbe.SystemTable, machine_->SystemTable());
  EXPECT_EQ(gProbe.ImageHandle, machine_->ImageHandle());
  EXPECT_NE(gProbe.ImageHandle, nullptr);
  EXPECT_EQ(gProbe.BootServices, machine_->Firmware()->BootServices());
  EXPECT_EQ(gProbe.RuntimeServices, machine_->RuntimeServices());
  EXPECT_NE(gProbe.RuntimeServices, nullptr);
}

TEST_F(MachineBoot, NoEntryPoint_IsRefusedWithoutBooting) {
  Build();
  EXPECT_EQ(machine_->Boot(sim::DriverImage{nullptr, &ResetProbeImage}), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(machine_->Booted());
  // The refusal has to come before the image is reset, so a rejected boot leaves the image as it
  // was.
  EXPECT_EQ(gProbe.Resets, 0);
}

TEST_F(MachineBoot, EveryEntry_FindsTheImageInItsLoadTimeState) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_TRUE(gProbe.FreshImage);
  machine_->PowerCycle();
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_TRUE(gProbe.FreshImage);
  // A boot over a running one is a reset: the image starts afresh too.
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_TRUE(gProbe.FreshImage);
  EXPECT_EQ(gProbe.Entries, 3);

  // An image without a reset function keeps what its last boot left in it.
  const sim::DriverImage noReset{&ProbeEntry, nullptr};
  // Two boots in a row are needed: the first leaves its marks in the image, and the second must
  // still find them.
  ASSERT_EQ(machine_->Boot(noReset), EFI_SUCCESS);
  ASSERT_EQ(machine_->Boot(noReset), EFI_SUCCESS);
  EXPECT_FALSE(gProbe.FreshImage);
}

TEST_F(MachineBoot, DefaultLayout_IsOneVolumeWithTheTwoAreasAndTheirOwnership) {
  Build();
  const sim::MachineDescription& d = machine_->Description();
  EXPECT_EQ(d.Flash.WindowBase, FLASH_WINDOW_BASE);
  EXPECT_EQ(d.Flash.WindowSize, 256 * sim::KIB);
  EXPECT_EQ(machine_->NvBase(), FLASH_WINDOW_BASE + 0x48);
  // The variable area is what remains of the first 0x10000 bytes after the 0x48 header bytes. The
  // backup area likewise begins 0x48 bytes into the second 0x10000.
  EXPECT_EQ(machine_->NvAreaLength(), 0xFFB8u);
  EXPECT_EQ(machine_->BackupAreaBase(), std::optional<UINT64>(FLASH_WINDOW_BASE + 0x10048));

  // The volume header as it lies in the blank part.
  const std::vector<UINT8> header = Flash().Read(FLASH_WINDOW_BASE, 80);
  EXPECT_EQ(Le(header, 32, 8), 0x40000u);     // FvLength
  EXPECT_EQ(Le(header, 40, 4), 0x4856465Fu);  // "_FVH"
  EXPECT_EQ(Le(header, 48, 2), 72u);          // HeaderLength
  EXPECT_EQ(Le(header, 56, 4), 64u);          // BlockMap[0].NumBlocks
  EXPECT_EQ(Le(header, 60, 4), 4096u);        // BlockMap[0].Length
  EXPECT_EQ(Le(header, 64, 8), 0u);           // the terminating pair
  // Offset 72 is the first byte behind the header and still reads as erased flash.
  EXPECT_EQ(Flash().Read(FLASH_WINDOW_BASE + 72, 1)[0], 0xFF);

  // The driver may change MainStore and BackupArea, and no byte beside them.
  struct Case {
    UINT64 Offset;  // from the window base
    bool Owned;
  };
  // Each edge of the two areas is tested from both sides: 0x48 to 0xFFFF and 0x10048 to 0x1FFFF
  // are owned, and the bytes next to them are not.
  const Case cases[] = {
      {0x47, false},    {0x48, true},    {0xFFFF, true},  {0x10000, false},
      {0x10047, false}, {0x10048, true}, {0x1FFFF, true}, {0x20000, false},
  };
  for (const Case& c : cases) {
    const UINT8 zero = 0;
    // Programming succeeds even outside the owned areas; the flash only records a violation. The
    // list is cleared after each case so that one case cannot add to the next one's count.
    EXPECT_EQ(Flash().Program(FLASH_WINDOW_BASE + c.Offset, &zero, 1), EFI_SUCCESS);
    EXPECT_EQ(Flash().Violations().size(), c.Owned ? 0u : 1u) << "offset 0x" << std::hex << c.Offset;
    Flash().ClearViolations();
  }
}

TEST_F(MachineBoot, DefaultFlashMap_AnnouncesTheDeviceTheVariableAreaAndTheBackup) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_NE(gProbe.HobList, nullptr);
  EXPECT_EQ(gProbe.HobList, machine_->HobList());
  ASSERT_FALSE(gProbe.Hobs.empty());
  EXPECT_EQ(gProbe.Hobs.front().Type, EFI_HOB_TYPE_HANDOFF);
  ASSERT_NE(machine_->Mirror(), nullptr);

  ASSERT_EQ(gProbe.FlashMap.size(), 3u);
  const SeenRecord& device = gProbe.FlashMap[0];
  EXPECT_EQ(device.AreaType, sim::kAreaTypeFlashDevice);
  EXPECT_EQ(device.AreaBase, FLASH_WINDOW_BASE);
  EXPECT_EQ(device.AreaLength, 256 * sim::KIB);
  EXPECT_EQ(device.MirrorAddress, machine_->Mirror()->Address());
  const SeenRecord& variables = gProbe.FlashMap[1];
  EXPECT_EQ(variables.AreaType, sim::kAreaTypeVariables);
  EXPECT_EQ(variables.EntryCount, 1u);
  EXPECT_EQ(variables.AreaBase, FLASH_WINDOW_BASE + 0x48);
  EXPECT_EQ(variables.AreaLength, 0xFFB8u);
  EXPECT_EQ(variables.MirrorAddress, 0u);
  const SeenRecord& backup = gProbe.FlashMap[2];
  EXPECT_EQ(backup.AreaType, sim::kAreaTypeBackup);
  // The record announces the backup region from its start at 0x10000, while BackupAreaBase,
  // checked in the layout test, answers 0x48 bytes further on.
  EXPECT_EQ(backup.AreaBase, FLASH_WINDOW_BASE + 0x10000);
  for (const SeenRecord& record : gProbe.FlashMap) {
    // 72 bytes are the 24-byte record header and one 48-byte entry, without the HOB header.
    EXPECT_EQ(record.DataLength, 72u);
    EXPECT_EQ(record.EntryCount, 1u);
  }
}

// ---- The flash map as a description changes it.

struct ExpectedRecord {
  UINT8 AreaType;
  // The count as stored in the record, which may claim more entries than the record holds.
  UINT32 EntryCount;
  // Counted without the HOB header and GUID, and after padding to 8 bytes, so a record cut to 30
  // bytes is seen as 32.
  size_t DataLength;
  UINT64 AreaBase;     // ignored when the record is too short to hold it
  bool CarriesMirror;  // MirrorAddress is the boot's mirror (else 0)
};

// Edit changes the quiet description before the machine is built, and Records lists what the probe
// must then find, in list order.
struct FlashMapCase {
  const char* Name;
  std::function<void(sim::MachineDescription&)> Edit;
  std::vector<ExpectedRecord> Records;
};

// Makes one entry of 0x1000 bytes for each base, with a mirror address of 0. The real address is
// not known until the boot has its mirror, so the flag only asks for it to be filled in.
sim::FlashMapRecordSpec Record(UINT8 type, const std::vector<UINT64>& bases, bool mirror = false) {
  sim::FlashMapRecordSpec spec;
  spec.Record.AreaType = type;
  for (UINT64 base : bases) spec.Record.Entries.push_back({base, 0x1000, 0});
  spec.CarriesMirror = mirror;
  return spec;
}

constexpr UINT64 W = FLASH_WINDOW_BASE;
constexpr UINT8 DEV = sim::kAreaTypeFlashDevice;
constexpr UINT8 VAR = sim::kAreaTypeVariables;
constexpr UINT8 BAK = sim::kAreaTypeBackup;

// The rows rely on a fixed order: RecordsBefore, the device record, the variable record, the
// backup record, then RecordsAfter. Leaving one out closes the gap without reordering the rest.
const FlashMapCase kFlashMapCases[] = {
    {"Default",
     [](sim::MachineDescription&) {},
     {{DEV, 1, 72, W, true}, {VAR, 1, 72, W + 0x48, false}, {BAK, 1, 72, W + 0x10000, false}}},
    {"EntryCountTwoFirst",
     [](sim::MachineDescription& d) {
       // Two bases make two entries, hence the expected length of 24 + 2 * 48 = 120.
       d.RecordsBefore.push_back(Record(VAR, {W + 0x2000, W + 0x3000}));
     },
     {{VAR, 2, 120, W + 0x2000, false},
      {DEV, 1, 72, W, true},
      {VAR, 1, 72, W + 0x48, false},
      {BAK, 1, 72, W + 0x10000, false}}},
    {"EntryCountClaimedWithoutEntries",
     [](sim::MachineDescription& d) {
       sim::FlashMapRecordSpec spec = Record(VAR, {W + 0x2000});
       // Only the count is overridden, so the length stays at 72 and the claimed second entry
       // would lie beyond the record's end.
       spec.Record.EntryCount = 2;
       d.RecordsBefore.push_back(spec);
     },
     {{VAR, 2, 72, W + 0x2000, false},
      {DEV, 1, 72, W, true},
      {VAR, 1, 72, W + 0x48, false},
      {BAK, 1, 72, W + 0x10000, false}}},
    {"ShortRecordFirst",
     [](sim::MachineDescription& d) {
       sim::FlashMapRecordSpec spec = Record(VAR, {W + 0x2000});
       // After the 24-byte record header only 6 bytes of the first entry are left. Its base starts
       // 8 bytes in and is missing, which is why the expected base is ignored.
       spec.Record.DataLength = 30;
       d.RecordsBefore.push_back(spec);
     },
     {{VAR, 1, 32, 0, false},  // cut to 30 bytes, the HOB rounded up to 8
      {DEV, 1, 72, W, true},
      {VAR, 1, 72, W + 0x48, false},
      {BAK, 1, 72, W + 0x10000, false}}},
    {"TwoVariableRecords",
     [](sim::MachineDescription& d) { d.RecordsAfter.push_back(Record(VAR, {W + 0x20000})); },
     {{DEV, 1, 72, W, true},
      {VAR, 1, 72, W + 0x48, false},
      {BAK, 1, 72, W + 0x10000, false},
      {VAR, 1, 72, W + 0x20000, false}}},
    {"OtherTypesAndALaterMirrorRecord",
     [](sim::MachineDescription& d) {
       d.RecordsBefore.push_back(Record(0x2A, {W + 0x30000}));
       // The last argument requests the mirror, so this record must show the same mirror address
       // as the device record before it.
       d.RecordsAfter.push_back(Record(0x63, {W}, true));
     },
     {{0x2A, 1, 72, W + 0x30000, false},
      {DEV, 1, 72, W, true},
      {VAR, 1, 72, W + 0x48, false},
      {BAK, 1, 72, W + 0x10000, false},
      {0x63, 1, 72, W, true}}},
    {"NoMirror",
     [](sim::MachineDescription& d) { d.Mirror = false; },
     {{VAR, 1, 72, W + 0x48, false}, {BAK, 1, 72, W + 0x10000, false}}},
    {"MirrorKeptButNotAnnounced",
     [](sim::MachineDescription& d) { d.AnnounceMirror = false; },
     {{VAR, 1, 72, W + 0x48, false}, {BAK, 1, 72, W + 0x10000, false}}},
    {"NoBackupRecord",
     [](sim::MachineDescription& d) { d.BackupBase.reset(); },
     {{DEV, 1, 72, W, true}, {VAR, 1, 72, W + 0x48, false}}},
    {"NoVariableRecord",
     [](sim::MachineDescription& d) { d.AnnounceVariableArea = false; },
     {{DEV, 1, 72, W, true}, {BAK, 1, 72, W + 0x10000, false}}},
};

class FlashMapLayout : public MachineTest, public ::testing::WithParamInterface<FlashMapCase> {};

TEST_P(FlashMapLayout, Records_LieInTheHobListAsDescribed) {
  sim::MachineDescription d = QuietDescription();
  GetParam().Edit(d);
  Build(d);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // Without a mirror the expected address is 0. When the mirror is kept but not announced, the
  // address exists here while no expected record carries it.
  const UINT64 mirror = machine_->Mirror() != nullptr ? machine_->Mirror()->Address() : 0;
  const std::vector<ExpectedRecord>& want = GetParam().Records;
  ASSERT_EQ(gProbe.FlashMap.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const SeenRecord& seen = gProbe.FlashMap[i];
    EXPECT_EQ(seen.AreaType, want[i].AreaType);
    EXPECT_EQ(seen.EntryCount, want[i].EntryCount);
    EXPECT_EQ(seen.DataLength, want[i].DataLength);
    // 72 is the smallest length that holds the record header and a whole entry. Below it the probe
    // cannot report a base or a mirror address, so the remaining checks are skipped.
    EXPECT_EQ(seen.HasFirstEntry, want[i].DataLength >= 72);
    if (!seen.HasFirstEntry) continue;
    EXPECT_EQ(seen.AreaBase, want[i].AreaBase);
    EXPECT_EQ(seen.MirrorAddress, want[i].CarriesMirror ? mirror : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(MachineBoot, FlashMapLayout, ::testing::ValuesIn(kFlashMapCases),
                         [](const ::testing::TestParamInfo<FlashMapCase>& info) { return info.param.Name; });

TEST_F(MachineBoot, OtherHobs_PrecedeTheFlashMapAfterTheHandoff) {
  sim::MachineDescription d = QuietDescription();
  d.OtherHobs.push_back(sim::ExtraHob{EFI_HOB_TYPE_GUID_EXTENSION, kOtherHobGuid, {1, 2, 3}});
  // A 40-byte payload with its 8-byte header is already a multiple of 8, so the data comes back
  // without padding and can be compared whole.
  d.OtherHobs.push_back(sim::ExtraHob{0x0003, {}, std::vector<UINT8>(40, 0x77)});
  Build(d);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // One handoff HOB, two extra ones and three flash-map records make six, so the probe leaves the
  // end marker out of its list.
  ASSERT_EQ(gProbe.Hobs.size(), 6u);
  EXPECT_EQ(gProbe.Hobs[0].Type, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(gProbe.Hobs[1].Type, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(std::memcmp(&gProbe.Hobs[1].Name, &kOtherHobGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(gProbe.Hobs[1].Length, 32u);  // 8 + 16 + 3, rounded up to 8
  EXPECT_EQ(gProbe.Hobs[2].Type, 0x0003);
  EXPECT_EQ(gProbe.Hobs[2].Data, std::vector<UINT8>(40, 0x77));
  EXPECT_EQ(gProbe.FlashMap.size(), 3u);
}

TEST_F(MachineBoot, NoHobList_LeavesItOutOfTheConfigurationTable) {
  sim::MachineDescription d = QuietDescription();
  d.HobList = false;
  Build(d);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(gProbe.HobList, nullptr);
  EXPECT_EQ(machine_->HobList(), nullptr);
  EXPECT_TRUE(gProbe.FlashMap.empty());
}

TEST_F(MachineBoot, Mirror_HoldsTheFlashAsTheBootFoundIt) {
  // The flash must be filled between Build and Boot, because the mirror is a copy of the flash as
  // it stands when the boot begins.
  Build();
  std::vector<UINT8> pattern(300);
  // The bytes run 1, 8, 15 and so on, wrapping at 256, so neighbouring bytes differ and a copy
  // shifted by a few bytes would not match.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<UINT8>(i * 7 + 1);
  Flash().WriteRaw(machine_->NvBase(), pattern.data(), pattern.size());
  // These are the last 0x100 bytes of the 0x40000-byte flash, so a copy that stops short of the
  // end is noticed.
  Flash().WriteRaw(FLASH_WINDOW_BASE + 0x3FF00, pattern.data(), 0x100);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(gProbe.MirrorCopy.size(), Flash().Size());
  EXPECT_EQ(gProbe.MirrorCopy, Flash().Image());
  // An index into the mirror equals the offset from the window base, so the pattern written at the
  // variable area shows up at 0x48.
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), gProbe.MirrorCopy.begin() + 0x48));
}

// ---- Providers.

struct ProviderCase {
  const char* Name;
  std::function<void(sim::MachineDescription&)> Edit;
  // Whether each provider is expected to exist, whatever status it answers with.
  bool Forwarding, Performance, Policy, ResetHandler;
};

const ProviderCase kProviderCases[] = {
    {"AllPresent", [](sim::MachineDescription&) {}, true, true, true, true},
    {"NoForwarding", [](sim::MachineDescription& d) { d.Forwarding = sim::ProviderChoice::Absent(); }, false, true,
     true, true},
    {"NoPerformance", [](sim::MachineDescription& d) { d.Performance = sim::ProviderChoice::Absent(); }, true, false,
     true, true},
    {"NoPolicy", [](sim::MachineDescription& d) { d.Policy.reset(); }, true, true, false, true},
    {"NoResetHandler", [](sim::MachineDescription& d) { d.StoreResetAnswer.reset(); }, true, true, true, false},
    {"FailingOnesStillThere",
     [](sim::MachineDescription& d) {
       // A failing provider is still installed, unlike an absent one. The driver can therefore
       // locate it and meets the error only when it calls it.
       d.Forwarding = sim::ProviderChoice::Failing();
       d.Performance = sim::ProviderChoice::Failing();
       d.Policy->Answer = sim::PolicyAnswer::Fail;
       d.StoreResetAnswer = EFI_DEVICE_ERROR;
     },
     true, true, true, true},
};

class ProviderPresence : public MachineTest, public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(ProviderPresence, Entry_LocatesExactlyThePresentProviders) {
  sim::MachineDescription d = QuietDescription();
  GetParam().Edit(d);
  Build(d);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(gProbe.ForwardingFound, GetParam().Forwarding);
  EXPECT_EQ(gProbe.PerformanceFound, GetParam().Performance);
  EXPECT_EQ(gProbe.PolicyFound, GetParam().Policy);
  EXPECT_EQ(gProbe.ResetHandlerFound, GetParam().ResetHandler);
  // The machine's accessors have to agree with what the probe located: a null accessor goes with a
  // protocol that is not there.
  EXPECT_EQ(machine_->Forwarding() != nullptr, GetParam().Forwarding);
  EXPECT_EQ(machine_->Recorder() != nullptr, GetParam().Performance);
  EXPECT_EQ(machine_->Policy() != nullptr, GetParam().Policy);
  EXPECT_EQ(machine_->ResetHandler() != nullptr, GetParam().ResetHandler);
}

INSTANTIATE_TEST_SUITE_P(MachineBoot, ProviderPresence, ::testing::ValuesIn(kProviderCases),
                         [](const ::testing::TestParamInfo<ProviderCase>& info) { return info.param.Name; });

TEST_F(MachineBoot, FailingProviders_AnswerTheChosenStatus) {
  sim::MachineDescription d = QuietDescription();
  // Each provider gets a different status, so an answer wired to the wrong provider would show.
  d.Forwarding = sim::ProviderChoice::Failing(EFI_NO_MEDIA);
  d.Performance = sim::ProviderChoice::Failing(EFI_TIMEOUT);
  d.Policy->Answer = sim::PolicyAnswer::Fail;
  d.Policy->FailStatus = EFI_ACCESS_DENIED;
  d.StoreResetAnswer = EFI_VOLUME_CORRUPTED;
  Build(d);
  ASSERT_EQ(Boot(), EFI_SUCCESS);

  CHAR16 name[] = u"X";
  EFI_GUID guid = FORWARDED_VENDOR_GUID;
  UINTN size = 0;
  EXPECT_EQ(machine_->Forwarding()->Interface()->ForwardGetVariable(name, &guid, nullptr, &size, nullptr),
            EFI_NO_MEDIA);
  PERFORMANCE_PROTOCOL* perf = machine_->Recorder()->Interface();
  EXPECT_EQ(perf->BeginMeasure(perf, nullptr, u"Allocates", nullptr, 0), EFI_TIMEOUT);
  POLICY_PROVIDER_PROTOCOL* policy = machine_->Policy()->Interface();
  UINT8 table[64] = {};
  UINT32 offered = 64;
  EXPECT_EQ(policy->GetPolicyData(policy, &VARIABLE_POLICY_DATA_GUID, table, &offered), EFI_ACCESS_DENIED);
  STORE_RESET_HANDLER_PROTOCOL* handler = machine_->ResetHandler()->Interface();
  EXPECT_EQ(handler->NotifyStoreReset(handler), EFI_VOLUME_CORRUPTED);
}

TEST_F(MachineBoot, PolicyProvider_AnswersTheDescribedTable) {
  sim::MachineDescription d = QuietDescription();
  // Ascending values make each position distinct, so swapped or shifted bytes would fail the
  // comparison.
  for (size_t i = 0; i < d.Policy->Table.size(); ++i) d.Policy->Table[i] = static_cast<UINT8>(0x40 + i);
  Build(d);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  POLICY_PROVIDER_PROTOCOL* policy = machine_->Policy()->Interface();
  std::vector<UINT8> table(64, 0);
  UINT32 offered = 64;
  ASSERT_EQ(policy->GetPolicyData(policy, &VARIABLE_POLICY_DATA_GUID, table.data(), &offered), EFI_SUCCESS);
  // The comparison reads 64 bytes from the described table as well, so that table must hold at
  // least as many.
  EXPECT_TRUE(std::equal(table.begin(), table.end(), d.Policy->Table.begin()));
}

// ---- Flash side and firmware tables.

TEST_F(MachineBoot, FvbInstances_OnePerVolumeWithTheExtensionAsDescribed) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(gProbe.Fvbs.size(), 1u);
  EXPECT_EQ(gProbe.Fvbs[0].AddressStatus, EFI_SUCCESS);
  EXPECT_EQ(gProbe.Fvbs[0].Address, FLASH_WINDOW_BASE);
  EXPECT_TRUE(gProbe.Fvbs[0].HasExtension);

  // The second half uses a new machine whose two volumes, 16 * 4096 = 0x10000 and 48 * 4096 =
  // 0x30000 bytes, fill the 256 KiB window without a gap.
  sim::MachineDescription d = QuietDescription();
  sim::VolumeLayout first;
  first.BlockMap = {{16, 4096}};
  sim::VolumeLayout second;
  second.Offset = 0x10000;
  second.BlockMap = {{48, 4096}};
  d.Flash.Volumes = {first, second};
  d.Fvb.InstallExtension = false;
  Build(d);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // Two and not three: the probe's list from the earlier boot has been replaced, not added to.
  ASSERT_EQ(gProbe.Fvbs.size(), 2u);
  EXPECT_EQ(gProbe.Fvbs[0].Address, FLASH_WINDOW_BASE);
  EXPECT_EQ(gProbe.Fvbs[1].Address, FLASH_WINDOW_BASE + 0x10000);
  EXPECT_FALSE(gProbe.Fvbs[0].HasExtension);
  EXPECT_FALSE(gProbe.Fvbs[1].HasExtension);
  EXPECT_EQ(machine_->FvbInstances().size(), 2u);
}

TEST_F(MachineBoot, FlashWindow_IsAnnouncedAsMemoryMappedIo) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_TRUE(gProbe.DxeFound);
  ASSERT_TRUE(gProbe.FlashWindowSpace.has_value());
  EXPECT_EQ(gProbe.FlashWindowSpace->GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  // Only containment is checked, because the descriptor may cover a larger range than the flash
  // window.
  EXPECT_LE(gProbe.FlashWindowSpace->BaseAddress, FLASH_WINDOW_BASE);
  EXPECT_GE(gProbe.FlashWindowSpace->BaseAddress + gProbe.FlashWindowSpace->Length, FLASH_WINDOW_BASE + 256 * sim::KIB);
  // The boot leaves the runtime attribute unset, so it is up to the driver to request it.
  EXPECT_EQ(gProbe.FlashWindowSpace->Attributes & EFI_MEMORY_RUNTIME, 0u);
}

TEST_F(MachineBoot, NoDxeServices_LeavesThemOutOfTheConfigurationTable) {
  sim::MachineDescription d = QuietDescription();
  d.DxeServices = false;
  Build(d);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_FALSE(gProbe.DxeFound);
  EXPECT_EQ(machine_->Firmware()->DxeServices(), nullptr);
}

// ---- What the boot arms before the entry.

TEST_F(MachineBoot, BootInjections_CountFromTheDriversFirstCall) {
  sim::MachineDescription d = QuietDescription();
  // The second call is counted from the driver's entry on, so pool allocations made while the boot
  // is being set up do not use the injection up.
  d.BootInjections.push_back(sim::Injection::Fail(sim::Service::AllocatePool).OnCall(2));
  Build(d);
  std::vector<EFI_STATUS> statuses;
  // The action holds a reference to statuses, so it may only run while this test is active.
  // Clearing the list first lets the second boot be compared with the same three results.
  gProbe.Action = [&statuses](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    statuses.clear();
    for (int i = 0; i < 3; ++i) {
      VOID* buffer = nullptr;
      statuses.push_back(st->BootServices->AllocatePool(EfiBootServicesData, 64, &buffer));
      // The failed call leaves the pointer null, so only memory that was really handed out is
      // freed.
      if (buffer != nullptr) st->BootServices->FreePool(buffer);
    }
    return EFI_SUCCESS;
  };
  const std::vector<EFI_STATUS> want = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS};
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(statuses, want);
  // Each boot arms them afresh.
  machine_->PowerCycle();
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(statuses, want);
}

TEST_F(MachineBoot, BeforeEntry_RunsWithTheBootInPlace) {
  sim::MachineDescription d = QuietDescription();
  d.BeforeEntry = [](sim::Machine& m) {
    // A failed assertion here only leaves this lambda; the boot itself would go on. The index
    // below relies on the check.
    ASSERT_EQ(m.FvbInstances().size(), 1u);
    // The fault is armed for the first call, and the probe's own address query is the one that
    // meets it. Nothing in the boot may therefore call the function between this hook and the
    // entry.
    m.FvbInstances()[0]->InjectFault(sim::FvbSlot::GetPhysicalAddress, sim::FvbFault{1, EFI_DEVICE_ERROR});
  };
  Build(d);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(gProbe.Fvbs.size(), 1u);
  EXPECT_EQ(gProbe.Fvbs[0].AddressStatus, EFI_DEVICE_ERROR);
}

TEST_F(MachineBoot, LockMilestoneBeforeEntry_IsInstalledWhenTheDriverStarts) {
  sim::MachineDescription d = QuietDescription();
  d.LockMilestoneBeforeEntry = true;
  Build(d);
  // Starts with a status that neither boot is expected to produce, so an action that never ran
  // cannot pass for a result.
  EFI_STATUS located = EFI_ABORTED;
  gProbe.Action = [&located](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    VOID* interface = nullptr;
    located = st->BootServices->LocateProtocol(&LOCK_MILESTONE_PROTOCOL_GUID, nullptr, &interface);
    return EFI_SUCCESS;
  };
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(located, EFI_SUCCESS);
  EXPECT_EQ(machine_->Milestone()->Installations(), 1u);

  // A change to the description takes effect at the next boot without building a new machine. The
  // second boot must also not inherit the protocol installed during the first.
  machine_->EditDescription().LockMilestoneBeforeEntry = false;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(located, EFI_NOT_FOUND);
}

}  // namespace
}  // namespace machinetest
