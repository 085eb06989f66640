// The FlashMirror: a RAM copy of the whole flash window that the platform
// keeps for the boot, so reads before ExitBootServices need not touch the
// slow part. It lives in boot-services memory (nothing may use it after
// ExitBootServices), is filled from the flash when the boot starts, and its
// address is what a flash-map record's MirrorAddress carries.
//
// The device never updates the mirror: keeping it in step with what is
// programmed is the driver's job, and MatchesFlash() is how a test checks it.
#pragma once

#include <memory>
#include <string>

#include "driver/platform/firmware.h"
#include "sim/flash/nor_flash.h"

namespace sim {

class FlashMirror {
 public:
  // Allocates the copy from the current Platform's boot-services pages and
  // fills it from `flash`. nullptr without a Platform or when the memory is
  // exhausted.
  static std::unique_ptr<FlashMirror> Create(const NorFlash& flash);
  // The pages stay with the Platform, which releases all its memory itself.
  ~FlashMirror() = default;
  FlashMirror(const FlashMirror&) = delete;
  FlashMirror& operator=(const FlashMirror&) = delete;

  // The mirror's first byte copies the window's first byte.
  UINT8* Bytes() const { return bytes_; }
  EFI_PHYSICAL_ADDRESS Address() const { return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(bytes_); }
  UINT64 Size() const { return size_; }
  // The mirror byte that copies physical flash address `flashAddress`.
  UINT8* At(EFI_PHYSICAL_ADDRESS flashAddress) const { return bytes_ + (flashAddress - flashBase_); }

  // Copies the whole window into the mirror again.
  void Refill();
  // Whether mirror and flash hold the same bytes over [address, address +
  // length) (physical flash addresses); if not, *difference says where the
  // first one differs and how.
  bool MatchesFlash(EFI_PHYSICAL_ADDRESS address, UINT64 length, std::string* difference = nullptr) const;

 private:
  FlashMirror(const NorFlash& flash, UINT8* bytes);

  const NorFlash& flash_;
  UINT8* bytes_;
  UINT64 size_;
  EFI_PHYSICAL_ADDRESS flashBase_;
};

}  // namespace sim
