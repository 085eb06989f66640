#include "loader/pe_loader.h"

#include <sys/mman.h>

#include <cstring>

#include "sim/firmware/memory.h"
#include "sim/firmware/platform.h"
#include "sim/firmware/virtual_address_switch.h"
#include "sim/base/hex_number.h"

namespace loader {

namespace {

// Rounds up to whole pages: with a page size of 4096, 0x1001 becomes 0x2000, while 0 and exact
// multiples stay as they are.
uint64_t PageRound(uint64_t value) { return (value + IMAGE_PAGE_SIZE - 1) / IMAGE_PAGE_SIZE * IMAGE_PAGE_SIZE; }

// Copies byte by byte because a relocation slot may lie at an unaligned address, where a direct
// 64-bit load would be undefined behaviour.
uint64_t ReadSlot(const uint8_t* at) {
  uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void WriteSlot(uint8_t* at, uint64_t value) { std::memcpy(at, &value, sizeof value); }

// Each flag adds its own right, so a section with none of the three ends up inaccessible.
int ProtectionOf(const PeSection& s) {
  int protection = PROT_NONE;
  if (s.Characteristics & IMAGE_SCN_MEM_READ) protection |= PROT_READ;
  if (s.Writable()) protection |= PROT_WRITE;
  if (s.Executable()) protection |= PROT_EXEC;
  return protection;
}

}  // namespace

struct LoadedImage::State {
  sim::Platform* platform = nullptr;
  PeImage image;
  uint8_t* base = nullptr;    // where the image lies now
  uint64_t load_address = 0;  // where it was loaded
  size_t pages = 0;
  std::vector<uint64_t> load_values;  // each DIR64 slot as the load left it
  size_t adjusted = 0;
  size_t kept = 0;
  bool unloaded = false;

  sim::MemoryManager& Memory() const { return platform->Memory(); }
  size_t Bytes() const { return pages * IMAGE_PAGE_SIZE; }

  // Page protections by section; the headers and any page no section covers
  // stay readable only.
  bool Protect(std::string* error) {
    // The whole image is set first and the sections after it, since a later call overrides an
    // earlier one on the same pages.
    if (!Memory().SetProtection(base, Bytes(), PROT_READ)) {
      *error = "cannot protect the image's pages at " + sim::HexNumber(reinterpret_cast<uintptr_t>(base));
      return false;
    }
    // The first failure stops the loop, leaving later sections readable only.
    for (const PeSection& s : image.Sections) {
      if (!Memory().SetProtection(base + s.VirtualAddress, PageRound(s.MappedSize), ProtectionOf(s))) {
        *error = "cannot give section \"" + s.Name + "\" its protection";
        return false;
      }
    }
    return true;
  }

  // SetVirtualAddressMap, after everything has moved: the image's bytes are
  // now at the new address of its region, and the old one is inaccessible.
  void OnAddressChange() {
    if (unloaded) return;
    auto* moved = reinterpret_cast<uint8_t*>(
        static_cast<uintptr_t>(platform->VirtualAddressOf(reinterpret_cast<uintptr_t>(base))));
    // The image did not move, so its slots are right already and both counters stay 0.
    if (moved == base) return;
    std::string error;
    // Slots may lie in pages that are read-only at this point, so everything is opened for writing
    // until Protect runs again below.
    if (!Memory().SetProtection(moved, Bytes(), PROT_READ | PROT_WRITE)) {
      platform->RecordViolation("loader: cannot make the driver image writable at its new address " +
                                sim::HexNumber(reinterpret_cast<uintptr_t>(moved)) + " to relocate it");
      return;
    }
    // Must be taken before base is overwritten. A move to a lower address wraps around, and the
    // 64-bit additions wrap back to the right value.
    uint64_t delta = reinterpret_cast<uintptr_t>(moved) - reinterpret_cast<uintptr_t>(base);
    adjusted = RelocateForAddressChange(moved, image.Dir64Relocations, load_values, delta);
    kept = image.Dir64Relocations.size() - adjusted;
    // Protect works on base, so base has to name the new address first.
    base = moved;
    if (!Protect(&error)) platform->RecordViolation("loader: " + error + " after the address change");
  }

