/*
 * Checks how a policy table keyed by GUID decides whether a variable may be read, written or
 * deleted after a read. The lookup tests build raw tables and check which entry comes back, if
 * any. The fixture tests put a policy and a phase into one DriverState, then ask the read and
 * write rules for a verdict. The read rule also hands out the entry it found, and the read-once
 * test takes that entry together with the state, so the phase can change between the two calls.
 */
#include "driver/startup/driver_entry.h"
#include "driver/services/access_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/policy_table.h"
#include "tests/support/store_builder.h"

using storetest::TestGuid;

namespace {

// Governed in the fixture tests that set a policy. kFree has no entry there, though some lookup
// tests give it one as filler.
const EFI_GUID kGoverned = TestGuid(10);
const EFI_GUID kFree = TestGuid(11);

// The two phase bits are independent, so these are their four combinations.
const UINT32 kPhases[] = {0, PHASE_RUNTIME, PHASE_LOCKED, PHASE_LOCKED | PHASE_RUNTIME};

class AccessRulesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no policy or phase carries over. Tests that
  // leave state.Self alone rely on the value preset here.
  void SetUp() override { PresetDriverState(&state, nullptr); }
  DriverState state;
};

}  // namespace

TEST(LookupPolicy, EmptyTable_GovernsNothing) {
  UINT8 table[POLICY_TABLE_SIZE];
  // The entry matches the GUID looked up, so a search that ignored Count would find it.
  WritePolicyTable(table, sizeof(table), 0, {{kGoverned, POLICY_DENY_WHEN_LOCKED}});
  EXPECT_EQ(nullptr, LookupPolicy(table, &kGoverned)) << "entries behind Count 0 are not consulted";
}

TEST(LookupPolicy, FirstMatchingEntryWins) {
  UINT8 table[POLICY_TABLE_SIZE];
  WritePolicyTable(table, sizeof(table), 3,
                   {{kFree, POLICY_READ_ONCE}, {kGoverned, POLICY_DENY_NV_WRITE}, {kGoverned, POLICY_READ_ONCE}});
  const UINT8 *entry = LookupPolicy(table, &kGoverned);
  // A 4-byte Count comes first and each entry takes 20 bytes, so the second entry starts at offset
  // 4 + 20 = 24. The third has the same GUID but other flags, which shows which one was picked.
  ASSERT_EQ(table + 4 + 20, entry);
  EXPECT_EQ(POLICY_DENY_NV_WRITE, PolicyEntryFlags(entry));
  EXPECT_EQ(table + 4, LookupPolicy(table, &kFree));
  const EFI_GUID absent = TestGuid(99);
  EXPECT_EQ(nullptr, LookupPolicy(table, &absent));
}

TEST(LookupPolicy, UnalignedTable_IsReadBytewise) {
  // The spare byte lets the table start at an odd address, so its 32-bit Count is misaligned.
  std::vector<UINT8> raw(POLICY_TABLE_SIZE + 1);
  WritePolicyTable(raw.data() + 1, POLICY_TABLE_SIZE, 2, {{kFree, 0}, {kGoverned, POLICY_DENY_WHEN_LOCKED}});
  const UINT8 *entry = LookupPolicy(raw.data() + 1, &kGoverned);
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(POLICY_DENY_WHEN_LOCKED, PolicyEntryFlags(entry));
}

TEST(LookupPolicy, CountBeyondCapacity_OnlyEntriesInsideTheTableCount) {
  // A fourth entry lies right behind the 64 bytes; a Count of 4 (or a garbage
  // Count) must not reach it.
  std::vector<UINT8> raw(128);
  // Three entries end at 4 + 3 * 20 = 64, so the fourth occupies offsets 64 to 83. The 128-byte
  // buffer keeps it in valid memory, where an overrun would show up as a match.
  WritePolicyTable(raw.data(), raw.size(), 4, {{kFree, 0}, {kFree, 0}, {kFree, 0}, {kGoverned, POLICY_READ_ONCE}});
  EXPECT_EQ(nullptr, LookupPolicy(raw.data(), &kGoverned));
  // A Count that is too large is capped; it does not disable the entries that fit.
  EXPECT_NE(nullptr, LookupPolicy(raw.data(), &kFree));
  WriteUnaligned32(raw.data(), 0xFFFFFFFFu);
  EXPECT_EQ(nullptr, LookupPolicy(raw.data(), &kGoverned));
}

