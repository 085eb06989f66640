// The command table: one row a command, and everything about the commands is
// made from it: the parser's words, options and arguments, the usage text of
// --help and of each command's help, the man page source, the bash
// completion, the lists in error messages, what is read before the boot, the
// run function and the text form. The manual's other sections (the script
// language, the export formats, the image file, ...) are kept beside it in
// tools/cli/manual.cpp, which makes every text from both.
//
// Adding a command is one row in Commands() (command_table.cpp) and its run
// function (tools/commands/): the row names the word, the arguments, the
// usage, a summary and a longer description with examples, the options it
// takes (each an OptionSpec, shared between commands), what it reads before
// the boot (a PrepareFn, or nullptr), the run function, and optionally a text
// form (else PlainText prints its results).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/command_line.h"
#include "tools/formats/efivarfs.h"
#include "tools/render/render.h"
#include "tools/session/result.h"
#include "tools/formats/script.h"
#include "tools/session/session.h"
#include "tools/session/store_walk.h"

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

// What the completion offers for an option's value.
enum class ValueKind {
  Text,    // nothing: a number, a hex string, a name the user makes up
  File,    // a file name
  Choice,  // one of the words of Choices
  Guid,    // a GUID alias (KnownGuidAliases), or a GUID typed out
};

struct OptionSpec {
  const char* Name;       // "--guid"
  const char* Alias;      // "-g", or nullptr
  const char* ValueName;  // "GUID"; nullptr for a flag, which takes no value
  const char* Help;       // one line (or a few, broken by '\n') for --help and the man page
  // False with *error for a value it refuses.
  bool (*Apply)(const OptionUse& use, std::string* error);
  ValueKind Completes = ValueKind::Text;
  const char* Choices = nullptr;  // ValueKind::Choice: the words Apply takes, blank-separated
  // More than the line of Help, for the man page (in the markup of
  // tools/cli/manual.h), or nullptr.
  const char* Details = nullptr;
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

// The one positional argument a command may take. The completion offers
// what the kind says: variable names of the image for Name, file names for
// Path, a file and then a directory for ImageAndPath.
enum class ArgumentKind {
  None,
  Name,          // a variable's name, UTF-8, into Line.Name
  Pattern,       // none or a glob of variable names, into Line.Pattern
  Path,          // a file or directory (non-empty), into Line.Path
  ImageAndPath,  // the image (into Line.ImagePath), then a directory (into Line.Path)
};

// A command line and what it does, for the command's help and the man page.
struct Example {
  const char* Line;  // "varstore get BootOrder --decode"
  const char* What;  // "the boot order as efibootmgr shows it"
};

struct CommandSpec {
  const char* Word;
  ArgumentKind Argument;
  const char* Usage;    // "get NAME [-g GUID] [--raw | --utf16]"
  const char* Summary;  // what it does in a line or three (broken by '\n'), for --help
  // What it does in full, for `varstore help WORD` and the man page, in the
  // markup of tools/cli/manual.h.
  const char* Details;
  std::vector<Example> Examples;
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
// The text of `varstore help WORD` and `varstore WORD --help`: the usage, what
// the command does, its options and examples.
std::string CommandHelpText(const CommandSpec& command);
// The man page, as roff source.
std::string ManPageSource();
// "varstore 0.5.0\n", for --version.
std::string VersionText();
// The bash completion script: the commands, each one's options and
// arguments, the values of the options that have a few, file names where
// the table says a file goes, and the names of the image's variables.
std::string BashCompletion();

}  // namespace tool
