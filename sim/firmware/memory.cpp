/*
 * Hands out pool buffers and page ranges from shared mappings, one per memory type, and reports
 * misuse to the violation log. An allocation carves an offset range from its region's free map,
 * fills it with marker bytes and records it as live. A free checks the pointer against the live
 * map, then moves the block into a byte-limited quarantine, from which it later returns to the
 * free map. The bookkeeping holds offsets, so moving a region changes its base address but none of
 * its blocks. Allocations and frees that succeed advance the map key.
 */
#include "sim/firmware/memory.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/firmware/memory_space.h"
#include "sim/base/sanitizer.h"
#include "sim/base/hex_number.h"

namespace sim {

namespace {

constexpr size_t kPage = EFI_PAGE_SIZE;
// Block offsets and sizes are multiples of this. With the 24-byte head, a block at offset 0x40
// gives the caller offset 0x58, which is 8 modulo 16.
constexpr size_t kPoolAlign = 16;
// The head red zone puts the caller's buffer 8 bytes past a 16-byte boundary:
// 8-byte aligned as promised, never 16-byte aligned by accident.
constexpr size_t kHeadRedZone = 24;
// A minimum only: rounding the block up to 16 can add up to 15 bytes. A 100-byte buffer needs 24 +
// 100 + 16 = 140, rounded to 144, so its tail is 20 bytes.
constexpr size_t kMinTailRedZone = 16;

// The constructor builds one region for each entry and IsAllocatableType searches the same table,
// so the two agree. A type left out, such as EfiConventionalMemory, has no region and its
// allocations are refused.
constexpr EFI_MEMORY_TYPE kRegionTypes[] = {
    EfiReservedMemoryType,  EfiLoaderCode,          EfiLoaderData,        EfiBootServicesCode, EfiBootServicesData,
    EfiRuntimeServicesCode, EfiRuntimeServicesData, EfiACPIReclaimMemory, EfiACPIMemoryNVS,
};

// The mask works only when align is a power of two. A value that is already a multiple stays as it
// is, and a value within align - 1 of the type's maximum would wrap.
size_t RoundUp(size_t value, size_t align) { return (value + align - 1) & ~(align - 1); }

// Gives names for violation messages and for the memory files. The default case matters because
// callers can pass a type that has no region, and the message still needs text.
const char* TypeName(uint32_t type) {
  switch (type) {
    case EfiReservedMemoryType: return "EfiReservedMemoryType";
    case EfiLoaderCode: return "EfiLoaderCode";
    case EfiLoaderData: return "EfiLoaderData";
    case EfiBootServicesCode: return "EfiBootServicesCode";
    case EfiBootServicesData: return "EfiBootServicesData";
    case EfiRuntimeServicesCode: return "EfiRuntimeServicesCode";
    case EfiRuntimeServicesData: return "EfiRuntimeServicesData";
    case EfiACPIReclaimMemory: return "EfiACPIReclaimMemory";
    case EfiACPIMemoryNVS: return "EfiACPIMemoryNVS";
    default: return "an unsimulated memory type";
  }
}

}  // namespace

bool MemoryManager::IsAllocatableType(UINT32 type) {
  return std::find(std::begin(kRegionTypes), std::end(kRegionTypes), type) != std::end(kRegionTypes);
}

bool MemoryManager::IsRuntimeType(UINT32 type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

// Builds each region with its whole length as one free chunk. A host that cannot supply the memory
// ends the process, as no region can be left half made.
MemoryManager::MemoryManager(Platform& platform, ViolationLog& violations, const PlatformOptions& options)
    : platform_(platform), violations_(violations), options_(options) {
  // Quarantine entries hold Region pointers into this vector, so it must not grow once blocks can
  // be freed; regions are added only in this constructor.
  regions_.reserve(std::size(kRegionTypes));
  for (EFI_MEMORY_TYPE type : kRegionTypes) {
    size_t size = type == EfiBootServicesData      ? options.BootServicesDataBytes
                  : type == EfiRuntimeServicesData ? options.RuntimeServicesDataBytes
                                                   : options.OtherRegionBytes;
    // At least four pages, then whole pages: an option of 5000 bytes gives 16384, and 20000 gives
    // 20480.
    size = RoundUp(std::max(size, 4 * kPage), kPage);
    Region region;
    region.type = type;
    // A memory file per region, so a later mapping of the same bytes at another
    // address (the virtual-address switch) is one mmap away.
    region.fd = memfd_create(TypeName(type), MFD_CLOEXEC);
    if (region.fd < 0 || ftruncate(region.fd, static_cast<off_t>(size)) != 0) {
      std::fprintf(stderr, "sim: cannot create the %s region\n", TypeName(type));
      std::abort();
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, region.fd, 0);
    if (p == MAP_FAILED) {
      std::fprintf(stderr, "sim: cannot map the %s region\n", TypeName(type));
      std::abort();
    }
    region.base = static_cast<uint8_t*>(p);
    // At boot the physical and the current address are the same. MoveRegion later changes base and
    // leaves this one, which is how Descriptors can tell that a region has moved.
    region.physical = reinterpret_cast<uintptr_t>(p);
    region.size = size;
    region.free[0] = size;
    // Nothing is allocated yet, so the whole region starts poisoned; each allocation then opens
    // only the caller's bytes.
    SIM_POISON(region.base, region.size);
    regions_.push_back(std::move(region));
  }
}

MemoryManager::~MemoryManager() {
  for (Region& region : regions_) {
    // The poison marks belong to addresses, not to the mapping. Left behind, they would make the
    // sanitizer report whatever the host maps here next.
    SIM_UNPOISON(region.base, region.size);
    munmap(region.base, region.size);
    close(region.fd);
  }
  // Ranges vacated by MoveRegion are still reserved as inaccessible mappings and have to be given
  // back separately.
  for (const Reservation& r : retired_) munmap(r.base, r.size);
}

MemoryManager::Region* MemoryManager::RegionOf(uint32_t type) {
  for (Region& r : regions_)
    if (r.type == type) return &r;
  return nullptr;
}

const MemoryManager::Region* MemoryManager::RegionOf(uint32_t type) const {
  for (const Region& r : regions_)
    if (r.type == type) return &r;
  return nullptr;
}

// Looks up by the address where the region lies now, so a pointer from before a move no longer
// matches its region.
MemoryManager::Region* MemoryManager::RegionContaining(uintptr_t address) {
  for (Region& r : regions_) {
    auto base = reinterpret_cast<uintptr_t>(r.base);
    // Comparing the distance from base avoids computing base + size; the first test keeps the
    // subtraction from wrapping.
    if (address >= base && address - base < r.size) return &r;
  }
  return nullptr;
}

const MemoryManager::Region* MemoryManager::RegionContaining(uintptr_t address) const {
  return const_cast<MemoryManager*>(this)->RegionContaining(address);
}

// Compares with boot addresses, which stay the same when a region moves. The memory map needs
// this, as its PhysicalStart values are boot addresses too.
const MemoryManager::Region* MemoryManager::RegionContainingPhysical(uint64_t address) const {
  for (const Region& r : regions_)
    if (address >= r.physical && address - r.physical < r.size) return &r;
  return nullptr;
}

// Walks the free chunks from the lowest offset up and takes the first that still holds size bytes
// after its start is aligned. With page alignment, a chunk at 0x30 of length 0x3000 starts at
// 0x1000 and has 0x2030 bytes to offer.
std::optional<size_t> MemoryManager::Carve(Region& region, size_t size, size_t align, size_t limit) {
  for (auto it = region.free.begin(); it != region.free.end(); ++it) {
    size_t start = RoundUp(it->first, align);
    size_t end = it->first + it->second;
    if (start >= end || end - start < size) continue;
    if (start + size > limit) return std::nullopt;  // later chunks only lie higher
    // CarveAt changes the free map and so invalidates the iterator; the loop must not go on after
    // it succeeds.
    if (CarveAt(region, start, size)) return start;
  }
  return std::nullopt;
}

// Takes exactly this range, or returns false and changes nothing if any byte of it is not free.
// What remains of the chunk on either side goes back: taking 0x20 bytes at 0x40 from a chunk 0 to
// 0x100 leaves 0 to 0x40 and 0x60 to 0x100.
bool MemoryManager::CarveAt(Region& region, size_t offset, size_t size) {
  // Stepping back from the first chunk beyond offset gives the last one that starts at or before
  // it, the only chunk that can contain the range.
  auto it = region.free.upper_bound(offset);
  if (it == region.free.begin()) return false;
  --it;
  size_t chunk = it->first, length = it->second;
  if (offset < chunk || offset + size > chunk + length) return false;
  region.free.erase(it);
  if (offset > chunk) region.free[chunk] = offset - chunk;
  if (offset + size < chunk + length) region.free[offset + size] = chunk + length - (offset + size);
  return true;
}

// Returns a range that must not overlap a free chunk, and joins it with its neighbours so that
// large requests can be met again. With 0 to 0x40 and 0x60 to 0x80 free, releasing 0x20 bytes at
// 0x40 leaves the single chunk 0 to 0x80.
void MemoryManager::Release(Region& region, size_t offset, size_t size) {
  auto next = region.free.lower_bound(offset);
  if (next != region.free.end() && next->first == offset + size) {
    // Joining the following chunk first means the preceding one, if it touches too, absorbs the
    // combined length.
    size += next->second;
    next = region.free.erase(next);
  }
  if (next != region.free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      prev->second += size;
      return;
    }
  }
  region.free[offset] = size;
}

// Marks everything in the block outside the caller's bytes. For a page range the head part is
// empty and the tail is the guard page. The block must be unpoisoned while this writes.
void MemoryManager::FillRedZones(Region& region, const Block& block) {
  uint8_t* start = region.base + block.block_offset;
  std::memset(start, kRedZoneByte, block.user_offset - block.block_offset);
  size_t user_end = block.user_offset + block.user_size;
  std::memset(region.base + user_end, kRedZoneByte, block.block_offset + block.block_size - user_end);
}

bool MemoryManager::RedZonesIntact(const Region& region, const Block& block) const {
  auto intact = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (region.base[i] != kRedZoneByte) return false;
    return true;
  };
  return intact(block.block_offset, block.user_offset) &&
         intact(block.user_offset + block.user_size, block.block_offset + block.block_size);
}

