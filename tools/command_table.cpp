/*
 * Builds the varstore tool's command line from two tables, one of commands and one of global
 * options, and generates the help, bash completion and man page from the same rows. Each option
 * row carries an Apply handler that checks one OptionUse and stores the result in use.Line, or
 * writes a message to error and returns false. A command row points at the option rows it accepts
 * and at the functions that do its work. UsageText, BashCompletion and ManPageSource walk both
 * tables, so a new row reaches all three in table order. Handlers that refuse a second use depend
 * on use.Seen naming only the options before the current one.
 */
#include "tools/command_table.h"

#include <algorithm>
#include <cstdlib>

#include "tools/commands/commands.h"
#include "tools/status_names.h"
#include "tools/value_text.h"

namespace tool {
namespace {

// The result is always false, so a handler can set the message and leave in one statement: return
// Fail(...). error is written without a check and must point to a string.
bool Fail(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

// Callers ask by an option's main name ("--output", not "-o"), so this works only while Seen
// records main names whatever form was typed. The option being applied must not be in Seen yet, or
// its first use would count as a repeat.
bool Given(const OptionUse& use, const char* name) {
  return std::find(use.Seen.begin(), use.Seen.end(), name) != use.Seen.end();
}

// On an empty value *out keeps what it had. Any other text passes unchanged, including the "-"
// that some options document as standard input or output; its meaning is left to whoever opens the
// path.
bool NonEmpty(const OptionUse& use, std::string* out, const char* what, std::string* error) {
  if (use.Value.empty()) return Fail(error, use.Spelling + " needs " + what);
  *out = use.Value;
  return true;
}

// Puts the option's spelling before the reason ParseUnsigned gives, so the message says which of
// several sizes was wrong. No range or alignment is checked at this point.
bool Size(const OptionUse& use, uint64_t* value, std::string* error) {
  std::string why;
  if (!ParseUnsigned(use.Value, value, &why)) return Fail(error, use.Spelling + ": " + why);
  return true;
}

// ---- The options of the machine and the output.

bool ApplyImage(const OptionUse& u, std::string* e) { return NonEmpty(u, &u.Line->ImagePath, "a file name", e); }
bool ApplyLayout(const OptionUse& u, std::string* e) { return NonEmpty(u, &u.Line->LayoutFile, "a file name", e); }
// The assignment is also the result: storing true yields true, which reports success. The other
// plain switches work the same way, and repeating one changes nothing.
bool ApplyDryRun(const OptionUse& u, std::string*) { return u.Line->DryRun = true; }
bool ApplyForce(const OptionUse& u, std::string*) { return u.Line->Force = true; }
bool ApplyTrace(const OptionUse& u, std::string*) { return u.Line->Trace = true; }
// Accepts fractions: "1.5" stores 1.5. The bounds are inclusive, so both 0 and 86400 pass.
bool ApplyWait(const OptionUse& u, std::string* error) {
  char* end = nullptr;
  const double seconds = std::strtod(u.Value.c_str(), &end);
  // For an empty string strtod leaves end at the terminating 0, so only the empty() test catches
  // it. "5s" stops at the 's' and fails on *end. Writing !(seconds >= 0) instead of seconds < 0
  // also refuses "nan", for which every comparison is false; "inf" falls to the upper bound.
  if (u.Value.empty() || end == nullptr || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
    return Fail(error, u.Spelling + " \"" + u.Value + "\" is not a number of seconds (0 to 86400)");
  }
  u.Line->WaitSeconds = seconds;
  return true;
}
bool ApplyStrict(const OptionUse& u, std::string*) { return u.Line->Strict = true; }
// The conflict is tested both here and in ApplyVerbose, because options are applied one by one and
// only the later of the two can see the other. Giving -q twice is accepted.
bool ApplyQuiet(const OptionUse& u, std::string* error) {
  if (u.Line->Verbose) return Fail(error, "-q and -v do not go together");
  return u.Line->Quiet = true;
}
bool ApplyVerbose(const OptionUse& u, std::string* error) {
  if (u.Line->Quiet) return Fail(error, "-q and -v do not go together");
  return u.Line->Verbose = true;
}
bool ApplyJson(const OptionUse& u, std::string*) { return u.Line->Json = true; }
// These switches turn a setting off, so the assignment yields false and the ! turns that into the
// true that means success. Without it the option would be reported as failed, with no message.
bool ApplyNoMirror(const OptionUse& u, std::string*) { return !(u.Line->Platform.Mirror = false); }
bool ApplyNoPolicyProvider(const OptionUse& u, std::string*) { return !(u.Line->Platform.PolicyProvider = false); }
bool ApplyNoForwarding(const OptionUse& u, std::string*) { return !(u.Line->Platform.Forwarding = false); }

// Each use appends one entry, so the table keeps the order of the command line. The value is
// parsed before the table's size is tested, so a malformed entry is reported as malformed even
// when the table is full.
bool ApplyPolicy(const OptionUse& u, std::string* error) {
  PolicyChoice choice;
  if (!ParsePolicyChoice(u.Value, &choice, error)) return false;
  // Tested before push_back, so exactly MAX_POLICY_ENTRIES uses pass and the next one fails.
  if (u.Line->Platform.Policy.size() == MAX_POLICY_ENTRIES) {
    return Fail(error, "--policy is given more than " + std::to_string(MAX_POLICY_ENTRIES) +
                           " times: the policy table holds " + std::to_string(MAX_POLICY_ENTRIES) + " entries");
  }
  u.Line->Platform.Policy.push_back(choice);
  return true;
}

// "absent" empties the optional, which is different from any status, EFI_SUCCESS included. When
// the option is repeated, the last use wins.
bool ApplyResetHandler(const OptionUse& u, std::string* error) {
  if (u.Value == "absent") {
    // The condition below asks whether ParseStatus returned a status, not whether that status is
    // nonzero, so EFI_SUCCESS, whose value is 0, is accepted like the rest.
    u.Line->Platform.ResetHandlerAnswer.reset();
  } else if (std::optional<EFI_STATUS> status = ParseStatus(u.Value)) {
    u.Line->Platform.ResetHandlerAnswer = *status;
  } else {
    return Fail(error, "--reset-handler \"" + u.Value + "\" is neither absent nor a status such as EFI_SUCCESS");
  }
  return true;
}

bool ApplyDriver(const OptionUse& u, std::string* e) {
  return NonEmpty(u, &u.Line->Platform.DriverFile, "a file name", e);
}
// The Given flag records that the user chose the size, even when it equals the default:
// --flash-size 0x40000 still sets it. It is set before the value is parsed, so it says nothing
// about whether the number was valid. The four handlers that follow keep the same pairing of flag
// and value.
bool ApplyFlashSize(const OptionUse& u, std::string* e) {
  u.Line->Geometry.FlashSizeGiven = true;
  return Size(u, &u.Line->Geometry.FlashSize, e);
}
bool ApplyBlockSize(const OptionUse& u, std::string* e) {
  u.Line->Geometry.BlockSizeGiven = true;
  return Size(u, &u.Line->Geometry.BlockSize, e);
}
bool ApplyVariableOffset(const OptionUse& u, std::string* e) {
  u.Line->Geometry.VariableOffsetGiven = true;
  return Size(u, &u.Line->Geometry.VariableOffset, e);
}
bool ApplyVariableLength(const OptionUse& u, std::string* e) {
  u.Line->Geometry.VariableLengthGiven = true;
  return Size(u, &u.Line->Geometry.VariableLength, e);
}
bool ApplyBackupOffset(const OptionUse& u, std::string* e) {
  u.Line->Geometry.BackupOffsetGiven = true;
  return Size(u, &u.Line->Geometry.BackupOffset, e);
}

// ---- The options of commands.

bool ApplyGuid(const OptionUse& u, std::string* error) {
  u.Line->GuidGiven = true;
  return ParseGuid(u.Value, &u.Line->Guid, error);
}

// Parsing comes first, so a second --attrs with a bad value is reported for the value, and one
// with a good value has already replaced Attributes when the repeat is refused. A false result
// therefore does not mean that Line is unchanged.
bool ApplyAttrs(const OptionUse& u, std::string* error) {
  if (!ParseAttributes(u.Value, &u.Line->Attributes, error)) return false;
  if (Given(u, "--attrs")) return Fail(error, "--attrs is given twice");
  return true;
}

// Source doubles as the "already given" mark: it must start as DataSource::None, and any second
// source is refused, even the same option again. The text is stored as typed, so hex digits or a
// file name are not examined here; the set row names ReadSetValue as its input step.
bool ApplySource(const OptionUse& u, DataSource source, std::string* error) {
  if (u.Line->Source != DataSource::None) {
    return Fail(error, "set takes one of --hex, --string, --utf16 and --file, not two");
  }
  u.Line->Source = source;
  u.Line->SourceText = u.Value;
  return true;
}
bool ApplyHex(const OptionUse& u, std::string* e) { return ApplySource(u, DataSource::Hex, e); }
bool ApplyString(const OptionUse& u, std::string* e) { return ApplySource(u, DataSource::String, e); }
bool ApplyUtf16Value(const OptionUse& u, std::string* e) { return ApplySource(u, DataSource::Utf16, e); }
bool ApplyFile(const OptionUse& u, std::string* e) { return ApplySource(u, DataSource::File, e); }

// Asks Seen rather than Format, because --raw and -o both store GetFormat::Raw and the format
// alone cannot tell which was used. Repeating one option, as in --raw --raw, is refused too. A new
// output form of get must be added to this list, or it could be combined with the others.
bool ApplyFormat(const OptionUse& u, GetFormat format, std::string* error) {
  if (Given(u, "--raw") || Given(u, "--utf16") || Given(u, "--string") || Given(u, "--output") ||
      Given(u, "--decode")) {
    return Fail(error, "get takes one of --raw, --utf16, --string, --decode and -o: not two of them");
  }
  u.Line->Format = format;
  return true;
}
bool ApplyRaw(const OptionUse& u, std::string* e) { return ApplyFormat(u, GetFormat::Raw, e); }
bool ApplyUtf16Format(const OptionUse& u, std::string* e) { return ApplyFormat(u, GetFormat::Utf16, e); }
bool ApplyStringFormat(const OptionUse& u, std::string* e) { return ApplyFormat(u, GetFormat::String, e); }
bool ApplyDecode(const OptionUse& u, std::string* e) { return ApplyFormat(u, GetFormat::Decoded, e); }
bool ApplyOutput(const OptionUse& u, std::string* e) {
  // The format test runs first, and && skips the file name when it fails, so error holds the
  // message of the first problem only and OutputPath stays as it was.
  return ApplyFormat(u, GetFormat::Raw, e) && NonEmpty(u, &u.Line->OutputPath, "a file name", e);
}

bool ApplyAsFound(const OptionUse& u, std::string*) { return u.Line->AsFound = true; }
bool ApplyWriteLayout(const OptionUse& u, std::string*) { return u.Line->WriteLayout = true; }
bool ApplySvg(const OptionUse& u, std::string* e) { return NonEmpty(u, &u.Line->SvgPath, "a file name", e); }

// The message uses Spelling because the option has two long forms, --color and --colour. An
// unknown word leaves Colour unchanged.
bool ApplyColour(const OptionUse& u, std::string* error) {
  if (u.Value == "auto") u.Line->Colour = ColourChoice::Auto;
  else if (u.Value == "always") u.Line->Colour = ColourChoice::Always;
  else if (u.Value == "never") u.Line->Colour = ColourChoice::Never;
  else return Fail(error, u.Spelling + " \"" + u.Value + "\" is not auto, always or never");
  return true;
}

// These rows are shared by address: a command lists pointers to them, and UsageText merges entries
// only when the pointers are equal. kGuid and kListGuid have the same names and handler but
// separate rows, because list uses the GUID as a filter and needs other help text.
const OptionSpec kGuid{"--guid", "-g", "GUID", "the vendor GUID (default global)", ApplyGuid};
const OptionSpec kListGuid{"--guid", "-g", "GUID", "only the variables of this vendor GUID", ApplyGuid};
const OptionSpec kDecode{
    "--decode", nullptr, nullptr,
    "a boot manager's variable as efibootmgr -v shows it\n(load options, orders, BootNext, Timeout)", ApplyDecode};
const OptionSpec kAttrs{"--attrs", nullptr, "A", "nv,bs,rt,... or a number (default nv,bs,rt)", ApplyAttrs};
const OptionSpec kHex{"--hex", nullptr, "H", "the value as hex bytes (HEX*N repeats them)", ApplyHex};
const OptionSpec kString{"--string", nullptr, "S", "the value: the bytes of S", ApplyString};
// set and get both have --utf16 and --string, with different meanings. Here they take a value that
// becomes the data; kUtf16Format and kStringFormat take none and select how get prints. Which one
// applies depends on the row the command lists.
const OptionSpec kUtf16Value{"--utf16", nullptr, "S", "the value: S as UTF-16 with a terminating 0", ApplyUtf16Value};
const OptionSpec kFile{"--file", nullptr, "F", "the value: the bytes of file F (- for standard input)", ApplyFile};
const OptionSpec kRaw{"--raw", nullptr, nullptr, "the value's bytes as they are", ApplyRaw};
const OptionSpec kStringFormat{"--string", nullptr, nullptr, "the value as text, up to a 0 byte", ApplyStringFormat};
const OptionSpec kOutput{"--output", "-o", "FILE", "the value's bytes into FILE (- for standard output)", ApplyOutput};
const OptionSpec kUtf16Format{"--utf16", nullptr, nullptr, "the value as UTF-16 text", ApplyUtf16Format};
const OptionSpec kAsFound{"--as-found", nullptr, nullptr, "the flash as the start-up found it", ApplyAsFound};
const OptionSpec kWriteLayout{"--write-layout", nullptr, nullptr, "also write IMAGE.layout: later runs need no options",
                              ApplyWriteLayout};
const OptionSpec kSvg{"--svg", nullptr, "FILE", "also write the map as an SVG file (- for standard\noutput)", ApplySvg};
const OptionSpec kStrict{"--strict", nullptr, nullptr, "exit 3 when an operation answered an error status",
                         ApplyStrict};
// Checks the word only and stores it as text, so code that compares ExportFormat later must use
// these same three spellings. The row is shared by export and salvage; a format added here is
// accepted for both.
bool ApplyExportFormat(const OptionUse& u, std::string* error) {
  if (u.Value != "efivarfs" && u.Value != "dmpstore" && u.Value != "json") {
    return Fail(error, u.Spelling + " \"" + u.Value + "\" is not efivarfs, dmpstore or json");
  }
  u.Line->ExportFormat = u.Value;
  return true;
}
const OptionSpec kExportFormat{
    "--format", nullptr, "FORMAT",
    "efivarfs (files in DIR, the default), or dmpstore\nor json (one FILE; - for standard output)", ApplyExportFormat};
bool ApplyClean(const OptionUse& u, std::string*) { return u.Line->Clean = true; }
bool ApplySync(const OptionUse& u, std::string*) { return u.Line->Sync = true; }
const OptionSpec kClean{"--clean", nullptr, nullptr,
                        "also remove DIR's Name-guid files that are no\nvariable of the image", ApplyClean};
const OptionSpec kSync{"--sync", nullptr, nullptr, "also delete the variables the input does not hold", ApplySync};
bool ApplyForeground(const OptionUse& u, std::string*) { return u.Line->Foreground = true; }
bool ApplyRuntime(const OptionUse& u, std::string*) { return u.Line->Runtime = true; }
bool ApplyReadOnly(const OptionUse& u, std::string*) { return u.Line->ReadOnly = true; }
const OptionSpec kReadOnly{"--read-only", nullptr, nullptr,
                           "refuse every change (EROFS); the image is only\nread, under a shared lock", ApplyReadOnly};
const OptionSpec kForeground{"--foreground", "-f", nullptr, "serve in the foreground", ApplyForeground};
const OptionSpec kRuntime{"--runtime", nullptr, nullptr,
                          "the operating system's view: after ExitBootServices\nand SetVirtualAddressMap",
                          ApplyRuntime};
const OptionSpec kColour{"--color", "--colour", "WHEN", "colour in the terminal: auto, always or never", ApplyColour};

// Two columns: `left` at `indent`, `right` from `column` on (on the next line
// when `left` reaches it); each '\n' of `right` continues at `column`.
std::string Columns(const std::string& left, const std::string& right, size_t indent, size_t column) {
  std::string out = std::string(indent, ' ') + left;
  // Keeps at least two blanks between the columns. With indent 2 and column 36, a `left` of 32
  // characters makes 34 and still fits with two blanks; one of 33 moves `right` to the next line.
  // The test also keeps column - out.size() below from wrapping around.
  if (out.size() + 2 > column) {
    out += "\n" + std::string(column, ' ');
  } else {
    out += std::string(column - out.size(), ' ');
  }
  for (char c : right) {
    out += c;
    if (c == '\n') out += std::string(column, ' ');
  }
  return out + "\n";
}

std::string OptionText(const OptionSpec& option) {
  // Only a short alias is shown. "-o" has 'o' as its second character, giving "-o, --output FILE";
  // "--colour" has '-' there, so its row prints as "--color WHEN". The null test must come first,
  // since many rows have no alias.
  std::string text = option.Alias != nullptr && option.Alias[1] != '-' ? std::string(option.Alias) + ", " : "";
  text += option.Name;
  if (option.ValueName != nullptr) text += std::string(" ") + option.ValueName;
  return text;
}

// Roff needs its own escapes for '-' and '\'.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '-') out += "\\-";
    else if (c == '\\') out += "\\e";
    else if (c == '\n') out += ' ';
    else out += c;
  }
  return out;
}

const char kToolVersion[] = "0.5.0";

// A paragraph in lines of at most `width` characters, broken at blanks.
std::string Paragraph(const std::string& text, size_t width) {
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    // Steps over the blank. After the last word this lands past the end of the text, which ends
    // the loop.
    at = end + 1;
  }
  return out + line;
}

