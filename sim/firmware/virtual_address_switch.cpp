#include "sim/firmware/virtual_address_switch.h"

#include <errno.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/firmware/crc32.h"
#include "sim/firmware/memory.h"
#include "sim/flash/nor_flash.h"
#include "sim/firmware/platform.h"
#include "sim/base/hex_number.h"

namespace sim {
namespace {

constexpr UINT64 kPage = EFI_PAGE_SIZE;

bool Overlap(UINT64 a, UINT64 a_length, UINT64 b, UINT64 b_length) { return a < b + b_length && b < a + a_length; }

}  // namespace

VirtualAddressSwitch::~VirtualAddressSwitch() {
  for (const Reservation& r : reservations_) munmap(reinterpret_cast<void*>(r.base), r.length);
}

EFI_STATUS VirtualAddressSwitch::Refuse(EFI_STATUS status, const std::string& why) {
  violations_.Record("SetVirtualAddressMap " + why);
  return status;
}

UINT64 VirtualAddressSwitch::ReserveRange(UINT64 bytes) {
  const UINT64 length = (bytes + kPage - 1) / kPage * kPage;
  if (length == 0) return 0;
  // The kernel picks an address that nothing uses, which lies far from the
  // simulated memory mapped at boot and, under the address sanitizer, in the
  // application's high memory rather than in the shadow.
  void* p = mmap(nullptr, length + 2 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return 0;
  reservations_.push_back(Reservation{reinterpret_cast<UINT64>(p), length + 2 * kPage});
  return reinterpret_cast<UINT64>(p) + kPage;
}

bool VirtualAddressSwitch::Claim(UINT64 base, UINT64 length) {
  for (const Reservation& r : reservations_) {
    if (base >= r.base && base - r.base <= r.length && length <= r.length - (base - r.base)) return true;
    if (Overlap(base, length, r.base, r.length)) return false;
  }
  void* want = reinterpret_cast<void*>(base);
  void* got = mmap(want, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return false;
  if (got != want) {
    munmap(got, length);
    return false;
  }
  reservations_.push_back(Reservation{base, length});
  return true;
}

void VirtualAddressSwitch::Unclaim(UINT64 base, UINT64 length) {
  // The range now belongs to whoever mapped over it; what is left of the
  // reservation around it stays ours.
  std::vector<Reservation> kept;
  for (const Reservation& r : reservations_) {
    if (!Overlap(base, length, r.base, r.length)) {
      kept.push_back(r);
      continue;
    }
    if (r.base < base) kept.push_back(Reservation{r.base, base - r.base});
    if (r.base + r.length > base + length)
      kept.push_back(Reservation{base + length, r.base + r.length - (base + length)});
  }
  reservations_ = std::move(kept);
}

std::vector<EFI_MEMORY_DESCRIPTOR> VirtualAddressSwitch::ProposeMap() {
  std::vector<EFI_MEMORY_DESCRIPTOR> map = platform_.Memory().Descriptors();
  NorFlash* flash = NorFlash::Current();
  UINT64 window = 0;
  for (EFI_MEMORY_DESCRIPTOR& d : map) {
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    const UINT64 length = d.NumberOfPages * kPage;
    if (flash != nullptr && d.PhysicalStart >= flash->PhysicalBase() &&
        d.PhysicalStart - flash->PhysicalBase() < flash->Size()) {
      if (window == 0) window = ReserveRange(flash->Size());
      d.VirtualStart = window == 0 ? 0 : window + (d.PhysicalStart - flash->PhysicalBase());
    } else {
      d.VirtualStart = ReserveRange(length);
    }
  }
  return map;
}

EFI_STATUS VirtualAddressSwitch::SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 descriptor_version,
                                                      const EFI_MEMORY_DESCRIPTOR* map) {
  std::vector<Translation> accepted;
  EFI_STATUS status = ValidateMap(map_size, descriptor_size, descriptor_version, map, &accepted);
  if (status != EFI_SUCCESS) return status;
  std::vector<Move> moves;
  status = PlanMoves(accepted, &moves);
  if (status != EFI_SUCCESS) return status;
  ApplyMap(std::move(accepted), moves);
  return EFI_SUCCESS;
}

EFI_STATUS VirtualAddressSwitch::ValidateMap(UINTN map_size, UINTN descriptor_size, UINT32 descriptor_version,
                                             const EFI_MEMORY_DESCRIPTOR* map, std::vector<Translation>* accepted) {
  if (!platform_.BootServicesExited()) return Refuse(EFI_UNSUPPORTED, "called before ExitBootServices");
  if (switched_ || in_notify_) return Refuse(EFI_UNSUPPORTED, "called a second time");
  if (map == nullptr) return Refuse(EFI_INVALID_PARAMETER, "with a NULL VirtualMap");
  if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) || descriptor_size % 8 != 0)
    return Refuse(EFI_INVALID_PARAMETER, "with a DescriptorSize of " + std::to_string(descriptor_size));
  if (descriptor_version != kMemoryDescriptorVersion)
    return Refuse(EFI_INVALID_PARAMETER, "with DescriptorVersion " + std::to_string(descriptor_version));
  if (map_size % descriptor_size != 0)
    return Refuse(EFI_INVALID_PARAMETER,
                  "with a MemoryMapSize of " + std::to_string(map_size) + ", no whole number of descriptors");

