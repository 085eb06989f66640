// pe-check IMAGE...: checks the headers of driver images as the build expects
// them (loader/image_check.h). Prints what it found; exits 1 when any image
// misses a property, 2 on a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "loader/image_check.h"
#include "loader/pe_image.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE...\n", argv[0]);
    return 2;
  }
  int result = 0;
  for (int i = 1; i < argc; ++i) {
    std::string error;
    std::optional<std::vector<uint8_t>> file = loader::ReadImageFile(argv[i], &error);
    if (!file) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
      result = 1;
      continue;
    }
    std::vector<std::string> problems = loader::CheckDriverImage(*file);
    if (std::optional<loader::PeImage> image = loader::ParsePeImage(*file, nullptr))
      std::printf("%s:\n%s", argv[i], loader::DescribeImage(*image).c_str());
    for (const std::string& p : problems) std::fprintf(stderr, "%s: %s\n", argv[i], p.c_str());
    if (!problems.empty()) {
      result = 1;
    } else {
      std::printf("%s: every header property holds\n", argv[i]);
    }
  }
  return result;
}
