// The manual as a user meets it: each command's help (`help WORD` and
// `WORD --help`), the man page as man renders it, and the bash completion as
// bash runs it, each made from the command table and checked row by row on
// the built files and the binary.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tool_fixture.h"
#include "tools/cli/command_table.h"

namespace tooltest {
namespace {

struct ShellRun {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `program` with `args` in directory `dir`, standard input empty, the
// streams captured through files outside `dir` (so a completion of file
// names sees only what the test put there).
ShellRun Spawn(const std::string& dir, const std::vector<std::string>& argv) {
  char io[] = "/tmp/varstore-manual-XXXXXX";
  ShellRun result;
  if (mkdtemp(io) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return result;
  }
  const std::string out = std::string(io) + "/out", err = std::string(io) + "/err";
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int i = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0)
      _exit(127);
    execvp(pointers[0], pointers.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.Out = Slurp(out);
  result.Err = Slurp(err);
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(io);
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- Each command's help.

TEST_F(ToolTest, Help_OfEachCommand_IsTheSameEitherWayAndNamesEachOption) {
  for (const tool::CommandSpec& command : tool::Commands()) {
    SCOPED_TRACE(command.Word);
    const ToolRun byWord = Run({"help", command.Word});
    const ToolRun byOption = Run({command.Word, "--help"});
    EXPECT_EQ(0, byWord.ExitCode) << byWord.Err;
    EXPECT_EQ(0, byOption.ExitCode) << byOption.Err;
    EXPECT_EQ("", byWord.Err);
    EXPECT_EQ(byWord.Out, byOption.Out);
    EXPECT_EQ(0u, byWord.Out.find(std::string("usage: varstore [OPTIONS] ") + command.Usage + "\n")) << byWord.Out;
    // Each option at the head of its line, as "  -g, --guid GUID".
    for (const tool::OptionSpec* option : command.Options) {
      const std::string head = option->Alias != nullptr && option->Alias[1] != '-'
                                   ? std::string("  ") + option->Alias + ", " + option->Name
                                   : std::string("  ") + option->Name;
      EXPECT_NE(std::string::npos, byWord.Out.find("\n" + head)) << head;
    }
    for (const tool::Example& example : command.Examples) {
      EXPECT_NE(std::string::npos, byWord.Out.find("  " + std::string(example.Line) + "\n")) << example.Line;
    }
    // Not the usage of every command.
    EXPECT_EQ(std::string::npos, byWord.Out.find("Commands:"));
  }
  EXPECT_FALSE(Exists("varstore.img"));
}

TEST_F(ToolTest, Help_OfAWordThatIsNoCommand_IsABadLine) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"help", "frobnicate"}, {"help", "get", "set"}}) {
    const ToolRun run = Run(args);
    EXPECT_EQ(2, run.ExitCode) << args.back();
    EXPECT_EQ("", run.Out);
    EXPECT_NE(std::string::npos, run.Err.find("help")) << run.Err;
  }
  EXPECT_NE(std::string::npos, Run({"help", "frobnicate"}).Err.find(tool::CommandWords()));
  // help alone is --help.
  EXPECT_EQ(Run({"--help"}).Out, Run({"help"}).Out);
}

// ---- The man page.

