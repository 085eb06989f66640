#include "tools/text/hex_format.h"

namespace tool {
namespace {

constexpr char kLower[] = "0123456789abcdef";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexString(const uint8_t* data, size_t length) {
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text += kLower[data[i] >> 4];
    text += kLower[data[i] & 15];
  }
  return text;
}

bool HexBytes(const std::string& text, std::vector<uint8_t>* data) {
  if (text.size() % 2 != 0) return false;
  data->clear();
  data->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = DigitValue(text[i]);
    const int low = DigitValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    data->push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

std::string HexDump(const std::vector<uint8_t>& data) {
  std::string out;
  for (size_t row = 0; row < data.size(); row += 16) {
    std::string offset = HexDigits(row, 8);
    for (char& c : offset) c = static_cast<char>(c >= 'A' ? c - 'A' + 'a' : c);
    out += offset + " ";
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out += " ";
      if (row + i < data.size()) {
        const uint8_t b = data[row + i];
        out += ' ';
        out += kLower[b >> 4];
        out += kLower[b & 15];
        text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
      } else {
        out += "   ";
      }
    }
    out += "  |" + text + "|\n";
  }
  return out;
}

std::string UnitEscape(char16_t unit) { return "\\u" + HexDigits(unit, 4); }

}  // namespace tool
