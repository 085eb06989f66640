#include "driver/startup/driver_entry.h"

#include "driver/base/measurement.h"
#include "driver/base/mem.h"
#include "driver/startup/runtime_layer.h"
#include "driver/startup/boot_checks.h"
#include "driver/startup/discovery.h"
#include "driver/flash/fvb_table.h"
#include "driver/flash/geometry.h"
#include "driver/startup/policy_setup.h"
#include "driver/services/get_next_variable_name.h"
#include "driver/services/get_variable.h"
#include "driver/services/query_variable_info.h"
#include "driver/store/store_condition.h"
#include "driver/store/store_format.h"
#include "driver/services/authenticated_write.h"
#include "driver/services/secure_boot_modes.h"
#include "driver/services/set_variable.h"

namespace {

const CHAR16 TOKEN_ALLOCATES[] = u"Allocates";
const CHAR16 TOKEN_FVB_LOOKUP[] = u"FVB lookup";
const CHAR16 TOKEN_INTEGRITY_CHECK[] = u"Integrity Check";
const CHAR16 TOKEN_VARIABLE_WALK[] = u"Variable Walk";
const CHAR16 TOKEN_RECLAIM_CHECK[] = u"Reclaim Check";
const CHAR16 TOKEN_FREE_CHECK[] = u"Free Check";
const CHAR16 TOKEN_PROTOCOL_INSTALLATION[] = u"Protocol Installation";

EFI_STATUS Fail(StartupReleaseLevel Level, EFI_STATUS Status) {
  ReleaseStartup(Level);
  return Status;
}

VOID FreeIfHeld(VOID *Buffer) {
  if (Buffer != NULL) (VOID) gModule.BootServices->FreePool(Buffer);
}

// The volatile store starts empty: the whole buffer erased (0xFF), then the
// store header. The bytes from VOLATILE_STORE_SIZE on are the ScratchRecord.
VOID FormatVolatileStore(UINT8 *Buffer) {
  SetMem(Buffer, VOLATILE_BUFFER_SIZE, 0xFF);
  BuildStoreHeader(Buffer, VOLATILE_STORE_SIZE, STORE_FLAGS_IDLE);
}

}  // namespace

VOID PresetDriverState(DriverState *State, UINT8 *VolatileBuffer) {
  SetMem(State, sizeof(*State), 0);
  State->VolatileBase = VolatileBuffer;
  State->VolatileLastOffset = STORE_HEADER_SIZE;
  State->Self = State;
  State->FvbInstance = FVB_INSTANCE_NONE;
  State->MainStartLba = FLASH_POSITION_NONE_LBA;
  State->MainEndLba = FLASH_POSITION_NONE_LBA;
  State->BackupStartLba = FLASH_POSITION_NONE_LBA;
  State->BackupEndLba = FLASH_POSITION_NONE_LBA;
}

