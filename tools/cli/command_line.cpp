#include "tools/cli/command_line.h"

#include <algorithm>
#include <optional>

#include "tools/cli/command_table.h"
#include "tools/text/concat.h"
#include "tools/image/image_file.h"
#include "tools/image/image_layout.h"
#include "tools/text/value_text.h"
#include "tools/formats/variable_names.h"

namespace tool {
namespace {

bool Fail(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

bool Matches(const OptionSpec& option, const std::string& arg) {
  return arg == option.Name || (option.Alias != nullptr && arg == option.Alias);
}

const OptionSpec* FindGlobalOption(const std::string& arg) {
  for (const OptionSpec& option : GlobalOptions()) {
    if (Matches(option, arg)) return &option;
  }
  return nullptr;
}

const OptionSpec* FindCommandOption(const CommandSpec& command, const std::string& arg) {
  for (const OptionSpec* option : command.Options) {
    if (Matches(*option, arg)) return option;
  }
  return nullptr;
}

bool IsOptionOfSomeCommand(const std::string& arg) {
  for (const CommandSpec& command : Commands()) {
    if (FindCommandOption(command, arg) != nullptr) return true;
  }
  return false;
}

// The reading of one command line, argument by argument.
class Parser {
 public:
  Parser(const std::vector<std::string>& args, CommandLine* line, std::string* error)
      : args_(args), line_(line), error_(error) {}

  ParseOutcome Parse() {
    for (at_ = 0; at_ < args_.size(); ++at_) {
      const std::string& arg = args_[at_];
      if (optionsEnded_ || arg.empty() || arg[0] != '-' || arg == "-") {
        if (std::optional<ParseOutcome> end = Word(arg)) return *end;
        continue;
      }
      if (arg == "--") {
        optionsEnded_ = true;
        continue;
      }
      if (arg == "-h" || arg == "--help") return ParseOutcome::Help;
      if (arg == "--version") return ParseOutcome::Version;
      if (!Option(arg)) return ParseOutcome::Error;
    }
    return Finish() ? ParseOutcome::Ready : ParseOutcome::Error;
  }

 private:
  // The command's word, then its positional arguments.
  std::optional<ParseOutcome> Word(const std::string& arg) {
    if (line_->Command != nullptr) {
      positionals_.push_back(arg);
      return std::nullopt;
    }
    line_->Command = FindCommand(arg);
    if (line_->Command != nullptr) return std::nullopt;
    if (arg == "help") return HelpTopic();
    Fail(error_, "unknown command \"" + arg + "\" (" + CommandWords() + ")");
    return ParseOutcome::Error;
  }

  // `help [COMMAND]`: the usage, or the command's own help (Command set).
  ParseOutcome HelpTopic() {
    if (at_ + 1 >= args_.size()) return ParseOutcome::Help;
    if (at_ + 2 < args_.size()) {
      Fail(error_, "help takes at most one command, not " + std::to_string(args_.size() - at_ - 1) + " words");
      return ParseOutcome::Error;
    }
    const std::string& topic = args_[at_ + 1];
    line_->Command = FindCommand(topic);
    if (line_->Command != nullptr) return ParseOutcome::Help;
    Fail(error_, "help: unknown command \"" + topic + "\" (" + CommandWords() + ")");
    return ParseOutcome::Error;
  }

  // An option, its value after '=' or in the next argument.
  bool Option(const std::string& written) {
    std::string arg = written;
    std::optional<std::string> inlineValue;
    if (arg.compare(0, 2, "--") == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    const OptionSpec* option = Lookup(arg);
    if (option == nullptr) return false;
    std::string value;
    if (option->ValueName == nullptr) {
      if (inlineValue) return Fail(error_, arg + " takes no value");
    } else if (inlineValue) {
      value = *inlineValue;
    } else if (at_ + 1 >= args_.size()) {
      return Fail(error_, arg + " needs a value");
    } else {
      value = args_[++at_];
    }
    const OptionUse use{line_, value, arg, seen_};
    if (!option->Apply(use, error_)) return false;
    seen_.push_back(option->Name);
    return true;
  }

  // The option `arg` names where it stands: an option of the machine or the
  // output anywhere, one of the command only after it.
  const OptionSpec* Lookup(const std::string& arg) {
    if (const OptionSpec* global = FindGlobalOption(arg)) return global;
    const CommandSpec* command = line_->Command;
    if (command != nullptr) {
      if (const OptionSpec* own = FindCommandOption(*command, arg)) return own;
    }
    if (IsOptionOfSomeCommand(arg)) {
      if (command == nullptr) Fail(error_, arg + " belongs to a command and must come after it");
      else Fail(error_, arg + " is not an option of " + command->Word);
      return nullptr;
    }
    Fail(error_, "unknown option " + arg + (command == nullptr ? std::string() : " for " + std::string(command->Word)));
    return nullptr;
  }

  // The command's argument, and what can only be judged once the whole line is read.
  bool Finish() {
    const CommandSpec* command = line_->Command;
    if (command == nullptr) return Fail(error_, "no command given (" + CommandWords() + ")");
    const size_t wanted = command->Argument == ArgumentKind::None           ? 0
                          : command->Argument == ArgumentKind::ImageAndPath ? 2
                                                                            : 1;
    if (command->Argument == ArgumentKind::Pattern && positionals_.size() > 1) {
      return Fail(error_, std::string(command->Word) + " takes at most 1 argument, not " +
                              std::to_string(positionals_.size()) + ": " + command->Usage);
    }
    if (command->Argument != ArgumentKind::Pattern && positionals_.size() != wanted) {
      return Fail(error_, std::string(command->Word) + " takes " + std::to_string(wanted) + " argument(s), not " +
                              std::to_string(positionals_.size()) + ": " + command->Usage);
    }
    if (command->Argument == ArgumentKind::Name) {
      if (!ReadName(positionals_[0])) return false;
    } else if (command->Argument == ArgumentKind::Pattern) {
      if (!positionals_.empty()) line_->Pattern = positionals_[0];
    } else if (command->Argument == ArgumentKind::Path) {
      line_->Path = positionals_[0];
      if (line_->Path.empty()) return Fail(error_, std::string(command->Word) + " needs a non-empty path");
    } else if (command->Argument == ArgumentKind::ImageAndPath) {
      if (positionals_[0].empty() || positionals_[1].empty()) {
        return Fail(error_, std::string(command->Word) + " needs a non-empty image and directory");
      }
      line_->ImagePath = positionals_[0];
      line_->Path = positionals_[1];
    }
    // The geometry is judged once the image's layout file has had its say.
    return OutputsSpareTheImage();
  }

  // The variable a NAME argument names: Name-GUID, GUID-Name or the name
  // itself (tools/formats/variable_names.h), under -g's GUID for the last.
  bool ReadName(const std::string& text) {
    const std::vector<NameReading> readings = NameReadings(text);
    if (readings.empty()) {
      std::string why;
      Utf8ToUtf16(text, &line_->Name, &why);
      return Fail(error_, "NAME: " + why);
    }
    const NameReading& chosen = readings.front();
    line_->Name = chosen.Name;
    line_->NameText = text;
    if (chosen.Form == NameForm::Plain) return true;
    if (line_->GuidGiven) {
      return Fail(error_, "\"" + text + "\" names its GUID already (" +
                              (chosen.Form == NameForm::NameGuid ? "Name-GUID" : "GUID-Name") +
                              "); -g is one GUID too many (a variable whose own name has such a form is named "
                              "Name-GUID in full: \"" +
                              text + "-" + FormatGuidLower(line_->Guid) + "\")");
    }
    line_->Guid = chosen.Guid;
    return true;
  }

  // A file the command writes its answer into (map --svg, get -o, an export
  // file) that is the image or its layout file would replace the very bytes
  // the command was asked to read: refused before anything is touched.
  bool OutputsSpareTheImage() {
    const std::string layout = line_->LayoutFile.empty() ? LayoutFilePath(line_->ImagePath) : line_->LayoutFile;
    // export and salvage write one file under --format dmpstore or json.
    const std::string word = line_->Command->Word;
    const bool oneFile = (word == "export" || word == "salvage") && line_->ExportFormat != "efivarfs";
    const std::string formatOption = word + " --format";
    const std::pair<const char*, std::string> outputs[] = {
        {"--svg", line_->SvgPath},
        {"-o", line_->OutputPath},
        {formatOption.c_str(), oneFile ? line_->Path : std::string()},
    };
    for (const auto& [option, path] : outputs) {
      if (path.empty()) continue;
      for (const auto& [what, file] : {std::pair<const char*, std::string>{"the image", line_->ImagePath},
                                       std::pair<const char*, std::string>{"the image's layout file", layout}}) {
        if (SameName(path, file)) {
          return Fail(error_, Concat(option, " ", path, " is ", what, " (", file,
                                     "): writing it would destroy what is read; name another file"));
        }
      }
    }
    return true;
  }

  // The same name, or two names of one file (a link).
  static bool SameName(const std::string& a, const std::string& b) { return a == b || SameFile(a, b); }

  const std::vector<std::string>& args_;
  CommandLine* line_;
  std::string* error_;
  size_t at_ = 0;
  bool optionsEnded_ = false;
  std::vector<std::string> positionals_;
  std::vector<std::string> seen_;
};

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLine* line, std::string* error) {
  line->Guid = DEFAULT_VENDOR_GUID;
  return Parser(args, line, error).Parse();
}

}  // namespace tool
