// The one record every service and every flash operation works on, and the
// module-wide items that live beside it.
#pragma once

#include "driver/platform/firmware.h"

#define VOLATILE_STORE_SIZE 0x10000u
#define SCRATCH_RECORD_SIZE 0x1000u
#define VOLATILE_BUFFER_SIZE (VOLATILE_STORE_SIZE + SCRATCH_RECORD_SIZE)
#define ZERO_BUFFER_SIZE 2048u
#define POLICY_TABLE_SIZE 64u

// Field order is fixed: the image and the host build see the same record.
struct DriverState {
  UINT8 *VolatileBase;        // VolatileStore header; the ScratchRecord follows the store
  UINT64 NvBase;              // flash address of MainStore's header
  DriverState *Self;          // the record's own address
  UINT64 VolatileLastOffset;  // append point of the volatile store, from VolatileBase
  UINT64 NvLastOffset;        // append point of MainStore, from NvBase
  UINT32 FvbInstance;         // index into FvbTable of the instance holding both flash areas
  UINT64 BlockSize;           // BlockMap[0].Length of that volume
  UINT64 NvAreaLength;        // length of MainStore; BackupArea is taken to be as long
  UINT64 MirrorBase;          // RAM copy of FLASH_WINDOW_BASE, or 0 without a FlashMirror
  UINT64 MirrorStore;         // RAM copy of NvBase inside the mirror, or 0
  UINT64 BackupBase;          // flash address of BackupArea's header
  UINT64 MainStartLba;
  UINT64 MainStartOffset;
  UINT64 MainEndLba;
  UINT64 MainEndOffset;
  UINT64 BackupStartLba;
  UINT64 BackupStartOffset;
  UINT64 BackupEndLba;
  UINT64 BackupEndOffset;
  UINT32 PolicyPhase;                    // PHASE_LOCKED / PHASE_RUNTIME bits
  UINT8 PolicyTable[POLICY_TABLE_SIZE];  // Count, then up to three entries
};

struct FvbEntry;

// What each access-policy milestone event is given (boot-services pool, made
// by the start-up's policy setup). Field order is fixed.
struct PolicyPhaseContext {
  UINT32 PhaseBit;     // PHASE_LOCKED or PHASE_RUNTIME
  DriverState *Owner;  // the record whose PolicyPhase gains the bit
  EFI_EVENT Event;     // the event created for this context (NULL when there is none)
};

// A range of memory space the start-up made runtime memory, and the
// attributes it had before.
struct RuntimeRange {
  UINT64 Base;
  UINT64 Length;
  UINT64 Attributes;
};
#define RUNTIME_RANGE_CAPACITY 2u

// A range of addresses [Base, Base + Length); none when Length is 0.
struct AddressRange {
  UINT64 Base;
  UINT64 Length;
};

// The addresses [Low, High]; empty when Low > High.
struct AddressStretch {
  UINT64 Low;
  UINT64 High;
};

// MainStore's condition in this boot, the stores' generation and the note
// that every live record is its variable's only live copy. Only
// driver/store/store_condition writes them, through named transitions that
// keep them consistent, and the rest of the driver asks its questions
// (store_condition.h gives the meaning of each field); `make test` fails
// when any other file names this record. All zero, as in a freshly loaded
// image: MainStore served and written, generation 0, nothing noted.
struct StoreConditionRecord {
  UINT8 Main;           // a MainStoreCondition
  BOOLEAN Invalidated;  // InvalidateStore left MainStore reading invalidated
  UINT8 *BackupCopy;    // BackupArea's copy in runtime pool, while it is served
  UINT32 Generation;
  BOOLEAN SingleLiveCopies;
  BOOLEAN SingleLiveCopiesChecked;
  UINT32 SingleLiveCopiesAt;
};

// The platform's Secure Boot mode beyond what the key databases say, and its
// setting. Only driver/services/secure_boot_modes writes them (through named
// transitions); all zero, as in a freshly loaded image: the platform enforces
// Secure Boot, and neither Audit Mode nor Deployed Mode was entered.
struct SecureBootRecord {
  BOOLEAN NotEnforced;   // the platform's setting says it does not enforce Secure Boot
  BOOLEAN Absent;        // the platform's setting says it has no Secure Boot at all
  BOOLEAN AuditMode;     // entered by a write of AuditMode in this boot; left when PK is enrolled
  BOOLEAN DeployedMode;  // entered by a write of DeployedMode, or by enrolling PK in Audit Mode
};

// Every module-wide item of the driver. A freshly loaded image has all of them
// zero; keeping them in one record lets the host build, which links the driver
// once for many simulated boots, start each boot from that state.
struct ModuleGlobals {
  // Core.
  DriverState *State;                        // how every entry finds the record
  UINT8 *ZeroBuffer;                         // ZERO_BUFFER_SIZE zero bytes, source of zero-fills
  FORWARDING_VARIABLE_PROTOCOL *Forwarding;  // serves FORWARDED_VENDOR_GUID

  // Runtime layer.
  BOOLEAN RuntimeLayerReady;
  BOOLEAN AtRuntime;  // set at ExitBootServices, never cleared
  // Set when ExitBootServices begins, before any of its notifications runs
  // (and at the latest with AtRuntime); never cleared. From then on no
  // reclaim runs.
  BOOLEAN ExitBootServicesBegun;
  // Set at the switch to virtual addressing, never cleared.
  BOOLEAN VirtualAddressing;
  EFI_EVENT BeforeExitEvent;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_DXE_SERVICES *DxeServices;
  EFI_EVENT ExitEvent;
  EFI_EVENT VirtualEvent;

