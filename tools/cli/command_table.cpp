#include "tools/cli/command_table.h"

#include <algorithm>
#include <cstdlib>

#include "tools/commands/commands.h"
#include "tools/text/status_names.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

bool Fail(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

bool Given(const OptionUse& use, const char* name) {
  return std::find(use.Seen.begin(), use.Seen.end(), name) != use.Seen.end();
}

bool NonEmpty(const OptionUse& use, std::string* out, const char* what, std::string* error) {
  if (use.Value.empty()) return Fail(error, use.Spelling + " needs " + what);
  *out = use.Value;
  return true;
}

bool Size(const OptionUse& use, uint64_t* value, std::string* error) {
  std::string why;
  if (!ParseUnsigned(use.Value, value, &why)) return Fail(error, use.Spelling + ": " + why);
  return true;
}

// ---- The options of the machine and the output.

bool ApplyImage(const OptionUse& u, std::string* e) { return NonEmpty(u, &u.Line->ImagePath, "a file name", e); }
bool ApplyLayout(const OptionUse& u, std::string* e) { return NonEmpty(u, &u.Line->LayoutFile, "a file name", e); }
bool ApplyDryRun(const OptionUse& u, std::string*) { return u.Line->DryRun = true; }
bool ApplyForce(const OptionUse& u, std::string*) { return u.Line->Force = true; }
bool ApplyTrace(const OptionUse& u, std::string*) { return u.Line->Trace = true; }
bool ApplyWait(const OptionUse& u, std::string* error) {
  char* end = nullptr;
  const double seconds = std::strtod(u.Value.c_str(), &end);
  if (u.Value.empty() || end == nullptr || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
    return Fail(error, u.Spelling + " \"" + u.Value + "\" is not a number of seconds (0 to 86400)");
  }
  u.Line->WaitSeconds = seconds;
  return true;
}
bool ApplyStrict(const OptionUse& u, std::string*) { return u.Line->Strict = true; }
bool ApplySweepReplay(const OptionUse& u, std::string*) { return u.Line->SweepReplay = true; }
bool ApplyQuiet(const OptionUse& u, std::string* error) {
  if (u.Line->Verbose) return Fail(error, "-q and -v do not go together");
  return u.Line->Quiet = true;
}
bool ApplyVerbose(const OptionUse& u, std::string* error) {
  if (u.Line->Quiet) return Fail(error, "-q and -v do not go together");
  return u.Line->Verbose = true;
}
bool ApplyJson(const OptionUse& u, std::string*) { return u.Line->Json = true; }
bool ApplyNoMirror(const OptionUse& u, std::string*) { return !(u.Line->Platform.Mirror = false); }
bool ApplyNoPolicyProvider(const OptionUse& u, std::string*) { return !(u.Line->Platform.PolicyProvider = false); }
bool ApplyNoForwarding(const OptionUse& u, std::string*) { return !(u.Line->Platform.Forwarding = false); }

bool ApplyPolicy(const OptionUse& u, std::string* error) {
  PolicyChoice choice;
  if (!ParsePolicyChoice(u.Value, &choice, error)) return false;
  if (u.Line->Platform.Policy.size() == MAX_POLICY_ENTRIES) {
    return Fail(error, "--policy is given more than " + std::to_string(MAX_POLICY_ENTRIES) +
                           " times: the policy table holds " + std::to_string(MAX_POLICY_ENTRIES) + " entries");
  }
  u.Line->Platform.Policy.push_back(choice);
  return true;
}

bool ApplyResetHandler(const OptionUse& u, std::string* error) {
  if (u.Value == "absent") {
    u.Line->Platform.ResetHandlerAnswer.reset();
  } else if (std::optional<EFI_STATUS> status = ParseStatus(u.Value)) {
    u.Line->Platform.ResetHandlerAnswer = *status;
  } else {
    return Fail(error, "--reset-handler \"" + u.Value + "\" is neither absent nor a status such as EFI_SUCCESS");
  }
  return true;
}

bool ApplySecureBoot(const OptionUse& u, std::string* e) {
  return ParseSecureBootChoice(u.Value, &u.Line->Platform.SecureBoot, e);
}

bool ApplyDriver(const OptionUse& u, std::string* e) {
  return NonEmpty(u, &u.Line->Platform.DriverFile, "a file name", e);
}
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

bool ApplyAttrs(const OptionUse& u, std::string* error) {
  if (!ParseAttributes(u.Value, &u.Line->Attributes, error)) return false;
  if (Given(u, "--attrs")) return Fail(error, "--attrs is given twice");
  return true;
}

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
  return ApplyFormat(u, GetFormat::Raw, e) && NonEmpty(u, &u.Line->OutputPath, "a file name", e);
}

