// The room in MainStore that the operating system can never take.
//
// After ExitBootServices no reclaim runs, so every runtime write appends, and
// an operating system that writes enough fills MainStore to its last byte:
// its own later updates fail, every following start-up runs a reclaim, and the
// firmware's own boot-time writes fail until something deletes the junk. A
// runtime append therefore must leave at least RUNTIME_RESERVE bytes free
// behind it. Boot-time writes may use the reserve.
//
// The size is one record of the largest size (MAX_RECORD_SIZE, 2048 bytes),
// so the firmware can always write one more variable, plus the free space
// below which the start-up reclaims MainStore (another 2048 bytes), so a store
// the operating system filled does not send every boot into a reclaim:
// 4096 bytes in all.
#pragma once

#include "driver/platform/firmware.h"
#include "driver/store/store_format.h"

inline constexpr UINT64 RUNTIME_RESERVE = MAX_RECORD_SIZE + MAX_RECORD_SIZE;
static_assert(RUNTIME_RESERVE == 4096, "the runtime reserve is stated as 4096 bytes");
