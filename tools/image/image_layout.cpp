/*
 * Works out where the variable areas of a flash image lie and whether that agrees with the image's
 * bytes. One half merges geometry from key = value text with the command line's, through a single
 * table of keys. The other half ignores the geometry and scans the raw bytes for healthy store
 * headers; the stores it finds are turned into suggested options or held against the configured
 * offsets. Nothing here writes to the image or to disk: results come back as strings, flags and a
 * filled-in FlashGeometry.
 */
#include "tools/image/image_layout.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include <cstring>
#include <sstream>

#include "driver/store/record_walk.h"
#include "driver/store/store_format.h"
#include "tools/text/hex_format.h"
#include "tools/text/value_text.h"
#include "tools/text/concat.h"

namespace tool {
namespace {

// The constant false lets a caller set the message and return in one statement. `error` is written
// unconditionally, so it must not be null.
bool Fail(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

// Carriage return counts as blank, so a layout file with CRLF line ends parses like one with LF.
// Text of blanks alone gives "".
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The layout's keys, each with the option it stands for and the field it sets.
struct LayoutKey {
  // Pointers to members let one table drive the writing, the parsing and the merging: a row added
  // here reaches all three. The key list in ParseLayoutText's error message and the options in
  // LayoutOptions are spelled out separately.
  const char* Key;
  uint64_t FlashGeometry::*Field;
  bool FlashGeometry::*Given;
};
const LayoutKey kKeys[] = {
    {"flash-size", &FlashGeometry::FlashSize, &FlashGeometry::FlashSizeGiven},
    {"block-size", &FlashGeometry::BlockSize, &FlashGeometry::BlockSizeGiven},
    {"variable-offset", &FlashGeometry::VariableOffset, &FlashGeometry::VariableOffsetGiven},
    {"variable-length", &FlashGeometry::VariableLength, &FlashGeometry::VariableLengthGiven},
    {"backup-offset", &FlashGeometry::BackupOffset, &FlashGeometry::BackupOffsetGiven},
};

bool IsErased(const std::vector<UINT8>& bytes, uint64_t offset, uint64_t length) {
  // Comparing `length` with what remains after `offset`, instead of adding the two, keeps huge
  // offsets from wrapping. A range that leaves the image is not erased.
  if (offset > bytes.size() || length > bytes.size() - offset) return false;
  for (uint64_t i = 0; i < length; ++i) {
    if (bytes[offset + i] != 0xFF) return false;
  }
  return true;
}

// The bounds test comes first so that a whole header is there to classify. Any verdict but
// HeaderHealthy counts as no store.
bool IsStoreAt(const std::vector<UINT8>& bytes, uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < STORE_HEADER_SIZE) return false;
  return ClassifyStoreHeader(bytes.data() + offset) == HeaderHealthy;
}

// The range is half open, and the subtraction runs only once `at` is known not to lie below
// `start`. With start 0x48 and length 0xFFB8, 0xFFFF is inside and 0x10000 is not.
bool Inside(uint64_t at, uint64_t start, uint64_t length) { return at >= start && at - start < length; }

// The flash-map offset of a backup area that begins at `areaOffset`: an area
// right behind a 72-byte header at a page boundary is named by that boundary.
uint64_t BackupMapOffset(uint64_t areaOffset) {
  // Undoes BackupAreaOffset: 0x10048 - 72 = 0x10000 is a page boundary, so 0x10000 is returned,
  // and BackupAreaOffset adds the 72 again. The test for 72 keeps the unsigned subtraction from
  // wrapping.
  return areaOffset >= 72 && ((areaOffset - 72) & 0xFFF) == 0 ? areaOffset - 72 : areaOffset;
}

}  // namespace

std::string LayoutFileText(const FlashGeometry& geometry) {
  std::string text = "# The layout of a varstore flash image: where its variable areas lie.\n";
  for (const LayoutKey& key : kKeys) text += std::string(key.Key) + " = " + HexNumber(geometry.*key.Field) + "\n";
  return text;
}

// Fields are set line by line, so a failure leaves the earlier lines applied; ApplyLayoutFile
// passes a copy for that reason. A repeated key takes its last value, and the Given flags are not
// touched.
bool ParseLayoutText(const std::string& text, const std::string& where, FlashGeometry* geometry, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // Without a '#', find returns npos and substr keeps the whole line. Blank and comment lines
    // still advance `number`, so messages match the file.
    const std::string content = Trim(line.substr(0, line.find('#')));
    if (content.empty()) continue;
    const std::string at = Concat(where, ":", std::to_string(number), ": ");
    const size_t eq = content.find('=');
    if (eq == std::string::npos) return Fail(error, Concat(at, "\"", content, "\" is not \"key = value\""));
    const std::string name = Trim(content.substr(0, eq));
    const std::string value = Trim(content.substr(eq + 1));
    const LayoutKey* key = nullptr;
    for (const LayoutKey& k : kKeys) {
      if (name == k.Key) key = &k;
    }
    if (key == nullptr) {
      return Fail(error, Concat(at, "unknown key \"", name,
                                "\" (flash-size, block-size, variable-offset, variable-length, backup-offset)"));
    }
    std::string why;
    if (!ParseUnsigned(value, &(geometry->*key->Field), &why)) return Fail(error, Concat(at, name, ": ", why));
  }
  return true;
}