namespace {

EFI_STATUS Allocate(UINTN Size, VOID **Buffer) {
  *Buffer = NULL;
  const EFI_STATUS status = gModule.BootServices->AllocatePool(EfiRuntimeServicesData, Size, Buffer);
  if (EFI_ERROR(status)) {
    *Buffer = NULL;
    return status;
  }
  return *Buffer == NULL ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

}  // namespace

VOID ReleaseStartup(StartupReleaseLevel Level) {
  // Only the flash discovery makes ranges runtime memory; at lower levels
  // there is nothing to give back.
  ReleaseRuntimeMemory();
  switch (Level) {
    case RELEASE_LEVEL_E:
      // The copy of BackupArea a failed rebuild or reclaim left the services.
      FreeIfHeld(ReleaseBackupAreaCopy());
      FreeIfHeld(gModule.FvbTable);
      gModule.FvbTable = NULL;
      gModule.FvbCount = 0;
      // NULL when InitFvbTable could not register for FVB installations.
      if (gModule.FvbNotifyEvent != NULL) (VOID) gModule.BootServices->CloseEvent(gModule.FvbNotifyEvent);
      gModule.FvbNotifyEvent = NULL;
      gModule.FvbTableReady = FALSE;
      [[fallthrough]];
    case RELEASE_LEVEL_D:
      FreeIfHeld(gModule.ZeroBuffer);
      gModule.ZeroBuffer = NULL;
      [[fallthrough]];
    case RELEASE_LEVEL_C:
      if (gModule.State != NULL) {
        FreeIfHeld(gModule.State->VolatileBase);
        gModule.State->VolatileBase = NULL;
      }
      [[fallthrough]];
    case RELEASE_LEVEL_B:
      FreeIfHeld(gModule.State);
      gModule.State = NULL;
      [[fallthrough]];
    case RELEASE_LEVEL_A:
    default: ReleaseRuntimeLayer(); break;
  }
}

EFI_STATUS LocateForwarding() {
  VOID *forwarding = NULL;
  EFI_STATUS status = gModule.BootServices->LocateProtocol(&FORWARDING_VARIABLE_PROTOCOL_GUID, NULL, &forwarding);
  if (!EFI_ERROR(status) && forwarding == NULL) status = EFI_NOT_FOUND;
  if (EFI_ERROR(status)) return status;
  gModule.Forwarding = static_cast<FORWARDING_VARIABLE_PROTOCOL *>(forwarding);
  return EFI_SUCCESS;
}

EFI_STATUS AllocateDriverMemory() {
  VOID *record = NULL;
  EFI_STATUS status = Allocate(sizeof(DriverState), &record);
  if (EFI_ERROR(status)) return Fail(RELEASE_LEVEL_A, status);
  DriverState *state = static_cast<DriverState *>(record);
  gModule.State = state;
  // Nothing is read from the record before it is preset below, but the
  // release levels look at VolatileBase.
  state->VolatileBase = NULL;

  VOID *volatileBuffer = NULL;
  status = Allocate(VOLATILE_BUFFER_SIZE, &volatileBuffer);
  if (EFI_ERROR(status)) return Fail(RELEASE_LEVEL_B, status);
  state->VolatileBase = static_cast<UINT8 *>(volatileBuffer);

  VOID *zeroBuffer = NULL;
  status = Allocate(ZERO_BUFFER_SIZE, &zeroBuffer);
  if (EFI_ERROR(status)) return Fail(RELEASE_LEVEL_C, status);
  SetMem(zeroBuffer, ZERO_BUFFER_SIZE, 0);
  gModule.ZeroBuffer = static_cast<UINT8 *>(zeroBuffer);

  PresetDriverState(state, static_cast<UINT8 *>(volatileBuffer));
  FormatVolatileStore(state->VolatileBase);
  return EFI_SUCCESS;
}

EFI_STATUS RunStoreChecks() {
  // ---- The rest of Integrity Check.
  EFI_STATUS status = RepairStoreSize();
  if (EFI_ERROR(status)) return status;
  (VOID) ResolveDuplicates();
  (VOID) EndMeasurement(TOKEN_INTEGRITY_CHECK);

  // ---- Variable Walk: its status (the reset handler's answer) is carried
  // into the Reclaim Check.
  (VOID) StartMeasurement(TOKEN_VARIABLE_WALK);
  VariableWalkResult walk;
  SetMem(&walk, sizeof(walk), 0);
  RunVariableWalk(&walk);
  (VOID) EndMeasurement(TOKEN_VARIABLE_WALK);

  // ---- Reclaim Check.
  (VOID) StartMeasurement(TOKEN_RECLAIM_CHECK);
  status = RunReclaimCheck(&walk);
  if (EFI_ERROR(status)) return status;
  (VOID) EndMeasurement(TOKEN_RECLAIM_CHECK);

  // ---- Free Check.
  (VOID) StartMeasurement(TOKEN_FREE_CHECK);
  status = RunFreeCheck();
  if (EFI_ERROR(status)) return status;
  // A failed scrub leaves secrets in BackupArea, not a broken store: the
  // next start-up tries again.
  (VOID) ScrubBackupZeroFill();
  NoteSingleLiveCopies();
  (VOID) EndMeasurement(TOKEN_FREE_CHECK);
  return EFI_SUCCESS;
}

EFI_STATUS StartVariableServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  // A start-up lays out the driver's memory afresh: until DriverEntry
  // publishes the services, every buffer check looks at all of it.
  gModule.ServicesPublished = FALSE;
  ForgetClearStretches();
  // MainStore's condition is found afresh: nothing an earlier start-up found
  // (a failed one gave back what it held) carries over.
  StartStoreConditionAfresh();

