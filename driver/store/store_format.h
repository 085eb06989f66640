// The byte format shared by every store: the volatile store in pool, MainStore
// in flash, its FlashMirror copy and BackupArea. A store is a 16-byte
// StoreHeader followed by an append-only log of records, each a 32-byte
// RecordHeader, the name and the data, packed back to back with no alignment.
// A copy is never rewritten: it is retired by clearing bits of its state byte,
// which flash can do without an erase.
//
// Nothing in a store is aligned, so the structures below only describe the
// layout (their offsets are checked); every field is read and written through
// the byte helpers of driver/base/mem.h at the offsets they give.
#pragma once

#include "driver/base/mem.h"
#include "driver/platform/firmware.h"

struct StoreHeader {
  UINT32 Signature;  // STORE_SIGNATURE
  UINT32 Size;       // bytes of the store, this header included
  UINT8 Format;      // STORE_FORMAT
  UINT8 State;       // STORE_STATE_HEALTHY
  UINT8 Flags;       // bit 0 set while a rewrite of the area's records is unfinished
  UINT8 Version;     // STORE_VERSION
  UINT32 Reserved;   // 0
};
static_assert(sizeof(StoreHeader) == 16, "StoreHeader is 16 bytes");
static_assert(offsetof(StoreHeader, Signature) == 0, "StoreHeader layout");
static_assert(offsetof(StoreHeader, Size) == 4, "StoreHeader layout");
static_assert(offsetof(StoreHeader, Format) == 8, "StoreHeader layout");
static_assert(offsetof(StoreHeader, State) == 9, "StoreHeader layout");
static_assert(offsetof(StoreHeader, Flags) == 10, "StoreHeader layout");
static_assert(offsetof(StoreHeader, Version) == 11, "StoreHeader layout");
static_assert(offsetof(StoreHeader, Reserved) == 12, "StoreHeader layout");

struct RecordHeader {
  UINT16 StartId;       // RECORD_START_ID
  UINT8 State;          // 0xFF, RECORD_ADDED, RECORD_IN_DELETION, 0x7D or 0x7C
  UINT8 Reserved;       // written 0
  UINT32 Attributes;    // as given to SetVariable, stored unchanged
  UINT32 NameSize;      // bytes of the name, its terminating 0 included
  UINT32 DataSize;      // bytes of data
  EFI_GUID VendorGuid;  // followed by NameSize bytes of name and DataSize bytes of data
};
static_assert(sizeof(RecordHeader) == 32, "RecordHeader is 32 bytes");
static_assert(offsetof(RecordHeader, StartId) == 0, "RecordHeader layout");
static_assert(offsetof(RecordHeader, State) == 2, "RecordHeader layout");
static_assert(offsetof(RecordHeader, Reserved) == 3, "RecordHeader layout");
static_assert(offsetof(RecordHeader, Attributes) == 4, "RecordHeader layout");
static_assert(offsetof(RecordHeader, NameSize) == 8, "RecordHeader layout");
static_assert(offsetof(RecordHeader, DataSize) == 12, "RecordHeader layout");
static_assert(offsetof(RecordHeader, VendorGuid) == 16, "RecordHeader layout");

inline constexpr UINT32 STORE_SIGNATURE = 0x53535624u;  // the bytes "$VSS"
inline constexpr UINT8 STORE_FORMAT = 0x5A;
inline constexpr UINT8 STORE_STATE_HEALTHY = 0xFE;
inline constexpr UINT8 STORE_FLAGS_IDLE = 0xFE;
inline constexpr UINT8 STORE_FLAG_REWRITE_UNFINISHED = 0x01;  // bit 0 of Flags
inline constexpr UINT8 STORE_VERSION = 1;
inline constexpr UINT32 STORE_HEADER_SIZE = sizeof(StoreHeader);

inline constexpr UINT16 RECORD_START_ID = 0x55AA;  // the bytes AA 55
inline constexpr UINT32 RECORD_HEADER_SIZE = sizeof(RecordHeader);
inline constexpr UINT8 RECORD_ADDED = 0x7F;        // complete, live copy
inline constexpr UINT8 RECORD_IN_DELETION = 0x7E;  // live copy whose replacement or removal has begun
// Bits each retirement step clears from a copy's state byte.
inline constexpr UINT8 RECORD_MARK_IN_DELETION_MASK = 0xFE;  // 0x7F -> 0x7E
inline constexpr UINT8 RECORD_MARK_DELETED_MASK = 0xFD;      // 0x7F -> 0x7D, 0x7E -> 0x7C
// No valid record is longer than this, its header included.
inline constexpr UINT32 MAX_RECORD_SIZE = 2048;

// What ClassifyStoreHeader makes of the 16 bytes at a store's start.
enum StoreHeaderClass : UINT32 {
  HeaderErased = 0,   // the bytes of erased flash
  HeaderHealthy = 1,  // signature, format and state as a formatted store has them
  HeaderDamaged = 2,  // anything else
};

