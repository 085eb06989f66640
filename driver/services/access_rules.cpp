#include "driver/services/access_rules.h"

#include "driver/base/mem.h"

const UINT8 *LookupPolicy(const VOID *Table, const EFI_GUID *VendorGuid) {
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

EFI_STATUS CheckReadPolicy(const DriverState *State, const EFI_GUID *VendorGuid, const UINT8 **Entry) {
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

EFI_STATUS CheckWritePolicy(const DriverState *State, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize) {
  // Removing a variable is always allowed: the policy guards what is stored.
  if (DataSize == 0 || Attributes == 0) return EFI_SUCCESS;
  const DriverState *self = State->Self;
  const UINT8 *entry = LookupPolicy(self->PolicyTable, VendorGuid);
  if (entry == NULL) return EFI_SUCCESS;
  const UINT8 flags = PolicyEntryFlags(entry);
  if ((self->PolicyPhase & PHASE_LOCKED) != 0) {
    return (flags & POLICY_DENY_WHEN_LOCKED) != 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 && (flags & POLICY_DENY_NV_WRITE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

BOOLEAN IsReadOnceDeletionDue(const DriverState *State, const UINT8 *Entry) {
  if (Entry == NULL) return FALSE;
  // Read again here: the milestone may have been reached since the read rule ran.
  const UINT32 phase = State->Self->PolicyPhase;
  return (phase & PHASE_RUNTIME) != 0 && (PolicyEntryFlags(Entry) & POLICY_READ_ONCE) != 0 ? TRUE : FALSE;
}