// A zero size is allowed and yields a distinct buffer with no usable bytes, made of red zones
// alone.
EFI_STATUS MemoryManager::AllocatePool(EFI_MEMORY_TYPE type, size_t size, Owner owner, void** buffer) {
  Region* region = RegionOf(type);
  if (region == nullptr) {
    violations_.Record(std::string("AllocatePool of ") + TypeName(type) + " (" + std::to_string(type) +
                       "): not a pool memory type");
    return EFI_INVALID_PARAMETER;
  }
  // Checked before the block size is computed, so a huge size cannot wrap in the additions and
  // pass as a small one.
  if (size > region->size) return EFI_OUT_OF_RESOURCES;
  size_t block_size = RoundUp(kHeadRedZone + size + kMinTailRedZone, kPoolAlign);
  std::optional<size_t> offset = Carve(*region, block_size, kPoolAlign, region->size);
  if (!offset) {
    DrainQuarantine();  // memory pressure: give back everything held for reuse checks
    offset = Carve(*region, block_size, kPoolAlign, region->size);
  }
  if (!offset) return EFI_OUT_OF_RESOURCES;
  Block block;
  block.block_offset = *offset;
  block.block_size = block_size;
  block.user_offset = *offset + kHeadRedZone;
  block.user_size = size;
  block.owner = owner;
  block.serial = next_serial_++;
  // The whole block is opened to write the markers, closed again, and then only the caller's bytes
  // are opened. The red zones therefore end up poisoned, with their pattern in place.
  SIM_UNPOISON(region->base + block.block_offset, block.block_size);
  FillRedZones(*region, block);
  std::memset(region->base + block.user_offset, kFreshPoolByte, size);
  SIM_POISON(region->base + block.block_offset, block.block_size);
  SIM_UNPOISON(region->base + block.user_offset, size);
  region->live[block.user_offset] = block;
  ++map_key_;
  *buffer = region->base + block.user_offset;
  return EFI_SUCCESS;
}

