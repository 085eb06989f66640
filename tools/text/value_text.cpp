#include "tools/text/value_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "driver/platform/authenticated_variables.h"

namespace tool {
namespace {

bool Fail(std::string* error, const std::string& what) {
  if (error != nullptr) *error = what;
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct AttributeLetter {
  const char* Name;
  UINT32 Bit;
};
constexpr AttributeLetter kAttributeLetters[] = {
    {"nv", EFI_VARIABLE_NON_VOLATILE},
    {"bs", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"rt", EFI_VARIABLE_RUNTIME_ACCESS},
    // The other bits as efivar and the firmware shell spell them.
    {"hr", 0x00000008u},  // hardware error record
    {"aw", 0x00000010u},  // authenticated write access
    {"at", 0x00000020u},  // time-based authenticated write access
    {"ap", 0x00000040u},  // append write
};

}  // namespace

bool ParseUnsigned(const std::string& text, uint64_t* value, std::string* error) {
  if (text.empty()) return Fail(error, "an empty number");
  uint64_t result = 0;
  size_t at = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  }
  for (; at < text.size(); ++at) {
    const int digit =
        base == 16 ? HexDigit(text[at]) : (std::isdigit(static_cast<unsigned char>(text[at])) ? text[at] - '0' : -1);
    if (digit < 0) return Fail(error, "\"" + text + "\" is not a number");
    if (result > (UINT64_MAX - static_cast<uint64_t>(digit)) / base)
      return Fail(error, "\"" + text + "\" is too large");
    result = result * base + static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

// ---- GUIDs.

const std::vector<GuidAlias>& KnownGuidAliases() {
  static const std::vector<GuidAlias> aliases = {
      {"global", EFI_GLOBAL_VARIABLE_GUID, "the firmware's global variables (BootOrder, Boot0000, ...)"},
      {"image-security", EFI_IMAGE_SECURITY_DATABASE_GUID, "the image security databases db, dbx, dbt and dbr"},
      {"forwarded", FORWARDED_VENDOR_GUID, "variables the platform's forwarding provider serves"},
      {"reset-trigger", RESET_TRIGGER_GUID, "the vendor of the \"ResetNVRam\" trigger record"},
      {"zero-fill-a", ZERO_FILL_GUID_A, "a vendor whose retired copies are zero-filled"},
      {"zero-fill-b", ZERO_FILL_GUID_B, "another vendor whose retired copies are zero-filled"},
  };
  return aliases;
}

std::string AliasOf(const EFI_GUID& guid) {
  for (const GuidAlias& alias : KnownGuidAliases()) {
    if (GuidsEqual(alias.Guid, guid)) return alias.Name;
  }
  return "";
}

bool GuidsEqual(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool ParseGuid(const std::string& text, EFI_GUID* guid, std::string* error) {
  const std::string lower = Lower(text);
  for (const GuidAlias& alias : KnownGuidAliases()) {
    if (lower == alias.Name) {
      *guid = alias.Guid;
      return true;
    }
  }
  std::string body = text;
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') body = body.substr(1, body.size() - 2);
  // 8-4-4-4-12 hex digits.
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  const std::string bad = "\"" + text +
                          "\" is not a GUID (registry format such as "
                          "8BE4DF61-93CA-11D2-AA0D-00E098032B8C, or an alias such as global)";
  if (body.size() != 36) return Fail(error, bad);
  UINT8 bytes[16];
  size_t at = 0;
  size_t out = 0;
  for (size_t group = 0; group < 5; ++group) {
    if (group > 0) {
      if (body[at] != '-') return Fail(error, bad);
      ++at;
    }
    for (size_t i = 0; i < kGroups[group]; i += 2) {
      const int hi = HexDigit(body[at + i]);
      const int lo = HexDigit(body[at + i + 1]);
      if (hi < 0 || lo < 0) return Fail(error, bad);
      bytes[out++] = static_cast<UINT8>(hi << 4 | lo);
    }
    at += kGroups[group];
  }
  // The first three groups are numbers (little-endian in memory), the last two
  // are bytes in order.
  guid->Data1 = static_cast<UINT32>(bytes[0]) << 24 | static_cast<UINT32>(bytes[1]) << 16 |
                static_cast<UINT32>(bytes[2]) << 8 | bytes[3];
  guid->Data2 = static_cast<UINT16>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<UINT16>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return true;
}

// Digit by digit rather than through a formatted print: a listing formats
// the GUID of every variable.
std::string FormatGuid(const EFI_GUID& guid) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text(36, '-');
  size_t at = 0;
  auto put = [&](uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) text[at++] = kDigits[(value >> (4 * i)) & 0xF];
  };
  put(guid.Data1, 8);
  ++at;
  put(guid.Data2, 4);
  ++at;
  put(guid.Data3, 4);
  ++at;
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  ++at;
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  return text;
}

std::string FormatGuidLower(const EFI_GUID& guid) { return Lower(FormatGuid(guid)); }

// ---- Attributes.

bool ParseAttributes(const std::string& text, UINT32* attributes, std::string* error) {
  if (text.empty()) return Fail(error, "empty attributes");
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    uint64_t value = 0;
    std::string why;
    if (!ParseUnsigned(text, &value, &why)) return Fail(error, "attributes " + why);
    if (value > UINT32_MAX) return Fail(error, "attributes \"" + text + "\" do not fit in 32 bits");
    *attributes = static_cast<UINT32>(value);
    return true;
  }
  const std::string lower = Lower(text);
  if (lower == "none") {
    *attributes = 0;
    return true;
  }
  UINT32 result = 0;
  size_t start = 0;
  while (start <= lower.size()) {
    size_t end = lower.find(',', start);
    if (end == std::string::npos) end = lower.size();
    const std::string letter = lower.substr(start, end - start);
    bool known = false;
    for (const AttributeLetter& candidate : kAttributeLetters) {
      if (letter == candidate.Name) {
        result |= candidate.Bit;
        known = true;
      }
    }
    if (!known) {
      return Fail(
          error, "\"" + text +
                     "\" are not attributes (a number such as 0x7, or nv, bs, rt, hr, aw, at and ap joined by commas)");
    }
    start = end + 1;
  }
  *attributes = result;
  return true;
}

std::string AttributeNames(UINT32 attributes) {
  if (attributes == 0) return "none";
  std::string names;
  UINT32 rest = attributes;
  for (const AttributeLetter& letter : kAttributeLetters) {
    if ((attributes & letter.Bit) != 0) {
      if (!names.empty()) names += ",";
      names += letter.Name;
      rest &= ~letter.Bit;
    }
  }
  if (rest != 0) {
    if (!names.empty()) names += ",";
    names += HexNumber(rest);
  }
  return names;
}

// ---- Hex data.

bool ParseHexData(const std::string& text, std::vector<UINT8>* data, std::string* error) {
  std::string digits;
  uint64_t repeat = 1;
  const size_t star = text.find('*');
  // Bytes may be written apart, as dumps and debuggers show them: "12 34",
  // "12:34".
  for (char c : text.substr(0, star)) {
    if (c != ' ' && c != ':' && c != '\t') digits += c;
  }
  if (star != std::string::npos) {
    std::string why;
    if (!ParseUnsigned(text.substr(star + 1), &repeat, &why)) {
      return Fail(error, "data \"" + text + "\": the count after * is wrong: " + why);
    }
  }
  if (digits.size() % 2 != 0) return Fail(error, "data \"" + text + "\" has an odd number of hex digits");
  std::vector<UINT8> unit;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int hi = HexDigit(digits[i]);
    const int lo = HexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) return Fail(error, "data \"" + text + "\" is not hex bytes (such as 01ff, or 00*16)");
    unit.push_back(static_cast<UINT8>(hi << 4 | lo));
  }
  if (star != std::string::npos && unit.empty()) return Fail(error, "data \"" + text + "\" repeats no bytes");
  if (!unit.empty() && repeat > kMaxDataBytes / unit.size()) {
    return Fail(error, "data \"" + text + "\" is larger than " + std::to_string(kMaxDataBytes) + " bytes");
  }
  data->clear();
  data->reserve(unit.size() * repeat);
  for (uint64_t i = 0; i < repeat; ++i) data->insert(data->end(), unit.begin(), unit.end());
  return true;
}