// Field readers. `Store` and `Record` are the addresses of a header's first
// byte; any alignment.
inline UINT32 StoreSignature(const VOID *Store) {
  return ReadUnaligned32(static_cast<const UINT8 *>(Store) + offsetof(StoreHeader, Signature));
}
inline UINT32 StoreSize(const VOID *Store) {
  return ReadUnaligned32(static_cast<const UINT8 *>(Store) + offsetof(StoreHeader, Size));
}
inline UINT16 RecordStartId(const VOID *Record) {
  return ReadUnaligned16(static_cast<const UINT8 *>(Record) + offsetof(RecordHeader, StartId));
}
inline UINT8 RecordState(const VOID *Record) {
  return static_cast<const UINT8 *>(Record)[offsetof(RecordHeader, State)];
}
inline UINT32 RecordAttributes(const VOID *Record) {
  return ReadUnaligned32(static_cast<const UINT8 *>(Record) + offsetof(RecordHeader, Attributes));
}
inline UINT32 RecordNameSize(const VOID *Record) {
  return ReadUnaligned32(static_cast<const UINT8 *>(Record) + offsetof(RecordHeader, NameSize));
}
inline UINT32 RecordDataSize(const VOID *Record) {
  return ReadUnaligned32(static_cast<const UINT8 *>(Record) + offsetof(RecordHeader, DataSize));
}
// The GUID's 16 bytes, unaligned: compare with GuidEquals, copy with CopyMem.
inline const UINT8 *RecordVendorGuid(const VOID *Record) {
  return static_cast<const UINT8 *>(Record) + offsetof(RecordHeader, VendorGuid);
}
inline const UINT8 *RecordName(const VOID *Record) { return static_cast<const UINT8 *>(Record) + RECORD_HEADER_SIZE; }
inline const UINT8 *RecordData(const VOID *Record) { return RecordName(Record) + RecordNameSize(Record); }
// Header, name and data; computed in 64 bits so huge sizes cannot wrap.
inline UINT64 RecordLength(const VOID *Record) {
  return static_cast<UINT64>(RECORD_HEADER_SIZE) + RecordNameSize(Record) + RecordDataSize(Record);
}
inline BOOLEAN IsLiveState(UINT8 State) { return State == RECORD_ADDED || State == RECORD_IN_DELETION; }

// Authenticated variables. A record whose Attributes hold
// EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS keeps, at the start of
// its data, the AUTHENTICATION_HEADER: the TimeStamp of the write that made
// it and the digest of the signer a private variable is bound to (all zero
// for the key databases, which are bound to no one signer). The variable's
// value follows; DataSize counts both. Records without that bit are as they
// always were. A record with the bit whose DataSize cannot even hold the
// header is damaged: it names no variable (TerminatedNameSize gives 0), as
// a record whose name has no terminator names none.
struct AUTHENTICATION_HEADER {
  UINT8 TimeStamp[16];     // an EFI_TIME, as the write's descriptor carried it
  UINT8 SignerDigest[32];  // SHA-256 naming a private variable's signer, or zeros
};
static_assert(sizeof(AUTHENTICATION_HEADER) == 48, "AUTHENTICATION_HEADER is 48 bytes");
static_assert(offsetof(AUTHENTICATION_HEADER, TimeStamp) == 0, "AUTHENTICATION_HEADER layout");
static_assert(offsetof(AUTHENTICATION_HEADER, SignerDigest) == 16, "AUTHENTICATION_HEADER layout");
inline constexpr UINT32 AUTHENTICATION_HEADER_SIZE = sizeof(AUTHENTICATION_HEADER);

