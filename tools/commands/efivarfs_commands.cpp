// export and import: variables to and from files in Linux's efivarfs format,
// the UEFI Shell's dmpstore save files, or one JSON document.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <cstdio>

#include "tools/commands/commands.h"
#include "tools/text/concat.h"
#include "tools/text/hex_format.h"
#include "tools/formats/efivarfs.h"
#include "tools/image/image_file.h"
#include "tools/image/output_file.h"
#include "tools/formats/save_files.h"
#include "tools/text/secure_boot_text.h"
#include "tools/text/status_names.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

std::string InputName(const std::string& path) { return path == "-" ? "standard input" : path; }

// Takes the JSON form of a name that NameValue put into an entry and turns it back for display, so
// the text functions need nothing but the result's Fields.
std::string Quoted(const Json& name) { return "\"" + DisplayName(NameFromValue(name)) + "\""; }

// Both "attributes" and "size" must be in the entry. Import entries have them in every case,
// export entries only when the variable was exported, so ExportText calls this in that branch
// alone.
std::string SizeText(const Json& entry) {
  return AttributeNames(entry["attributes"].get<UINT32>()) + ", " + std::to_string(entry["size"].get<size_t>()) +
         " bytes";
}

// Serves the "document_layout" field and the import's layout warning, so both describe a layout in
// the same words.
std::string LayoutText(const FlashGeometry& g) {
  return "flash " + HexNumber(g.FlashSize) + ", blocks of " + HexNumber(g.BlockSize) + ", MainStore at " +
         HexNumber(g.VariableOffset) + " for " + HexNumber(g.VariableLength) + ", backup at " +
         HexNumber(g.BackupOffset);
}

// The directory's Name-guid entries that name no variable of the image (a
// stale copy would bring a deleted variable back at the next import): told
// of, or removed under --clean. Only files and links are removed, never
// what a link points at. The directory may hold the image itself under a
// Name-guid name (SameFile): it is never written over or removed.
Json StaleFiles(const std::string& directory, const std::set<std::string>& current, bool clean,
                const std::string& image, CommandOutcome* outcome) {
  Json stale = Json::array();
  std::vector<std::string> names;
  std::string error;
  // A directory that cannot be listed gives an empty array and an error in the outcome. What the
  // export has already written still stands and is still reported.
  if (!EfivarfsNamesIn(directory, &names, &error)) {
    outcome->Errors.push_back(error);
    return stale;
  }
  for (const std::string& name : names) {
    if (current.count(name) != 0) continue;
    if (SameFile(Concat(directory, "/", name), image)) continue;  // the image, not a stale file
    const std::string path = std::string(directory).append("/").append(name);
    Json entry = Json::object();
    entry["file"] = name;
    entry["removed"] = false;
    struct stat info;
    // lstat looks at the entry itself, so a link to a directory is not taken for a directory and
    // only the link is removed. A real directory stays, listed with "removed" false.
    if (clean && lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      if (unlink(path.c_str()) == 0) {
        entry["removed"] = true;
      } else {
        entry["error"] = std::strerror(errno);
        outcome->Errors.push_back("cannot remove the stale file " + path + ": " + std::strerror(errno));
      }
    }
    // Entries left in place are listed too. ExportCommand counts those with "removed" false for
    // its warning.
    stale.push_back(entry);
  }
  return stale;
}