  // A driver without its exit and virtual-address events would go on using
  // boot services and physical pointers at runtime.
  EFI_STATUS status = InitRuntimeLayer(SystemTable);
  if (EFI_ERROR(status)) return Fail(RELEASE_LEVEL_A, status);

  // The forwarding protocol is required: the variables of
  // FORWARDED_VENDOR_GUID are never served from the stores.
  status = LocateForwarding();
  if (EFI_ERROR(status)) return Fail(RELEASE_LEVEL_A, status);

  // ---- Allocates.
  (VOID) StartMeasurement(TOKEN_ALLOCATES);
  status = AllocateDriverMemory();
  if (EFI_ERROR(status)) return status;
  DriverState *state = gModule.State;
  (VOID) EndMeasurement(TOKEN_ALLOCATES);

  // ---- FVB lookup.
  (VOID) StartMeasurement(TOKEN_FVB_LOOKUP);
  status = InitFvbTable();
  if (EFI_ERROR(status)) return Fail(RELEASE_LEVEL_D, status);
  FlashDiscovery discovery;
  status = DiscoverFlashAreas(state, &discovery);
  if (EFI_ERROR(status)) return Fail(RELEASE_LEVEL_E, status);
  (VOID) EndMeasurement(TOKEN_FVB_LOOKUP);

  // ---- Integrity Check.
  (VOID) StartMeasurement(TOKEN_INTEGRITY_CHECK);
  status = PrepareFlashAreas(state, &discovery);
  if (EFI_ERROR(status)) return Fail(RELEASE_LEVEL_E, status);
  status = RunStoreChecks();
  if (EFI_ERROR(status)) return Fail(RELEASE_LEVEL_E, status);

  // ---- Policy Setup, which brackets itself and has released its own
  // contexts when it fails.
  status = RunPolicySetup(state);
  if (EFI_ERROR(status)) return Fail(RELEASE_LEVEL_E, status);

  // ---- Protocol Installation.
  (VOID) StartMeasurement(TOKEN_PROTOCOL_INSTALLATION);
  status = InstallStoreInvalidateProtocol();
  if (EFI_ERROR(status)) {
    // The image is unloaded after a failed start-up: the milestone events
    // must not outlive it.
    ReleasePolicySetup();
    return Fail(RELEASE_LEVEL_E, status);
  }
  (VOID) EndMeasurement(TOKEN_PROTOCOL_INSTALLATION);
  return status;
}

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  const EFI_STATUS status = StartVariableServices(ImageHandle, SystemTable);
  // Everything the services would use has been released: publishing them
  // would hand the firmware entries into freed memory.
  if (EFI_ERROR(status)) return status;

  // Secure Boot: whether the platform enforces it, the memory an
  // authenticated write verifies in (without it only those writes fail), and
  // the mode variables that tell everyone the mode. The mode starts from the
  // key databases alone: Audit and Deployed Mode last for the boot that
  // entered them.
  UINTN settingLength = 0;
  const UINT8 *setting = FindPlatformSetting(&SECURE_BOOT_SETTING_HOB_GUID, &settingLength);
  TakeSecureBootSetting(setting, settingLength);
  (VOID) ReserveAuthenticationMemory();
  (VOID) PublishModeVariables(gModule.State);

  // From here on the driver's memory only changes where ForgetClearStretches
  // is called, so a buffer check may remember what it found.
  ForgetClearStretches();
  gModule.ServicesPublished = TRUE;
  EFI_RUNTIME_SERVICES *runtime = SystemTable->RuntimeServices;
  runtime->GetVariable = GetVariable;
  runtime->GetNextVariableName = GetNextVariableName;
  runtime->SetVariable = SetVariable;
  // Operating systems ask how much room is left before they write.
  runtime->QueryVariableInfo = QueryVariableInfo;

  EFI_HANDLE handle = NULL;
  (VOID) SystemTable->BootServices->InstallMultipleProtocolInterfaces(
      &handle, &EFI_VARIABLE_ARCH_PROTOCOL_GUID, static_cast<VOID *>(NULL), &EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID,
      static_cast<VOID *>(NULL), static_cast<VOID *>(NULL));
  return EFI_SUCCESS;
}
