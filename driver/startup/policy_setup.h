// The "Policy Setup" phase of the start-up: fetches the access-policy table
// from the platform's PolicyProviderProtocol into DriverState.PolicyTable and
// arms the two milestones that decide which policy flags count. Both
// milestones are events whose notify function, OnPolicyPhase, ORs a phase bit
// into DriverState.PolicyPhase: PHASE_LOCKED at every later installation of
// a LockMilestoneProtocol interface, PHASE_RUNTIME at ExitBootServices.
//
// The two contexts (boot-services pool) and their events stay for the rest of
// the boot after a successful setup; gModule.PolicyLockContext and
// gModule.PolicyExitContext name them so that a start-up failing after this
// phase can take them back.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// The phase, bracketed by the "Policy Setup" measurement (no EndMeasurement
// when it fails):
//   1. LocateProtocol(PolicyProviderProtocol).
//   2. PolicyPhase = 0; GetPolicyData with VARIABLE_POLICY_DATA_GUID, the
//      PolicyTable and a size of POLICY_TABLE_SIZE. When that fails, the table
//      is zero-filled (an empty policy: whatever the provider wrote is
//      discarded) and no context or event is made.
//   3. Allocates both contexts, then creates the lock-milestone event and
//      registers it for LockMilestoneProtocol (a failure of either is not
//      reported: PHASE_LOCKED is then never set), then creates the
//      ExitBootServices event. A milestone installed before this point does
//      not count; only later installations signal the event.
//
// EFI_SUCCESS            the table is set and, unless GetPolicyData failed,
//                        both milestones are armed.
// EFI_INVALID_PARAMETER  State is NULL.
// EFI_NOT_FOUND          the provider hands back no interface.
// any other              the status of LocateProtocol, of a context
//                        allocation, or of the ExitBootServices event's
//                        creation. Everything this phase made is released
//                        first: the lock-milestone event is closed (so it can
//                        never fire on the freed context or on a DriverState
//                        the start-up then releases), then both contexts are
//                        freed.
EFI_STATUS RunPolicySetup(DriverState *State);

// Notify function of both milestone events: ORs the context's PhaseBit into
// its Owner's PolicyPhase. Nothing else.
VOID EFIAPI OnPolicyPhase(EFI_EVENT Event, VOID *Context);

// Takes back what a successful RunPolicySetup armed: closes both events, then
// frees both contexts, and clears the gModule pointers. For a start-up that
// fails after the phase; does nothing when nothing is armed.
VOID ReleasePolicySetup();
