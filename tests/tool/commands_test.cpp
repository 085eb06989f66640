// The commands for people, end to end through the binary over real image
// files: list, get, set, delete, with every way of giving a value and a GUID.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

#include "tool_fixture.h"

namespace tooltest {
namespace {

// Exercises the tool's everyday commands by running it again and again and checking the exit
// status, both output streams and the files left behind. What one run stores reaches the next only
// through the files on disk, so a set followed by a get also proves that the value survived a
// power-on. Most checks parse the --json objects, and a few pin the text meant for people. Exit
// status 3 stands for an error the variable services answered, 1 here for an image that does not
// exist.
uint32_t Le32(const Bytes& bytes, size_t at) {
  // The top byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted
  // by 24 does not fit in a signed int. The bytes 48 00 01 00 give 0x10048. Nothing checks the
  // bounds, so four bytes must exist from at on.
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

TEST_F(ToolTest, Image_Missing_IsCreatedAndFormattedByTheFirstStartUp) {
  // Only a command that writes makes a missing image: a read of a mistyped
  // name must not leave a new empty image behind.
  const ToolRun read = Run({"list"});
  // Exit status 1, not 3: the command is refused before any variable service could answer it.
  EXPECT_EQ(1, read.ExitCode);
  EXPECT_NE(std::string::npos, read.Err.find("there is no image varstore.img")) << read.Err;
  EXPECT_FALSE(Exists("varstore.img"));
  const ToolRun run = Run({"init"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_EQ("", run.Err);
  const Bytes image = ReadFile("varstore.img");
  // This must stop the test on a mismatch, since the checks below index the image at fixed
  // offsets.
  ASSERT_EQ(kImageSize, image.size());
  // The firmware volume header at the window's start, then MainStore behind
  // it and BackupArea at 0x10048, both formatted empty.
  EXPECT_EQ(0, std::memcmp(image.data() + 40, "_FVH", 4));
  // Both areas carry the same header: the signature at 0, the length at 4, the flags at 10, and
  // the place of the first record at 16.
  for (size_t area : {kMainOffset, kBackupOffset}) {
    EXPECT_EQ(0, std::memcmp(image.data() + area, "$VSS", 4)) << area;
    EXPECT_EQ(kAreaLength, Le32(image, area + 4)) << area;
    // 0xFE is the erased byte 0xFF with only bit 0 cleared.
    EXPECT_EQ(0xFE, image[area + 10]) << area;  // Flags: complete
    EXPECT_EQ(0xFF, image[area + 16]) << area;  // no record
  }
  // The layout file is created beside the image, and the run must leave no other file behind.
  EXPECT_EQ((std::vector<std::string>{"varstore.img", "varstore.img.layout"}), Listing());
}

TEST_F(ToolTest, Image_OptionNamesTheFile) {
  const ToolRun run = Run({"--image", "other.img", "set", "A", "--hex", "01"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_FALSE(Exists("varstore.img"));
  EXPECT_EQ(kImageSize, ReadFile("other.img").size());
  // The option is given here as one --image=FILE argument, where the set above used two, so both
  // spellings must lead to the same file.
  const ToolRun get = Run({"--image=other.img", "--json", "get", "A"});
  EXPECT_EQ("01", get.Lines().at(0)["data"].Str());
}

// One way of giving set its value. Name becomes part of the test's name, so it must be unique in
// the table and hold only letters, digits and underscores. Option is appended after "set Var", and
// Stored is what get must return byte for byte.
struct ValueCase {
  const char* Name;
  std::vector<std::string> Option;
  Bytes Stored;
};
// Test names and failure messages show the case by its name.
inline void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.Name; }

class SetValueTest : public ToolTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(SetValueTest, SetThenGet_NextPowerOn_ReturnsTheBytes) {
  const ValueCase& c = GetParam();
  // A zero, a line feed, a carriage return and bytes from 0x80 up are what text handling would cut
  // or change. The file is written for every case, but only the File case names it, and that
  // case's Stored repeats these bytes, so the two must change together.
  Bytes binary = {0x00, 0xFF, 0x0A, 0x0D, 0x7F, 0x80};
  WriteFile("value.bin", binary);
  std::vector<std::string> args = {"set", "Var"};
  args.insert(args.end(), c.Option.begin(), c.Option.end());
  const ToolRun set = Run(args);
  ASSERT_EQ(0, set.ExitCode) << set.Err;
  EXPECT_NE(std::string::npos, set.Out.find("EFI_SUCCESS")) << set.Out;

  const ToolRun raw = Run({"get", "Var", "--raw"});
  ASSERT_EQ(0, raw.ExitCode) << raw.Err;
  // The whole of standard output is compared, so even a line end added after the value would fail.
  EXPECT_EQ(c.Stored, TextBytes(raw.Out));

  const std::vector<Json> json = Run({"get", "Var", "--json"}).Lines();
  ASSERT_EQ(1u, json.size());
  EXPECT_EQ("get", json[0]["op"].Str());
  EXPECT_EQ("EFI_SUCCESS", json[0]["status"].Str());
  EXPECT_EQ("EFI_SUCCESS", json[0]["boot"].Str());
  EXPECT_EQ("Var", json[0]["name"].Str());
  EXPECT_EQ(kGlobalGuid, json[0]["guid"].Str());
  // No case gives --attrs, so this pins the default: nv (1), bs (2) and rt (4) add up to 7.
  EXPECT_EQ(7u, json[0]["attributes"].Num());
  EXPECT_EQ(c.Stored.size(), json[0]["size"].Num());
  EXPECT_EQ(Hex(c.Stored), json[0]["data"].Str());
}

INSTANTIATE_TEST_SUITE_P(EachSource, SetValueTest,
                         ::testing::Values(ValueCase{"Hex", {"--hex", "0001FFab"}, {0x00, 0x01, 0xFF, 0xAB}},
                                           ValueCase{"HexRepeated", {"--hex", "a5*5"}, {0xA5, 0xA5, 0xA5, 0xA5, 0xA5}},
                                           ValueCase{"String", {"--string", "en-US"}, TextBytes("en-US")},
                                           // UTF-16LE characters and the terminating 0.
                                           ValueCase{"Utf16", {"--utf16", "H\xC3\xA9"}, {'H', 0, 0xE9, 0, 0, 0}},
                                           ValueCase{
                                               "File", {"--file", "value.bin"}, {0x00, 0xFF, 0x0A, 0x0D, 0x7F, 0x80}},
                                           ValueCase{"InlineOption", {"--hex=0102"}, {0x01, 0x02}}),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return info.param.Name; });

TEST_F(ToolTest, Get_DefaultFormat_IsAHexDumpWithAttributesAndSize) {
  ASSERT_EQ(0, Run({"set", "Dump", "--hex", "41424344"}).ExitCode);
  const ToolRun get = Run({"get", "Dump"});
  ASSERT_EQ(0, get.ExitCode) << get.Err;
  EXPECT_NE(std::string::npos, get.Out.find("nv,bs,rt (0x7), 4 bytes")) << get.Out;
  EXPECT_NE(std::string::npos, get.Out.find("41 42 43 44")) << get.Out;
  EXPECT_NE(std::string::npos, get.Out.find("|ABCD|")) << get.Out;
}

TEST_F(ToolTest, Get_Utf16_PrintsTheTextUpToItsTerminator) {
  ASSERT_EQ(0, Run({"set", "Title", "--utf16", "Boot Manager \xE2\x9C\x93"}).ExitCode);
  const ToolRun get = Run({"get", "Title", "--utf16"});
  ASSERT_EQ(0, get.ExitCode) << get.Err;
  // The terminating 0 that set stored is not printed; the line feed comes from get.
  EXPECT_EQ("Boot Manager \xE2\x9C\x93\n", get.Out);
}

TEST_F(ToolTest, Set_Attributes_NumberAndLettersAreTheSame) {
  ASSERT_EQ(0, Run({"set", "N", "--attrs", "0x3", "--hex", "01"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "L", "--attrs", "nv,bs", "--hex", "01"}).ExitCode);
  for (const char* name : {"N", "L"}) {
    const std::vector<Json> json = Run({"--json", "get", name}).Lines();
    ASSERT_EQ(1u, json.size());
    // nv is 1 and bs is 2, so the letters must give the same 3 as the number 0x3.
    EXPECT_EQ(3u, json[0]["attributes"].Num()) << name;
  }
}

TEST_F(ToolTest, Set_VolatileVariable_IsGoneAtTheNextPowerOn) {
  const ToolRun set = Run({"--json", "set", "Temp", "--attrs", "bs,rt", "--hex", "01"});
  ASSERT_EQ(0, set.ExitCode) << set.Err;
  EXPECT_EQ("EFI_SUCCESS", set.Lines().at(0)["status"].Str());
  const ToolRun get = Run({"--json", "get", "Temp"});
  // A missing variable is the service's answer: exit status 3.
  EXPECT_EQ(3, get.ExitCode);
  // With --json the object is still printed when the command exits 3, and it has no data member
  // rather than an empty one.
  EXPECT_EQ("EFI_NOT_FOUND", get.Lines().at(0)["status"].Str());
  EXPECT_FALSE(get.Lines().at(0).Has("data"));
}

// A set whose value never reaches the image answers EFI_SUCCESS, and the
// variable is gone when the command ends: standard error says so (as import
// says it), and only for such a value.
TEST_F(ToolTest, Set_ValueKeptOnlyForThisPowerOn_SaysItIsGone) {
  FormattedImage();
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    // A part of the warning that gives the reason the value is lost.
    const char* Said;  // nullptr: nothing on standard error
    const char* Guid;
  };
  // The variable's name must stay the second argument, because the loop passes Args[1] to get.
  // Guid must match the vendor the arguments name, or global where they name none; otherwise get
  // would miss the variable for the wrong reason.
  const Case cases[] = {
      {"Volatile", {"set", "Temp", "--attrs", "bs,rt", "--hex", "01"}, "volatile (without nv)", "global"},
      {"Forwarded", {"set", "Fwd", "-g", "forwarded", "--hex", "01"}, "forwarding provider", "forwarded"},
      {"NonVolatile", {"set", "Kept", "--hex", "01"}, nullptr, "global"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const ToolRun run = Run(c.Args);
    ASSERT_EQ(0, run.ExitCode) << run.Err;
    if (c.Said == nullptr) {
      EXPECT_EQ("", run.Err);
      // The remaining checks are only for values that are lost.
      continue;
    }
    EXPECT_NE(std::string::npos, run.Err.find(c.Said)) << run.Err;
    EXPECT_NE(std::string::npos, run.Err.find("gone when this command ends")) << run.Err;
    EXPECT_EQ(3, Run({"get", c.Args[1], "-g", c.Guid}).ExitCode);  // gone indeed
    std::vector<std::string> quiet = {"-q"};
    quiet.insert(quiet.end(), c.Args.begin(), c.Args.end());
    EXPECT_EQ("", Run(quiet).Err);  // a warning, which -q hides
  }
}

TEST_F(ToolTest, Delete_RemovesTheVariable_AndAMissingOneIsNotFound) {
  ASSERT_EQ(0, Run({"set", "Gone", "--hex", "01"}).ExitCode);
  const ToolRun del = Run({"--json", "delete", "Gone"});
  ASSERT_EQ(0, del.ExitCode) << del.Err;
  EXPECT_EQ("EFI_SUCCESS", del.Lines().at(0)["status"].Str());
  EXPECT_EQ("EFI_NOT_FOUND", Run({"--json", "get", "Gone"}).Lines().at(0)["status"].Str());
  // Deleting a name that is already gone is not passed over as a success.
  const ToolRun again = Run({"delete", "Gone"});
  EXPECT_EQ(3, again.ExitCode);
  EXPECT_NE(std::string::npos, again.Err.find("EFI_NOT_FOUND")) << again.Err;
}

TEST_F(ToolTest, List_Json_EveryVariableWithGuidAttributesAndSize) {
  ASSERT_EQ(0, Run({"set", "BootOrder", "-g", "global", "--hex", "00000100"}).ExitCode);
  ASSERT_EQ(0,
            Run({"set", "Vendor", "-g", "12345678-9abc-def0-0123-456789abcdef", "--attrs", "nv,bs", "--hex", "ff*10"})
                .ExitCode);
  const ToolRun list = Run({"list", "--json"});
  ASSERT_EQ(0, list.ExitCode) << list.Err;
  const std::vector<Json> json = list.Lines();
  ASSERT_EQ(1u, json.size());
  EXPECT_EQ("list", json[0]["op"].Str());
  EXPECT_EQ("EFI_SUCCESS", json[0]["status"].Str());  // the listing ended as a listing ends
  const Json& variables = json[0]["variables"];
  // Exactly the two variables set above: anything else in the array would fail here. The order
  // checked below is the order in which they were set.
  ASSERT_EQ(2u, variables.Size());
  EXPECT_EQ("BootOrder", variables[0]["name"].Str());
  EXPECT_EQ(kGlobalGuid, variables[0]["guid"].Str());
  EXPECT_EQ(7u, variables[0]["attributes"].Num());
  EXPECT_EQ(4u, variables[0]["size"].Num());
  EXPECT_EQ("Vendor", variables[1]["name"].Str());
  EXPECT_EQ("12345678-9ABC-DEF0-0123-456789ABCDEF", variables[1]["guid"].Str());  // printed upper case
  EXPECT_EQ(3u, variables[1]["attributes"].Num());
  // ff*10 repeats the byte FF ten times; the count is decimal.
  EXPECT_EQ(10u, variables[1]["size"].Num());

  const ToolRun text = Run({"list"});
  EXPECT_NE(std::string::npos, text.Out.find("\"Vendor\"")) << text.Out;
  EXPECT_NE(std::string::npos, text.Out.find("2 variable(s)")) << text.Out;
}

TEST_F(ToolTest, Guid_AliasRegistryFormatAndBraces_NameTheSameVendor) {
  ASSERT_EQ(0, Run({"set", "Same", "-g", "global", "--hex", "2a"}).ExitCode);
  // The spellings differ in letter case, braces and alias, and get is given --guid where set used
  // -g.
  for (const char* guid :
       {"8be4df61-93ca-11d2-aa0d-00e098032b8c", "{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}", "GLOBAL"}) {
    const std::vector<Json> json = Run({"--json", "get", "Same", "--guid", guid}).Lines();
    ASSERT_EQ(1u, json.size()) << guid;
    EXPECT_EQ("2a", json[0]["data"].Str()) << guid;
  }
  // The default vendor is the global one.
  EXPECT_EQ("2a", Run({"--json", "get", "Same"}).Lines().at(0)["data"].Str());
  // Another vendor does not see it.
  EXPECT_EQ("EFI_NOT_FOUND", Run({"--json", "get", "Same", "-g", "reset-trigger"}).Lines().at(0)["status"].Str());
}

TEST_F(ToolTest, Set_NameOutsideAscii_KeepsItsCharacters) {
  // The literal is split before the e because a hex escape takes every hex digit that follows, so
  // \x9F and e written together would be read as one escape.
  const std::string name =
      "Gr\xC3\xBC\xC3\x9F"
      "e\xE2\x82\xAC";  // Grüße€
  ASSERT_EQ(0, Run({"set", name, "--hex", "01"}).ExitCode);
  const Json list = Run({"--json", "list"}).Lines().at(0);
  ASSERT_EQ(1u, list["variables"].Size());
  EXPECT_EQ(name, list["variables"][0]["name"].Str());
  // In the store, UTF-16LE: 'G' 'r' U+00FC U+00DF 'e' U+20AC and the 0.
  const Json dump = Run({"--json", "dump"}).Lines().at(0);
  // Six characters and the terminator make 7 units of 2 bytes, so 14. The UTF-8 form from the
  // command line has 10 bytes and no terminator.
  EXPECT_EQ(14u, dump["records"][0]["name_size"].Num());
}

TEST_F(ToolTest, Help_PrintsUsageAndTouchesNothing) {
  const ToolRun help = Run({"--help"});
  EXPECT_EQ(0, help.ExitCode);
  EXPECT_NE(std::string::npos, help.Out.find("usage: varstore")) << help.Out;
  EXPECT_FALSE(Exists("varstore.img"));
}

// Every JSON object of every command begins with "op" and "status": a
// script reads any line the same way.
TEST_F(ToolTest, Json_EveryObjectOfEveryCommand_HasOpAndStatus) {
  ASSERT_EQ(0, Run({"set", "A", "--hex", "01"}).ExitCode);
  // The order matters, since each command must exit 0: B is set before it is deleted, and out is
  // exported before it is imported.
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"get", "A"}, {"set", "B", "--hex", "02"}, {"delete", "B"},   {"dump"},    {"dump", "--as-found"},
      {"map"},  {"check"},    {"export", "out"},           {"import", "out"}, {"run", "-"}};
  // Each command is copied because --json is put in front of it, which makes args[1] the command's
  // name in the messages.
  for (std::vector<std::string> args : commands) {
    args.insert(args.begin(), "--json");
    // Every command is given this script as its input, but it is there for run, whose - argument
    // reads it.
    const ToolRun run = Run(args, "list\ndump\n");
    ASSERT_EQ(0, run.ExitCode) << args[1] << ": " << run.Err;
    const std::vector<Json> lines = run.Lines();
    EXPECT_FALSE(lines.empty()) << args[1];
    for (const Json& line : lines) {
      // Stops the test before the key lookups below could go past the end.
      ASSERT_GE(line.Keys().size(), 2u) << args[1];
      EXPECT_EQ("op", line.Keys()[0]) << args[1];
      EXPECT_TRUE(line["op"].IsString()) << args[1];
      EXPECT_TRUE(line["status"].IsString()) << args[1];
      // An object may carry "line" between the two, and then status is its third key.
      const std::string second = line.Keys()[1] == "line" ? line.Keys().at(2) : line.Keys()[1];
      EXPECT_EQ("status", second) << args[1];
    }
  }
}

}  // namespace
}  // namespace tooltest
