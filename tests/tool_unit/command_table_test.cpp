// The command table is the one source of the words, options and texts: every
// row shows up in the usage text, the man page and the error lists, and the
// parser takes exactly what the rows say.
#include <gtest/gtest.h>

#include <set>

#include "tools/command_table.h"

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
  // In roff source a plain dash may print as a hyphen, so the man page writes it with a backslash:
  // --raw is searched for as \-\-raw.
  auto roff = [](const std::string& text) {
    std::string out;
    for (char ch : text) out += ch == '-' ? std::string("\\-") : std::string(1, ch);
    return out;
  };
  for (const CommandSpec& c : Commands()) {
    SCOPED_TRACE(c.Word);
    // The two spaces tie the match to the indented entry, so a mention of the same words within a
    // sentence does not count.
    EXPECT_NE(std::string::npos, usage.find("  " + std::string(c.Usage)));
    EXPECT_NE(std::string::npos, man.find(".B " + roff(c.Usage) + "\n"));
    EXPECT_NE(std::string::npos, words.find(c.Word));
    for (const OptionSpec* o : c.Options) {
      EXPECT_NE(std::string::npos, usage.find(o->Name)) << o->Name;
      EXPECT_NE(std::string::npos, man.find(roff(o->Name))) << o->Name;
    }
  }
  for (const OptionSpec& o : GlobalOptions()) {
    // "  --name" or, behind its short alias, ", --name".
    const bool listed = usage.find("  " + std::string(o.Name)) != std::string::npos ||
                        (o.Alias != nullptr && usage.find(std::string(o.Alias) + ", " + o.Name) != std::string::npos);
    EXPECT_TRUE(listed) << o.Name;
    EXPECT_NE(std::string::npos, man.find(roff(o.Name))) << o.Name;
  }
  // The title macro has to open the page, hence position 0.
  EXPECT_EQ(0u, man.find(".TH VARSTORE 1\n"));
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
