// The access policy through the real services of a booted driver: the table
// comes from the platform's provider, the phase bits from the real milestones
// (an installation of the lock milestone, ExitBootServices), and the requests
// go through the runtime services table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/services/access_rules.h"
#include "tests/support/boot_bench.h"

using boottest::BootBench;
using boottest::Bytes;
using boottest::NV_ATTRIBUTES;
using boottest::PolicyTable;
using boottest::Text;
using boottest::VOLATILE_ATTRIBUTES;
using storetest::Record;
using storetest::TestGuid;

namespace {

const EFI_GUID kGoverned = TestGuid(20);
const EFI_GUID kFree = TestGuid(21);  // the same requests, without a policy entry

// A booted driver whose policy governs kGoverned with Flags.
std::unique_ptr<BootBench> BootWithPolicy(const std::vector<PolicyRow> &Rows,
                                          const std::vector<storetest::RecordSpec> &Records = {}) {
  auto bench = std::make_unique<BootBench>(boottest::Description(true));
  bench->PutMainRecords(Records);
  sim::PolicyProviderBehaviour behaviour;
  behaviour.Table = PolicyTable(Rows);
  bench->Edit().Policy = behaviour;
  EXPECT_EQ(EFI_SUCCESS, bench->Boot());
  return bench;
}

UINT32 PolicyPhaseNow() { return gModule.State != nullptr ? gModule.State->PolicyPhase : 0xFFFFFFFFu; }

}  // namespace

TEST(PolicyMilestones, LockBeforeSetup_DoesNotCountUntilInstalledAgain) {
  auto bench = std::make_unique<BootBench>(boottest::Description(false));
  bench->Edit().LockMilestoneBeforeEntry = true;
  ASSERT_EQ(EFI_SUCCESS, bench->Boot());
  EXPECT_EQ(0u, PolicyPhaseNow());
  bench->LockMilestone();
  EXPECT_EQ(PHASE_LOCKED, PolicyPhaseNow());
}

TEST(PolicyMilestones, TwoLocks_SetTheBitOnceAndForGood) {
  BootBench bench(boottest::Description(false));
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  bench.LockMilestone();
  bench.LockMilestone();
  EXPECT_EQ(PHASE_LOCKED, PolicyPhaseNow());
  bench.ExitBootServices();
  EXPECT_EQ(PHASE_LOCKED | PHASE_RUNTIME, PolicyPhaseNow());
}

TEST(PolicyMilestones, ExitBootServices_SetsRuntimeWithoutTheLock) {
  BootBench bench(boottest::Description(false));
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  bench.ExitBootServices();
  EXPECT_EQ(PHASE_RUNTIME, PolicyPhaseNow());
}