// ---- UTF-8 and UTF-16.

bool Utf8ToUtf16(const std::string& text, std::u16string* out, std::string* error) {
  out->clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const std::string bad = "\"" + text + "\" is not valid UTF-8";
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    size_t extra = 0;
    if (s[i] < 0x80) {
      cp = s[i];
    } else if ((s[i] & 0xE0) == 0xC0) {
      cp = s[i] & 0x1F;
      extra = 1;
    } else if ((s[i] & 0xF0) == 0xE0) {
      cp = s[i] & 0x0F;
      extra = 2;
    } else if ((s[i] & 0xF8) == 0xF0) {
      cp = s[i] & 0x07;
      extra = 3;
    } else {
      return Fail(error, bad);
    }
    if (i + extra >= n && extra > 0) return Fail(error, bad);
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return Fail(error, bad);
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Fail(error, bad);
    if (cp == 0) return Fail(error, "a name cannot hold a 0 character");
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  auto put = [&out](uint32_t cp) { AppendUtf8(out, cp); };
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += UnitEscape(static_cast<char16_t>(unit));
    } else {
      put(unit);
    }
  }
  return out;
}

std::string DisplayName(const std::u16string& text) {
  std::string out;
  std::u16string run;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    const bool pair =
        unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
    if (pair) {
      run.push_back(unit);
      run.push_back(text[++i]);
      continue;
    }
    const bool hidden = unit < 0x20 || (unit >= 0x7F && unit < 0xA0) || unit == 0xFFFE || unit == 0xFFFF ||
                        (unit >= 0xD800 && unit <= 0xDFFF);
    if (!hidden) {
      run.push_back(unit);
      continue;
    }
    out += Utf16ToUtf8(run);
    run.clear();
    out += UnitEscape(unit);
  }
  return out + Utf16ToUtf8(run);
}

std::u16string Utf16FromBytes(const UINT8* bytes, size_t length, bool* terminated) {
  std::u16string text;
  if (terminated != nullptr) *terminated = false;
  for (size_t i = 0; i + 1 < length; i += 2) {
    const char16_t unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (unit == 0) {
      if (terminated != nullptr) *terminated = true;
      break;
    }
    text.push_back(unit);
  }
  return text;
}

std::vector<UINT8> Utf16Bytes(const std::u16string& text, bool terminate) {
  std::vector<UINT8> bytes;
  bytes.reserve(text.size() * 2 + 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<UINT8>(unit));
    bytes.push_back(static_cast<UINT8>(unit >> 8));
  }
  if (terminate) {
    bytes.push_back(0);
    bytes.push_back(0);
  }
  return bytes;
}

}  // namespace tool
