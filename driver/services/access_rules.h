// The per-GUID access policy: a small table supplied by the platform at
// start-up names vendor GUIDs and gives each a set of flags; two milestones,
// kept as bits of DriverState.PolicyPhase, decide which flags count.
//
// The table lies in DriverState.PolicyTable as raw bytes; entries start at
// offsets 4 + 20 * i, so they are read through the byte helpers, never as
// structures.
#pragma once

#include "driver/base/driver_state.h"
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
const UINT8 *LookupPolicy(const VOID *Table, const EFI_GUID *VendorGuid);

// The Flags byte of an entry that LookupPolicy returned.
inline UINT8 PolicyEntryFlags(const UINT8 *Entry) { return Entry[offsetof(PolicyEntry, Flags)]; }

// Read rule, for GetVariableCore before it looks at the stores. EFI_SUCCESS
// when the read may go on, EFI_INVALID_PARAMETER when the policy refuses it.
// *Entry receives the governing entry (or NULL), which the read-once test needs.
EFI_STATUS CheckReadPolicy(const DriverState *State, const EFI_GUID *VendorGuid, const UINT8 **Entry);

// Write rule, for SetVariableCore after its lookup and before its size checks.
// A delete (DataSize 0 or Attributes 0) is never refused. EFI_SUCCESS when the
// write may go on, EFI_INVALID_PARAMETER when the policy refuses it.
EFI_STATUS CheckWritePolicy(const DriverState *State, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize);

// TRUE when a successful read governed by Entry (NULL: no entry) must delete
// the variable: the entry has POLICY_READ_ONCE and PHASE_RUNTIME is set now.
// PolicyPhase is read afresh, not taken from the read rule.
BOOLEAN IsReadOnceDeletionDue(const DriverState *State, const UINT8 *Entry);
