/*
 * Writes variables as a dmpstore save file or a JSON document, and reads both back into
 * EfivarfsFile records. Each reader gathers entries in a local list and hands it over after the
 * last one has passed, so a refusal leaves the caller's list as it was. Entries are counted from
 * 1, and that number, with the name once it is known, labels the messages. VariablesJson and
 * ParseVariablesJson share the format name, the version and the layout's keys, so a change to one
 * needs the same change in the other.
 */
#include "tools/formats/save_files.h"

#include <cctype>
#include <cstring>

#include "driver/base/mem.h"
#include "tools/text/hex_format.h"
#include "tools/render/render.h"
#include "tools/session/result.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

constexpr size_t kGuidSize = 16;

void Put32(std::vector<UINT8>* out, UINT32 value) {
  // Lowest byte first on any host: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<UINT8>(value >> (8 * i)));
}

std::string EntryLabel(size_t index, const std::u16string& name) {
  std::string label = "entry " + std::to_string(index);
  if (!name.empty()) label += " (" + DisplayName(name) + ")";
  return label;
}

// Every refusal goes through here, so `error` must point to a string. The ending it adds stays
// true as long as the parsers fill their outputs last.
bool Refuse(std::string* error, const std::string& what) {
  *error = what + "; nothing was imported";
  return false;
}

constexpr char kDocumentFormat[] = "varstore-variables";
constexpr uint64_t kDocumentVersion = 1;

bool IsSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// `name` with U+FFFD for each surrogate that is not half of a pair; `lone`
// tells whether there was one.
std::u16string WithoutLoneSurrogates(const std::u16string& name, bool* lone) {
  std::u16string out = name;
  *lone = false;
  // Pairs are skipped whole and each lone unit is replaced in place, so the length stays the same:
  // 0041 D800 0042 becomes 0041 FFFD 0042, with `lone` set.
  for (size_t i = 0; i < out.size(); ++i) {
    const bool high = out[i] >= 0xD800 && out[i] <= 0xDBFF;
    if (high && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF) {
      ++i;
    } else if (IsSurrogate(out[i])) {
      out[i] = 0xFFFD;
      *lone = true;
    }
  }
  return out;
}

std::string Utf16Hex(const std::u16string& name) {
  std::vector<UINT8> bytes;
  // Low byte first: "A" (0x0041) gives the bytes 41 00.
  for (char16_t unit : name) bytes.insert(bytes.end(), {static_cast<UINT8>(unit), static_cast<UINT8>(unit >> 8)});
  return HexString(bytes);
}

bool Utf16FromHex(const std::string& text, std::u16string* name) {
  std::vector<UINT8> bytes;
  // An odd number of bytes would leave half a code unit. Lone surrogates are let through on
  // purpose, as carrying them is what this form is for. `name` changes only on success.
  if (!HexBytes(text, &bytes) || bytes.empty() || bytes.size() % 2 != 0) return false;
  std::u16string units;
  for (size_t i = 0; i < bytes.size(); i += 2) units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  if (units.find(u'\0') != std::u16string::npos) return false;
  *name = std::move(units);
  return true;
}

// The document's "format", "version" and "layout", when it has them.
bool CheckDocument(const Json& document, std::optional<FlashGeometry>* layout, std::string* error) {
  // Each of the three fields may be absent; only one that is present and wrong refuses the
  // document.
  if (document.contains("format") && document["format"] != kDocumentFormat) {
    return Refuse(error, std::string("its \"format\" is not \"") + kDocumentFormat + "\"");
  }
  if (document.contains("version") &&
      (!document["version"].is_number_unsigned() || document["version"].get<uint64_t>() > kDocumentVersion)) {
    return Refuse(error, "its \"version\" is not one this varstore reads (1)");
  }
  if (!document.contains("layout")) return true;
  const Json& area = document["layout"];
  FlashGeometry found;
  // Ties each key to the member of `found` it fills, so one loop can check and read all five.
  std::pair<const char*, uint64_t*> fields[] = {{"flash_size", &found.FlashSize},
                                                {"block_size", &found.BlockSize},
                                                {"variable_offset", &found.VariableOffset},
                                                {"variable_length", &found.VariableLength},
                                                {"backup_offset", &found.BackupOffset}};
  for (auto& [key, value] : fields) {
    // The order matters: a value that is no object has no keys to ask for, and the const [] must
    // not be used with a key that is missing.
    if (!area.is_object() || !area.contains(key) || !area[key].is_number_unsigned()) {
      return Refuse(error, std::string("its \"layout\" has no \"") + key + "\" number");
    }
    *value = area[key].get<uint64_t>();
  }
  if (layout != nullptr) *layout = found;
  return true;
}

