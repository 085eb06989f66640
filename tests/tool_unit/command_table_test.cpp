// The command table is the one source of the words, options and texts: every
// row shows up in the usage text, the man page and the error lists, and the
// parser takes exactly what the rows say.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tools/cli/command_table.h"
#include "tools/formats/script.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

TEST(CommandTable, EveryRow_IsWholeAndItsUsageBeginsWithItsWord) {
  std::set<std::string> words;
  for (const CommandSpec& c : Commands()) {
    SCOPED_TRACE(c.Word);
    EXPECT_TRUE(words.insert(c.Word).second) << "the word is in the table twice";
    // Position 0 means the usage starts with the word; finding it further in is not enough.
    EXPECT_EQ(0u, std::string(c.Usage).find(std::string(c.Word)));
    // Comparing the two tests with != is an exclusive or: a row with both functions fails, and so
    // does a row with neither.
    EXPECT_TRUE((c.Run != nullptr) != (c.Offline != nullptr)) << "a row runs booted or offline, not both";
    // Addresses are compared, so the lookup must return the table's own row and not an equal copy.
    EXPECT_EQ(&c, FindCommand(c.Word));
    // Names and aliases share one set, so an alias may not repeat another option's name. The set
    // is new for each command, which lets get and set both have --utf16.
    std::set<std::string> spellings;
    for (const OptionSpec* o : c.Options) {
      EXPECT_NE(nullptr, o->Apply) << o->Name;
      EXPECT_TRUE(spellings.insert(o->Name).second) << o->Name << " twice";
      if (o->Alias != nullptr) EXPECT_TRUE(spellings.insert(o->Alias).second) << o->Alias << " twice";
    }
  }
  EXPECT_EQ(nullptr, FindCommand("frobnicate"));
}

TEST(CommandTable, UsageManPageAndErrorList_NameEveryCommandAndOption) {
  const std::string usage = UsageText();
  const std::string man = ManPageSource();
  const std::string words = CommandWords();
  auto roff = [](const std::string& text) {
    std::string out;
    for (char ch : text) out += ch == '-' ? std::string("\\-") : std::string(1, ch);
    return out;
  };
  for (const CommandSpec& c : Commands()) {
    SCOPED_TRACE(c.Word);
    EXPECT_NE(std::string::npos, usage.find("  " + std::string(c.Usage)));
    EXPECT_NE(std::string::npos, man.find(".SS \"" + roff(c.Usage) + "\"\n"));
    EXPECT_NE(std::string::npos, words.find(c.Word));
    for (const OptionSpec* o : c.Options) {
      EXPECT_NE(std::string::npos, usage.find(o->Name)) << o->Name;
      EXPECT_NE(std::string::npos, man.find(roff(o->Name))) << o->Name;
      if (o->Alias != nullptr) EXPECT_NE(std::string::npos, man.find(roff(o->Alias))) << o->Alias;
    }
  }
  for (const OptionSpec& o : GlobalOptions()) {
    // "  --name" or, behind its short alias, ", --name".
    const bool listed = usage.find("  " + std::string(o.Name)) != std::string::npos ||
                        (o.Alias != nullptr && usage.find(std::string(o.Alias) + ", " + o.Name) != std::string::npos);
    EXPECT_TRUE(listed) << o.Name;
    EXPECT_NE(std::string::npos, man.find(roff(o.Name))) << o.Name;
  }
  EXPECT_EQ(0u, man.find(".TH VARSTORE 1 "));
}

std::string Roff(const std::string& text) {
  std::string out;
  for (char ch : text) out += ch == '-' ? std::string("\\-") : std::string(1, ch);
  return out;
}

