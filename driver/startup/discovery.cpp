#include "driver/startup/discovery.h"

#include "driver/base/mem.h"
#include "driver/base/memory_map.h"
#include "driver/startup/runtime_layer.h"
#include "driver/flash/fvb_table.h"
#include "driver/services/caller_buffers.h"
#include "driver/flash/geometry.h"
#include "driver/upkeep/recovery.h"
#include "driver/store/area_layout.h"
#include "driver/store/store_condition.h"
#include "driver/store/store_format.h"

namespace {

UINT16 HobType(const UINT8 *Hob) { return ReadUnaligned16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobType)); }
UINT16 HobLength(const UINT8 *Hob) { return ReadUnaligned16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength)); }

// No bound known: the walk relies on the list's own end-of-list HOB.
constexpr UINT64 HOB_LIST_UNBOUNDED = ~0ULL;

// Where EfiEndOfHobList lies in the handoff HOB that opens a HOB list.
constexpr UINTN HANDOFF_END_OF_LIST_OFFSET = 48;
constexpr UINT16 HANDOFF_MINIMUM_LENGTH = HANDOFF_END_OF_LIST_OFFSET + 8;

// Where a walk of the list stops: the end-of-list HOB; a HOB whose length
// does not even cover its own header (stepping by such a length would never
// move on, or would move backwards into the HOB); or a HOB that does not lie
// wholly below Limit, the end of the list's bytes. The list is taken to end
// there.
BOOLEAN EndsWalk(const UINT8 *Hob, UINT64 Limit) {
  const UINT64 at = AsAddress(Hob);
  if (at > Limit || Limit - at < sizeof(EFI_HOB_GENERIC_HEADER)) return TRUE;
  return HobType(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST || HobLength(Hob) < sizeof(EFI_HOB_GENERIC_HEADER) ||
                 HobLength(Hob) > Limit - at
             ? TRUE
             : FALSE;
}

const UINT8 *NextGuidHobBefore(const UINT8 *Hob, UINT64 Limit) {
  const UINT8 *at = Hob;
  while (!EndsWalk(at, Limit)) {
    if (HobType(at) == EFI_HOB_TYPE_GUID_EXTENSION) return at;
    at += HobLength(at);
  }
  return Hob;
}

// The end of the bytes a HOB list occupies, from the handoff HOB that opens
// it: EfiEndOfHobList is where its end-of-list HOB lies, so nothing of the
// list lies past that HOB's header. A HOB whose length runs past the end-of-
// list HOB would otherwise send the walk over it, into whatever memory
// follows the list. A list that does not open with a handoff HOB, or whose
// handoff HOB names an end before its own, gives no bound.
UINT64 HobListLimit(const UINT8 *List) {
  if (HobType(List) != EFI_HOB_TYPE_HANDOFF || HobLength(List) < HANDOFF_MINIMUM_LENGTH) return HOB_LIST_UNBOUNDED;
  const UINT64 end = ReadUnaligned64(List + HANDOFF_END_OF_LIST_OFFSET);
  if (end < AsAddress(List) + HobLength(List) || end + sizeof(EFI_HOB_GENERIC_HEADER) < end) {
    return HOB_LIST_UNBOUNDED;
  }
  return end + sizeof(EFI_HOB_GENERIC_HEADER);
}

// The slots of gModule.MappedFlash.
constexpr UINTN MAPPED_MAIN_STORE = 0;
constexpr UINTN MAPPED_VOLUME_HEADER = 1;
static_assert(MAPPED_VOLUME_HEADER < RUNTIME_RANGE_CAPACITY, "a slot for each range the discovery maps");

// [Base, Base + Length) lies inside [Start, Start + Span), computed without
// forming any end that could wrap.
BOOLEAN RangeInside(UINT64 Base, UINT64 Length, UINT64 Start, UINT64 Span) {
  if (Base < Start) return FALSE;
  const UINT64 offset = Base - Start;
  return offset <= Span && Length <= Span - offset ? TRUE : FALSE;
}

// Gives the pages that hold [Base, Base + Length) the runtime attribute, so
// the firmware maps them for the operating system and converts them at the
// switch to virtual addressing, and keeps them in gModule.MappedFlash[Slot]:
// read-only flash the driver maps, which no caller buffer may name. Length
// is not 0 and the range does not wrap.
EFI_STATUS MakeRuntimeMemory(UINT64 Base, UINT64 Length, UINTN Slot) {
  EFI_DXE_SERVICES *dxe = gModule.DxeServices;
  if (dxe == NULL || dxe->GetMemorySpaceDescriptor == NULL || dxe->SetMemorySpaceAttributes == NULL) {
    return EFI_UNSUPPORTED;
  }
  // The whole pages from the one holding the first byte through the one
  // holding the last.
  const UINT64 alignedBase = Base & ~static_cast<UINT64>(EFI_PAGE_MASK);
  const UINT64 alignedLength = (Length + (Base & EFI_PAGE_MASK) + EFI_PAGE_MASK) & ~static_cast<UINT64>(EFI_PAGE_MASK);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
  SetMem(&descriptor, sizeof(descriptor), 0);
  if (EFI_ERROR(dxe->GetMemorySpaceDescriptor(alignedBase, &descriptor))) return EFI_UNSUPPORTED;
  // Pages that are runtime memory already stay so; nothing to give back.
  if ((descriptor.Attributes & EFI_MEMORY_RUNTIME) != 0) {
    gModule.MappedFlash[Slot].Base = alignedBase;
    gModule.MappedFlash[Slot].Length = alignedLength;
    return EFI_SUCCESS;
  }
  if (gModule.RuntimeRangeCount >= RUNTIME_RANGE_CAPACITY) return EFI_UNSUPPORTED;
  if (EFI_ERROR(
          dxe->SetMemorySpaceAttributes(alignedBase, alignedLength, descriptor.Attributes | EFI_MEMORY_RUNTIME))) {
    return EFI_UNSUPPORTED;
  }
  // Kept so that a start-up that fails later leaves the memory map as it
  // found it.
  RuntimeRange *range = &gModule.RuntimeRanges[gModule.RuntimeRangeCount++];
  range->Base = alignedBase;
  range->Length = alignedLength;
  range->Attributes = descriptor.Attributes;
  gModule.MappedFlash[Slot].Base = alignedBase;
  gModule.MappedFlash[Slot].Length = alignedLength;
  return EFI_SUCCESS;
}

// The base of the volume behind an FVB interface.
EFI_STATUS VolumeBase(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *Fvb, UINT64 *Base) {
  if (Fvb == NULL || Fvb->GetPhysicalAddress == NULL) return EFI_UNSUPPORTED;
  EFI_PHYSICAL_ADDRESS base = 0;
  const EFI_STATUS status = Fvb->GetPhysicalAddress(Fvb, &base);
  // A warning is no address either: only a plain success is trusted.
  if (status != EFI_SUCCESS) return EFI_ERROR(status) ? status : EFI_DEVICE_ERROR;
  if (base == 0) return EFI_DEVICE_ERROR;
  *Base = base;
  return EFI_SUCCESS;
}

// The 16 header bytes at Base lie in the volume of the chosen instance;
// *InVolume is then how many bytes from Base on lie in it.
BOOLEAN IsReadableHeader(const DriverState *State, UINT64 Base, UINT64 *InVolume) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = NULL;
  UINT64 volumeBase = 0;
  if (EFI_ERROR(GetFvbInstance(State->FvbInstance, &fvb)) || EFI_ERROR(VolumeBase(fvb, &volumeBase))) return FALSE;
  const VolumeGeometry volume = ReadVolumeGeometry(volumeBase);
  if (Base + STORE_HEADER_SIZE <= Base || !VolumeHolds(volume, Base) ||
      !VolumeHolds(volume, Base + STORE_HEADER_SIZE - 1)) {
    return FALSE;
  }
  // The volume holds Base, so its end lies beyond Base (saturating).
  const UINT64 end = volume.Base + volume.FvLength < volume.Base ? ~0ULL : volume.Base + volume.FvLength;
  *InVolume = end - Base;
  return TRUE;
}

