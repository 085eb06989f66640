// Reads a store's bytes for the views of the tool (dump, map, check) with the
// driver's own walk (driver/store/record_walk.h): the 16-byte header, then the
// log of records from offset 16 while each is a whole valid record inside the
// store's span, up to the append point; then what lies behind it up to the
// area's end. The span is the driver's: a flash area is walked to its end
// whatever its header's Size says (AreaSpan), the volatile store up to its
// header's Size within its fixed size (SpanOfStore). No byte beyond the bytes
// given is read, whatever the header or a record's sizes say.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "driver/store/store_format.h"
#include "tools/session/session.h"

namespace tool {

// How a view draws a record: live (0x7F), live but being replaced (0x7E),
// retired (deleted, any other state), or unfinished (0xFF: its header was
// written, its last write did not happen).
enum class RecordClass { Live, InDeletion, Retired, Unfinished };

struct StoreRecord {
  UINT64 Offset = 0;  // from the store's first byte
  UINT64 Length = 0;  // header, name and data
  UINT8 State = 0;
  UINT32 Attributes = 0;
  UINT32 NameSize = 0;
  UINT32 DataSize = 0;
  EFI_GUID Guid{};
  std::u16string Name;
  bool NameTerminated = false;
  std::vector<UINT8> Data;  // all DataSize bytes (an authenticated record's header included)
  // A record with the time-based authenticated bit keeps its TimeStamp and
  // signer digest in front of the value (AUTHENTICATION_HEADER); one too
  // short for them is damaged and names no variable.
  bool Authenticated = false;
  bool AuthenticationDamaged = false;
  std::vector<UINT8> TimeStamp;     // 16 bytes, when authenticated and not damaged
  std::vector<UINT8> SignerDigest;  // 32 bytes when a private variable is bound to a signer; else empty

  RecordClass Class() const;
};

struct StoreHeaderFields {
  UINT32 Signature = 0;
  UINT32 Size = 0;
  UINT8 Format = 0;
  UINT8 State = 0;
  UINT8 Flags = 0;
  UINT8 Version = 0;
  UINT32 Reserved = 0;
  StoreHeaderClass Class = HeaderErased;
  bool Unfinished() const { return (Flags & STORE_FLAG_REWRITE_UNFINISHED) != 0; }
};

// Why the walk ended.
enum class WalkEnd {
  Erased,      // erased bytes at the append point: the normal end
  NotARecord,  // bytes that are not a valid record (a torn header, an invalidated store, junk)
  AreaEnd,     // the log filled the area, or its last record would run past it
};

struct StoreView {
  std::string Name;                   // "MainStore", "BackupArea", "VolatileStore"
  std::optional<UINT64> ImageOffset;  // where a flash area lies in the image
  UINT64 Length = 0;                  // bytes of the area
  StoreHeaderFields Header;
  std::vector<StoreRecord> Records;
  UINT64 AppendOffset = STORE_HEADER_SIZE;
  WalkEnd End = WalkEnd::Erased;
  UINT64 DirtyBytes = 0;             // bytes behind the append point that are not 0xFF
  std::optional<UINT64> FirstDirty;  // the first of them
  // Those bytes as runs (offset, length); erased holes shorter than a record
  // header do not split a run, since a torn header has holes of its own.
  std::vector<std::pair<UINT64, UINT64>> DirtyRuns;
  // The area's bytes as read, and the end of the walk's span in them.
  std::vector<UINT8> Bytes;
  UINT64 SpanEnd = 0;
};

// How the driver bounds a walk of the store.
enum class StoreKind { FlashArea, Volatile };
StoreView ReadStore(const std::string& name, const UINT8* bytes, UINT64 length, std::optional<UINT64> imageOffset,
                    StoreKind kind = StoreKind::FlashArea);

// MainStore and BackupArea of a flash image, by their offsets in it.
struct AreaPlacement {
  UINT64 MainOffset = 0;
  UINT64 BackupOffset = 0;
  UINT64 Length = 0;
};
std::vector<StoreView> ReadFlashAreas(const std::vector<UINT8>& image, const AreaPlacement& placement);

// "added", "in-deletion", "deleted", "deleted-replaced", "unfinished", or
// "state-0xNN" for a value no writer produces.
std::string StateName(UINT8 state);
const char* HeaderClassName(StoreHeaderClass value);
const char* WalkEndName(WalkEnd end);

// The live variables of a store as a lookup finds them, in the order of their
// current copies: each live record that the driver's current-copy rule
// (FindCurrentCopy: the first 0x7F copy, else the last 0x7E one) picks for its
// own name and GUID. A record whose name field holds no 0 is no variable.
struct LiveVariable {
  VariableName Key;
  const StoreRecord* Record = nullptr;
};
std::vector<LiveVariable> LiveVariables(const StoreView& store);

}  // namespace tool
