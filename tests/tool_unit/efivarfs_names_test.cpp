// The efivarfs conventions the mount answers by: which file names name a
// variable, and the errno a status becomes.
#include <gtest/gtest.h>

#include <cerrno>

#include "tools/formats/efivarfs.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

// Each refused row breaks one thing: no name, no GUID, a GUID one digit short, an underscore for
// the joining dash, an x for a dash inside the GUID, letters that are not hex digits, a word where
// the GUID belongs, or a name that is not UTF-8.
TEST(EfivarfsNames, NameDashGuidInEitherCase_AndNothingElse) {
  struct Case {
    const char* File;
    bool Valid;
  } cases[] = {
      {"BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c", true},
      {"BootOrder-8BE4DF61-93CA-11D2-AA0D-00E098032B8C", true},
      {"A-B-00112233-4455-6677-8899-aabbccddeeff", true},  // the GUID is the last 36 characters
      {"-8be4df61-93ca-11d2-aa0d-00e098032b8c", false},    // no name
      {"BootOrder", false},
      {"BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8", false},
      {"BootOrder_8be4df61-93ca-11d2-aa0d-00e098032b8c", false},
      {"BootOrder-8be4df61x93ca-11d2-aa0d-00e098032b8c", false},
      {"BootOrder-8be4df61-93ca-11d2-aa0d-00e098032bzz", false},
      {"BootOrder-global", false},
      {"\xff-8be4df61-93ca-11d2-aa0d-00e098032b8c", false},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    std::u16string name;
    EFI_GUID guid{};
    EXPECT_EQ(c.Valid, ParseEfivarfsFileName(c.File, &name, &guid));
  }
  std::u16string name;
  EFI_GUID guid{};
  // The split is counted from the end: the last 36 characters are the GUID, the dash before them
  // is dropped, and the rest is the name, so the dash inside A-B stays.
  ASSERT_TRUE(ParseEfivarfsFileName("A-B-00112233-4455-6677-8899-AABBCCDDEEFF", &name, &guid));
  EXPECT_EQ(u"A-B", name);
  EXPECT_EQ("00112233-4455-6677-8899-aabbccddeeff", FormatGuidLower(guid));
}

TEST(EfivarfsNames, StatusesBecomeEfivarfsErrnos) {
  // Two statuses share EINVAL, EFI_INVALID_PARAMETER and EFI_UNSUPPORTED, so an errno cannot be
  // turned back into one status.
  const std::pair<EFI_STATUS, int> cases[] = {
      {EFI_SUCCESS, 0},
      {EFI_INVALID_PARAMETER, EINVAL},
      {EFI_OUT_OF_RESOURCES, ENOSPC},
      {EFI_DEVICE_ERROR, EIO},
      {EFI_WRITE_PROTECTED, EPERM},
      {EFI_SECURITY_VIOLATION, EACCES},
      {EFI_NOT_FOUND, ENOENT},
      {EFI_ABORTED, EINTR},
      {EFI_UNSUPPORTED, EINVAL},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(expected, EfivarfsErrno(status)) << status;
}

}  // namespace
}  // namespace tool
