// Caller buffers that reach into the driver's own memory.
//
// A service writes its outputs into buffers the caller names and reads its
// inputs from them. A buffer that overlaps what the driver keeps for itself
// (its state record, the volatile store and the ScratchRecord behind it, the
// zero buffer, the FVB table, its module-wide items, the interface table of
// its StoreInvalidateProtocol, MainStore in flash,
// BackupArea's copy while it is served in MainStore's place, and, before
// ExitBootServices, BackupArea, the mirror's copy of both areas and the
// access-policy milestones' contexts)
// would let a caller overwrite the stores' headers, the append points or a
// record being composed, or make the driver store into read-only flash. Every
// service refuses such a call with EFI_INVALID_PARAMETER before it reads or
// writes anything else.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// TRUE when [Buffer, Buffer + Size) shares a byte with the driver's memory. A
// NULL Buffer or a Size of 0 overlaps nothing; a range that would run past the
// end of the address space is taken to reach it.
BOOLEAN OverlapsDriverMemory(const VOID *Buffer, UINT64 Size);

// A service checks several buffers on every call, and a caller's buffers
// usually lie close together (its stack, its pool): the first check also
// gives the stretch of addresses around that buffer that holds none of the
// driver's memory, [Low, High], and a later buffer wholly inside it needs no
// look at the driver's memory at all. Empty when Low > High.
struct CallerWindow {
  UINT64 Low;
  UINT64 High;
};

// OverlapsDriverMemory, which also sets *Window: the stretch around Buffer
// when the answer is FALSE and Buffer is not empty, else an empty one.
BOOLEAN OverlapsDriverMemoryAround(const VOID *Buffer, UINT64 Size, CallerWindow *Window);

// The same answer as OverlapsDriverMemory: a buffer wholly inside Window
// shares no byte with the driver's memory; any other is checked in full.
inline BOOLEAN OverlapsDriverMemoryBeside(const CallerWindow &Window, const VOID *Buffer, UINT64 Size) {
  if (Buffer == NULL || Size == 0) return FALSE;
  const UINT64 at = static_cast<UINT64>(reinterpret_cast<UINTN>(Buffer));
  if (at >= Window.Low && at <= Window.High && Size - 1 <= Window.High - at) return FALSE;
  return OverlapsDriverMemory(Buffer, Size);
}

// The bytes a caller's 0-terminated name occupies, its terminator included,
// counted no further than Limit bytes (a name without a terminator within
// them occupies Limit bytes). Name must not be NULL.
UINT64 CallerNameSize(const CHAR16 *Name, UINT64 Limit);

// The longest name any service looks at: a name that does not fit a record
// cannot match one or be stored.
inline constexpr UINT64 CALLER_NAME_LIMIT = 2048;
