// The SetVariable runtime service: adds, updates and deletes variables in the
// volatile store and in MainStore.
//
// Records are only ever appended at a store's last offset. A superseded or
// deleted copy is retired by clearing bits of its state byte, which flash can
// do without an erase. An update moves its old copy to RECORD_IN_DELETION
// (0x7E) before the new record is written and to 0x7C once the new record is
// complete, so that after a power loss at any point the variable reads either
// its old value or its new one.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// Sets (VariableName, VendorGuid) to the DataSize bytes at Data with
// Attributes, or deletes it when DataSize or Attributes is 0. With
// EFI_VARIABLE_APPEND_WRITE the new value is the existing data followed by the
// DataSize bytes at Data (a missing variable is created with them; no data
// changes nothing and is no delete), and the stored attributes are Attributes
// without EFI_VARIABLE_APPEND_WRITE. State is the
// driver's record (the one gModule.State names: a reclaim works on that one);
// its two append points (VolatileLastOffset, NvLastOffset) are moved in place,
// and MainStore is written through its FvbInstance.
//
// Checks, in this order: the arguments; forwarding of FORWARDED_VENDOR_GUID;
// the lookup of the current copy; the access policy's write rule (not for a
// delete); the attribute bits (not for a delete); the sizes; the attributes.
//
// EFI_SUCCESS            added, updated, appended to or deleted; also when
//                        the variable already holds exactly these attributes
//                        and data bytes, or for an append of no data (nothing
//                        is written then). The same data with other attributes
//                        is an update.
// EFI_INVALID_PARAMETER  VariableName NULL or empty, or without a terminator
//                        within its first CALLER_NAME_LIMIT bytes (no more of
//                        it is read); VendorGuid NULL, Data NULL
//                        with a non-zero DataSize; the policy refuses the
//                        write; an attribute bit above
//                        EFI_VARIABLE_APPEND_WRITE, or an append without any
//                        other attribute (not for a delete); DataSize above
//                        MAX_RECORD_SIZE, or the record (32 + name + data, an
//                        append's whole value counted) longer than
//                        MAX_RECORD_SIZE;
//                        EFI_VARIABLE_RUNTIME_ACCESS without
//                        EFI_VARIABLE_BOOTSERVICE_ACCESS; after
//                        ExitBootServices, non-zero attributes lacking
//                        EFI_VARIABLE_NON_VOLATILE or EFI_VARIABLE_RUNTIME_ACCESS;
//                        a refusal of the store writer; after
//                        ExitBootServices, a write over a variable whose
//                        current copy is a hidden boot-only one in MainStore.
// EFI_UNSUPPORTED        EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS alone (not
//                        for a delete): the count-based scheme is not kept.
// EFI_SECURITY_VIOLATION a write without
//                        EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS
//                        (a delete included) of a variable whose current copy
//                        is authenticated; a plain write (not a delete) of a
//                        key database (PK, KEK, db, dbx, dbt, dbr); and for
//                        an authenticated write, what PrepareAuthenticatedWrite
//                        answers (authenticated_write.h lists it with that
//                        write's other statuses).
// EFI_WRITE_PROTECTED    a write of a mode variable (SetupMode, SecureBoot,
//                        AuditMode, DeployedMode, SignatureSupport) other than
//                        the mode changes CheckModeVariableWrite allows.
// EFI_WRITE_PROTECTED    a write that would change MainStore after
//                        InvalidateStore in this boot (MainStoreWriteAnswer);
//                        nothing is written.
// EFI_NOT_FOUND          a delete of a variable the lookup does not see; for
//                        FORWARDED_VENDOR_GUID when no forwarding protocol is
//                        known.
// EFI_OUT_OF_RESOURCES   the record does not fit in MainStore after
//                        ExitBootServices (no reclaim runs then), or does not
//                        fit even after a reclaim. The old copy still reads
//                        its old value.
// EFI_DEVICE_ERROR       a write that would change MainStore while its
//                        condition refuses writes in this boot
//                        (MainStoreWriteAnswer): its flash layout is no longer
//                        trusted (a reclaim or the header of a new record
//                        failed part-way), or BackupArea's copy is served in
//                        its place. Nothing is written.
// any other              for FORWARDED_VENDOR_GUID, what ForwardSetVariable
//                        returns; the status of a failing reclaim or store
//                        write.
//
// When a step fails nothing already written is undone, and the variable keeps a
// readable value: its old copy stays live until the new record is complete, and
// the old copy of a ZERO_FILL_GUID_A/B variable is zero-filled only once the new
// record is complete.
EFI_STATUS SetVariableCore(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize, VOID *Data,
                           DriverState *State);

// Writes the mode variables (secure_boot_modes.h) into the volatile store as
// the platform's mode has them now: at start-up, and whenever the mode
// changes. The driver's own write, which no caller's check refuses; an
// unchanged value writes nothing. The status of the last failing write, or
// EFI_SUCCESS.
EFI_STATUS PublishModeVariables(DriverState *State);

// The service entry placed in the runtime services table: SetVariableCore on
// the driver's one state record.
// EFI_NOT_READY before the driver has its state record.
EFI_STATUS EFIAPI SetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                              VOID *Data);
