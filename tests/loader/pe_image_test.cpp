// ParsePeImage on the image the build made and on copies of it damaged one
// field at a time: each damage gives its own clear error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image_file.h"
#include "loader/pe_image.h"

namespace {

using namespace loadertest;
using loader::ParsePeImage;
using loader::PeImage;

// The tests feed the parser the intact driver, then copies with one damaged spot, then truncated
// copies, and look at the result or the error text. VarstoreEfi() hands out one shared vector, so
// a test copies it before changing a byte. Layout turns header fields into file offsets; it reads
// without bounds checks and so has to be built from intact bytes. Damages() is a table that a
// single test walks row by row, and the last tests cover padding entries and a file that is not
// there.
TEST(ParsePeImage, VarstoreEfi_IsAPe32PlusRuntimeDriverForX64) {
  std::string error;
  std::optional<PeImage> image = ParsePeImage(VarstoreEfi(), &error);
  ASSERT_TRUE(image.has_value()) << error;
  EXPECT_EQ(loader::IMAGE_NT_OPTIONAL_HDR64_MAGIC, image->Magic);
  EXPECT_EQ(loader::IMAGE_FILE_MACHINE_AMD64, image->Machine);
  EXPECT_EQ(loader::IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER, image->Subsystem);
  const loader::PeSection* entry = image->SectionAt(image->AddressOfEntryPoint);
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(".text", entry->Name);
  // Size 0 means the driver imports nothing, which the parser insists on: the "imports" row below
  // gives this directory a size and expects a refusal.
  EXPECT_EQ(0u, image->Directory(loader::IMAGE_DIRECTORY_ENTRY_IMPORT).Size);
  // Without a slot the loop below would check nothing, and the tests that edit the first
  // relocation block would have no entry to work on.
  EXPECT_FALSE(image->Dir64Relocations.empty());
  // Every slot lies in a section, never in the headers.
  for (uint32_t rva : image->Dir64Relocations) EXPECT_NE(nullptr, image->SectionAt(rva)) << rva;
}

// One row of the table. The layout passed to apply describes the undamaged image, so its offsets
// still hold for a row that has already cut or emptied the vector.
struct Damage {
  const char* what;
  std::function<void(std::vector<uint8_t>&, const Layout&)> apply;
  const char* words;  // the error names the fault with these
};

// Each row aims to trip one check while the fields examined before it stay plausible, so the
// expected words depend on the order of the parser's checks. Values near 2^32 also catch sums made
// in 32 bits: a raw size of 0xFFFFFE00 at file offset 0x400 would wrap to an end of 0x200 and seem
// to fit.
std::vector<Damage> Damages() {
  return {
      {"empty file", [](auto& f, auto&) { f.clear(); }, "too short for a DOS header"},
      {"cut inside the DOS header", [](auto& f, auto&) { f.resize(0x30); }, "too short for a DOS header"},
      {"cut inside the COFF header", [](auto& f, const Layout& l) { f.resize(l.coff + 4); }, "truncated"},
      {"cut inside the section table", [](auto& f, const Layout& l) { f.resize(l.Section(1) + 3); }, "section table"},
      {"cut by half", [](auto& f, auto&) { f.resize(f.size() / 2); }, "beyond the end"},
      {"cut by one byte", [](auto& f, auto&) { f.pop_back(); }, "truncated"},
      {"no MZ", [](auto& f, auto&) { f[0] = 'Z'; }, "\"MZ\""},
      {"PE header offset beyond the file",
       [](auto& f, auto&) { Put32(f, loader::DOS_HEADER_LFANEW_OFFSET, 0x7FFFFFF0); }, "beyond the end of the file"},
      {"no PE signature", [](auto& f, const Layout& l) { f[l.pe + 1] = 'X'; }, "no PE signature"},
      {"machine i386", [](auto& f, const Layout& l) { Put16(f, l.coff, 0x14C); }, "machine is 0x14C, not x86-64"},
      {"machine AArch64", [](auto& f, const Layout& l) { Put16(f, l.coff, 0xAA64); }, "not x86-64"},
      {"PE32 magic", [](auto& f, const Layout& l) { Put16(f, l.optional, 0x10B); }, "0x10B (PE32), not 0x20B (PE32+)"},
      {"unknown magic", [](auto& f, const Layout& l) { Put16(f, l.optional, 0x5A5A); }, "not 0x20B (PE32+)"},
      {"optional header too short", [](auto& f, const Layout& l) { Put16(f, l.coff + 16, 96); }, "too short for PE32+"},
      {"not executable", [](auto& f, const Layout& l) { Put16(f, l.coff + 18, Get16(f, l.coff + 18) & ~2u); },
       "not flagged as an executable image"},
      {"relocations stripped", [](auto& f, const Layout& l) { Put16(f, l.coff + 18, Get16(f, l.coff + 18) | 1u); },
       "relocations are stripped"},
      {"boot service driver", [](auto& f, const Layout& l) { Put16(f, l.optional + 68, 11); },
       "subsystem is 11 (EFI boot service driver), not an EFI runtime driver"},
      {"application", [](auto& f, const Layout& l) { Put16(f, l.optional + 68, 10); }, "not an EFI runtime driver"},
      {"section alignment below a page",
       [](auto& f, const Layout& l) { Put32(f, l.optional + OPT_SECTION_ALIGNMENT, 0x200); },
       "section alignment 0x200"},
      {"section alignment not a power of two",
       [](auto& f, const Layout& l) { Put32(f, l.optional + OPT_SECTION_ALIGNMENT, 0x3000); }, "not a power of two"},
      {"file alignment above the section alignment",
       [](auto& f, const Layout& l) { Put32(f, l.optional + OPT_FILE_ALIGNMENT, 0x2000); }, "file alignment 0x2000"},
      {"SizeOfImage zero", [](auto& f, const Layout& l) { Put32(f, l.optional + OPT_SIZE_OF_IMAGE, 0); }, "is zero"},
      {"SizeOfImage absurd", [](auto& f, const Layout& l) { Put32(f, l.optional + OPT_SIZE_OF_IMAGE, 0xFFFFF000); },
       "larger than any driver"},
      {"SizeOfImage short of the last section",
       [](auto& f, const Layout& l) {
         // The image now ends exactly where its last section begins. Taking that section's own
         // address keeps SizeOfImage a multiple of the section alignment, so an alignment check
         // has nothing to object to.
         Put32(f, l.optional + OPT_SIZE_OF_IMAGE, Get32(f, l.Section(l.section_count - 1) + SEC_VIRTUAL_ADDRESS));
       },
       "lies outside the image"},
      {"too many data directories",
       [](auto& f, const Layout& l) { Put32(f, l.optional + OPT_NUMBER_OF_RVA_AND_SIZES, 17); }, "at most 16"},
      {"no sections", [](auto& f, const Layout& l) { Put16(f, l.coff + 2, 0); }, "no sections"},
      {"SizeOfHeaders short of the section table",
       [](auto& f, const Layout& l) { Put32(f, l.optional + OPT_SIZE_OF_HEADERS, static_cast<uint32_t>(l.sections)); },
       "does not cover the section table"},
      {"section not aligned",
       [](auto& f, const Layout& l) {
         // The old address is a multiple of the alignment, so adding 0x10 always leaves a
         // remainder: 0x2000 becomes 0x2010.
         Put32(f, l.Section(1) + SEC_VIRTUAL_ADDRESS, Get32(f, l.Section(1) + SEC_VIRTUAL_ADDRESS) + 0x10);
       },
       "is not aligned to the section alignment"},
      {"sections overlap",
       [](auto& f, const Layout& l) {
         // Borrowing section 0's address keeps section 1 aligned, which leaves the overlap as the
         // fault to find.
         Put32(f, l.Section(1) + SEC_VIRTUAL_ADDRESS, Get32(f, l.Section(0) + SEC_VIRTUAL_ADDRESS));
       },
       "overlaps"},
      {"section over the headers", [](auto& f, const Layout& l) { Put32(f, l.Section(0) + SEC_VIRTUAL_ADDRESS, 0); },
       "overlaps the headers"},
      {"section file bytes beyond the file",
       [](auto& f, const Layout& l) {
         // The raw data would start one past the last byte of the file, so even a single byte of
         // it is out of range.
         Put32(f, l.Section(0) + SEC_POINTER_TO_RAW_DATA, static_cast<uint32_t>(f.size()));
       },
       "beyond the end of the"},
      {"section file size beyond the file",
       [](auto& f, const Layout& l) { Put32(f, l.Section(0) + SEC_SIZE_OF_RAW_DATA, 0xFFFFFE00); },
       "beyond the end of the"},
      {"section larger than the image",
       [](auto& f, const Layout& l) { Put32(f, l.Section(l.section_count - 1) + SEC_VIRTUAL_SIZE, 0x01000000); },
       "lies outside the image"},
      {"entry point zero", [](auto& f, const Layout& l) { Put32(f, l.optional + OPT_ENTRY, 0); }, "entry point"},
      {"entry point in read-only data",
       [](auto& f, const Layout& l) {
         // This address lies inside a real section, so finding a section for the entry point is
         // not enough; the parser must also look at whether that section is executable.
         Put32(f, l.optional + OPT_ENTRY, Get32(f, l.Section(l.SectionNamed(f, ".rdata")) + SEC_VIRTUAL_ADDRESS));
       },
       "not inside an executable section"},
      {"entry point beyond the image", [](auto& f, const Layout& l) { Put32(f, l.optional + OPT_ENTRY, 0x7FFFFFFF); },
       "not inside an executable section"},
      {"imports",
       [](auto& f, const Layout& l) {
         // A directory entry is two 32-bit words, the RVA and then, 4 bytes on, the size. Both are
         // written because the intact driver's import entry has size 0.
         Put32(f, l.Directory(1), 0x7000);
         Put32(f, l.Directory(1) + 4, 40);
       },
       "import directory"},
      {"delayed imports",
       [](auto& f, const Layout& l) {
         Put32(f, l.Directory(13), 0x7000);
         Put32(f, l.Directory(13) + 4, 40);
       },
       "delayed import"},
      {"directory beyond the image",
       [](auto& f, const Layout& l) {
         // The range ends at 0x00FFF010 without wrapping 32 bits, so the refusal has to come from
         // a comparison with the image's size.
         Put32(f, l.Directory(3), 0x00FFF000);
         Put32(f, l.Directory(3) + 4, 16);
       },
       "data directory 3"},
      {"relocation directory beyond its section",
       [](auto& f, const Layout& l) {
         size_t reloc = l.Section(l.SectionNamed(f, ".reloc"));
         // Only the size changes. The directory starts at or after the section's start, so it now
         // ends at least 0x80 bytes past the section's file bytes: with 0x200 raw bytes the size
         // becomes 0x280.
         Put32(f, l.Directory(5) + 4, Get32(f, reloc + SEC_SIZE_OF_RAW_DATA) + 0x80);
       },
       "base relocation directory"},
      {"relocation block of size zero", [](auto& f, const Layout& l) { Put32(f, l.Relocations(f) + 4, 0); },
       "has a size of 0"},
      {"relocation block larger than the directory",
       [](auto& f, const Layout& l) { Put32(f, l.Relocations(f) + 4, 0x1000); }, "bytes left in the directory"},
      {"relocation block cut short",
       [](auto& f, const Layout& l) {
         // Four bytes more in the directory (and its section): too few for a block.
         size_t reloc = l.Section(l.SectionNamed(f, ".reloc"));
         // The section grows together with the directory; otherwise the check that the directory
         // fits its section could answer first, with other words.
         Put32(f, reloc + SEC_VIRTUAL_SIZE, Get32(f, reloc + SEC_VIRTUAL_SIZE) + 4);
         // A block begins with an 8-byte header, page RVA and block size. If the blocks fill 12
         // bytes, a directory of 16 leaves 4 after them, less than a header.
         Put32(f, l.Directory(5) + 4, Get32(f, l.Directory(5) + 4) + 4);
       },
       "cut short by the end of the directory"},
      {"relocation page outside the image", [](auto& f, const Layout& l) { Put32(f, l.Relocations(f), 0x00F00000); },
       "lies outside the image's sections"},
      {"relocation slot past the last section",
       [](auto& f, const Layout& l) {
         size_t last = l.Section(l.section_count - 1);
         Put32(f, l.Relocations(f), Get32(f, last + SEC_VIRTUAL_ADDRESS));
         // The top four bits, 0xA, are type DIR64 and the low twelve the offset in the page. With
         // a virtual size of 0x20C the entry is 0xA208: its slot covers 0x208 to 0x20F, four bytes
         // past the section's end. The offset must fit twelve bits, so this needs a last section
         // of at most 0x1003 bytes, or the type bits would change too.
         Put16(f, l.Relocations(f) + 8, static_cast<uint16_t>(0xA000 | (Get32(f, last + SEC_VIRTUAL_SIZE) - 4)));
       },
       "lies outside the image's sections"},
      {"relocation of type HIGHLOW",
       [](auto& f, const Layout& l) {
         // The offset stays and only the type changes, for example 0xA010 to 0x3010, so the slot's
         // place remains valid and its type is what gets refused.
         Put16(f, l.Relocations(f) + 8, static_cast<uint16_t>((Get16(f, l.Relocations(f) + 8) & 0x0FFF) | 0x3000));
       },
       "type 3"},
      {"relocation slots overlapping",
       [](auto& f, const Layout& l) {
         uint16_t first = Get16(f, l.Relocations(f) + 8);
         // Adding 4 keeps the type and moves the offset: 0xA010 and 0xA014 name the slots 0x10 to
         // 0x17 and 0x14 to 0x1B, which share four bytes.
         Put16(f, l.Relocations(f) + 10, static_cast<uint16_t>(first + 4));
       },
       "overlap"},
  };
}

TEST(ParsePeImage, DamagedImages_AreRefusedWithAClearError) {
  const std::vector<uint8_t>& good = VarstoreEfi();
  ASSERT_FALSE(good.empty());
  // Built only after the check for an empty vector, since the constructor reads header fields
  // straight from the bytes.
  const Layout layout(good);
  // The damages below assume what the image's layout gives them to work on.
  ASSERT_GE(layout.section_count, 3u);
  // 12 is the 8-byte block header plus two 2-byte entries; rows above write the entries at offsets
  // 8 and 10.
  ASSERT_GE(Get32(good, layout.Directory(5) + 4), 12u) << "a relocation block with two entries";
  for (const Damage& d : Damages()) {
    // A fresh copy for each row keeps damages from adding up and leaves the shared bytes intact
    // for later tests.
    std::vector<uint8_t> file = good;
    d.apply(file, layout);
    std::string error;
    std::optional<PeImage> image = ParsePeImage(file, &error);
    EXPECT_FALSE(image.has_value()) << d.what << ": accepted";
    EXPECT_FALSE(error.empty()) << d.what;
    // A refusal alone proves little, as a row could be caught by some unrelated check. The words
    // tie it to the intended one.
    EXPECT_NE(std::string::npos, error.find(d.words)) << d.what << ": " << error;
  }
}

TEST(ParsePeImage, EveryTruncation_IsRefusedAndNeverReadsPastTheFile) {
  // Under the address sanitizer a read past the copy's end is reported; the
  // copy is exactly as long as the cut.
  const std::vector<uint8_t>& good = VarstoreEfi();
  // Every length up to 1024 is tried, where the headers are dense, then 1121, 1218 and so on. The
  // step of 97 is odd, so the cuts do not keep to one alignment. The full length is excluded
  // because that file is valid.
  for (size_t length = 0; length < good.size(); length += (length < 1024 ? 1 : 97)) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    // Spare capacity would be memory the vector owns, where a read past the cut could go
    // unreported.
    cut.shrink_to_fit();
    std::string error;
    EXPECT_FALSE(ParsePeImage(cut, &error).has_value()) << "accepted a file cut to " << length << " bytes";
  }
}

