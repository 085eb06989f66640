/*
 * Answers variable requests by walking raw store bytes, as the yardstick for the driver. A store
 * is a 16-byte header followed by records without gaps; RecordAt checks each one and gives the
 * step to the next, and the other walks rest on it. Lookups read the rig's current view, which may
 * be a mirror, while FloorUpdate and FloorDelete turn the record found into a flash address and
 * write through Program, which keeps the mirror in step.
 */
#include "bench/floors.h"

#include <cstring>
#include <vector>

namespace bench {

namespace {

// Copies the bytes because records have no alignment: an 82-byte record can leave the next one's
// fields at any even address.
inline UINT32 Rd32(const UINT8 *p) {
  UINT32 v;
  std::memcpy(&v, p, 4);
  return v;
}
inline UINT16 Rd16(const UINT8 *p) {
  UINT16 v;
  std::memcpy(&v, p, 2);
  return v;
}

// The length of the valid record at P inside [P, End), or 0.
inline UINT64 RecordAt(const UINT8 *P, const UINT8 *End) {
  // Erased flash reads 0xFF and fails the marker test, which ends a walk at the end of the log.
  if (End - P < 32 || Rd16(P) != 0x55AA) return 0;
  // Summed in 64 bits, so two large size fields cannot wrap to a small length. A name of 18 bytes
  // and data of 32 give 82.
  const UINT64 length = 32ull + Rd32(P + 8) + Rd32(P + 12);
  // The 2048 limit also bounds what FloorEnumerate copies into its name buffer.
  if (length > 2048 || length > static_cast<UINT64>(End - P)) return 0;
  return length;
}

// Programs Length bytes at flash address At through FVB, split at block
// boundaries, and copies them into the mirror.
EFI_STATUS Program(const Rig &R, UINT64 At, const UINT8 *Bytes, UINT64 Length) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = R.Fvb();
  const UINT64 window = R.M().Description().Flash.WindowBase;
  const UINT64 block = R.BlockSize();
  UINT64 done = 0;
  while (done < Length) {
    const UINT64 offset = At + done - window;
    // A write through FVB may not cross a block. With 4096-byte blocks, 10 bytes at offset 4090 go
    // out as 6 and then 4.
    UINT64 count = block - offset % block;
    if (count > Length - done) count = Length - done;
    UINTN n = count;
    const EFI_STATUS status = fvb->Write(fvb, offset / block, offset % block, &n, const_cast<UINT8 *>(Bytes + done));
    if (EFI_ERROR(status)) return status;
    done += count;
  }
  // Reached only when every write succeeded, so a failed program leaves the mirror as it was. A
  // null mirror means there is nothing to copy to.
  if (UINT8 *mirror = R.MirrorOf(At)) std::memcpy(mirror, Bytes, Length);
  return EFI_SUCCESS;
}

const UINT8 *NvLookup(const Rig &R, const std::u16string &Name) {
  // The result points into the view, not necessarily into flash; callers subtract NvView to get
  // the offset.
  const FloorStore nv = FloorStoreAt(R.NvView(), R.NvLength());
  return FloorLookup(&nv, 1, Name, kGuid);
}

}  // namespace

FloorStore FloorStoreAt(const UINT8 *Base, UINT64 Limit) {
  // The size field comes from the store, so it is capped to keep walks inside the memory given.
  UINT64 size = Rd32(Base + 4);
  if (size > Limit) size = Limit;
  return FloorStore{Base, Base + size};
}

const UINT8 *FloorLookup(const FloorStore *Stores, size_t Count, const std::u16string &Name, const EFI_GUID &Guid) {
  // Stored name sizes are in bytes and include the terminator: eight characters make 18.
  const size_t nameBytes = (Name.size() + 1) * 2;
  const UINT8 *candidate = nullptr;
  for (size_t s = 0; s < Count; ++s) {
    const UINT8 *end = Stores[s].End;
    const UINT8 *p = Stores[s].Base + 16;
    for (UINT64 length; (length = RecordAt(p, end)) != 0; p += length) {
      const UINT8 state = p[2];
      if (state != 0x7F && state != 0x7E) continue;
      if (std::memcmp(p + 16, &Guid, 16) != 0) continue;
      if (Rd32(p + 8) != nameBytes || std::memcmp(p + 32, Name.c_str(), nameBytes) != 0) continue;
      if (state == 0x7F) return p;
      // A 0x7E copy is one being replaced. It is held back while the walk goes on, as a 0x7F copy
      // further on, even in a later store, wins.
      candidate = p;
    }
  }
  return candidate;
}