bool ApplyAsFound(const OptionUse& u, std::string*) { return u.Line->AsFound = true; }
bool ApplyWriteLayout(const OptionUse& u, std::string*) { return u.Line->WriteLayout = true; }
bool ApplySvg(const OptionUse& u, std::string* e) { return NonEmpty(u, &u.Line->SvgPath, "a file name", e); }

bool ApplyColour(const OptionUse& u, std::string* error) {
  if (u.Value == "auto") u.Line->Colour = ColourChoice::Auto;
  else if (u.Value == "always") u.Line->Colour = ColourChoice::Always;
  else if (u.Value == "never") u.Line->Colour = ColourChoice::Never;
  else return Fail(error, u.Spelling + " \"" + u.Value + "\" is not auto, always or never");
  return true;
}

const OptionSpec kGuid{"--guid", "-g", "GUID", "the vendor GUID (default global)", ApplyGuid, ValueKind::Guid};
const OptionSpec kListGuid{"--guid",  "-g",           "GUID", "only the variables of this vendor GUID",
                           ApplyGuid, ValueKind::Guid};
const OptionSpec kDecode{
    "--decode", nullptr, nullptr,
    "a boot manager's variable as efibootmgr -v shows it\n(load options, orders, BootNext, Timeout)", ApplyDecode};
const OptionSpec kAttrs{"--attrs", nullptr, "A", "nv,bs,rt,... or a number (default nv,bs,rt)", ApplyAttrs};
const OptionSpec kHex{"--hex", nullptr, "H", "the value as hex bytes (HEX*N repeats them)", ApplyHex};
const OptionSpec kString{"--string", nullptr, "S", "the value: the bytes of S", ApplyString};
const OptionSpec kUtf16Value{"--utf16", nullptr, "S", "the value: S as UTF-16 with a terminating 0", ApplyUtf16Value};
const OptionSpec kFile{"--file",  nullptr,        "F", "the value: the bytes of file F (- for standard input)",
                       ApplyFile, ValueKind::File};
const OptionSpec kRaw{"--raw", nullptr, nullptr, "the value's bytes as they are", ApplyRaw};
const OptionSpec kStringFormat{"--string", nullptr, nullptr, "the value as text, up to a 0 byte", ApplyStringFormat};
const OptionSpec kOutput{"--output",  "-o",           "FILE", "the value's bytes into FILE (- for standard output)",
                         ApplyOutput, ValueKind::File};
const OptionSpec kUtf16Format{"--utf16", nullptr, nullptr, "the value as UTF-16 text", ApplyUtf16Format};
const OptionSpec kAsFound{"--as-found", nullptr, nullptr, "the flash as the start-up found it", ApplyAsFound};
const OptionSpec kWriteLayout{"--write-layout", nullptr, nullptr, "also write IMAGE.layout: later runs need no options",
                              ApplyWriteLayout};
const OptionSpec kSvg{"--svg",  nullptr,        "FILE", "also write the map as an SVG file (- for standard\noutput)",
                      ApplySvg, ValueKind::File};
const OptionSpec kStrict{"--strict", nullptr, nullptr, "exit 3 when an operation answered an error status",
                         ApplyStrict};
const OptionSpec kSweepReplay{
    "--replay",
    nullptr,
    nullptr,
    "run the script again from its start up to each cut\n(slower; the same cuts and outcomes)",
    ApplySweepReplay,
    ValueKind::Text,
    nullptr,
    "Without it each cut's flash is built from the operations of the run without a cut (the flash before "
    "the operation, then the operation torn) and a flash state already judged is not booted again. With it "
    "every cut runs the script from the start-up again, the power failing in operation N, and the rest of the "
    "line cut runs with the flash powered off, as `power-cut N` does: only then would a violation in that rest "
    "show. The cuts and their outcomes are the same either way."};
