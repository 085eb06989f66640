/*
 * Checks the hex helpers against fixed strings: numbers and escapes padded to a width, bytes to
 * text and back with bad text refused, and the layout of a dump.
 */
#include <gtest/gtest.h>

#include "tools/text/hex_format.h"

namespace tool {
namespace {

TEST(HexFormat, NumbersDigitsAndEscapes) {
  EXPECT_EQ("0x0", HexNumber(0));
  EXPECT_EQ("0x00FF", HexNumber(255, 4));
  EXPECT_EQ("0xFFFFFFFFFFFFFFFF", HexNumber(~uint64_t{0}));
  EXPECT_EQ("01A", HexDigits(26, 3));
  EXPECT_EQ("\\uD800", UnitEscape(0xD800));
  EXPECT_EQ("\\u0007", UnitEscape(7));
}

TEST(HexFormat, BytesRoundTripAndRefuseWhatIsNotHex) {
  const std::vector<uint8_t> bytes = {0x00, 0x0a, 0xff, 0x5C};
  EXPECT_EQ("000aff5c", HexString(bytes));
  std::vector<uint8_t> back;
  ASSERT_TRUE(HexBytes("000AfF5c", &back));
  EXPECT_EQ(bytes, back);
  // The vector still holds four bytes here, so success on empty text must also clear it.
  EXPECT_TRUE(HexBytes("", &back));
  EXPECT_TRUE(back.empty());
  EXPECT_FALSE(HexBytes("abc", &back));
  EXPECT_FALSE(HexBytes("0g", &back));
}

TEST(HexFormat, Dump_SixteenBytesARowWithTheirText) {
  std::vector<uint8_t> data(17);
  // The seventeenth byte is 'A' + 16, 'Q' or 0x51, and starts a second row.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('A' + i);
  data[1] = 0x01;
  EXPECT_EQ(
      "00000000  41 01 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |A.CDEFGHIJKLMNOP|\n"
      "00000010  51                                                |Q|\n",
      HexDump(data));
}

}  // namespace
}  // namespace tool
