// Caller buffers that reach into the driver's own memory.
//
// A service writes its outputs into buffers the caller names and reads its
// inputs from them. A buffer that overlaps what the driver keeps for itself
// (its state record, the volatile store and the ScratchRecord behind it, the
// zero buffer, the FVB table, its module-wide items, MainStore in flash, and,
// before ExitBootServices, BackupArea and the mirror's copy of both areas)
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

// The bytes a caller's 0-terminated name occupies, its terminator included,
// counted no further than Limit bytes (a name without a terminator within
// them occupies Limit bytes). Name must not be NULL.
UINT64 CallerNameSize(const CHAR16 *Name, UINT64 Limit);

// The longest name any service looks at: a name that does not fit a record
// cannot match one or be stored.
inline constexpr UINT64 CALLER_NAME_LIMIT = 2048;
