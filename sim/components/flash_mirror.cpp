#include "sim/components/flash_mirror.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sim/firmware/platform.h"

namespace sim {

FlashMirror::FlashMirror(const NorFlash& flash, UINT8* bytes)
    : flash_(flash), bytes_(bytes), size_(flash.Size()), flashBase_(flash.PhysicalBase()) {
  Refill();
}

std::unique_ptr<FlashMirror> FlashMirror::Create(const NorFlash& flash) {
  Platform* platform = Platform::Current();
  if (platform == nullptr) return nullptr;
  const size_t pages = (flash.Size() + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  auto* bytes = static_cast<UINT8*>(platform->AllocatePages(EfiBootServicesData, pages));
  if (bytes == nullptr) return nullptr;
  return std::unique_ptr<FlashMirror>(new FlashMirror(flash, bytes));
}

void FlashMirror::Refill() {
  const std::vector<UINT8> image = flash_.Image();
  std::memcpy(bytes_, image.data(), image.size());
}

bool FlashMirror::MatchesFlash(EFI_PHYSICAL_ADDRESS address, UINT64 length, std::string* difference) const {
  if (address < flashBase_ || address - flashBase_ > size_ || length > size_ - (address - flashBase_)) {
    if (difference != nullptr) *difference = "the range leaves the mirrored window";
    return false;
  }
  const std::vector<UINT8> flash = flash_.Read(address, length);
  const UINT8* mirror = At(address);
  for (UINT64 i = 0; i < length; ++i) {
    if (flash[i] != mirror[i]) {
      if (difference != nullptr) {
        char text[128];
        std::snprintf(text, sizeof text, "at flash address 0x%" PRIX64 " the flash holds 0x%02X, the mirror 0x%02X",
                      address + i, flash[i], mirror[i]);
        *difference = text;
      }
      return false;
    }
  }
  return true;
}

}  // namespace sim
