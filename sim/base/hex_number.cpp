#include "sim/base/hex_number.h"

namespace sim {

std::string HexDigits(uint64_t value, int digits) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), kUpper[value & 15]);
    value >>= 4;
  } while (value != 0);
  if (static_cast<int>(text.size()) < digits) text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
  return text;
}

std::string HexNumber(uint64_t value, int digits) { return "0x" + HexDigits(value, digits); }

}  // namespace sim
