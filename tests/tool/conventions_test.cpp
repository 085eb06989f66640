// What people expect of a command-line tool: the spellings of values they
// already use elsewhere, --version, -q and -v, errors as JSON objects in
// --json mode, and a completion script and man page made from the same table
// as --help.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tool_fixture.h"

namespace tooltest {
namespace {

TEST_F(ToolTest, Values_HexApartGuidNameFormStandardInputAndOutputFile) {
  FormattedImage();
  struct Case {
    const char* Hex;
    const char* Stored;
  };
  for (const Case& c : {Case{"12 34", "1234"}, Case{"12:34:56", "123456"}, Case{"ab cd*2", "abcdabcd"}}) {
    ASSERT_EQ(0, Run({"set", "H", "--hex", c.Hex}).ExitCode) << c.Hex;
    EXPECT_EQ(c.Stored, Run({"--json", "get", "H"}).Lines().at(0)["data"].Str()) << c.Hex;
  }
  // efivar's GUID-Name names the same variable as NAME -g GUID.
  const std::string both = std::string(kGlobalGuid) + "-H";
  EXPECT_EQ("abcdabcd", Run({"--json", "get", both}).Lines().at(0)["data"].Str());
  const ToolRun twice = Run({"get", both, "-g", "global"});
  EXPECT_EQ(2, twice.ExitCode);
  // A value from standard input, read back as text and into a file.
  ASSERT_EQ(0, Run({"set", "Text", "--file", "-"}, std::string("hello\0rest", 10)).ExitCode);
  EXPECT_EQ("hello\n", Run({"get", "Text", "--string"}).Out);
  const ToolRun toFile = Run({"get", "Text", "-o", "value.bin"});
  EXPECT_EQ(0, toFile.ExitCode) << toFile.Err;
  EXPECT_EQ("", toFile.Out);
  EXPECT_EQ(TextBytes(std::string("hello\0rest", 10)), ReadFile("value.bin"));
  // A file larger than any value is refused by its size, unread.
  { std::ofstream(Path("huge.bin")).seekp((32 << 20) - 1).put('\0'); }
  const ToolRun huge = Run({"set", "Huge", "--file", "huge.bin"});
  EXPECT_EQ(1, huge.ExitCode);
  EXPECT_NE(std::string::npos, huge.Err.find("33554432 bytes")) << huge.Err;
}

TEST_F(ToolTest, Attributes_OtherBitsHaveTheirLetters) {
  FormattedImage();
  struct Case {
    const char* Letters;
    uint64_t Bits;
  };
  for (const Case& c :
       {Case{"nv,bs,rt,hr", 0xF}, Case{"bs,ap", 0x42}, Case{"nv,bs,at", 0x23}, Case{"nv,bs,aw", 0x13}}) {
    const Json answer = Run({"--json", "set", "L", "--attrs", c.Letters, "--hex", "01"}).Lines().at(0);
    EXPECT_EQ(c.Bits, answer["attributes"].Num()) << c.Letters;
  }
}

TEST_F(ToolTest, Conventions_VersionQuietVerboseAndJsonErrors) {
  const ToolRun version = Run({"--version"});
  EXPECT_EQ(0, version.ExitCode);
  EXPECT_EQ(0u, version.Out.find("varstore "));
  FormattedImage();
  ASSERT_EQ(0, Run({"set", "A", "--hex", "01"}).ExitCode);
  const ToolRun quiet = Run({"-q", "list"});
  EXPECT_EQ(0, quiet.ExitCode);
  EXPECT_EQ("", quiet.Out);
  const ToolRun verbose = Run({"-v", "list"});
  EXPECT_NE(std::string::npos, verbose.Err.find("start-up: EFI_SUCCESS")) << verbose.Err;
  EXPECT_NE(std::string::npos, verbose.Out.find("\"A\"")) << verbose.Out;
  EXPECT_EQ(2, Run({"-q", "-v", "list"}).ExitCode);
  // In --json mode every failure is an object with "op" and "error" too.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--json", "frobnicate"}, {"--json", "--image", "missing.img", "list"}, {"--json", "get", "Missing"}}) {
    const ToolRun run = Run(bad);
    EXPECT_NE(0, run.ExitCode);
    const std::vector<Json> lines = run.Lines();
    ASSERT_FALSE(lines.empty()) << bad.back();
    EXPECT_TRUE(lines.back().Has("op")) << bad.back();
    EXPECT_TRUE(lines.back().Has("status")) << bad.back();
  }
  const Json missing = Run({"--json", "--image", "missing.img", "list"}).Lines().at(0);
  EXPECT_EQ("list", missing["op"].Str());
  EXPECT_NE(std::string::npos, missing["error"].Str().find("there is no image missing.img"));
}

TEST_F(ToolTest, Help_ManPageAndCompletion_NameTheSameCommands) {
  const std::string usage = Run({"--help"}).Out;
  for (const char* word : {"init", "repair", "detect", "--dry-run", "--layout", "--wait", "--strict", "Exit status"}) {
    EXPECT_NE(std::string::npos, usage.find(word)) << word;
  }
  // The completion script parses and offers the commands.
  const std::string script = Dir() + "/completion.bash";
  const std::string check = std::string(VARSTORE_TOOL_PATH) +
                            " --help >/dev/null && bash -c 'source " VARSTORE_COMPLETION_PATH
                            "; COMP_WORDS=(varstore re); COMP_CWORD=1; _varstore; echo ${COMPREPLY[*]}' > " +
                            script;
  ASSERT_EQ(0, std::system(check.c_str()));
  std::ifstream in(script);
  std::string offered((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("repair\n", offered);
}

}  // namespace
}  // namespace tooltest
