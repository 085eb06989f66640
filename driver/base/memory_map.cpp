#include "driver/base/memory_map.h"

#include "driver/base/mem.h"

namespace {

// Room for the descriptors that allocating the map buffer may itself add.
constexpr UINTN MEMORY_MAP_SLACK = 4096;

// Byte offsets within a memory-map descriptor, read from each descriptor's
// start since the firmware's DescriptorSize may exceed the structure we know.
constexpr UINTN DESCRIPTOR_TYPE = 0;
constexpr UINTN DESCRIPTOR_PHYSICAL_START = 8;
constexpr UINTN DESCRIPTOR_NUMBER_OF_PAGES = 24;
constexpr UINTN DESCRIPTOR_ATTRIBUTE = 32;
constexpr UINTN DESCRIPTOR_MINIMUM_SIZE = 40;
constexpr UINT32 PAGE_SHIFT = 12;

BOOLEAN IsRamType(UINT32 Type) {
  return Type != EfiReservedMemoryType && Type != EfiUnusableMemory && Type != EfiMemoryMappedIO &&
                 Type != EfiMemoryMappedIOPortSpace
             ? TRUE
             : FALSE;
}

// The first descriptor whose pages contain Address; NULL when none does. The
// half-open range [start, start + pages * 4096) is compared without forming
// its end, which could wrap for a descriptor at the top of the space.
const UINT8 *DescriptorOf(const MemoryMapCopy &Map, UINT64 Address) {
  for (UINTN at = 0; Map.Length - at >= Map.DescriptorSize; at += Map.DescriptorSize) {
    const UINT8 *descriptor = Map.Buffer + at;
    const UINT64 start = ReadUnaligned64(descriptor + DESCRIPTOR_PHYSICAL_START);
    const UINT64 pages = ReadUnaligned64(descriptor + DESCRIPTOR_NUMBER_OF_PAGES);
    if (Address >= start && ((Address - start) >> PAGE_SHIFT) < pages) return descriptor;
  }
  return NULL;
}

// The number of bytes from Address to the end of the first descriptor that
// contains it and describes RAM; 0 when none does. Saturates for a
// descriptor reaching the top of the address space.
UINT64 RamBytesFrom(const MemoryMapCopy &Map, UINT64 Address) {
  const UINT8 *descriptor = DescriptorOf(Map, Address);
  if (descriptor == NULL || !IsRamType(ReadUnaligned32(descriptor + DESCRIPTOR_TYPE))) return 0;
  const UINT64 start = ReadUnaligned64(descriptor + DESCRIPTOR_PHYSICAL_START);
  const UINT64 pages = ReadUnaligned64(descriptor + DESCRIPTOR_NUMBER_OF_PAGES);
  // A descriptor too large to count in bytes reaches the top of the space.
  if (pages > (~0ULL >> PAGE_SHIFT)) return ~0ULL - (Address - start);
  return (pages << PAGE_SHIFT) - (Address - start);
}

}  // namespace

BOOLEAN FetchMemoryMap(MemoryMapCopy *Map) {
  Map->Buffer = NULL;
  Map->Length = 0;
  Map->DescriptorSize = 0;
  EFI_BOOT_SERVICES *bs = gModule.BootServices;
  if (bs == NULL || gModule.AtRuntime) return FALSE;

  // First ask for the size only; the firmware answers EFI_BUFFER_TOO_SMALL
  // and reports what the map needs.
  EFI_MEMORY_DESCRIPTOR scratch;
  UINTN mapSize = 1;
  UINTN mapKey = 0;
  UINTN descriptorSize = 0;
  UINT32 descriptorVersion = 0;
  if (bs->GetMemoryMap(&mapSize, &scratch, &mapKey, &descriptorSize, &descriptorVersion) != EFI_BUFFER_TOO_SMALL) {
    return FALSE;
  }
  if (mapSize > ~static_cast<UINTN>(0) - MEMORY_MAP_SLACK) return FALSE;
  const UINTN bufferSize = mapSize + MEMORY_MAP_SLACK;

  VOID *buffer = NULL;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, bufferSize, &buffer)) || buffer == NULL) return FALSE;
  mapSize = bufferSize;
  if (EFI_ERROR(bs->GetMemoryMap(&mapSize, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &mapKey, &descriptorSize,
                                 &descriptorVersion)) ||
      descriptorSize < DESCRIPTOR_MINIMUM_SIZE) {
    bs->FreePool(buffer);
    return FALSE;
  }
  Map->Buffer = static_cast<UINT8 *>(buffer);
  // Never read past the bytes actually in the buffer.
  Map->Length = mapSize < bufferSize ? mapSize : bufferSize;
  Map->DescriptorSize = descriptorSize;
  return TRUE;
}