// The man page's other sections are made from their own tables: every script
// statement, every GUID alias, every export format and the files the tool
// keeps beside the image are in it.
TEST(CommandTable, ManPage_NamesEveryScriptStatementAliasFormatAndFile) {
  const std::string man = ManPageSource();
  for (const ScriptStatement& statement : ScriptStatements()) {
    EXPECT_NE(std::string::npos, man.find("\\fB" + Roff(statement.Usage) + "\\fR\n")) << statement.Word;
  }
  for (const GuidAlias& alias : KnownGuidAliases()) {
    EXPECT_NE(std::string::npos, man.find("\\fB" + Roff(alias.Name) + "\\fR\n")) << alias.Name;
  }
  for (const char* heading : {".SH SCRIPTS\n", ".SH EXPORT FORMATS\n", ".SH FILES\n", ".SH EXAMPLES\n",
                              ".SH SEE ALSO\n", ".SH EXIT STATUS\n", ".SH THE IMAGE AS EFIVARFS\n"}) {
    EXPECT_NE(std::string::npos, man.find(heading)) << heading;
  }
  for (const char* word : {"efivarfs directory", "dmpstore save file", "JSON document", "IMAGE.layout", "flock(2)",
                           "efibootmgr(8)", "efivar(1)", "efivarfs.rst"}) {
    EXPECT_NE(std::string::npos, man.find(word)) << word;
  }
}

// The words of a shell line up to a redirection or a pipe, single quotes
// taken off: what the program's argv would be.
std::vector<std::string> ShellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  for (size_t i = 0; i < words.size(); ++i) {
    const char first = words[i].empty() ? ' ' : words[i][0];
    if (first == '<' || first == '>' || first == '|') words.resize(i);
  }
  return words;
}

// Every command has what its help shows, and the examples it shows are
// command lines the tool takes.
TEST(CommandTable, EveryRow_HasDetailsAndExamplesTheParserTakes) {
  for (const CommandSpec& c : Commands()) {
    SCOPED_TRACE(c.Word);
    ASSERT_NE(nullptr, c.Details);
    EXPECT_FALSE(c.Examples.empty());
    const std::string help = CommandHelpText(c);
    EXPECT_EQ(0u, help.find(std::string("usage: varstore [OPTIONS] ") + c.Usage + "\n"));
    for (const OptionSpec* o : c.Options) {
      EXPECT_NE(std::string::npos, help.find(o->Name)) << o->Name;
      if (o->Alias != nullptr) EXPECT_NE(std::string::npos, help.find(o->Alias)) << o->Alias;
    }
    for (const Example& example : c.Examples) {
      EXPECT_NE(std::string::npos, help.find(example.Line)) << example.Line;
      const std::vector<std::string> words = ShellWords(example.Line);
      if (words.empty() || words[0] != "varstore") continue;
      CommandLine line;
      std::string error;
      EXPECT_EQ(ParseOutcome::Ready, ParseCommandLine({words.begin() + 1, words.end()}, &line, &error))
          << example.Line << ": " << error;
    }
  }
}

// The completion offers an option's choices as values; each must be one the
// option takes, and the option must refuse a word that is none of them.
TEST(CommandTable, OptionChoices_AreTheValuesTheOptionTakes) {
  std::vector<const OptionSpec*> options;
  for (const OptionSpec& o : GlobalOptions()) options.push_back(&o);
  for (const CommandSpec& c : Commands()) options.insert(options.end(), c.Options.begin(), c.Options.end());
  size_t choices = 0;
  for (const OptionSpec* o : options) {
    SCOPED_TRACE(o->Name);
    if (o->Completes != ValueKind::Text) EXPECT_NE(nullptr, o->ValueName) << "a flag has no value to complete";
    if (o->Completes != ValueKind::Choice) continue;
    ASSERT_NE(nullptr, o->Choices);
    std::istringstream words(o->Choices);
    for (std::string value; words >> value; ++choices) {
      CommandLine line;
      std::string error;
      const std::vector<std::string> seen;
      EXPECT_TRUE(o->Apply(OptionUse{&line, value, o->Name, seen}, &error)) << value << ": " << error;
    }
    CommandLine line;
    std::string error;
    const std::vector<std::string> seen;
    EXPECT_FALSE(o->Apply(OptionUse{&line, "bogus", o->Name, seen}, &error));
  }
  EXPECT_GE(choices, 6u) << "--color and --format offer their values";
}

TEST(CommandTable, Usage_NoLineIsWiderThanATerminal) {
  const std::string usage = UsageText();
  size_t start = 0;
  while (start < usage.size()) {
    const size_t end = usage.find('\n', start);
    // Since end is the index of the newline, the difference is the line's length without it.
    // Exactly 90 bytes still passes.
    EXPECT_LE(end - start, 90u) << usage.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace
}  // namespace tool