// The words --help and the man page share. Which commands never write comes
// from the table's Access column, so a new read-only row is named here
// without anyone remembering to.
std::string Description() {
  std::string booting, offline;
  size_t offlineCount = 0;
  for (const CommandSpec& command : Commands()) {
    // Commands with any other access are left out of both lists, as the text says that the named
    // ones never write the image.
    if (command.Access != ImageAccess::Reads) continue;
    // A row with an Offline function goes into its own list, because the sentence about booting a
    // private copy is not true of it. In the present table that is detect.
    std::string& list = command.Offline != nullptr ? offline : booting;
    list += (list.empty() ? "" : ", ") + std::string(command.Word);
    offlineCount += command.Offline != nullptr ? 1 : 0;
  }
  std::string text =
      "Boots the variable driver on a raw flash image (the bytes of the whole flash window), runs one command "
      "through the runtime services, and, for a command that changes variables, writes the flash back to the "
      "image. Commands that only look (" +
      booting +
      ") boot a private copy and never write the image; when their start-up changed the flash, standard error "
      "says so (varstore repair keeps the change).";
  // Singular and plural need separate sentences, and with no offline command neither is added. One
  // command gives "The command detect reads its file and boots nothing."
  if (offlineCount == 1) text += " The command " + offline + " reads its file and boots nothing.";
  if (offlineCount > 1) text += " The commands " + offline + " read their files and boot nothing.";
  text +=
      " A missing image is made only by init or by a command that writes; its layout is kept beside it in "
      "IMAGE.layout. A writer holds an exclusive lock on the image, a reader a shared one. An output file "
      "(get -o, map --svg, export --format) is written to what its path names, through links, into FIFOs and "
      "devices; - is standard output, and the report then goes to standard error.";
  return Paragraph(text, 80);
}