TEST_F(AccessRulesTest, ReadRule_InEachPhase) {
  struct Case {
    UINT32 phase;
    UINT8 flags;
    bool refused;
  };
  const Case cases[] = {
      {0, POLICY_DENY_RUNTIME_READ | POLICY_DENY_WHEN_LOCKED | POLICY_DENY_NV_WRITE | POLICY_READ_ONCE, false},
      {PHASE_RUNTIME, POLICY_DENY_RUNTIME_READ, true},
      {PHASE_RUNTIME, POLICY_DENY_WHEN_LOCKED | POLICY_DENY_NV_WRITE | POLICY_READ_ONCE, false},
      {PHASE_LOCKED, POLICY_DENY_WHEN_LOCKED, true},
      {PHASE_LOCKED, POLICY_DENY_RUNTIME_READ | POLICY_DENY_NV_WRITE | POLICY_READ_ONCE, false},
      // Once locked, only the lock flag counts, also at runtime.
      {PHASE_LOCKED | PHASE_RUNTIME, POLICY_DENY_WHEN_LOCKED, true},
      {PHASE_LOCKED | PHASE_RUNTIME, POLICY_DENY_RUNTIME_READ, false},
      {PHASE_LOCKED | PHASE_RUNTIME, 0, false},
      // Only bits 0..3 of the first flag byte mean anything.
      {PHASE_LOCKED | PHASE_RUNTIME, 0xF0, false},
  };
  for (const Case &c : cases) {
    // The 0xFF goes with every case, including those that expect success, so it must not affect
    // the verdict.
    SetPolicy(state, {{kGoverned, c.flags, 0xFF}});
    state.PolicyPhase = c.phase;
    const UINT8 *entry = nullptr;
    EXPECT_EQ(c.refused ? EFI_INVALID_PARAMETER : EFI_SUCCESS, CheckReadPolicy(&state, &kGoverned, &entry))
        << "phase " << std::hex << c.phase << " flags " << int(c.flags);
    // The entry is handed out even when the read is refused.
    EXPECT_EQ(state.PolicyTable + 4, entry);
    // Another GUID is never refused and has no entry.
    EXPECT_EQ(EFI_SUCCESS, CheckReadPolicy(&state, &kFree, &entry));
    // The pointer still held the governed entry from the call before, so null here proves it was
    // overwritten.
    EXPECT_EQ(nullptr, entry);
  }
}

TEST_F(AccessRulesTest, ReadRule_ReachesThePolicyThroughSelf) {
  DriverState owner;
  PresetDriverState(&owner, nullptr);
  SetPolicy(owner, {{kGoverned, POLICY_DENY_WHEN_LOCKED}});
  owner.PolicyPhase = PHASE_LOCKED;
  // Both the table and the locked phase were set in owner, so the refusal has to come through this
  // pointer.
  state.Self = &owner;  // this record holds no policy of its own
  const UINT8 *entry = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER, CheckReadPolicy(&state, &kGoverned, &entry));
}

TEST_F(AccessRulesTest, WriteRule_InEachPhase) {
  // The two attribute sets differ only in the non-volatile bit, so that bit alone explains a
  // different verdict between them.
  const UINT32 nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  const UINT32 vol = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  struct Case {
    UINT32 phase;
    UINT8 flags;
    UINT32 attributes;
    UINTN dataSize;
    bool refused;
  };
  // Zero attributes or a zero size makes the call a delete, which is let through even where the
  // same flags refuse a write.
  const Case cases[] = {
      {0, POLICY_DENY_NV_WRITE, nv, 4, true},
      {0, POLICY_DENY_NV_WRITE, vol, 4, false},
      {0, POLICY_DENY_NV_WRITE, nv, 0, false},  // a delete
      {0, POLICY_DENY_NV_WRITE, 0, 4, false},   // a delete
      {0, POLICY_DENY_WHEN_LOCKED | POLICY_DENY_RUNTIME_READ | POLICY_READ_ONCE, nv, 4, false},
      {PHASE_RUNTIME, POLICY_DENY_NV_WRITE, nv, 4, true},  // the runtime phase plays no part
      {PHASE_RUNTIME, POLICY_DENY_RUNTIME_READ, nv, 4, false},
      // Once locked the non-volatile flag is no longer consulted.
      {PHASE_LOCKED, POLICY_DENY_NV_WRITE, nv, 4, false},
      {PHASE_LOCKED, POLICY_DENY_WHEN_LOCKED, vol, 4, true},
      {PHASE_LOCKED, POLICY_DENY_WHEN_LOCKED | POLICY_DENY_NV_WRITE, nv, 4, true},
      {PHASE_LOCKED | PHASE_RUNTIME, POLICY_DENY_WHEN_LOCKED, nv, 0, false},  // a delete
      {PHASE_LOCKED | PHASE_RUNTIME, POLICY_DENY_WHEN_LOCKED, 0, 4, false},   // a delete
      {PHASE_LOCKED | PHASE_RUNTIME, POLICY_DENY_WHEN_LOCKED, nv, 4, true},
  };
  for (const Case &c : cases) {
    SetPolicy(state, {{kGoverned, c.flags}});
    state.PolicyPhase = c.phase;
    EXPECT_EQ(c.refused ? EFI_INVALID_PARAMETER : EFI_SUCCESS,
              CheckWritePolicy(&state, &kGoverned, c.attributes, c.dataSize))
        << "phase " << std::hex << c.phase << " flags " << int(c.flags) << " attributes " << c.attributes << " size "
        << c.dataSize;
    EXPECT_EQ(EFI_SUCCESS, CheckWritePolicy(&state, &kFree, c.attributes, c.dataSize));
  }
}

