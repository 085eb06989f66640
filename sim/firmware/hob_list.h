// Builds a HOB list the way earlier boot phases leave one: a handoff HOB
// first, then whatever HOBs a test adds (GUID extensions, flash-map records,
// any other type), then the end-of-list HOB. Installed, it lies in
// boot-services memory and the configuration table names it under
// EFI_HOB_LIST_GUID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "driver/platform/firmware.h"

namespace sim {

class Platform;

inline constexpr UINT8 kAreaTypeVariables = 11;
inline constexpr UINT8 kAreaTypeBackup = 14;

// One entry of a flash-map record: 48 bytes, AreaBase at 8, AreaLength at 16,
// MirrorAddress at 40; the other bytes are filler the driver does not read.
struct FlashMapEntry {
  UINT64 AreaBase = 0;
  UINT64 AreaLength = 0;
  UINT64 MirrorAddress = 0;
};

// The data of a flash-map GUID HOB: 3 filler bytes, AreaType at 3, 16 filler
// bytes, EntryCount (UINT32) at 20, then the 48-byte entries.
struct FlashMapRecord {
  UINT8 AreaType = kAreaTypeVariables;
  std::vector<FlashMapEntry> Entries;
  // EntryCount as written; by default the number of entries.
  std::optional<UINT32> EntryCount;
  // Cut the data to this many bytes (a record shorter than its fields); the
  // HOB is as long as the cut data, rounded up to 8 bytes as HOBs are.
  std::optional<size_t> DataLength;
};

inline constexpr size_t kFlashMapRecordHeaderBytes = 24;
inline constexpr size_t kFlashMapEntryBytes = 48;

class HobListBuilder {
 public:
  HobListBuilder();  // a list holding the handoff HOB

  HobListBuilder& AddGuidHob(const EFI_GUID& name, const void* data, size_t size);
  HobListBuilder& AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data);
  // A HOB of any type: `body` follows the 8-byte generic header.
  HobListBuilder& AddHob(UINT16 type, const std::vector<uint8_t>& body);
  // A GUID HOB named FLASH_MAP_HOB_GUID holding the record.
  HobListBuilder& AddFlashMapRecord(const FlashMapRecord& record);

  // The data bytes of a flash-map record, as AddFlashMapRecord stores them.
  static std::vector<uint8_t> FlashMapRecordData(const FlashMapRecord& record);

  // The whole list, end HOB included. The handoff HOB's EfiEndOfHobList field
  // is 0 here; Install fills it.
  std::vector<uint8_t> Bytes() const;

  // Copies the list into boot-services memory of the platform (firmware-owned)
  // and installs it in the configuration table under EFI_HOB_LIST_GUID,
  // replacing any list installed before. Returns the list's address.
  void* Install(Platform& platform) const;

 private:
  std::vector<uint8_t> bytes_;  // every HOB so far, without the end HOB
};

}  // namespace sim