// How NAME names a variable: the words --help and the man page share.
const char kNamesText[] =
    "NAME may carry its GUID: Name-GUID as efivarfs names the variable's file (the\n"
    "GUID is the last 36 characters, so a name may hold '-'), or efivar's GUID-Name;\n"
    "a word that has both forms is read as Name-GUID. Such a NAME takes no -g. A get\n"
    "or delete that finds nothing names the variables of that name under other GUIDs.";

// The line breaks are set by hand for --help, which prints them as they stand. The man page passes
// the same text through Roff, which turns them into blanks so that roff fills the lines itself.
// Neither text constant ends in a newline; the users add it.
const char kExitStatusText[] =
    "0 when the command did what it was asked; 1 when a file (image, layout,\n"
    "script, data, directory) is unusable or the image is in use; 2 for a bad\n"
    "command line; 3 when a service answered an error status for the work asked\n"
    "(run only with --strict: its statuses are its results), or when a sweep's\n"
    "cut left a state the sequence never has there; 4 when check or\n"
    "repair finds that the start-up lost a variable, or when a command that\n"
    "writes refused to write back a start-up that lost one (the image is left\n"
    "as it was; --force writes it); 130 and 143 when SIGINT or\n"
    "SIGTERM ended the run (the image is then left as it was, unless standard\n"
    "error says it was written). On an error the image is left exactly as it was.";

}  // namespace

