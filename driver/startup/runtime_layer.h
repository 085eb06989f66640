// The runtime layer: the firmware table pointers, the configuration-table
// lookup, the AtRuntime flag raised at ExitBootServices, and the conversion of
// every pointer the services use once the firmware switches to virtual
// addressing. Its items live in gModule (RuntimeLayerReady, AtRuntime,
// SystemTable, BootServices, RuntimeServices, DxeServices, ExitEvent,
// VirtualEvent).
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// First step of the start-up. Keeps SystemTable, its BootServices and
// RuntimeServices, looks up the DXE services table (left NULL when the
// configuration table has none), and creates the two notification events:
// EVT_SIGNAL_EXIT_BOOT_SERVICES -> OnExitBootServices and
// EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE -> OnVirtualAddressChange (context:
// ConvertDriverPointers), both at TPL_NOTIFY; and, where the boot services
// offer CreateEventEx, a member of EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES ->
// OnBeforeExitBootServices (its failure is not one of the start-up). Runs once: with
// RuntimeLayerReady already TRUE it does nothing and returns EFI_SUCCESS.
//
// EFI_SUCCESS            the layer is ready.
// EFI_INVALID_PARAMETER  SystemTable, or its BootServices or RuntimeServices, is
//                        NULL; nothing was kept.
// any other              the status of a failed CreateEvent. A driver without
//                        these events would keep calling boot services after
//                        ExitBootServices and keep physical pointers after the
//                        switch, so the start-up must fail with this status.
//                        Whatever was created is closed again and
//                        RuntimeLayerReady stays FALSE.
EFI_STATUS InitRuntimeLayer(EFI_SYSTEM_TABLE *SystemTable);

// The release of the start-up's failure path: clears RuntimeLayerReady and
// closes the exit event, then the virtual event. Does nothing when the layer
// is not ready. CloseEvent's status is not examined.
VOID ReleaseRuntimeLayer();

// The VendorTable of the first configuration-table entry whose VendorGuid
// equals Guid. EFI_SUCCESS with *Table set, or EFI_NOT_FOUND with *Table
// unchanged (also when the layer holds no system table).
EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table);

// Notify function of the exit event: sets AtRuntime, for good.
VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID *Context);
// The notification of EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES: sets
// ExitBootServicesBegun, so no reclaim runs from then on.
VOID EFIAPI OnBeforeExitBootServices(EFI_EVENT Event, VOID *Context);

// Notify function of the virtual event: sets VirtualAddressing, for good.
// Context, when not NULL, is a notify function run first with (Event,
// NULL): ConvertDriverPointers. Then the FVB
// table is converted (when it is ready): when an entry of the instance that
// carries the flash areas is refused, no flash change may reach it any more
// (FvbCount 0, RefuseMainStoreWrites). Then the runtime services pointer
// itself; the boot services and system table pointers become NULL.
VOID EFIAPI OnVirtualAddressChange(EFI_EVENT Event, VOID *Context);

// Converts, with ConvertPointer and EFI_CONVERT_POINTER_DISPOSITION, in this
// order: DriverState's NvBase, VolatileBase and Self, gModule.State,
// gModule.Forwarding and gModule.ZeroBuffer, then BackupArea's copy when it
// is set, then the base of each of gModule.MappedFlash (a range whose base
// the firmware will not convert is emptied). The record's fields are reached
// through gModule.State before that pointer is itself converted. A pointer
// the firmware will not convert keeps its old address, which faults after
// the switch: a refused Forwarding becomes NULL (the forwarded vendor's
// variables are then not found), any other sets gModule.RuntimePointersLost,
// on which every service answers EFI_DEVICE_ERROR. Event and Context are not
// used.
VOID EFIAPI ConvertDriverPointers(EFI_EVENT Event, VOID *Context);