std::string LayoutFilePath(const std::string& imagePath) { return imagePath + ".layout"; }

// True covers three outcomes: no layout file (`used` empty), a file merged, and a file that
// contradicts a given option (`contradiction` filled). A caller has to look at `contradiction`
// even after success. False is left for a file that cannot be read or parsed.
bool ApplyLayoutFile(const std::string& imagePath, const std::string& explicitFile, FlashGeometry* geometry,
                     std::string* used, std::string* contradiction, std::string* error) {
  used->clear();
  contradiction->clear();
  std::string path = explicitFile;
  if (path.empty()) {
    // Beside the name given, or beside the file a symlink of that name leads to.
    struct stat info;
    path = LayoutFilePath(imagePath);
    if (stat(path.c_str(), &info) != 0) {
      char target[PATH_MAX];
      // An image that does not exist yet has no target to look beside, so the geometry stays as it
      // came.
      if (realpath(imagePath.c_str(), target) == nullptr) return true;
      path = LayoutFilePath(target);
      if (stat(path.c_str(), &info) != 0) return true;
    }
  }
  std::vector<UINT8> bytes;
  std::string why;
  if (!ReadWholeFile(path, &bytes, &why)) return Fail(error, "the layout file " + why);
  // Starting from the current geometry makes a key the file omits compare equal below, so it
  // neither changes nor contradicts anything.
  FlashGeometry fromFile = *geometry;
  if (!ParseLayoutText(std::string(bytes.begin(), bytes.end()), path, &fromFile, error)) return false;
  for (const LayoutKey& key : kKeys) {
    if (!(geometry->*key.Given)) {
      // An option from the command line keeps its value; only the first disagreement, in table
      // order, is reported.
      geometry->*key.Field = fromFile.*key.Field;
    } else if (geometry->*key.Field != fromFile.*key.Field && contradiction->empty()) {
      *contradiction = std::string("--") + key.Key + " " + HexNumber(geometry->*key.Field) + " contradicts " + path +
                       " (" + key.Key + " = " + HexNumber(fromFile.*key.Field) +
                       "); nothing was changed (leave the option out, or give --layout another file)";
    }
  }
  *used = path;
  return true;
}

// Stores come back in ascending offset. After a hit the scan resumes at the next byte, not past
// the store, so a header held as data inside another store is listed too; CheckLayoutAgainstImage
// filters those out.
std::vector<FoundStore> FindStores(const std::vector<UINT8>& bytes) {
  std::vector<FoundStore> stores;
  const UINT8 signature[4] = {'$', 'V', 'S', 'S'};
  for (uint64_t at = 0; at + STORE_HEADER_SIZE <= bytes.size(); ++at) {
    const void* hit = std::memchr(bytes.data() + at, '$', bytes.size() - at);
    if (hit == nullptr) break;
    // Jumps to the next '$', which can lie too near the end for a full header, hence the second
    // bounds test.
    at = static_cast<const UINT8*>(hit) - bytes.data();
    if (at + STORE_HEADER_SIZE > bytes.size()) break;
    if (std::memcmp(bytes.data() + at, signature, 4) != 0 || !IsStoreAt(bytes, at)) continue;
    FoundStore store;
    store.Offset = at;
    store.Size = StoreSize(bytes.data() + at);
    store.RewriteUnfinished = (bytes[at + offsetof(StoreHeader, Flags)] & STORE_FLAG_REWRITE_UNFINISHED) != 0;
    const StoreSpan span = SpanOfStore(bytes.data() + at, bytes.size() - at);
    const UINT8* first = FirstRecord(span);
    const UINT8* end = first != nullptr ? WalkEnd(span, first) : nullptr;
    for (const UINT8* record = first; record != nullptr && record < end; record = NextRecordIn(span, record)) {
      ++store.Records;
    }
    stores.push_back(store);
  }
  return stores;
}

bool SuggestedLayout(const std::vector<FoundStore>& stores, uint64_t imageSize, FlashGeometry* geometry) {
  if (stores.size() < 2) return false;
  // The variable area and its backup are the first two stores of the same
  // length; the header's Size is the area's length when it fits the space
  // between them.
  const FoundStore& main = stores[0];
  const FoundStore& backup = stores[1];
  uint64_t length = main.Size;
  // With stores at 0x48 and 0x10048 and a Size of 0xFFB8, the first ends at 0x10000 and the second
  // at 0x20000, which fits a 0x40000 image. A second header nested in the first store fails here,
  // and `geometry` is left untouched.
  if (length < STORE_HEADER_SIZE || main.Offset + length > backup.Offset || backup.Offset + length > imageSize) {
    return false;
  }
  geometry->FlashSize = imageSize;
  geometry->VariableOffset = main.Offset;
  geometry->VariableLength = length;
  geometry->BackupOffset = BackupMapOffset(backup.Offset);
  return true;
}

