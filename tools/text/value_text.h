// The text forms of the values the tool reads from command lines, scripts and
// file names, and prints: numbers, GUIDs (registry format or a well-known
// alias), variable attributes, data bytes in hex, and variable names, which
// the firmware keeps as UCS-2 (CHAR16) strings and people write as UTF-8.
//
// Every parser answers false with a message naming what is wrong, so the
// caller can say where the value came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "tools/text/hex_format.h"

namespace tool {

// The vendor GUID a command uses when none is given.
inline constexpr EFI_GUID DEFAULT_VENDOR_GUID = EFI_GLOBAL_VARIABLE_GUID;

// Decimal ("4096") or hexadecimal with 0x ("0x1000"); the whole text, no sign,
// no overflow of 64 bits.
// The largest value the tool reads or builds: far beyond any variable (a
// record holds about 2 KiB), so a mistyped count or file fails here instead
// of exhausting memory.
inline constexpr uint64_t kMaxDataBytes = uint64_t{16} << 20;

bool ParseUnsigned(const std::string& text, uint64_t* value, std::string* error);

// Registry format (8BE4DF61-93CA-11D2-AA0D-00E098032B8C, either case, braces
// allowed) or an alias of KnownGuidAliases.
bool ParseGuid(const std::string& text, EFI_GUID* guid, std::string* error);
// Registry format, upper case.
std::string FormatGuid(const EFI_GUID& guid);
// Registry format, lower case, as efivarfs names files.
std::string FormatGuidLower(const EFI_GUID& guid);
bool GuidsEqual(const EFI_GUID& a, const EFI_GUID& b);

struct GuidAlias {
  const char* Name;
  EFI_GUID Guid;
  const char* Meaning;
};
const std::vector<GuidAlias>& KnownGuidAliases();
// The alias of a GUID, or "" when it has none.
std::string AliasOf(const EFI_GUID& guid);

// A number ("7", "0x7") or attribute letters joined by commas ("nv,bs,rt");
// "none" is 0.
bool ParseAttributes(const std::string& text, UINT32* attributes, std::string* error);
// "nv,bs,rt"; bits without a letter are added as one hex number; "none" for 0.
std::string AttributeNames(UINT32 attributes);

// Hex bytes ("01ff", either case, an even number of digits), "" for none, or
// "HEX*N": those bytes repeated N times.
bool ParseHexData(const std::string& text, std::vector<UINT8>* data, std::string* error);

// UTF-8 to UTF-16 code units (characters beyond the first plane become
// surrogate pairs). False for malformed UTF-8 and for a 0 character, which
// would end the name early.
bool Utf8ToUtf16(const std::string& text, std::u16string* out, std::string* error);
// UTF-16 to UTF-8; a code unit that is not part of a valid pair is written as
// the text \uXXXX so that nothing is lost silently.
std::string Utf16ToUtf8(const std::u16string& text);
// Appends one code point (up to 0x10FFFF; a surrogate as its own three bytes) as UTF-8.
void AppendUtf8(std::string& out, uint32_t codePoint);
// A name for a terminal: as UTF-8, with control characters, the
// noncharacters U+FFFE and U+FFFF (erased flash reads as those) and lone
// surrogates written as \uXXXX.
std::string DisplayName(const std::u16string& text);
// The UTF-16 characters of little-endian bytes, up to (not including) the
// first 0 character; *terminated says whether there was one.
std::u16string Utf16FromBytes(const UINT8* bytes, size_t length, bool* terminated = nullptr);
// The bytes of a name as the services take it: the characters and a
// terminating 0, little-endian.
std::vector<UINT8> Utf16Bytes(const std::u16string& text, bool terminate);

}  // namespace tool