// The phases and flags as one table: what each request of a governed variable
// gets, next to the same request of a variable without an entry.
TEST(AccessPolicy, PhaseTable_ThroughTheServices) {
  enum Milestones : UINT32 { P0 = 0, RT = PHASE_RUNTIME, LK = PHASE_LOCKED, BOTH = PHASE_LOCKED | PHASE_RUNTIME };
  struct Row {
    UINT32 Phase;
    UINT8 Flags;
    bool ReadRefused;
    bool NvWriteRefused;
    bool VolatileWriteRefused;
    bool ReadDeletes;
  };
  const UINT8 NV = POLICY_DENY_NV_WRITE, RR = POLICY_DENY_RUNTIME_READ, ONCE = POLICY_READ_ONCE,
              LOCK = POLICY_DENY_WHEN_LOCKED;
  const Row rows[] = {
      {P0, 0, false, false, false, false},    {P0, NV, false, true, false, false},
      {P0, RR, false, false, false, false},   {P0, ONCE, false, false, false, false},
      {P0, LOCK, false, false, false, false}, {RT, 0, false, false, false, false},
      {RT, NV, false, true, false, false},    {RT, RR, true, false, false, false},
      {RT, ONCE, false, false, false, true},  {RT, RR | ONCE, true, false, false, false},
      {RT, LOCK, false, false, false, false}, {LK, 0, false, false, false, false},
      {LK, NV, false, false, false, false},   {LK, RR, false, false, false, false},
      {LK, ONCE, false, false, false, false}, {LK, LOCK, true, true, true, false},
      {BOTH, 0, false, false, false, false},  {BOTH, NV, false, false, false, false},
      {BOTH, RR, false, false, false, false}, {BOTH, ONCE, false, false, false, true},
      {BOTH, LOCK, true, true, true, false},  {BOTH, LOCK | ONCE, true, true, true, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "phase 0x" << std::hex << row.Phase << " flags 0x" << int(row.Flags));
    std::vector<storetest::RecordSpec> records;
    for (const EFI_GUID &guid : {kGoverned, kFree}) {
      records.push_back(Record(u"Read", guid, "stored"));
      records.push_back(Record(u"Doomed", guid, "x"));
    }
    auto bench = BootWithPolicy({{kGoverned, row.Flags}}, records);
    if ((row.Phase & PHASE_LOCKED) != 0) bench->LockMilestone();
    if ((row.Phase & PHASE_RUNTIME) != 0) bench->ExitBootServices();
    ASSERT_EQ(row.Phase, PolicyPhaseNow());

    // A read.
    EFI_STATUS status = EFI_SUCCESS;
    const std::optional<Bytes> read = bench->Get(u"Read", kGoverned, &status);
    EXPECT_EQ(EFI_SUCCESS, bench->GetStatus(u"Read", kFree));
    if (row.ReadRefused) {
      EXPECT_EQ(EFI_INVALID_PARAMETER, status);
    } else {
      EXPECT_EQ(EFI_SUCCESS, status);
      EXPECT_EQ(Text("stored"), read);
    }
    // What a read leaves: deleted after a read-once read, else still there
    // (a refused read deletes nothing).
    if (!row.ReadRefused) {
      EXPECT_EQ(row.ReadDeletes ? EFI_NOT_FOUND : EFI_SUCCESS, bench->GetStatus(u"Read", kGoverned));
    }
    EXPECT_EQ(row.ReadDeletes, !bench->Listed(u"Read", kGoverned));
    EXPECT_TRUE(bench->Listed(u"Read", kFree));

    // A non-volatile write and a volatile one. After ExitBootServices a
    // volatile write is refused whatever the policy says.
    const EFI_STATUS nvFree = bench->Set(u"NvNew", kFree, NV_ATTRIBUTES, Text("n"));
    EXPECT_EQ(EFI_SUCCESS, nvFree);
    EXPECT_EQ(row.NvWriteRefused ? EFI_INVALID_PARAMETER : nvFree,
              bench->Set(u"NvNew", kGoverned, NV_ATTRIBUTES, Text("n")));
    const EFI_STATUS volatileFree = bench->Set(u"VolNew", kFree, VOLATILE_ATTRIBUTES, Text("v"));
    EXPECT_EQ((row.Phase & PHASE_RUNTIME) != 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS, volatileFree);
    EXPECT_EQ(row.VolatileWriteRefused ? EFI_INVALID_PARAMETER : volatileFree,
              bench->Set(u"VolNew", kGoverned, VOLATILE_ATTRIBUTES, Text("v")));
    // A refused write changed nothing.
    if (row.NvWriteRefused) EXPECT_FALSE(bench->Listed(u"NvNew", kGoverned));

    // A delete is never refused.
    EXPECT_EQ(EFI_SUCCESS, bench->Delete(u"Doomed", kGoverned));
    EXPECT_EQ(EFI_SUCCESS, bench->Delete(u"Doomed", kFree));
    EXPECT_FALSE(bench->Listed(u"Doomed", kGoverned));
  }
}

TEST(AccessPolicy, ReadOnceNonVolatile_ReadOnceAfterExitBootServicesAndGoneForGood) {
  auto bench = BootWithPolicy({{kGoverned, POLICY_READ_ONCE}}, {Record(u"Secret", kGoverned, "s3cr3t")});
  // Before ExitBootServices the variable reads as often as asked.
  EXPECT_EQ(Text("s3cr3t"), bench->Get(u"Secret", kGoverned));
  EXPECT_EQ(Text("s3cr3t"), bench->Get(u"Secret", kGoverned));
  bench->ExitBootServices();
  UINT32 attributes = 0;
  EXPECT_EQ(Text("s3cr3t"), bench->Get(u"Secret", kGoverned, nullptr, &attributes));
  EXPECT_EQ(NV_ATTRIBUTES, attributes);
  EXPECT_EQ(EFI_NOT_FOUND, bench->GetStatus(u"Secret", kGoverned));
  // The deletion reached flash: the next boot does not see it either.
  bench->PowerCycle();
  ASSERT_EQ(EFI_SUCCESS, bench->Boot());
  EXPECT_EQ(EFI_NOT_FOUND, bench->GetStatus(u"Secret", kGoverned));
}

