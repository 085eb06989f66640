/*
 * Turns header and record specs into little-endian bytes and writes them into a buffer the caller
 * owns, then reads records back for checks. The encoders produce byte vectors, and StoreBuilder
 * places them: Add encodes a record and hands it to Put, which writes at the append point through
 * PutAt and then advances. PutAt does the bounds check and the clipping for the builder's writes
 * after the optional erase. ParseRecord goes the other way and relies on none of the encoders.
 */
#include "tests/support/store_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "driver/base/driver_state.h"

namespace storetest {
namespace {

void Put16(std::vector<UINT8> &Out, size_t At, UINT16 Value) {
  Out[At] = static_cast<UINT8>(Value);
  Out[At + 1] = static_cast<UINT8>(Value >> 8);
}

void Put32(std::vector<UINT8> &Out, size_t At, UINT32 Value) {
  for (int i = 0; i < 4; ++i) Out[At + i] = static_cast<UINT8>(Value >> (8 * i));
}

UINT32 Get32(const UINT8 *p) {
  return static_cast<UINT32>(p[0]) | static_cast<UINT32>(p[1]) << 8 | static_cast<UINT32>(p[2]) << 16 |
         static_cast<UINT32>(p[3]) << 24;
}

// A set RawName wins even when it is empty, and it gets no terminator.
std::vector<UINT8> RecordNameBytes(const RecordSpec &Spec) {
  return Spec.RawName ? *Spec.RawName : NameBytes(Spec.Name);
}

}  // namespace

StoreHeaderSpec StoreHeaderSpec::Erased() {
  StoreHeaderSpec spec;
  spec.Signature = 0xFFFFFFFFu;
  // Set explicitly, because an unset Size would be encoded as the buffer's length.
  spec.Size = 0xFFFFFFFFu;
  spec.Format = spec.State = spec.Flags = spec.Version = 0xFF;
  spec.Reserved = 0xFFFFFFFFu;
  return spec;
}

RecordSpec Record(const std::u16string &Name, const EFI_GUID &Guid, const std::string &Data) {
  RecordSpec spec;
  spec.Name = Name;
  spec.VendorGuid = Guid;
  spec.Data.assign(Data.begin(), Data.end());
  return spec;
}

EFI_GUID TestGuid(UINT32 Seed) {
  // Seed is XORed into Data1, so different seeds always differ there; seed 1 gives 0x7E570001.
  EFI_GUID guid = {0x7E570000u ^ Seed, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
  guid.Data4[7] = static_cast<UINT8>(Seed);
  return guid;
}

std::vector<UINT8> NameBytes(const std::u16string &Name) {
  std::vector<UINT8> bytes;
  for (char16_t c : Name) {
    bytes.push_back(static_cast<UINT8>(c));
    bytes.push_back(static_cast<UINT8>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::vector<UINT8> EncodeStoreHeader(const StoreHeaderSpec &Spec, size_t DefaultSize) {
  std::vector<UINT8> out(16);
  Put32(out, 0, Spec.Signature);
  Put32(out, 4, Spec.Size ? *Spec.Size : static_cast<UINT32>(DefaultSize));
  out[8] = Spec.Format;
  out[9] = Spec.State;
  out[10] = Spec.Flags;
  out[11] = Spec.Version;
  Put32(out, 12, Spec.Reserved);
  return out;
}

size_t EncodedLength(const RecordSpec &Spec) { return 32 + RecordNameBytes(Spec).size() + Spec.Data.size(); }

std::vector<UINT8> EncodeRecord(const RecordSpec &Spec) {
  const std::vector<UINT8> name = RecordNameBytes(Spec);
  std::vector<UINT8> out(32);
  Put16(out, 0, Spec.StartId);
  out[2] = Spec.State;
  out[3] = Spec.Reserved;
  Put32(out, 4, Spec.Attributes);
  // An override changes only the size field; the name and data bytes appended below stay as they
  // are.
  Put32(out, 8, Spec.NameSize ? *Spec.NameSize : static_cast<UINT32>(name.size()));
  Put32(out, 12, Spec.DataSize ? *Spec.DataSize : static_cast<UINT32>(Spec.Data.size()));
  std::memcpy(out.data() + 16, &Spec.VendorGuid, 16);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), Spec.Data.begin(), Spec.Data.end());
  return out;
}

StoreBuilder::StoreBuilder(VOID *Buffer, size_t Length, bool Erase)
    : base_(static_cast<UINT8 *>(Buffer)), length_(Length) {
  if (Erase) std::memset(base_, 0xFF, length_);
}

StoreBuilder &StoreBuilder::Header(const StoreHeaderSpec &Spec) {
  PutAt(0, EncodeStoreHeader(Spec, length_));
  offset_ = 16;
  return *this;
}

size_t StoreBuilder::Add(const RecordSpec &Spec) { return Put(EncodeRecord(Spec)); }

void StoreBuilder::PadTo(size_t Offset, UINT8 State) {
  constexpr size_t kMaxRecord = 2048, kHeader = 32;
  // Checked first because the loop can only write whole records, and none is shorter than its
  // 32-byte header.
  if (Offset < offset_ || (Offset - offset_ > 0 && Offset - offset_ < kHeader)) {
    ADD_FAILURE() << "cannot pad from offset " << offset_ << " to " << Offset;
    return;
  }
  while (offset_ < Offset) {
    const size_t gap = Offset - offset_;
    size_t chunk = std::min(gap, kMaxRecord);
    // Keeps the remainder big enough for another record. A gap of 2060 would leave 12 bytes after
    // a 2048-byte chunk, so the chunk shrinks to 2016 and the last record takes 44.
    if (gap - chunk > 0 && gap - chunk < kHeader) chunk -= kHeader;
    RecordSpec filler;
    // Without this the empty name would still encode a two-byte terminator, and each record would
    // overshoot its chunk.
    filler.RawName = std::vector<UINT8>{};
    filler.State = State;
    filler.Data.assign(chunk - kHeader, 0x00);
    Add(filler);
  }
}

size_t StoreBuilder::Put(const std::vector<UINT8> &Bytes) {
  const size_t at = offset_;
  PutAt(at, Bytes);
  // Advances by the full size even when PutAt clipped the bytes, so later writes past the end are
  // reported too.
  offset_ = at + Bytes.size();
  return at;
}

void StoreBuilder::PutAt(size_t Offset, const std::vector<UINT8> &Bytes) {
  // Subtracting after the first test cannot wrap, whereas Offset plus the size could.
  if (Offset > length_ || Bytes.size() > length_ - Offset) {
    ADD_FAILURE() << "store image of " << length_ << " bytes cannot take " << Bytes.size() << " bytes at offset "
                  << Offset;
    if (Offset >= length_) return;
  }
  std::memcpy(base_ + Offset, Bytes.data(), std::min(Bytes.size(), length_ - Offset));
}

void StoreBuilder::SetSize(UINT32 Size) {
  std::vector<UINT8> bytes(4);
  Put32(bytes, 0, Size);
  PutAt(4, bytes);
}

StoreBuilder FormatVolatileBuffer(VOID *Buffer) {
  StoreBuilder builder(Buffer, VOLATILE_BUFFER_SIZE);
  StoreHeaderSpec header;
  // The store is smaller than its buffer, so the default of the buffer's length would be wrong
  // here.
  header.Size = VOLATILE_STORE_SIZE;
  builder.Header(header);
  return builder;
}

std::u16string ParsedRecord::Name() const {
  std::u16string name;
  // An odd last byte is ignored.
  for (size_t i = 0; i + 1 < NameBytes.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(NameBytes[i] | NameBytes[i + 1] << 8);
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

ParsedRecord ParseRecord(const VOID *Record, size_t Available) {
  ParsedRecord parsed;
  const UINT8 *p = static_cast<const UINT8 *>(Record);
  if (Available < 32) {
    ADD_FAILURE() << "a record header needs 32 bytes, only " << Available << " available";
    return parsed;
  }
  parsed.StartId = static_cast<UINT16>(p[0] | p[1] << 8);
  parsed.State = p[2];
  parsed.Reserved = p[3];
  parsed.Attributes = Get32(p + 4);
  parsed.NameSize = Get32(p + 8);
  parsed.DataSize = Get32(p + 12);
  std::memcpy(&parsed.VendorGuid, p + 16, 16);
  // The name is clamped first and the data gets what remains, so corrupt sizes cannot read past
  // Available. With 40 available, NameSize 6 and DataSize 100, two data bytes are copied while
  // DataSize still reports 100.
  const size_t nameBytes = std::min<size_t>(parsed.NameSize, Available - 32);
  parsed.NameBytes.assign(p + 32, p + 32 + nameBytes);
  const size_t dataBytes = std::min<size_t>(parsed.DataSize, Available - 32 - nameBytes);
  parsed.Data.assign(p + 32 + nameBytes, p + 32 + nameBytes + dataBytes);
  return parsed;
}

}  // namespace storetest
