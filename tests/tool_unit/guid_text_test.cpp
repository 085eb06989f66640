/*
 * Checks that FormatGuid and ParseGuid are inverses: a table gives each GUID as a value and as
 * text, the value must print as that text, and the text must parse back to the same bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tools/text/value_text.h"

namespace tool {
namespace {

// Every field in its place, every digit in upper case, leading zeros kept.
TEST(GuidText, FormatGuid_FieldsDigitsAndZeros) {
  struct Case {
    EFI_GUID Guid;
    const char *Text;
  };
  const Case cases[] = {
      {{0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}},
       "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "00000000-0000-0000-0000-000000000000"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
      {{0x00000001, 0x0023, 0x0456, {0x07, 0x89, 0x0A, 0xBC, 0x0D, 0xEF, 0x10, 0x02}},
       "00000001-0023-0456-0789-0ABC0DEF1002"},
  };
  // In the last row Data4's bytes 07 89 make the fourth group, 0789, and the other six make the
  // fifth.
  for (const Case &c : cases) {
    EXPECT_EQ(c.Text, FormatGuid(c.Guid));
    EFI_GUID back{};
    std::string error;
    ASSERT_TRUE(ParseGuid(c.Text, &back, &error)) << c.Text << ": " << error;
    EXPECT_EQ(0, std::memcmp(&back, &c.Guid, sizeof back)) << c.Text;
  }
}

}  // namespace
}  // namespace tool
