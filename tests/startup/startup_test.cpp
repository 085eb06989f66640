// A successful start-up: the phases in order, what it publishes and installs,
// the state it leaves, and the store it serves across boots.
#include <gtest/gtest.h>

#include "sim/firmware/crc32.h"

#include <cstring>
#include <string>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/services/get_next_variable_name.h"
#include "driver/services/get_variable.h"
#include "driver/services/query_variable_info.h"
#include "driver/store/store_format.h"
#include "tests/support/store_builder.h"
#include "driver/services/set_variable.h"
#include "tests/support/boot_bench.h"

using boottest::BootBench;
using boottest::NV_ATTRIBUTES;
using boottest::Text;
using boottest::VOLATILE_ATTRIBUTES;
using storetest::TestGuid;

namespace {

// Eight phases, each as a begin line directly followed by its end line. The test compares whole
// vectors, so a phase that is missing, added, repeated, renamed or nested in another fails it, as
// does a change of order.
const std::vector<std::string> kPhaseSequence = {
    "begin Allocates",
    "end Allocates",
    "begin FVB lookup",
    "end FVB lookup",
    "begin Integrity Check",
    "end Integrity Check",
    "begin Variable Walk",
    "end Variable Walk",
    "begin Reclaim Check",
    "end Reclaim Check",
    "begin Free Check",
    "end Free Check",
    "begin Policy Setup",
    "end Policy Setup",
    "begin Protocol Installation",
    "end Protocol Installation",
};

}  // namespace

// Besides the labels and their order, this pins the other fields of each measurement: no handle,
// no host value and a ticker of 0. A driver change that starts passing one of these shows up here
// even when the sequence still matches.
TEST(StartVariableServices, Success_MeasuresEveryPhaseInOrder) {
  BootBench bench;
  bench.FormatAreas();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(kPhaseSequence, bench.Measurements());
  for (const sim::Measurement &m : bench.machine->Recorder()->Measurements()) {
    EXPECT_EQ(nullptr, m.Handle);
    EXPECT_FALSE(m.Host.has_value());
    EXPECT_EQ(0u, m.Ticker);
  }
}

// Works by building the table that should result from the copy taken before the boot, then
// comparing all of it bytewise. A stray write to any other slot or header field therefore fails
// the test without being listed by name.
TEST(DriverEntry, Success_PublishesTheFourServicesAndTouchesNoOtherSlot) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EFI_RUNTIME_SERVICES after;
  std::memcpy(&after, bench.machine->RuntimeServices(), sizeof(after));
  // Both sides are cast to plain addresses, so the check is that the slot holds exactly the
  // driver's function.
  EXPECT_EQ(reinterpret_cast<VOID *>(&GetVariable), reinterpret_cast<VOID *>(after.GetVariable));
  EXPECT_EQ(reinterpret_cast<VOID *>(&GetNextVariableName), reinterpret_cast<VOID *>(after.GetNextVariableName));
  EXPECT_EQ(reinterpret_cast<VOID *>(&SetVariable), reinterpret_cast<VOID *>(after.SetVariable));
  EXPECT_EQ(reinterpret_cast<VOID *>(&QueryVariableInfo), reinterpret_cast<VOID *>(after.QueryVariableInfo));

  // Every other byte of the table, header included, is as the firmware left
  // it; the checksum is the one the firmware computes over the new table
  // when the architectural protocols appear.
  EFI_RUNTIME_SERVICES expected = bench.RuntimeServicesBefore();
  // The four pointers can be taken from the new table because they were checked just above. From
  // here on only the remaining bytes can make the comparison fail.
  expected.GetVariable = after.GetVariable;
  expected.GetNextVariableName = after.GetNextVariableName;
  expected.SetVariable = after.SetVariable;
  expected.QueryVariableInfo = after.QueryVariableInfo;
  // The checksum field lies inside the range it covers and must be zero while the sum is computed.
  // The four pointers have to be in place first, since the sum covers them too.
  expected.Hdr.CRC32 = 0;
  expected.Hdr.CRC32 = sim::Crc32(&expected, sizeof(expected));
  EXPECT_EQ(0, std::memcmp(&expected, &after, sizeof(after)));
}

