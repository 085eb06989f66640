// Caller buffers that reach into the driver's own memory.
//
// A service writes its outputs into buffers the caller names and reads its
// inputs from them. A buffer that overlaps what the driver keeps for itself
// (its state record, the volatile store and the ScratchRecord behind it, the
// zero buffer, the FVB table, its module-wide items, the interface table of
// its StoreInvalidateProtocol, BackupArea's copy while it is served in
// MainStore's place; the flash it maps: MainStore and the whole pages it made
// runtime memory, MainStore's and the volume header's, and, until the switch
// to virtual addressing, BackupArea; before ExitBootServices, the mirror's
// copy of both areas and the access-policy milestones' contexts)
// would let a caller overwrite the stores' headers, the append points or a
// record being composed, or make the driver store into read-only flash. Every
// service refuses such a call with EFI_INVALID_PARAMETER before it reads or
// writes anything else.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/platform/firmware.h"

// TRUE when [Buffer, Buffer + Size) shares a byte with the driver's memory. A
// NULL Buffer or a Size of 0 overlaps nothing; a range that would run past the
// end of the address space is taken to reach it. A buffer inside a stretch
// an earlier look found clear needs no look; a look's stretch is remembered
// in the second of gModule.ClearStretches.
BOOLEAN EFIAPI OverlapsDriverMemory(const VOID *Buffer, UINT64 Size);

// A service checks several buffers on every call, and a caller's buffers
// usually lie close together (its stack, its pool): the first check also
// gives the stretch of addresses around that buffer that holds none of the
// driver's memory, [Low, High], and a later buffer wholly inside it needs no
// look at the driver's memory at all. Empty when Low > High.
using CallerWindow = AddressStretch;

// TRUE when Buffer (not empty) lies wholly inside Window.
[[gnu::always_inline]] inline BOOLEAN InsideWindow(const CallerWindow &Window, const VOID *Buffer, UINT64 Size) {
  const UINT64 at = static_cast<UINT64>(reinterpret_cast<UINTN>(Buffer));
  return at >= Window.Low && at <= Window.High && Size - 1 <= Window.High - at ? TRUE : FALSE;
}

// The remembered stretch that Buffer lies wholly inside, one an earlier look
// found clear of the driver's memory; NULL when there is none, or Buffer is
// empty.
[[gnu::always_inline]] inline const AddressStretch *RememberedStretchHolding(const VOID *Buffer, UINT64 Size) {
  if (Buffer == NULL || Size == 0) return NULL;
  for (const AddressStretch &stretch : gModule.ClearStretches) {
    if (InsideWindow(stretch, Buffer, Size)) return &stretch;
  }
  return NULL;
}

// TRUE when Buffer (not empty) lies wholly inside a stretch an earlier look
// found clear of the driver's memory: it shares no byte with that memory.
[[gnu::always_inline]] inline BOOLEAN InsideRememberedStretch(const VOID *Buffer, UINT64 Size) {
  return RememberedStretchHolding(Buffer, Size) != NULL ? TRUE : FALSE;
}

// The look at the driver's memory behind OverlapsDriverMemoryAround: sets
// *Window as that function does and, once the services are published,
// remembers a stretch it found clear in gModule.ClearStretches[Slot].
// Both looks have the firmware's calling convention, like the services'
// entries that call them: in a host build those then keep the XMM registers
// that convention keeps without saving them on every call.
BOOLEAN EFIAPI LookAtDriverMemoryAround(const VOID *Buffer, UINT64 Size, CallerWindow *Window, UINTN Slot);

// OverlapsDriverMemory, which also sets *Window: the stretch around Buffer
// when the answer is FALSE and Buffer is not empty, else an empty one. A
// buffer wholly inside a stretch an earlier look found clear takes that
// stretch without another look: a caller's buffers mostly lie where its
// last call's did.
inline BOOLEAN OverlapsDriverMemoryAround(const VOID *Buffer, UINT64 Size, CallerWindow *Window) {
  const AddressStretch *remembered = RememberedStretchHolding(Buffer, Size);
  if (remembered == NULL) return LookAtDriverMemoryAround(Buffer, Size, Window, 0);
  *Window = *remembered;
  return FALSE;
}

// The same answer as OverlapsDriverMemory: a buffer wholly inside Window
// shares no byte with the driver's memory; any other is checked in full.
inline BOOLEAN OverlapsDriverMemoryBeside(const CallerWindow &Window, const VOID *Buffer, UINT64 Size) {
  if (Buffer == NULL || Size == 0 || InsideWindow(Window, Buffer, Size)) return FALSE;
  return OverlapsDriverMemory(Buffer, Size);
}

// TRUE when [Base, Base + Length) shares a byte with the part of the
// driver's memory that lies in RAM: its module-wide items, the interface in
// its image and everything it allocated (not the flash areas, nor the
// mirror). FALSE for Base 0 or Length 0; a range that would run past the end
// of the address space is taken to reach it. The start-up asks it of a
// FlashMirror named by the platform.
BOOLEAN OverlapsDriverRam(UINT64 Base, UINT64 Length);

// TRUE when every remembered clear stretch (empty or not) shares no byte
// with the driver's memory as it is now. A change of that memory that did
// not forget them shows here; tests look after every call.
BOOLEAN RememberedStretchesAreClear();

// The bytes a caller's 0-terminated name occupies, its terminator included,
// counted no further than Limit bytes (a name without a terminator within
// them occupies Limit bytes). Name must not be NULL.
inline UINT64 CallerNameSize(const CHAR16 *Name, UINT64 Limit) {
  const UINT64 characters = Limit / sizeof(CHAR16);
  for (UINT64 i = 0; i < characters; ++i) {
    if (Name[i] == 0) return (i + 1) * sizeof(CHAR16);
  }
  return Limit;
}

// Copies Bytes bytes from a store record to a caller's buffer, eight at a
// time, the last eight (when there are that many) where they end. The two
// never overlap: the caller's buffers were checked to lie outside the
// driver's memory, which holds both stores.
[[gnu::always_inline]] inline VOID CopyToCaller(VOID *Destination, const UINT8 *Source, UINT64 Bytes) {
  UINT8 *d = static_cast<UINT8 *>(Destination);
  if (Bytes < 8) {
    for (UINT64 i = 0; i < Bytes; ++i) d[i] = Source[i];
    return;
  }
  for (UINT64 i = 0; Bytes - i > 8; i += 8) WriteUnaligned64(d + i, ReadUnaligned64(Source + i));
  WriteUnaligned64(d + Bytes - 8, ReadUnaligned64(Source + Bytes - 8));
}

// The longest name any service looks at: a name that does not fit a record
// cannot match one or be stored.
inline constexpr UINT64 CALLER_NAME_LIMIT = 2048;
