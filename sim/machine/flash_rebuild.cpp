/*
 * Rebuilds the flash as it stood before a chosen recorded operation, then has the simulated part
 * tear that operation. Before keeps one working image and the number of operations already applied
 * to it, so requests in ascending order replay only the difference. TearInto loads that image into
 * the part, arms a cut for its next operation and issues the recorded one. DigestBytes stands
 * apart from both and reduces bytes to a pair of words.
 */
#include "sim/machine/flash_rebuild.h"

#include <algorithm>
#include <cstring>

namespace sim {

// Four lanes over the words, folded into two.
FlashDigest DigestBytes(const void* bytes, UINT64 length, FlashDigest from) {
  auto mix = [](UINT64 z) {
    z = (z ^ (z >> 33)) * 0xFF51AFD7ED558CCDULL;
    z = (z ^ (z >> 33)) * 0xC4CEB9FE1A85EC53ULL;
    return z ^ (z >> 33);
  };
  auto lane = [](UINT64 h, UINT64 w, UINT64 k) {
    h = (h ^ w) * k;
    return (h << 29) | (h >> 35);
  };
  const UINT8* p = static_cast<const UINT8*>(bytes);
  // The length enters two of the seeds because the tail word is padded with zeros: one zero byte
  // and two zero bytes both give w = 0 and differ only here.
  UINT64 h[4] = {from.first ^ length, from.second + length, from.first + 0x3C6EF372FE94F82BULL,
                 from.second ^ 0xA54FF53A5F1D36F1ULL};
  static constexpr UINT64 kOdd[4] = {0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL, 0x165667B19E3779F9ULL,
                                     0xD6E8FEB86659FD93ULL};
  UINT64 i = 0;
  for (; i + 32 <= length; i += 32) {
    UINT64 w[4];
    std::memcpy(w, p + i, sizeof w);
    for (int k = 0; k < 4; ++k) h[k] = lane(h[k], w[k], kOdd[k]);
  }
  // Fewer than 32 bytes are left. With 20 left, words of 8, 8 and 4 bytes go to lanes 0, 1 and 2.
  for (int k = 0; i < length; ++k) {
    UINT64 w = 0;
    const UINT64 n = std::min<UINT64>(8, length - i);
    std::memcpy(&w, p + i, n);
    h[k % 4] = lane(h[k % 4], w, kOdd[k % 4]);
    i += n;
  }
  const UINT64 a = mix(h[0] ^ mix(h[1])), b = mix(h[2] + mix(h[3] ^ a));
  return {a, mix(a ^ b)};
}

FlashRebuild::FlashRebuild(std::vector<UINT8> start, SharedOperations operations, EFI_PHYSICAL_ADDRESS base)
    : start_(std::move(start)), operations_(std::move(operations)), base_(base) {}

const std::vector<UINT8>& FlashRebuild::Before(UINT64 nth) {
  // A program cannot be undone, so with six operations applied a request for nth = 5, which wants
  // four, starts over. The size test catches the first call, when image_ is still empty.
  if (applied_ > nth - 1 || image_.size() != start_.size()) {
    image_ = start_;
    applied_ = 0;
  }
  for (; applied_ < nth - 1; ++applied_) {
    // Every one of these operations applied in full: no cut or device error
    // was armed when they were recorded. A program only clears bits.
    const FlashOperation& op = (*operations_)[applied_];
    UINT8* at = image_.data() + (op.Address - base_);
    if (op.Kind == FlashOperationKind::Erase) {
      std::fill(at, at + op.Length, 0xFF);
    } else {
      for (UINT64 i = 0; i < op.Length; ++i) at[i] &= op.Data[i];
    }
  }
  return image_;
}

FlashOperation FlashRebuild::TearInto(Machine& machine, const PowerCut& cut, bool forget) {
  NorFlash& flash = machine.Flash();
  const std::vector<UINT8>& before = Before(cut.Nth);
  // The part as it stood, powered, with the cut armed for its next operation.
  machine.PowerCycle();
  machine.DisarmPowerCut();
  flash.WriteRaw(flash.PhysicalBase(), before.data(), before.size());
  flash.ClearOperations();
  if (forget) {
    flash.ResetCounters();
    machine.ClearViolations();
  }
  flash.PowerUp();
  // The earlier operations are already in the image, so a cut.Nth of 7 becomes 1: the next
  // operation issued is the seventh.
  machine.ArmPowerCut(PowerCut{1, cut.Bytes, cut.Model, cut.Seed});
  const FlashOperation& op = (*operations_)[cut.Nth - 1];
  if (op.Kind == FlashOperationKind::Erase) {
    (VOID) flash.Erase(op.Address, op.Length);
  } else {
    (VOID) flash.Program(op.Address, op.Data.data(), op.Length);
  }
  machine.DisarmPowerCut();
  return flash.Operations().empty() ? FlashOperation{} : flash.Operations().back();
}

}  // namespace sim
