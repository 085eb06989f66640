#include "driver/store/store_format.h"

BOOLEAN IsValidRecord(const VOID *Record) {
  if (Record == NULL) return FALSE;
  if (RecordStartId(Record) != RECORD_START_ID) return FALSE;
  // The limit counts the 32 header bytes, so name and data together may take at most 2016 bytes.
  return RecordLength(Record) <= MAX_RECORD_SIZE ? TRUE : FALSE;
}

StoreHeaderClass ClassifyStoreHeader(const VOID *Store) {
  const UINT8 *header = static_cast<const UINT8 *>(Store);
  const UINT8 format = header[offsetof(StoreHeader, Format)];
  const UINT8 state = header[offsetof(StoreHeader, State)];
  if (StoreSignature(header) == STORE_SIGNATURE && format == STORE_FORMAT && state == STORE_STATE_HEALTHY) {
    return HeaderHealthy;
  }
  // Size is tested too, so a header whose signature still reads erased but whose size was already
  // programmed counts as damaged.
  if (StoreSignature(header) == 0xFFFFFFFFu && StoreSize(header) == 0xFFFFFFFFu && format == 0xFF && state == 0xFF) {
    return HeaderErased;
  }
  return HeaderDamaged;
}

VOID BuildStoreHeader(VOID *Header, UINT32 Size, UINT8 Flags) {
  UINT8 *bytes = static_cast<UINT8 *>(Header);
  WriteUnaligned32(bytes + offsetof(StoreHeader, Signature), STORE_SIGNATURE);
  WriteUnaligned32(bytes + offsetof(StoreHeader, Size), Size);
  bytes[offsetof(StoreHeader, Format)] = STORE_FORMAT;
  bytes[offsetof(StoreHeader, State)] = STORE_STATE_HEALTHY;
  bytes[offsetof(StoreHeader, Flags)] = Flags;
  bytes[offsetof(StoreHeader, Version)] = STORE_VERSION;
  WriteUnaligned32(bytes + offsetof(StoreHeader, Reserved), 0);
}

BOOLEAN IsRecordWithin(const VOID *Record, const VOID *End) {
  if (Record == NULL) return FALSE;
  // Compared as numbers: a corrupt size may put a record's address anywhere,
  // and the bound must hold before a single header byte is read.
  const UINT64 at = AsAddress(Record);
  const UINT64 end = AsAddress(End);
  // The order matters: with at past end, the unsigned difference would wrap to a huge value and
  // pass the size test.
  if (at > end || end - at < RECORD_HEADER_SIZE) return FALSE;
  if (!IsValidRecord(Record)) return FALSE;
  return RecordLength(Record) <= end - at ? TRUE : FALSE;
}

const UINT8 *NextRecordWithin(const VOID *Record, const VOID *End) {
  if (!IsRecordWithin(Record, End)) return NULL;
  return static_cast<const UINT8 *>(Record) + RecordLength(Record);
}

BOOLEAN RecordNameEquals(const VOID *Record, const VOID *End, const VOID *Name, UINT64 Bytes) {
  const UINT64 name = AsAddress(RecordName(Record));
  const UINT64 end = AsAddress(End);
  if (name > end || Bytes > end - name) return FALSE;
  return CompareMem(RecordName(Record), Name, Bytes) == 0 ? TRUE : FALSE;
}

UINT32 RecordNameCharacters(const VOID *Record) {
  // Halving drops the last byte of an odd NameSize; a NameSize of 0 or 1 gives no characters.
  const UINT32 characters = RecordNameSize(Record) / 2;
  const UINT8 *name = RecordName(Record);
  for (UINT32 i = 0; i < characters; ++i) {
    if (ReadUnaligned16(name + static_cast<UINTN>(i) * 2) == 0) return i;
  }
  return characters;
}

UINT64 TerminatedNameSize(const VOID *Record) {
  if (IsDamagedAuthenticatedRecord(Record)) return 0;
  const UINT32 characters = RecordNameCharacters(Record);
  // Without a 0 inside NameSize the count reached the field's end.
  if (characters >= RecordNameSize(Record) / 2) return 0;
  return 2 * static_cast<UINT64>(characters) + 2;
}

BOOLEAN IsSameVariable(const VOID *Left, const VOID *Right) {
  if (!GuidEquals(RecordVendorGuid(Left), RecordVendorGuid(Right))) return FALSE;
  // A name ends at its first 0; one whose field holds none names nothing.
  // Both names are read only inside their own records.
  const UINT64 bytes = TerminatedNameSize(Left);
  if (bytes == 0 || TerminatedNameSize(Right) != bytes) return FALSE;
  return CompareMem(RecordName(Left), RecordName(Right), static_cast<UINTN>(bytes - 2)) == 0 ? TRUE : FALSE;
}

// The scan has no bound, so Name must be terminated; an empty name gives 2.
UINT64 NameSizeOf(const CHAR16 *Name) {
  UINT64 characters = 0;
  while (Name[characters] != 0) ++characters;
  return 2 * characters + 2;
}