  // FVB instance table.
  FvbEntry *FvbTable;
  UINTN FvbCount;
  BOOLEAN FvbTableReady;
  EFI_EVENT FvbNotifyEvent;
  VOID *FvbRegistration;

  // Flash store: MainStore's condition in this boot, the stores' generation
  // and the note of single live copies (StoreConditionRecord).
  StoreConditionRecord StoreCondition;
  // Set at start-up when BackupArea's header lies in MainStore's volume but
  // the area runs on past the volume's end (an area the driver serves but
  // never writes): how many of its bytes, from its header on, lie in the
  // volume. The flash behind them is not the driver's, and past the flash
  // window there is none: BackupArea's served copy ends there. 0 when the
  // whole area lies in the volume.
  UINT64 BackupReadLength;

  // Set at start-up when the FlashMirror's window does not cover BackupArea:
  // the mirror still serves MainStore, and BackupArea's bytes are never
  // copied into it (their copy would land past the mirror's end).
  BOOLEAN BackupOutsideMirror;
  // Set at start-up while BackupArea's copy in the mirror has not yet been
  // compared with flash: CheckBackupCopy compares it right before the first
  // change to BackupArea, and until then none of its bytes are copied in.
  BOOLEAN BackupCopyUnchecked;
  // Found by the start-up's check of MainStore's copy in the mirror against
  // flash: the offset from which every byte of MainStore reads 0xFF, so that
  // the Free Check need not read the free space a second time. 0 when not
  // known: every change of the mirror (UpdateFlashMirror, which follows every
  // change of MainStore) clears it, and so does the Free Check that uses it.
  UINT32 MainErasedFrom;

  // Access policy: the contexts of the two milestone events (boot-services
  // pool), kept so that a start-up failing after "Policy Setup" can close the
  // events and free them. NULL when no milestone is armed.
  PolicyPhaseContext *PolicyLockContext;
  PolicyPhaseContext *PolicyExitContext;

  // Listing. The record GetNextVariableName answered last, in which store,
  // and when (at which StoreCondition.Generation). The views MainStore is read in (flash, the mirror's copy,
  // BackupArea's served copy) never share an address, so a record inside the span of the view in use now was read in
  // that view.
  BOOLEAN ListedInVolatile;
  BOOLEAN ListedAtRuntime;
  UINT32 ListedGeneration;
  const UINT8 *ListedRecord;

  // Services: stretches of addresses, each found by a check of a caller
  // buffer to hold none of the driver's memory, kept from call to call once
  // the services are published (caller_buffers.h): the first for the first
  // buffer a call checks, the second for a later one that lies elsewhere
  // (a name in the caller's image beside buffers on its stack).
  // ForgetClearStretches empties them wherever the driver's memory may grow
  // or move: a start-up, BackupArea's copy served, ExitBootServices, the
  // switch to virtual addressing.
  AddressStretch ClearStretches[2];

  // Flash area discovery: the ranges it gave EFI_MEMORY_RUNTIME (MainStore's
  // pages, the volume header's), undone when the start-up fails.
  RuntimeRange RuntimeRanges[RUNTIME_RANGE_CAPACITY];
  UINT32 RuntimeRangeCount;
  // The flash pages the discovery asked to be runtime memory (MainStore's,
  // the volume header's), whether it changed their attribute or found it
  // set: the firmware maps them for the operating system, read-only, and
  // the driver reads them in place. Their bases are converted at the switch
  // to virtual addressing; one the firmware will not convert is dropped.
  AddressRange MappedFlash[RUNTIME_RANGE_CAPACITY];

  // Secure Boot: the mode and the platform's setting (SecureBootRecord).
  SecureBootRecord SecureBoot;
  // What an authenticated write works in, reserved at start-up in runtime
  // pool (authenticated_write.h): the crypto arena and a work buffer for the
  // value it assembles. NULL when the reserve could not be had, or its
  // address was lost at the switch to virtual addressing: authenticated
  // writes then answer EFI_OUT_OF_RESOURCES.
  UINT8 *AuthenticationReserve;

  // Services: TRUE while a service call is in progress (service_guard.h).
  BOOLEAN InService;
  // Set when DriverEntry publishes the services, once the driver's memory
  // is all in place; cleared at every start-up.
  BOOLEAN ServicesPublished;
  // Set at the switch to virtual addressing when the firmware would not
  // convert a pointer every service goes through (the state record, its
  // stores, the zero buffer, BackupArea's served copy): the old address
  // faults from then on, so every service answers EFI_DEVICE_ERROR instead.
  BOOLEAN RuntimePointersLost;
};

extern ModuleGlobals gModule;

// Empties the remembered stretches clear of the driver's memory: the next
// buffer check looks at that memory again.
inline VOID ForgetClearStretches() {
  for (AddressStretch &stretch : gModule.ClearStretches) {
    stretch.Low = 1;
    stretch.High = 0;
  }
}

// Puts every module-wide item back to its load-time value (all zero).
VOID ResetDriverImage();