const std::vector<OptionSpec>& GlobalOptions() {
  // The columns are name, alias, value name, help and handler; a null value name marks a switch,
  // whose handler ignores Value. Help lines are broken by hand to fit beside the option column.
  // --help and --version have no row: UsageText and BashCompletion add them by hand. The vector is
  // built on the first call and lives until the program ends, so references into it stay valid.
  static const std::vector<OptionSpec> options = {
      {"--image", nullptr, "FILE", "the flash image (default varstore.img)", ApplyImage},
      {"--layout", nullptr, "FILE", "the image's layout (default IMAGE.layout)", ApplyLayout},
      {"--dry-run", nullptr, nullptr, "run the command but write nothing to the image", ApplyDryRun},
      {"--force", nullptr, nullptr,
       "write the image back even when its start-up lost\nvariables (else a command that writes refuses, exit 4)",
       ApplyForce},
      {"--wait", nullptr, "SECONDS", "wait for another varstore's lock (default 10)", ApplyWait},
      {"--quiet", "-q", nullptr, "print only errors (and the --json objects)", ApplyQuiet},
      {"--verbose", "-v", nullptr, "also tell the image, its layout and the start-up", ApplyVerbose},
      {"--json", nullptr, nullptr, "one JSON object a line, each with \"op\" and \"status\"", ApplyJson},
      {"--trace", nullptr, nullptr,
       "each flash operation: its number (as power-cut N counts\nfrom the start-up's end), kind, area, offset, "
       "length\n(standard error; with --json objects \"op\":\"flash\")",
       ApplyTrace},
      {"--no-mirror", nullptr, nullptr, "no FlashMirror announced to the driver", ApplyNoMirror},
      {"--policy", nullptr, "GUID:FLAGS",
       "a policy table entry (up to 3); FLAGS a number or\n"
       "deny-nv-write,deny-runtime-read,read-once,deny-when-locked",
       ApplyPolicy},
      {"--no-policy-provider", nullptr, nullptr, "no policy provider installed", ApplyNoPolicyProvider},
      {"--no-forwarding", nullptr, nullptr, "no forwarding provider installed", ApplyNoForwarding},
      {"--reset-handler", nullptr, "absent|STATUS", "the store-reset handler's answer (default EFI_SUCCESS)",
       ApplyResetHandler},
      {"--driver", nullptr, "FILE", "boot this varstore.efi through the loader", ApplyDriver},
      {"--flash-size", nullptr, "N", "bytes of the flash window (default 0x40000)", ApplyFlashSize},
      {"--block-size", nullptr, "N", "bytes of a flash block (default 0x1000)", ApplyBlockSize},
      {"--variable-offset", nullptr, "N", "MainStore's offset in the image (default 0x48)", ApplyVariableOffset},
      {"--variable-length", nullptr, "N", "bytes of MainStore and of BackupArea (default 0xFFB8)", ApplyVariableLength},
      {"--backup-offset", nullptr, "N",
       "the backup area's flash-map offset (default 0x10000;\n"
       "at a page boundary the area begins 72 bytes later)",
       ApplyBackupOffset},
  };
  return options;
}

