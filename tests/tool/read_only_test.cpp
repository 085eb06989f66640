// The commands --help calls read-only, each run as a user would on an image
// its start-up would repair: the list names every command that never writes
// (info and sweep were once left out), and none of them writes the image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace tooltest {
namespace {

// "a, b, c" -> {"a", "b", "c"}.
std::vector<std::string> Words(const std::string& list) {
  std::vector<std::string> words;
  const std::regex word("[a-z-]+");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), word); it != std::sregex_iterator(); ++it) {
    words.push_back(it->str());
  }
  return words;
}

// The help text as one line: the description is broken over lines.
std::string Flat(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

TEST_F(ToolTest, Help_ReadOnlyCommands_AllNamed_AndNoneWritesADamagedImage) {
  const ToolRun help = Run({"--help"});
  ASSERT_EQ(0, help.ExitCode);
  const std::string usage = Flat(help.Out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(usage, m, std::regex("Commands that only look \\(([^)]*)\\)"))) << help.Out;
  const std::vector<std::string> booting = Words(m[1]);
  ASSERT_TRUE(std::regex_search(usage, m, std::regex("The commands? ([a-z, ]+) reads? (its|their) files?")))
      << help.Out;
  const std::vector<std::string> offline = Words(m[1]);
  for (const char* expected : {"list", "get", "dump", "map", "info", "check", "export", "sweep"}) {
    EXPECT_NE(booting.end(), std::find(booting.begin(), booting.end(), expected)) << expected << " is not listed";
  }
  EXPECT_EQ(std::vector<std::string>{"detect"}, offline);

  // An image whose MainStore signature is gone: every start-up on it formats
  // MainStore (and loses the variables); only repair may keep that.
  for (const char* name : {"A", "B"}) ASSERT_EQ(0, Run({"set", name, "--hex", "0102"}).ExitCode);
  Bytes damaged = ReadFile("varstore.img");
  std::fill(damaged.begin() + kMainOffset, damaged.begin() + kMainOffset + 4, 0);
  WriteFile("varstore.img", damaged);
  WriteText("update.script", "set A global nv,bs,rt 0a0b\n");
  // How each command is asked; a new read-only command needs its line here.
  const std::map<std::string, std::vector<std::string>> asks = {
      {"list", {"list"}},
      {"get", {"get", "A"}},
      {"dump", {"dump"}},
      {"map", {"map", "--svg", "map.svg"}},
      {"info", {"info"}},
      {"check", {"check"}},
      {"export", {"export", "--format", "json", "vars.json"}},
      {"salvage", {"salvage", "--format", "json", "salvaged.json"}},
      {"sweep", {"sweep", "update.script"}},
      {"detect", {"detect", "varstore.img"}},
  };
  std::vector<std::string> all = booting;
  all.insert(all.end(), offline.begin(), offline.end());
  for (const std::string& word : all) {
    const auto ask = asks.find(word);
    ASSERT_NE(asks.end(), ask) << "no test line for the read-only command " << word;
    const ToolRun run = Run(ask->second);
    EXPECT_NE(2, run.ExitCode) << word << ": " << run.Err;  // it ran
    EXPECT_EQ(damaged, ReadFile("varstore.img")) << word << " wrote the image";
    if (std::find(booting.begin(), booting.end(), word) != booting.end()) {
      // A command that boots says its start-up's work was not kept.
      EXPECT_NE(std::string::npos, run.Err.find("was left as it was")) << word << ": " << run.Err;
    }
  }
}

}  // namespace
}  // namespace tooltest

namespace tooltest {
namespace {

// A command asked only to read that writes its answer into a file: when that
// file is the image, its layout file or another name of the image, the
// answer would replace what was read. Refused before the boot; nothing
// changes.
TEST_F(ToolTest, OutputFile_TheImageOrItsLayout_Refused_NothingChanged) {
  ASSERT_EQ(0, Run({"set", "A", "--hex", "0102"}).ExitCode);
  ASSERT_EQ(0, symlink("varstore.img", Path("alias.img").c_str()));
  const Bytes image = ReadFile("varstore.img");
  const Bytes layout = ReadFile("varstore.img.layout");
  for (const std::vector<std::string>& ask : std::vector<std::vector<std::string>>{
           {"map", "--svg", "varstore.img"},
           {"map", "--svg", "alias.img"},
           {"map", "--svg", "varstore.img.layout"},
           {"get", "A", "-o", "varstore.img"},
           {"get", "A", "-o", Path("varstore.img")},
           {"export", "--format", "json", "varstore.img"},
           {"export", "--format", "dmpstore", "varstore.img.layout"},
       }) {
    const ToolRun run = Run(ask);
    EXPECT_EQ(2, run.ExitCode) << ask[0] << " " << ask.back();
    EXPECT_NE(std::string::npos, run.Err.find("would destroy what is read")) << run.Err;
    EXPECT_EQ(image, ReadFile("varstore.img")) << ask[0] << " " << ask.back();
    EXPECT_EQ(layout, ReadFile("varstore.img.layout")) << ask[0] << " " << ask.back();
  }
  // Another file is fine.
  EXPECT_EQ(0, Run({"map", "--svg", "map.svg"}).ExitCode);
  EXPECT_EQ(0, Run({"get", "A", "-o", "a.bin"}).ExitCode);
  EXPECT_EQ((Bytes{0x01, 0x02}), ReadFile("a.bin"));
}

}  // namespace
}  // namespace tooltest