// Takes a block already removed from the live map. It stays out of the free map while quarantined,
// so no new owner can get its bytes, and FreePool can still recognise a second free.
void MemoryManager::Retire(Region& region, const Block& block) {
  SIM_UNPOISON(region.base + block.block_offset, block.block_size);
  std::memset(region.base + block.block_offset, kFreedPoolByte, block.block_size);
  SIM_POISON(region.base + block.block_offset, block.block_size);
  region.quarantine[block.user_offset] = block;
  quarantine_.push_back(Quarantined{&region, block.user_offset, block.block_size});
  quarantine_bytes_ += block.block_size;
  // Evicts the oldest blocks first until the total fits. With a limit of 4096 and 4000 bytes held,
  // retiring 144 makes 4144, so at least one block leaves. A block larger than the limit evicts
  // everything, itself included.
  while (quarantine_bytes_ > options_.QuarantineBytes && !quarantine_.empty()) {
    Quarantined q = quarantine_.front();
    quarantine_.pop_front();
    quarantine_bytes_ -= q.bytes;
    auto it = q.region->quarantine.find(q.user_offset);
    if (it == q.region->quarantine.end()) continue;
    Release(*q.region, it->second.block_offset, it->second.block_size);
    q.region->quarantine.erase(it);
  }
}