// MainStore can be read without an instance to write it through when some
// firmware volume holds its first and its last byte (the positions the
// geometry found through the firmware's FVB handles) and it is a complete
// store: a healthy header without the unfinished mark.
BOOLEAN IsReadableMainStore(const DriverState *State) {
  if (State->MainStartLba == FLASH_POSITION_NONE_LBA || State->MainEndLba == FLASH_POSITION_NONE_LBA) return FALSE;
  const UINT8 *header = AsBytes(State->NvBase);
  if (ClassifyStoreHeader(header) != HeaderHealthy) return FALSE;
  return (header[offsetof(StoreHeader, Flags)] & STORE_FLAG_REWRITE_UNFINISHED) == 0 ? TRUE : FALSE;
}

}  // namespace

const VOID *NextGuidHob(const VOID *Hob) {
  if (Hob == NULL) return NULL;
  return NextGuidHobBefore(static_cast<const UINT8 *>(Hob), HOB_LIST_UNBOUNDED);
}

EFI_STATUS NextFlashMapRecordBefore(const VOID **Cursor, UINT64 Limit, const UINT8 **Record, UINTN *RecordLength) {
  return NextNamedGuidHobBefore(Cursor, Limit, &FLASH_MAP_HOB_GUID, Record, RecordLength);
}

