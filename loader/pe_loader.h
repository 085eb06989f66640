// Loads a PE32+ EFI runtime driver into the runtime memory of the simulated
// platform the way firmware loads a runtime image:
//   - the image gets EfiRuntimeServicesCode pages of its own (the memory map
//     shows them as runtime code), zeroed, with the headers and each section's
//     file bytes copied to their RVAs;
//   - the base relocations are applied for the address the image got;
//   - each section's pages get the access its flags ask for (code readable
//     and executable, read-only data read-only, data writable), so a store
//     into code or constants faults;
//   - at SetVirtualAddressMap, once the virtual-address-change notifications
//     have run and the runtime memory has moved (the old addresses are left
//     inaccessible by the platform), the image is relocated for its new
//     address. Only a relocation slot that still holds its load-time value is
//     adjusted: a pointer the driver converted itself in a notification is
//     already right, and adjusting it again would break it.
//
// The image's memory belongs to the platform of the boot: it goes when that
// platform goes. A LoadedImage only describes it; destroying one leaves the
// memory alone (Unload returns it while the platform lives).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "loader/pe_image.h"

namespace sim {
class Platform;
}

namespace loader {

class LoadedImage {
 public:
  // Loads `file`, which ParsePeImage must accept, into `platform`. nullptr,
  // with the reason in *error and the status firmware would give in *status,
  // when the image is refused (EFI_LOAD_ERROR) or there is no room
  // (EFI_OUT_OF_RESOURCES); nothing stays allocated then.
  static std::unique_ptr<LoadedImage> Load(sim::Platform& platform, const std::vector<uint8_t>& file,
                                           std::string* error, EFI_STATUS* status = nullptr);
  ~LoadedImage();
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  // The image's entry point at its current address.
  EFI_IMAGE_ENTRY_POINT Entry() const;
  // Where the image lies now, and where it was loaded (they differ after the
  // virtual-address change).
  uint8_t* Base() const;
  uint64_t LoadAddress() const;
  size_t Pages() const;
  const PeImage& Image() const;
  // How many relocation slots the address change adjusted, and how many it
  // left alone because the driver had changed them.
  size_t SlotsAdjusted() const;
  size_t SlotsKept() const;

  // Gives the pages back to the platform, as firmware does with an image whose
  // entry point failed: from then on the image is neither executable nor
  // mapped for it. Only while the platform of the load still lives.
  void Unload();

 private:
  struct State;
  explicit LoadedImage(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The address-change rule on the bytes of an image wherever they lie now:
// every 64-bit slot at the RVAs `slots` that still holds its value in
// `load_values` (same order) gets `delta` added; the others are left as they
// are. Returns how many slots were adjusted.
size_t RelocateForAddressChange(uint8_t* image, const std::vector<uint32_t>& slots,
                                const std::vector<uint64_t>& load_values, uint64_t delta);

}  // namespace loader
