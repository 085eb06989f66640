#include "bench/floors.h"

#include <cstdlib>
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

size_t FloorEnumerateAndRead(const FloorStore *Stores, size_t Count) {
  UINT8 name[2048], data[2048];
  EFI_GUID guid;
  UINT32 attributes = 0;
  size_t listed = 0;
  for (size_t s = 0; s < Count; ++s) {
    const UINT8 *end = Stores[s].End;
    const UINT8 *p = Stores[s].Base + 16;
    for (UINT64 length; (length = RecordAt(p, end)) != 0; p += length) {
      const UINT8 state = p[2];
      if (state != 0x7F && state != 0x7E) continue;
      const UINT32 nameSize = Rd32(p + 8);
      std::memcpy(name, p + 32, nameSize);
      std::memcpy(&guid, p + 16, 16);
      std::memcpy(data, p + 32 + nameSize, Rd32(p + 12));
      attributes = Rd32(p + 4);
      ++listed;
    }
  }
  asm volatile("" : : "r"(name), "r"(data), "r"(&guid), "r"(attributes) : "memory");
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

// ---- The checked floor of GetVariable.
//
// What any runtime GetVariable must do besides the walk, written plainly:
//   - refuse a call made while another call of the service is in progress:
//     firmware may run a notification from inside a call, and a service
//     entered twice would work on state its outer call is changing;
//   - refuse NULL for the name, the GUID and the size, which every answer
//     reads or writes;
//   - refuse every caller buffer that shares a byte with the memory the
//     service holds (its state, its stores, the flash it reads in place):
//     an output landing there would let a caller rewrite the stores or make
//     the service store into read-only flash, and an input read from there
//     is not the caller's. *DataSize is read only once its own place has
//     passed, since it gives the length of Data's buffer. Most calls come
//     from a caller whose buffers lie where its last call's did, so the
//     stretch of addresses around a buffer that holds none of that memory is
//     remembered (two of them: a caller's stack, and a name that lies
//     elsewhere) and a buffer inside one needs no look at every range;
//   - count the name's characters, no further than the longest name a
//     record can hold: the count bounds the name's buffer check and the
//     comparison, and a name with no terminator there names no variable;
//   - an empty name names no variable;
//   - the size check: a buffer too small gets the size and nothing else,
//     and a NULL Data is refused only when it would have been written;
//   - Attributes may be NULL: stored only when given.
// Then the bare floor's walk over the same stores, and the copy-out. The
// driver's access policy and forwarded GUID are left out: they are its own
// features, not argument checks, and the floor does no more than a plain
// service must. Everything it calls on its way has the firmware's convention
// or is inlined, and it calls no host function (plain loops compare the name
// and copy the data, the compiler being kept from making the copy a memcpy
// call): firmware built for its own convention pays nothing for its CopyMem,
// while an entry of that convention calling a host function here would save
// ten XMM registers on every call.

namespace {

constexpr UINT64 kNameLimit = 2048;  // the longest name a record can hold, in bytes
constexpr size_t kHeldCapacity = 64;

// The addresses [Low, High]; empty when Low > High.
struct Stretch {
  UINT64 Low;
  UINT64 High;
};

struct CheckedService {
  FloorStore Stores[2];
  size_t StoreCount;
  MemoryRange Held[kHeldCapacity];
  size_t HeldCount;
  // Stretches a full look found clear of Held, and the one the next full
  // look replaces. Held does not change between set-ups; a service whose
  // memory grows or moves must forget them then.
  Stretch Clear[2];
  size_t NextClear;
  // Volatile: nothing this floor calls could enter it again, but a real
  // service's calls reach the firmware, so the flag must really be set in
  // memory for the length of the call, as the driver's is.
  volatile bool InCall;
};

CheckedService gChecked;

// Reads with the compiler's own copy, which a constant length makes a plain
// load even where memcpy may not be called.
inline UINT16 Load16(const UINT8 *p) {
  UINT16 v;
  __builtin_memcpy(&v, p, 2);
  return v;
}
inline UINT32 Load32(const UINT8 *p) {
  UINT32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline UINT64 Load64(const UINT8 *p) {
  UINT64 v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

inline void Store64(UINT8 *p, UINT64 v) { __builtin_memcpy(p, &v, 8); }

// The plain comparison and copy of a C library, eight bytes at a time and
// then byte by byte, as firmware's own CompareMem and CopyMem work.
[[gnu::always_inline]] inline bool SameBytes(const UINT8 *A, const UINT8 *B, UINT64 N) {
  UINT64 i = 0;
  for (; N - i >= 8; i += 8) {
    if (Load64(A + i) != Load64(B + i)) return false;
  }
  for (; i < N; ++i) {
    if (A[i] != B[i]) return false;
  }
  return true;
}
[[gnu::always_inline, clang::no_builtin("memcpy", "memmove")]] inline void CopyBytes(UINT8 *To, const UINT8 *From,
                                                                                     UINT64 N) {
  UINT64 i = 0;
  // Left as written: vectorised, a copy of a few dozen bytes spends more on
  // the vector loop's set-up than on the copy.
#pragma clang loop vectorize(disable) interleave(disable)
  for (; N - i >= 8; i += 8) Store64(To + i, Load64(From + i));
#pragma clang loop vectorize(disable) interleave(disable)
  for (; i < N; ++i) To[i] = From[i];
}

inline UINT64 AddressOf(const void *P) { return static_cast<UINT64>(reinterpret_cast<uintptr_t>(P)); }

// The last byte of Size (not 0) bytes from At; a buffer that would run past
// the end of the address space reaches its last byte.
inline UINT64 LastByteOf(UINT64 At, UINT64 Size) { return Size - 1 > ~0ull - At ? ~0ull : At + Size - 1; }

// The full look: TRUE when [First, Last] shares a byte with a held range;
// otherwise the stretch between the nearest held ranges below and above it
// is remembered. Out of line (a buffer lies somewhere new only now and
// then), with the firmware's convention like its caller.
[[gnu::noinline]] bool EFIAPI LookAtHeld(UINT64 First, UINT64 Last) {
  UINT64 low = 0, high = ~0ull;
  for (size_t i = 0; i < gChecked.HeldCount; ++i) {
    const UINT64 base = gChecked.Held[i].Base;
    const UINT64 last = LastByteOf(base, gChecked.Held[i].Length);
    if (last < First) {
      if (last + 1 > low) low = last + 1;
    } else if (base > Last) {
      if (base - 1 < high) high = base - 1;
    } else {
      return true;
    }
  }
  gChecked.Clear[gChecked.NextClear] = {low, high};
  gChecked.NextClear ^= 1;
  return false;
}

// TRUE when the caller's buffer [Buffer, Buffer + Size) shares a byte with
// the held memory; an absent (NULL) or empty buffer shares none.
[[gnu::always_inline]] inline bool TouchesHeld(const void *Buffer, UINT64 Size) {
  if (Buffer == nullptr || Size == 0) return false;
  const UINT64 first = AddressOf(Buffer);
  const UINT64 last = LastByteOf(first, Size);
  for (const Stretch &clear : gChecked.Clear) {
    if (first >= clear.Low && last <= clear.High) return false;
  }
  return LookAtHeld(first, last);
}

// The record at P inside [P, End): its length when it is a whole valid
// record (the bare floor's rule), else 0.
[[gnu::always_inline]] inline UINT64 CheckedRecordAt(const UINT8 *P, const UINT8 *End) {
  if (End - P < 32 || Load16(P) != 0x55AA) return 0;
  const UINT64 length = 32ull + Load32(P + 8) + Load32(P + 12);
  if (length > 2048 || length > static_cast<UINT64>(End - P)) return 0;
  return length;
}

// The bare floor's walk (FloorLookup), for a name of NameBytes bytes with its
// terminator.
[[gnu::always_inline]] inline const UINT8 *CheckedLookup(const CHAR16 *Name, UINT64 NameBytes, const EFI_GUID *Guid) {
  const UINT8 *guid = reinterpret_cast<const UINT8 *>(Guid);
  const UINT64 guidLow = Load64(guid), guidHigh = Load64(guid + 8);
  const UINT8 *candidate = nullptr;
  for (size_t s = 0; s < gChecked.StoreCount; ++s) {
    const UINT8 *end = gChecked.Stores[s].End;
    const UINT8 *p = gChecked.Stores[s].Base + 16;
    for (UINT64 length; (length = CheckedRecordAt(p, end)) != 0; p += length) {
      const UINT8 state = p[2];
      if (state != 0x7F && state != 0x7E) continue;
      if (Load64(p + 16) != guidLow || Load64(p + 24) != guidHigh || Load32(p + 8) != NameBytes) continue;
      if (!SameBytes(p + 32, reinterpret_cast<const UINT8 *>(Name), NameBytes)) continue;
      if (state == 0x7F) return p;
      candidate = p;
    }
  }
  return candidate;
}

[[gnu::always_inline, clang::no_builtin("memcpy", "memmove")]] inline EFI_STATUS CheckedRead(
    CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (TouchesHeld(DataSize, sizeof(UINTN)) || TouchesHeld(VendorGuid, sizeof(EFI_GUID)) ||
      TouchesHeld(Attributes, sizeof(UINT32)) || TouchesHeld(Data, *DataSize)) {
    return EFI_INVALID_PARAMETER;
  }
  // 0 while no terminator has been met; the name's buffer check then covers
  // every byte the count read.
  UINT64 nameBytes = 0;
  for (UINT64 i = 0; i < kNameLimit / 2; ++i) {
    if (VariableName[i] == 0) {
      nameBytes = (i + 1) * 2;
      break;
    }
  }
  if (TouchesHeld(VariableName, nameBytes != 0 ? nameBytes : kNameLimit)) return EFI_INVALID_PARAMETER;
  if (nameBytes <= 2) return EFI_NOT_FOUND;

  const UINT8 *record = CheckedLookup(VariableName, nameBytes, VendorGuid);
  if (record == nullptr) return EFI_NOT_FOUND;
  const UINT32 size = Load32(record + 12);
  if (*DataSize < size) {
    *DataSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  CopyBytes(static_cast<UINT8 *>(Data), record + 32 + Load32(record + 8), size);
  if (Attributes != nullptr) *Attributes = Load32(record + 4);
  *DataSize = size;
  return EFI_SUCCESS;
}

}  // namespace

void CheckedFloorSetUp(const FloorStore *Stores, size_t Count, const std::vector<MemoryRange> &Held) {
  gChecked.InCall = false;
  gChecked.NextClear = 0;
  gChecked.HeldCount = 0;
  gChecked.StoreCount = Count < 2 ? Count : 2;
  for (size_t s = 0; s < gChecked.StoreCount; ++s) gChecked.Stores[s] = Stores[s];
  if (Held.size() > kHeldCapacity) std::abort();
  for (const MemoryRange &range : Held) gChecked.Held[gChecked.HeldCount++] = range;
  for (Stretch &clear : gChecked.Clear) clear = {1, 0};
}

[[clang::no_builtin("memcpy", "memmove")]] EFI_STATUS EFIAPI CheckedFloorGetVariable(CHAR16 *VariableName,
                                                                                     EFI_GUID *VendorGuid,
                                                                                     UINT32 *Attributes,
                                                                                     UINTN *DataSize, VOID *Data) {
  if (gChecked.InCall) return EFI_ACCESS_DENIED;
  gChecked.InCall = true;
  const EFI_STATUS status = CheckedRead(VariableName, VendorGuid, Attributes, DataSize, Data);
  gChecked.InCall = false;
  return status;
}

void CheckedFloorHold(bool InCall) { gChecked.InCall = InCall; }

}  // namespace bench
