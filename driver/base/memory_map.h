// The firmware's memory map, fetched afresh for each question: which ranges
// are runtime memory (the FVB table enters only instances there) and which
// are RAM the driver may read and write (the FlashMirror a flash-map record
// names must be one). Before ExitBootServices only.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// A copy of the memory map in boot-services pool: Length bytes of
// descriptors, DescriptorSize bytes apart (the firmware's size, which may
// exceed the structure we know). Buffer is NULL when no map could be had.
struct MemoryMapCopy {
  UINT8 *Buffer;
  UINTN Length;
  UINTN DescriptorSize;
};

// Fetches the map: first its size, then the map into a buffer with room for
// the descriptors the allocation itself may add. FALSE (Map->Buffer NULL)
// when the firmware answers otherwise than the protocol says, the buffer
// cannot be had, or the descriptors are smaller than the fields read.
BOOLEAN FetchMemoryMap(MemoryMapCopy *Map);
// Gives the buffer back; nothing to do for a map that was not had.
VOID ReleaseMemoryMap(MemoryMapCopy *Map);

// The attributes of the first descriptor of Map that contains Address (a
// half-open range of whole pages), in *Attribute, and its type in *Type.
// FALSE when none contains it.
BOOLEAN FindDescriptor(const MemoryMapCopy &Map, UINT64 Address, UINT32 *Type, UINT64 *Attribute);

// TRUE when every byte of [Base, Base + Length) lies in descriptors of the
// firmware's map that describe RAM: any type but reserved, unusable and
// memory-mapped I/O (the flash window among it) memory. FALSE for a range
// that wraps, for an empty one and when the map cannot be had.
BOOLEAN IsRamRange(UINT64 Base, UINT64 Length);

// TRUE when the Length bytes at Copy are a copy of the flash bytes at Flash:
// RAM by IsRamRange (reading an address nothing backs faults, and writing
// the flash window itself stores into flash), holding exactly what flash
// holds. Flash must be readable for Length bytes. When it is a copy and
// ErasedFrom is not NULL, *ErasedFrom is the offset from which every byte
// to Length reads 0xFF (Length when the last byte does not), found in the
// same pass: an area's free space need not be read again.
BOOLEAN IsFlashCopy(UINT64 Copy, UINT64 Flash, UINT64 Length, UINT64 *ErasedFrom);
