// The image the build made, and small helpers that damage a copy of it at
// named header fields, for the tests of the header checks and the loader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "loader/pe_image.h"

namespace loadertest {

// The bytes of build/bin/varstore.efi (read once).
inline const std::vector<uint8_t>& VarstoreEfi() {
  static const std::vector<uint8_t> bytes = [] {
    std::string error;
    std::optional<std::vector<uint8_t>> file = loader::ReadImageFile(VARSTORE_EFI_PATH, &error);
    if (!file) ADD_FAILURE() << error;
    return file.value_or(std::vector<uint8_t>{});
  }();
  return bytes;
}

inline uint32_t Get32(const std::vector<uint8_t>& f, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, f.data() + at, sizeof v);
  return v;
}
inline uint16_t Get16(const std::vector<uint8_t>& f, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, f.data() + at, sizeof v);
  return v;
}
inline void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(f.data() + at, &v, sizeof v); }
inline void Put16(std::vector<uint8_t>& f, size_t at, uint16_t v) { std::memcpy(f.data() + at, &v, sizeof v); }

// Where the fields of an image file lie (the file must be well formed).
struct Layout {
  explicit Layout(const std::vector<uint8_t>& f) {
    pe = Get32(f, loader::DOS_HEADER_LFANEW_OFFSET);
    coff = pe + 4;
    optional = coff + loader::COFF_HEADER_SIZE;
    sections = optional + Get16(f, coff + 16);
    section_count = Get16(f, coff + 2);
  }
  size_t Directory(uint32_t index) const { return optional + loader::OPTIONAL_HEADER_DIRECTORIES_OFFSET + 8 * index; }
  size_t Section(size_t index) const { return sections + loader::SECTION_HEADER_SIZE * index; }
  // The index of the section called `name`.
  size_t SectionNamed(const std::vector<uint8_t>& f, const char* name) const {
    for (size_t i = 0; i < section_count; ++i)
      if (std::strncmp(reinterpret_cast<const char*>(f.data() + Section(i)), name, 8) == 0) return i;
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  // The file offset of an RVA inside a section's file bytes.
  size_t FileOffsetOf(const std::vector<uint8_t>& f, uint32_t rva) const {
    for (size_t i = 0; i < section_count; ++i) {
      uint32_t va = Get32(f, Section(i) + 12), raw = Get32(f, Section(i) + 16), ptr = Get32(f, Section(i) + 20);
      if (rva >= va && rva < va + raw) return ptr + (rva - va);
    }
    ADD_FAILURE() << "RVA " << rva << " has no file bytes";
    return 0;
  }
  // The file offset of the first base relocation block.
  size_t Relocations(const std::vector<uint8_t>& f) const {
    return FileOffsetOf(f, Get32(f, Directory(loader::IMAGE_DIRECTORY_ENTRY_BASERELOC)));
  }

  size_t pe = 0, coff = 0, optional = 0, sections = 0, section_count = 0;
};

// Offsets within the optional header of PE32+.
inline constexpr size_t OPT_ENTRY = 16;
inline constexpr size_t OPT_SECTION_ALIGNMENT = 32;
inline constexpr size_t OPT_FILE_ALIGNMENT = 36;
inline constexpr size_t OPT_SIZE_OF_IMAGE = 56;
inline constexpr size_t OPT_SIZE_OF_HEADERS = 60;
inline constexpr size_t OPT_NUMBER_OF_RVA_AND_SIZES = 108;
// Offsets within a section header.
inline constexpr size_t SEC_VIRTUAL_SIZE = 8;
inline constexpr size_t SEC_VIRTUAL_ADDRESS = 12;
inline constexpr size_t SEC_SIZE_OF_RAW_DATA = 16;
inline constexpr size_t SEC_POINTER_TO_RAW_DATA = 20;
inline constexpr size_t SEC_CHARACTERISTICS = 36;

}  // namespace loadertest
