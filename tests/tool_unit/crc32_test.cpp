#include <gtest/gtest.h>

#include <cstring>

#include "tools/formats/save_files.h"

namespace tool {
namespace {

// The CRC-32 of the dmpstore save files is the common IEEE one: its check
// value, the empty input, and a run longer than the table's byte.
TEST(SaveFileCrc32, IsTheIeeeCrc) {
  const char* check = "123456789";
  EXPECT_EQ(0xCBF43926u, Crc32(reinterpret_cast<const UINT8*>(check), std::strlen(check)));
  EXPECT_EQ(0u, Crc32(nullptr, 0));
  const std::vector<UINT8> zeros(32, 0);
  EXPECT_EQ(0x190A55ADu, Crc32(zeros.data(), zeros.size()));
}

}  // namespace
}  // namespace tool
