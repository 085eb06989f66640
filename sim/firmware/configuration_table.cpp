#include "sim/firmware/configuration_table.h"

#include <cstring>

#include "sim/firmware/memory.h"

namespace sim {

namespace {
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }
}  // namespace

EFI_STATUS ConfigurationTableList::Install(const EFI_GUID& guid, VOID* table) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!SameGuid(it->VendorGuid, guid)) continue;
    if (table == nullptr) entries_.erase(it);
    else it->VendorTable = table;
    Publish();
    return EFI_SUCCESS;
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  entries_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  Publish();
  return EFI_SUCCESS;
}

VOID* ConfigurationTableList::Find(const EFI_GUID& guid) const {
  for (const EFI_CONFIGURATION_TABLE& e : entries_)
    if (SameGuid(e.VendorGuid, guid)) return e.VendorTable;
  return nullptr;
}

void ConfigurationTableList::Publish() {
  VOID* array = nullptr;
  if (!entries_.empty()) {
    EFI_STATUS status = platform_.Memory().AllocatePool(
        EfiRuntimeServicesData, entries_.size() * sizeof(EFI_CONFIGURATION_TABLE), Owner::kFirmware, &array);
    if (EFI_ERROR(status)) {
      violations_.Record("the platform ran out of runtime memory for its configuration table");
      return;
    }
    std::memcpy(array, entries_.data(), entries_.size() * sizeof(EFI_CONFIGURATION_TABLE));
  }
  if (has_array_)
    platform_.Memory().FreePool(platform_.Memory().Pointer(EfiRuntimeServicesData, array_offset_), Owner::kFirmware);
  has_array_ = array != nullptr;
  array_offset_ = has_array_ ? platform_.Memory().OffsetOf(EfiRuntimeServicesData, array) : 0;
  EFI_SYSTEM_TABLE* st = platform_.SystemTable();
  st->NumberOfTableEntries = entries_.size();
  st->ConfigurationTable = static_cast<EFI_CONFIGURATION_TABLE*>(array);
  platform_.RefreshSystemTableCrc();
}

}  // namespace sim