// A table, one row per command, not a function doing several jobs: its length
// is the number of commands.
// NOLINTNEXTLINE(readability-function-size)
const std::vector<CommandSpec>& Commands() {
  // Rows are filled by position, so one that sets ImageAccess must also spell out the two flags
  // before it, ReportsBoot and OneByOne, even when both are false. A row that stops earlier takes
  // the defaults of CommandSpec, and Description reads the resulting Access to say which commands
  // never write. A null function means that the command has no such step: init and mount have no
  // text form, and detect has only an Offline function to run. Row order is the order of the help,
  // the man page and the completion.
  static const std::vector<CommandSpec> commands = {
      {"list",
       ArgumentKind::Pattern,
       "list [PATTERN] [-g GUID]",
       "every variable: name, GUID, attributes, size; only\nnames matching the glob PATTERN ('Boot*'); with -v\n"
       "the boot manager's variables decoded, as get --decode",
       {&kListGuid},
       nullptr,
       ListCommand,
       ListText},
      {"get",
       ArgumentKind::Name,
       "get NAME [-g GUID] [--raw | --utf16 | --string | --decode | -o FILE]",
       "a variable's value (a hex dump by default)",
       {&kGuid, &kRaw, &kUtf16Format, &kStringFormat, &kDecode, &kOutput},
       nullptr,
       GetCommand,
       GetText},
      {"set",
       ArgumentKind::Name,
       "set NAME [-g GUID] [--attrs A] (--hex H | --string S | --utf16 S | --file F)",
       "writes a variable (attributes nv,bs,rt by\ndefault; --utf16 stores the text with its 0)",
       {&kGuid, &kAttrs, &kHex, &kString, &kUtf16Value, &kFile},
       ReadSetValue,
       SetCommand,
       SetText,
       false,
       false,
       ImageAccess::Creates},
      {"delete",
       ArgumentKind::Name,
       "delete NAME [-g GUID]",
       "deletes a variable",
       {&kGuid},
       nullptr,
       DeleteCommand,
       DeleteText,
       false,
       false,
       ImageAccess::Creates},
      {"dump",
       ArgumentKind::None,
       "dump [--as-found]",
       "both flash areas and the volatile store,\nrecord by record",
       {&kAsFound},
       nullptr,
       DumpCommand,
       DumpTextForm},
      {"map",
       ArgumentKind::None,
       "map [--svg FILE] [--color WHEN] [--as-found]",
       "a picture of the two flash areas",
       {&kSvg, &kColour, &kAsFound},
       nullptr,
       MapCommand,
       MapText},
      {"info",
       ArgumentKind::None,
       "info",
       "the space report: each store's live, dead and\nfree bytes, QueryVariableInfo, bytes per GUID",
       {},
       nullptr,
       InfoCommand,
       InfoText},
      {"check",
       ArgumentKind::None,
       "check",
       "what the start-up found and would repair\n(the image is not written)",
       {},
       nullptr,
       CheckCommand,
       CheckTextForm,
       /*ReportsBoot=*/true},
      {"repair",
       ArgumentKind::None,
       "repair [--force]",
       "writes the start-up's repairs back (one that lost\nvariables only with --force); reports as check",
       {},
       nullptr,
       RepairCommand,
       CheckTextForm,
       /*ReportsBoot=*/true,
       false,
       ImageAccess::Writes},
      {"salvage",
       ArgumentKind::Path,
       "salvage DIR | salvage --format dmpstore|json FILE",
       "the variables MainStore's records still hold,\nread as found (a damaged header too), exported\nas "
       "export does, for import into a new image",
       {&kExportFormat},
       CheckSalvageInput,
       SalvageCommand,
       SalvageText},
      {"init",
       ArgumentKind::None,
       "init [area options]",
       "creates a formatted image and its IMAGE.layout",
       {},
       nullptr,
       InitCommand,
       nullptr,
       false,
       false,
       ImageAccess::Makes},
      {"detect",
       ArgumentKind::Path,
       "detect IMAGE [--write-layout]",
       "the volumes and stores an image (any size) holds,\nand the area options that fit them",
       {&kWriteLayout},
       nullptr,
       nullptr,
       DetectText,
       false,
       false,
       ImageAccess::Reads,
       DetectCommand},
      {"export",
       ArgumentKind::Path,
       "export DIR [--clean] | export --format dmpstore|json FILE",
       "every variable as efivarfs files Name-guid,\na dmpstore save file or a JSON document",
       {&kExportFormat, &kClean},
       CheckExportInput,
       ExportCommand,
       ExportText},
      {"import",
       ArgumentKind::Path,
       "import DIR | import FILE [--sync]",
       "sets every Name-guid file of DIR, or every\nvariable of a dmpstore or JSON FILE (- for\nstandard input)",
       {&kSync},
       ReadImportInput,
       ImportCommand,
       ImportText,
       false,
       false,
       ImageAccess::Creates},
      {"run",
       ArgumentKind::Path,
       "run SCRIPT [--strict]",
       "runs a script (- for standard input)",
       {&kStrict},
       ReadScriptInput,
       RunCommand,
       ScriptText,
       /*ReportsBoot=*/true,
       /*OneByOne=*/true,
       ImageAccess::Creates},
      {"sweep",
       ArgumentKind::Path,
       "sweep SCRIPT",
       "cuts the power in each flash operation of a script\n(untorn and torn), reboots, and tells whether the\n"
       "variables hold the state before or after the line cut,\nor something else (exit 3); the image is not written",
       {},
       ReadSweepScript,
       SweepCommand,
       SweepText,
       /*ReportsBoot=*/true},
      {"mount",
       ArgumentKind::ImageAndPath,
       "mount IMAGE DIR [-f] [--runtime] [--read-only]",
       "serves the image at DIR as efivarfs until\nfusermount3 -u DIR, SIGINT or SIGTERM (a DIR that\nis a mount point "
       "already is refused)",
       {&kForeground, &kRuntime, &kReadOnly},
       CheckMountInput,
       MountCommand,
       nullptr,
       false,
       false,
       ImageAccess::Writes},
  };
  return commands;
}