TEST_F(AccessRulesTest, EmptyTable_RefusesAndDeletesNothing) {
  SetPolicy(state, {});
  for (UINT32 phase : kPhases) {
    state.PolicyPhase = phase;
    // Starts as a non-null pointer that is no policy entry, so the null check below fails unless
    // the call really stores null.
    const UINT8 *entry = reinterpret_cast<const UINT8 *>(&state);
    EXPECT_EQ(EFI_SUCCESS, CheckReadPolicy(&state, &kGoverned, &entry));
    EXPECT_EQ(nullptr, entry);
    EXPECT_EQ(EFI_SUCCESS, CheckWritePolicy(&state, &kGoverned, EFI_VARIABLE_NON_VOLATILE, 1));
    EXPECT_FALSE(IsReadOnceDeletionDue(&state, entry));
  }
}

TEST_F(AccessRulesTest, ReadOnceDeletion_DueOnlyAtRuntimeWithTheFlag) {
  struct Case {
    UINT32 phase;
    UINT8 flags;
    bool due;
  };
  const Case cases[] = {
      {0, POLICY_READ_ONCE, false},
      {PHASE_LOCKED, POLICY_READ_ONCE, false},
      {PHASE_RUNTIME, POLICY_READ_ONCE, true},
      {PHASE_RUNTIME | PHASE_LOCKED, POLICY_READ_ONCE, true},
      {PHASE_RUNTIME, POLICY_DENY_RUNTIME_READ | POLICY_DENY_WHEN_LOCKED | POLICY_DENY_NV_WRITE, false},
  };
  for (const Case &c : cases) {
    SetPolicy(state, {{kGoverned, c.flags}});
    state.PolicyPhase = c.phase;
    const UINT8 *entry = LookupPolicy(state.PolicyTable, &kGoverned);
    ASSERT_NE(nullptr, entry);
    // Comparing with TRUE turns the result into a bool that can be matched against the expected
    // one.
    EXPECT_EQ(c.due, IsReadOnceDeletionDue(&state, entry) == TRUE)
        << "phase " << std::hex << c.phase << " flags " << int(c.flags);
    // A GUID without a policy yields a null entry, which must be accepted and is never due for
    // deletion, whatever the phase.
    EXPECT_FALSE(IsReadOnceDeletionDue(&state, nullptr));
  }
}

TEST_F(AccessRulesTest, ReadOnceDeletion_ReadsThePhaseAgain) {
  // The read rule ran before ExitBootServices; the milestone arrives before
  // the deletion test, which must see it.
  SetPolicy(state, {{kGoverned, POLICY_READ_ONCE}});
  const UINT8 *entry = nullptr;
  ASSERT_EQ(EFI_SUCCESS, CheckReadPolicy(&state, &kGoverned, &entry));
  EXPECT_FALSE(IsReadOnceDeletionDue(&state, entry));
  // Only the phase changes; the entry pointer stays the same. The answer flips from false to true,
  // so it cannot have been fixed when the entry was looked up.
  state.PolicyPhase |= PHASE_RUNTIME;
  EXPECT_TRUE(IsReadOnceDeletionDue(&state, entry));
}