  void Release() {
    // Makes a second call harmless: the pages are freed once, and OnAddressChange skips an
    // unloaded image.
    if (unloaded) return;
    unloaded = true;
    // Writable and no longer executable before the platform poisons the
    // freed pages: a call that still reaches the image faults.
    Memory().SetProtection(base, Bytes(), PROT_READ | PROT_WRITE);
    Memory().FreePages(reinterpret_cast<uintptr_t>(base), pages);
  }
};

std::unique_ptr<LoadedImage> LoadedImage::Load(sim::Platform& platform, const std::vector<uint8_t>& file,
                                               std::string* error, EFI_STATUS* status) {
  auto fail = [&](EFI_STATUS code, const std::string& why) {
    if (error) *error = why;
    if (status) *status = code;
    return nullptr;
  };
  std::string why;
  std::optional<PeImage> image = ParsePeImage(file, &why);
  if (!image) return fail(EFI_LOAD_ERROR, why);
  auto state = std::make_shared<State>();
  state->platform = &platform;
  state->image = std::move(*image);
  const PeImage& pe = state->image;
  state->pages = PageRound(pe.SizeOfImage) / IMAGE_PAGE_SIZE;

  EFI_PHYSICAL_ADDRESS address = 0;
  if (EFI_ERROR(platform.Memory().AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, state->pages,
                                                sim::Owner::kFirmware, &address)))
    return fail(EFI_OUT_OF_RESOURCES,
                "no room for the image: " + std::to_string(state->pages) + " pages of EfiRuntimeServicesCode");
  state->base = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  state->load_address = address;

  // Fresh pages hold garbage; whatever no section fills (the tail of .bss
  // included) must read zero.
  std::memset(state->base, 0, state->Bytes());
  std::memcpy(state->base, file.data(), pe.SizeOfHeaders);
  for (const PeSection& s : pe.Sections)
    if (s.CopySize != 0) std::memcpy(state->base + s.VirtualAddress, file.data() + s.PointerToRawData, s.CopySize);

  // Unsigned wraparound is intended: an image linked at 0x180000000 and loaded at 0x7E000000 gets
  // a huge delta that still lands each slot correctly.
  uint64_t delta = address - pe.ImageBase;
  state->load_values.reserve(pe.Dir64Relocations.size());
  for (uint32_t rva : pe.Dir64Relocations) {
    uint8_t* slot = state->base + rva;
    WriteSlot(slot, ReadSlot(slot) + delta);
    // Pushed in the order of Dir64Relocations, because RelocateForAddressChange pairs slots and
    // values by index.
    state->load_values.push_back(ReadSlot(slot));
  }

  // Comes after copying and relocating, which both need to write into pages that may now become
  // read-only.
  if (!state->Protect(&why)) {
    state->Release();
    return fail(EFI_LOAD_ERROR, why);
  }
  // The listener holds only a weak reference, so it does nothing once the LoadedImage and its
  // State are gone.
  std::weak_ptr<State> weak = state;
  platform.VirtualSwitch().AddListener([weak] {
    if (std::shared_ptr<State> s = weak.lock()) s->OnAddressChange();
  });
  if (status) *status = EFI_SUCCESS;
  return std::unique_ptr<LoadedImage>(new LoadedImage(std::move(state)));
}

LoadedImage::~LoadedImage() = default;

// Computed from the current base at each call; a pointer fetched before the address change is
// stale afterwards.
EFI_IMAGE_ENTRY_POINT LoadedImage::Entry() const {
  return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(state_->base + state_->image.AddressOfEntryPoint);
}
uint8_t* LoadedImage::Base() const { return state_->base; }
uint64_t LoadedImage::LoadAddress() const { return state_->load_address; }
size_t LoadedImage::Pages() const { return state_->pages; }
const PeImage& LoadedImage::Image() const { return state_->image; }
size_t LoadedImage::SlotsAdjusted() const { return state_->adjusted; }
size_t LoadedImage::SlotsKept() const { return state_->kept; }
void LoadedImage::Unload() { state_->Release(); }

size_t RelocateForAddressChange(uint8_t* image, const std::vector<uint32_t>& slots,
                                const std::vector<uint64_t>& load_values, uint64_t delta) {
  size_t adjusted = 0;
  for (size_t i = 0; i < slots.size() && i < load_values.size(); ++i) {
    uint8_t* slot = image + slots[i];
    // With a load value of 0x5000 and a delta of 0x100000, an untouched slot becomes 0x105000. A
    // slot the driver already converted to 0x105000 differs from 0x5000 and is skipped; adding
    // again would give 0x205000.
    if (ReadSlot(slot) != load_values[i]) continue;
    WriteSlot(slot, load_values[i] + delta);
    ++adjusted;
  }
  return adjusted;
}

}  // namespace loader