std::string LayoutOptions(const FlashGeometry& geometry) {
  // The flash size too: without it a run takes the default size and refuses
  // an image of any other.
  std::string options = "--flash-size " + HexNumber(geometry.FlashSize);
  if (geometry.BlockSize != FlashGeometry{}.BlockSize) options += " --block-size " + HexNumber(geometry.BlockSize);
  return options + " --variable-offset " + HexNumber(geometry.VariableOffset) + " --variable-length " +
         HexNumber(geometry.VariableLength) + " --backup-offset " + HexNumber(geometry.BackupOffset);
}

std::string SuggestedOptions(const std::vector<FoundStore>& stores, uint64_t imageSize) {
  // SuggestedLayout does not set BlockSize, so it stays at the default and no --block-size appears
  // in this text.
  FlashGeometry geometry;
  return SuggestedLayout(stores, imageSize, &geometry) ? LayoutOptions(geometry) : "";
}

// Gives the length a valid volume header declares when it exceeds the bytes from `offset` on, else
// 0. A header declaring 0x40000 at offset 0 of a 0x20000-byte image yields 0x40000; in a full
// image it yields 0.
uint64_t TruncatedVolumeLength(const std::vector<UINT8>& bytes, uint64_t offset) {
  // The standard volume header: FvLength at 32, "_FVH" at 40, HeaderLength at
  // 48; its 16-bit words sum to 0.
  constexpr uint64_t kLengthAt = 32, kSignatureAt = 40, kHeaderLengthAt = 48, kSmallestHeader = 56;
  if (offset > bytes.size() || bytes.size() - offset < kSmallestHeader) return 0;
  const UINT8* header = bytes.data() + offset;
  if (std::memcmp(header + kSignatureAt, "_FVH", 4) != 0) return 0;
  const uint64_t headerLength = header[kHeaderLengthAt] | (header[kHeaderLengthAt + 1] << 8);
  // An even length within the image keeps the read of header[i + 1] below in bounds.
  if (headerLength < kSmallestHeader || (headerLength & 1) != 0 || headerLength > bytes.size() - offset) return 0;
  uint16_t sum = 0;
  for (uint64_t i = 0; i < headerLength; i += 2) sum = static_cast<uint16_t>(sum + (header[i] | (header[i + 1] << 8)));
  if (sum != 0) return 0;
  uint64_t length = 0;
  // Little-endian, so the highest byte is taken first: 00 00 04 00 and four zero bytes give
  // 0x40000.
  for (int i = 7; i >= 0; --i) length = length << 8 | header[kLengthAt + i];
  return length > bytes.size() - offset ? length : 0;
}

// Returns "" when nothing contradicts, which includes an image with no store header at all.
std::string CheckLayoutAgainstImage(const std::vector<UINT8>& bytes, const FlashGeometry& geometry) {
  const uint64_t mainAt = geometry.VariableOffset;
  const uint64_t backupAt = geometry.BackupAreaOffset();
  const uint64_t length = geometry.VariableLength;
  const bool mainStore = IsStoreAt(bytes, mainAt);
  const bool backupStore = IsStoreAt(bytes, backupAt);
  const std::vector<FoundStore> stores = FindStores(bytes);
  // A store header elsewhere is a contradiction unless it lies inside one of
  // the areas as data a formatted area holds (a variable may carry anything).
  std::vector<FoundStore> elsewhere;
  for (const FoundStore& store : stores) {
    if (store.Offset == mainAt || store.Offset == backupAt) continue;
    // An area shields the headers inside it only if it starts with a healthy header itself. With
    // MainStore at 0x48, a header at 0x100 is ignored as data, but is reported when 0x48 holds no
    // store.
    if (mainStore && Inside(store.Offset, mainAt, length)) continue;
    if (backupStore && Inside(store.Offset, backupAt, length)) continue;
    elsewhere.push_back(store);
  }
  if (elsewhere.empty()) return "";
  auto describe = [&](uint64_t at) {
    if (IsStoreAt(bytes, at)) return std::string("a store header");
    return std::string(IsErased(bytes, at, STORE_HEADER_SIZE) ? "erased flash"
                                                              : "neither a store header nor erased flash");
  };
  std::string message = "the image's bytes contradict the layout: MainStore at " + HexNumber(mainAt) + " holds " +
                        describe(mainAt) + ", BackupArea at " + HexNumber(backupAt) + " holds " + describe(backupAt) +
                        ", but store headers lie at";
  for (const FoundStore& store : elsewhere) message += " " + HexNumber(store.Offset);
  message += "; nothing was changed.";
  const std::string options = SuggestedOptions(stores, bytes.size());
  if (!options.empty()) {
    message += " The stores found match " + options + ".";
  }
  message += " (varstore detect shows what the image holds.)";
  return message;
}

}  // namespace tool