TEST(DriverEntry, Success_InstallsTheArchitecturalProtocolsOnOneNewHandle) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  sim::ProtocolDatabase &db = bench.Firmware().Protocols();
  const std::vector<EFI_HANDLE> arch = db.HandlesWith(EFI_VARIABLE_ARCH_PROTOCOL_GUID);
  const std::vector<EFI_HANDLE> write = db.HandlesWith(EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID);
  // These sizes are asserted, not just expected, because the lines below index element 0 and would
  // read past an empty vector.
  ASSERT_EQ(1u, arch.size());
  ASSERT_EQ(1u, write.size());
  EXPECT_EQ(arch[0], write[0]);
  EXPECT_NE(bench.machine->ImageHandle(), arch[0]);
  // Preset to a non-null value, so that the null seen after the call must have been written by the
  // lookup and is not merely left over.
  VOID *interface = reinterpret_cast<VOID *>(1);
  ASSERT_EQ(EFI_SUCCESS, db.HandleProtocol(arch[0], &EFI_VARIABLE_ARCH_PROTOCOL_GUID, &interface));
  EXPECT_EQ(nullptr, interface);
  ASSERT_EQ(EFI_SUCCESS, db.HandleProtocol(write[0], &EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, &interface));
  EXPECT_EQ(nullptr, interface);
  // The store-invalidate protocol has a handle of its own.
  const std::vector<EFI_HANDLE> invalidate = db.HandlesWith(STORE_INVALIDATE_PROTOCOL_GUID);
  ASSERT_EQ(1u, invalidate.size());
  EXPECT_NE(arch[0], invalidate[0]);
}

TEST(StartVariableServices, Success_VolatileStoreHoldsOnlyTheModeVariables) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  const DriverState *state = gModule.State;
  ASSERT_NE(nullptr, state);
  const UINT8 *buffer = state->VolatileBase;
  const UINT8 header[16] = {'$', 'V', 'S', 'S', 0x00, 0x00, 0x01, 0x00, 0x5A, 0xFE, 0xFE, 0x01, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(header, buffer, sizeof(header)));
  // The platform's mode variables, one live record each, and nothing else.
  struct Published {
    std::u16string Name;
    size_t DataSize;
  };
  const Published published[] = {
      {u"SetupMode", 1}, {u"SecureBoot", 1}, {u"AuditMode", 1}, {u"DeployedMode", 1}, {u"SignatureSupport", 32}};
  size_t offset = 16;
  for (const Published &p : published) {
    const storetest::ParsedRecord r = storetest::ParseRecord(buffer + offset, VOLATILE_STORE_SIZE - offset);
    EXPECT_EQ(0x55AA, r.StartId);
    EXPECT_EQ(RECORD_ADDED, r.State);
    EXPECT_EQ(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, r.Attributes);
    EXPECT_EQ(p.Name, r.Name());
    EXPECT_EQ(p.DataSize, r.DataSize);
    offset += 32 + r.NameSize + r.DataSize;
  }
  EXPECT_EQ(offset, state->VolatileLastOffset);
  size_t notErased = 0;
  for (size_t i = offset; i < VOLATILE_BUFFER_SIZE; ++i) notErased += buffer[i] != 0xFF;
  EXPECT_EQ(0u, notErased) << "the store holds no other record and the scratch area is erased";
  // No caller's variable in either store.
  EXPECT_TRUE(bench.List().empty());
}

TEST(StartVariableServices, Success_FillsTheStateRecord) {
  for (bool mirror : {false, true}) {
    SCOPED_TRACE(mirror ? "mirror" : "no mirror");
    BootBench bench(boottest::Description(mirror));
    bench.FormatAreas();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    const DriverState *state = gModule.State;
    ASSERT_NE(nullptr, state);
    EXPECT_EQ(state, state->Self);
    EXPECT_EQ(bench.MainBase(), state->NvBase);
    EXPECT_EQ(bench.AreaLength(), state->NvAreaLength);
    EXPECT_EQ(bench.BackupBase(), state->BackupBase);
    EXPECT_EQ(0u, state->FvbInstance);
    EXPECT_EQ(4096u, state->BlockSize);
    const UINT64 mirrorBase = mirror ? bench.machine->Mirror()->Address() : 0;
    EXPECT_EQ(mirrorBase, state->MirrorBase);
    EXPECT_EQ(mirror ? mirrorBase + (bench.MainBase() - FLASH_WINDOW_BASE) : 0, state->MirrorStore);
    EXPECT_EQ(16u, state->NvLastOffset);
    EXPECT_EQ(0u, state->PolicyPhase);
    EXPECT_EQ(0u, ReadUnaligned32(state->PolicyTable));
    const UINT64 mainEnd = bench.MainBase() + bench.AreaLength() - 1 - FLASH_WINDOW_BASE;
    const UINT64 backupStart = bench.BackupBase() - FLASH_WINDOW_BASE;
    const UINT64 backupEnd = backupStart + bench.AreaLength() - 1;
    EXPECT_EQ((bench.MainBase() - FLASH_WINDOW_BASE) / 4096, state->MainStartLba);
    EXPECT_EQ((bench.MainBase() - FLASH_WINDOW_BASE) % 4096, state->MainStartOffset);
    EXPECT_EQ(mainEnd / 4096, state->MainEndLba);
    EXPECT_EQ(mainEnd % 4096, state->MainEndOffset);
    EXPECT_EQ(backupStart / 4096, state->BackupStartLba);
    EXPECT_EQ(backupStart % 4096, state->BackupStartOffset);
    EXPECT_EQ(backupEnd / 4096, state->BackupEndLba);
    EXPECT_EQ(backupEnd % 4096, state->BackupEndOffset);

    // What stays allocated for the platform's life: the record, the volatile
    // buffer, the zero buffer, the FVB table and the reserve of authenticated
    // writes in runtime pool; the two policy contexts in boot-services pool.
    EXPECT_EQ(5u, bench.Firmware().LivePool(EfiRuntimeServicesData).Count);
    EXPECT_EQ(2u, bench.Firmware().LivePool(EfiBootServicesData).Count);
    EXPECT_TRUE(gModule.FvbTableReady);
    EXPECT_TRUE(gModule.RuntimeLayerReady);
    EXPECT_EQ(bench.machine->Forwarding()->Interface(), gModule.Forwarding);
    ASSERT_NE(nullptr, gModule.ZeroBuffer);
    for (size_t i = 0; i < ZERO_BUFFER_SIZE; ++i) ASSERT_EQ(0, gModule.ZeroBuffer[i]) << i;
  }
}