TEST_F(ToolTest, ManPage_IsTheTablesPage_AndRendersWithoutWarnings) {
  const std::string page = Slurp(VARSTORE_MAN_PATH);
  EXPECT_EQ(tool::ManPageSource(), page) << "the built varstore.1 is not made from this table";
  // As man renders it on terminals of several widths, and as a printed
  // page: groff (on .ci/install-deps' list) warns of nothing.
  for (const char* width : {"-rLL=60n", "-rLL=80n", "-rLL=132n"}) {
    const ShellRun run = Spawn(Dir(), {"groff", "-man", "-ww", "-z", "-Tutf8", width, VARSTORE_MAN_PATH});
    EXPECT_EQ(0, run.ExitCode) << width << " (is groff installed? .ci/install-deps installs groff-base)";
    EXPECT_EQ("", run.Err) << width;
  }
  const ShellRun print = Spawn(Dir(), {"groff", "-man", "-ww", "-z", VARSTORE_MAN_PATH});
  EXPECT_EQ(0, print.ExitCode);
  EXPECT_EQ("", print.Err);
  // The text a reader sees holds each section, command, option and script
  // statement.
  const ShellRun text = Spawn(Dir(), {"groff", "-man", "-Tascii", "-P-cbou", "-rLL=80n", VARSTORE_MAN_PATH});
  ASSERT_EQ(0, text.ExitCode) << text.Err;
  std::set<std::string> headings;
  for (const std::string& line : Lines(text.Out)) {
    if (!line.empty() && line[0] != ' ' && line.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos)
      headings.insert(line);
  }
  for (const char* heading : {"NAME",
                              "SYNOPSIS",
                              "DESCRIPTION",
                              "COMMANDS",
                              "OPTIONS",
                              "DEFAULT LAYOUT",
                              "VARIABLE NAMES AND VALUES",
                              "SCRIPTS",
                              "TRACING",
                              "SWEEPING POWER CUTS",
                              "EXPORT FORMATS",
                              "THE IMAGE FILE",
                              "THE IMAGE AS EFIVARFS",
                              "BOOT MANAGER VARIABLES",
                              "OUTPUT",
                              "EXIT STATUS",
                              "ENVIRONMENT",
                              "FILES",
                              "EXAMPLES",
                              "SEE ALSO"}) {
    EXPECT_EQ(1u, headings.count(heading)) << heading;
  }
  // Words broken at line ends would hide a name: join the text first.
  std::string flat;
  for (const std::string& line : Lines(text.Out)) {
    const size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos) flat += line.substr(start) + " ";
  }
  for (const tool::CommandSpec& command : tool::Commands()) {
    EXPECT_NE(std::string::npos, text.Out.find("   " + std::string(command.Word))) << command.Word;
    for (const tool::OptionSpec* option : command.Options) {
      EXPECT_NE(std::string::npos, flat.find(option->Name)) << command.Word << " " << option->Name;
    }
  }
  for (const tool::OptionSpec& option : tool::GlobalOptions()) {
    EXPECT_NE(std::string::npos, flat.find(option.Name)) << option.Name;
  }
  for (const char* word : {"exit-boot-services", "power-cut N [BYTES] [MODEL [SEED]]", "query ATTRS", "efibootmgr(8)",
                           "efivar(1)", "Documentation/filesystems/efivarfs.rst", "IMAGE.layout"}) {
    EXPECT_NE(std::string::npos, flat.find(word)) << word;
  }
}

// ---- The bash completion.

// Single quotes for the shell.
std::string Quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class CompletionTest : public ToolTest {
 protected:
  // What bash's completion of `words` (the last is the word being
  // completed, split as bash splits a line: "--image=x" is "--image" "=" "x")
  // offers, sorted; the completion function must say nothing on standard
  // error.
  std::vector<std::string> Offered(std::vector<std::string> words) {
    words.insert(words.begin(), VARSTORE_TOOL_PATH);
    std::string script = "source " + Quoted(VARSTORE_COMPLETION_PATH) + " || exit 9\nCOMP_WORDS=(";
    for (const std::string& word : words) script += Quoted(word) + " ";
    script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
              "\n_varstore\n((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const ShellRun run = Spawn(Dir(), {"bash", "--norc", "--noprofile", "-c", script});
    EXPECT_EQ(0, run.ExitCode) << run.Err;
    EXPECT_EQ("", run.Err) << words.back();
    std::vector<std::string> offered = Lines(run.Out);
    std::sort(offered.begin(), offered.end());
    return offered;
  }
};

using Words = std::vector<std::string>;

TEST_F(CompletionTest, Completion_IsRegisteredForVarstore) {
  const ShellRun run = Spawn(Dir(), {"bash", "--norc", "--noprofile", "-c",
                                     "source " + Quoted(VARSTORE_COMPLETION_PATH) + " && complete -p varstore"});
  EXPECT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_EQ("complete -F _varstore varstore\n", run.Out);
}