// Why the driver would refuse to store a file's attribute word ("" when it
// would not), and the status it would answer. A file of no data deletes,
// and a delete is never refused for its attributes. A key database's value
// with the time-based authenticated bit is enrolled (ImportCommand wraps it);
// any other authenticated value cannot be written without its signature.
std::string AttributeRefusal(const EfivarfsFile& file, bool secureBoot, EFI_STATUS* status) {
  constexpr UINT32 kKnown = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
                            EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                            EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
  const UINT32 a = file.Attributes;
  *status = EFI_INVALID_PARAMETER;
  if (file.Data.empty()) return "";
  // SetVariable with attributes 0 deletes: the value would vanish.
  if (a == 0) return "attributes 0 delete the variable instead of storing its value";
  if ((a & ~kKnown) != 0) return "attribute bits " + HexNumber(a & ~kKnown) + " have no meaning the driver knows";
  if ((a & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
    *status = EFI_UNSUPPORTED;
    return "count-based authenticated writes (aw) are not supported by the driver";
  }
  if ((a & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    if (!secureBoot) {
      *status = EFI_UNSUPPORTED;
      return "authenticated writes (at) need a platform with Secure Boot (--secure-boot enforced; the default "
             "is absent)";
    }
    if (!IsKeyDatabase(file.Name, file.Guid)) {
      *status = EFI_SECURITY_VIOLATION;
      return "an authenticated variable of its own signer: only a payload its signer signed writes it (set "
             "--attrs ...,at --file NAME.auth)";
    }
  }
  if ((a & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == EFI_VARIABLE_RUNTIME_ACCESS) {
    return "runtime access (rt) without boot-service access (bs)";
  }
  return "";
}

bool IsKeyFile(const EfivarfsFile& file) {
  return !file.Data.empty() && (file.Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0 &&
         IsKeyDatabase(file.Name, file.Guid);
}

// Whether the platform has Secure Boot (it publishes SetupMode), and
// whether it is in Setup Mode (or Audit Mode: no PK either).
struct PlatformMode {
  bool SecureBoot = false;
  bool SetupLike = false;
  std::string Name;
};
PlatformMode ModeOf(Session& live) {
  PlatformMode mode;
  UINT32 attributes = 0;
  std::vector<UINT8> setup, audit, deployed;
  if (live.Get(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, &attributes, &setup) != EFI_SUCCESS || setup.size() != 1) {
    return mode;
  }
  mode.SecureBoot = true;
  const bool inAudit = live.Get(u"AuditMode", EFI_GLOBAL_VARIABLE_GUID, &attributes, &audit) == EFI_SUCCESS &&
                       audit.size() == 1 && audit[0] == 1;
  const bool inDeployed = live.Get(u"DeployedMode", EFI_GLOBAL_VARIABLE_GUID, &attributes, &deployed) == EFI_SUCCESS &&
                          deployed.size() == 1 && deployed[0] == 1;
  mode.SetupLike = setup[0] == 1;
  mode.Name = inDeployed ? "Deployed Mode" : inAudit ? "Audit Mode" : mode.SetupLike ? "Setup Mode" : "User Mode";
  return mode;
}

// A machine's keys are values without their descriptors. In Setup Mode
// each is enrolled as efi-updatevar enrolls it there: behind a descriptor
// with an empty signature and a fresh TimeStamp, later for each. Outside
// Setup Mode only a signed payload changes them: the import is refused
// before anything is written.
std::optional<CommandOutcome> RefuseKeysOutsideSetupMode(const CommandContext& context, const PlatformMode& mode) {
  std::string keyNames;
  for (const EfivarfsFile& file : context.In.Imports) {
    if (IsKeyFile(file)) keyNames += (keyNames.empty() ? "" : ", ") + Utf16ToUtf8(file.Name);
  }
  if (!mode.SecureBoot || mode.SetupLike || keyNames.empty()) return std::nullopt;
  CommandOutcome refused;
  refused.Errors.push_back("import: " + InputName(context.Line.Path) + " holds the key database(s) " + keyNames +
                           ", and the image is in " + mode.Name +
                           " (a PK is enrolled): a key database changes only by a payload signed by PK (or, for "
                           "db and dbx, by a KEK), such as set NAME --attrs nv,bs,rt,at --file NAME.auth; "
                           "import enrolls a machine's keys only into an image in Setup Mode. Nothing was "
                           "imported");
  refused.Exit = kExitService;
  return refused;
}

// Sets one file's variable (a key database wrapped as in Setup Mode, the
// keyCount-th, each later than the one before); its entry of the result.
Json ImportOne(CommandContext& context, const EfivarfsFile& file, bool secureBoot, unsigned* keyCount,
               EFI_STATUS* status, std::string* refusal) {
  *status = EFI_SUCCESS;
  *refusal = AttributeRefusal(file, secureBoot, status);
  const bool key = refusal->empty() && IsKeyFile(file);
  if (refusal->empty()) {
    *status = context.Live.Set(file.Name, file.Guid, file.Attributes,
                               key ? SetupModePayload(EfiTimeNow((*keyCount)++), file.Data) : file.Data);
  }
  Json entry = Json::object();
  entry["file"] = file.FileName;
  entry["name"] = NameValue(file.Name);
  entry["guid"] = FormatGuid(file.Guid);
  entry["attributes"] = file.Attributes;
  entry["size"] = file.Data.size();
  entry["status"] = StatusName(*status);
  if (!refusal->empty()) entry["refused"] = *refusal;  // the driver was not asked
  if (key) entry["enrolled"] = *status == EFI_SUCCESS;
  return entry;
}

// The order of the imports: every other variable first, in the input's
// order, then the key databases in the order a machine's keys are enrolled
// (db, dbx, dbt, dbr, KEK, then PK, whose enrollment ends Setup Mode).
std::vector<size_t> ImportOrder(const std::vector<EfivarfsFile>& files) {
  std::vector<size_t> order;
  std::vector<size_t> keys;
  for (size_t i = 0; i < files.size(); ++i) (IsKeyFile(files[i]) ? keys : order).push_back(i);
  std::stable_sort(keys.begin(), keys.end(), [&files](size_t a, size_t b) {
    return KeyDatabaseRank(files[a].Name, files[a].Guid) < KeyDatabaseRank(files[b].Name, files[b].Guid);
  });
  order.insert(order.end(), keys.begin(), keys.end());
  return order;
}

// One name may exist under several vendor GUIDs, so the key needs both parts. The \x01 marks where
// the name ends, and both sides of the comparison in SyncDeletes build their keys here.
std::string KeyOf(const std::u16string& name, const EFI_GUID& guid) {
  return Utf16ToUtf8(name) + "\x01" + FormatGuid(guid);
}

// import --sync: every variable of the image the input does not hold is
// deleted, so a variable deleted on the machine stays deleted.
Json SyncDeletes(CommandContext& context, size_t* failed) {
  std::set<std::string> held;
  for (const EfivarfsFile& file : context.In.Imports) held.insert(KeyOf(file.Name, file.Guid));
  // An entry passed over that is named for a variable (a symbolic link, say)
  // still says the directory means to hold it: it is not deleted.
  for (const SkippedEntry& entry : context.In.Skipped) {
    std::u16string name;
    EFI_GUID guid;
    if (ParseEfivarfsFileName(entry.FileName, &name, &guid)) held.insert(KeyOf(name, guid));
  }
  Json deleted = Json::array();
  const bool secureBoot = ModeOf(context.Live).SecureBoot;
  for (const VariableName& v : context.Live.Enumerate().Names) {
    if (held.count(KeyOf(v.Name, v.Guid)) != 0) continue;
    // The platform publishes its mode variables; nobody deletes them.
    if (secureBoot && IsModeVariable(v.Name, v.Guid)) continue;
    const EFI_STATUS status = context.Live.Set(v.Name, v.Guid, 0, {});
    if (status != EFI_SUCCESS) ++*failed;
    Json entry = Json::object();
    entry["name"] = NameValue(v.Name);
    entry["guid"] = FormatGuid(v.Guid);
    entry["status"] = StatusName(status);
    deleted.push_back(entry);
  }
  return deleted;
}

}  // namespace

bool CheckExportInput(const CommandLine& line, Inputs*, InputError* error) {
  std::string why;
  if (line.Clean && line.ExportFormat != "efivarfs") {
    *error = InputError{2, "export: --clean removes stale files of an export directory; --format " + line.ExportFormat +
                               " writes one file"};
    return false;
  }
  if (line.ExportFormat == "efivarfs" && line.Path == "-") {
    *error = InputError{2, "export: - is standard output, which takes one file: --format json or dmpstore"};
    return false;
  }
  if (line.ExportFormat != "efivarfs") {
    if (!IsDirectory(line.Path)) return true;
    *error =
        InputError{1, "export: " + line.Path + " is a directory; --format " + line.ExportFormat + " writes one file"};
    return false;
  }
  if (CheckExportDirectory(line.Path, &why)) return true;
  *error = InputError{1, "export: " + why};
  return false;
}

// A directory holds efivarfs files; a file (or standard input, "-", or a
// FIFO) is a JSON document or a dmpstore save file, told apart by its first
// byte.
bool ReadImportInput(const CommandLine& line, Inputs* inputs, InputError* error) {
  std::string why;
  struct stat info;
  const bool standard = line.Path == "-";
  if (!standard && (stat(line.Path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))) {
    if (ReadEfivarfsDirectory(line.Path, &inputs->Imports, &inputs->Skipped, &why)) return true;
    *error = InputError{1, "import: " + why};
    return false;
  }
  // A stream that never ends (/dev/zero named by mistake) is cut off far
  // beyond any store's export.
  constexpr size_t kStreamLimit = size_t{256} << 20;
  std::vector<UINT8> bytes;
  if (!ReadInput(line.Path, kStreamLimit, &bytes, &why)) {
    *error = InputError{1, "import: " + why};
    return false;
  }
  const bool json = LooksLikeJson(bytes);
  if (json ? ParseVariablesJson(bytes, &inputs->Imports, &why, &inputs->ImportLayout)
           : ParseDmpstore(bytes, &inputs->Imports, &why)) {
    return true;
  }
  *error = InputError{1, "import: " + InputName(line.Path) + (json ? " (JSON)" : " (dmpstore save file)") + ": " + why};
  return false;
}

CommandOutcome ExportCommand(CommandContext& context) {
  const std::string& path = context.Line.Path;
  const bool toDirectory = context.Line.ExportFormat == "efivarfs";
  CommandOutcome outcome;
  std::string error;
  if (toDirectory && !PrepareExportDirectory(path, &error)) {
    outcome.Errors.push_back("export: " + error);
    return outcome;
  }
  const Enumeration all = context.Live.Enumerate();
  Json files = Json::array();
  std::vector<EfivarfsFile> saved;
  std::set<std::string> current;  // the file names of the image's variables
  size_t exported = 0, skipped = 0, failed = 0;
  EFI_STATUS firstFailure = EFI_SUCCESS;  // a variable left out is an export that did part of its work
  for (const VariableName& v : all.Names) {
    EfivarfsFile file;
    file.Name = v.Name;
    file.Guid = v.Guid;
    Json entry = Json::object();
    entry["name"] = NameValue(v.Name);
    entry["guid"] = FormatGuid(v.Guid);
    std::string whyNot;
    if (toDirectory) {
      file.FileName = EfivarfsFileName(v.Name, v.Guid, &whyNot);
      if (file.FileName.empty()) {
        entry["skipped"] = whyNot;
        files.push_back(entry);
        ++skipped;
        continue;
      }
      current.insert(file.FileName);
      if (SameFile(Concat(path, "/", file.FileName), context.Line.ImagePath)) {
        entry["skipped"] = "its file would be the image itself";
        files.push_back(entry);
        ++skipped;
        continue;
      }
    } else {
      file.FileName = "entry " + std::to_string(saved.size() + 1);
    }
    const EFI_STATUS status = context.Live.Get(v.Name, v.Guid, &file.Attributes, &file.Data);
    entry["file"] = file.FileName;
    entry["status"] = StatusName(status);
    if (status != EFI_SUCCESS) {
      ++failed;  // not exported: the status says why
      if (firstFailure == EFI_SUCCESS) firstFailure = status;
    } else if (toDirectory && !WriteEfivarfsFile(path, file, &error)) {
      entry["error"] = error;
      outcome.Errors.push_back(error);
      ++failed;
    } else {
      entry["attributes"] = file.Attributes;
      entry["size"] = file.Data.size();
      if (!toDirectory) saved.push_back(file);
      ++exported;
    }
    files.push_back(entry);
  }
  if (!toDirectory) {
    std::vector<UINT8> bytes;
    if (context.Line.ExportFormat == "dmpstore") {
      bytes = DmpstoreBytes(saved);
    } else {
      const std::string text = VariablesJson(context.Line.Geometry, saved);
      bytes.assign(text.begin(), text.end());
    }
    // The one file not written is the export's failure: no count of
    // variables "exported" into it.
    if (!WriteOutput(path, bytes, &error)) {
      outcome.Errors.push_back("export: " + error);
      return outcome;
    }
  }
  Result result = Answer(context, "export", all.Status != EFI_SUCCESS ? all.Status : firstFailure);
  result.Fields["format"] = context.Line.ExportFormat;
  result.Fields["files"] = files;
  result.Fields["exported"] = exported;
  result.Fields["skipped"] = skipped;
  result.Fields["failed"] = failed;
  if (toDirectory) {
    result.Fields["stale"] = StaleFiles(path, current, context.Line.Clean, context.Line.ImagePath, &outcome);
    size_t left = 0;
    for (const Json& f : result.Fields["stale"]) left += f["removed"].get<bool>() ? 0 : 1;
    if (left != 0) {
      outcome.Warnings.push_back("export: " + std::to_string(left) + " Name-guid file(s) of " + path +
                                 " name no variable of the image (export --clean removes them)");
    }
  }
  outcome.Results.push_back(std::move(result));
  return outcome;
}

std::string ExportText(const std::vector<Result>& results, const TextContext& context) {
  const Json& files = results.at(0).Fields["files"];
  const bool toDirectory = results.at(0).Fields["format"] == "efivarfs";
  std::string text;
  for (const Json& f : files) {
    if (f.contains("skipped")) {
      text += "skipped " + Quoted(f["name"]) + " " + f["guid"].get<std::string>() + ": " +
              f["skipped"].get<std::string>() + "\n";
    } else if (f["status"] != StatusName(EFI_SUCCESS)) {
      text += "not exported " + (toDirectory ? f["file"].get<std::string>() : Quoted(f["name"])) + ": " +
              f["status"].get<std::string>() + "\n";
    } else if (!f.contains("error")) {
      text +=
          "exported " + (toDirectory ? f["file"].get<std::string>() : Quoted(f["name"])) + " (" + SizeText(f) + ")\n";
    }
  }
  const Json& fields = results.at(0).Fields;
  size_t removed = 0, left = 0;
  if (fields.contains("stale")) {
    for (const Json& f : fields["stale"]) {
      const bool gone = f["removed"].get<bool>();
      text += std::string(gone ? "removed stale " : "stale ") + context.Line->Path + "/" +
              f["file"].get<std::string>() + (gone ? "" : ": no variable of the image") + "\n";
      if (gone) ++removed;
      else ++left;
    }
  }
  // What happened, counted.
  text += std::to_string(fields["exported"].get<size_t>()) + " variable(s) to " + OutputName(context.Line->Path);
  if (fields["skipped"].get<size_t>() != 0) text += ", " + std::to_string(fields["skipped"].get<size_t>()) + " skipped";
  if (fields["failed"].get<size_t>() != 0) {
    text += ", " + std::to_string(fields["failed"].get<size_t>()) + " not exported";
  }
  if (removed != 0) text += ", " + std::to_string(removed) + " stale file(s) removed";
  if (left != 0) text += "; " + std::to_string(left) + " stale file(s) left (export --clean removes them)";
  return text + "\n";
}
CommandOutcome ImportCommand(CommandContext& context) {
  EFI_STATUS first = EFI_SUCCESS;
  std::string firstWhy;
  size_t failed = 0, volatiles = 0, forwarded = 0;
  Json files = Json::array();
  const PlatformMode mode = ModeOf(context.Live);
  std::vector<SkippedEntry> skippedHere;
  if (std::optional<CommandOutcome> refused = RefuseKeysOutsideSetupMode(context, mode)) return *refused;
  unsigned keyCount = 0;
  for (const size_t index : ImportOrder(context.In.Imports)) {
    const EfivarfsFile& file = context.In.Imports[index];
    if (mode.SecureBoot && IsModeVariable(file.Name, file.Guid)) {
      skippedHere.push_back({file.FileName, "is published by the platform (its Secure Boot mode), not stored"});
      continue;
    }
    EFI_STATUS status = EFI_SUCCESS;
    std::string refusal;
    Json entry = ImportOne(context, file, mode.SecureBoot, &keyCount, &status, &refusal);
    if (status != EFI_SUCCESS) {
      if (first == EFI_SUCCESS) {
        first = status;
        firstWhy = refusal;
      }
      ++failed;
    } else if (!file.Data.empty() && std::memcmp(&file.Guid, &FORWARDED_VENDOR_GUID, sizeof file.Guid) == 0) {
      // Handed to the forwarding provider, which keeps it for this power-on:
      // it never reaches the image.
      entry["forwarded"] = true;
      ++forwarded;
    } else if (!file.Data.empty() && (file.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      entry["volatile"] = true;  // set, and gone at the next power-on
      ++volatiles;
    }
    files.push_back(entry);
  }
  std::vector<SkippedEntry> allSkipped = context.In.Skipped;
  allSkipped.insert(allSkipped.end(), skippedHere.begin(), skippedHere.end());
  Json skipped = Json::array();
  for (const SkippedEntry& s : allSkipped) skipped.push_back(Json{{"file", s.FileName}, {"why", s.Why}});
  size_t deleteFailed = 0;
  const Json deleted = context.Line.Sync ? SyncDeletes(context, &deleteFailed) : Json::array();
  Result result = Answer(context, "import", first);
  result.Fields["files"] = files;
  // Variables go into any layout; a document from an image laid out unlike
  // this one is imported all the same, and the user told (a mistaken
  // --image, or a store too small for what the document holds, shows here).
  const std::optional<FlashGeometry>& from = context.In.ImportLayout;
  if (from && !SameLayout(*from, context.Line.Geometry)) {
    result.Fields["document_layout"] = LayoutText(*from);
  }
  result.Fields["imported"] = files.size() - failed;
  result.Fields["failed"] = failed;
  result.Fields["volatile"] = volatiles;
  result.Fields["forwarded"] = forwarded;
  result.Fields["skipped"] = skipped;
  if (context.Line.Sync) result.Fields["deleted"] = deleted;
  CommandOutcome outcome{{result}, {}};
  if (from && !SameLayout(*from, context.Line.Geometry)) {
    outcome.Warnings.push_back("import: " + InputName(context.Line.Path) +
                               " was exported from an image of another layout (" + LayoutText(*from) + "; this one " +
                               LayoutText(context.Line.Geometry) + ")");
  }
  for (const SkippedEntry& s : context.In.Skipped) {
    outcome.Warnings.push_back("import: skipped " + context.Line.Path + "/" + s.FileName + ": it " + s.Why);
  }
  if (!skippedHere.empty()) {
    std::string names;
    for (const SkippedEntry& s : skippedHere) names += (names.empty() ? "" : ", ") + s.FileName;
    outcome.Warnings.push_back(
        "import: passed over " + std::to_string(skippedHere.size()) +
        " variable(s) the platform publishes itself (its Secure Boot mode, not stored): " + names);
  }
  if (volatiles != 0) {
    outcome.Warnings.push_back(
        "import: " + std::to_string(volatiles) +
        " volatile variable(s) (without nv) set for this power-on only: gone at the next power-on");
  }
  if (forwarded != 0) {
    outcome.Warnings.push_back("import: " + std::to_string(forwarded) + " variable(s) of the forwarded vendor (" +
                               FormatGuid(FORWARDED_VENDOR_GUID) +
                               ") kept by the forwarding provider for this power-on only, not in the image: gone at "
                               "the next power-on");
  }
  if (failed != 0) {
    outcome.Errors.push_back("import: " + std::to_string(files.size() - failed) + " of " +
                             std::to_string(files.size()) + " imported, " + std::to_string(failed) +
                             " failed: " + StatusName(first) + (firstWhy.empty() ? "" : " (" + firstWhy + ")") +
                             (failed > 1 ? " (the first)" : ""));
    outcome.Exit = kExitService;
  }
  if (deleteFailed != 0) {
    outcome.Errors.push_back("import --sync: " + std::to_string(deleteFailed) + " of " +
                             std::to_string(deleted.size()) + " variable(s) the input does not hold not deleted");
    outcome.Exit = kExitService;
  }
  return outcome;
}

std::string ImportText(const std::vector<Result>& results, const TextContext& context) {
  const Json& fields = results.at(0).Fields;
  const Json& files = fields["files"];
  std::string text;
  for (const Json& f : files) {
    const bool done = f["status"] == StatusName(EFI_SUCCESS);
    text += std::string(done ? "imported " : "not imported ") + f["file"].get<std::string>() + " (" + SizeText(f) +
            ")" + (done ? "" : ": " + f["status"].get<std::string>()) +
            (f.contains("refused") ? " (" + f["refused"].get<std::string>() + ")" : "") +
            (f.contains("enrolled") && done ? ": key enrolled as in Setup Mode (an empty signature)" : "") +
            (f.contains("volatile") ? ": volatile, gone at the next power-on" : "") +
            (f.contains("forwarded") ? ": the forwarded vendor's, gone at the next power-on" : "") + "\n";
  }
  size_t deletedCount = 0;
  if (fields.contains("deleted")) {
    for (const Json& d : fields["deleted"]) {
      const bool done = d["status"] == StatusName(EFI_SUCCESS);
      text += std::string(done ? "deleted " : "not deleted ") + Quoted(d["name"]) + " " + d["guid"].get<std::string>() +
              ": not in " + InputName(context.Line->Path) + (done ? "" : ": " + d["status"].get<std::string>()) + "\n";
      deletedCount += done ? 1 : 0;
    }
  }
  // What happened, counted.
  text += std::to_string(fields["imported"].get<size_t>()) + " of " + std::to_string(files.size()) +
          " file(s) imported from " + InputName(context.Line->Path);
  if (fields["volatile"].get<size_t>() != 0) {
    text += " (" + std::to_string(fields["volatile"].get<size_t>()) + " volatile, gone at the next power-on)";
  }
  if (fields["forwarded"].get<size_t>() != 0) {
    text += " (" + std::to_string(fields["forwarded"].get<size_t>()) +
            " of the forwarded vendor, gone at the next power-on)";
  }
  if (fields["failed"].get<size_t>() != 0) text += ", " + std::to_string(fields["failed"].get<size_t>()) + " failed";
  if (!fields["skipped"].empty()) text += ", " + std::to_string(fields["skipped"].size()) + " entries skipped";
  if (fields.contains("deleted")) text += ", " + std::to_string(deletedCount) + " deleted (--sync)";
  return text + "\n";
}

}  // namespace tool