bool ApplyExportFormat(const OptionUse& u, std::string* error) {
  if (u.Value != "efivarfs" && u.Value != "dmpstore" && u.Value != "json") {
    return Fail(error, u.Spelling + " \"" + u.Value + "\" is not efivarfs, dmpstore or json");
  }
  u.Line->ExportFormat = u.Value;
  return true;
}
const OptionSpec kExportFormat{
    "--format",
    nullptr,
    "FORMAT",
    "efivarfs (files in DIR, the default), or dmpstore\nor json (one FILE; - for standard output)",
    ApplyExportFormat,
    ValueKind::Choice,
    "efivarfs dmpstore json"};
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
const OptionSpec kColour{
    "--color",         "--colour",         "WHEN", "colour in the terminal: auto, always or never", ApplyColour,
    ValueKind::Choice, "auto always never"};

const char kToolVersion[] = "0.5.0";

}  // namespace

const std::vector<OptionSpec>& GlobalOptions() {
  static const std::vector<OptionSpec> options = {
      {"--image", nullptr, "FILE", "the flash image (default varstore.img)", ApplyImage, ValueKind::File},
      {"--layout", nullptr, "FILE", "the image's layout (default IMAGE.layout)", ApplyLayout, ValueKind::File, nullptr,
       "The layout file is described under FILES."},
      {"--dry-run", nullptr, nullptr, "run the command but write nothing to the image", ApplyDryRun, ValueKind::Text,
       nullptr,
       "Nor beside it. The note on standard error names what changed the flash: the start-up, the command, or both."},
      {"--force", nullptr, nullptr,
       "write the image back even when its start-up lost\nvariables (else a command that writes refuses, exit 4)",
       ApplyForce, ValueKind::Text, nullptr, "See THE IMAGE FILE; `salvage` saves the records that still stand first."},
      {"--wait", nullptr, "SECONDS", "wait for another varstore's lock (default 10)", ApplyWait, ValueKind::Text,
       nullptr,
       "From 0 to 86400; a run still locked out when the wait ends fails (exit 1), naming the process that holds the "
       "lock."},
      {"--quiet", "-q", nullptr, "print only errors (and the --json objects)", ApplyQuiet},
      {"--verbose", "-v", nullptr, "also tell the image, its layout and the start-up", ApplyVerbose, ValueKind::Text,
       nullptr,
       "On standard error: the image, its layout and the start-up's status. With `list`, each boot manager's variable "
       "decoded under its line."},
      {"--json", nullptr, nullptr, "one JSON object a line, each with \"op\" and \"status\"", ApplyJson,
       ValueKind::Text, nullptr, "See OUTPUT."},
      {"--trace", nullptr, nullptr,
       "each flash operation: its number (as power-cut N counts\nfrom the start-up's end), kind, area, offset, "
       "length\n(standard error; with --json objects \"op\":\"flash\")",
       ApplyTrace, ValueKind::Text, nullptr, "See TRACING."},
      {"--no-mirror", nullptr, nullptr, "no FlashMirror announced to the driver", ApplyNoMirror},
      {"--policy", nullptr, "GUID:FLAGS",
       "a policy table entry (up to 3); FLAGS a number or\n"
       "deny-nv-write,deny-runtime-read,read-once,deny-when-locked",
       ApplyPolicy, ValueKind::Text, nullptr,
       "One policy-table entry for the vendor GUID; up to three, FLAGS a number or the names joined by commas."},
      {"--no-policy-provider", nullptr, nullptr, "no policy provider installed", ApplyNoPolicyProvider},
      {"--no-forwarding", nullptr, nullptr, "no forwarding provider installed", ApplyNoForwarding, ValueKind::Text,
       nullptr,
       "Otherwise the forwarding provider keeps the variables of the forwarded vendor for the boot, like a plain "
       "store, never in the image."},
      {"--reset-handler", nullptr, "absent|STATUS", "the store-reset handler's answer (default EFI_SUCCESS)",
       ApplyResetHandler},
      {"--secure-boot", nullptr, "SETTING",
       "the platform's Secure Boot: enforced, not-enforced or\nabsent (the default)", ApplySecureBoot,
       ValueKind::Choice, "enforced not-enforced absent",
       "The setting the platform hands the driver. `enforced`: the key databases are checked and `SecureBoot` "
       "reads 1 once PK is enrolled; `not-enforced`: they are checked all the same, but `SecureBoot` reads 0; "
       "`absent`: a platform without Secure Boot, whose driver publishes no mode variables, takes PK, KEK, db "
       "and dbx for ordinary variables and answers an authenticated write `EFI_UNSUPPORTED` (what is stored "
       "authenticated stays protected). `absent` is the default, so that listings, exports and mounts hold no mode "
       "variables unless asked for. See SECURE BOOT."},
      {"--driver", nullptr, "FILE", "boot this varstore.efi through the loader", ApplyDriver, ValueKind::File, nullptr,
       "Instead of the driver linked into the tool. An image that faults (a corrupted file) ends the run with \"the "
       "driver image faulted at RVA 0x...\", exit status 1, the image unchanged."},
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
  static const std::vector<CommandSpec> commands = {
      {"list",
       ArgumentKind::Pattern,
       "list [PATTERN] [-g GUID]",
       "every variable: name, GUID, attributes, size; only\nnames matching the glob PATTERN ('Boot*'); with -v\n"
       "the boot manager's variables decoded, as get --decode",
       "Every variable, one a line: GUID, attributes, size, name; then their count. Only the names the glob "
       "PATTERN matches (`'Boot*'`) and, with `-g`, of that GUID (in `--json` too). With `-v` each boot "
       "manager's variable is decoded under its line, as `get --decode` shows it (see BOOT MANAGER VARIABLES).",
       {{"varstore list", "every variable of varstore.img"},
        {"varstore -v list 'Boot*'", "the boot entries, each decoded as efibootmgr -v shows it"},
        {"varstore --json list -g 12345678-1234-1234-1234-123456789abc", "one vendor's variables, as JSON"}},
       {&kListGuid},
       nullptr,
       ListCommand,
       ListText},
      {"get",
       ArgumentKind::Name,
       "get NAME [-g GUID] [--raw | --utf16 | --string | --decode | -o FILE]",
       "a variable's value (a hex dump by default)",
       "A hex dump with its attributes; with `--raw` the bytes as they are, `--utf16` UTF-16 text, `--string` "
       "text up to a 0 byte, `--decode` the boot manager's variable decoded (see BOOT MANAGER VARIABLES), `-o` "
       "its bytes into FILE. Messages never go into `--raw` or `-o` output. A get that finds nothing names the "
       "variables of that name under other GUIDs (`elsewhere` in JSON).",
       {{"varstore get Timeout", "the global Timeout as a hex dump"},
        {"varstore get BootOrder --decode", "the boot order as efibootmgr shows it"},
        {"varstore get Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c --decode",
         "a boot entry named as efivarfs names its file"},
        {"varstore get MyVar -g 12345678-1234-1234-1234-123456789abc -o value.bin", "a value's bytes into a file"}},
       {&kGuid, &kRaw, &kUtf16Format, &kStringFormat, &kDecode, &kOutput},
       nullptr,
       GetCommand,
       GetText},
      {"set",
       ArgumentKind::Name,
       "set NAME [-g GUID] [--attrs A] (--hex H | --string S | --utf16 S | --file F)",
       "writes a variable (attributes nv,bs,rt by\ndefault; --utf16 stores the text with its 0)",
       "Attributes are `nv,bs,rt` unless `--attrs` gives others (letters or a number, see VARIABLE NAMES AND "
       "VALUES). `--hex` takes hex bytes (apart too: `'12 34'`, `12:34`; `HEX*N` repeats them), `--string` "
       "stores the bytes of S, `--utf16` its UTF-16 characters and a terminating 0, `--file` the bytes of F "
       "(`-` for standard input; a file larger than 16 MiB is refused by its size before it is read).\n"
       "\n"
       "An empty value or attributes 0, which `SetVariable` takes for a delete, are refused (`delete` "
       "deletes). An `EFI_INVALID_PARAMETER` says why when the request shows it (an empty name, `rt` without "
       "`bs`, name and data over the largest variable, with the data this name leaves, or no firmware volume "
       "holding MainStore), also as `why` under `--json`. A set without `nv`, or of the forwarded vendor, "
       "answers `EFI_SUCCESS` and warns that the variable is gone when the command ends. A missing image is "
       "made, with the area options given, and its layout file beside it.",
       {{"varstore set BootNext --hex 0100", "boot entry 0001 at the next boot"},
        {"varstore set Lang --string eng --attrs nv,bs,rt", "a text value"},
        {"varstore set Blob -g 12345678-1234-1234-1234-123456789abc --file blob.bin", "a vendor's value from a file"}},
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
       "A delete that finds nothing names the variables of that name under other GUIDs (`elsewhere` in JSON) "
       "and exits 3.",
       {{"varstore delete BootNext", "the global BootNext"},
        {"varstore delete 8be4df61-93ca-11d2-aa0d-00e098032b8c-Boot0003", "a boot entry named as efivar names it"}},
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
       "Each record with its offset in the area and in the image, length, state by name, attributes, size, "
       "GUID and name; the headers field by field; the append point and the free space behind it. `--as-found` "
       "shows the flash as the start-up found it instead of as it left it. With `--json`, one object for each area.",
       {{"varstore dump --as-found", "the records exactly as the image holds them, before the start-up's work"}},
       {&kAsFound},
       nullptr,
       DumpCommand,
       DumpTextForm},
      {"map",
       ArgumentKind::None,
       "map [--svg FILE] [--color WHEN] [--as-found]",
       "a picture of the two flash areas",
       "Header, live, in-deletion, retired and unfinished records and free space by colour in the terminal, "
       "each row headed by its offset in the area and in the image. `--svg` also draws it as an SVG file whose "
       "shapes name their records and places; no record is drawn narrower than 4 pixels (in-deletion hatched, "
       "unfinished outlined), and titles are broken to stay in the picture. `--color auto`, the default, "
       "colours only a terminal, and not when NO_COLOR is set. With `--json`, one object for each area.",
       {{"varstore map --svg board.svg", "the picture in the terminal and as board.svg"},
        {"varstore map --color never | less", "the picture without colour"}},
       {&kSvg, &kColour, &kAsFound},
       nullptr,
       MapCommand,
       MapText},
      {"info",
       ArgumentKind::None,
       "info",
       "the space report: each store's live, dead and\nfree bytes, QueryVariableInfo, bytes per GUID;\n"
       "the Secure Boot mode and keys",
       "For each store its size, header, live and dead bytes (what a reclaim frees) and free bytes; "
       "`QueryVariableInfo` before and after `ExitBootServices` (non-volatile and volatile) with the largest "
       "variable that fits now (the limit counts the name, UTF-16 with its 0, with the data: the text says the "
       "data a name of N characters may have); the bytes and count of live variables per vendor GUID; the "
       "platform's Secure Boot mode and what PK, KEK, db and dbx hold (see SECURE BOOT).",
       {{"varstore info", "how full the stores are"}},
       {},
       nullptr,
       InfoCommand,
       InfoText},
      {"check",
       ArgumentKind::None,
       "check",
       "what the start-up found and would repair\n(the image is not written)",
       "What the start-up found (damaged or erased headers, an old version, an unfinished rewrite, duplicate "
       "live copies, the reset trigger, an invalidated store, written free space, low space), the flash work it "
       "did in each area, each area's append point (`MainStore+0x008D (image 0x000D5)`), and the variables it "
       "kept, changed, lost or brought back. Exit status 4 when the start-up lost a variable.",
       {{"varstore --image board.img check", "what the start-up finds in a dumped flash part"}},
       {},
       nullptr,
       CheckCommand,
       CheckTextForm,
       /*ReportsBoot=*/true},
      {"repair",
       ArgumentKind::None,
       "repair [--force]",
       "writes the start-up's repairs back (one that lost\nvariables only with --force); reports as check",
       "Boots, writes the start-up's work back to the image, and reports what `check` reports. A start-up that "
       "lost variables is written only with `--force` (exit 4 otherwise, the image as it was).",
       {{"varstore repair", "keep what the start-up mended"}},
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
       "The records are read from the image as found, a damaged header too, with the current-copy rule, and "
       "written as `export` writes them (see EXPORT FORMATS), for `import` into a new image; each variable is "
       "told with its place (`MainStore+0x0010 (image 0x00058)`). A reset trigger is left out. The image is "
       "never written.",
       {{"varstore --image board.img salvage --format json saved.json", "the records behind a damaged header"},
        {"varstore --image new.img import saved.json", "... into a new image"}},
       {&kExportFormat},
       CheckSalvageInput,
       SalvageCommand,
       SalvageText},
      {"init",
       ArgumentKind::None,
       "init [area options]",
       "creates a formatted image and its IMAGE.layout",
       "A new image, formatted by a first start-up, on the layout the area options give (see DEFAULT LAYOUT), "
       "and its layout file. An image that exists already is refused.",
       {{"varstore --image big.img --flash-size 0x100000 --block-size 0x10000 init", "a 1 MiB part of 64 KiB blocks"}},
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
       "The firmware volumes (offset, length, block map) and store headers (`$VSS`, their Size and records) of "
       "a file of any size, which store is the variable area and which the backup, and the area options that "
       "match them (`--flash-size` among them; pasted, they are all a run needs). `--write-layout` keeps them "
       "in IMAGE.layout beside it, so later runs need none (an existing one that says otherwise is kept, exit "
       "1). A file shorter than its volume header says is reported truncated. It boots nothing.",
       {{"varstore detect board.img --write-layout", "learn a dumped part's layout and keep it"}},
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
       "The three formats are described under EXPORT FORMATS. Into a directory, export writes only `Name-guid` "
       "files (a symbolic link in a file's place is replaced, never followed), leaves every other file alone, "
       "and warns about `Name-guid` files that are no variable of the image, which `--clean` removes. It counts "
       "what happened: exported, skipped, failed, stale.",
       {{"varstore export vars", "files as /sys/firmware/efi/efivars holds them"},
        {"varstore export --format dmpstore - > vars.dmp", "a save file for the UEFI Shell's dmpstore -l"}},
       {&kExportFormat, &kClean},
       CheckExportInput,
       ExportCommand,
       ExportText},
      {"import",
       ArgumentKind::Path,
       "import DIR | import FILE [--sync]",
       "sets every Name-guid file of DIR, or every\nvariable of a dmpstore or JSON FILE (- for\nstandard input)",
       "What FILE is, a JSON document or a save file, is told by its content (see EXPORT FORMATS). A volatile "
       "variable is set for this power-on only and a warning says so, as of one of the forwarded vendor. "
       "`--sync` also deletes the variables the input does not hold. It counts what happened: imported, "
       "volatile, forwarded, failed, skipped, deleted; some failed: exit 3.",
       {{"varstore --image board.img import /sys/firmware/efi/efivars", "a running Linux's variables"},
        {"varstore import saved.json --sync", "the image holds what the document holds, no more"}},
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
       "A scripted scenario of runtime services, reboots, power cuts and flash errors, in the language under "
       "SCRIPTS. A script's statuses are its results: only with `--strict` does an operation that answered an "
       "error make the exit status 3.",
       {{"varstore run - <<<'set Timeout global nv,bs,rt 0500'", "one SetVariable"},
        {"varstore --json run update.script", "each line's status as a JSON object"}},
       {&kStrict},
       ReadScriptInput,
       RunCommand,
       ScriptText,
       /*ReportsBoot=*/true,
       /*OneByOne=*/true,
       ImageAccess::Creates},
      {"sweep",
       ArgumentKind::Path,
       "sweep SCRIPT [--replay]",
       "cuts the power in each flash operation of a script\n(untorn and torn), reboots, and tells whether the\n"
       "variables hold the state before or after the line cut,\nor something else (exit 3); the image is not written",
       "Described under SWEEPING POWER CUTS: the script (as `run` takes it, without `power-cut` or "
       "`device-error` lines) is run once, then the power is cut in each of its flash operations.",
       {{"varstore sweep update.script", "does the update survive a power loss at any point"},
        {"varstore sweep --replay update.script", "the same, each cut replaying the script"}},
       {&kSweepReplay},
       ReadSweepScript,
       SweepCommand,
       SweepText,
       /*ReportsBoot=*/true},
      {"mount",
       ArgumentKind::ImageAndPath,
       "mount IMAGE DIR [-f] [--runtime] [--read-only]",
       "serves the image at DIR as efivarfs until\nfusermount3 -u DIR, SIGINT or SIGTERM (a DIR that\nis a mount point "
       "already is refused)",
       "A live efivarfs (FUSE 3) of the image, described under THE IMAGE AS EFIVARFS: every change is in the "
       "image before the system call returns.",
       {{"varstore mount board.img /mnt/vars", "returns once the mount is ready"},
        {"EFIVARFS_PATH=/mnt/vars/ efibootmgr -v", "efibootmgr reads the mount"},
        {"fusermount3 -u /mnt/vars", "the end of the mount"}},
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

std::string VersionText() { return std::string("varstore ") + kToolVersion + "\n"; }

}  // namespace tool
