// export and import: variables to and from files in Linux's efivarfs format,
// the UEFI Shell's dmpstore save files, or one JSON document.
#include <sys/stat.h>

#include <cstdio>

#include "tools/commands/commands.h"
#include "tools/hex_format.h"
#include "tools/image_file.h"
#include "tools/save_files.h"
#include "tools/status_names.h"
#include "tools/value_text.h"

namespace tool {
namespace {

std::string Quoted(const Json& name) { return "\"" + DisplayName(NameFromValue(name)) + "\""; }

std::string SizeText(const Json& entry) {
  return AttributeNames(entry["attributes"].get<UINT32>()) + ", " + std::to_string(entry["size"].get<size_t>()) +
         " bytes";
}

std::string LayoutText(const FlashGeometry& g) {
  return "flash " + HexNumber(g.FlashSize) + ", blocks of " + HexNumber(g.BlockSize) + ", MainStore at " +
         HexNumber(g.VariableOffset) + " for " + HexNumber(g.VariableLength) + ", backup at " +
         HexNumber(g.BackupOffset);
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool CheckExportInput(const CommandLine& line, Inputs*, InputError* error) {
  std::string why;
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

// A directory holds efivarfs files; a file is a JSON document or a dmpstore
// save file, told apart by its first byte.
bool ReadImportInput(const CommandLine& line, Inputs* inputs, InputError* error) {
  std::string why;
  struct stat info;
  if (stat(line.Path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    if (ReadEfivarfsDirectory(line.Path, &inputs->Imports, &why)) return true;
    *error = InputError{1, "import: " + why};
    return false;
  }
  std::vector<UINT8> bytes;
  if (!ReadWholeFile(line.Path, &bytes, &why)) {
    *error = InputError{1, "import: " + why};
    return false;
  }
  const bool json = LooksLikeJson(bytes);
  if (json ? ParseVariablesJson(bytes, &inputs->Imports, &why, &inputs->ImportLayout)
           : ParseDmpstore(bytes, &inputs->Imports, &why)) {
    return true;
  }
  *error = InputError{1, "import: " + line.Path + (json ? " (JSON)" : " (dmpstore save file)") + ": " + why};
  return false;
}

CommandOutcome ExportCommand(CommandContext& context) {
  const std::string& path = context.Line.Path;
  const bool toDirectory = context.Line.ExportFormat == "efivarfs";
  CommandOutcome outcome;
  std::string error;
  if (toDirectory && !PrepareExportDirectory(path, &error)) {
    outcome.Errors.push_back(error);
    return outcome;
  }
  const Enumeration all = context.Live.Enumerate();
  Json files = Json::array();
  std::vector<EfivarfsFile> saved;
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
        continue;
      }
    } else {
      file.FileName = "entry " + std::to_string(saved.size() + 1);
    }
    const EFI_STATUS status = context.Live.Get(v.Name, v.Guid, &file.Attributes, &file.Data);
    entry["file"] = file.FileName;
    entry["status"] = StatusName(status);
    if (status != EFI_SUCCESS) {
      // Not exported: the status says why.
    } else if (toDirectory && !WriteEfivarfsFile(path, file, &error)) {
      entry["error"] = error;
      outcome.Errors.push_back(error);
    } else {
      entry["attributes"] = file.Attributes;
      entry["size"] = file.Data.size();
      if (!toDirectory) saved.push_back(file);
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
    if (!WriteFileAtomically(path, bytes, &error)) outcome.Errors.push_back(error);
  }
  Result result = Answer(context, "export", all.Status);
  result.Fields["format"] = context.Line.ExportFormat;
  result.Fields["files"] = files;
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
  return text + std::to_string(files.size()) + " variable(s) to " + context.Line->Path + "\n";
}
CommandOutcome ImportCommand(CommandContext& context) {
  EFI_STATUS first = EFI_SUCCESS;
  size_t failed = 0;
  Json files = Json::array();
  for (const EfivarfsFile& file : context.In.Imports) {
    const EFI_STATUS status = context.Live.Set(file.Name, file.Guid, file.Attributes, file.Data);
    if (status != EFI_SUCCESS) {
      if (first == EFI_SUCCESS) first = status;
      ++failed;
    }
    Json entry = Json::object();
    entry["file"] = file.FileName;
    entry["name"] = NameValue(file.Name);
    entry["guid"] = FormatGuid(file.Guid);
    entry["attributes"] = file.Attributes;
    entry["size"] = file.Data.size();
    entry["status"] = StatusName(status);
    files.push_back(entry);
  }
  Result result = Answer(context, "import", first);
  result.Fields["files"] = files;
  // Variables go into any layout; a document from an image laid out unlike
  // this one is imported all the same, and the user told (a mistaken
  // --image, or a store too small for what the document holds, shows here).
  const std::optional<FlashGeometry>& from = context.In.ImportLayout;
  if (from && !SameLayout(*from, context.Line.Geometry)) {
    result.Fields["document_layout"] = LayoutText(*from);
    if (!context.Line.Json && !context.Line.Quiet) {
      std::fprintf(stderr,
                   "varstore: warning: import: %s was exported from an image of another layout (%s; this one %s)\n",
                   context.Line.Path.c_str(), LayoutText(*from).c_str(), LayoutText(context.Line.Geometry).c_str());
    }
  }
  result.Fields["imported"] = files.size() - failed;
  result.Fields["failed"] = failed;
  CommandOutcome outcome{{result}, {}};
  if (failed != 0) {
    outcome.Errors.push_back("import: " + std::to_string(files.size() - failed) + " of " +
                             std::to_string(files.size()) + " imported, " + std::to_string(failed) +
                             " failed: " + StatusName(first) + (failed > 1 ? " (the first)" : ""));
    outcome.Exit = kExitService;
  }
  return outcome;
}

std::string ImportText(const std::vector<Result>& results, const TextContext& context) {
  const Json& files = results.at(0).Fields["files"];
  std::string text;
  for (const Json& f : files) {
    const bool done = f["status"] == StatusName(EFI_SUCCESS);
    text += std::string(done ? "imported " : "not imported ") + f["file"].get<std::string>() + " (" + SizeText(f) +
            ")" + (done ? "" : ": " + f["status"].get<std::string>()) + "\n";
  }
  const Result& r = results.at(0);
  return text + std::to_string(r.Fields["imported"].get<size_t>()) + " of " + std::to_string(files.size()) +
         " file(s) imported from " + context.Line->Path + "\n";
}

}  // namespace tool