VOID ReleaseMemoryMap(MemoryMapCopy *Map) {
  if (Map->Buffer != NULL && gModule.BootServices != NULL) gModule.BootServices->FreePool(Map->Buffer);
  Map->Buffer = NULL;
  Map->Length = 0;
}

BOOLEAN FindDescriptor(const MemoryMapCopy &Map, UINT64 Address, UINT32 *Type, UINT64 *Attribute) {
  if (Map.Buffer == NULL || Map.DescriptorSize < DESCRIPTOR_MINIMUM_SIZE) return FALSE;
  const UINT8 *descriptor = DescriptorOf(Map, Address);
  if (descriptor == NULL) return FALSE;
  *Type = ReadUnaligned32(descriptor + DESCRIPTOR_TYPE);
  *Attribute = ReadUnaligned64(descriptor + DESCRIPTOR_ATTRIBUTE);
  return TRUE;
}

BOOLEAN IsRamRange(UINT64 Base, UINT64 Length) {
  if (Length == 0 || Base + Length < Base) return FALSE;
  MemoryMapCopy map;
  if (!FetchMemoryMap(&map)) return FALSE;
  // The range may run through several adjacent descriptors; each step moves
  // to the end of one, so the walk ends after at most one step a descriptor.
  UINT64 at = Base;
  const UINT64 end = Base + Length;
  BOOLEAN covered = FALSE;
  const UINTN descriptors = map.Length / map.DescriptorSize;
  for (UINTN step = 0; step <= descriptors; ++step) {
    const UINT64 room = RamBytesFrom(map, at);
    if (room == 0) break;
    if (room >= end - at) {
      covered = TRUE;
      break;
    }
    at += room;
  }
  ReleaseMemoryMap(&map);
  return covered;
}

BOOLEAN IsFlashCopy(UINT64 Copy, UINT64 Flash, UINT64 Length, UINT64 *ErasedFrom) {
  if (!IsRamRange(Copy, Length)) return FALSE;
  // A whole area, equal but for a fault: 16 bytes a step, the differences
  // of two words gathered before the one test. Beside it, the end of the
  // last step that holds a byte other than 0xFF.
  const UINT8 *copy = AsBytes(Copy);
  const UINT8 *flash = AsBytes(Flash);
  UINT64 written = 0;
  UINT64 at = 0;
  for (; Length - at >= 16; at += 16) {
    const UINT64 low = ReadUnaligned64(copy + at);
    const UINT64 high = ReadUnaligned64(copy + at + 8);
    if (((low ^ ReadUnaligned64(flash + at)) | (high ^ ReadUnaligned64(flash + at + 8))) != 0) return FALSE;
    if ((low & high) != ~0ULL) written = at + 16;
  }
  for (; at < Length; ++at) {
    if (copy[at] != flash[at]) return FALSE;
    if (copy[at] != 0xFF) written = at + 1;
  }
  // Within the last step that holds one, back to the last byte other than 0xFF.
  while (written > 0 && copy[written - 1] == 0xFF) --written;
  if (ErasedFrom != NULL) *ErasedFrom = written;
  return TRUE;
}
