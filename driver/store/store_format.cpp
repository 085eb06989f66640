#include "driver/store/store_format.h"

BOOLEAN IsValidRecord(const VOID *Record) {
  if (Record == NULL) return FALSE;
  if (RecordStartId(Record) != RECORD_START_ID) return FALSE;
  return RecordLength(Record) <= MAX_RECORD_SIZE ? TRUE : FALSE;
}

const UINT8 *NextRecord(const VOID *Record) {
  if (!IsValidRecord(Record)) return NULL;
  return static_cast<const UINT8 *>(Record) + RecordLength(Record);
}

StoreHeaderClass ClassifyStoreHeader(const VOID *Store) {
  const UINT8 *header = static_cast<const UINT8 *>(Store);
  const UINT8 format = header[offsetof(StoreHeader, Format)];
  const UINT8 state = header[offsetof(StoreHeader, State)];
  if (StoreSignature(header) == STORE_SIGNATURE && format == STORE_FORMAT && state == STORE_STATE_HEALTHY) {
    return HeaderHealthy;
  }
  if (StoreSignature(header) == 0xFFFFFFFFu && StoreSize(header) == 0xFFFFFFFFu && format == 0xFF && state == 0xFF) {
    return HeaderErased;
  }
  return HeaderDamaged;
}

UINT64 BoundedStoreSize(const VOID *Store, UINT64 Limit) {
  if (Store == NULL || Limit < STORE_HEADER_SIZE) return 0;
  const UINT64 size = StoreSize(Store);
  return size < Limit ? size : Limit;
}

BOOLEAN IsRecordWithin(const VOID *Record, const VOID *End) {
  if (Record == NULL) return FALSE;
  // Compared as numbers: a corrupt size may put a record's address anywhere,
  // and the bound must hold before a single header byte is read.
  const UINT64 at = AsAddress(Record);
  const UINT64 end = AsAddress(End);
  if (at > end || end - at < RECORD_HEADER_SIZE) return FALSE;
  if (!IsValidRecord(Record)) return FALSE;
  return RecordLength(Record) <= end - at ? TRUE : FALSE;
}

const UINT8 *NextRecordWithin(const VOID *Record, const VOID *End) {
  if (!IsRecordWithin(Record, End)) return NULL;
  return static_cast<const UINT8 *>(Record) + RecordLength(Record);
}

BOOLEAN IsSameVariable(const VOID *Left, const VOID *Right) {
  if (!GuidEquals(RecordVendorGuid(Left), RecordVendorGuid(Right))) return FALSE;
  const UINT32 leftChars = RecordNameSize(Left) / 2;
  const UINT32 rightChars = RecordNameSize(Right) / 2;
  for (UINT32 i = 0;; ++i) {
    const UINT16 l = i < leftChars ? ReadUnaligned16(RecordName(Left) + 2 * i) : 0;
    const UINT16 r = i < rightChars ? ReadUnaligned16(RecordName(Right) + 2 * i) : 0;
    if (l != r) return FALSE;
    if (l == 0) return TRUE;
  }
}

UINT64 NameSizeOf(const CHAR16 *Name) {
  UINT64 characters = 0;
  while (Name[characters] != 0) ++characters;
  return 2 * characters + 2;
}
