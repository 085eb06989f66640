// Bad input is refused: a clear message on standard error naming what is
// wrong, a non-zero exit, and the image exactly as it was (not even created
// when it did not exist). Error statuses of the services are not errors of
// the tool.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_fixture.h"

namespace tooltest {
namespace {

struct BadCase {
  const char* Name;
  std::vector<std::string> Args;
  int ExitCode;
  const char* Message;  // a part of what standard error must say
};
// Test names and failure messages show the case by its name.
inline void PrintTo(const BadCase& c, std::ostream* os) { *os << c.Name; }

class BadCommandLineTest : public ToolTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadCommandLineTest, Refused_WithAMessage_ImageUntouched) {
  const BadCase& c = GetParam();
  // An existing image keeps every byte; a missing one is not created.
  ASSERT_EQ(0, Run({"set", "Keep", "--hex", "01"}).ExitCode);
  const Bytes before = ReadFile("varstore.img");
  for (const bool existing : {true, false}) {
    std::vector<std::string> args = {"--image", existing ? "varstore.img" : "absent.img"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const ToolRun run = Run(args);
    EXPECT_EQ(c.ExitCode, run.ExitCode) << run.Err;
    EXPECT_NE(std::string::npos, run.Err.find(c.Message)) << run.Err;
    EXPECT_EQ(0u, run.Err.find("varstore: ")) << run.Err;
    EXPECT_EQ("", run.Out);
  }
  EXPECT_EQ(before, ReadFile("varstore.img"));
  EXPECT_FALSE(Exists("absent.img"));
  EXPECT_EQ((std::vector<std::string>{"varstore.img", "varstore.img.layout"}), Listing());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadCommandLineTest,
    ::testing::Values(
        BadCase{"NoCommand", {}, 2, "no command"},
        BadCase{"UnknownCommand", {"frobnicate"}, 2, "unknown command \"frobnicate\""},
        BadCase{"MissingName", {"get"}, 2, "get takes 1 argument(s), not 0"},
        BadCase{"ExtraArgument", {"info", "more"}, 2, "info takes 0 argument(s), not 1"},
        BadCase{"SecondPattern", {"list", "Boot*", "more"}, 2, "list takes at most 1 argument, not 2"},
        BadCase{"BadGuid", {"get", "A", "-g", "8BE4DF61-93CA-11D2-AA0D"}, 2, "is not a GUID"},
        BadCase{"BadGuidDigits", {"get", "A", "-g", "8BE4DF61-93CA-11D2-AA0D-00E098032BXX"}, 2, "is not a GUID"},
        BadCase{"SetWithoutValue", {"set", "A"}, 2, "set needs the value"},
        BadCase{"TwoValues", {"set", "A", "--hex", "01", "--string", "x"}, 2, "not two"},
        BadCase{"HexNotHex", {"set", "A", "--hex", "0g"}, 2, "is not hex bytes"},
        BadCase{"HexOddDigits", {"set", "A", "--hex", "012"}, 2, "odd number of hex digits"},
        BadCase{"HexBadRepeat", {"set", "A", "--hex", "01*x"}, 2, "the count after * is wrong"},
        BadCase{"BadAttributes", {"set", "A", "--attrs", "nv,xx", "--hex", "01"}, 2, "are not attributes"},
        BadCase{
            "AttributesTooLarge", {"set", "A", "--attrs", "0x100000000", "--hex", "01"}, 2, "do not fit in 32 bits"},
        // What SetVariable takes for a delete: set would remove Keep and say
        // it was set.
        BadCase{"SetAttributesZero", {"set", "Keep", "--attrs", "0", "--hex", "02"}, 2, "attributes 0 would make"},
        BadCase{"SetEmptyHex", {"set", "Keep", "--hex", ""}, 2, "an empty value would make SetVariable delete"},
        BadCase{"SetEmptyString", {"set", "Keep", "--string", ""}, 2, "an empty value would make SetVariable delete"},
        BadCase{"UnknownOption", {"list", "--bogus"}, 2, "unknown option --bogus"},
        BadCase{"CommandOptionFirst", {"--raw", "get", "A"}, 2, "must come after it"},
        BadCase{"OptionOfAnotherCommand", {"list", "--raw"}, 2, "--raw is not an option of list"},
        BadCase{"RawAndUtf16", {"get", "A", "--raw", "--utf16"}, 2, "not two of them"},
        BadCase{"OptionWithoutValue", {"list", "--image"}, 2, "--image needs a value"},
        BadCase{"FlagWithValue", {"--json=yes", "list"}, 2, "--json takes no value"},
        BadCase{"PolicyWithoutFlags", {"--policy", "global", "list"}, 2, "is not GUID:FLAGS"},
        BadCase{"PolicyBadFlags", {"--policy", "global:loud", "list"}, 2, "policy flags \"loud\""},
        BadCase{"PolicyFlagsTooLarge", {"--policy", "global:0x100", "list"}, 2, "do not fit"},
        BadCase{"PolicyTooMany",
                {"--policy", "global:1", "--policy", "forwarded:1", "--policy", "zero-fill-a:1", "--policy",
                 "zero-fill-b:1", "list"},
                2,
                "holds 3 entries"},
        BadCase{"ResetHandlerWord", {"--reset-handler", "maybe", "list"}, 2, "neither absent nor a status"},
        BadCase{"FlashSizeNotBlocks", {"--flash-size", "1000", "list"}, 2, "not a whole number"},
        BadCase{"BlockSizeOdd", {"--block-size", "3000", "list"}, 2, "not a power of two"},
        BadCase{"AreaOutsideFlash", {"--variable-offset", "0x3F000", "list"}, 2, "does not fit"},
        BadCase{"AreasOverlap", {"--variable-offset", "0x8000", "list"}, 2, "overlaps the backup area"},
        BadCase{"AreaOnVolumeHeader", {"--variable-offset", "0x10", "list"}, 2, "volume header"},
        BadCase{"NameNotUtf8", {"get", "\xC3("}, 2, "not valid UTF-8"},
        BadCase{"ColourWord", {"map", "--color", "pink"}, 2, "not auto, always or never"},
        BadCase{"MissingValueFile", {"set", "A", "--file", "no-such-file"}, 1, "--file: cannot open no-such-file"},
        BadCase{"MissingScript", {"run", "no-such-script"}, 1, "the script: cannot open no-such-script"},
        BadCase{"MissingImportDirectory", {"import", "no-such-dir"}, 1, "cannot read the directory no-such-dir"},
        BadCase{"MissingDriver", {"--driver", "no-such.efi", "list"}, 1, "--driver no-such.efi"},
        BadCase{"ImageInMissingDirectory",
                {"--image", "no-such-dir/x.img", "set", "A", "--hex", "01"},
                1,
                "there is no directory no-such-dir"},
        BadCase{"ImageMissingForARead",
                {"--image", "no-such-dir/x.img", "list"},
                1,
                "there is no image no-such-dir/x.img"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.Name; });

TEST_F(ToolTest, Image_WrongSize_RefusedAndLeftAlone) {
  for (size_t size : {size_t{0}, size_t{1000}, kImageSize + 1, kImageSize * 2}) {
    const Bytes image(size, 0xFF);
    WriteFile("varstore.img", image);
    const ToolRun run = Run({"set", "A", "--hex", "01"});
    EXPECT_EQ(1, run.ExitCode) << size;
    EXPECT_NE(std::string::npos, run.Err.find("is " + std::to_string(size) + " bytes long")) << run.Err;
    EXPECT_NE(std::string::npos, run.Err.find("262144")) << run.Err;
    EXPECT_EQ(image, ReadFile("varstore.img"));
  }
  // The size the flash really has is accepted when the command line says so.
  WriteFile("big.img", Bytes(kImageSize * 2, 0xFF));
  const ToolRun big = Run({"--image", "big.img", "--flash-size", "0x80000", "list"});
  EXPECT_EQ(0, big.ExitCode) << big.Err;
}

// A file far larger than the flash (a disk image named by mistake) is
// refused by its size before any of it is read: reading it whole took memory
// the machine may not have, and the tool died of it.
TEST_F(ToolTest, Image_ManyGigabytes_RefusedByItsSizeBeforeItIsRead) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address sanitizer's shadow memory does not fit an address-space limit";
#endif
#endif
  const uint64_t size = uint64_t{8} << 30;
  { std::ofstream create(Path("disk.img"), std::ios::binary); }
  ASSERT_EQ(0, truncate(Path("disk.img").c_str(), static_cast<off_t>(size)));  // sparse: no disk space
  ToolAddressSpaceLimit = uint64_t{1} << 30;
  for (const char* command : {"list", "set"}) {
    std::vector<std::string> args = {"--image", "disk.img", command};
    if (std::string(command) == "set") args.insert(args.end(), {"A", "--hex", "01"});
    const ToolRun run = Run(args);
    EXPECT_EQ(1, run.ExitCode) << command << ": " << run.Err;
    EXPECT_NE(std::string::npos, run.Err.find("is " + std::to_string(size) + " bytes long")) << run.Err;
  }
  struct stat info;
  ASSERT_EQ(0, stat(Path("disk.img").c_str(), &info));
  EXPECT_EQ(size, static_cast<uint64_t>(info.st_size));
}

TEST_F(ToolTest, Image_NotAFile_Refused) {
  ASSERT_EQ(0, mkdir(Path("dir.img").c_str(), 0755));
  const ToolRun run = Run({"--image", "dir.img", "list"});
  EXPECT_EQ(1, run.ExitCode);
  EXPECT_NE(std::string::npos, run.Err.find("dir.img")) << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find("directory")) << run.Err;
}

TEST_F(ToolTest, Image_BlockSizeAgainstItsVolumeHeader_Refused) {
  ASSERT_EQ(0, Run({"--block-size", "0x2000", "set", "A", "--hex", "01"}).ExitCode);
  const Bytes image = ReadFile("varstore.img");
  // Without the option the image's own block map is used ...
  EXPECT_EQ("01", Run({"--json", "get", "A"}).Lines().at(0)["data"].Str());
  // ... and an option that contradicts it is refused: by the layout file
  // kept beside the image, and without one (a dump from elsewhere) by the
  // volume header itself.
  const ToolRun contradicted = Run({"--block-size", "0x1000", "list"});
  EXPECT_EQ(2, contradicted.ExitCode);
  EXPECT_NE(std::string::npos, contradicted.Err.find("block-size = 0x2000")) << contradicted.Err;
  ASSERT_EQ(0, unlink(Path("varstore.img.layout").c_str()));
  const ToolRun wrong = Run({"--block-size", "0x1000", "list"});
  EXPECT_EQ(1, wrong.ExitCode);
  EXPECT_NE(std::string::npos, wrong.Err.find("8192-byte blocks")) << wrong.Err;
  EXPECT_EQ(image, ReadFile("varstore.img"));
}

// A volume header whose block map adds up to its FvLength only because the
// sum wraps around 64 bits (blocks of 4 GiB, four thousand million of them)
// is no well-formed header: the image is booted on its layout file, as a
// dump with a damaged header is. It once had the tool build a machine of
// that many blocks, and die of it.
TEST_F(ToolTest, Image_VolumeBlockMapThatWrapsAround_TakenAsDamaged) {
  const std::vector<std::string> layout = {"--variable-offset", "0x1000", "--backup-offset", "0x20000"};
  std::vector<std::string> init = layout;
  init.push_back("init");
  ASSERT_EQ(0, Run(init).ExitCode);
  ASSERT_EQ(0, Run({"set", "Kept", "--hex", "01"}).ExitCode);
  Bytes image = ReadFile("varstore.img");
  auto put16 = [&](size_t at, uint32_t v) {
    image[at] = static_cast<uint8_t>(v);
    image[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // (2^32-1)^2 + 2(2^32-1) + 0x40001 = 2^64 + 0x40000.
  const uint32_t map[][2] = {{0xFFFFFFFF, 0xFFFFFFFF}, {2, 0xFFFFFFFF}, {1, 0x40001}, {0, 0}};
  const size_t headerLength = 56 + sizeof map;
  put16(48, static_cast<uint32_t>(headerLength));
  for (size_t i = 0; i < 4; ++i) {
    put32(56 + 8 * i, map[i][0]);
    put32(60 + 8 * i, map[i][1]);
  }
  put16(50, 0);
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2) sum = static_cast<uint16_t>(sum + (image[i] | image[i + 1] << 8));
  put16(50, static_cast<uint16_t>(0x10000 - sum));
  WriteFile("varstore.img", image);

  const ToolRun list = Run({"list"});
  EXPECT_EQ(0, list.ExitCode) << list.Err;
  EXPECT_NE(std::string::npos, list.Out.find("\"Kept\"")) << list.Out;
  const ToolRun detect = Run({"detect", "varstore.img"});
  EXPECT_EQ(0, detect.ExitCode) << detect.Err;
  EXPECT_EQ(std::string::npos, detect.Out.find("4294967295 x")) << detect.Out;
  EXPECT_EQ(image, ReadFile("varstore.img"));
}

struct BadLine {
  const char* Name;
  const char* Line;
  const char* Message;
};
// Test names and failure messages show the case by its name.
inline void PrintTo(const BadLine& c, std::ostream* os) { *os << c.Name; }

class BadScriptTest : public ToolTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(BadScriptTest, Refused_NamingTheLine_NothingRuns) {
  const BadLine& c = GetParam();
  ASSERT_EQ(0, Run({"set", "Keep", "--hex", "01"}).ExitCode);
  const Bytes before = ReadFile("varstore.img");
  // Two good lines first: the script is checked whole before any runs.
  WriteText("bad.txt", std::string("set First global 7 01\ndelete Keep global\n") + c.Line + "\nlist\n");
  const ToolRun run = Run({"--json", "run", "bad.txt"});
  EXPECT_EQ(1, run.ExitCode);
  // In --json mode the refusal is also the one object on standard output.
  const std::vector<Json> objects = run.Lines();
  ASSERT_EQ(1u, objects.size()) << run.Out;
  EXPECT_EQ("run", objects[0]["op"].Str());
  EXPECT_NE(std::string::npos, objects[0]["error"].Str().find("bad.txt:3: ")) << run.Out;
  EXPECT_NE(std::string::npos, run.Err.find("bad.txt:3: ")) << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find(c.Message)) << run.Err;
  EXPECT_EQ(before, ReadFile("varstore.img"));

  const ToolRun fromInput = Run({"run", "-"}, std::string(c.Line) + "\n");
  EXPECT_EQ(1, fromInput.ExitCode);
  EXPECT_NE(std::string::npos, fromInput.Err.find("standard input:1: ")) << fromInput.Err;
  EXPECT_EQ(before, ReadFile("varstore.img"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadScriptTest,
    ::testing::Values(
        BadLine{"UnknownOperation", "sett A global 7 01", "unknown operation \"sett\""},
        BadLine{"TooFewArguments", "set A global 7", "set takes 4 argument(s), not 3"},
        BadLine{"TooManyArguments", "delete A global 7 8", "delete takes 2 to 3 argument(s), not 4"},
        BadLine{"ArgumentsToList", "list all", "list takes 0 argument(s), not 1"},
        BadLine{"BadGuid", "set A nowhere 7 01", "GUID: \"nowhere\" is not a GUID"},
        BadLine{"BadAttributes", "set A global rw 01", "ATTRS: \"rw\" are not attributes"},
        BadLine{"BadData", "set A global 7 0", "DATA: data \"0\" has an odd number of hex digits"},
        BadLine{"BadRepeat", "set A global 7 *4", "repeats no bytes"},
        BadLine{"HugeRepeat", "set A global 7 00*99999999999", "larger than"},
        BadLine{"BadSize", "get A global big", "SIZE: \"big\" is not a number"},
        BadLine{"SizeAfterFlag", "get A global null-data 10", "the SIZE comes first"},
        BadLine{"FlagTwice", "get A global 10 null-data null-data", "null-data is given twice"},
        BadLine{"HugeSize", "next A global 0x100000000", "larger than"},
        BadLine{"CutAtZero", "power-cut 0", "counts flash operations from 1"},
        BadLine{"CutBytesNotANumber", "power-cut 3 some", "BYTES: \"some\" is not a number"},
        BadLine{"CutUnknownModel", "power-cut 3 4 sideways", "MODEL \"sideways\" is none of"},
        BadLine{"CutSeedNotANumber", "power-cut 3 4 out-of-order x", "SEED: \"x\" is not a number"},
        BadLine{"DeviceErrorAtZero", "device-error 0", "counts flash operations from 1"},
        BadLine{"DeviceErrorUnknownEffect", "device-error 2 half", "\"half\" is none of"},
        BadLine{"DeviceErrorPrefixWithoutBytes", "device-error 2 prefix", "prefix takes the number of BYTES"},
        BadLine{"DeviceErrorBadPermanence", "device-error 2 whole forever", "neither transient nor permanent"},
        BadLine{"UnclosedQuote", "set \"A global 7 01", "a quoted token is not closed"},
        BadLine{"QuoteInsideToken", "set A\"B\" global 7 01", "a quote inside the token"},
        BadLine{"QuoteRunsOn", "set \"A\"B global 7 01", "runs into"},
        BadLine{"NameNotUtf8", "set \xFF global 7 01", "is not valid UTF-8"}),
    [](const ::testing::TestParamInfo<BadLine>& info) { return info.param.Name; });

TEST_F(ToolTest, ErrorStatuses_AreRunResults_ButExitThreeFromACommand) {
  // Every operation here is refused by the services; a script's statuses are
  // its results, so run exits 0 (unless --strict).
  const ToolRun run = Run({"--json", "run", "-"},
                          "get Missing global\n"
                          "delete Missing global\n"
                          "set \"\" global 7 01\n"
                          "set A global 7 00*3000\n");
  EXPECT_EQ(0, run.ExitCode) << run.Err;
  const std::vector<Json> lines = run.Lines();
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("EFI_NOT_FOUND", lines[1]["status"].Str());
  EXPECT_EQ("EFI_NOT_FOUND", lines[2]["status"].Str());
  EXPECT_EQ("EFI_INVALID_PARAMETER", lines[3]["status"].Str());
  EXPECT_NE("EFI_SUCCESS", lines[4]["status"].Str());  // larger than any record
  const ToolRun strict = Run({"run", "-", "--strict"}, "get Missing global\n");
  EXPECT_EQ(3, strict.ExitCode) << strict.Err;
  // A command's service error is an exit status of its own, its message on
  // standard error; nothing reaches standard output, where --raw puts a value.
  const ToolRun get = Run({"get", "Missing"});
  EXPECT_EQ(3, get.ExitCode);
  EXPECT_EQ("", get.Out);
  EXPECT_NE(std::string::npos, get.Err.find("get \"Missing\" 8BE4DF61-93CA-11D2-AA0D-00E098032B8C: EFI_NOT_FOUND"))
      << get.Err;
  const ToolRun raw = Run({"get", "Missing", "--raw"});
  EXPECT_EQ(3, raw.ExitCode);
  EXPECT_EQ("", raw.Out);
  const ToolRun full = Run({"set", "Huge", "--hex", "00*3000"});
  EXPECT_EQ(3, full.ExitCode);
  EXPECT_EQ("", full.Out);
  EXPECT_NE(std::string::npos, full.Err.find("set \"Huge\"")) << full.Err;
}

}  // namespace
}  // namespace tooltest
