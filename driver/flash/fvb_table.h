// The table of usable Firmware Volume Block instances. Every flash access of
// the driver names an instance by its index here, before and after
// ExitBootServices, so only instances whose interface lies in runtime memory
// are entered. Entries are appended or rewritten in place, never removed: an
// index stays valid once it is below gModule.FvbCount.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

#define FVB_TABLE_CAPACITY 16u

// Field order is fixed.
struct FvbEntry {
  EFI_HANDLE Handle;                        // never NULL in a filled entry; unique in the table
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *Fvb;  // the instance's interface on Handle; never NULL when filled
  FvbExtensionProtocol *Extension;          // the custom-range erase on Handle, or NULL when the
                                            // handle has none or it is not in runtime memory
};
static_assert(sizeof(FvbEntry) == 24, "FvbEntry layout");

// Creates the empty table (runtime pool, FVB_TABLE_CAPACITY entries, zeroed)
// and registers for FVB installations. The registration's notification runs
// once before this returns, so every instance already installed is in the
// table afterwards; later ones are entered as they are installed.
//
// Returns EFI_SUCCESS, also when no notification could be set up (the table
// then stays empty and FvbNotifyEvent is NULL), or the AllocatePool status
// when the table cannot be had (nothing else is done; FvbTableReady stays
// FALSE).
EFI_STATUS InitFvbTable();

// Notify function of FvbNotifyEvent: enters or refreshes every FVB handle the
// registration reports. Event and Context are not used.
VOID EFIAPI OnFvbInstalled(EFI_EVENT Event, VOID *Context);

// TRUE when the memory-map descriptor containing Address carries
// EFI_MEMORY_RUNTIME. FALSE when no descriptor contains it, and also when the
// map cannot be obtained. The map is fetched afresh on each call.
BOOLEAN IsRuntimeMemory(UINT64 Address);

// The instance rule every instance-indexed flash call follows: EFI_SUCCESS
// with *Fvb = the entry's interface when Instance is below FvbCount, else
// EFI_INVALID_PARAMETER and *Fvb untouched. The caller then calls the wanted
// slot with *Fvb as This.
EFI_STATUS GetFvbInstance(UINTN Instance, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL **Fvb);

// Erases every byte from (StartLba, StartOffset) through (LastLba, LastOffset),
// both inclusive, through the instance's extension; the other bytes of those
// blocks keep their contents.
//
// Returns EFI_INVALID_PARAMETER when Instance is at or beyond FvbCount,
// EFI_UNSUPPORTED when the instance has no usable extension, else the status
// of EraseCustomRange unchanged.
EFI_STATUS EraseFlashRange(UINTN Instance, EFI_LBA StartLba, UINTN StartOffset, EFI_LBA LastLba, UINTN LastOffset);

// One FVB Write through the instance rule that must program exactly Length
// bytes: a header or flags byte cut short by a part that still claims success
// is not written, so that is EFI_DEVICE_ERROR.
EFI_STATUS WriteFvbExact(UINTN Instance, EFI_LBA Lba, UINTN Offset, const UINT8 *Buffer, UINTN Length);

// At the switch to virtual addressing: converts, for each filled entry, the
// function slots of its FVB interface and then the entry's Fvb field, the
// extension's EraseCustomRange slot and then the entry's Extension field, and
// finally the FvbTable pointer itself. Handles are not converted.
//
// Returns which entries the firmware would not convert: bit i set when a
// pointer of entry i (a slot, the Fvb or Extension field) that was not NULL
// was refused, every bit set when the FvbTable pointer itself was. Such an
// entry still holds its old addresses, which fault after the switch.
UINT32 ConvertFvbTable();
