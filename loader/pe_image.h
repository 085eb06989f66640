// The PE32+ image format as far as loading an x86-64 EFI runtime driver needs
// it: the headers, the section table and the base relocations, read from the
// bytes of an image file and checked before anything is mapped.
//
// Every field is read byte by byte (the file is an arbitrary byte buffer, not
// a structure in memory), and every offset and size the file states is checked
// against the file and against the image before it is used, so a damaged or
// hostile image gives one clear error string instead of a read out of bounds
// or a half-mapped driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loader {

// Names as the PE/COFF format defines them.
inline constexpr uint16_t IMAGE_DOS_SIGNATURE = 0x5A4D;     // "MZ"
inline constexpr uint32_t IMAGE_NT_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr uint16_t IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
inline constexpr uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
inline constexpr uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr uint16_t IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
inline constexpr uint32_t IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr uint32_t IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
inline constexpr uint32_t IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr uint32_t IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT = 13;
inline constexpr uint32_t IMAGE_NUMBEROF_DIRECTORY_ENTRIES = 16;
inline constexpr uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;
inline constexpr uint16_t IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr uint16_t IMAGE_REL_BASED_DIR64 = 10;

// Where the fields sit, for code (and tests) that must find them in a file.
inline constexpr size_t DOS_HEADER_LFANEW_OFFSET = 0x3C;
inline constexpr size_t COFF_HEADER_SIZE = 20;
inline constexpr size_t COFF_MACHINE_OFFSET = 0;
inline constexpr size_t COFF_CHARACTERISTICS_OFFSET = 18;
inline constexpr size_t OPTIONAL_HEADER_MAGIC_OFFSET = 0;
inline constexpr size_t OPTIONAL_HEADER_SUBSYSTEM_OFFSET = 68;
inline constexpr size_t OPTIONAL_HEADER_DIRECTORIES_OFFSET = 112;
inline constexpr size_t SECTION_HEADER_SIZE = 40;

// Runtime memory is handed out, protected and remapped in pages of this size,
// so each section of a runtime driver must start on a page of its own.
inline constexpr uint32_t IMAGE_PAGE_SIZE = 4096;
// Far above any driver; a larger SizeOfImage is a damaged header, not a
// request for that much runtime memory.
inline constexpr uint32_t MAX_IMAGE_SIZE = 64u << 20;

struct PeDataDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
};

struct PeSection {
  std::string Name;               // up to 8 characters, NUL padding removed
  uint32_t VirtualAddress = 0;    // RVA of the section's first byte
  uint32_t VirtualSize = 0;       // as the header states it
  uint32_t MappedSize = 0;        // bytes the section occupies in the image
  uint32_t PointerToRawData = 0;  // file offset of its initialized bytes
  uint32_t SizeOfRawData = 0;
  uint32_t CopySize = 0;  // bytes copied from the file; the rest of MappedSize is zero
  uint32_t Characteristics = 0;

  bool Executable() const { return (Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0; }
  bool Writable() const { return (Characteristics & IMAGE_SCN_MEM_WRITE) != 0; }
  bool Contains(uint64_t rva, uint64_t length = 1) const {
    return rva >= VirtualAddress && rva + length <= uint64_t{VirtualAddress} + MappedSize;
  }
};

// The facts of an image file that passed every check of ParsePeImage.
struct PeImage {
  uint16_t Machine = 0;
  uint16_t Characteristics = 0;
  uint16_t Magic = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  uint64_t ImageBase = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t NumberOfRvaAndSizes = 0;
  PeDataDirectory Directories[IMAGE_NUMBEROF_DIRECTORY_ENTRIES] = {};
  std::vector<PeSection> Sections;  // in address order
  // The RVA of every 64-bit slot the base relocations name, in the order
  // the relocation blocks give them; padding entries are left out.
  std::vector<uint32_t> Dir64Relocations;

  const PeDataDirectory& Directory(uint32_t index) const { return Directories[index]; }
  // The section whose mapped bytes hold `rva`, or nullptr.
  const PeSection* SectionAt(uint64_t rva) const;
};

// Reads and checks the image in `file`. Accepted: a PE32+ image (optional
// header magic 0x20B) for x86-64 with the subsystem of an EFI runtime driver,
// flagged executable, with relocations not stripped, page-aligned sections
// that lie in order inside SizeOfImage and whose file bytes lie inside the
// file, an entry point inside an executable section, no import or delayed
// import directory, data directories inside the image, and base relocation
// blocks that are well formed, of type DIR64 (or padding) only, each slot
// inside a section and no two slots sharing a byte. Anything else: nullopt, with a sentence in *error naming
// what is wrong and where (e.g. "optional header magic is 0x10b (PE32), not
// 0x20b (PE32+)").
std::optional<PeImage> ParsePeImage(const std::vector<uint8_t>& file, std::string* error);

// The whole of a file, or nullopt with the reason in *error.
std::optional<std::vector<uint8_t>> ReadImageFile(const std::string& path, std::string* error);

}  // namespace loader
