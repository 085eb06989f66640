// A power cut's flash built from a run's recorded operations, instead of the
// run replayed up to the cut. The boot after a cut starts from the flash
// alone (the driver's memory, the FlashMirror and the platform's providers
// are built anew), so a cut in the nth operation of a run needs only the
// flash as it stood before that operation, and the operation torn there as
// the part tears it. A run that had no cut or device error armed recorded
// every operation whole; applying operations 1 to n-1 to the flash the run
// started from gives that state, and the part itself then applies operation
// n with the power failing in it, under the cut's model and seed.
//
// What this does not run is the rest of the call the power failed in, whose
// flash operations all fail and change nothing. The power-loss harness and
// `varstore sweep` both build their cuts this way.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/machine/machine.h"
#include "sim/flash/nor_flash.h"

namespace sim {

// A 128-bit digest of a flash window (or any bytes). Two flash states of the
// same digest are taken to be the same: a state checked once is known again
// by it.
using FlashDigest = std::pair<UINT64, UINT64>;
inline constexpr FlashDigest kDigestStart{0x6A09E667F3BCC908ULL, 0xBB67AE8584CAA73BULL};
// The digest of `length` bytes, continuing `from` (so that a sequence of pieces
// digests as one).
FlashDigest DigestBytes(const void* bytes, UINT64 length, FlashDigest from = kDigestStart);

using SharedOperations = std::shared_ptr<const std::vector<FlashOperation>>;

// A flash image built operation by operation from the one a run started
// from. Moving forward applies the operations between; moving back starts
// again from the first image, so a sweep that cuts the operations in order
// applies each once.
class FlashRebuild {
 public:
  FlashRebuild() = default;
  // start: the whole flash window as the run began (NorFlash::Image());
  // operations: the run's, recorded whole; base: the window's physical base.
  FlashRebuild(std::vector<UINT8> start, SharedOperations operations, EFI_PHYSICAL_ADDRESS base);

  bool Ready() const { return operations_ != nullptr; }
  const std::vector<UINT8>& Start() const { return start_; }
  const SharedOperations& Operations() const { return operations_; }

  // The flash with operations 1 to nth - 1 applied in full.
  const std::vector<UINT8>& Before(UINT64 nth);

  // The machine's part powered, no boot running and no cut armed, holding
  // Before(cut.Nth); then operation cut.Nth applied by the part with the
  // power failing in it as `cut` says (its Bytes, Model and Seed). Returns
  // the part's record of that operation; the part is left as the cut left
  // it, without power, its log holding that one operation. forget: also
  // clears the part's counters and the machine's violations first, for a
  // caller that checks each cut on its own. cut.Nth must be 1 to the number
  // of operations.
  FlashOperation TearInto(Machine& machine, const PowerCut& cut, bool forget = false);

 private:
  std::vector<UINT8> start_;
  SharedOperations operations_;
  EFI_PHYSICAL_ADDRESS base_ = 0;
  std::vector<UINT8> image_;
  UINT64 applied_ = 0;
};

}  // namespace sim
