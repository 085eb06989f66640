// The system table's configuration table. Every change writes a fresh array
// into runtime memory and frees the old one (poisoned), so a caller that keeps
// a pointer into the array instead of re-reading the system table sees poison.
#pragma once

#include <vector>

#include "sim/base/violation_log.h"
#include "sim/firmware/platform.h"

namespace sim {

class ConfigurationTableList {
 public:
  ConfigurationTableList(Platform& platform, ViolationLog& violations) : platform_(platform), violations_(violations) {}

  // Adds the GUID's table, replaces it, or removes it when `table` is NULL
  // (EFI_NOT_FOUND when there is nothing to remove).
  EFI_STATUS Install(const EFI_GUID& guid, VOID* table);
  VOID* Find(const EFI_GUID& guid) const;
  const std::vector<EFI_CONFIGURATION_TABLE>& Entries() const { return entries_; }

 private:
  void Publish();

  Platform& platform_;
  ViolationLog& violations_;
  std::vector<EFI_CONFIGURATION_TABLE> entries_;
  // The published array, as an offset into the runtime pool: it moves with
  // the pool at the switch to virtual addressing.
  bool has_array_ = false;
  uint64_t array_offset_ = 0;
};

}  // namespace sim