// Unlike the tests that call FormatAreas first, this one leaves the formatting to the boot itself,
// then writes through the services to show that the new store is usable at once.
TEST(StartVariableServices, BlankFlash_FormatsBothAreasAndServesThem) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  for (UINT64 base : {bench.MainBase(), bench.BackupBase()}) {
    const std::vector<UINT8> header = bench.Flash().Read(base, 16);
    EXPECT_EQ(HeaderHealthy, ClassifyStoreHeader(header.data())) << std::hex << base;
    EXPECT_EQ(bench.AreaLength(), StoreSize(header.data()));
  }
  const EFI_GUID guid = TestGuid(1);
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Boot", guid, NV_ATTRIBUTES, Text("first")));
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Scratch", guid, VOLATILE_ATTRIBUTES, Text("gone at reboot")));
  EXPECT_EQ(Text("first"), bench.Get(u"Boot", guid));
}

// Writes one variable twice so that the flash holds a superseded copy next to the current one. The
// second boot has to pick the newer value and still count the older record as used space.
TEST(StartVariableServices, NonVolatileVariables_SurviveAReboot) {
  BootBench bench;
  const EFI_GUID guid = TestGuid(2);
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Kept", guid, NV_ATTRIBUTES, Text("v1")));
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Kept", guid, NV_ATTRIBUTES, Text("v2")));
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Lost", guid, VOLATILE_ATTRIBUTES, Text("ram")));
  bench.PowerCycle();

  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(Text("v2"), bench.Get(u"Kept", guid));
  EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Lost", guid));
  // The append point lies behind both copies written in the first boot.
  ASSERT_NE(nullptr, gModule.State);
  // Each record takes 32 bytes, plus 10 for the name with its terminator, plus 2 of data: 44, so
  // 88 for both. Behind the 16-byte store header the append point is 104. The volatile variable
  // adds nothing.
  const UINT64 twoRecords = 2 * (32 + sizeof(u"Kept") + 2);
  EXPECT_EQ(16u + twoRecords, gModule.State->NvLastOffset);
  // A further write after the reboot shows that the recomputed append point can really be used.
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Kept", guid, NV_ATTRIBUTES, Text("v3")));
  EXPECT_EQ(Text("v3"), bench.Get(u"Kept", guid));
}

TEST(StartVariableServices, ExistingStore_IsNotRewritten) {
  BootBench bench;
  const EFI_GUID guid = TestGuid(3);
  bench.PutMainRecords({storetest::Record(u"Old", guid, "value")});
  // The image is taken and the counters are reset after the records are in place, so whatever
  // differs or is counted later comes from the boot alone.
  const std::vector<UINT8> before = bench.Flash().Image();
  bench.Flash().ResetCounters();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(0u, bench.Flash().Counters().Operations) << "a healthy store needs no flash operation at start-up";
  EXPECT_EQ(before, bench.Flash().Image());
  // Reading the value back shows that the store was left alone because it was accepted, not
  // because it was ignored.
  EXPECT_EQ(Text("value"), bench.Get(u"Old", guid));
}

// Covers a value written before the hand-over and read after it, then a non-volatile write made
// entirely at runtime.
TEST(StartVariableServices, AfterExitBootServices_ServicesStillAnswer) {
  BootBench bench;
  const EFI_GUID guid = TestGuid(4);
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Runtime", guid, NV_ATTRIBUTES, Text("before")));
  bench.ExitBootServices();
  EXPECT_TRUE(gModule.AtRuntime);
  EXPECT_EQ(Text("before"), bench.Get(u"Runtime", guid));
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Runtime", guid, NV_ATTRIBUTES, Text("after")));
  EXPECT_EQ(Text("after"), bench.Get(u"Runtime", guid));
}
