// The image entry and the start-up sequence. The driver is loaded once, as a
// runtime driver; DriverEntry brings up everything the variable services need,
// in a fixed order of phases, and only then publishes the variable services
// in the runtime services table and installs the two variable architectural
// protocols.
//
// Each phase is bracketed by a performance measurement with a fixed UTF-16
// token ("Allocates", "FVB lookup", "Integrity Check", "Variable Walk",
// "Reclaim Check", "Free Check", "Policy Setup", "Protocol Installation"); a
// phase that fails leaves its measurement open.
//
// What the start-up acquires is released on failure in reverse order, by
// release level (each level finishes with the ones below it):
//   E  FreePool(BackupArea's served copy) when a failed rebuild or reclaim
//      took it (ReleaseBackupAreaCopy),
//      FreePool(FvbTable), CloseEvent(FvbNotifyEvent) when there is one,
//      FvbTableReady FALSE
//   D  FreePool(ZeroBuffer)
//   C  FreePool(volatile buffer)
//   B  FreePool(DriverState)
//   A  the runtime layer: RuntimeLayerReady FALSE, the exit event and then the
//      virtual event closed
// The released module-wide pointers are cleared, so nothing can reach freed
// memory through them. Nothing already written to flash is undone.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

enum StartupReleaseLevel : UINT32 {
  RELEASE_LEVEL_A = 0,
  RELEASE_LEVEL_B = 1,
  RELEASE_LEVEL_C = 2,
  RELEASE_LEVEL_D = 3,
  RELEASE_LEVEL_E = 4,
};

// The image entry. Runs StartVariableServices; on success stores the driver's
// GetVariable, GetNextVariableName and SetVariable into the three variable
// slots of SystemTable->RuntimeServices, and QueryVariableInfo into its slot
// (no other slot; the table header's
// CRC is left to the firmware), installs EFI_VARIABLE_ARCH_PROTOCOL_GUID and
// EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID with NULL interfaces on a new handle
// (status not examined) and returns EFI_SUCCESS.
//
// When the start-up fails, everything it acquired has been released, so
// nothing is published: no runtime-services slot is written and no protocol
// is installed, and the failing status is returned, on which the firmware
// unloads the image.
//
// Named without C++ decoration so the image's link can use it as its entry.
extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The start-up sequence (ImageHandle is not used):
//   runtime layer (fails with A), ForwardingVariableProtocol (A),
//   "Allocates": DriverState (A), volatile buffer (B), ZeroBuffer (C),
//   "FVB lookup": InitFvbTable (D), the flash-map walk (E),
//   "Integrity Check": instance, mirror, positions, layout, recovery, size
//     repair (E), duplicate removal (result ignored),
//   "Variable Walk", "Reclaim Check" (E), "Free Check" (E),
//   "Policy Setup" (its own release, then E),
//   "Protocol Installation": StoreInvalidateProtocol.
//
// Returns EFI_SUCCESS, or the status of the first failure after releasing
// everything acquired. That includes a failing installation of
// StoreInvalidateProtocol: a failed start-up makes the firmware unload the
// image, so no event of the driver may stay armed.
//
// The statuses, by failure:
//   runtime layer                      its status (EFI_INVALID_PARAMETER for
//                                      a NULL table, or a CreateEvent status)
//   ForwardingVariableProtocol absent  the LocateProtocol status
//                                      (EFI_NOT_FOUND for a NULL interface)
//   an allocation                      the AllocatePool status
//   no HOB list, no variable area or
//   no backup area in the flash map,
//   no FVB instance holds the area     EFI_NOT_FOUND
//   an unusable flash map or layout,
//   memory-space attributes refused    EFI_UNSUPPORTED
//   recovery and its format fallback   the last FormatStore status
//   size repair, start-up reclaims,
//   the reset handler, policy setup,
//   StoreInvalidateProtocol            the status they report
EFI_STATUS StartVariableServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The record as "Allocates" leaves it, before the phases that fill it: all
// zero but for its own address, the volatile store's base and append point
// (just after an empty store's header), and "none" for the FVB instance and
// the four flash positions. Those are what the flash-map walk may leave
// without a value (no instance found, positions not translated), and "none"
// makes every flash change fail cleanly rather than reach some other flash.
VOID PresetDriverState(DriverState *State, UINT8 *VolatileBuffer);

// The start-up's look-up of FORWARDING_VARIABLE_PROTOCOL, which serves the
// variables of FORWARDED_VENDOR_GUID: enters its interface in
// gModule.Forwarding. Needs the runtime layer's boot services. Returns
// EFI_SUCCESS, or the LocateProtocol status with gModule.Forwarding left as it
// was (EFI_NOT_FOUND for a NULL interface); releasing is the caller's.
EFI_STATUS LocateForwarding();

// "Allocates": the state record, the volatile buffer (an empty volatile store
// and its ScratchRecord erased) and the zero buffer, all in runtime pool and
// entered in gModule, the record preset (PresetDriverState). Needs the runtime
// layer's boot services. On a failing allocation everything acquired so far,
// the runtime layer included, is released (release level A, B or C) and the
// AllocatePool status returned (EFI_OUT_OF_RESOURCES for a NULL buffer).
EFI_STATUS AllocateDriverMemory();

// The checks of the stores, once the flash areas are prepared and recovered,
// in the start-up's order: the size repair and the duplicate removal that end
// "Integrity Check" (whose measurement the caller has begun), then "Variable
// Walk", "Reclaim Check" and "Free Check" (which ends by noting for the
// listing whether every live record is its variable's only live copy), each
// in its measurement. Returns
// EFI_SUCCESS or the first failing status (of the size repair, a start-up
// reclaim or the reset handler), with that phase's measurement left open;
// releasing what the start-up acquired is the caller's.
EFI_STATUS RunStoreChecks();

// Runs one release level and every level below it.
VOID ReleaseStartup(StartupReleaseLevel Level);