const UINT8 *FindPlatformSetting(const EFI_GUID *Name, UINTN *Length) {
  VOID *hobList = NULL;
  if (EFI_ERROR(FindConfigurationTable(&EFI_HOB_LIST_GUID, &hobList)) || hobList == NULL) return NULL;
  const VOID *cursor = hobList;
  const UINT8 *data = NULL;
  UINTN length = 0;
  const UINT64 limit = HobListLimit(static_cast<const UINT8 *>(hobList));
  if (NextNamedGuidHobBefore(&cursor, limit, Name, &data, &length) != EFI_SUCCESS) return NULL;
  *Length = length;
  return data;
}

EFI_STATUS NextNamedGuidHobBefore(const VOID **Cursor, UINT64 Limit, const EFI_GUID *Name, const UINT8 **Record,
                                  UINTN *RecordLength) {
  if (Cursor == NULL || Record == NULL) return EFI_INVALID_PARAMETER;
  for (;;) {
    const UINT8 *at = static_cast<const UINT8 *>(*Cursor);
    if (at == NULL || EndsWalk(at, Limit)) return EFI_NOT_FOUND;
    const UINT8 *hob = NextGuidHobBefore(at, Limit);
    // The name GUID is compared only when the HOB is long enough to hold it.
    const BOOLEAN found = HobType(hob) == EFI_HOB_TYPE_GUID_EXTENSION && HobLength(hob) >= sizeof(EFI_HOB_GUID_TYPE) &&
                          GuidEquals(hob + offsetof(EFI_HOB_GUID_TYPE, Name), Name);
    // Every pass moves at least one HOB on: NextGuidHob never returns a HOB
    // that ends the walk unless it was given one, which is refused above.
    *Cursor = hob + HobLength(hob);
    if (found) {
      *Record = hob + sizeof(EFI_HOB_GUID_TYPE);
      if (RecordLength != NULL) *RecordLength = HobLength(hob) - sizeof(EFI_HOB_GUID_TYPE);
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS DiscoverFlashAreas(DriverState *State, FlashDiscovery *Discovery) {
  if (State == NULL || Discovery == NULL) return EFI_INVALID_PARAMETER;
  Discovery->MirrorCandidate = 0;
  Discovery->MirrorWindowLength = 0;

  VOID *hobList = NULL;
  EFI_STATUS status = FindConfigurationTable(&EFI_HOB_LIST_GUID, &hobList);
  if (EFI_ERROR(status)) return status;
  if (hobList == NULL) return EFI_NOT_FOUND;

  UINT8 variableEntry[FLASH_MAP_ENTRY_SIZE];
  SetMem(variableEntry, sizeof(variableEntry), 0);
  BOOLEAN haveVariables = FALSE;
  BOOLEAN haveBackup = FALSE;
  UINT64 backupBase = 0;

  const VOID *cursor = hobList;
  const UINT64 limit = HobListLimit(static_cast<const UINT8 *>(hobList));
  const UINT8 *record = NULL;
  UINTN recordLength = 0;
  while (NextFlashMapRecordBefore(&cursor, limit, &record, &recordLength) == EFI_SUCCESS) {
    // A record too short for its fields would be read beyond its HOB.
    if (recordLength < FLASH_MAP_RECORD_MIN_LENGTH) continue;
    const UINT8 *entry = record + FLASH_MAP_FIRST_ENTRY_OFFSET;

    // Whatever its type, a record describing the area at the window's base
    // tells where the platform keeps its RAM copy of the window; the last
    // such record decides, and one that carries 0 means there is none.
    if (ReadUnaligned64(entry + FLASH_MAP_ENTRY_AREA_BASE_OFFSET) == FLASH_WINDOW_BASE) {
      Discovery->MirrorCandidate = ReadUnaligned64(entry + FLASH_MAP_ENTRY_MIRROR_ADDRESS_OFFSET);
      Discovery->MirrorWindowLength = ReadUnaligned64(entry + FLASH_MAP_ENTRY_AREA_LENGTH_OFFSET);
    }

    const UINT8 areaType = record[FLASH_MAP_AREA_TYPE_OFFSET];
    if (!haveVariables && areaType == AREA_TYPE_VARIABLES) {
      // Only a one-entry description of the variable area is understood.
      if (ReadUnaligned32(record + FLASH_MAP_ENTRY_COUNT_OFFSET) != 1) return EFI_UNSUPPORTED;
      CopyMem(variableEntry, entry, FLASH_MAP_ENTRY_SIZE);
      haveVariables = TRUE;
    }
    if (!haveBackup && areaType == AREA_TYPE_BACKUP) {
      backupBase = ReadUnaligned64(entry + FLASH_MAP_ENTRY_AREA_BASE_OFFSET);
      haveBackup = TRUE;
    }
  }

  // Without either area there is nothing the driver could safely write:
  // guessing an address would erase flash that belongs to someone else.
  if (!haveVariables || !haveBackup) return EFI_NOT_FOUND;
  if ((backupBase & EFI_PAGE_MASK) == 0) backupBase += BACKUP_VOLUME_HEADER_LENGTH;

  const UINT64 base = ReadUnaligned64(variableEntry + FLASH_MAP_ENTRY_AREA_BASE_OFFSET);
  const UINT64 length = ReadUnaligned64(variableEntry + FLASH_MAP_ENTRY_AREA_LENGTH_OFFSET);
  // The store header's Size is a 32-bit count of the area's bytes, and the
  // area holds at least the header and the first byte of a record.
  if (length <= STORE_HEADER_SIZE || length > 0xFFFFFFFFull || base + length < base) return EFI_UNSUPPORTED;

  status = MakeRuntimeMemory(base, length, MAPPED_MAIN_STORE);
  if (EFI_ERROR(status)) return status;

  State->NvBase = base;
  State->NvAreaLength = length;
  State->BackupBase = backupBase;
  return EFI_SUCCESS;
}

EFI_STATUS FindStoreInstance(DriverState *State) {
  if (State == NULL || gModule.FvbTable == NULL) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < gModule.FvbCount && i < FVB_TABLE_CAPACITY; ++i) {
    UINT64 base = 0;
    if (EFI_ERROR(VolumeBase(gModule.FvbTable[i].Fvb, &base))) continue;
    const VolumeGeometry volume = ReadVolumeGeometry(base);
    if (VolumeHolds(volume, State->NvBase)) {
      // The store writer reads the volume's length and block map in its
      // header at runtime too: the header's pages must be runtime memory
      // like MainStore's, or the first runtime write after the switch to
      // virtual addressing faults where they lie on other pages.
      const EFI_STATUS status = MakeRuntimeMemory(volume.Base, volume.HeaderLength, MAPPED_VOLUME_HEADER);
      if (EFI_ERROR(status)) return status;
      State->FvbInstance = static_cast<UINT32>(i);
      State->BlockSize = volume.BlockLength;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID SetUpFlashMirror(DriverState *State, const FlashDiscovery *Discovery) {
  if (State == NULL) return;
  State->MirrorBase = 0;
  State->MirrorStore = 0;
  gModule.BackupCopyUnchecked = FALSE;
  if (Discovery == NULL || Discovery->MirrorCandidate == 0) return;
  const UINT64 window = Discovery->MirrorWindowLength;
  // A copy that would run past the top of the address space is no copy.
  if (Discovery->MirrorCandidate + window < Discovery->MirrorCandidate) return;
  // Lookups read MainStore from the mirror: it must have a copy there. The
  // store writer copies BackupArea's bytes too when the window covers them;
  // otherwise they are kept out of the mirror.
  if (!RangeInside(State->NvBase, State->NvAreaLength, FLASH_WINDOW_BASE, window)) return;
  gModule.BackupOutsideMirror =
      RangeInside(State->BackupBase, State->NvAreaLength, FLASH_WINDOW_BASE, window) ? FALSE : TRUE;
  State->MirrorBase = Discovery->MirrorCandidate;
  State->MirrorStore = Discovery->MirrorCandidate + (State->NvBase - FLASH_WINDOW_BASE);
}

EFI_STATUS CheckFlashLayout(const DriverState *State) {
  if (State == NULL) return EFI_INVALID_PARAMETER;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = NULL;
  if (EFI_ERROR(GetFvbInstance(State->FvbInstance, &fvb))) return EFI_NOT_FOUND;
  EFI_STATUS status = CheckAreaLayout(State, MainStore);
  if (EFI_ERROR(status)) return status;
  gModule.BackupReadLength = 0;
  status = CheckAreaLayout(State, BackupArea);
  // A BackupArea the driver cannot write (in a later block-map run, running
  // past the volume's end, its header across a block) does not keep the
  // driver from serving MainStore: only the writes of BackupArea (the
  // reclaim, its format) are refused, each by the same check. Its header
  // must still lie in the volume, or it could not even be read, and of an
  // area that runs on past the volume only what lies in it is read: the
  // flash behind is not the driver's, and may lie past the window.
  UINT64 inVolume = 0;
  if (status == EFI_UNSUPPORTED && IsReadableHeader(State, State->BackupBase, &inVolume)) {
    if (inVolume < State->NvAreaLength) gModule.BackupReadLength = inVolume;
    return EFI_SUCCESS;
  }
  return status;
}

EFI_STATUS RecoverFlashAreas() {
  const EFI_STATUS recovered = CheckAndRecoverStores();
  if (!EFI_ERROR(recovered)) return EFI_SUCCESS;
  // MainStore could not be rebuilt from BackupArea, the only complete copy:
  // that copy is kept for the next start-up, and this one goes on with its
  // variables, read-only. Formatting would lose every one of them; without
  // the copy to serve them from, the start-up fails instead of answering
  // success for a store it could not bring up.
  if (!MainStoreRecordsServed()) return BackupAreaCopy() != NULL ? EFI_SUCCESS : recovered;
  // Neither area could be brought back: start on two empty stores rather
  // than on records that cannot be trusted.
  EFI_STATUS status = FormatStore(BackupArea, STORE_FLAGS_IDLE);
  if (!EFI_ERROR(status)) status = FormatStore(MainStore, STORE_FLAGS_IDLE);
  return EFI_ERROR(status) ? status : EFI_SUCCESS;
}

VOID VerifyFlashMirror(DriverState *State) {
  if (State == NULL || State->MirrorBase == 0) return;
  // Memory the driver holds is no copy the platform keeps, even where it
  // reads as flash does (an erased MainStore reads as the erased body of the
  // volatile buffer): the mirror's updates would overwrite the driver's own
  // stores, and their writes the mirror. BackupArea's copy counts when the
  // mirror is to hold it.
  const BOOLEAN holdsBackup = !gModule.BackupOutsideMirror && State->BackupBase != 0 ? TRUE : FALSE;
  UINT64 erasedFrom = 0;
  if (OverlapsDriverRam(State->MirrorStore, State->NvAreaLength) ||
      (holdsBackup &&
       OverlapsDriverRam(State->MirrorBase + (State->BackupBase - FLASH_WINDOW_BASE), State->NvAreaLength)) ||
      !IsFlashCopy(State->MirrorStore, State->NvBase, State->NvAreaLength, &erasedFrom)) {
    State->MirrorBase = 0;
    State->MirrorStore = 0;
    return;
  }
  gModule.MainErasedFrom = erasedFrom <= 0xFFFFFFFFu ? static_cast<UINT32>(erasedFrom) : 0;
  if (gModule.BackupOutsideMirror) return;
  // BackupArea's bytes are copied into the mirror only where it holds them:
  // an area the driver cannot write need not be there, and may not even be
  // readable to the end.
  if (CheckAreaLayout(State, BackupArea) != EFI_SUCCESS) {
    gModule.BackupOutsideMirror = TRUE;
    return;
  }
  // The driver reads BackupArea in flash only, so its copy matters first
  // when BackupArea changes: it is compared with flash right before that
  // (CheckBackupCopy), and until then nothing is written into it. A start-up
  // that leaves BackupArea alone, as most do, never reads it.
  gModule.BackupCopyUnchecked = TRUE;
}

EFI_STATUS PrepareFlashAreas(DriverState *State, const FlashDiscovery *Discovery) {
  if (State == NULL || Discovery == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = FindStoreInstance(State);
  if (status == EFI_NOT_FOUND) {
    // No FVB instance in runtime memory holds MainStore: that is no failure.
    // The driver starts with MainStore read-only: its records are served
    // when it lies in a firmware volume and is a complete store, and every
    // write to it is refused (FvbInstance names no instance).
    SetUpFlashMirror(State, Discovery);
    ComputeFlashRanges();
    if (IsReadableMainStore(State)) {
      VerifyFlashMirror(State);
    } else {
      // A store that is not served needs no copy.
      NoteMainStoreAbsent();
      State->MirrorBase = 0;
      State->MirrorStore = 0;
    }
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) return status;
  SetUpFlashMirror(State, Discovery);
  ComputeFlashRanges();
  status = CheckFlashLayout(State);
  if (EFI_ERROR(status)) return status;
  // Only now is MainStore known to lie wholly in the volume, readable for
  // the comparison with its copy.
  VerifyFlashMirror(State);
  return RecoverFlashAreas();
}

VOID ReleaseRuntimeMemory() {
  for (AddressRange &mapped : gModule.MappedFlash) {
    mapped.Base = 0;
    mapped.Length = 0;
  }
  EFI_DXE_SERVICES *dxe = gModule.DxeServices;
  while (gModule.RuntimeRangeCount > 0) {
    const RuntimeRange *range = &gModule.RuntimeRanges[--gModule.RuntimeRangeCount];
    if (dxe != NULL && dxe->SetMemorySpaceAttributes != NULL) {
      (VOID) dxe->SetMemorySpaceAttributes(range->Base, range->Length, range->Attributes);
    }
  }
}
