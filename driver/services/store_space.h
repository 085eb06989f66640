// How much room each store has for records: the one set of numbers that
// SetVariable's fit test and QueryVariableInfo share, so that what the driver
// says it can store is exactly what it then stores.
//
// Offsets are counted from the store's first byte (its StoreHeader). Records
// lie between the header's end (STORE_HEADER_SIZE) and the store's append
// limit.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

// The offset a record appended to the store may end at, at most. MainStore:
// its header's Size, but never beyond the area itself (NvAreaLength). The
// volatile store: one byte short of its end, because the store writer never
// writes its last byte (it stays 0xFF so that no walk can run past the store).
UINT64 AppendLimit(const DriverState *State, BOOLEAN Volatile);

// Bytes of MainStore that appends made after ExitBootServices must leave
// free, kept for the firmware's own writes at the next boots. Boot-time
// writes may use them. Every runtime fit test and every runtime answer of
// QueryVariableInfo subtracts this one number.
UINT64 RuntimeReserve(const DriverState *State);

// The offset a record appended now may end at: AppendLimit, less the runtime
// reserve for MainStore after ExitBootServices (never below the header's end).
UINT64 AppendLimitNow(const DriverState *State, BOOLEAN Volatile);

// TRUE when Length more bytes fit behind LastOffset in the store now
// (AppendLimitNow). Computed in 64 bits so that no sum can wrap.
BOOLEAN AppendFits(const DriverState *State, BOOLEAN Volatile, UINT64 LastOffset, UINT64 Length);

// TRUE when MainStore may take writes in this boot: its FVB instance is known
// and its condition lets a write go ahead (MainStoreWriteAnswer: its flash
// layout still trusted, no copy of BackupArea served in its place, not
// invalidated).
BOOLEAN IsNvStoreWritable(const DriverState *State);
