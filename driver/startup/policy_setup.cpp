#include "driver/startup/policy_setup.h"

#include "driver/base/measurement.h"
#include "driver/base/mem.h"
#include "driver/services/access_rules.h"

namespace {

const CHAR16 POLICY_SETUP_TOKEN[] = u"Policy Setup";

VOID CloseContextEvent(PolicyPhaseContext *Context) {
  if (Context == NULL || Context->Event == NULL) return;
  // Closing the event also drops its protocol-notify registration, so the
  // milestone can no longer reach the context.
  (VOID) gModule.BootServices->CloseEvent(Context->Event);
  Context->Event = NULL;
}

VOID FreeContext(PolicyPhaseContext **Context) {
  if (*Context == NULL) return;
  (VOID) gModule.BootServices->FreePool(*Context);
  *Context = NULL;
}

// Closes the events before the contexts they name are freed.
VOID ReleaseContexts() {
  CloseContextEvent(gModule.PolicyLockContext);
  CloseContextEvent(gModule.PolicyExitContext);
  FreeContext(&gModule.PolicyLockContext);
  FreeContext(&gModule.PolicyExitContext);
}

EFI_STATUS AllocateContext(UINT32 PhaseBit, DriverState *Owner, PolicyPhaseContext **Context) {
  VOID *buffer = NULL;
  const EFI_STATUS status =
      gModule.BootServices->AllocatePool(EfiBootServicesData, sizeof(PolicyPhaseContext), &buffer);
  if (EFI_ERROR(status)) return status;
  if (buffer == NULL) return EFI_OUT_OF_RESOURCES;
  PolicyPhaseContext *context = static_cast<PolicyPhaseContext *>(buffer);
  context->PhaseBit = PhaseBit;
  context->Owner = Owner;
  context->Event = NULL;
  *Context = context;
  return EFI_SUCCESS;
}

// The lock milestone counts only from here on: the event is registered, not
// signalled, so an interface installed earlier leaves PHASE_LOCKED clear.
// Without the event or its registration PHASE_LOCKED is simply never set.
VOID ArmLockMilestone(PolicyPhaseContext *Context) {
  EFI_BOOT_SERVICES *bs = gModule.BootServices;
  EFI_EVENT event = NULL;
  if (bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnPolicyPhase, Context, &event) != EFI_SUCCESS || event == NULL) {
    return;
  }
  VOID *registration = NULL;
  if (EFI_ERROR(bs->RegisterProtocolNotify(&LOCK_MILESTONE_PROTOCOL_GUID, event, &registration))) {
    // An event nothing will ever signal is only a leak.
    (VOID) bs->CloseEvent(event);
    return;
  }
  Context->Event = event;
}

}  // namespace

EFI_STATUS RunPolicySetup(DriverState *State) {
  if (State == NULL || gModule.BootServices == NULL) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = gModule.BootServices;
  (VOID) StartMeasurement(POLICY_SETUP_TOKEN);

  VOID *located = NULL;
  EFI_STATUS status = bs->LocateProtocol(&POLICY_PROVIDER_PROTOCOL_GUID, NULL, &located);
  if (EFI_ERROR(status)) return status;
  if (located == NULL) return EFI_NOT_FOUND;
  PolicyProviderProtocol *provider = static_cast<PolicyProviderProtocol *>(located);

  // The provider is told the table's capacity; what it leaves in the size is
  // not used.
  UINT32 size = POLICY_TABLE_SIZE;
  EFI_GUID dataGuid = VARIABLE_POLICY_DATA_GUID;
  State->PolicyPhase = 0;
  status = provider->GetPolicyData != NULL ? provider->GetPolicyData(provider, &dataGuid, State->PolicyTable, &size)
                                           : EFI_UNSUPPORTED;
  if (EFI_ERROR(status)) {
    // Whatever a failing provider wrote is discarded: an empty policy
    // refuses nothing, and without a policy the milestones mean nothing.
    SetMem(State->PolicyTable, POLICY_TABLE_SIZE, 0);
    (VOID) EndMeasurement(POLICY_SETUP_TOKEN);
    return EFI_SUCCESS;
  }

  status = AllocateContext(PHASE_LOCKED, State, &gModule.PolicyLockContext);
  if (!EFI_ERROR(status)) status = AllocateContext(PHASE_RUNTIME, State, &gModule.PolicyExitContext);
  if (EFI_ERROR(status)) {
    ReleaseContexts();
    return status;
  }

  ArmLockMilestone(gModule.PolicyLockContext);

  PolicyPhaseContext *exitContext = gModule.PolicyExitContext;
  status = bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnPolicyPhase, exitContext, &exitContext->Event);
  if (EFI_ERROR(status)) {
    // What a failed call left in its out-argument is no event.
    exitContext->Event = NULL;
    ReleaseContexts();
    return status;
  }

  (VOID) EndMeasurement(POLICY_SETUP_TOKEN);
  return EFI_SUCCESS;
}

VOID EFIAPI OnPolicyPhase(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  PolicyPhaseContext *context = static_cast<PolicyPhaseContext *>(Context);
  if (context == NULL || context->Owner == NULL) return;
  context->Owner->PolicyPhase |= context->PhaseBit;
}

VOID ReleasePolicySetup() {
  if (gModule.BootServices == NULL) return;
  ReleaseContexts();
}