// Empties the quarantine of all regions, not just the one that ran short. A second free of a
// drained block is then reported as not a live pool buffer instead of as a double free.
void MemoryManager::DrainQuarantine() {
  for (const Quarantined& q : quarantine_) {
    auto it = q.region->quarantine.find(q.user_offset);
    if (it == q.region->quarantine.end()) continue;
    Release(*q.region, it->second.block_offset, it->second.block_size);
    q.region->quarantine.erase(it);
  }
  quarantine_.clear();
  quarantine_bytes_ = 0;
}

EFI_STATUS MemoryManager::FreePool(void* buffer, Owner freer) {
  auto address = reinterpret_cast<uintptr_t>(buffer);
  if (buffer == nullptr) {
    violations_.Record("FreePool(NULL)");
    return EFI_INVALID_PARAMETER;
  }
  Region* region = RegionContaining(address);
  if (region == nullptr) {
    violations_.Record("FreePool of " + HexNumber(address) +
                       ", which is not in the simulated memory (foreign pointer)");
    return EFI_INVALID_PARAMETER;
  }
  size_t offset = address - reinterpret_cast<uintptr_t>(region->base);
  auto it = region->live.find(offset);
  // The live map is keyed by the caller's offset, so only the exact address that was handed out
  // matches. The branches below merely choose the most telling message; each ends in the same
  // error.
  if (it == region->live.end() || it->second.pages) {
    if (it != region->live.end()) {
      violations_.Record("FreePool of " + HexNumber(address) + ", which is a page allocation (use FreePages)");
    } else if (region->quarantine.count(offset) != 0) {
      violations_.Record("FreePool of " + HexNumber(address) + ", which was already freed (double free)");
    } else {
      std::string what = "FreePool of " + HexNumber(address) + ", which is not a live pool buffer";
      // Finds the nearest live buffer that starts below the pointer. Freeing 16 bytes past the
      // start of a 100-byte buffer is reported as pointing 16 bytes into a buffer of 100 bytes.
      auto after = region->live.upper_bound(offset);
      if (after != region->live.begin()) {
        const Block& b = std::prev(after)->second;
        if (offset > b.user_offset && offset < b.user_offset + std::max<size_t>(b.user_size, 1))
          what += " (it points " + std::to_string(offset - b.user_offset) + " bytes into a buffer of " +
                  std::to_string(b.user_size) + " bytes)";
      }
      violations_.Record(what);
    }
    return EFI_INVALID_PARAMETER;
  }
  // A copy, because erasing the live entry below destroys the original before Retire needs it.
  Block block = it->second;
  if (block.owner == Owner::kFirmware && freer != Owner::kFirmware) {
    violations_.Record("FreePool of " + HexNumber(address) + ", which is the firmware's own memory");
    return EFI_INVALID_PARAMETER;
  }
#if !SIM_ASAN
  // The last chance to look, since Retire overwrites the red zones with the freed-memory byte.
  // Damage that CheckRedZones has already reported is not recorded again.
  if (!block.red_zone_reported && !RedZonesIntact(*region, block))
    violations_.Record("pool buffer at " + HexNumber(address) + " of " + std::to_string(block.user_size) +
                       " bytes was written outside its bounds (red zone damaged, found at FreePool)");
#endif
  region->live.erase(it);
  Retire(*region, block);
  ++map_key_;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryManager::AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, size_t pages, Owner owner,
                                        EFI_PHYSICAL_ADDRESS* memory) {
  Region* region = RegionOf(type);
  if (region == nullptr) {
    violations_.Record(std::string("AllocatePages of ") + TypeName(type) + " (" + std::to_string(type) +
                       "): not an allocatable memory type");
    return EFI_INVALID_PARAMETER;
  }
  if (memory == nullptr || how >= MaxAllocateType) {
    violations_.Record("AllocatePages with an invalid allocation type or a NULL Memory");
    return EFI_INVALID_PARAMETER;
  }
  // The guard page needs room too, so a region of four pages can serve three at most. The bound
  // also keeps the multiplication below from overflowing.
  if (pages == 0 || pages >= region->size / kPage) return pages == 0 ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  // A guard page after the range catches a walk past its end.
  size_t block_size = (pages + 1) * kPage;
  auto base = reinterpret_cast<uintptr_t>(region->base);
  std::optional<size_t> offset;
  if (how == AllocateAddress) {
    // The range and its guard page must both fit in the region and be free. This path does not
    // drain the quarantine, so a range freed a moment ago may still count as taken.
    if (*memory % kPage != 0 || *memory < base || *memory - base + block_size > region->size) return EFI_NOT_FOUND;
    if (CarveAt(*region, *memory - base, block_size)) offset = *memory - base;
    if (!offset) return EFI_NOT_FOUND;
  } else {
    size_t limit = region->size;
    if (how == AllocateMaxAddress) {
      if (*memory < base) return EFI_NOT_FOUND;
      // The caller's range must end at or below *memory; the guard page may not.
      uint64_t last = *memory - base + 1;
      // With *memory at base + 0x2FFF, last is 0x3000 and the limit 0x4000: three pages fit at
      // offset 0, with their guard page beyond the caller's maximum.
      limit = static_cast<size_t>(std::min<uint64_t>(last + kPage, region->size));
    }
    offset = Carve(*region, block_size, kPage, limit);
    if (!offset) {
      DrainQuarantine();
      offset = Carve(*region, block_size, kPage, limit);
    }
    if (!offset) return how == AllocateMaxAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  Block block;
  block.block_offset = *offset;
  block.block_size = block_size;
  // Page ranges have no head red zone, as the caller's address must itself be page aligned.
  block.user_offset = *offset;
  block.user_size = pages * kPage;
  block.owner = owner;
  block.serial = next_serial_++;
  // Keeps the two kinds apart: FreePool refuses a block with this flag and FreePages one without
  // it.
  block.pages = true;
  SIM_UNPOISON(region->base + block.block_offset, block.block_size);
  FillRedZones(*region, block);
  std::memset(region->base + block.user_offset, kFreshPoolByte, block.user_size);
  SIM_POISON(region->base + block.block_offset, block.block_size);
  SIM_UNPOISON(region->base + block.user_offset, block.user_size);
  region->live[block.user_offset] = block;
  ++map_key_;
  *memory = base + block.user_offset;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryManager::FreePages(EFI_PHYSICAL_ADDRESS memory, size_t pages) {
  Region* region = RegionContaining(static_cast<uintptr_t>(memory));
  size_t offset = region ? static_cast<size_t>(memory - reinterpret_cast<uintptr_t>(region->base)) : 0;
  // Without a region the iterator is only a placeholder; the next condition tests region first and
  // never compares it.
  auto it = region ? region->live.find(offset) : decltype(region->live.end()){};
  if (region == nullptr || it == region->live.end() || !it->second.pages) {
    violations_.Record("FreePages of " + HexNumber(memory) + ", which is not a live page allocation");
    return EFI_NOT_FOUND;
  }
  // Only the whole range can be freed, with the page count it was allocated with; a part of it is
  // refused and stays live.
  if (it->second.user_size != pages * kPage) {
    violations_.Record("FreePages of " + HexNumber(memory) + " for " + std::to_string(pages) +
                       " pages; it was allocated with " + std::to_string(it->second.user_size / kPage));
    return EFI_INVALID_PARAMETER;
  }
  Block block = it->second;
  region->live.erase(it);
  Retire(*region, block);
  ++map_key_;
  return EFI_SUCCESS;
}

// Reports each region as one descriptor whatever is allocated in it, so allocations change the map
// key but not the number of region entries.
std::vector<EFI_MEMORY_DESCRIPTOR> MemoryManager::Descriptors() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (const Region& r : regions_) {
    EFI_MEMORY_DESCRIPTOR d = {};
    d.Type = r.type;
    d.PhysicalStart = r.physical;
    // Once the region has moved, where it lies now.
    d.VirtualStart = reinterpret_cast<uintptr_t>(r.base) != r.physical ? reinterpret_cast<uintptr_t>(r.base) : 0;
    d.NumberOfPages = r.size / kPage;
    d.Attribute = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB |
                  (IsRuntimeType(r.type) ? EFI_MEMORY_RUNTIME : 0);
    out.push_back(d);
  }
  // Memory-space ranges the firmware has made runtime memory (the flash window
  // once the driver asks for it) are part of the map, as memory-mapped I/O.
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& g : platform_.MemorySpace().Descriptors()) {
    // Only runtime ranges are added, and one that starts inside a region is skipped, since that
    // region is already listed.
    if ((g.Attributes & EFI_MEMORY_RUNTIME) == 0 || RegionContainingPhysical(g.BaseAddress)) continue;
    EFI_MEMORY_DESCRIPTOR d = {};
    d.Type = g.GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo ? EfiMemoryMappedIO : EfiReservedMemoryType;
    d.PhysicalStart = g.BaseAddress;
    // A partial last page counts as a whole one: a length of 0x1001 gives two pages.
    d.NumberOfPages = (g.Length + kPage - 1) / kPage;
    d.Attribute = g.Attributes;
    out.push_back(d);
  }
  // Regions come in the order of their types and the memory-space ranges after them, so address
  // order has to be made here.
  std::sort(out.begin(), out.end(), [](const EFI_MEMORY_DESCRIPTOR& a, const EFI_MEMORY_DESCRIPTOR& b) {
    return a.PhysicalStart < b.PhysicalStart;
  });
  return out;
}

