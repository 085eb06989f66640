// The parser, driven by the command table: what each spelling sets, and what
// it refuses (the messages the end-to-end tests of tests/tool also see).
#include <gtest/gtest.h>

#include "tools/cli/command_line.h"
#include "tools/cli/command_table.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

// EXPECT rather than ASSERT, since a function that returns a value cannot use gtest's fatal
// assertions. After a refusal the caller still gets the line, in whatever state the parser left
// it.
CommandLine Parsed(const std::vector<std::string>& args) {
  CommandLine line;
  std::string error;
  EXPECT_EQ(ParseOutcome::Ready, ParseCommandLine(args, &line, &error)) << error;
  return line;
}

// Passes only for an outcome of Error, so a request for help does not count as a refusal.
std::string Refusal(const std::vector<std::string>& args) {
  CommandLine line;
  std::string error;
  EXPECT_EQ(ParseOutcome::Error, ParseCommandLine(args, &line, &error));
  return error;
}

TEST(CommandLine, CommandOptionsAndGlobalOptions_SetTheirFields) {
  // The global options --json and --image stand after the command here, while --no-mirror below
  // stands before it: both places are accepted. --image also shows the form with the value joined
  // by an equals sign.
  const CommandLine get = Parsed({"get", "Boot0001", "-g", "forwarded", "--raw", "--json", "--image=x.img"});
  ASSERT_NE(nullptr, get.Command);
  EXPECT_STREQ("get", get.Command->Word);
  EXPECT_EQ(u"Boot0001", get.Name);
  // Compared as text, so a mismatch prints two readable GUIDs.
  EXPECT_EQ(FormatGuid(FORWARDED_VENDOR_GUID), FormatGuid(get.Guid));
  EXPECT_EQ(GetFormat::Raw, get.Format);
  EXPECT_TRUE(get.Json);
  EXPECT_EQ("x.img", get.ImagePath);

  const CommandLine set = Parsed({"--no-mirror", "set", "A", "--attrs", "bs,rt", "--utf16", "hi"});
  EXPECT_FALSE(set.Platform.Mirror);
  // The list is combined bit by bit: bs is 2 and rt is 4, which makes 6.
  EXPECT_EQ(static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS), set.Attributes);
  EXPECT_EQ(DataSource::Utf16, set.Source);  // set's --utf16 takes a value, get's is a flag
  EXPECT_EQ("hi", set.SourceText);

  const CommandLine map = Parsed({"map", "--colour", "always", "--as-found", "--block-size", "0x2000"});
  EXPECT_EQ(ColourChoice::Always, map.Colour);
  EXPECT_TRUE(map.AsFound);
  EXPECT_EQ(0x2000u, map.Geometry.BlockSize);
  // The flag is separate from the number, so a size that was typed can be told from a default of
  // the same value.
  EXPECT_TRUE(map.Geometry.BlockSizeGiven);

  EXPECT_EQ(u"-x", Parsed({"delete", "--", "-x"}).Name);  // after --, a name may begin with '-'
  // A single dash is an ordinary argument, not an option, and needs no -- before it.
  EXPECT_EQ("-", Parsed({"run", "-"}).Path);
}

// NAME's words: Name-GUID first (its GUID the last 36 characters), then
// GUID-Name, else the word is the name, under the global GUID.
TEST(CommandLine, NameWords_NameGuidThenGuidNameThenTheNameItself) {
  const std::string g = "00112233-4455-6677-8899-aabbccddeeff";
  const std::string global = FormatGuidLower(EFI_GLOBAL_VARIABLE_GUID);
  struct Case {
    std::string Word;
    std::u16string Name;
    std::string Guid;
  } cases[] = {
      {"Boot0001-" + g, u"Boot0001", g},
      {"My-Var-" + g, u"My-Var", g},
      {g + "-My-Var", u"My-Var", g},
      {g + "-X-" + global, u"00112233-4455-6677-8899-aabbccddeeff-X", global},  // both: Name-GUID
      {"My-Var", u"My-Var", global},
      {g, u"00112233-4455-6677-8899-aabbccddeeff", global},         // a GUID alone is a name
      {g + "-", u"00112233-4455-6677-8899-aabbccddeeff-", global},  // so is a GUID and a dash
      {"X-00112233-4455-6677-8899-aabbccddeefg", u"X-00112233-4455-6677-8899-aabbccddeefg", global},
      {"X-global", u"X-global", global},  // aliases are no part of a name's word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Word);
    const CommandLine line = Parsed({"get", c.Word});
    EXPECT_EQ(Utf16ToUtf8(c.Name), Utf16ToUtf8(line.Name));
    EXPECT_EQ(c.Guid, FormatGuidLower(line.Guid));
  }
}

