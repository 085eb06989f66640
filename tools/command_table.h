// The command table: one row a command, and everything about the commands is
// made from it: the parser's words, options and arguments, the usage text of
// --help, the man page source, the lists in error messages, what is read
// before the boot, the run function and the text form.
//
// Adding a command is one row in kCommands (command_table.cpp) and its run
// function (tools/commands/): the row names the word, the arguments, the
// options it takes (each an OptionSpec, shared between commands), what it
// reads before the boot (a PrepareFn, or nullptr), the run function, and
// optionally a text form (else PlainText prints its results).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/command_line.h"
#include "tools/efivarfs.h"
#include "tools/render.h"
#include "tools/result.h"
#include "tools/script.h"
#include "tools/session.h"
#include "tools/store_walk.h"

namespace tool {

// What an option's Apply sees: the command line being filled, the value
// (empty for a flag), and the spelling the user wrote, for messages.
struct OptionUse {
  CommandLine* Line;
  const std::string& Value;
  const std::string& Spelling;
  // Options given before this one (by Name), to refuse repeats and clashes.
  const std::vector<std::string>& Seen;
};

struct OptionSpec {
  const char* Name;       // "--guid"
  const char* Alias;      // "-g", or nullptr
  const char* ValueName;  // "GUID"; nullptr for a flag, which takes no value
  const char* Help;       // one line for --help and the man page
  // False with *error for a value it refuses.
  bool (*Apply)(const OptionUse& use, std::string* error);
};

// The options of the machine and the output, valid anywhere on the line.
const std::vector<OptionSpec>& GlobalOptions();

// What the command reads before the image is touched.
struct Inputs {
  std::vector<UINT8> SetData;                 // set: the value
  std::vector<EfivarfsFile> Imports;          // import: the files
  std::vector<SkippedEntry> Skipped;          // import: the entries of the directory that are no variable files
  std::optional<FlashGeometry> ImportLayout;  // import: the layout a JSON document names
  std::vector<ScriptOp> Script;               // run: the parsed script
};
// A failure to get the inputs: a bad value (exit 2) or an unreadable file (1).
struct InputError {
  int ExitCode = 1;
  std::string Message;
};
using PrepareFn = bool (*)(const CommandLine& line, Inputs* inputs, InputError* error);

// A command runs on a session whose start-up has happened.
struct CommandContext {
  Session& Live;  // the power-on the command runs in
  const CommandLine& Line;
  EFI_STATUS BootStatus;
  AreaPlacement Placement;
  std::vector<UINT8> FlashBefore;  // the flash as the start-up found it
  Inputs& In;
  // For a OneByOne command: takes each result as soon as it is made, so it is
  // shown before the next operation runs. Without it the command answers its
  // results at the end.
  std::function<void(Result&&)> Emit;
  // For a command that writes and runs long (mount): writes the flash as it
  // is now to the image, under the image's lock, before it answers. Empty
  // under --dry-run, where nothing reaches the image.
  std::function<bool(std::string* error)> Save;
};
using RunFn = CommandOutcome (*)(CommandContext& context);

// A command that reads the image's bytes without booting them (detect).
using OfflineFn = CommandOutcome (*)(const CommandLine& line, const std::vector<UINT8>& bytes);

// What a command does to the image file.
enum class ImageAccess {
  Reads,    // looks only: boots a private copy, never writes the image (a shared lock)
  Writes,   // writes the flash back; the image must exist (an exclusive lock)
  Creates,  // writes the flash back, creating a missing image (and its layout file)
  Makes,    // creates the image, which must not exist yet (init)
};

// The one positional argument a command may take.
enum class ArgumentKind {
  None,
  Name,          // a variable's name, UTF-8, into Line.Name
  Pattern,       // none or a glob of variable names, into Line.Pattern
  Path,          // a file or directory (non-empty), into Line.Path
  ImageAndPath,  // the image (into Line.ImagePath), then a directory (into Line.Path)
};

struct CommandSpec {
  const char* Word;
  ArgumentKind Argument;
  const char* Usage;    // "get NAME [-g GUID] [--raw | --utf16]"
  const char* Summary;  // what it does, for --help and the man page
  std::vector<const OptionSpec*> Options;
  PrepareFn Prepare;  // nullptr: nothing to read
  RunFn Run;
  TextForm Text;  // nullptr: PlainText
  // The command reports the start-up's status itself; otherwise a start-up
  // that failed is warned about on standard error in text.
  bool ReportsBoot = false;
  // Results are shown one by one (a script's lines), not as one text.
  bool OneByOne = false;
  ImageAccess Access = ImageAccess::Reads;
  OfflineFn Offline = nullptr;  // set: the command never boots (Run is then unused)
};

const std::vector<CommandSpec>& Commands();
const CommandSpec* FindCommand(const std::string& word);
// "list, get, set, ..." for messages.
std::string CommandWords();
// The text of --help.
std::string UsageText();
// The man page, as roff source.
std::string ManPageSource();
// "varstore 0.5.0\n", for --version.
std::string VersionText();
// The bash completion script: the commands, and each one's options.
std::string BashCompletion();

}  // namespace tool
