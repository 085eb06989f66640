// The floors: plain loops over the very bytes the driver works on, written for
// the comparison and nothing else. Each bare floor does the least the
// driver's request needs (walk the record chain, compare GUID and name, copy
// the answer, make the same flash programs), with none of the driver's
// checks of hostile bytes beyond staying inside the store, and none of the
// checks of its caller's arguments.
//
// The checked floor of GetVariable is the other kind: a plain service that
// makes the checks any runtime service must make of its caller's arguments,
// entered as the driver is, and then the bare floor's walk and copy-out. A
// call's fixed cost is held to it.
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

// FloorEnumerate that also copies out each record's data and attributes, as
// a listing that reads every name it is given hands them to its caller.
size_t FloorEnumerateAndRead(const FloorStore *Stores, size_t Count);

// The end of the valid records of a store.
const UINT8 *FloorLogEnd(const FloorStore &Store);

// An update of a MainStore variable as the driver makes it, on the rig's
// flash through its FVB instance (and its mirror): one walk for the current
// copy, then the five programs: old copy 0x7E, new header with state 0xFF,
// name and data, new state 0x7F, old copy 0x7D. *Append is MainStore's
// append offset, moved on. A delete is the walk and the one program 0x7D.
EFI_STATUS FloorUpdate(const Rig &R, UINT64 *Append, const std::u16string &Name, const std::vector<UINT8> &Data);
EFI_STATUS FloorDelete(const Rig &R, const std::u16string &Name);

// The checked floor of GetVariable reads Stores (as FloorGet does) and treats
// Held as the memory the driver holds (Rig::DriverMemory). It remembers
// them, and forgets what it found clear, until the next set-up.
void CheckedFloorSetUp(const FloorStore *Stores, size_t Count, const std::vector<MemoryRange> &Held);

// The checked floor's GetVariable, with the service's signature and the
// firmware's calling convention, called through a pointer as the runtime
// services table is. Its answers: EFI_INVALID_PARAMETER for a NULL name,
// GUID or size, a buffer that touches Held, or Data NULL when *DataSize
// holds the data; EFI_NOT_FOUND for an empty name, a name without a
// terminator within 2048 bytes, or no live copy; EFI_BUFFER_TOO_SMALL with
// the size; EFI_ACCESS_DENIED for a call made while another is in progress.
EFI_STATUS EFIAPI CheckedFloorGetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                          UINTN *DataSize, VOID *Data);

// Marks a call of the checked floor as in progress (TRUE) or ended, as a
// notification run from inside a call would find it: the bench checks that
// the guard refuses a call then.
void CheckedFloorHold(bool InCall);

}  // namespace bench
