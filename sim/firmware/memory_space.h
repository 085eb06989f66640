// The GCD memory-space map: ranges of the address space with their type,
// capabilities and attributes, as the PI DXE services describe them. The
// regions of the simulated memory are entered as system memory; devices add
// their windows (the flash window as memory-mapped I/O). A range that gains
// EFI_MEMORY_RUNTIME becomes part of the UEFI memory map.
#pragma once

#include <map>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/base/violation_log.h"

namespace sim {

class MemoryManager;

// A change of attributes changes the memory map, so the map key of `memory`
// moves with it.
class MemorySpaceMap {
 public:
  MemorySpaceMap(MemoryManager& memory, ViolationLog& violations) : memory_(memory), violations_(violations) {}

  // Adds a range; capabilities are the given attributes plus the usual cache,
  // protection and runtime bits. A zero-length or overlapping range is refused
  // (a violation of the simulation's set-up) and false is returned.
  bool Add(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_GCD_MEMORY_TYPE type, UINT64 attributes);

  // The descriptor of the range holding `address`: EFI_NOT_FOUND when none does.
  EFI_STATUS GetDescriptor(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) const;
  // Sets the attributes of [base, base + length), splitting ranges as needed.
  // EFI_INVALID_PARAMETER for a zero length, an unaligned base or length, or a
  // range that wraps; EFI_NOT_FOUND when part of it lies in no range;
  // EFI_UNSUPPORTED for attributes beyond a range's capabilities or for
  // non-existent memory.
  EFI_STATUS SetAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);

  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Descriptors() const;

 private:
  struct Range {
    UINT64 length;
    EFI_GCD_MEMORY_TYPE type;
    UINT64 capabilities;
    UINT64 attributes;
  };
  void SplitAt(EFI_PHYSICAL_ADDRESS address);
  void Merge();

  MemoryManager& memory_;
  ViolationLog& violations_;
  std::map<EFI_PHYSICAL_ADDRESS, Range> ranges_;
};

}  // namespace sim
