#include "loader/pe_image.h"
#include "sim/base/hex_number.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace loader {

namespace {

// Little-endian reads from the file; the caller has checked the bounds.
uint16_t Read16(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>(f[at] | (f[at + 1] << 8)); }
// Each byte is widened before the shift, because a top byte of 0x80 or more shifted by 24 as an
// int would reach the sign bit. The bytes 50 45 00 00 give 0x00004550.
uint32_t Read32(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint32_t>(f[at]) | static_cast<uint32_t>(f[at + 1]) << 8 | static_cast<uint32_t>(f[at + 2]) << 16 |
         static_cast<uint32_t>(f[at + 3]) << 24;
}
uint64_t Read64(const std::vector<uint8_t>& f, size_t at) {
  return static_cast<uint64_t>(Read32(f, at)) | static_cast<uint64_t>(Read32(f, at + 4)) << 32;
}

// Subtracting one flips the lowest set bit and those below it, so the AND is zero only for a
// single set bit: 0x1000 & 0x0FFF is 0, but 0x1800 & 0x17FF is 0x1000. Zero would pass that test
// and is excluded separately.
bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Needs a nonzero align. With 0x2345 and 0x1000 the sum is 0x3344, the division gives 3 and the
// result is 0x3000.
uint64_t RoundUp(uint64_t value, uint64_t align) { return (value + align - 1) / align * align; }

const char* SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case IMAGE_SUBSYSTEM_EFI_APPLICATION: return " (EFI application)";
    case IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER: return " (EFI boot service driver)";
    case IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER: return " (EFI runtime driver)";
    default: return "";
  }
}

// Good for a single run: it keeps a reference to the file bytes, which must outlive it, and hands
// its image away at the end.
class Parser {
 public:
  Parser(const std::vector<uint8_t>& file, std::string* error) : f_(file), error_(error) {}

  std::optional<PeImage> Run() {
    // The order matters, and || stops at the first failure. Later stages index the file and look
    // up sections using values the earlier ones have bounded.
    if (!Headers() || !SectionTable() || !EntryPoint() || !DataDirectories() || !BaseRelocations()) return std::nullopt;
    return std::move(image_);
  }

 private:
  // Returns false so that a check can store its reason and leave its stage in one statement.
  bool Fail(const std::string& why) {
    if (error_) *error_ = why;
    return false;
  }
  // Compares by subtraction, after the offset is known to fit, so a huge length cannot wrap the
  // sum. In a 100-byte file, offset 96 with length 4 fits and length 5 does not.
  bool Within(uint64_t offset, uint64_t length) const { return offset <= f_.size() && length <= f_.size() - offset; }

