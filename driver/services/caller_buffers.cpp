#include "driver/services/caller_buffers.h"

#include "driver/base/mem.h"
#include "driver/flash/fvb_table.h"
#include "driver/services/authenticated_write.h"
#include "driver/services/store_invalidate.h"
#include "driver/store/store_condition.h"

namespace {

// The stretch around one caller buffer, [First, Last], that holds none of the
// driver's memory, narrowed region by region: a region of the driver lies
// wholly below the buffer, wholly above it, or shares a byte with it.
struct Narrowing {
  UINT64 First;
  UINT64 Last;
  UINT64 Low;
  UINT64 High;
  BOOLEAN Overlaps;
};

// Narrows by the region [Base, Last].
inline VOID NarrowTo(Narrowing *N, UINT64 Base, UINT64 Last) {
  const BOOLEAN below = Last < N->First;
  const BOOLEAN above = Base > N->Last;
  if (below && Last + 1 > N->Low) N->Low = Last + 1;
  if (above && Base - 1 < N->High) N->High = Base - 1;
  N->Overlaps |= !below && !above;
}

// Narrows by [Base, Base + Length); a region at address 0 is one the driver
// does not hold (yet), and one that would run past the end of the address
// space reaches its last byte.
inline VOID Narrow(Narrowing *N, UINT64 Base, UINT64 Length) {
  if (Base == 0 || Length == 0) return;
  NarrowTo(N, Base, Length - 1 > ~static_cast<UINT64>(0) - Base ? ~static_cast<UINT64>(0) : Base + Length - 1);
}

// Narrows by an object of the driver's own of Length bytes (not 0) at Object:
// an object in memory never runs past the end of the address space.
inline VOID NarrowByObject(Narrowing *N, const VOID *Object, UINT64 Length) {
  if (Object == NULL) return;
  NarrowTo(N, AsAddress(Object), AsAddress(Object) + (Length - 1));
}

// Narrows by the memory the driver holds in RAM now: its module-wide items,
// what it allocated and the interface in its image.
inline VOID NarrowByDriverRam(Narrowing *N) {
  NarrowByObject(N, &gModule, sizeof(gModule));
  const DriverState *state = gModule.State;
  if (state != NULL) {
    NarrowByObject(N, state, sizeof(DriverState));
    NarrowByObject(N, state->VolatileBase, VOLATILE_BUFFER_SIZE);
    // BackupArea's copy, read in MainStore's place after a failed restore or
    // rewrite: a caller's output landing in it would change the variables
    // served for the rest of the boot.
    if (state->NvAreaLength != 0) NarrowByObject(N, BackupAreaCopy(), state->NvAreaLength);
  }
  // The milestone events' contexts (boot-services pool, gone with
  // ExitBootServices): each names the record its event ORs a phase bit into,
  // so a caller's output there would send that write wherever the caller
  // chose.
  if (!gModule.AtRuntime) {
    NarrowByObject(N, gModule.PolicyLockContext, sizeof(PolicyPhaseContext));
    NarrowByObject(N, gModule.PolicyExitContext, sizeof(PolicyPhaseContext));
  }
  NarrowByObject(N, gModule.ZeroBuffer, ZERO_BUFFER_SIZE);
  // The crypto arena and the work buffer of authenticated writes: a caller's
  // output there would change what a check trusts, or a value being stored.
  NarrowByObject(N, gModule.AuthenticationReserve, AUTHENTICATION_RESERVE_SIZE);
  NarrowByObject(N, gModule.FvbTable, FVB_TABLE_CAPACITY * sizeof(FvbEntry));
  // The interface every caller of InvalidateStore goes through, at its
  // address in the image as it is mapped now: an output there would send
  // those calls wherever the caller chose, or fault where the image is
  // read-only.
  NarrowByObject(N, StoreInvalidateInterface(), sizeof(StoreInvalidateProtocol));
}

// Narrows by every stretch of memory the driver keeps for itself now.
inline VOID NarrowByDriverMemory(Narrowing *N) {
  NarrowByDriverRam(N);
  // The flash the driver reads in place is mapped read-only: a caller's
  // output there would be a store into flash. MainStore, and the whole pages
  // the driver had made runtime memory (MainStore's and the volume header's,
  // which the store writer reads at runtime too).
  for (const AddressRange &mapped : gModule.MappedFlash) Narrow(N, mapped.Base, mapped.Length);
  const DriverState *state = gModule.State;
  if (state == NULL) return;
  Narrow(N, state->NvBase, state->NvAreaLength);
  // BackupArea stays mapped at its physical address until the switch to
  // virtual addressing, which does not convert its address.
  if (!gModule.VirtualAddressing) Narrow(N, state->BackupBase, state->NvAreaLength);
  // The mirror is not used after ExitBootServices, and its address is not
  // converted at the switch to virtual addressing.
  if (!gModule.AtRuntime && state->MirrorBase != 0) {
    const UINT64 toMirror = state->MirrorBase - FLASH_WINDOW_BASE;
    if (state->NvBase != 0) Narrow(N, state->NvBase + toMirror, state->NvAreaLength);
    if (state->BackupBase != 0) Narrow(N, state->BackupBase + toMirror, state->NvAreaLength);
  }
}

// The last byte of a caller's buffer of Size (not 0) bytes at At (not 0); a
// range past the end of the address space reaches its last byte.
inline UINT64 LastByte(UINT64 At, UINT64 Size) {
  return Size - 1 > ~static_cast<UINT64>(0) - At ? ~static_cast<UINT64>(0) : At + Size - 1;
}

}  // namespace

BOOLEAN EFIAPI OverlapsDriverMemory(const VOID *Buffer, UINT64 Size) {
  if (InsideRememberedStretch(Buffer, Size)) return FALSE;
  CallerWindow window;
  return LookAtDriverMemoryAround(Buffer, Size, &window, 1);
}

BOOLEAN EFIAPI LookAtDriverMemoryAround(const VOID *Buffer, UINT64 Size, CallerWindow *Window, UINTN Slot) {
  // Empty until a buffer has been checked.
  Window->Low = 1;
  Window->High = 0;
  if (Buffer == NULL || Size == 0) return FALSE;
  const UINT64 first = AsAddress(Buffer);
  const UINT64 last = LastByte(first, Size);

  Narrowing n = {first, last, 0, ~static_cast<UINT64>(0), FALSE};
  NarrowByDriverMemory(&n);
  if (n.Overlaps) return TRUE;
  Window->Low = n.Low;
  Window->High = n.High;
  // Before the services are published the start-up is still laying the
  // driver's memory out, and nothing forgets a stretch that memory grows
  // into.
  if (gModule.ServicesPublished) gModule.ClearStretches[Slot] = *Window;
  return FALSE;
}

BOOLEAN OverlapsDriverRam(UINT64 Base, UINT64 Length) {
  if (Base == 0 || Length == 0) return FALSE;
  Narrowing n = {Base, LastByte(Base, Length), 0, ~static_cast<UINT64>(0), FALSE};
  NarrowByDriverRam(&n);
  return n.Overlaps;
}

BOOLEAN RememberedStretchesAreClear() {
  for (const AddressStretch &stretch : gModule.ClearStretches) {
    if (stretch.Low > stretch.High) continue;
    Narrowing n = {stretch.Low, stretch.High, 0, ~static_cast<UINT64>(0), FALSE};
    NarrowByDriverMemory(&n);
    if (n.Overlaps) return FALSE;
  }
  return TRUE;
}
