// salvage: the variables MainStore's records still hold, read from the image
// as found and not through the driver. A start-up formats a MainStore whose
// header is damaged (or rebuilds it from an older BackupArea copy), so the
// services of that power-on no longer see them; the records themselves still
// stand behind the header until an image is written back. They are read with
// the walk and the current-copy rule of the tool's views (store_walk.h) and
// written in export's formats, so `import` brings them into a new image.

#include "driver/startup/boot_checks.h"
#include "tools/commands/commands.h"
#include "tools/formats/efivarfs.h"
#include "tools/text/hex_format.h"
#include "tools/image/image_file.h"
#include "tools/image/output_file.h"
#include "tools/formats/save_files.h"
#include "tools/text/status_names.h"
#include "tools/session/store_walk.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

std::string Place(const StoreView& store, UINT64 offset) {
  std::string text = store.Name + "+" + HexNumber(offset, 4);
  if (store.ImageOffset) text += " (image " + HexNumber(*store.ImageOffset + offset, 5) + ")";
  return text;
}

std::string Quoted(const Json& name) { return "\"" + DisplayName(NameFromValue(name)) + "\""; }

}  // namespace

bool CheckSalvageInput(const CommandLine& line, Inputs*, InputError* error) {
  std::string why;
  if (line.ExportFormat != "efivarfs") {
    if (!IsDirectory(line.Path)) return true;
    *error =
        InputError{1, "salvage: " + line.Path + " is a directory; --format " + line.ExportFormat + " writes one file"};
    return false;
  }
  if (CheckExportDirectory(line.Path, &why)) return true;
  *error = InputError{1, "salvage: " + why};
  return false;
}

CommandOutcome SalvageCommand(CommandContext& context) {
  const CommandLine& line = context.Line;
  const bool toDirectory = line.ExportFormat == "efivarfs";
  CommandOutcome outcome;
  std::string error;
  const StoreView main = ReadFlashAreas(context.FlashBefore, context.Placement).at(0);
  if (toDirectory && !PrepareExportDirectory(line.Path, &error)) {
    outcome.Errors.push_back("salvage: " + error);
    return outcome;
  }
  Json files = Json::array();
  std::vector<EfivarfsFile> saved;
  size_t salvaged = 0, skipped = 0, failed = 0;
  for (const LiveVariable& v : LiveVariables(main)) {
    const StoreRecord& record = *v.Record;
    EfivarfsFile file;
    file.Name = v.Key.Name;
    file.Guid = v.Key.Guid;
    file.Attributes = record.Attributes;
    file.Data = record.Data;
    Json entry = Json::object();
    entry["name"] = NameValue(file.Name);
    entry["guid"] = FormatGuid(file.Guid);
    entry["attributes"] = file.Attributes;
    entry["size"] = file.Data.size();
    entry["offset"] = record.Offset;  // from MainStore's first byte
    if (main.ImageOffset) entry["image_offset"] = *main.ImageOffset + record.Offset;
    std::string whyNot;
    // A trigger asks the start-up to wipe the store: brought into a new
    // image, it would wipe that one too.
    if (IsResetTrigger(main.Bytes.data() + record.Offset, main.Bytes.data() + main.SpanEnd)) {
      entry["skipped"] = "a reset trigger, which would wipe the image it is imported into";
      files.push_back(entry);
      ++skipped;
      continue;
    }
    if (toDirectory) {
      file.FileName = EfivarfsFileName(file.Name, file.Guid, &whyNot);
      if (file.FileName.empty() || SameFile(line.Path + "/" + file.FileName, line.ImagePath)) {
        entry["skipped"] = file.FileName.empty() ? whyNot : "its file would be the image itself";
        files.push_back(entry);
        ++skipped;
        continue;
      }
      entry["file"] = file.FileName;
      if (!WriteEfivarfsFile(line.Path, file, &error)) {
        entry["error"] = error;
        outcome.Errors.push_back("salvage: " + error);
        files.push_back(entry);
        ++failed;
        continue;
      }
    } else {
      file.FileName = "entry " + std::to_string(saved.size() + 1);
      saved.push_back(file);
    }
    files.push_back(entry);
    ++salvaged;
  }
  if (!toDirectory) {
    std::vector<UINT8> bytes;
    if (line.ExportFormat == "dmpstore") {
      bytes = DmpstoreBytes(saved);
    } else {
      const std::string text = VariablesJson(line.Geometry, saved);
      bytes.assign(text.begin(), text.end());
    }
    // The one file not written is the salvage's failure, as for export: no
    // count of variables "salvaged" into it.
    if (!WriteOutput(line.Path, bytes, &error)) {
      outcome.Errors.push_back("salvage: " + error);
      return outcome;
    }
  }
  Result result = Answer(context, "salvage", EFI_SUCCESS);
  result.Fields["format"] = line.ExportFormat;
  result.Fields["area"] = main.Name;
  result.Fields["header"] = HeaderClassName(main.Header.Class);
  result.Fields["records"] = main.Records.size();
  result.Fields["walk_end"] = WalkEndName(main.End);
  result.Fields["walk_end_offset"] = main.AppendOffset;  // from MainStore's first byte
  result.Fields["files"] = files;
  result.Fields["salvaged"] = salvaged;
  result.Fields["skipped"] = skipped;
  result.Fields["failed"] = failed;
  // The walk ends at the first bytes that are no record: a record behind
  // them cannot be told from junk, and is left unread.
  if (main.End == WalkEnd::NotARecord) {
    outcome.Warnings.push_back("salvage: the walk of MainStore's records stopped at " + Place(main, main.AppendOffset) +
                               ", at bytes that are no record; records behind them, if any, are not salvaged");
  }
  outcome.Results.push_back(std::move(result));
  return outcome;
}

std::string SalvageText(const std::vector<Result>& results, const TextContext& context) {
  const Json& f = results.at(0).Fields;
  const bool toDirectory = f["format"] == "efivarfs";
  std::string text;
  for (const Json& e : f["files"]) {
    const std::string who = toDirectory && e.contains("file") ? e["file"].get<std::string>()
                                                              : Quoted(e["name"]) + " " + e["guid"].get<std::string>();
    std::string where = "MainStore+" + HexNumber(e["offset"].get<UINT64>(), 4);
    if (e.contains("image_offset")) where += " (image " + HexNumber(e["image_offset"].get<UINT64>(), 5) + ")";
    if (e.contains("skipped")) {
      text += "skipped " + who + ": " + e["skipped"].get<std::string>() + "\n";
    } else if (!e.contains("error")) {
      text += "salvaged " + who + " (" + AttributeNames(e["attributes"].get<UINT32>()) + ", ";
      text += std::to_string(e["size"].get<size_t>()) + " bytes) from " + where + "\n";
    }
  }
  const size_t salvaged = f["salvaged"].get<size_t>();
  text += std::to_string(salvaged) + " variable(s) to " + context.Line->Path + " from MainStore's " +
          std::to_string(f["records"].get<size_t>()) + " record(s) (its header " + f["header"].get<std::string>() + ")";
  if (f["skipped"].get<size_t>() != 0) text += ", " + std::to_string(f["skipped"].get<size_t>()) + " skipped";
  if (f["failed"].get<size_t>() != 0) text += ", " + std::to_string(f["failed"].get<size_t>()) + " not written";
  text += "\n";
  if (salvaged != 0) {
    text += "a new image gets them with: varstore --image NEW.img import " + context.Line->Path + "\n";
  }
  return text;
}

}  // namespace tool
