// The floors: plain loops over the very bytes the driver works on, written for
// the comparison and nothing else. Each does the least the driver's request
// needs (walk the record chain, compare GUID and name, copy the answer, make
// the same flash programs), with none of the driver's checks of hostile
// bytes beyond staying inside the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bench/rig.h"
#include "driver/platform/firmware.h"

namespace bench {

struct FloorStore {
  const UINT8 *Base;
  const UINT8 *End;
};

// The store at Base, its end the header's Size bounded by Limit.
FloorStore FloorStoreAt(const UINT8 *Base, UINT64 Limit);

// The current copy of (Name, Guid) in the stores in order: the first 0x7F
// copy, else the last 0x7E one; nullptr when there is none.
const UINT8 *FloorLookup(const FloorStore *Stores, size_t Count, const std::u16string &Name, const EFI_GUID &Guid);

// A GetVariable: the lookup, then the data and attributes copied out.
// EFI_NOT_FOUND or EFI_SUCCESS.
EFI_STATUS FloorGet(const FloorStore *Stores, size_t Count, const std::u16string &Name, const EFI_GUID &Guid,
                    UINT8 *Data, size_t *DataSize, UINT32 *Attributes);

// One pass over the stores that copies out the name and GUID of every live
// record, as a whole enumeration hands them to its caller. Returns how many.
size_t FloorEnumerate(const FloorStore *Stores, size_t Count);

// The end of the valid records of a store.
const UINT8 *FloorLogEnd(const FloorStore &Store);

// An update of a MainStore variable as the driver makes it, on the rig's
// flash through its FVB instance (and its mirror): one walk for the current
// copy, then the five programs: old copy 0x7E, new header with state 0xFF,
// name and data, new state 0x7F, old copy 0x7D. *Append is MainStore's
// append offset, moved on. A delete is the walk and the one program 0x7D.
EFI_STATUS FloorUpdate(const Rig &R, UINT64 *Append, const std::u16string &Name, const std::vector<UINT8> &Data);
EFI_STATUS FloorDelete(const Rig &R, const std::u16string &Name);

}  // namespace bench
