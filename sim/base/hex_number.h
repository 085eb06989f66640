// The one form in which the simulation, the loader and the tool print a
// number in hexadecimal: "0x1A2B", upper-case digits.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Upper-case digits, at least `digits` of them, no prefix: "1A2B".
std::string HexDigits(uint64_t value, int digits = 0);
// "0x1A2B" with at least `digits` digits, upper case.
std::string HexNumber(uint64_t value, int digits = 0);

}  // namespace sim