TEST_F(CompletionTest, Completion_OffersWordsOptionsValuesFilesAndVariableNames) {
  FormattedImage();
  const std::string global = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
  const std::string vendor = "12345678-1234-1234-1234-123456789abc";
  ASSERT_EQ(0, Run({"set", "Timeout", "--hex", "0500"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "My-Var", "--hex", "01"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Qu\"o\\te", "-g", vendor, "--hex", "02"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "With blank", "--hex", "03"}).ExitCode);
  ASSERT_EQ(0, Run({"--image", "board.img", "set", "OnBoard", "--hex", "04"}).ExitCode);
  WriteText("bolt.txt", "");
  WriteText("doc.txt", "");
  WriteText("script.txt", "list\n");
  WriteText("other.layout", "flash-size = 0x80000\n");
  ASSERT_EQ(0, mkdir(Path("data").c_str(), 0700));

  const Words names = {"My-Var-" + global, "Qu\"o\\te-" + vendor, "Timeout-" + global, "With blank-" + global};
  struct Case {
    Words Line;  // the words after "varstore", the last being completed
    Words Offered;
  };
  const Case cases[] = {
      // The command's word, and help's.
      {{"re"}, {"repair"}},
      {{"he"}, {"help"}},
      {{"help", "sa"}, {"salvage"}},
      {{"--json", "im"}, {"import"}},
      // Options: the command's own with the global ones.
      {{"get", "--de"}, {"--decode"}},
      {{"get", "Timeout", "--r"}, {"--raw", "--reset-handler"}},
      {{"--no-m"}, {"--no-mirror"}},
      // Values of the options that have a few.
      {{"map", "--color", ""}, {"always", "auto", "never"}},
      {{"map", "--colour", "=", "n"}, {"never"}},
      {{"map", "--color", "="}, {"always", "auto", "never"}},
      {{"export", "--format", ""}, {"dmpstore", "efivarfs", "json"}},
      {{"salvage", "--format", "d"}, {"dmpstore"}},
      {{"get", "-g", "z"}, {"zero-fill-a", "zero-fill-b"}},
      {{"set", "X", "--hex", ""}, {}},
      {{"--wait", ""}, {}},
      // File names where the table says a file goes.
      {{"--image", "bo"}, {"board.img", "board.img.layout", "bolt.txt"}},
      {{"--image", "=", "bo"}, {"board.img", "board.img.layout", "bolt.txt"}},
      {{"get", "X", "-o", "d"}, {"data", "doc.txt"}},
      {{"set", "X", "--file", "sc"}, {"script.txt"}},
      {{"run", "sc"}, {"script.txt"}},
      {{"--image", "board.img", "sweep", "s"}, {"script.txt"}},
      {{"mount", "board.img", "d"}, {"data"}},
      {{"list", "T"}, {}},
      // Variable names, as Name-GUID, of the image the line names.
      {{"get", ""}, names},
      {{"delete", "Ti"}, {"Timeout-" + global}},
      {{"--image", "board.img", "get", ""}, {"OnBoard-" + global}},
      {{"--image=board.img", "delete", "O"}, {"OnBoard-" + global}},
      {{"--image", "=", "board.img", "get", "O"}, {"OnBoard-" + global}},
      {{"--image", "missing.img", "get", ""}, {}},
      // A layout file that does not fit the image: the run is refused.
      {{"--layout", "other.layout", "get", ""}, {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.Line) line += " " + word;
    EXPECT_EQ(c.Offered, Offered(c.Line)) << "varstore" << line;
  }
  // A name offered is one the tool takes, as it stands.
  for (const std::string& name : Offered({"get", ""})) {
    const ToolRun get = Run({"get", name});
    EXPECT_EQ(0, get.ExitCode) << name << ": " << get.Err;
  }
  // Asking lists, and never makes an image nor writes one.
  EXPECT_FALSE(Exists("missing.img"));
}

// An image another process holds (a mount, a long script) gives no names,
// and the completion does not wait on it for long.
TEST_F(CompletionTest, Completion_OfALockedImage_OffersNothing) {
  FormattedImage();
  ASSERT_EQ(0, Run({"set", "Timeout", "--hex", "0500"}).ExitCode);
  const int fd = open(ImagePath().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_EX));
  EXPECT_EQ(Words{}, Offered({"get", ""}));
  close(fd);
  EXPECT_EQ(Words{"Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8c"}, Offered({"get", ""}));
}

}  // namespace
}  // namespace tooltest