// The entry's name: "name_utf16" when it has one, else "name".
bool EntryName(const Json& entry, size_t index, std::u16string* name, std::string* error) {
  // "name" is required even beside "name_utf16".
  if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
    return Refuse(error, EntryLabel(index, u"") + " has no \"name\" string");
  }
  *name = NameFromValue(entry["name"]);
  if (!entry.contains("name_utf16")) {
    // The driver takes a name up to its first 0: "A\u0000B" would be stored,
    // and reported imported, as "A", over any variable of that name.
    if (name->find(u'\0') == std::u16string::npos) return true;
    return Refuse(error, EntryLabel(index, *name) + ": its \"name\" holds a 0 character (U+0000)");
  }
  // `name` already holds the readable "name" here, and Utf16FromHex leaves it alone on failure, so
  // the message can still show it.
  if (!entry["name_utf16"].is_string() || !Utf16FromHex(entry["name_utf16"].get<std::string>(), name)) {
    return Refuse(error, EntryLabel(index, *name) +
                             ": its \"name_utf16\" is not the hex of UTF-16LE code units (not empty, no 0)");
  }
  return true;
}

}  // namespace

UINT32 Crc32(const UINT8* data, size_t length) {
  static UINT32 table[256];
  static bool ready = false;
  // Entry i is what eight shift steps make of the byte i, worked out once, on the first call. For
  // i = 128, seven shifts bring the bit down to 1 and the eighth gives 0xEDB88320.
  if (!ready) {
    for (UINT32 i = 0; i < 256; ++i) {
      UINT32 c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  UINT32 crc = 0xFFFFFFFFu;
  // Takes a byte at a time: the low byte of the running value, mixed with the data byte, picks the
  // table entry. The text "123456789" gives 0xCBF43926; a length of 0 gives 0 and reads nothing.
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::vector<UINT8> DmpstoreBytes(const std::vector<EfivarfsFile>& variables) {
  std::vector<UINT8> out;
  for (const EfivarfsFile& v : variables) {
    // Marks where this entry begins, because its CRC covers this entry alone and not the ones
    // before it. A variable "A" with one data byte takes 8+4+16+4+1+4 = 37 bytes.
    const size_t start = out.size();
    // The +1 counts the terminating 0 written after the units below; the size is in bytes, so "A"
    // gives 4.
    Put32(&out, static_cast<UINT32>((v.Name.size() + 1) * 2));
    Put32(&out, static_cast<UINT32>(v.Data.size()));
    for (char16_t unit : v.Name) {
      out.push_back(static_cast<UINT8>(unit));
      out.push_back(static_cast<UINT8>(unit >> 8));
    }
    out.insert(out.end(), {0, 0});
    const UINT8* guid = reinterpret_cast<const UINT8*>(&v.Guid);
    out.insert(out.end(), guid, guid + kGuidSize);
    Put32(&out, v.Attributes);
    out.insert(out.end(), v.Data.begin(), v.Data.end());
    // The CRC is worked out before Put32 appends anything, so it covers the entry up to but not
    // including itself.
    Put32(&out, Crc32(out.data() + start, out.size() - start));
  }
  return out;
}

bool ParseDmpstore(const std::vector<UINT8>& bytes, std::vector<EfivarfsFile>* variables, std::string* error) {
  std::vector<EfivarfsFile> found;
  size_t at = 0;
  // Each round moves `at` on by at least 32 bytes, so the loop ends. An empty file has no entries
  // and succeeds with an empty list.
  for (size_t index = 1; at < bytes.size(); ++index) {
    const size_t left = bytes.size() - at;
    if (left < 8) {
      return Refuse(error, EntryLabel(index, u"") + " at offset " + std::to_string(at) +
                               " is truncated: " + std::to_string(left) + " byte(s) where its two sizes need 8");
    }
    const UINT32 nameSize = ReadUnaligned32(bytes.data() + at);
    const UINT32 dataSize = ReadUnaligned32(bytes.data() + at + 4);
    // Summed in 64 bits, since the sizes are unchecked yet: two of 0xFFFFFFFF would wrap in 32
    // bits and give a small total that passes the length test.
    const uint64_t total = 8 + uint64_t{nameSize} + kGuidSize + 4 + uint64_t{dataSize} + 4;
    // The name, when as much of it is there, names the entry in messages.
    std::u16string name;
    const bool nameShaped = nameSize >= 2 && nameSize % 2 == 0;
    if (nameShaped && left >= 8 + uint64_t{nameSize}) {
      // Stops before the last unit, which should be the terminator: with nameSize 4 only the unit
      // at i = 0 is taken.
      for (size_t i = 0; i + 2 < nameSize; i += 2) {
        name.push_back(static_cast<char16_t>(bytes[at + 8 + i] | bytes[at + 9 + i] << 8));
      }
    }
    const std::string label = EntryLabel(index, name);
    // From here on, every offset used for this entry lies inside `bytes`; the reads below depend
    // on this test.
    if (left < total) {
      return Refuse(error, label + " at offset " + std::to_string(at) + " is truncated: it needs " +
                               std::to_string(total) + " bytes, the file has " + std::to_string(left) + " left");
    }
    // The CRC is judged before the form of the name, so a name damaged in the file is reported as
    // a bad CRC.
    const UINT32 stored = ReadUnaligned32(bytes.data() + at + total - 4);
    const UINT32 computed = Crc32(bytes.data() + at, static_cast<size_t>(total - 4));
    if (stored != computed) {
      return Refuse(error, label + " at offset " + std::to_string(at) + " has a bad CRC32 (stored " +
                               HexNumber(stored, 8) + ", computed " + HexNumber(computed, 8) + ")");
    }
    // nameShaped has to come first: with a nameSize of 0 the two indexes would fall on the size
    // fields before the name.
    const bool terminated = nameShaped && bytes[at + 8 + nameSize - 2] == 0 && bytes[at + 8 + nameSize - 1] == 0;
    if (!terminated || name.empty() || name.find(u'\0') != std::u16string::npos) {
      return Refuse(error, label + " at offset " + std::to_string(at) +
                               ": its name is not a non-empty UTF-16 string ending in its one 0");
    }
    EfivarfsFile v;
    v.FileName = label;
    v.Name = name;
    // Copied and not cast, because entries follow one another without padding and the GUID may
    // stand at any address. With nameSize 4 it begins 12 bytes into the entry, the attributes at
    // 28 and the data at 32.
    std::memcpy(&v.Guid, bytes.data() + at + 8 + nameSize, kGuidSize);
    v.Attributes = ReadUnaligned32(bytes.data() + at + 8 + nameSize + kGuidSize);
    const size_t data = at + 8 + nameSize + kGuidSize + 4;
    v.Data.assign(bytes.begin() + static_cast<long>(data), bytes.begin() + static_cast<long>(data + dataSize));
    found.push_back(std::move(v));
    at += static_cast<size_t>(total);
  }
  *variables = std::move(found);
  return true;
}

namespace {

// The UTF-8 byte-order mark some editors put before a text.
constexpr UINT8 kByteOrderMark[] = {0xEF, 0xBB, 0xBF};

size_t TextStart(const std::vector<UINT8>& bytes) {
  // The size is tested first so that memcmp never reads past a shorter file.
  return bytes.size() >= 3 && std::memcmp(bytes.data(), kByteOrderMark, 3) == 0 ? 3 : 0;
}

// "line 3, column 7: syntax error ..." out of the parser's message.
std::string WhereParsingFailed(const Json::parse_error& e) {
  const std::string what = e.what();
  const std::string mark = "parse error at ";
  const size_t at = what.find(mark);
  // Drops the parser's own prefix and keeps the position and reason; a message without that phrase
  // is given whole, after its byte offset.
  if (at != std::string::npos) return what.substr(at + mark.size());
  return "byte " + std::to_string(e.byte) + ": " + what;
}

// Whether "attribute_names" says what "attributes" does: the names export
// writes for it, or names (or a number) that parse to it.
bool NamesAgree(const std::string& names, UINT32 attributes) {
  // Only the document's text is lowered, so this quick comparison relies on AttributeNames writing
  // lower case. ParseAttributes gets the text as it was written.
  std::string lower = names;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == AttributeNames(attributes)) return true;
  UINT32 parsed = 0;
  std::string why;
  return ParseAttributes(names, &parsed, &why) && parsed == attributes;
}

}  // namespace

bool LooksLikeJson(const std::vector<UINT8>& bytes) {
  // A save file begins with its first record's name length, never with a
  // byte-order mark or an opening bracket or brace after blanks.
  for (size_t i = TextStart(bytes); i < bytes.size(); ++i) {
    const UINT8 b = bytes[i];
    // A save file can begin with a byte that counts as blank: a four-letter name has NameSize 10,
    // stored 0A 00 00 00. The 0A is skipped and the 00 after it settles that this is not JSON.
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r') continue;
    // An array counts as JSON too, although ParseVariablesJson takes only an object; its message
    // then names what was found.
    return b == '{' || b == '[';
  }
  return false;
}

std::string VariablesJson(const FlashGeometry& layout, const std::vector<EfivarfsFile>& variables) {
  Json document = Json::object();
  document["format"] = kDocumentFormat;
  document["version"] = kDocumentVersion;
  Json& area = document["layout"] = Json::object();
  area["flash_size"] = layout.FlashSize;
  area["block_size"] = layout.BlockSize;
  area["variable_offset"] = layout.VariableOffset;
  area["variable_length"] = layout.VariableLength;
  area["backup_offset"] = layout.BackupOffset;
  Json list = Json::array();
  for (const EfivarfsFile& v : variables) {
    Json entry = Json::object();
    bool lone = false;
    // This call sets `lone`, so it must come before the test below. The hex is made from v.Name,
    // not from the copy with replacements, which has lost the original units.
    entry["name"] = NameValue(WithoutLoneSurrogates(v.Name, &lone));
    if (lone) entry["name_utf16"] = Utf16Hex(v.Name);
    entry["guid"] = FormatGuid(v.Guid);
    entry["attributes"] = v.Attributes;
    entry["attribute_names"] = AttributeNames(v.Attributes);
    // Says nothing the data does not, but lets ParseVariablesJson notice data that was cut or
    // edited.
    entry["size"] = v.Data.size();
    entry["data"] = HexString(v.Data);
    list.push_back(std::move(entry));
  }
  document["variables"] = std::move(list);
  return JsonText(document) + "\n";
}

bool ParseVariablesJson(const std::vector<UINT8>& bytes, std::vector<EfivarfsFile>* variables, std::string* error,
                        std::optional<FlashGeometry>* layout) {
  Json document;
  try {
    // The byte-order mark is skipped here, as LooksLikeJson does, so both judge the same text.
    document = Json::parse(bytes.begin() + static_cast<long>(TextStart(bytes)), bytes.end());
  } catch (const Json::parse_error& e) {
    return Refuse(error, "it is not valid JSON: " + WhereParsingFailed(e));
  }
  if (!document.is_object()) {
    return Refuse(error, std::string("the document is a JSON ") + document.type_name() +
                             ", not the object export --format json writes ({\"format\":\"" + kDocumentFormat +
                             "\",\"variables\":[...]})");
  }
  if (!document.contains("variables") || !document["variables"].is_array()) {
    return Refuse(error, "it has no \"variables\" array");
  }
  // Held locally until the end, so a bad entry further on leaves the caller's layout untouched.
  std::optional<FlashGeometry> area;
  if (!CheckDocument(document, &area, error)) return false;
  std::vector<EfivarfsFile> found;
  size_t index = 0;
  for (const Json& entry : document["variables"]) {
    ++index;
    EfivarfsFile v;
    if (!EntryName(entry, index, &v.Name, error)) return false;
    const std::string label = EntryLabel(index, v.Name);
    v.FileName = label;
    std::string why;
    // Reached by a "name" of "" without "name_utf16"; the hex form already refuses an empty name.
    if (v.Name.empty()) return Refuse(error, label + " has an empty name");
    // `why` stays empty when the field is missing or no string, so the message adds a reason only
    // when ParseGuid gave one.
    if (!entry.contains("guid") || !entry["guid"].is_string() ||
        !ParseGuid(entry["guid"].get<std::string>(), &v.Guid, &why)) {
      return Refuse(error, label + " has no valid \"guid\"" + (why.empty() ? "" : ": " + why));
    }
    // The range is tested in 64 bits before the value is narrowed: 4294967303 (0x100000007) would
    // otherwise become 7.
    if (!entry.contains("attributes") || !entry["attributes"].is_number_unsigned() ||
        entry["attributes"].get<uint64_t>() > 0xFFFFFFFFu) {
      return Refuse(error, label + " has no \"attributes\" number (0 to 0xFFFFFFFF)");
    }
    v.Attributes = entry["attributes"].get<UINT32>();
    // The names are a reader's aid beside the number; when they say something
    // else, which one the writer meant is anyone's guess.
    if (entry.contains("attribute_names") && (!entry["attribute_names"].is_string() ||
                                              !NamesAgree(entry["attribute_names"].get<std::string>(), v.Attributes))) {
      return Refuse(error, label + ": its \"attribute_names\" " + entry["attribute_names"].dump() +
                               " disagree with its \"attributes\" " + std::to_string(v.Attributes) + " (" +
                               AttributeNames(v.Attributes) + "); make them agree, or leave \"attribute_names\" out");
    }
    // The data as --hex takes it: bytes may stand apart ("12 34", "12:34").
    if (!entry.contains("data") || !entry["data"].is_string() ||
        !ParseHexData(entry["data"].get<std::string>(), &v.Data, &why)) {
      return Refuse(error, label + " has no \"data\" as hex" + (why.empty() ? "" : ": " + why));
    }
    // Optional, but when present it must equal the number of bytes decoded, not the number of hex
    // digits.
    if (entry.contains("size") &&
        (!entry["size"].is_number_unsigned() || entry["size"].get<uint64_t>() != v.Data.size())) {
      return Refuse(error, label + ": its \"size\" is not the size of its data");
    }
    found.push_back(std::move(v));
  }
  *variables = std::move(found);
  // Set on every success: a document without a "layout" empties whatever the caller's optional
  // held.
  if (layout != nullptr) *layout = area;
  return true;
}

// Compares the five values a document carries. A further one would have to be added here, in
// VariablesJson and in CheckDocument alike.
bool SameLayout(const FlashGeometry& a, const FlashGeometry& b) {
  return a.FlashSize == b.FlashSize && a.BlockSize == b.BlockSize && a.VariableOffset == b.VariableOffset &&
         a.VariableLength == b.VariableLength && a.BackupOffset == b.BackupOffset;
}

}  // namespace tool