TEST(ParsePeImage, PaddingRelocations_AreSkipped) {
  std::vector<uint8_t> file = VarstoreEfi();
  const Layout layout(file);
  size_t block = layout.Relocations(file);
  // Parsed before the edit, because the count of slots in the intact image is what the second
  // parse is measured against.
  std::optional<PeImage> before = ParsePeImage(file, nullptr);
  ASSERT_TRUE(before.has_value());
  // Turn the first DIR64 entry into padding: one slot fewer, still valid.
  Put16(file, block + 8, static_cast<uint16_t>(Get16(file, block + 8) & 0x0FFF));
  std::string error;
  std::optional<PeImage> after = ParsePeImage(file, &error);
  ASSERT_TRUE(after.has_value()) << error;
  // Clearing the top four bits made the entry type 0, for example 0xA010 to 0x0010. A drop of
  // exactly one shows that it was skipped and that parsing went on behind it.
  EXPECT_EQ(before->Dir64Relocations.size() - 1, after->Dir64Relocations.size());
}

TEST(ReadImageFile, MissingFile_SaysWhichAndWhy) {
  std::string error;
  EXPECT_FALSE(loader::ReadImageFile("/nonexistent/varstore.efi", &error).has_value());
  // VarstoreEfi() reports nothing but this text when the driver was not built, so the path has to
  // be in it.
  EXPECT_NE(std::string::npos, error.find("/nonexistent/varstore.efi")) << error;
}

}  // namespace
