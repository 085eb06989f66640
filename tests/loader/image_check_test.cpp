// CheckDriverImage: the properties the build asserts of varstore.efi, each
// shown to fail on a copy of the image that lacks it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image_file.h"
#include "loader/image_check.h"

namespace {

using namespace loadertest;

// Gives one problem per line, each ended by a newline, and an empty string for an empty list. The
// tests use it only to print what the checker said when an expectation fails.
std::string Joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const std::string& p : problems) out += p + "\n";
  return out;
}

TEST(CheckDriverImage, VarstoreEfi_HasEveryProperty) {
  std::vector<std::string> problems = loader::CheckDriverImage(VarstoreEfi());
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

// One way to spoil a good image: apply edits the file bytes in place, and words is a fragment that
// must appear in the single problem then reported.
struct Lack {
  const char* what;
  std::function<void(std::vector<uint8_t>&, const Layout&)> apply;
  const char* words;
};

TEST(CheckDriverImage, ImageLackingAProperty_NamesIt) {
  const std::vector<Lack> lacks = {
      {"no relocation directory",
       [](auto& f, const Layout& l) {
         Put32(f, l.Directory(5), 0);
         Put32(f, l.Directory(5) + 4, 0);
       },
       "no base relocation directory"},
      {"only padding relocations",
       [](auto& f, const Layout& l) {
         // Every block of the directory, however many pages the image's
         // relocations take.
         const size_t first = l.Relocations(f);
         const size_t end = first + Get32(f, l.Directory(5) + 4);
         for (size_t block = first; block < end && Get32(f, block + 4) >= 8; block += Get32(f, block + 4)) {
           for (uint32_t e = 8; e < Get32(f, block + 4); e += 2) Put16(f, block + e, Get16(f, block + e) & 0x0FFF);
         }
       },
       "names no DIR64 slot"},
      {"entry outside .text",
       [](auto& f, const Layout& l) {
         std::memcpy(f.data() + l.Section(l.SectionNamed(f, ".text")), ".code\0\0\0", 8);
       },
       "not in \".text\""},
      {"writable code",
       [](auto& f, const Layout& l) {
         size_t text = l.Section(l.SectionNamed(f, ".text"));
         Put32(f, text + SEC_CHARACTERISTICS, Get32(f, text + SEC_CHARACTERISTICS) | loader::IMAGE_SCN_MEM_WRITE);
       },
       "both writable and executable"},
      {"SizeOfImage not whole sections",
       [](auto& f, const Layout& l) {
         Put32(f, l.optional + OPT_SIZE_OF_IMAGE, Get32(f, l.optional + OPT_SIZE_OF_IMAGE) - 0x10);
       },
       "not a multiple of the section alignment"},
      {"PE32 instead of PE32+", [](auto& f, const Layout& l) { Put16(f, l.optional, 0x10B); },
       "the loader refuses the image: optional header magic"},
      {"boot service driver", [](auto& f, const Layout& l) { Put16(f, l.optional + 68, 11); },
       "the loader refuses the image: subsystem is 11"},
  };
  for (const Lack& lack : lacks) {
    std::vector<uint8_t> file = VarstoreEfi();
    lack.apply(file, Layout(file));
    std::vector<std::string> problems = loader::CheckDriverImage(file);
    ASSERT_EQ(1u, problems.size()) << lack.what << ":\n" << Joined(problems);
    EXPECT_NE(std::string::npos, problems.front().find(lack.words)) << lack.what << ": " << problems.front();
  }
}

}  // namespace
