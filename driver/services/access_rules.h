// The per-GUID access policy: a small table supplied by the platform at
// start-up names vendor GUIDs and gives each a set of flags; two milestones,
// kept as bits of DriverState.PolicyPhase, decide which flags count.
//
// The table lies in DriverState.PolicyTable as raw bytes; entries start at
// offsets 4 + 20 * i, so they are read through the byte helpers, never as
// structures.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/platform/firmware.h"

struct PolicyEntry {
  EFI_GUID VendorGuid;  // the vendor GUID the entry governs
  UINT32 Flags;         // only the first byte is read: the POLICY_* bits
};
static_assert(sizeof(PolicyEntry) == 20, "PolicyEntry is 20 bytes");
static_assert(offsetof(PolicyEntry, VendorGuid) == 0, "PolicyEntry layout");
static_assert(offsetof(PolicyEntry, Flags) == 16, "PolicyEntry layout");

#define POLICY_TABLE_ENTRIES 3u
struct PolicyTable {
  UINT32 Count;  // entries that follow
  PolicyEntry Entries[POLICY_TABLE_ENTRIES];
};
static_assert(sizeof(PolicyTable) == POLICY_TABLE_SIZE, "PolicyTable fills its 64 bytes");
static_assert(offsetof(PolicyTable, Entries) == 4, "PolicyTable layout");

// Bits of the first Flags byte.
inline constexpr UINT8 POLICY_DENY_NV_WRITE = 0x01;      // before the lock: non-volatile writes refused
inline constexpr UINT8 POLICY_DENY_RUNTIME_READ = 0x02;  // at runtime, before the lock: reads refused
inline constexpr UINT8 POLICY_READ_ONCE = 0x04;          // at runtime: a successful read deletes it
inline constexpr UINT8 POLICY_DENY_WHEN_LOCKED = 0x08;   // after the lock: reads and writes refused

// Bits of PolicyPhase; once set, never cleared.
inline constexpr UINT32 PHASE_LOCKED = 0x40000000u;   // LockMilestoneProtocol was installed
inline constexpr UINT32 PHASE_RUNTIME = 0x80000000u;  // ExitBootServices was signalled

// The first entry of the table at Table (POLICY_TABLE_SIZE bytes) that governs
// VendorGuid, as the address of the entry's first byte; NULL when none does. A
// Count beyond the table's capacity is honoured only as far as the table goes.
[[gnu::always_inline]] inline const UINT8 *LookupPolicy(const VOID *Table, const EFI_GUID *VendorGuid) {
  const UINT8 *table = static_cast<const UINT8 *>(Table);
  UINT32 count = ReadUnaligned32(table + offsetof(PolicyTable, Count));
  // The provider fills at most the table's 64 bytes; a larger Count would send
  // the search past them, into whatever follows the table.
  if (count > POLICY_TABLE_ENTRIES) count = POLICY_TABLE_ENTRIES;
  for (UINT32 i = 0; i < count; ++i) {
    const UINT8 *entry = table + offsetof(PolicyTable, Entries) + i * sizeof(PolicyEntry);
    if (GuidEquals(entry + offsetof(PolicyEntry, VendorGuid), VendorGuid)) return entry;
  }
  return NULL;
}

// The Flags byte of an entry that LookupPolicy returned.
inline UINT8 PolicyEntryFlags(const UINT8 *Entry) { return Entry[offsetof(PolicyEntry, Flags)]; }

// Read rule, for GetVariableCore before it looks at the stores. EFI_SUCCESS
// when the read may go on, EFI_INVALID_PARAMETER when the policy refuses it.
// *Entry receives the governing entry (or NULL), which the read-once test needs.
// Inline, like the other two the reads make: every GetVariable runs them.
[[gnu::always_inline]] inline EFI_STATUS CheckReadPolicy(const DriverState *State, const EFI_GUID *VendorGuid,
                                                         const UINT8 **Entry) {
  const DriverState *self = State->Self;
  const UINT8 *entry = LookupPolicy(self->PolicyTable, VendorGuid);
  *Entry = entry;
  if (entry == NULL) return EFI_SUCCESS;
  const UINT32 phase = self->PolicyPhase;
  const UINT8 flags = PolicyEntryFlags(entry);
  if ((phase & PHASE_LOCKED) != 0) {
    return (flags & POLICY_DENY_WHEN_LOCKED) != 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  if ((phase & PHASE_RUNTIME) != 0) {
    return (flags & POLICY_DENY_RUNTIME_READ) != 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

// Write rule, for SetVariableCore after its lookup and before its size checks.
// A delete (DataSize 0 or Attributes 0) is never refused. EFI_SUCCESS when the
// write may go on, EFI_INVALID_PARAMETER when the policy refuses it.
EFI_STATUS CheckWritePolicy(const DriverState *State, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize);

// TRUE when a successful read governed by Entry (NULL: no entry) must delete
// the variable: the entry has POLICY_READ_ONCE and PHASE_RUNTIME is set now.
// PolicyPhase is read afresh, not taken from the read rule.
[[gnu::always_inline]] inline BOOLEAN IsReadOnceDeletionDue(const DriverState *State, const UINT8 *Entry) {
  if (Entry == NULL) return FALSE;
  // Read again here: the milestone may have been reached since the read rule ran.
  const UINT32 phase = State->Self->PolicyPhase;
  return (phase & PHASE_RUNTIME) != 0 && (PolicyEntryFlags(Entry) & POLICY_READ_ONCE) != 0 ? TRUE : FALSE;
}
