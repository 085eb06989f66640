// The simulated memory: one region per memory type, each a shared mapping of
// its own memory file, carved into pool buffers and page ranges.
//
// Hostile on purpose:
//  - fresh pool reads 0xA5 (contents are undefined; a caller that relies on
//    zeroed memory sees garbage), freed memory reads the poison byte 0xDF;
//  - every pool buffer has red zones before and after it (and page ranges a
//    guard page after them); a red zone found changed is a violation, and under
//    AddressSanitizer red zones, freed blocks and unallocated space are poisoned
//    so a stray access is reported at the instruction that made it;
//  - freed blocks sit in a quarantine before they are reused, so a use after
//    free reads poison rather than a new owner's data;
//  - FreePool of a pointer that is not a live allocation (double free, pointer
//    into a buffer, foreign pointer, firmware-owned memory) is a violation;
//  - pool buffers are 8-byte aligned, as the UEFI definition promises, and
//    deliberately not 16-byte aligned;
//  - GetMemoryMap uses a DescriptorSize of 48, larger than the descriptor
//    structure, so a caller that steps by sizeof reads garbage;
//  - the map key changes with every allocation and free.
//
// Everything the manager keeps about a block is an offset within its region, so
// a region can be mapped elsewhere (SetVirtualAddressMap) without breaking the
// bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/violation_log.h"
#include "sim/firmware/platform.h"

namespace sim {

inline constexpr uint8_t kFreshPoolByte = 0xA5;
inline constexpr uint8_t kFreedPoolByte = 0xDF;
inline constexpr uint8_t kRedZoneByte = 0xFD;
inline constexpr UINTN kMemoryDescriptorSize = 48;
inline constexpr UINT32 kMemoryDescriptorVersion = 1;

class MemoryManager {
 public:
  MemoryManager(Platform& platform, ViolationLog& violations, const PlatformOptions& options);
  ~MemoryManager();
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  // The memory types that have a region and can be allocated.
  static bool IsAllocatableType(UINT32 type);
  static bool IsRuntimeType(UINT32 type);

  // Pool. EFI_INVALID_PARAMETER for a type without a region, EFI_OUT_OF_RESOURCES
  // when the region is full.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, size_t size, Owner owner, void** buffer);
  // EFI_INVALID_PARAMETER (after recording a violation) for anything that is
  // not a live pool buffer, and for firmware-owned buffers unless the freer is
  // the firmware itself.
  EFI_STATUS FreePool(void* buffer, Owner freer);

  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, size_t pages, Owner owner,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, size_t pages);

  EFI_STATUS GetMemoryMap(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key, UINTN* descriptor_size,
                          UINT32* descriptor_version);
  // The descriptors GetMemoryMap reports now, in address order.
  std::vector<EFI_MEMORY_DESCRIPTOR> Descriptors() const;
  UINTN MapKey() const { return map_key_; }
  void BumpMapKey() { ++map_key_; }

  std::optional<EFI_MEMORY_TYPE> TypeOf(const void* address) const;
  PoolUsage LivePool(EFI_MEMORY_TYPE type) const;                           // kCaller pool buffers only
  std::vector<AllocationInfo> LiveAllocations(EFI_MEMORY_TYPE type) const;  // kCaller pool and pages

  // Records a violation for each live buffer whose red zones were changed
  // (each buffer once). A no-op under AddressSanitizer, which reports the bad
  // access itself.
  void CheckRedZones();
  // At ExitBootServices: every boot-services buffer that is not the
  // firmware's own is filled with poison (and poisoned for the sanitizer).
  void PoisonBootServicesMemory();

  // Address translation for parts that keep offsets.
  void* Pointer(EFI_MEMORY_TYPE type, uint64_t offset) const;
  uint64_t OffsetOf(EFI_MEMORY_TYPE type, const void* address) const;

  // Gives whole pages of a region other access than read and write (PROT_*
  // bits of mmap), for instance executable runtime code; the protection
  // follows the pages when their region moves. False (nothing changed) for a
  // range that is not page aligned or leaves its region.
  bool SetProtection(const void* address, size_t length, int protection);

  // The switch to virtual addressing for one runtime region: maps the
  // region's bytes (no copy) at `new_base`, which must be page aligned and
  // an inaccessible reservation that the caller hands over, and leaves the
  // old range reserved and inaccessible, so a stale pointer into it faults.
  // From then on every address of the region, and every pointer the manager
  // hands out, is the new one. False, with the reason in *error, for a type
  // that is not runtime memory or a mapping the host refuses.
  bool MoveRegion(EFI_MEMORY_TYPE type, void* new_base, std::string* error);

  struct RegionView {
    EFI_MEMORY_TYPE Type;
    uint8_t* Base;  // where the region's bytes are now
    size_t Size;
    uint64_t Physical;  // where they were at boot: the memory map's PhysicalStart
  };
  std::vector<RegionView> Regions() const;

 private:
  struct Block {
    size_t block_offset = 0;  // start of the block, red zones included
    size_t block_size = 0;
    size_t user_offset = 0;  // what the caller got
    size_t user_size = 0;    // what the caller asked for
    Owner owner = Owner::kCaller;
    uint64_t serial = 0;
    bool pages = false;
    bool red_zone_reported = false;
  };
  struct Region {
    EFI_MEMORY_TYPE type = EfiReservedMemoryType;
    int fd = -1;
    uint8_t* base = nullptr;
    uint64_t physical = 0;  // base at boot, kept for the memory map
    size_t size = 0;
    std::map<size_t, int> protections;   // page offset -> protection other than read/write
    std::map<size_t, size_t> free;       // offset -> length, coalesced
    std::map<size_t, Block> live;        // user offset -> block
    std::map<size_t, Block> quarantine;  // user offset -> freed block not yet reusable
  };
  struct Quarantined {
    Region* region;
    size_t user_offset;
    size_t bytes;
  };

  Region* RegionOf(uint32_t type);
  const Region* RegionOf(uint32_t type) const;
  Region* RegionContaining(uintptr_t address);
  const Region* RegionContaining(uintptr_t address) const;
  const Region* RegionContainingPhysical(uint64_t address) const;
  // First fit of `size` bytes at an offset that is `align`-aligned (`align` a
  // power of two), optionally ending at or below `limit` (an offset).
  std::optional<size_t> Carve(Region& region, size_t size, size_t align, size_t limit);
  bool CarveAt(Region& region, size_t offset, size_t size);
  void Release(Region& region, size_t offset, size_t size);
  void FillRedZones(Region& region, const Block& block);
  bool RedZonesIntact(const Region& region, const Block& block) const;
  void Retire(Region& region, const Block& block);  // poison, then quarantine
  void DrainQuarantine();

  Platform& platform_;
  ViolationLog& violations_;
  const PlatformOptions options_;
  std::vector<Region> regions_;
  struct Reservation {
    void* base;
    size_t size;
  };
  std::vector<Reservation> retired_;  // old ranges of moved regions, inaccessible
  std::deque<Quarantined> quarantine_;
  size_t quarantine_bytes_ = 0;
  uint64_t next_serial_ = 1;
  UINTN map_key_ = 1;
};

}  // namespace sim
