#include "loader/image_check.h"
#include "sim/base/hex_number.h"

#include <cstdio>

namespace loader {

namespace {

// 64 << 10 is 65536 bytes. The parser already enforces the lower bound and the power of two, so
// only this upper bound is left to test.
constexpr uint32_t kLargestPage = 64u << 10;

}  // namespace

std::vector<std::string> CheckDriverImage(const std::vector<uint8_t>& file) {
  std::string error;
  std::optional<PeImage> image = ParsePeImage(file, &error);
  if (!image) return {"the loader refuses the image: " + error};

  std::vector<std::string> problems;
  const PeSection* entry = image->SectionAt(image->AddressOfEntryPoint);
  // The parser has already required an executable section here; this adds the demand on its name.
  if (entry == nullptr || entry->Name != ".text")
    problems.push_back("the entry point RVA " + sim::HexNumber(image->AddressOfEntryPoint) + " is in " +
                       (entry ? "\"" + entry->Name + "\"" : std::string("no section")) + ", not in \".text\"");
  const PeDataDirectory& imports = image->Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  // Stricter than the parser, which skips an entry of size 0: an RVA of 0x2000 with size 0 parses
  // but is reported here.
  if (imports.VirtualAddress != 0 || imports.Size != 0)
    problems.push_back("the import directory entry is not empty (RVA " + sim::HexNumber(imports.VirtualAddress) + ", " +
                       std::to_string(imports.Size) + " bytes)");
  const PeDataDirectory& relocations = image->Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
  // The parser accepts an image without this directory, so its absence has to be caught here. A
  // count of 5 covers indexes 0 to 4 and leaves out index 5.
  if (image->NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_BASERELOC || relocations.Size == 0)
    problems.push_back("there is no base relocation directory: the image cannot move to runtime memory");
  else if (image->Dir64Relocations.empty()) problems.push_back("the base relocation directory names no DIR64 slot");
  if (image->SectionAlignment > kLargestPage)
    problems.push_back("section alignment " + sim::HexNumber(image->SectionAlignment) + " is larger than any page (" +
                       sim::HexNumber(kLargestPage) + ")");
  // The divisor is a nonzero power of two after parsing. A size of 0x5800 with alignment 0x1000
  // leaves 0x800 and is reported.
  if (image->SizeOfImage % image->SectionAlignment != 0)
    problems.push_back("SizeOfImage " + sim::HexNumber(image->SizeOfImage) +
                       " is not a multiple of the section alignment " + sim::HexNumber(image->SectionAlignment));
  for (const PeSection& s : image->Sections)
    if (s.Writable() && s.Executable())
      problems.push_back("section \"" + s.Name + "\" is both writable and executable");
  return problems;
}

std::string DescribeImage(const PeImage& image) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line,
                "PE32+ machine %s subsystem %u, image base %s, SizeOfImage %s, entry RVA %s\n"
                "section alignment %s, file alignment %s, %zu DIR64 relocations\n",
                sim::HexNumber(image.Machine).c_str(), image.Subsystem, sim::HexNumber(image.ImageBase).c_str(),
                sim::HexNumber(image.SizeOfImage).c_str(), sim::HexNumber(image.AddressOfEntryPoint).c_str(),
                sim::HexNumber(image.SectionAlignment).c_str(), sim::HexNumber(image.FileAlignment).c_str(),
                image.Dir64Relocations.size());
  out += line;
  for (const PeSection& s : image.Sections) {
    // The temporary strings live until the end of the full call, so their c_str() pointers stay
    // valid while the line is formatted.
    std::snprintf(line, sizeof line, "  %-8s RVA %-8s size %-8s file %-8s %c%c%c\n", s.Name.c_str(),
                  sim::HexNumber(s.VirtualAddress).c_str(), sim::HexNumber(s.MappedSize).c_str(),
                  sim::HexNumber(s.CopySize).c_str(), (s.Characteristics & IMAGE_SCN_MEM_READ) ? 'r' : '-',
                  s.Writable() ? 'w' : '-', s.Executable() ? 'x' : '-');
    out += line;
  }
  return out;
}

}  // namespace loader
