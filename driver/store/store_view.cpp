#include "driver/store/store_view.h"

#include "driver/base/mem.h"

UINT64 NvViewToFlash(const DriverState *State, UINT64 ViewAddress) {
  // BackupArea's copy in pool has no flash behind it: its records are only
  // read (every MainStore write is refused while it is served).
  if (BackupAreaCopy() != NULL) return ViewAddress;
  if (!MirrorInUse(State)) return ViewAddress;
  return ViewAddress + (FLASH_WINDOW_BASE - StateAsServed(State)->MirrorBase);
}

UINT64 StoreLimit(const DriverState *State, UINT64 StoreBase) {
  if (StoreBase == AsAddress(State->VolatileBase)) return VOLATILE_STORE_SIZE;
  return State->NvAreaLength;
}

EFI_STATUS ServeBackupAreaReadOnly(DriverState *State, UINT8 *Spare) {
  StopServingMainStore();
  const BOOLEAN usable = State != NULL && State->BackupBase != 0 && !gModule.AtRuntime && gModule.BootServices != NULL;
  if (BackupAreaCopy() != NULL || !usable) {
    if (Spare != NULL && gModule.BootServices != NULL) (VOID) gModule.BootServices->FreePool(Spare);
    return BackupAreaCopy() != NULL ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  // Runtime pool: the copy is read after ExitBootServices too, where
  // BackupArea itself is not mapped, and its address is converted at the
  // switch to virtual addressing.
  VOID *copy = Spare;
  if (copy == NULL) {
    const EFI_STATUS status = gModule.BootServices->AllocatePool(EfiRuntimeServicesData, State->NvAreaLength, &copy);
    if (EFI_ERROR(status) || copy == NULL) return EFI_OUT_OF_RESOURCES;
  }
  // Only the bytes that lie in the volume are the driver's; an area that runs
  // on past its volume may even run past the flash window.
  const UINT64 readable = BackupReadableLength(State);
  CopyMem(copy, AsBytes(State->BackupBase), readable);
  SetMem(static_cast<UINT8 *>(copy) + readable, State->NvAreaLength - readable, 0xFF);
  (VOID) HoldBackupAreaCopy(static_cast<UINT8 *>(copy));
  // The copy is driver memory a remembered clear stretch may hold.
  ForgetClearStretches();
  return EFI_SUCCESS;
}