  // What must move: every runtime range of the memory map as it is now.
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime;
  for (const EFI_MEMORY_DESCRIPTOR& d : platform_.Memory().Descriptors())
    if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) runtime.push_back(d);
  std::vector<bool> given(runtime.size(), false);
  const auto* bytes = reinterpret_cast<const UINT8*>(map);
  for (UINTN at = 0; at < map_size; at += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, bytes + at, sizeof d);
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    size_t j = 0;
    while (j < runtime.size() &&
           (runtime[j].PhysicalStart != d.PhysicalStart || runtime[j].NumberOfPages != d.NumberOfPages))
      ++j;
    if (j == runtime.size())
      return Refuse(EFI_NOT_FOUND, "with a runtime descriptor at " + HexNumber(d.PhysicalStart) + " of " +
                                       std::to_string(d.NumberOfPages) + " pages that the memory map does not hold");
    if (given[j])
      return Refuse(EFI_INVALID_PARAMETER, "with the runtime range at " + HexNumber(d.PhysicalStart) + " twice");
    const UINT64 length = d.NumberOfPages * kPage;
    if (d.VirtualStart % kPage != 0 || d.VirtualStart + length < d.VirtualStart)
      return Refuse(EFI_INVALID_PARAMETER, "with VirtualStart " + HexNumber(d.VirtualStart) + " for the range at " +
                                               HexNumber(d.PhysicalStart) + ", not page aligned or wrapping");
    given[j] = true;
    accepted->push_back(Translation{d.PhysicalStart, length, d.VirtualStart});
  }
  for (size_t j = 0; j < runtime.size(); ++j)
    if (!given[j])
      return Refuse(EFI_NO_MAPPING,
                    "without a VirtualStart for the runtime range at " + HexNumber(runtime[j].PhysicalStart));
  const std::vector<Translation>& t = *accepted;
  for (size_t a = 0; a < t.size(); ++a)
    for (size_t b = a + 1; b < t.size(); ++b)
      if (Overlap(t[a].virtual_start, t[a].length, t[b].virtual_start, t[b].length))
        return Refuse(EFI_INVALID_PARAMETER, "with overlapping new ranges at " + HexNumber(t[a].virtual_start) +
                                                 " and " + HexNumber(t[b].virtual_start));
  return EFI_SUCCESS;
}

EFI_STATUS VirtualAddressSwitch::PlanMoves(const std::vector<Translation>& accepted, std::vector<Move>* moves) {
  // What the map means for the memory the platform backs: each runtime region
  // moves with its descriptor; the flash window moves as one piece.
  NorFlash* flash = NorFlash::Current();
  bool flash_seen = false;
  UINT64 flash_delta = 0;
  std::vector<NorFlash::WindowRange> flash_ranges;
  const std::vector<MemoryManager::RegionView> regions = platform_.Memory().Regions();
  for (const Translation& t : accepted) {
    auto region = std::find_if(regions.begin(), regions.end(), [&](const MemoryManager::RegionView& r) {
      return r.Physical == t.physical && MemoryManager::IsRuntimeType(r.Type);
    });
    if (region != regions.end()) {
      if (t.virtual_start != reinterpret_cast<UINT64>(region->Base))
        moves->push_back(
            Move{false, region->Type, reinterpret_cast<UINT64>(region->Base), t.virtual_start, region->Size});
      continue;
    }
    if (flash != nullptr && t.physical >= flash->PhysicalBase() && t.physical - flash->PhysicalBase() < flash->Size()) {
      const UINT64 delta = t.virtual_start - t.physical;
      if (flash_seen && delta != flash_delta)
        return Refuse(EFI_INVALID_PARAMETER,
                      "with runtime ranges of the flash window at different distances: the simulated window "
                      "moves as one piece");
      flash_seen = true;
      flash_delta = delta;
      // Only these pages of the window are reachable after the switch.
      const UINT64 offset = t.physical - flash->PhysicalBase();
      flash_ranges.push_back(NorFlash::WindowRange{offset, std::min(t.length, flash->Size() - offset)});
    }
    // Any other runtime range is memory space nothing of the simulation
    // backs: it is converted, and there is nothing to map.
  }
  if (flash_seen && flash->PhysicalBase() + flash_delta != flash->WindowAddress()) {
    Move window{true, EfiMemoryMappedIO, flash->WindowAddress(), flash->PhysicalBase() + flash_delta, flash->Size()};
    window.flash_ranges = flash_ranges;
    moves->push_back(window);
  }
  const std::vector<Move>& m = *moves;
  for (size_t a = 0; a < m.size(); ++a)
    for (size_t b = a + 1; b < m.size(); ++b)
      if (Overlap(m[a].to, m[a].length, m[b].to, m[b].length))
        return Refuse(EFI_INVALID_PARAMETER, "with new ranges at " + HexNumber(m[a].to) + " and " + HexNumber(m[b].to) +
                                                 " that overlap once the flash window moves as a whole");
  for (const Move& move : m)
    if (!Claim(move.to, move.length))
      return Refuse(EFI_INVALID_PARAMETER, "with new addresses [" + HexNumber(move.to) + ", " +
                                               HexNumber(move.to + move.length) + ") that are in use on this host");
  return EFI_SUCCESS;
}