// Only the exact, case-sensitive word matches; abbreviations do not. Returns null for an unknown
// word, which the caller must test. A found pointer leads into the static table and stays valid,
// so it need not be copied or freed.
const CommandSpec* FindCommand(const std::string& word) {
  for (const CommandSpec& command : Commands()) {
    if (word == command.Word) return &command;
  }
  return nullptr;
}

std::string CommandWords() {
  std::string words;
  for (const CommandSpec& command : Commands()) words += (words.empty() ? "" : ", ") + std::string(command.Word);
  return words;
}

// The command list has its second column at 36, the option lists at 27. Longer usages, such as
// that of get, push their summary to the next line through Columns.
std::string UsageText() {
  std::string out = std::string("usage: varstore [OPTIONS] COMMAND ...\n\n") + Description() + "\n\nCommands:\n";
  for (const CommandSpec& command : Commands()) out += Columns(command.Usage, command.Summary, 2, 36);
  out += "\nOptions of the commands (after the command's word):\n";
  // Each option once, with the commands that take it.
  std::vector<std::pair<const OptionSpec*, std::string>> options;
  for (const CommandSpec& command : Commands()) {
    for (const OptionSpec* option : command.Options) {
      // Compares addresses, not names. kExportFormat, listed by salvage and export, becomes one
      // entry ending in "(salvage, export)", while the two --utf16 rows remain separate entries
      // with their own help. A vector with a linear search keeps the order of first appearance,
      // which a map keyed by pointer would lose.
      auto same = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.first == option; });
      if (same == options.end()) options.push_back({option, command.Word});
      else same->second += std::string(", ") + command.Word;
    }
  }
  for (const auto& [option, words] : options) {
    // The command words are joined to the help before Columns runs, so they follow its last line
    // and are indented with it.
    out += Columns(OptionText(*option), std::string(option->Help) + " (" + words + ")", 2, 27);
  }
  out += "\nOptions:\n";
  for (const OptionSpec& option : GlobalOptions()) out += Columns(OptionText(option), option.Help, 2, 27);
  out += Columns("-h, --help", "this text", 2, 27);
  out += Columns("--version", "the tool's version", 2, 27);
  // Line breaks inside the raw strings are printed as they are, so the indentation of these source
  // lines must not be changed to match the code around them.
  out += R"(
