// The system table and the service tables: every slot filled, headers valid,
// the configuration table kept current, unprovided services trapping.
#include <cstring>
#include <string>

#include "sim/firmware/crc32.h"
#include "tests/sim/sim_fixture.h"

namespace sim_test {
namespace {

// Treats everything after the header as a run of pointer-sized slots, so it suits only tables
// whose body is all pointers: a null in one step fails the test. The CRC is then recomputed on a
// copy and compared with the stored one.
template <typename Table>
void ExpectEverySlotFilledAndCrcValid(Table* table, UINT64 signature) {
  EXPECT_EQ(signature, table->Hdr.Signature);
  EXPECT_EQ(sizeof(Table), table->Hdr.HeaderSize);
  const auto* slots = reinterpret_cast<const UINT8*>(table) + sizeof(EFI_TABLE_HEADER);
  for (size_t at = 0; at < sizeof(Table) - sizeof(EFI_TABLE_HEADER); at += sizeof(VOID*)) {
    VOID* slot;
    std::memcpy(&slot, slots + at, sizeof slot);
    // The offset reported counts from the start of the table: with the 24-byte header, the first
    // slot is 24 and the second 32 on a 64-bit build.
    EXPECT_NE(nullptr, slot) << "slot at " << sizeof(EFI_TABLE_HEADER) + at;
  }
  Table copy;
  std::memcpy(&copy, table, sizeof copy);
  // The CRC is defined over the table with its own field zero. Zeroing it in the copy leaves the
  // live table valid.
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(table->Hdr.CRC32, sim::Crc32(&copy, sizeof copy));
}

class TablesTest : public SimTest {};

TEST_F(TablesTest, ServiceTables_EverySlotFilledAndHeadersValid) {
  ExpectEverySlotFilledAndCrcValid(bs_, EFI_BOOT_SERVICES_SIGNATURE);
  ExpectEverySlotFilledAndCrcValid(platform_.RuntimeServices(), EFI_RUNTIME_SERVICES_SIGNATURE);
  ExpectEverySlotFilledAndCrcValid(platform_.DxeServices(), DXE_SERVICES_SIGNATURE);
  EXPECT_EQ(platform_.RuntimeServices(), st_->RuntimeServices);
  // Both tables outlive ExitBootServices, so they must sit in runtime memory.
  EXPECT_EQ(EfiRuntimeServicesData, platform_.MemoryTypeOf(st_));
  EXPECT_EQ(EfiRuntimeServicesData, platform_.MemoryTypeOf(st_->RuntimeServices));
}

// The cast to a function without parameters spares building arguments, which works only while the
// trap reads none. Each call is followed by its own TakeViolation, because that expects exactly
// one recorded violation.
TEST_F(TablesTest, UnprovidedServices_TrapWithAViolation) {
  using Slot = EFI_STATUS(EFIAPI*)();
  EXPECT_EQ(EFI_UNSUPPORTED, reinterpret_cast<Slot>(bs_->LoadImage)());
  TakeViolation("LoadImage is not provided");
  EXPECT_EQ(EFI_UNSUPPORTED, bs_->SetTimer(nullptr, TimerRelative, 0));
  TakeViolation("SetTimer is not provided");
  EXPECT_EQ(EFI_UNSUPPORTED, reinterpret_cast<Slot>(platform_.RuntimeServices()->GetTime)());
  TakeViolation("GetTime is not provided");
  EXPECT_EQ(EFI_UNSUPPORTED, reinterpret_cast<Slot>(platform_.DxeServices()->AddMemorySpace)());
  TakeViolation("AddMemorySpace is not provided");
}

// No TakeViolation here: TearDown fails on a recorded violation, so these slots must answer
// quietly, unlike the trapping ones.
TEST_F(TablesTest, VariableSlots_UntilADriverFillsThem_AnswerUnsupported) {
  EFI_RUNTIME_SERVICES* rt = platform_.RuntimeServices();
  UINTN size = 0;
  EXPECT_EQ(EFI_UNSUPPORTED, rt->GetVariable(nullptr, nullptr, nullptr, &size, nullptr));
  EXPECT_EQ(EFI_UNSUPPORTED, rt->GetNextVariableName(&size, nullptr, nullptr));
  EXPECT_EQ(EFI_UNSUPPORTED, rt->SetVariable(nullptr, nullptr, 0, 0, nullptr));
}

// The configuration table as a driver reads it: walk the system table's array.
VOID* Find(EFI_SYSTEM_TABLE* st, const EFI_GUID& guid, int* copies) {
  VOID* found = nullptr;
  *copies = 0;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &guid, sizeof guid) != 0) continue;
    // The walk goes on after a match so that duplicates are counted; with several, the last one's
    // table is returned.
    ++*copies;
    found = st->ConfigurationTable[i].VendorTable;
  }
  return found;
}

TEST_F(TablesTest, InstallConfigurationTable_AddReplaceRemove) {
  int copies = 0;
  EXPECT_EQ(platform_.DxeServices(), Find(st_, DXE_SERVICES_TABLE_GUID, &copies));
  EXPECT_NE(nullptr, Find(st_, EFI_HOB_LIST_GUID, &copies));
  // The baseline already includes the DXE services and HOB list entries, so the checks below
  // compare against it, not zero.
  const UINTN before = st_->NumberOfTableEntries;
  int a = 0, b = 0;
  ASSERT_EQ(EFI_SUCCESS, bs_->InstallConfigurationTable(&kGuidA, &a));
  EXPECT_EQ(before + 1, st_->NumberOfTableEntries);
  EXPECT_EQ(&a, Find(st_, kGuidA, &copies));
  ASSERT_EQ(EFI_SUCCESS, bs_->InstallConfigurationTable(&kGuidA, &b));
  EXPECT_EQ(&b, Find(st_, kGuidA, &copies));
  // A replacement that appended a second entry would give 2 here.
  EXPECT_EQ(1, copies);
  EXPECT_EQ(before + 1, st_->NumberOfTableEntries);
  // A null table removes the entry, so repeating the call finds nothing to remove.
  ASSERT_EQ(EFI_SUCCESS, bs_->InstallConfigurationTable(&kGuidA, nullptr));
  EXPECT_EQ(nullptr, Find(st_, kGuidA, &copies));
  EXPECT_EQ(before, st_->NumberOfTableEntries);
  EXPECT_EQ(EFI_NOT_FOUND, bs_->InstallConfigurationTable(&kGuidA, nullptr));
  // The header's CRC follows the changes.
  EFI_SYSTEM_TABLE copy;
  std::memcpy(&copy, st_, sizeof copy);
  copy.Hdr.CRC32 = 0;
  EXPECT_EQ(st_->Hdr.CRC32, sim::Crc32(&copy, sizeof copy));
}

class NoDxeServicesTest : public SimTest {
 protected:
  // Options is static because it runs before the base class, and so the platform, is constructed.
  NoDxeServicesTest() : SimTest(Options()) {}
  static sim::PlatformOptions Options() {
    sim::PlatformOptions o = QuietOptions();
    o.InstallDxeServices = false;
    o.InstallHobList = false;
    return o;
  }
};

TEST_F(NoDxeServicesTest, Options_OmitDxeServicesAndHobList) {
  EXPECT_EQ(nullptr, platform_.DxeServices());
  EXPECT_EQ(0u, st_->NumberOfTableEntries);
  EXPECT_EQ(nullptr, platform_.FindConfigurationTable(DXE_SERVICES_TABLE_GUID));
}

}  // namespace
}  // namespace sim_test
