// Composes store images byte by byte for tests: a store header and records
// with any state, attributes, name, GUID and data, including corrupt sizes and
// start ids, into any buffer (a host array, a flash image, a mirror copy, the
// volatile buffer). Nothing here uses the driver's own format code, so a test
// that reads an image back through the driver checks the driver against an
// independent writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"

namespace storetest {

inline constexpr UINT32 kStoreSignature = 0x53535624u;  // "$VSS"
inline constexpr UINT32 kDefaultAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kVolatileAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The 16 header bytes. Size unset means "the length of the buffer the store is
// built in".
struct StoreHeaderSpec {
  UINT32 Signature = kStoreSignature;
  std::optional<UINT32> Size;
  UINT8 Format = 0x5A;
  UINT8 State = 0xFE;
  UINT8 Flags = 0xFE;
  UINT8 Version = 1;
  UINT32 Reserved = 0;

  // The bytes of erased flash in every field.
  static StoreHeaderSpec Erased();
};

// One record. The name is written as its characters and a terminating 0
// unless RawName gives the exact name bytes. NameSize and DataSize unset mean
// "the bytes actually written"; set, they are written into the header as they
// are, whatever follows (a corrupt size).
struct RecordSpec {
  std::u16string Name;
  EFI_GUID VendorGuid{};
  std::vector<UINT8> Data;
  UINT8 State = 0x7F;
  UINT32 Attributes = kDefaultAttributes;
  UINT16 StartId = 0x55AA;
  UINT8 Reserved = 0;
  std::optional<UINT32> NameSize;
  std::optional<UINT32> DataSize;
  std::optional<std::vector<UINT8>> RawName;

  RecordSpec &WithData(std::vector<UINT8> Bytes) {
    Data = std::move(Bytes);
    return *this;
  }
  RecordSpec &WithData(const std::string &Text) {
    Data.assign(Text.begin(), Text.end());
    return *this;
  }
  RecordSpec &WithState(UINT8 Value) {
    State = Value;
    return *this;
  }
  RecordSpec &WithAttributes(UINT32 Value) {
    Attributes = Value;
    return *this;
  }
  RecordSpec &WithStartId(UINT16 Value) {
    StartId = Value;
    return *this;
  }
  RecordSpec &WithNameSize(UINT32 Value) {
    NameSize = Value;
    return *this;
  }
  RecordSpec &WithDataSize(UINT32 Value) {
    DataSize = Value;
    return *this;
  }
  RecordSpec &WithRawName(std::vector<UINT8> Bytes) {
    RawName = std::move(Bytes);
    return *this;
  }
};

// A live record of Name and Guid with Data, non-volatile with boot-services
// and runtime access.
RecordSpec Record(const std::u16string &Name, const EFI_GUID &Guid, const std::string &Data = "");

// A test GUID that differs from every other value of Seed.
EFI_GUID TestGuid(UINT32 Seed);

// The name bytes as a record stores them, terminator included.
std::vector<UINT8> NameBytes(const std::u16string &Name);

std::vector<UINT8> EncodeStoreHeader(const StoreHeaderSpec &Spec, size_t DefaultSize);
std::vector<UINT8> EncodeRecord(const RecordSpec &Spec);
// 32 + name + data bytes as written (not as the size fields may claim).
size_t EncodedLength(const RecordSpec &Spec);

// Builds a store into a buffer it does not own. Writes never leave the
// buffer: a write that would is clipped and reported as a test failure.
class StoreBuilder {
 public:
  // Erase: fill the whole buffer with 0xFF first, as erased flash reads.
  StoreBuilder(VOID *Buffer, size_t Length, bool Erase = true);

  // Writes the header at offset 0 and moves the append point to 16.
  StoreBuilder &Header(const StoreHeaderSpec &Spec = {});
  // Writes Spec at the append point and moves it behind the record's bytes;
  // returns the record's offset.
  size_t Add(const RecordSpec &Spec);
  // Fills the bytes from the append point up to Offset with retired records
  // (State 0x7D by default; each at most 2048 bytes, with an empty name), so
  // that a walk reaches a record written at Offset. A gap of 1..31 bytes
  // cannot hold a record and is reported as a test failure.
  void PadTo(size_t Offset, UINT8 State = 0x7D);
  // Writes raw bytes at the append point and moves it; returns their offset.
  size_t Put(const std::vector<UINT8> &Bytes);
  // Writes raw bytes at Offset; the append point stays.
  void PutAt(size_t Offset, const std::vector<UINT8> &Bytes);
  // The header's Size field, rewritten in place.
  void SetSize(UINT32 Size);

  size_t Offset() const { return offset_; }
  void Seek(size_t Offset) { offset_ = Offset; }
  UINT8 *At(size_t Offset) const { return base_ + Offset; }
  UINT8 *Base() const { return base_; }
  size_t Length() const { return length_; }

 private:
  UINT8 *base_;
  size_t length_;
  size_t offset_ = 16;
};

// The volatile buffer as the driver's start-up leaves it: VOLATILE_BUFFER_SIZE
// bytes of 0xFF with the volatile store's header (Size 0x10000) at the front.
// Returns a builder positioned at the store's first record.
StoreBuilder FormatVolatileBuffer(VOID *Buffer);

// A record read back from raw bytes, for checks of what a writer left.
struct ParsedRecord {
  UINT16 StartId = 0;
  UINT8 State = 0;
  UINT8 Reserved = 0;
  UINT32 Attributes = 0;
  UINT32 NameSize = 0;
  UINT32 DataSize = 0;
  EFI_GUID VendorGuid{};
  std::vector<UINT8> NameBytes;  // as many of NameSize bytes as Available allows
  std::vector<UINT8> Data;       // as many of DataSize bytes as Available allows
  std::u16string Name() const;   // the characters before the first 0
};
// Reads at most Available bytes from Record.
ParsedRecord ParseRecord(const VOID *Record, size_t Available);

}  // namespace storetest
