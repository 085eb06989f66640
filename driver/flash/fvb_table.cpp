#include "driver/flash/fvb_table.h"

#include "driver/base/mem.h"
#include "driver/base/memory_map.h"

namespace {

// TRUE when the pointer at Slot holds its new address now, or is NULL and
// needs none.
BOOLEAN ConvertSlot(VOID *Slot) {
  VOID **pointer = static_cast<VOID **>(Slot);
  const BOOLEAN none = *pointer == NULL ? TRUE : FALSE;
  // A NULL slot is refused, and stays as harmless as it was.
  return !EFI_ERROR(gModule.RuntimeServices->ConvertPointer(EFI_CONVERT_POINTER_DISPOSITION, pointer)) || none ? TRUE
                                                                                                               : FALSE;
}

}  // namespace

EFI_STATUS InitFvbTable() {
  gModule.FvbCount = 0;

  VOID *table = NULL;
  const EFI_STATUS status =
      gModule.BootServices->AllocatePool(EfiRuntimeServicesData, FVB_TABLE_CAPACITY * sizeof(FvbEntry), &table);
  if (EFI_ERROR(status)) return status;
  SetMem(table, FVB_TABLE_CAPACITY * sizeof(FvbEntry), 0);
  gModule.FvbTable = static_cast<FvbEntry *>(table);
  gModule.FvbNotifyEvent = NULL;

  // Without an event there is nothing to register; the table then stays
  // empty, exactly as when the registration itself is refused, and the flash
  // area discovery finds no instance.
  EFI_EVENT event = NULL;
  if (gModule.BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnFvbInstalled, NULL, &event) == EFI_SUCCESS) {
    if (!EFI_ERROR(gModule.BootServices->RegisterProtocolNotify(&EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, event,
                                                                &gModule.FvbRegistration))) {
      gModule.FvbNotifyEvent = event;
      // The start-up runs below TPL_CALLBACK, so this runs OnFvbInstalled
      // before it returns and every instance installed so far is entered.
      gModule.BootServices->SignalEvent(event);
    } else {
      gModule.BootServices->CloseEvent(event);
    }
  }

  gModule.FvbTableReady = TRUE;
  return EFI_SUCCESS;
}

VOID EFIAPI OnFvbInstalled(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  FvbEntry *table = gModule.FvbTable;
  if (table == NULL) return;

  for (;;) {
    EFI_HANDLE handle = NULL;
    UINTN bufferSize = sizeof(EFI_HANDLE);
    if (EFI_ERROR(gModule.BootServices->LocateHandle(ByRegisterNotify, &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID,
                                                     gModule.FvbRegistration, &bufferSize, &handle))) {
      return;  // no handle left
    }
    // A firmware that reports success without a handle has nothing more to
    // give; asking again would never end.
    if (handle == NULL) return;

    // A handle reported again (its interface reinstalled) keeps its index.
    UINTN target = gModule.FvbCount;
    for (UINTN i = 0; i < gModule.FvbCount; ++i) {
      if (table[i].Handle == handle) {
        target = i;
        break;
      }
    }

    // Only an interface the firmware actually handed over may be entered.
    VOID *fvb = NULL;
    if (gModule.BootServices->HandleProtocol(handle, &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, &fvb) != EFI_SUCCESS ||
        fvb == NULL) {
      continue;
    }
    // The services use the instance after ExitBootServices; an interface that
    // goes away then is of no use, and an existing entry stays as it was.
    if (!IsRuntimeMemory(AsAddress(fvb))) continue;

    if (target == gModule.FvbCount) {
      // Refused rather than written past the table's end.
      if (gModule.FvbCount >= FVB_TABLE_CAPACITY) continue;
      gModule.FvbCount = gModule.FvbCount + 1;
    }
    FvbEntry *entry = &table[target];
    entry->Handle = handle;
    entry->Fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *>(fvb);
    entry->Extension = NULL;

    VOID *extension = NULL;
    if (gModule.BootServices->HandleProtocol(handle, &FVB_EXTENSION_PROTOCOL_GUID, &extension) != EFI_SUCCESS) {
      continue;
    }
    if (extension != NULL && IsRuntimeMemory(AsAddress(extension))) {
      entry->Extension = static_cast<FvbExtensionProtocol *>(extension);
    }
  }
}

BOOLEAN IsRuntimeMemory(UINT64 Address) {
  MemoryMapCopy map;
  if (!FetchMemoryMap(&map)) return FALSE;
  UINT32 type = 0;
  UINT64 attribute = 0;
  const BOOLEAN answer =
      FindDescriptor(map, Address, &type, &attribute) && (attribute & EFI_MEMORY_RUNTIME) != 0 ? TRUE : FALSE;
  ReleaseMemoryMap(&map);
  return answer;
}

EFI_STATUS GetFvbInstance(UINTN Instance, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL **Fvb) {
  if (Instance >= gModule.FvbCount || gModule.FvbTable == NULL) return EFI_INVALID_PARAMETER;
  *Fvb = gModule.FvbTable[Instance].Fvb;
  return EFI_SUCCESS;
}

EFI_STATUS EraseFlashRange(UINTN Instance, EFI_LBA StartLba, UINTN StartOffset, EFI_LBA LastLba, UINTN LastOffset) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = NULL;
  const EFI_STATUS status = GetFvbInstance(Instance, &fvb);
  if (EFI_ERROR(status)) return status;

  FvbExtensionProtocol *extension = gModule.FvbTable[Instance].Extension;
  if (extension == NULL || extension->EraseCustomRange == NULL) return EFI_UNSUPPORTED;
  return extension->EraseCustomRange(extension, StartLba, StartOffset, LastLba, LastOffset);
}

UINT32 ConvertFvbTable() {
  FvbEntry *table = gModule.FvbTable;
  if (table == NULL || gModule.RuntimeServices == NULL || gModule.RuntimeServices->ConvertPointer == NULL) return 0;

  // The table and the interfaces are read through their physical addresses
  // throughout; those stay usable until the virtual-address-change
  // notification returns. Unfilled entries are all zero and pass unconverted.
  UINT32 lost = 0;
  for (UINTN i = 0; i < FVB_TABLE_CAPACITY; ++i) {
    FvbEntry *entry = &table[i];
    BOOLEAN kept = TRUE;
    EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = entry->Fvb;
    if (fvb != NULL) {
      VOID *slots[] = {
          &fvb->GetBlockSize, &fvb->GetPhysicalAddress, &fvb->GetAttributes, &fvb->SetAttributes, &fvb->Read,
          &fvb->Write,        &fvb->EraseBlocks,        &entry->Fvb};
      for (VOID *slot : slots) {
        if (!ConvertSlot(slot)) kept = FALSE;
      }
    }
    FvbExtensionProtocol *extension = entry->Extension;
    if (extension != NULL) {
      if (!ConvertSlot(&extension->EraseCustomRange)) kept = FALSE;
      if (!ConvertSlot(&entry->Extension)) kept = FALSE;
    }
    if (!kept) lost |= 1u << i;
  }
  return ConvertSlot(&gModule.FvbTable) ? lost : ~0u;
}

EFI_STATUS WriteFvbExact(UINTN Instance, EFI_LBA Lba, UINTN Offset, const UINT8 *Buffer, UINTN Length) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = NULL;
  EFI_STATUS status = GetFvbInstance(Instance, &fvb);
  if (EFI_ERROR(status)) return status;
  UINTN count = Length;
  status = fvb->Write(fvb, Lba, Offset, &count, const_cast<UINT8 *>(Buffer));
  if (EFI_ERROR(status)) return status;
  return count == Length ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
