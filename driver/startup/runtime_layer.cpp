#include "driver/startup/runtime_layer.h"

#include "driver/base/mem.h"
#include "driver/flash/fvb_table.h"
#include "driver/store/store_condition.h"

namespace {

// CreateEventEx and its event groups came with this revision of the tables.
constexpr UINT32 UEFI_2_0_REVISION = 2u << 16;

// Every pointer the driver converts goes through here: the firmware rewrites
// the pointer stored at Address in place. TRUE when it did, or when the
// pointer is NULL and needs nothing.
BOOLEAN ConvertAt(VOID *Address) {
  EFI_RUNTIME_SERVICES *runtime = gModule.RuntimeServices;
  if (runtime == NULL || runtime->ConvertPointer == NULL) return FALSE;
  VOID **pointer = static_cast<VOID **>(Address);
  const BOOLEAN none = *pointer == NULL ? TRUE : FALSE;
  // A NULL pointer is refused, and stays as harmless as it was.
  return !EFI_ERROR(runtime->ConvertPointer(EFI_CONVERT_POINTER_DISPOSITION, pointer)) || none ? TRUE : FALSE;
}

VOID CloseIfOpen(EFI_EVENT *Event) {
  if (*Event == NULL) return;
  if (gModule.BootServices != NULL && gModule.BootServices->CloseEvent != NULL) {
    (VOID) gModule.BootServices->CloseEvent(*Event);
  }
  *Event = NULL;
}

}  // namespace

EFI_STATUS InitRuntimeLayer(EFI_SYSTEM_TABLE *SystemTable) {
  if (gModule.RuntimeLayerReady) return EFI_SUCCESS;
  if (SystemTable == NULL || SystemTable->BootServices == NULL || SystemTable->RuntimeServices == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  gModule.SystemTable = SystemTable;
  gModule.BootServices = SystemTable->BootServices;
  gModule.RuntimeServices = SystemTable->RuntimeServices;
  gModule.RuntimeLayerReady = TRUE;

  // Only the flash-area discovery needs the DXE services; without them it
  // reports its own failure.
  VOID *dxe = NULL;
  if (FindConfigurationTable(&DXE_SERVICES_TABLE_GUID, &dxe) == EFI_SUCCESS) {
    gModule.DxeServices = static_cast<EFI_DXE_SERVICES *>(dxe);
  }

  EFI_BOOT_SERVICES *boot = gModule.BootServices;
  gModule.ExitEvent = NULL;
  gModule.VirtualEvent = NULL;
  EFI_STATUS status =
      boot->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExitBootServices, NULL, &gModule.ExitEvent);
  if (EFI_ERROR(status)) {
    // What a failed call left in its out-argument is no event.
    gModule.ExitEvent = NULL;
    gModule.RuntimeLayerReady = FALSE;
    return status;
  }
  // The context is the conversion routine itself, which the notification runs
  // before it converts anything else.
  status = boot->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange,
                             reinterpret_cast<VOID *>(&ConvertDriverPointers), &gModule.VirtualEvent);
  if (EFI_ERROR(status)) {
    gModule.VirtualEvent = NULL;
    CloseIfOpen(&gModule.ExitEvent);
    gModule.RuntimeLayerReady = FALSE;
    return status;
  }
  // Other components' ExitBootServices notifications may run before ours and
  // write variables; the group signalled before all of them tells the
  // services that no reclaim may run any more. Firmware without event groups
  // leaves only the exit event to tell it, which is how it was before.
  gModule.BeforeExitEvent = NULL;
  if (boot->Hdr.Revision >= UEFI_2_0_REVISION && boot->CreateEventEx != NULL) {
    status = boot->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnBeforeExitBootServices, NULL,
                                 &EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES, &gModule.BeforeExitEvent);
    if (EFI_ERROR(status)) gModule.BeforeExitEvent = NULL;
  }
  return EFI_SUCCESS;
}

