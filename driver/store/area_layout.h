// The layout of the two flash areas, MainStore and BackupArea, as every
// writer of whole areas relies on it, and the one check of it. The start-up
// refuses a layout that fails the check before anything is erased or
// programmed; the formatting, the recovery and the reclaim check it again
// before each erase, since they are also reached with a record the start-up
// did not fill.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// Which flash area an operation works on: the four flash positions of the
// area in DriverState (Main... or Backup...).
enum StoreArea : UINTN { MainStore = 0, BackupArea = 1 };

// One area as the flash operations address it.
struct AreaPlace {
  UINT64 Base;  // memory-mapped address of its header
  EFI_LBA StartLba;
  UINTN StartOffset;
  EFI_LBA EndLba;
  UINTN EndOffset;
};

// The area's place as DriverState records it. FALSE for an Area that is
// neither MainStore nor BackupArea (Place untouched).
BOOLEAN AreaPlaceOf(const DriverState *State, UINTN Area, AreaPlace *Place);

// The one layout check of an area, in this order:
//   - State not NULL and Area one of the two: else EFI_INVALID_PARAMETER;
//   - the instance rule: FvbInstance below FvbCount, else
//     EFI_INVALID_PARAMETER;
//   - the volume of that instance located: else the GetPhysicalAddress
//     status (a warning or a base of 0 counts as EFI_DEVICE_ERROR);
//   - a layout every erase and rewrite can work in, else EFI_UNSUPPORTED:
//     BlockSize the volume's BlockMap[0].Length and at least a store header;
//     NvAreaLength above a store header; the area wholly inside the volume,
//     behind its header; its first and last byte's positions found and equal
//     to the volume's uniform-block positions (UniformPosition); its header
//     inside its first block; no byte shared with the other area (erasing
//     one must never touch the other, which may hold the only complete
//     copy).
// A layout the driver cannot work in is not a caller's mistake: the one
// status for it is EFI_UNSUPPORTED, at start-up and on every later call.
EFI_STATUS CheckAreaLayout(const DriverState *State, UINTN Area);

// CheckAreaLayout for MainStore, then for BackupArea.
EFI_STATUS CheckStoreLayout(const DriverState *State);
