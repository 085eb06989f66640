// The properties the build asserts of the shipped driver image, beyond what
// the loader itself demands of any image it accepts (sim-independent, so the
// header check runs on the image file alone).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loader/pe_image.h"

namespace loader {

// Every property of `file` that does not hold, one sentence each; empty when
// the file is a PE32+ EFI runtime driver for x86-64 that the loader accepts,
// whose entry point lies in ".text", which has no import directory, whose
// base relocation directory holds at least one DIR64 slot, whose section
// alignment is a page size (a power of two from 4 KiB to 64 KiB) with
// SizeOfImage a whole number of it, and no section of which is both writable
// and executable.
std::vector<std::string> CheckDriverImage(const std::vector<uint8_t>& file);

// A few lines naming the image's header fields and sections, for a person.
std::string DescribeImage(const PeImage& image);

}  // namespace loader
