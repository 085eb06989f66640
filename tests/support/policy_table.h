// Writes a policy table as the platform's provider would: Count, then entries
// of 16 GUID bytes and 4 flag bytes, at any address.
#pragma once

#include <cstring>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"

struct PolicyRow {
  EFI_GUID Guid;
  UINT8 Flags;
  UINT8 OtherFlagBytes = 0;  // entry bytes 17..19, which carry no meaning
};

inline void WritePolicyTable(UINT8 *Table, size_t Capacity, UINT32 Count, const std::vector<PolicyRow> &Rows) {
  std::memset(Table, 0, Capacity);
  WriteUnaligned32(Table, Count);
  for (size_t i = 0; i < Rows.size() && 4 + 20 * (i + 1) <= Capacity; ++i) {
    UINT8 *entry = Table + 4 + 20 * i;
    std::memcpy(entry, &Rows[i].Guid, 16);
    entry[16] = Rows[i].Flags;
    entry[17] = entry[18] = entry[19] = Rows[i].OtherFlagBytes;
  }
}

inline void SetPolicy(DriverState &State, const std::vector<PolicyRow> &Rows) {
  WritePolicyTable(State.PolicyTable, sizeof(State.PolicyTable), static_cast<UINT32>(Rows.size()), Rows);
}