void VirtualAddressSwitch::ApplyMap(std::vector<Translation> accepted, const std::vector<Move>& moves) {
  // 1. The notifications, with ConvertPointer answering from the new map;
  // the new addresses are not mapped yet, the old ones still are.
  translations_ = std::move(accepted);
  in_notify_ = true;
  platform_.SignalEventGroup(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  in_notify_ = false;

  // 2 and 3. Everything at its new address, the old addresses inaccessible.
  NorFlash* flash = NorFlash::Current();
  for (const Move& m : moves) {
    Unclaim(m.to, m.length);
    std::string error;
    const bool moved = m.flash ? flash->MoveWindow(m.to, m.flash_ranges, &error)
                               : platform_.Memory().MoveRegion(m.type, reinterpret_cast<void*>(m.to), &error);
    if (!moved) violations_.Record("SetVirtualAddressMap could not move runtime memory: " + error);
    if (moved && m.flash) moved_flash_ = flash;
  }
  ConvertOwnTables();
  switched_ = true;
  for (const std::function<void()>& listener : listeners_) listener();
}

void VirtualAddressSwitch::ConvertOwnTables() {
  // The firmware's own pointers, as firmware converts them: every slot of
  // the runtime services table that points into runtime memory (the
  // platform's runtime entries; a driver's slots pointing at host code stay),
  // and the system table's pointers to its runtime parts.
  auto convert = [this](void* field) {
    UINT64 value;
    std::memcpy(&value, field, sizeof value);
    if (std::optional<UINT64> moved = Translate(value)) std::memcpy(field, &*moved, sizeof value);
  };
  EFI_RUNTIME_SERVICES* rt = platform_.RuntimeServices();
  auto* slots = reinterpret_cast<UINT8*>(rt);
  for (size_t at = sizeof(EFI_TABLE_HEADER); at + sizeof(UINT64) <= sizeof(EFI_RUNTIME_SERVICES); at += sizeof(UINT64))
    convert(slots + at);
  rt->Hdr.CRC32 = 0;
  rt->Hdr.CRC32 = Crc32(rt, sizeof *rt);
  EFI_SYSTEM_TABLE* st = platform_.SystemTable();
  convert(&st->FirmwareVendor);
  convert(&st->RuntimeServices);
  convert(&st->ConfigurationTable);
  platform_.RefreshSystemTableCrc();
}

std::optional<UINT64> VirtualAddressSwitch::Translate(UINT64 address) const {
  for (const Translation& t : translations_)
    if (address >= t.physical && address - t.physical < t.length) return address - t.physical + t.virtual_start;
  return std::nullopt;
}

UINT64 VirtualAddressSwitch::VirtualAddressOf(UINT64 address) const { return Translate(address).value_or(address); }

EFI_STATUS VirtualAddressSwitch::ConvertPointer(UINTN disposition, VOID** address) {
  if (address == nullptr) {
    violations_.Record("ConvertPointer with a NULL Address");
    return EFI_INVALID_PARAMETER;
  }
  if (!in_notify_) {
    violations_.Record("ConvertPointer called outside a virtual-address-change notification");
    return EFI_UNSUPPORTED;
  }
  if (*address == nullptr) return (disposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  std::optional<UINT64> moved = Translate(reinterpret_cast<UINT64>(*address));
  if (!moved) return EFI_NOT_FOUND;
  *address = reinterpret_cast<VOID*>(*moved);
  return EFI_SUCCESS;
}

void VirtualAddressSwitch::RestoreFlashWindow() {
  if (moved_flash_ == nullptr || moved_flash_ != NorFlash::Current()) return;
  std::string error;
  if (!moved_flash_->MapWindowAt(moved_flash_->PhysicalBase(), &error))
    std::fprintf(stderr, "sim: cannot map the flash window back at its physical address: %s\n", error.c_str());
  moved_flash_ = nullptr;
}

}  // namespace sim
