// The commands --help calls read-only, each run as a user would on an image
// its start-up would repair: the list names every command that never writes
// (info and sweep were once left out), and none of them writes the image.
#include <gtest/gtest.h>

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
