/*
 * Decides whether a variable may be stored by finding its vendor GUID in the policy table and
 * applying the flags that count in the current phase.
 */
#include "driver/services/access_rules.h"

#include "driver/base/mem.h"

EFI_STATUS CheckWritePolicy(const DriverState *State, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize) {
  // Removing a variable is always allowed: the policy guards what is stored.
  if (DataSize == 0 || Attributes == 0) return EFI_SUCCESS;
  const DriverState *self = State->Self;
  const UINT8 *entry = LookupPolicy(self->PolicyTable, VendorGuid);
  if (entry == NULL) return EFI_SUCCESS;
  const UINT8 flags = PolicyEntryFlags(entry);
  // The lock replaces the earlier rule: an entry with flags 0x01 refuses non-volatile writes
  // before it and accepts them afterwards.
  if ((self->PolicyPhase & PHASE_LOCKED) != 0) {
    return (flags & POLICY_DENY_WHEN_LOCKED) != 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 && (flags & POLICY_DENY_NV_WRITE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}
