/*
 * Parses the raw bytes of a store into a StoreView and picks the current variables out of it.
 * ReadStore decodes the header, copies the bytes, steps through the records with the driver's
 * functions, and then scans what follows the append point for written bytes. ReadFlashAreas
 * applies it to the two areas of an image. LiveVariables works on a finished view: it goes back to
 * the copied bytes with the offsets and SpanEnd that the walk stored.
 */
#include "tools/session/store_walk.h"

#include <algorithm>

#include "driver/base/mem.h"
#include "driver/store/record_walk.h"
#include "tools/text/value_text.h"

namespace tool {

RecordClass StoreRecord::Class() const {
  switch (State) {
    case RECORD_ADDED: return RecordClass::Live;
    case RECORD_IN_DELETION: return RecordClass::InDeletion;
    case 0xFF: return RecordClass::Unfinished;
    default: return RecordClass::Retired;
  }
}

std::string StateName(UINT8 state) {
  switch (state) {
    case RECORD_ADDED: return "added";
    case RECORD_IN_DELETION: return "in-deletion";
    // Deletion clears bits of the state byte, so masking each live state gives the two deleted
    // values.
    case RECORD_ADDED& RECORD_MARK_DELETED_MASK: return "deleted";
    case RECORD_IN_DELETION& RECORD_MARK_DELETED_MASK: return "deleted-replaced";
    case 0xFF: return "unfinished";
    default: return "state-" + HexNumber(state, 2);
  }
}

const char* HeaderClassName(StoreHeaderClass value) {
  switch (value) {
    case HeaderHealthy: return "healthy";
    case HeaderErased: return "erased";
    default: return "damaged";
  }
}

const char* WalkEndName(WalkEnd end) {
  switch (end) {
    case WalkEnd::Erased: return "erased";
    case WalkEnd::NotARecord: return "not-a-record";
    default: return "area-end";
  }
}

namespace {

// Makes no bounds check of its own: ReadStore calls it only after IsRecordWithin has accepted the
// record.
StoreRecord ReadRecord(const UINT8* record, UINT64 offset) {
  StoreRecord r;
  r.Offset = offset;
  r.Length = RecordLength(record);
  r.State = RecordState(record);
  r.Attributes = RecordAttributes(record);
  r.NameSize = RecordNameSize(record);
  r.DataSize = RecordDataSize(record);
  const UINT8* guid = RecordVendorGuid(record);
  r.Guid.Data1 = ReadUnaligned32(guid);
  r.Guid.Data2 = ReadUnaligned16(guid + 4);
  r.Guid.Data3 = ReadUnaligned16(guid + 6);
  for (int i = 0; i < 8; ++i) r.Guid.Data4[i] = guid[8 + i];
  r.Name = Utf16FromBytes(RecordName(record), r.NameSize, &r.NameTerminated);
  r.Data.assign(RecordData(record), RecordData(record) + r.DataSize);
  r.Authenticated = IsAuthenticatedRecord(record);
  r.AuthenticationDamaged = IsDamagedAuthenticatedRecord(record);
  // A damaged record is too short to hold these fields, so its TimeStamp stays empty, which
  // AuthenticatedVariables tests.
  if (r.Authenticated && !r.AuthenticationDamaged) {
    r.TimeStamp.assign(RecordTimeStamp(record), RecordTimeStamp(record) + sizeof(AUTHENTICATION_HEADER::TimeStamp));
    const UINT8* digest = RecordSignerDigest(record);
    const UINT8* end = digest + sizeof(AUTHENTICATION_HEADER::SignerDigest);
    // An all-zero digest is not stored, so an empty SignerDigest means that no signer is bound.
    if (std::any_of(digest, end, [](UINT8 b) { return b != 0; })) r.SignerDigest.assign(digest, end);
  }
  return r;
}

}  // namespace

StoreView ReadStore(const std::string& name, const UINT8* bytes, UINT64 length, std::optional<UINT64> imageOffset,
                    StoreKind kind) {
  StoreView view;
  view.Name = name;
  view.ImageOffset = imageOffset;
  view.Length = length;
  // Too short for a header: Bytes stays empty and Header keeps its defaults, so LiveVariables
  // returns nothing for such a view.
  if (length < STORE_HEADER_SIZE) {
    view.AppendOffset = length;
    view.End = WalkEnd::AreaEnd;
    return view;
  }
  StoreHeaderFields& h = view.Header;
  h.Signature = ReadUnaligned32(bytes + offsetof(StoreHeader, Signature));
  h.Size = ReadUnaligned32(bytes + offsetof(StoreHeader, Size));
  h.Format = bytes[offsetof(StoreHeader, Format)];
  h.State = bytes[offsetof(StoreHeader, State)];
  h.Flags = bytes[offsetof(StoreHeader, Flags)];
  h.Version = bytes[offsetof(StoreHeader, Version)];
  h.Reserved = ReadUnaligned32(bytes + offsetof(StoreHeader, Reserved));
  h.Class = ClassifyStoreHeader(bytes);

  // The driver's walk over the store's span.
  view.Bytes.assign(bytes, bytes + length);
  const UINT8* base = view.Bytes.data();
  const StoreSpan span = kind == StoreKind::Volatile ? SpanOfStore(base, length) : AreaSpan(base, length);
  view.SpanEnd = static_cast<UINT64>(span.End - base);
  const UINT8* record = FirstRecord(span);
  for (; record != nullptr && IsRecordWithin(record, span.End); record = NextRecordIn(span, record)) {
    view.Records.push_back(ReadRecord(record, static_cast<UINT64>(record - base)));
  }
  const UINT64 at = record == nullptr ? STORE_HEADER_SIZE : static_cast<UINT64>(record - base);
  // Why it ended: too little room left for a record header, or for the
  // record there; or bytes that are no record (erased, or anything else).
  if (view.SpanEnd < at + RECORD_HEADER_SIZE || IsValidRecord(base + at)) {
    view.End = WalkEnd::AreaEnd;
  } else {
    bool erased = true;
    // Only one record header's length is tested, so End can be Erased while written bytes lie
    // further on; DirtyBytes counts those.
    for (UINT64 i = 0; i < RECORD_HEADER_SIZE && erased; ++i) erased = base[at + i] == 0xFF;
    view.End = erased ? WalkEnd::Erased : WalkEnd::NotARecord;
  }
  view.AppendOffset = at;
  for (UINT64 i = at; i < length; ++i) {
    if (bytes[i] == 0xFF) continue;
    if (!view.FirstDirty) view.FirstDirty = i;
    ++view.DirtyBytes;
    auto& runs = view.DirtyRuns;
    // With a run {100, 4}, a written byte at 110 lies 6 bytes past the run's end, less than a
    // record header, so the run becomes {100, 11}. DirtyBytes grows by just 1, as the hole is not
    // counted.
    if (!runs.empty() && i - (runs.back().first + runs.back().second) < RECORD_HEADER_SIZE) {
      runs.back().second = i + 1 - runs.back().first;
    } else {
      runs.push_back({i, 1});
    }
  }
  return view;
}

std::vector<StoreView> ReadFlashAreas(const std::vector<UINT8>& image, const AreaPlacement& placement) {
  std::vector<StoreView> views;
  auto area = [&](const char* name, UINT64 offset) {
    // Cuts the area to what the image holds: of a 4096-byte image, a 2048-byte area at 3072 gives
    // 1024 bytes, and one at 5000 gives 0.
    const UINT64 available = offset < image.size() ? image.size() - offset : 0;
    const UINT64 length = placement.Length < available ? placement.Length : available;
    views.push_back(ReadStore(name, image.data() + (offset < image.size() ? offset : 0), length, offset));
  };
  // The order matters: BuildCheckReport takes MainStore at index 0 and BackupArea at index 1.
  area("MainStore", placement.MainOffset);
  area("BackupArea", placement.BackupOffset);
  return views;
}

// The Record pointers refer into store.Records, so the view must outlive the result and keep its
// records unchanged.
std::vector<LiveVariable> LiveVariables(const StoreView& store) {
  std::vector<LiveVariable> live;
  if (store.Bytes.empty()) return live;
  const UINT8* base = store.Bytes.data();
  const StoreSpan span{base, base + store.SpanEnd};
  for (const StoreRecord& record : store.Records) {
    if (!IsLiveState(record.State)) continue;
    if (IsCurrentCopyIn(&span, 1, base + record.Offset, FALSE)) {
      live.push_back(LiveVariable{VariableName{record.Name, record.Guid}, &record});
    }
  }
  return live;
}

}  // namespace tool