VOID ReleaseRuntimeLayer() {
  if (!gModule.RuntimeLayerReady) return;
  gModule.RuntimeLayerReady = FALSE;
  CloseIfOpen(&gModule.ExitEvent);
  CloseIfOpen(&gModule.VirtualEvent);
  CloseIfOpen(&gModule.BeforeExitEvent);
}

EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table) {
  const EFI_SYSTEM_TABLE *system = gModule.SystemTable;
  if (system == NULL || system->ConfigurationTable == NULL) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < system->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE *entry = &system->ConfigurationTable[i];
    if (GuidEquals(&entry->VendorGuid, Guid)) {
      *Table = entry->VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID EFIAPI OnBeforeExitBootServices(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  gModule.ExitBootServicesBegun = TRUE;
}

VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  gModule.ExitBootServicesBegun = TRUE;
  gModule.AtRuntime = TRUE;
  ForgetClearStretches();
}

VOID EFIAPI OnVirtualAddressChange(EFI_EVENT Event, VOID *Context) {
  // Read through the record before its pointer is converted: the new address
  // only works once this notification has returned.
  const UINT32 instance = gModule.State != NULL ? gModule.State->FvbInstance : 0xFFFFFFFFu;
  if (Context != NULL) {
    EFI_EVENT_NOTIFY convert = reinterpret_cast<EFI_EVENT_NOTIFY>(Context);
    convert(Event, NULL);
  }
  if (gModule.FvbTableReady && gModule.FvbTable != NULL) {
    const UINT32 lost = ConvertFvbTable();
    // The instance that carries the flash areas keeps addresses that fault
    // after the switch: no flash write or erase may reach it. Reads of
    // MainStore go to flash directly and go on.
    if (instance < 32 && ((lost >> instance) & 1u) != 0) {
      gModule.FvbCount = 0;
      RefuseMainStoreWrites();
    }
  }
  // Converted through the table it points at, which stays usable until this
  // notification returns.
  ConvertAt(&gModule.RuntimeServices);
  // The listing's remembered position, and the stretches buffer checks found
  // clear of the driver's memory, are addresses of the old map.
  NoteStoreChange();
  gModule.VirtualAddressing = TRUE;
  ForgetClearStretches();
  gModule.BootServices = NULL;
  gModule.SystemTable = NULL;
}

VOID EFIAPI ConvertDriverPointers(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  DriverState *state = gModule.State;
  // Each pointer is converted whatever became of the ones before it.
  BOOLEAN kept = TRUE;
  if (state != NULL) {
    if (!ConvertAt(&state->NvBase)) kept = FALSE;
    if (!ConvertAt(&state->VolatileBase)) kept = FALSE;
    if (!ConvertAt(&state->Self)) kept = FALSE;
  }
  if (!ConvertAt(&gModule.State)) kept = FALSE;
  // Without its interface the forwarded vendor's variables are not found,
  // as on a platform without the protocol; everything else goes on.
  if (!ConvertAt(&gModule.Forwarding)) gModule.Forwarding = NULL;
  if (!ConvertAt(&gModule.ZeroBuffer)) kept = FALSE;
  // Without its reserve only authenticated writes fail (they answer
  // EFI_OUT_OF_RESOURCES); every other service goes on.
  if (!ConvertAt(&gModule.AuthenticationReserve)) gModule.AuthenticationReserve = NULL;
  // Only set after a failure that left MainStore unusable (store_view.h).
  if (!ConvertBackupAreaCopy(ConvertAt)) kept = FALSE;
  // Only the buffer checks use the flash pages' addresses: pages whose new
  // address the firmware will not tell are no longer known to the driver,
  // and their old address is no mapping of them any more.
  for (AddressRange &mapped : gModule.MappedFlash) {
    if (mapped.Length != 0 && !ConvertAt(&mapped.Base)) {
      mapped.Base = 0;
      mapped.Length = 0;
    }
  }
  if (!kept) gModule.RuntimePointersLost = TRUE;
}