EFI_STATUS MemoryManager::GetMemoryMap(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                                       UINTN* descriptor_size, UINT32* descriptor_version) {
  if (map_size == nullptr) {
    violations_.Record("GetMemoryMap with a NULL MemoryMapSize");
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = Descriptors();
  UINTN needed = descriptors.size() * kMemoryDescriptorSize;
  // Set before the size check, so a caller that only asks for the size also learns the step
  // between descriptors. The map key is given only on success.
  if (descriptor_size) *descriptor_size = kMemoryDescriptorSize;
  if (descriptor_version) *descriptor_version = kMemoryDescriptorVersion;
  // Comes before the check for a NULL map, so the usual first call with size 0 and no buffer gets
  // the needed size and no violation. Nine regions alone need 9 * 48 = 432 bytes.
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) {
    violations_.Record("GetMemoryMap with a NULL MemoryMap and a size that is large enough");
    return EFI_INVALID_PARAMETER;
  }
  auto* out = reinterpret_cast<uint8_t*>(map);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    uint8_t* slot = out + i * kMemoryDescriptorSize;
    std::memcpy(slot, &descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
    // The tail beyond the structure is garbage that looks like a start address.
    std::memset(slot + sizeof(EFI_MEMORY_DESCRIPTOR), 0xCC, kMemoryDescriptorSize - sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  *map_size = needed;
  if (map_key) *map_key = map_key_;
  return EFI_SUCCESS;
}

// Tells which region the address lies in; the address need not belong to a live allocation.
std::optional<EFI_MEMORY_TYPE> MemoryManager::TypeOf(const void* address) const {
  const Region* r = RegionContaining(reinterpret_cast<uintptr_t>(address));
  if (r == nullptr) return std::nullopt;
  return r->type;
}

PoolUsage MemoryManager::LivePool(EFI_MEMORY_TYPE type) const {
  PoolUsage usage;
  if (const Region* r = RegionOf(type)) {
    for (const auto& [offset, block] : r->live) {
      if (block.owner != Owner::kCaller || block.pages) continue;
      usage.Count++;
      // Counts what callers asked for, without red zones or rounding.
      usage.Bytes += block.user_size;
    }
  }
  return usage;
}

std::vector<AllocationInfo> MemoryManager::LiveAllocations(EFI_MEMORY_TYPE type) const {
  std::vector<AllocationInfo> out;
  if (const Region* r = RegionOf(type)) {
    for (const auto& [offset, block] : r->live) {
      if (block.owner != Owner::kCaller) continue;
      out.push_back(AllocationInfo{reinterpret_cast<uintptr_t>(r->base) + offset, block.user_size, type, block.serial,
                                   block.pages});
    }
  }
  // The live map runs in offset order. Serials grow with each allocation, so sorting by them gives
  // the order in which the allocations were made.
  std::sort(out.begin(), out.end(),
            [](const AllocationInfo& a, const AllocationInfo& b) { return a.Serial < b.Serial; });
  return out;
}

void MemoryManager::CheckRedZones() {
#if !SIM_ASAN
  for (Region& r : regions_) {
    for (auto& [offset, block] : r.live) {
      // Reading the red zones is possible here only because this is compiled without the
      // sanitizer, under which they are poisoned.
      if (block.red_zone_reported || RedZonesIntact(r, block)) continue;
      block.red_zone_reported = true;
      violations_.Record("pool buffer at " + HexNumber(reinterpret_cast<uintptr_t>(r.base) + offset) + " of " +
                         std::to_string(block.user_size) + " bytes (" + TypeName(r.type) +
                         ") was written outside its bounds (red zone damaged)");
    }
  }
#endif
}

// The blocks stay in the live map, and only the caller's bytes are overwritten, so the red zones
// still hold their pattern for later checks. Loader memory is treated the same way.
void MemoryManager::PoisonBootServicesMemory() {
  for (Region& r : regions_) {
    if (r.type != EfiBootServicesData && r.type != EfiBootServicesCode && r.type != EfiLoaderData &&
        r.type != EfiLoaderCode)
      continue;
    for (auto& [offset, block] : r.live) {
      if (block.owner == Owner::kFirmware) continue;
      // Needed when the buffer is poisoned already, as on a second call; the fill would otherwise
      // be reported as a bad access.
      SIM_UNPOISON(r.base + block.user_offset, block.user_size);
      std::memset(r.base + block.user_offset, kFreedPoolByte, block.user_size);
      SIM_POISON(r.base + block.user_offset, block.user_size);
    }
  }
}

// The offset must lie within the region. Offsets outlast MoveRegion while pointers do not, so a
// holder should ask again after a move.
void* MemoryManager::Pointer(EFI_MEMORY_TYPE type, uint64_t offset) const {
  const Region* r = RegionOf(type);
  return r ? r->base + offset : nullptr;
}

// The address must lie in the region of this type at its current place. A type without a region
// gives 0, which is also the offset of a region's first byte.
uint64_t MemoryManager::OffsetOf(EFI_MEMORY_TYPE type, const void* address) const {
  const Region* r = RegionOf(type);
  return r ? static_cast<uint64_t>(static_cast<const uint8_t*>(address) - r->base) : 0;
}

std::vector<MemoryManager::RegionView> MemoryManager::Regions() const {
  std::vector<RegionView> out;
  for (const Region& r : regions_) out.push_back(RegionView{r.type, r.base, r.size, r.physical});
  return out;
}

bool MemoryManager::SetProtection(const void* address, size_t length, int protection) {
  Region* r = RegionContaining(reinterpret_cast<uintptr_t>(address));
  if (r == nullptr || length == 0) return false;
  size_t offset = static_cast<size_t>(static_cast<const uint8_t*>(address) - r->base);
  // The length is compared with the space left after offset, which cannot wrap as offset + length
  // could.
  if (offset % kPage != 0 || length % kPage != 0 || length > r->size - offset) return false;
  if (mprotect(r->base + offset, length, protection) != 0) return false;
  // Recorded page by page, after the host has accepted the change, so that MoveRegion can repeat
  // it. Read and write is what a fresh mapping has, so such pages need no entry.
  for (size_t page = offset; page < offset + length; page += kPage) {
    if (protection == (PROT_READ | PROT_WRITE)) r->protections.erase(page);
    else r->protections[page] = protection;
  }
  return true;
}

bool MemoryManager::MoveRegion(EFI_MEMORY_TYPE type, void* new_base, std::string* error) {
  Region* r = RegionOf(type);
  if (r == nullptr || !IsRuntimeType(type)) {
    *error = std::string(TypeName(type)) + " is not runtime memory and does not move";
    return false;
  }
  auto* target = static_cast<uint8_t*>(new_base);
  // Must return before the remapping: with equal addresses, the step that closes the old range
  // would make the region itself inaccessible.
  if (target == r->base) return true;
  if (reinterpret_cast<uintptr_t>(target) % kPage != 0) {
    *error = "the new address " + HexNumber(reinterpret_cast<uintptr_t>(target)) + " of " + TypeName(type) +
             " is not page aligned";
    return false;
  }
  // The same memory file mapped a second time: the pages themselves stay
  // where they are, only their addresses change.
  void* p = mmap(target, r->size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_NORESERVE, r->fd, 0);
  if (p == MAP_FAILED) {
    *error = std::string("cannot map ") + TypeName(type) + " at " + HexNumber(reinterpret_cast<uintptr_t>(target)) +
             ": " + std::strerror(errno);
    return false;
  }
  // The new mapping starts as read and write everywhere, so pages with another protection, such as
  // executable code, get it back here.
  for (const auto& [page, protection] : r->protections) mprotect(target + page, kPage, protection);
#if SIM_ASAN
  // The sanitizer's picture of the region (allocated, red zone, freed, never
  // used) is rebuilt at the new addresses from the bookkeeping.
  SIM_POISON(target, r->size);
  // Only live buffers are opened; red zones, quarantined blocks and free space keep the poison
  // just set.
  for (const auto& [offset, block] : r->live) SIM_UNPOISON(target + block.user_offset, block.user_size);
  // The old range is no memory at all any more: a stale access must fault,
  // not be taken for a poisoned heap access.
  SIM_UNPOISON(r->base, r->size);
#endif
  uint8_t* old = r->base;
  // Replacing the old mapping in place keeps the range occupied, so the host cannot put a later
  // mapping there and let a stale pointer hit valid memory.
  if (mmap(old, r->size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED) {
    // The old mapping cannot be replaced by a reservation; drop it, so it
    // faults all the same.
    munmap(old, r->size);
  } else {
    retired_.push_back(Reservation{old, r->size});
  }
  // Done last, as the steps above still need the old base. Offsets, live blocks and the physical
  // address need no change.
  r->base = target;
  return true;
}

}  // namespace sim