GUIDs are registry format (8BE4DF61-93CA-11D2-AA0D-00E098032B8C) or an alias:
global (the default), forwarded, reset-trigger, zero-fill-a, zero-fill-b.
)" + std::string(kNamesText) +
         R"(

Exit status: )" +
         std::string(kExitStatusText) + "\n";
  return out;
}

std::string VersionText() { return std::string("varstore ") + kToolVersion + "\n"; }

// Collects three pieces of shell text: the command words, the global options, and one case branch
// per command, such as the line `check) own="" ;;` for a command without options. Unlike
// OptionText it offers every alias, so --colour can be completed as well.
std::string BashCompletion() {
  std::string words, globals, cases;
  for (const CommandSpec& command : Commands()) {
    words += std::string(words.empty() ? "" : " ") + command.Word;
    std::string own;
    for (const OptionSpec* option : command.Options) {
      own += std::string(own.empty() ? "" : " ") + option->Name;
      if (option->Alias != nullptr) own += std::string(" ") + option->Alias;
    }
    // Words and option names go into double quotes in the script without escaping, so table
    // entries must not contain quotes, '$' or blanks.
    cases += std::string("    ") + command.Word + ") own=\"" + own + "\" ;;\n";
  }
  for (const OptionSpec& option : GlobalOptions()) {
    globals += std::string(globals.empty() ? "" : " ") + option.Name;
    if (option.Alias != nullptr) globals += std::string(" ") + option.Alias;
  }
  globals += " --help --version";
  // The loop stops before the word under the cursor and takes the first earlier word that is a
  // command; the blanks around both sides of the match make it compare whole words. In "varstore
  // --image x.img get --r", command becomes get and own its options, so --raw is offered. A word
  // starting with '-' completes to options, any other to a command while none was found, and to
  // file names after that.
  return "# bash completion for varstore, made from its command table\n"
         "_varstore() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} command= own= i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case \" " +
         words +
         " \" in *\" ${COMP_WORDS[i]} \"*) command=${COMP_WORDS[i]}; break ;; esac\n"
         "  done\n"
         "  case $command in\n" +
         cases +
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"" +
         globals +
         " $own\" -- \"$cur\"))\n"
         "  elif [[ -z $command ]]; then\n"
         "    COMPREPLY=($(compgen -W \"" +
         words +
         "\" -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -F _varstore varstore\n";
}

