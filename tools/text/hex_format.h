// Every hexadecimal form the tool prints, in one place: numbers ("0x1A2B"),
// bare digits, data bytes ("01ff"), the classic dump, and the \uXXXX escape
// names and JSON strings use for a UTF-16 unit that has no printable form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/base/hex_number.h"

namespace tool {

// Numbers as the simulation prints them (sim/base/hex_number.h): "1A2B" and
// "0x1A2B", upper case, at least `digits` digits.
using sim::HexDigits;
using sim::HexNumber;
// Hex bytes, lower case, no separators.
std::string HexString(const uint8_t* data, size_t length);
inline std::string HexString(const std::vector<uint8_t>& data) { return HexString(data.data(), data.size()); }
// The bytes of HexString's text; false for anything else (odd length, a
// character that is not a hex digit).
bool HexBytes(const std::string& text, std::vector<uint8_t>* data);
// The classic dump: offset, 16 bytes in hex, the printable ones as text.
std::string HexDump(const std::vector<uint8_t>& data);
// "\u00A0": the escape of one UTF-16 code unit, four upper-case digits.
std::string UnitEscape(char16_t unit);

}  // namespace tool
