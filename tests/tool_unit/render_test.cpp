// The renderers: the head every JSON object begins with, the one rule for
// violations, names that survive the trip, and the text fallback.
#include <gtest/gtest.h>

#include "tools/render/render.h"

namespace tool {
namespace {

TEST(JsonRenderer, Head_OpLineStatusBoot_ThenFields_ThenViolations) {
  Result r;
  r.Op = "get";
  r.Line = 3;
  r.Status = "EFI_SUCCESS";
  r.Boot = "EFI_DEVICE_ERROR";
  // The fields come out in the order they were set: size stays before data, which sorting by name
  // would reverse.
  r.Fields["size"] = 2;
  r.Fields["data"] = "0a0b";
  r.Violations = {"a \"quoted\" misuse"};
  r.TextTitle = "words only a person reads";
  EXPECT_EQ(
      "{\"op\":\"get\",\"line\":3,\"status\":\"EFI_SUCCESS\",\"boot\":\"EFI_DEVICE_ERROR\",\"size\":2,"
      "\"data\":\"0a0b\",\"violations\":[\"a \\\"quoted\\\" misuse\"]}",
      JsonText(r));
  // Without a line, a boot status, fields or violations, those keys are left out rather than
  // written empty.
  Result bare;
  bare.Op = "boot";
  bare.Status = "EFI_SUCCESS";
  EXPECT_EQ("{\"op\":\"boot\",\"status\":\"EFI_SUCCESS\"}", JsonText(bare));
}

TEST(JsonRenderer, Names_LoneSurrogatesKeepTheirUnitAndPairsBecomeUtf8) {
  // The literal is split before the B because a \x escape takes every hex digit that follows it,
  // and B is one.
  const std::u16string names[] = {u"Boot0001",
                                  std::u16string(u"A\xD800"
                                                 u"B"),
                                  std::u16string(u"\xDC01"), u"\U0001F600x", std::u16string(u"\xD83D")};
  const char* const json[] = {"\"Boot0001\"", "\"A\\uD800B\"", "\"\\uDC01\"", "\"\xF0\x9F\x98\x80x\"", "\"\\uD83D\""};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(json[i], JsonText(NameValue(names[i]))) << i;
    // The way back must restore the same UTF-16 units, so a lone surrogate may not be replaced on
    // the way out.
    EXPECT_EQ(names[i], NameFromValue(NameValue(names[i]))) << i;
  }
}

TEST(JsonRenderer, Strings_ControlCharactersEscapedAndBytesThatAreNotUtf8Replaced) {
  EXPECT_EQ("\"a\\nb\\u0001\\\\\"", JsonText(Json("a\nb\x01\\")));
  // 0xFF cannot occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD, and the text around it
  // stays.
  EXPECT_EQ("\"dir/\xEF\xBF\xBD.img\"", JsonText(Json("dir/\xFF.img")));
}

TEST(TextRenderer, PlainText_ListsStatusAndFields) {
  Result r;
  r.Op = "info";
  r.Status = "EFI_SUCCESS";
  r.Fields["blocks"] = 64;
  r.Fields["name"] = "MainStore";
  EXPECT_EQ("info: EFI_SUCCESS\n  blocks: 64\n  name: MainStore\n", PlainText({r}, TextContext{}));
}

}  // namespace
}  // namespace tool