EFI_STATUS FloorGet(const FloorStore *Stores, size_t Count, const std::u16string &Name, const EFI_GUID &Guid,
                    UINT8 *Data, size_t *DataSize, UINT32 *Attributes) {
  const UINT8 *r = FloorLookup(Stores, Count, Name, Guid);
  if (r == nullptr) return EFI_NOT_FOUND;
  const UINT32 size = Rd32(r + 12);
  // The needed size is handed back and neither data nor attributes are touched.
  if (*DataSize < size) {
    *DataSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The data follows the name directly, so an 18-byte name puts it at offset 50.
  std::memcpy(Data, r + 32 + Rd32(r + 8), size);
  *Attributes = Rd32(r + 4);
  *DataSize = size;
  return EFI_SUCCESS;
}

size_t FloorEnumerate(const FloorStore *Stores, size_t Count) {
  UINT8 name[2048];
  EFI_GUID guid;
  size_t listed = 0;
  for (size_t s = 0; s < Count; ++s) {
    const UINT8 *end = Stores[s].End;
    const UINT8 *p = Stores[s].Base + 16;
    for (UINT64 length; (length = RecordAt(p, end)) != 0; p += length) {
      const UINT8 state = p[2];
      if (state != 0x7F && state != 0x7E) continue;
      std::memcpy(name, p + 32, Rd32(p + 8));
      std::memcpy(&guid, p + 16, 16);
      // Counts records, so a variable with both a 0x7F and a 0x7E copy counts twice.
      ++listed;
    }
  }
  // Keeps the copies from being optimised away.
  asm volatile("" : : "r"(name), "r"(&guid) : "memory");
  return listed;
}

const UINT8 *FloorLogEnd(const FloorStore &Store) {
  // Steps over dead records as well; an empty store gives the address just after its header.
  const UINT8 *p = Store.Base + 16;
  for (UINT64 length; (length = RecordAt(p, Store.End)) != 0;) p += length;
  return p;
}

EFI_STATUS FloorUpdate(const Rig &R, UINT64 *Append, const std::u16string &Name, const std::vector<UINT8> &Data) {
  const UINT8 *view = NvLookup(R, Name);
  if (view == nullptr) return EFI_NOT_FOUND;
  const UINT64 nvBase = R.M().NvBase();
  const UINT64 old = nvBase + (view - R.NvView());
  // States are read from flash itself, as the view may be the mirror.
  const UINT8 *oldFlash = reinterpret_cast<const UINT8 *>(static_cast<uintptr_t>(old));

  // The caller must keep the whole record within 2048 bytes and leave room for it at Append.
  UINT8 record[2048];
  const UINT32 nameSize = static_cast<UINT32>((Name.size() + 1) * 2);
  const UINT32 dataSize = static_cast<UINT32>(Data.size());
  const UINT32 attributes = Rd32(view + 4);
  record[0] = 0xAA;
  record[1] = 0x55;
  // With state 0xFF lookups skip the record until its contents are in.
  record[2] = 0xFF;
  record[3] = 0;
  std::memcpy(record + 4, &attributes, 4);
  std::memcpy(record + 8, &nameSize, 4);
  std::memcpy(record + 12, &dataSize, 4);
  std::memcpy(record + 16, &kGuid, 16);
  std::memcpy(record + 32, Name.c_str(), nameSize);
  std::memcpy(record + 32 + nameSize, Data.data(), dataSize);
  const UINT64 length = 32ull + nameSize + dataSize;
  const UINT64 at = nvBase + *Append;

  // Clears one bit: 0x7F becomes 0x7E. Programming flash can only clear bits, so each state is
  // made from the last. This order keeps a usable copy at every step: the old one at 0x7E until
  // the new one turns 0x7F.
  UINT8 state = static_cast<UINT8>(oldFlash[2] & 0xFE);
  EFI_STATUS status = Program(R, old + 2, &state, 1);
  if (!EFI_ERROR(status)) status = Program(R, at, record, 32);
  if (!EFI_ERROR(status)) status = Program(R, at + 32, record + 32, length - 32);
  const UINT8 added = 0x7F;
  if (!EFI_ERROR(status)) status = Program(R, at + 2, &added, 1);
  // Read again after the first program, so bit 0 is already clear and 0x7E becomes 0x7C, a state
  // lookups ignore.
  state = static_cast<UINT8>(oldFlash[2] & 0xFD);
  if (!EFI_ERROR(status)) status = Program(R, old + 2, &state, 1);
  *Append += length;
  return status;
}

EFI_STATUS FloorDelete(const Rig &R, const std::u16string &Name) {
  const UINT8 *view = NvLookup(R, Name);
  if (view == nullptr) return EFI_NOT_FOUND;
  const UINT64 old = R.M().NvBase() + (view - R.NvView());
  // Clearing bit 1 turns 0x7F into 0x7D, after which lookups and enumerations pass over the
  // record.
  const UINT8 state = static_cast<UINT8>(reinterpret_cast<const UINT8 *>(static_cast<uintptr_t>(old))[2] & 0xFD);
  return Program(R, old + 2, &state, 1);
}

}  // namespace bench
