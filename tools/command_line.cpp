#include "tools/command_line.h"

#include <functional>

#include "tools/status_names.h"
#include "tools/value_text.h"

namespace tool {
namespace {

struct CommandInfo {
  const char* Word;
  CommandKind Kind;
  size_t Positionals;  // exactly this many
  const char* Usage;
};

constexpr CommandInfo kCommands[] = {
    {"list", CommandKind::List, 0, "list"},
    {"get", CommandKind::Get, 1, "get NAME [-g GUID] [--raw | --utf16]"},
    {"set", CommandKind::Set, 1, "set NAME [-g GUID] [--attrs nv,bs,rt | 0x7] (--hex H | --string S | --utf16 S | --file F)"},
    {"delete", CommandKind::Delete, 1, "delete NAME [-g GUID]"},
    {"dump", CommandKind::Dump, 0, "dump [--as-found]"},
    {"map", CommandKind::Map, 0, "map [--svg FILE] [--color auto|always|never] [--as-found]"},
    {"check", CommandKind::Check, 0, "check"},
    {"export", CommandKind::Export, 1, "export DIR"},
    {"import", CommandKind::Import, 1, "import DIR"},
    {"run", CommandKind::Run, 1, "run SCRIPT (or - for standard input)"},
};

// Answers false so that a caller can store its message and leave in one return; error must not be
// null.
bool Fail(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

bool Size(const std::string& option, const std::string& text, uint64_t* value, std::string* error) {
  std::string why;
  if (!ParseUnsigned(text, value, &why)) return Fail(error, option + ": " + why);
  return true;
}

}  // namespace

std::string UsageText() {
  return R"(usage: varstore [OPTIONS] COMMAND ...

Boots the variable driver on a raw flash image (the bytes of the whole flash
window), runs one command through the runtime services, and writes the flash
back to the image. A missing image is created erased; the first boot formats it.

Commands:
  list                              every variable: name, GUID, attributes, size
  get NAME [-g GUID] [--raw | --utf16]
                                    a variable's value (a hex dump by default)
  set NAME [-g GUID] [--attrs A] (--hex H | --string S | --utf16 S | --file F)
                                    writes a variable (attributes nv,bs,rt by
                                    default; --utf16 stores the text with its 0)
  delete NAME [-g GUID]             deletes a variable
  dump [--as-found]                 both flash areas and the volatile store,
                                    record by record
  map [--svg FILE] [--color WHEN] [--as-found]
                                    a picture of the two flash areas
  check                             what the start-up found and repaired
  export DIR                        every variable as efivarfs files Name-guid
  import DIR                        sets every Name-guid file of DIR
  run SCRIPT                        runs a script (- for standard input)

Options:
  --image FILE             the flash image (default varstore.img)
  --json                   one JSON object a line (list, get, set, delete,
                           dump, map, check, export, import, run)
  --no-mirror              no FlashMirror announced to the driver
  --policy GUID:FLAGS      a policy table entry (up to 3); FLAGS a number or
                           deny-nv-write,deny-runtime-read,read-once,deny-when-locked
  --no-policy-provider     no policy provider installed
  --no-forwarding          no forwarding provider installed
  --reset-handler absent|STATUS
                           the store-reset handler's answer (default EFI_SUCCESS)
  --driver FILE            boot this varstore.efi through the loader
  --flash-size N           bytes of the flash window (default 0x40000)
  --block-size N           bytes of a flash block (default 0x1000)
  --variable-offset N      MainStore's offset in the image (default 0x48)
  --variable-length N      bytes of MainStore and of BackupArea (default 0xFFB8)
  --backup-offset N        the backup area's flash-map offset (default 0x10000;
                           at a page boundary the area begins 72 bytes later)
  -h, --help               this text

GUIDs are registry format (8BE4DF61-93CA-11D2-AA0D-00E098032B8C) or an alias:
global (the default), forwarded, reset-trigger, zero-fill-a, zero-fill-b.

Exit status: 0 when the command ran (whatever statuses the services answered),
1 when a file (image, script, data, directory) is unusable, 2 for a bad command
line. On an error the image is left exactly as it was.
)";
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLine* line, std::string* error) {
  line->Guid = DEFAULT_VENDOR_GUID;
  const CommandInfo* command = nullptr;
  std::vector<std::string> positionals;
  bool optionsEnded = false;
  bool attributesGiven = false;
  bool formatGiven = false;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    if (!optionsEnded && arg.compare(0, 2, "--") == 0 && arg.size() > 2) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    // The option's value: after '=' or the next argument.
    auto value = [&](std::string* out) {
      if (inlineValue) {
        *out = *inlineValue;
        return true;
      }
      if (i + 1 >= args.size()) return Fail(error, arg + " needs a value");
      *out = args[++i];
      return true;
    };
    auto noValue = [&]() {
      if (inlineValue) return Fail(error, arg + " takes no value");
      return true;
    };
    auto commandOption = [&](std::initializer_list<CommandKind> kinds) {
      if (command == nullptr) return Fail(error, arg + " belongs to a command and must come after it");
      for (CommandKind kind : kinds) {
        if (command->Kind == kind) return true;
      }
      return Fail(error, arg + " is not an option of " + command->Word);
    };

    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      if (command == nullptr) {
        for (const CommandInfo& candidate : kCommands) {
          if (arg == candidate.Word) command = &candidate;
        }
        if (command == nullptr) {
          if (arg == "help") return ParseOutcome::Help;
          Fail(error, "unknown command \"" + arg + "\" (list, get, set, delete, dump, map, check, export, import, run)");
          return ParseOutcome::Error;
        }
        line->Command = command->Kind;
        line->CommandWord = command->Word;
      } else {
        positionals.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return ParseOutcome::Help;

    std::string text;
    bool ok = true;
    // ---- Machine and output options, anywhere.
    if (arg == "--image") {
      ok = value(&line->ImagePath);
      if (ok && line->ImagePath.empty()) ok = Fail(error, "--image needs a file name");
    } else if (arg == "--json") {
      ok = noValue();
      line->Json = true;
    } else if (arg == "--no-mirror") {
      ok = noValue();
      line->Platform.Mirror = false;
    } else if (arg == "--no-policy-provider") {
      ok = noValue();
      line->Platform.PolicyProvider = false;
    } else if (arg == "--no-forwarding") {
      ok = noValue();
      line->Platform.Forwarding = false;
    } else if (arg == "--policy") {
      PolicyChoice choice;
      ok = value(&text) && ParsePolicyChoice(text, &choice, error);
      if (ok && line->Platform.Policy.size() == MAX_POLICY_ENTRIES) {
        ok = Fail(error, "--policy is given more than " + std::to_string(MAX_POLICY_ENTRIES) +
                             " times: the policy table holds " + std::to_string(MAX_POLICY_ENTRIES) + " entries");
      }
      if (ok) line->Platform.Policy.push_back(choice);
    } else if (arg == "--reset-handler") {
      ok = value(&text);
      if (ok) {
        if (text == "absent") {
          line->Platform.ResetHandlerAnswer.reset();
        } else if (std::optional<EFI_STATUS> status = ParseStatus(text)) {
          line->Platform.ResetHandlerAnswer = *status;
        } else {
          ok = Fail(error, "--reset-handler \"" + text + "\" is neither absent nor a status such as EFI_SUCCESS");
        }
      }
    } else if (arg == "--driver") {
      ok = value(&line->Platform.DriverFile);
      if (ok && line->Platform.DriverFile.empty()) ok = Fail(error, "--driver needs a file name");
    } else if (arg == "--flash-size") {
      ok = value(&text) && Size(arg, text, &line->Geometry.FlashSize, error);
    } else if (arg == "--block-size") {
      ok = value(&text) && Size(arg, text, &line->Geometry.BlockSize, error);
      line->Geometry.BlockSizeGiven = true;
    } else if (arg == "--variable-offset") {
      ok = value(&text) && Size(arg, text, &line->Geometry.VariableOffset, error);
    } else if (arg == "--variable-length") {
      ok = value(&text) && Size(arg, text, &line->Geometry.VariableLength, error);
    } else if (arg == "--backup-offset") {
      ok = value(&text) && Size(arg, text, &line->Geometry.BackupOffset, error);
    // ---- Command options.
    } else if (arg == "-g" || arg == "--guid") {
      ok = commandOption({CommandKind::Get, CommandKind::Set, CommandKind::Delete}) && value(&text) &&
           ParseGuid(text, &line->Guid, error);
    } else if (arg == "--attrs") {
      ok = commandOption({CommandKind::Set}) && value(&text) && ParseAttributes(text, &line->Attributes, error);
      if (ok && attributesGiven) ok = Fail(error, "--attrs is given twice");
      attributesGiven = true;
    } else if ((arg == "--hex" || arg == "--string" || arg == "--file" || arg == "--utf16") && command != nullptr &&
               command->Kind == CommandKind::Set) {
      if (line->Source != DataSource::None) {
        ok = Fail(error, "set takes one of --hex, --string, --utf16 and --file, not two");
      } else {
        ok = value(&line->SourceText);
        line->Source = arg == "--hex" ? DataSource::Hex
                       : arg == "--string" ? DataSource::String
                       : arg == "--utf16" ? DataSource::Utf16
                                          : DataSource::File;
      }
    } else if (arg == "--raw" || arg == "--utf16") {
      ok = commandOption({CommandKind::Get}) && noValue();
      if (ok && formatGiven) ok = Fail(error, "get takes one of --raw and --utf16, not both");
      formatGiven = true;
      line->Format = arg == "--raw" ? GetFormat::Raw : GetFormat::Utf16;
    } else if (arg == "--as-found") {
      ok = commandOption({CommandKind::Dump, CommandKind::Map}) && noValue();
      line->AsFound = true;
    } else if (arg == "--svg") {
      ok = commandOption({CommandKind::Map}) && value(&line->SvgPath);
      if (ok && line->SvgPath.empty()) ok = Fail(error, "--svg needs a file name");
    } else if (arg == "--color" || arg == "--colour") {
      ok = commandOption({CommandKind::Map}) && value(&text);
      if (ok) {
        if (text == "auto") line->Colour = ColourChoice::Auto;
        else if (text == "always") line->Colour = ColourChoice::Always;
        else if (text == "never") line->Colour = ColourChoice::Never;
        else ok = Fail(error, arg + " \"" + text + "\" is not auto, always or never");
      }
    } else {
      ok = Fail(error, "unknown option " + arg + (command == nullptr ? std::string() : " for " + std::string(command->Word)));
    }
    if (!ok) return ParseOutcome::Error;
  }

  if (command == nullptr) {
    Fail(error, "no command given (list, get, set, delete, dump, map, check, export, import, run)");
    return ParseOutcome::Error;
  }
  if (positionals.size() != command->Positionals) {
    Fail(error, std::string(command->Word) + " takes " + std::to_string(command->Positionals) + " argument(s), not " +
                    std::to_string(positionals.size()) + ": " + command->Usage);
    return ParseOutcome::Error;
  }
  switch (command->Kind) {
    case CommandKind::Get:
    case CommandKind::Set:
    case CommandKind::Delete: {
      line->NameText = positionals[0];
      std::string why;
      if (!Utf8ToUtf16(positionals[0], &line->Name, &why)) {
        Fail(error, "NAME: " + why);
        return ParseOutcome::Error;
      }
      if (command->Kind == CommandKind::Set && line->Source == DataSource::None) {
        Fail(error, std::string("set needs the value: ") + command->Usage);
        return ParseOutcome::Error;
      }
      break;
    }
    case CommandKind::Export:
    case CommandKind::Import:
    case CommandKind::Run:
      line->Path = positionals[0];
      if (line->Path.empty()) {
        Fail(error, std::string(command->Word) + " needs a non-empty path");
        return ParseOutcome::Error;
      }
      break;
    default:
      break;
  }
  const std::string problem = line->Geometry.Validate();
  if (!problem.empty()) {
    Fail(error, problem);
    return ParseOutcome::Error;
  }
  return ParseOutcome::Ready;
}

}  // namespace tool