TEST(AccessPolicy, ReadOnceVolatile_StaysAfterExitBootServices) {
  // After ExitBootServices the deletion of a volatile variable is refused like
  // any volatile write, so the read-once variable reads again.
  auto bench = BootWithPolicy({{kGoverned, POLICY_READ_ONCE}});
  ASSERT_EQ(EFI_SUCCESS, bench->Set(u"Session", kGoverned, VOLATILE_ATTRIBUTES, Text("token")));
  EXPECT_EQ(Text("token"), bench->Get(u"Session", kGoverned));
  bench->ExitBootServices();
  EXPECT_EQ(Text("token"), bench->Get(u"Session", kGoverned));
  EXPECT_EQ(Text("token"), bench->Get(u"Session", kGoverned));
}

TEST(AccessPolicy, BufferTooSmall_DeletesNothing) {
  auto bench = BootWithPolicy({{kGoverned, POLICY_READ_ONCE}}, {Record(u"Secret", kGoverned, "s3cr3t")});
  bench->ExitBootServices();
  std::u16string name = u"Secret";
  EFI_GUID guid = kGoverned;
  UINT8 data[2];
  UINTN size = sizeof(data);
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL,
            bench->machine->RuntimeServices()->GetVariable(name.data(), &guid, nullptr, &size, data));
  EXPECT_EQ(6u, size);
  EXPECT_EQ(Text("s3cr3t"), bench->Get(u"Secret", kGoverned));
  EXPECT_EQ(EFI_NOT_FOUND, bench->GetStatus(u"Secret", kGoverned));
}

TEST(AccessPolicy, GetNextVariableName_ListsVariablesWhoseReadsAreRefused) {
  auto bench = BootWithPolicy({{kGoverned, POLICY_DENY_WHEN_LOCKED}}, {Record(u"Locked", kGoverned, "v")});
  bench->LockMilestone();
  EXPECT_EQ(EFI_INVALID_PARAMETER, bench->GetStatus(u"Locked", kGoverned));
  EXPECT_TRUE(bench->Listed(u"Locked", kGoverned));
  bench->ExitBootServices();
  EXPECT_TRUE(bench->Listed(u"Locked", kGoverned));
}

TEST(AccessPolicy, ForwardedVendorGuid_IsNeverGovernedByThePolicy) {
  // An entry for the forwarded GUID with every flag: its requests still go to
  // the forwarding protocol, in every phase.
  auto bench = BootWithPolicy({{FORWARDED_VENDOR_GUID, 0x0F}});
  sim::ForwardingProvider &forwarding = *bench->machine->Forwarding();
  forwarding.Put(u"Remote", FORWARDED_VENDOR_GUID, NV_ATTRIBUTES, Text("far"));
  ASSERT_EQ(EFI_SUCCESS, bench->Set(u"Written", FORWARDED_VENDOR_GUID, NV_ATTRIBUTES, Text("w0")));
  bench->LockMilestone();
  EXPECT_EQ(Text("far"), bench->Get(u"Remote", FORWARDED_VENDOR_GUID));
  EXPECT_EQ(EFI_SUCCESS, bench->Set(u"Written", FORWARDED_VENDOR_GUID, NV_ATTRIBUTES, Text("w1")));
  bench->ExitBootServices();
  EXPECT_EQ(Text("far"), bench->Get(u"Remote", FORWARDED_VENDOR_GUID));
  EXPECT_EQ(Text("far"), bench->Get(u"Remote", FORWARDED_VENDOR_GUID)) << "no read-once deletion";
  EXPECT_EQ(EFI_SUCCESS, bench->Set(u"Written", FORWARDED_VENDOR_GUID, NV_ATTRIBUTES, Text("w2")));
  const sim::ForwardingProvider::Variable *written = forwarding.Find(u"Written", FORWARDED_VENDOR_GUID);
  ASSERT_NE(nullptr, written);
  EXPECT_EQ(Text("w2"), written->Data);
}