inline BOOLEAN IsAuthenticatedRecord(const VOID *Record) {
  return (RecordAttributes(Record) & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0 ? TRUE : FALSE;
}
inline BOOLEAN IsDamagedAuthenticatedRecord(const VOID *Record) {
  return IsAuthenticatedRecord(Record) && RecordDataSize(Record) < AUTHENTICATION_HEADER_SIZE ? TRUE : FALSE;
}
// The bytes in front of the value: the header for an authenticated record,
// none for any other. A damaged record's value is empty.
inline UINT32 RecordValueOffset(const VOID *Record) {
  if (!IsAuthenticatedRecord(Record)) return 0;
  const UINT32 size = RecordDataSize(Record);
  return size < AUTHENTICATION_HEADER_SIZE ? size : AUTHENTICATION_HEADER_SIZE;
}
// The variable's value, as GetVariable hands it out.
inline const UINT8 *RecordValue(const VOID *Record) { return RecordData(Record) + RecordValueOffset(Record); }
inline UINT32 RecordValueSize(const VOID *Record) { return RecordDataSize(Record) - RecordValueOffset(Record); }
// An authenticated record's header fields (only for a record that is not
// damaged).
inline const UINT8 *RecordTimeStamp(const VOID *Record) { return RecordData(Record); }
inline const UINT8 *RecordSignerDigest(const VOID *Record) {
  return RecordData(Record) + offsetof(AUTHENTICATION_HEADER, SignerDigest);
}

// TRUE when Record is not NULL, starts with RECORD_START_ID and is at most
// MAX_RECORD_SIZE bytes long. The state byte is not consulted and no store
// bound is applied; a walk over a store uses IsRecordWithin instead.
BOOLEAN IsValidRecord(const VOID *Record);

// HeaderHealthy when Signature, Format and State are those of a formatted
// store (Size, Flags, Version and Reserved are not looked at); HeaderErased
// when Signature, Size, Format and State all read as erased flash; otherwise
// HeaderDamaged.
StoreHeaderClass ClassifyStoreHeader(const VOID *Store);

// Writes the 16 bytes of a fresh store header at Header: STORE_SIGNATURE,
// Size, STORE_FORMAT, STORE_STATE_HEALTHY, Flags, STORE_VERSION, Reserved 0.
// The one writer of a header's fields; the flash areas then program these
// bytes, the volatile store is formatted with them in memory.
VOID BuildStoreHeader(VOID *Header, UINT32 Size, UINT8 Flags);

// Walks are bounded by the store they walk, whatever its bytes say.
//
// The number of bytes of the store at Store that a walk may read: its header's
// Size, but never more than Limit, the bytes that really belong to it (the
// flash area's length, or the volatile store's fixed size). 0 when Limit
// cannot even hold the header, which is then not read at all.
inline UINT64 BoundedStoreSize(const VOID *Store, UINT64 Limit) {
  if (Store == NULL || Limit < STORE_HEADER_SIZE) return 0;
  const UINT64 size = StoreSize(Store);
  return size < Limit ? size : Limit;
}

// The length of the record at Record when it is valid and lies wholly before
// End, else 0: IsRecordWithin and RecordLength with one reading of the
// header, for the walks that step through every record of a store.
inline UINT64 RecordLengthWithin(const VOID *Record, const VOID *End) {
  if (Record == NULL) return 0;
  const UINT64 at = AsAddress(Record);
  const UINT64 end = AsAddress(End);
  if (at > end || end - at < RECORD_HEADER_SIZE || RecordStartId(Record) != RECORD_START_ID) return 0;
  const UINT64 length = RecordLength(Record);
  return length <= MAX_RECORD_SIZE && length <= end - at ? length : 0;
}

// TRUE when Record is valid and lies wholly before End: its 32-byte header,
// its name and its data all end at or before End. The header is read only
// once it is known to lie inside.
BOOLEAN IsRecordWithin(const VOID *Record, const VOID *End);

// Bytes of a 0-terminated name, its terminator included: what a record's
// NameSize holds for it.
UINT64 NameSizeOf(const CHAR16 *Name);

// The Bytes bytes at Name equal the record's name bytes from its offset 32
// on. The record's NameSize is not consulted (Name's own terminator, inside
// Bytes, ends a name); bytes at or past End are never read, and a name that
// would reach End does not match. The reset trigger is recognised so, by its
// bytes alone; a lookup asks RecordHasName.
BOOLEAN RecordNameEquals(const VOID *Record, const VOID *End, const VOID *Name, UINT64 Bytes);

// TRUE when the record is named Name, Bytes bytes with its one 0 at their end
// (as a caller's name is counted): RecordNameEquals, and the caller's 0 lies
// inside the record's name field. A record whose name field holds no 0 is
// named nothing, whatever the bytes behind the field are; so is a damaged
// authenticated record.
inline BOOLEAN RecordHasName(const VOID *Record, const VOID *End, const VOID *Name, UINT64 Bytes) {
  return Bytes <= RecordNameSize(Record) && !IsDamagedAuthenticatedRecord(Record) &&
                 RecordNameEquals(Record, End, Name, Bytes)
             ? TRUE
             : FALSE;
}

// The characters of the record's name before its first 0, counted within its
// NameSize (all of them when the name lacks its terminator).
UINT32 RecordNameCharacters(const VOID *Record);

// Bytes of the record's name up to and including its first 0 character,
// within NameSize: what a caller asking for this name hands over. 0 when the
// name has no terminator inside NameSize, or the record is a damaged
// authenticated one: neither names a variable.
UINT64 TerminatedNameSize(const VOID *Record);

// Two records are copies of one variable when their GUIDs are equal and their
// names are the same string: equal characters up to the first 0 within each
// name field. A record whose name field holds no 0 (only foreign images have
// one) is no copy of any variable, not even of itself: no lookup serves it, so
// it must never make the start-up or a compaction retire or drop a copy that
// one does. Each name is read only within its own record, so both records
// must lie inside their stores (IsRecordWithin).
BOOLEAN IsSameVariable(const VOID *Left, const VOID *Right);

// The record behind Record, or NULL when Record does not lie wholly before End
// (or is not valid).
const UINT8 *NextRecordWithin(const VOID *Record, const VOID *End);