  bool Headers() {
    // 0x40 bytes reach just past the 4-byte field at 0x3C, the last one read from this header.
    if (!Within(0, 0x40)) return Fail("file of " + std::to_string(f_.size()) + " bytes is too short for a DOS header");
    if (Read16(f_, 0) != IMAGE_DOS_SIGNATURE) return Fail("no DOS header: the file does not begin with \"MZ\"");
    pe_ = Read32(f_, DOS_HEADER_LFANEW_OFFSET);
    // Covers the 4-byte signature and the 20-byte COFF header together, so the reads up to the
    // optional header need no further check.
    if (!Within(pe_, 4 + COFF_HEADER_SIZE))
      return Fail("the PE header offset " + sim::HexNumber(pe_) + " lies beyond the end of the file (truncated?)");
    if (Read32(f_, pe_) != IMAGE_NT_SIGNATURE) return Fail("no PE signature at offset " + sim::HexNumber(pe_));
    size_t coff = pe_ + 4;
    image_.Machine = Read16(f_, coff + COFF_MACHINE_OFFSET);
    section_count_ = Read16(f_, coff + 2);
    optional_size_ = Read16(f_, coff + 16);
    image_.Characteristics = Read16(f_, coff + COFF_CHARACTERISTICS_OFFSET);
    if (image_.Machine != IMAGE_FILE_MACHINE_AMD64)
      return Fail("machine is " + sim::HexNumber(image_.Machine) + ", not x86-64 (" +
                  sim::HexNumber(IMAGE_FILE_MACHINE_AMD64) + ")");
    optional_ = coff + COFF_HEADER_SIZE;
    // Only the 2-byte magic is needed at this point. Testing it before the full length lets a PE32
    // file be named as such rather than reported as too short.
    if (optional_size_ < 2 || !Within(optional_, 2))
      return Fail("the optional header is missing or lies beyond the end of the file (truncated?)");
    image_.Magic = Read16(f_, optional_ + OPTIONAL_HEADER_MAGIC_OFFSET);
    if (image_.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
      return Fail("optional header magic is " + sim::HexNumber(image_.Magic) +
                  (image_.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC ? " (PE32)" : "") + ", not " +
                  sim::HexNumber(IMAGE_NT_OPTIONAL_HDR64_MAGIC) + " (PE32+)");
    if (optional_size_ < OPTIONAL_HEADER_DIRECTORIES_OFFSET)
      return Fail("the optional header is " + std::to_string(optional_size_) + " bytes, too short for PE32+ (" +
                  std::to_string(OPTIONAL_HEADER_DIRECTORIES_OFFSET) + " at least)");
    // Together with the minimum of 112 bytes above, this bounds the fixed-offset reads below, the
    // last of which ends at offset 112.
    if (!Within(optional_, optional_size_))
      return Fail("the optional header (" + std::to_string(optional_size_) + " bytes at " + sim::HexNumber(optional_) +
                  ") lies beyond the end of the file (truncated?)");
    if ((image_.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) == 0)
      return Fail("the file is not flagged as an executable image (an object file?)");
    if ((image_.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) != 0)
      return Fail("the image's relocations are stripped, so it can run only at its link address " +
                  sim::HexNumber(Read64(f_, optional_ + 24)) + ", never in runtime memory");

    image_.AddressOfEntryPoint = Read32(f_, optional_ + 16);
    image_.ImageBase = Read64(f_, optional_ + 24);
    image_.SectionAlignment = Read32(f_, optional_ + 32);
    image_.FileAlignment = Read32(f_, optional_ + 36);
    image_.SizeOfImage = Read32(f_, optional_ + 56);
    image_.SizeOfHeaders = Read32(f_, optional_ + 60);
    image_.Subsystem = Read16(f_, optional_ + OPTIONAL_HEADER_SUBSYSTEM_OFFSET);
    image_.DllCharacteristics = Read16(f_, optional_ + 70);
    image_.NumberOfRvaAndSizes = Read32(f_, optional_ + 108);

    if (image_.Subsystem != IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER)
      return Fail("subsystem is " + std::to_string(image_.Subsystem) + SubsystemName(image_.Subsystem) +
                  ", not an EFI runtime driver (" + std::to_string(IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) + ")");
    // Later code depends on this too: the alignment is used as a divisor in the section checks, so
    // it must not be zero.
    if (!IsPowerOfTwo(image_.SectionAlignment) || image_.SectionAlignment < IMAGE_PAGE_SIZE)
      return Fail("section alignment " + sim::HexNumber(image_.SectionAlignment) +
                  " is not a power of two of at least " + sim::HexNumber(IMAGE_PAGE_SIZE) +
                  ": a runtime driver's sections need pages of their own");
    if (!IsPowerOfTwo(image_.FileAlignment) || image_.FileAlignment > image_.SectionAlignment)
      return Fail("file alignment " + sim::HexNumber(image_.FileAlignment) +
                  " is not a power of two no larger than the section alignment " +
                  sim::HexNumber(image_.SectionAlignment));
    if (image_.SizeOfImage == 0 || image_.SizeOfImage > MAX_IMAGE_SIZE)
      return Fail("SizeOfImage " + sim::HexNumber(image_.SizeOfImage) + " is " +
                  (image_.SizeOfImage == 0 ? std::string("zero")
                                           : "larger than any driver (" + sim::HexNumber(MAX_IMAGE_SIZE) + ")"));
    // Must come before the copy loop, because Directories has exactly 16 elements.
    if (image_.NumberOfRvaAndSizes > IMAGE_NUMBEROF_DIRECTORY_ENTRIES)
      return Fail("the optional header claims " + std::to_string(image_.NumberOfRvaAndSizes) +
                  " data directories; PE32+ has at most " + std::to_string(IMAGE_NUMBEROF_DIRECTORY_ENTRIES));
    // Each entry takes 8 bytes, so 16 of them need 112 + 128 = 240 bytes of optional header. The
    // stated count is checked against the stated size, which is already known to lie in the file.
    if (OPTIONAL_HEADER_DIRECTORIES_OFFSET + 8ull * image_.NumberOfRvaAndSizes > optional_size_)
      return Fail("the optional header of " + std::to_string(optional_size_) + " bytes cannot hold its " +
                  std::to_string(image_.NumberOfRvaAndSizes) + " data directories");
    for (uint32_t i = 0; i < image_.NumberOfRvaAndSizes; ++i) {
      size_t at = optional_ + OPTIONAL_HEADER_DIRECTORIES_OFFSET + 8 * size_t{i};
      image_.Directories[i] = PeDataDirectory{Read32(f_, at), Read32(f_, at + 4)};
    }
    return true;
  }

  bool SectionTable() {
    if (section_count_ == 0) return Fail("the image has no sections");
    // The table starts where the stated optional header size ends, not after a fixed size.
    uint64_t table = optional_ + optional_size_;
    uint64_t table_end = table + uint64_t{SECTION_HEADER_SIZE} * section_count_;
    if (!Within(table, table_end - table))
      return Fail("the section table (" + std::to_string(section_count_) + " sections at " + sim::HexNumber(table) +
                  ") lies beyond the end of the file (truncated?)");
    // The headers must reach the end of the table. With the PE header at 0x80 and a 0xF0-byte
    // optional header the table starts at 0x188, and three sections end it at 0x200, the least
    // SizeOfHeaders accepted.
    if (image_.SizeOfHeaders < table_end || image_.SizeOfHeaders > image_.SizeOfImage ||
        !Within(0, image_.SizeOfHeaders))
      return Fail("SizeOfHeaders " + sim::HexNumber(image_.SizeOfHeaders) +
                  " does not cover the section table (ending at " + sim::HexNumber(table_end) +
                  ") within the image and the file");
    // Starting from the end of the headers makes the first section obey the same no-overlap rule
    // as the later ones.
    uint64_t previous_end = image_.SizeOfHeaders;
    for (uint32_t i = 0; i < section_count_; ++i) {
      size_t at = static_cast<size_t>(table + uint64_t{SECTION_HEADER_SIZE} * i);
      PeSection s;
      // A name that fills all 8 bytes has no terminating NUL, so the count has to stop the loop as
      // well.
      for (size_t c = 0; c < 8 && f_[at + c] != 0; ++c) s.Name.push_back(static_cast<char>(f_[at + c]));
      s.VirtualSize = Read32(f_, at + 8);
      s.VirtualAddress = Read32(f_, at + 12);
      s.SizeOfRawData = Read32(f_, at + 16);
      s.PointerToRawData = Read32(f_, at + 20);
      s.Characteristics = Read32(f_, at + 36);
      // A VirtualSize of zero falls back to the raw size, so a section counts as empty only when
      // both are zero.
      s.MappedSize = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
      // The smaller size wins. VirtualSize 0x1234 with 0x1400 raw bytes copies 0x1234 and drops
      // the file padding; VirtualSize 0x3000 with 0x200 raw bytes copies 0x200 and leaves 0x2E00
      // to be zero.
      s.CopySize = s.SizeOfRawData < s.MappedSize ? s.SizeOfRawData : s.MappedSize;
      std::string name = "section " + std::to_string(i + 1) + " (\"" + s.Name + "\")";
      if (s.MappedSize == 0) return Fail(name + " is empty");
      if (s.VirtualAddress % image_.SectionAlignment != 0)
        return Fail(name + " at RVA " + sim::HexNumber(s.VirtualAddress) + " is not aligned to the section alignment " +
                    sim::HexNumber(image_.SectionAlignment));
      if (s.VirtualAddress < previous_end)
        return Fail(name + " at RVA " + sim::HexNumber(s.VirtualAddress) +
                    " overlaps the headers or the section before it (ending at " + sim::HexNumber(previous_end) + ")");
      // Added in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and pass the test
      // below.
      uint64_t end = uint64_t{s.VirtualAddress} + s.MappedSize;
      if (end > image_.SizeOfImage)
        return Fail(name + " [" + sim::HexNumber(s.VirtualAddress) + ", " + sim::HexNumber(end) +
                    ") lies outside the image (SizeOfImage " + sim::HexNumber(image_.SizeOfImage) + ")");
      // A section without raw bytes is not judged by its file pointer, since nothing is read
      // through it.
      if (s.SizeOfRawData != 0 && !Within(s.PointerToRawData, s.SizeOfRawData))
        return Fail(name + " has its file bytes [" + sim::HexNumber(s.PointerToRawData) + ", " +
                    sim::HexNumber(uint64_t{s.PointerToRawData} + s.SizeOfRawData) + ") beyond the end of the " +
                    std::to_string(f_.size()) + "-byte file (truncated?)");
      // An end of 0x2345 with alignment 0x1000 becomes 0x3000, the lowest address the next section
      // may take.
      previous_end = RoundUp(end, image_.SectionAlignment);
      image_.Sections.push_back(std::move(s));
    }
    return true;
  }

  bool EntryPoint() {
    const PeSection* s = image_.SectionAt(image_.AddressOfEntryPoint);
    if (image_.AddressOfEntryPoint == 0 || s == nullptr || !s->Executable())
      return Fail("the entry point RVA " + sim::HexNumber(image_.AddressOfEntryPoint) +
                  " is not inside an executable section");
    return true;
  }

  bool DataDirectories() {
    for (uint32_t i = 0; i < image_.NumberOfRvaAndSizes; ++i) {
      const PeDataDirectory& d = image_.Directories[i];
      // Size alone decides whether a directory is present, so an address left in an empty entry is
      // ignored.
      if (d.Size == 0) continue;
      if (i == IMAGE_DIRECTORY_ENTRY_IMPORT || i == IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT)
        return Fail(std::string("the image has an ") +
                    (i == IMAGE_DIRECTORY_ENTRY_IMPORT ? "import" : "delayed import") + " directory (" +
                    std::to_string(d.Size) + " bytes at RVA " + sim::HexNumber(d.VirtualAddress) +
                    "): a firmware driver must not import anything");
      // The certificate table alone is addressed by file offset.
      bool in_file = i == IMAGE_DIRECTORY_ENTRY_SECURITY;
      uint64_t limit = in_file ? f_.size() : image_.SizeOfImage;
      // An end equal to the limit is accepted, since the range excludes its last address.
      if (uint64_t{d.VirtualAddress} + d.Size > limit)
        return Fail("data directory " + std::to_string(i) + " [" + sim::HexNumber(d.VirtualAddress) + ", " +
                    sim::HexNumber(uint64_t{d.VirtualAddress} + d.Size) + ") lies outside the " +
                    (in_file ? "file" : "image"));
    }
    return true;
  }

  bool BaseRelocations() {
    // An absent directory is not an error at this stage; the slot list just stays empty, and
    // CheckDriverImage reports that.
    if (image_.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_BASERELOC) return true;
    const PeDataDirectory& d = image_.Directories[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    if (d.Size == 0) return true;
    // The blocks are read from the file: they must lie in a section's
    // initialized bytes.
    const PeSection* s = image_.SectionAt(d.VirtualAddress);
    // The lookup proves only that the first byte is in the section, so the end is tested too.
    // CopySize is the limit because the zero-filled tail of a section has no bytes in the file.
    if (s == nullptr || uint64_t{d.VirtualAddress} + d.Size > uint64_t{s->VirtualAddress} + s->CopySize)
      return Fail("the base relocation directory [" + sim::HexNumber(d.VirtualAddress) + ", " +
                  sim::HexNumber(uint64_t{d.VirtualAddress} + d.Size) +
                  ") is not inside the file bytes of one section");
    // Turns the RVA into a file offset. For a section at RVA 0x5000 with file bytes at 0x3400, a
    // directory at 0x5010 is read from 0x3410. CopySize never exceeds SizeOfRawData, so the whole
    // directory stays within the file.
    size_t base = s->PointerToRawData + (d.VirtualAddress - s->VirtualAddress);
    uint32_t offset = 0;
    while (offset < d.Size) {
      std::string block = "base relocation block at RVA " + sim::HexNumber(uint64_t{d.VirtualAddress} + offset);
      if (d.Size - offset < 8) return Fail(block + " is cut short by the end of the directory");
      uint32_t page = Read32(f_, base + offset);
      uint32_t size = Read32(f_, base + offset + 4);
      // The minimum of 8 also guarantees that the loop advances; a size of 0 would repeat the same
      // block forever. The upper bound keeps offset from passing d.Size, so the subtractions do
      // not wrap.
      if (size < 8 || size % 2 != 0 || size > d.Size - offset)
        return Fail(block + " has a size of " + std::to_string(size) +
                    " bytes, which is not an even count from 8 up to the " + std::to_string(d.Size - offset) +
                    " bytes left in the directory");
      // Entries are 2 bytes each after the 8-byte block header, so a block of 12 bytes holds two.
      for (uint32_t e = 8; e < size; e += 2) {
        uint16_t entry = Read16(f_, base + offset + e);
        // The top 4 bits are the type and the low 12 the offset in the page. Entry 0xA123 in page
        // 0x2000 is type 10 at RVA 0x2123.
        uint16_t type = entry >> 12;
        uint64_t rva = uint64_t{page} + (entry & 0x0FFF);
        if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
        if (type != IMAGE_REL_BASED_DIR64)
          return Fail("relocation of type " + std::to_string(type) + " at RVA " + sim::HexNumber(rva) +
                      " is not supported: an x86-64 image needs only DIR64 (" + std::to_string(IMAGE_REL_BASED_DIR64) +
                      ")");
        const PeSection* target = image_.SectionAt(rva);
        // The whole 8-byte slot must fit, not just its first byte. In a section ending at 0x2800,
        // a slot at 0x27FC would run to 0x2804 and is refused.
        if (target == nullptr || !target->Contains(rva, 8))
          return Fail("relocation at RVA " + sim::HexNumber(rva) + " (" + block +
                      ") lies outside the image's sections (SizeOfImage " + sim::HexNumber(image_.SizeOfImage) + ")");
        // The cast loses nothing, because the slot lies in a section that ends within SizeOfImage.
        image_.Dir64Relocations.push_back(static_cast<uint32_t>(rva));
      }
      offset += size;
    }
    // Two slots that share bytes would be adjusted on top of each other.
    std::vector<uint32_t> sorted = image_.Dir64Relocations;
    // Sorts a copy, so the image keeps the order of the blocks. Once sorted, comparing neighbours
    // is enough to find any overlap.
    std::sort(sorted.begin(), sorted.end());
    // Slots at 0x2000 and 0x2008 are accepted, while 0x2000 and 0x2004 are refused. A duplicate
    // has distance 0 and is refused as well. Starting at 1 skips the loop for an empty or
    // single-entry list.
    for (size_t i = 1; i < sorted.size(); ++i)
      if (sorted[i] - sorted[i - 1] < 8)
        return Fail("relocations at RVA " + sim::HexNumber(sorted[i - 1]) + " and " + sim::HexNumber(sorted[i]) +
                    " overlap");
    return true;
  }

  const std::vector<uint8_t>& f_;
  std::string* error_;
  PeImage image_;
  size_t pe_ = 0;
  size_t optional_ = 0;
  uint16_t optional_size_ = 0;
  uint16_t section_count_ = 0;
};

}  // namespace

// The result points into Sections, so it is valid only while that vector is unchanged. An RVA in
// the headers or in a gap between sections gives nullptr.
const PeSection* PeImage::SectionAt(uint64_t rva) const {
  for (const PeSection& s : Sections)
    if (s.Contains(rva)) return &s;
  return nullptr;
}

// error may be null, and it is left untouched when the image is accepted.
std::optional<PeImage> ParsePeImage(const std::vector<uint8_t>& file, std::string* error) {
  return Parser(file, error).Run();
}

std::optional<std::vector<uint8_t>> ReadImageFile(const std::string& path, std::string* error) {
  // Binary mode keeps the bytes exact on platforms that translate line endings in text mode.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // The extra parentheses keep this from being read as a function declaration. An empty file gives
  // an empty vector, which the parser then refuses as too short.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  return bytes;
}

}  // namespace loader