// The literals here already contain roff escapes such as "\\-" and "\\fI", so only text from the
// tables and shared constants goes through Roff; escaping a literal again would print its
// backslashes.
std::string ManPageSource() {
  std::string out =
      ".TH VARSTORE 1\n.SH NAME\nvarstore \\- boot the variable driver on a raw flash image\n"
      ".SH SYNOPSIS\n.B varstore\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR ...\n"
      ".SH DESCRIPTION\n" +
      Roff(Description()) + "\n.SH COMMANDS\n";
  for (const CommandSpec& command : Commands()) {
    // .TP takes the next line as the tag and what follows as the body, which works because Roff
    // leaves no line breaks in the usage. The full stop is added here, so summaries and option
    // help in the tables end without one.
    out += ".TP\n.B " + Roff(command.Usage) + "\n" + Roff(command.Summary) + ".\n";
    for (const OptionSpec* option : command.Options) {
      // .RS and .RE indent the option under its command and must stay paired, or everything after
      // it would drift to the right. Options are repeated under each command that takes them, not
      // merged as in UsageText.
      out += ".RS\n.TP\n.B " + Roff(OptionText(*option)) + "\n" + Roff(option->Help) + ".\n.RE\n";
    }
  }
  out += ".SH OPTIONS\n";
  for (const OptionSpec& option : GlobalOptions()) {
    out += ".TP\n.B " + Roff(OptionText(option)) + "\n" + Roff(option.Help) + ".\n";
  }
  out += ".SH VARIABLE NAMES\n" + Roff(kNamesText) + "\n";
  out += ".SH EXIT STATUS\n" + Roff(kExitStatusText) + "\n";
  return out;
}

}  // namespace tool
