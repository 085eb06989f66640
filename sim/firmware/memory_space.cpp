/*
 * Holds the address space as a map from base address to range, kept free of overlaps because Add
 * refuses any range that touches an address already taken. Lookups rely on that: the range with
 * the greatest base not above an address is the only one that can hold it. SetAttributes first
 * walks the whole request without changing anything, then splits at both ends, writes the
 * attributes and merges equal neighbours again. It moves the memory manager's map key itself,
 * while Add leaves that to its caller.
 */
#include "sim/firmware/memory_space.h"

#include <string>

#include "sim/firmware/memory.h"
#include "sim/base/hex_number.h"

namespace sim {

namespace {

constexpr UINT64 kStandardCapabilities = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB |
                                         EFI_MEMORY_UCE | EFI_MEMORY_WP | EFI_MEMORY_RP | EFI_MEMORY_XP |
                                         EFI_MEMORY_RO | EFI_MEMORY_RUNTIME;

}  // namespace

bool MemorySpaceMap::Add(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_GCD_MEMORY_TYPE type, UINT64 attributes) {
  // The sum wraps to 0 for a range ending exactly at the top of the address space, so that one is
  // refused too.
  if (length == 0 || base + length < base) {
    violations_.Record("AddMemorySpace of an empty or wrapping range at " + HexNumber(base));
    return false;
  }
  // Stored ranges are disjoint, so checking the neighbour on each side is enough. With [0x1000,
  // 0x3000) stored, a base of 0x2000 is refused because 0x1000 + 0x2000 exceeds it, while 0x3000
  // is accepted.
  auto next = ranges_.lower_bound(base);
  bool overlaps = next != ranges_.end() && next->first < base + length;
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    overlaps = overlaps || prev->first + prev->second.length > base;
  }
  if (overlaps) {
    violations_.Record("AddMemorySpace of [" + HexNumber(base) + ", " + HexNumber(base + length) +
                       ") overlaps a range already in the memory space");
    return false;
  }
  ranges_[base] = Range{length, type, attributes | kStandardCapabilities, attributes};
  return true;
}

EFI_STATUS MemorySpaceMap::GetDescriptor(EFI_PHYSICAL_ADDRESS address,
                                         EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) const {
  auto it = ranges_.upper_bound(address);
  if (it == ranges_.begin()) return EFI_NOT_FOUND;
  --it;
  // Subtracting keeps the test free of overflow; an address in a gap after the range fails here.
  if (address - it->first >= it->second.length) return EFI_NOT_FOUND;
  *descriptor = {};
  descriptor->BaseAddress = it->first;
  descriptor->Length = it->second.length;
  descriptor->Capabilities = it->second.capabilities;
  descriptor->Attributes = it->second.attributes;
  descriptor->GcdMemoryType = it->second.type;
  return EFI_SUCCESS;
}

// Makes `address` the start of a range if it falls inside one. Splitting [0x1000, 0x5000) at
// 0x3000 leaves a front and a tail of 0x2000 bytes each. An address in a gap or already at a
// range's start changes nothing.
void MemorySpaceMap::SplitAt(EFI_PHYSICAL_ADDRESS address) {
  auto it = ranges_.upper_bound(address);
  if (it == ranges_.begin()) return;
  --it;
  if (it->first == address || address - it->first >= it->second.length) return;
  Range tail = it->second;
  tail.length = it->first + it->second.length - address;
  it->second.length = address - it->first;
  ranges_[address] = tail;
}

void MemorySpaceMap::Merge() {
  for (auto it = ranges_.begin(); it != ranges_.end();) {
    auto next = std::next(it);
    if (next == ranges_.end()) break;
    const Range& a = it->second;
    const Range& b = next->second;
    if (it->first + a.length == next->first && a.type == b.type && a.capabilities == b.capabilities &&
        a.attributes == b.attributes) {
      // The iterator stays put after a merge, so a run of three or more equal neighbours folds
      // into one.
      it->second.length += b.length;
      ranges_.erase(next);
    } else {
      it = next;
    }
  }
}

EFI_STATUS MemorySpaceMap::SetAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  if (length == 0 || base + length < base || (base & EFI_PAGE_MASK) != 0 || (length & EFI_PAGE_MASK) != 0)
    return EFI_INVALID_PARAMETER;
  // The whole range must be described, without gaps, by ranges that can take
  // the attributes.
  EFI_PHYSICAL_ADDRESS cursor = base;
  // Every range touched is checked before the first split, so a failure leaves the map as it was.
  while (cursor < base + length) {
    auto it = ranges_.upper_bound(cursor);
    if (it == ranges_.begin()) return EFI_NOT_FOUND;
    --it;
    if (cursor - it->first >= it->second.length) return EFI_NOT_FOUND;
    if (it->second.type == EfiGcdMemoryTypeNonExistent) return EFI_UNSUPPORTED;
    if ((attributes & ~it->second.capabilities) != 0) return EFI_UNSUPPORTED;
    cursor = it->first + it->second.length;
  }
  SplitAt(base);
  SplitAt(base + length);
  // The new attributes replace the old ones, so a bit the caller leaves out is cleared.
  for (auto it = ranges_.find(base); it != ranges_.end() && it->first < base + length; ++it)
    it->second.attributes = attributes;
  Merge();
  memory_.BumpMapKey();
  return EFI_SUCCESS;
}

std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> MemorySpaceMap::Descriptors() const {
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> out;
  for (const auto& [base, r] : ranges_) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = {};
    d.BaseAddress = base;
    d.Length = r.length;
    d.Capabilities = r.capabilities;
    d.Attributes = r.attributes;
    d.GcdMemoryType = r.type;
    out.push_back(d);
  }
  return out;
}

}  // namespace sim