TEST(CommandLine, Refusals_SayWhatIsWrong) {
  struct Case {
    std::vector<std::string> Args;
    const char* Message;
  };
  const Case cases[] = {
      {{},
       "no command given (list, get, set, delete, dump, map, info, check, repair, salvage, init, detect, export, "
       "import, run, sweep, mount)"},
      {{"--raw", "get", "A"}, "--raw belongs to a command and must come after it"},
      {{"list", "--raw"}, "--raw is not an option of list"},
      {{"list", "--bogus"}, "unknown option --bogus for list"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"get", "A", "--raw", "--utf16"}, "get takes one of --raw, --utf16, --string, --decode and -o: not two of them"},
      {{"set", "A", "--attrs", "1", "--attrs", "2"}, "--attrs is given twice"},
      {{"set", "A", "--hex", "01", "--file", "f"}, "set takes one of --hex, --string, --utf16 and --file, not two"},
      {{"--json=yes", "list"}, "--json takes no value"},
      {{"list", "--image"}, "--image needs a value"},
      {{"--image=", "list"}, "--image needs a file name"},
      {{"export", ""}, "export needs a non-empty path"},
      {{"get"}, "get takes 1 argument(s), not 0: get NAME [-g GUID] [--raw | --utf16 | --string | --decode | -o FILE]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Message, Refusal(c.Args)) << c.Args.size();
}

// `help WORD` and `WORD --help` ask for that command's help; a word that is
// no command, or more than one, is a bad line.
TEST(CommandLine, HelpOfACommand_NamesItsRow) {
  struct Case {
    std::vector<std::string> Args;
    ParseOutcome Outcome;
    const char* Command;  // the row asked about, or nullptr
  };
  const Case cases[] = {
      {{"help", "get"}, ParseOutcome::Help, "get"},
      {{"--json", "help", "mount"}, ParseOutcome::Help, "mount"},
      {{"sweep", "--help"}, ParseOutcome::Help, "sweep"},
      {{"help"}, ParseOutcome::Help, nullptr},
      {{"help", "frobnicate"}, ParseOutcome::Error, nullptr},
      {{"help", "get", "set"}, ParseOutcome::Error, nullptr},
  };
  for (const Case& c : cases) {
    CommandLine line;
    std::string error;
    EXPECT_EQ(c.Outcome, ParseCommandLine(c.Args, &line, &error)) << c.Args.back();
    if (c.Command != nullptr) {
      ASSERT_NE(nullptr, line.Command) << c.Args.back();
      EXPECT_EQ(std::string(c.Command), line.Command->Word);
    } else if (c.Outcome == ParseOutcome::Help) {
      EXPECT_EQ(nullptr, line.Command);
    }
  }
}

TEST(CommandLine, HelpAnywhere_AsksForTheUsage) {
  // The first set would be a complete get without its last word, so help must win over a command
  // that could run. The vector type is spelled out because the loop's list needs one element type.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"get", "A", "--help"},
                                               std::vector<std::string>{"help"}, std::vector<std::string>{"-h"}}) {
    CommandLine line;
    std::string error;
    EXPECT_EQ(ParseOutcome::Help, ParseCommandLine(args, &line, &error)) << args[0];
  }
}

}  // namespace
}  // namespace tool
