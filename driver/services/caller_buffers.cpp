#include "driver/services/caller_buffers.h"

#include "driver/base/mem.h"
#include "driver/flash/fvb_table.h"

namespace {

// Whether [A, A + ALength) and [B, B + BLength) share a byte; the lengths may
// be anything, no sum is formed that could wrap.
// A range at address 0 is one the driver does not hold (yet).
BOOLEAN RangesOverlap(UINT64 A, UINT64 ALength, UINT64 B, UINT64 BLength) {
  if (ALength == 0 || BLength == 0 || B == 0) return FALSE;
  if (A >= B) return A - B < BLength ? TRUE : FALSE;
  return B - A < ALength ? TRUE : FALSE;
}

}  // namespace

BOOLEAN OverlapsDriverMemory(const VOID *Buffer, UINT64 Size) {
  if (Buffer == NULL || Size == 0) return FALSE;
  const UINT64 at = AsAddress(Buffer);
  // A range past the end of the address space reaches its last byte.
  const UINT64 room = ~static_cast<UINT64>(0) - at + 1;
  const UINT64 size = room != 0 && Size > room ? room : Size;

  if (RangesOverlap(at, size, AsAddress(&gModule), sizeof(gModule))) return TRUE;
  const DriverState *state = gModule.State;
  if (state != NULL) {
    if (RangesOverlap(at, size, AsAddress(state), sizeof(DriverState))) return TRUE;
    if (RangesOverlap(at, size, AsAddress(state->VolatileBase), VOLATILE_BUFFER_SIZE)) return TRUE;
    if (RangesOverlap(at, size, state->NvBase, state->NvAreaLength)) return TRUE;
    // BackupArea and the mirror are not used after ExitBootServices, and
    // their addresses are not converted at the switch to virtual addressing.
    if (!gModule.AtRuntime) {
      if (RangesOverlap(at, size, state->BackupBase, state->NvAreaLength)) return TRUE;
      if (state->MirrorBase != 0) {
        const UINT64 toMirror = state->MirrorBase - FLASH_WINDOW_BASE;
        if (state->NvBase != 0 && RangesOverlap(at, size, state->NvBase + toMirror, state->NvAreaLength)) return TRUE;
        if (state->BackupBase != 0 && RangesOverlap(at, size, state->BackupBase + toMirror, state->NvAreaLength)) {
          return TRUE;
        }
      }
    }
  }
  if (RangesOverlap(at, size, AsAddress(gModule.ZeroBuffer), ZERO_BUFFER_SIZE)) return TRUE;
  if (RangesOverlap(at, size, AsAddress(gModule.FvbTable), FVB_TABLE_CAPACITY * sizeof(FvbEntry))) return TRUE;
  return FALSE;
}

UINT64 CallerNameSize(const CHAR16 *Name, UINT64 Limit) {
  const UINT64 characters = Limit / sizeof(CHAR16);
  for (UINT64 i = 0; i < characters; ++i) {
    if (Name[i] == 0) return (i + 1) * sizeof(CHAR16);
  }
  return Limit;
}
