// init, repair and detect: making an image, keeping what a start-up
// repaired, and finding where an image's stores lie.
#include "tools/commands/commands.h"
#include "tools/text/hex_format.h"
#include "tools/image/image_file.h"
#include "tools/image/image_layout.h"
#include "tools/text/status_names.h"
#include "tools/text/value_text.h"

#include "sim/flash/flash_layout.h"

namespace tool {

// Reports a start-up that has already run: the status is context.BootStatus, and the geometry
// fields repeat the command line's values, they are not read back from the image. A failed
// start-up still gives its result, with an error and kExitService beside it.
CommandOutcome InitCommand(CommandContext& context) {
  Result result = Answer(context, "init", context.BootStatus);
  result.Fields["image"] = context.Line.ImagePath;
  result.Fields["variable_offset"] = context.Line.Geometry.VariableOffset;
  result.Fields["variable_length"] = context.Line.Geometry.VariableLength;
  result.Fields["backup_offset"] = context.Line.Geometry.BackupOffset;
  // The outcome takes a copy of the result, so every field has to be set before this line.
  CommandOutcome outcome{{result}, {}};
  if (context.BootStatus != EFI_SUCCESS) {
    outcome.Errors.push_back("init: the driver's start-up answered " + StatusName(context.BootStatus));
    outcome.Exit = kExitService;
  }
  return outcome;
}

// Runs CheckCommand and renames its result, so the fields, the warnings and the kExitLost exit are
// the same as check's. The new Op matters to CheckTextForm, which prints its salvage advice for
// "check" alone.
CommandOutcome RepairCommand(CommandContext& context) {
  CommandOutcome outcome = CheckCommand(context);
  for (Result& result : outcome.Results) {
    if (result.Op == "check") result.Op = "repair";
  }
  return outcome;
}

// Works on the file's bytes without a driver session: volumes first, then stores, then the layout
// that the stores suggest. The result is copied into the outcome near the end, so fields are added
// to it until then.
CommandOutcome DetectCommand(const CommandLine& line, const std::vector<UINT8>& bytes) {
  Result result;
  result.Op = "detect";
  result.Fields["image"] = line.Path;
  result.Fields["size"] = bytes.size();
  Json volumes = Json::array();
  // When no layout can be read from offset 0, the volumes array stays empty, and that is what
  // starts the search for a cut-off volume further down.
  if (std::optional<sim::FlashLayout> layout = sim::FlashLayout::FromImage(bytes, 0, nullptr)) {
    for (const sim::VolumeLayout& volume : layout->Volumes) {
      Json map = Json::array();
      for (const sim::BlockRun& run : volume.BlockMap)
        map.push_back(Json{{"blocks", run.NumBlocks}, {"length", run.Length}});
      volumes.push_back(Json{{"offset", volume.Offset},
                             {"length", volume.Length()},
                             {"header_length", volume.HeaderLength()},
                             {"block_map", map}});
    }
  }
  const std::vector<FoundStore> stores = FindStores(bytes);
  Json found = Json::array();
  for (size_t i = 0; i < stores.size(); ++i) {
    const FoundStore& s = stores[i];
    Json entry{{"offset", s.Offset}, {"size", s.Size}, {"records", s.Records}};
    // The variable area comes first, its backup second, as every layout of
    // this driver has them; a third store is reported without a role.
    if (i == 0) entry["role"] = "variable area";
    if (i == 1) entry["role"] = "backup";
    if (s.RewriteUnfinished) entry["rewrite_unfinished"] = true;
    for (const Json& v : volumes) {
      const uint64_t start = v["offset"].get<uint64_t>();
      // Start is compared first so that the unsigned subtraction cannot wrap, and no start +
      // length is formed that could overflow. The end is exclusive: for a volume at 0x1000 of
      // length 0x2000, a store at 0x2FFF lies inside and one at 0x3000 does not.
      if (s.Offset >= start && s.Offset - start < v["length"].get<uint64_t>()) entry["volume"] = start;
    }
    found.push_back(entry);
  }
  result.Fields["volumes"] = volumes;
  // A volume header whose length runs past the end of the file: the file
  // was cut short (a partial read of the part, a copy that stopped).
  if (volumes.empty()) {
    // Tries a header every 512 bytes and stops at the first hit. The "at == 0" part gives a file
    // shorter than 512 bytes its one try: 300 bytes are tried at 0 only, 1024 bytes at 0 and 512.
    for (uint64_t at = 0; at + 512 <= bytes.size() || at == 0; at += 512) {
      const uint64_t length = TruncatedVolumeLength(bytes, at);
      if (length == 0) continue;
      result.Fields["truncated"] = Json{{"offset", at}, {"length", length}};
      break;
    }
  }
  result.Fields["stores"] = found;
  FlashGeometry geometry;
  bool suggested = SuggestedLayout(stores, bytes.size(), &geometry);
  if (suggested) {
    // The block size of the volume the variable area lies in, when its blocks
    // are all of one size.
    for (const Json& v : volumes) {
      const uint64_t start = v["offset"].get<uint64_t>();
      if (geometry.VariableOffset < start || geometry.VariableOffset - start >= v["length"].get<uint64_t>()) continue;
      // One run in the map means one block size for the whole volume. With several runs the block
      // size stays as SuggestedLayout left it.
      if (v["block_map"].size() == 1) geometry.BlockSize = v["block_map"][0]["length"].get<uint64_t>();
    }
    // Validate comes after the block size was replaced, so it judges the geometry that would be
    // printed and written. Any complaint drops both the options and the layout file.
    if (!geometry.Validate().empty()) suggested = false;
  }
  if (suggested) result.Fields["options"] = LayoutOptions(geometry);
  result.Status = stores.empty() ? StatusName(EFI_NOT_FOUND) : StatusName(EFI_SUCCESS);
  CommandOutcome outcome;
  // Without a store there is no layout to write, so this returns before the --write-layout step.
  // The result still carries the volumes or the truncation found.
  if (stores.empty()) {
    outcome.Results.push_back(result);
    outcome.Errors.push_back("detect: no store header in " + line.Path);
    outcome.Exit = kExitFile;
    return outcome;
  }
  if (line.WriteLayout) {
    // The layout file beside the dump: later runs on it need no options.
    const std::string path = LayoutFilePath(line.Path);
    if (!suggested) {
      outcome.Errors.push_back("detect --write-layout: the stores found make no layout; nothing was written");
    } else {
      const std::string text = LayoutFileText(geometry);
      std::vector<UINT8> existing;
      std::string why;
      // Only an existing file with a different text stops the command. One that holds the same
      // text is written again, so a repeated run succeeds.
      if (ReadWholeFile(path, &existing, &why) && std::string(existing.begin(), existing.end()) != text) {
        outcome.Errors.push_back("detect --write-layout: " + path +
                                 " exists and says otherwise; nothing was written (remove it first)");
      } else if (!WriteFileAtomically(path, std::vector<UINT8>(text.begin(), text.end()), &why)) {
        outcome.Errors.push_back("detect --write-layout: " + why);
      } else {
        // Set before the result is copied into the outcome below, or DetectText would not see it.
        result.Fields["layout_file"] = path;
      }
    }
  }
  outcome.Results.push_back(result);
  return outcome;
}

// Builds the text from the first result's fields alone. Keys that DetectCommand sets only in some
// cases are tested with contains before they are read.
std::string DetectText(const std::vector<Result>& results, const TextContext&) {
  const Json& f = results.at(0).Fields;
  std::string text = f["image"].get<std::string>() + ": " + std::to_string(f["size"].get<uint64_t>()) + " bytes (" +
                     HexNumber(f["size"].get<uint64_t>()) + ")\n";
  for (const Json& v : f["volumes"]) {
    text += "firmware volume at " + HexNumber(v["offset"].get<uint64_t>()) + ", " +
            HexNumber(v["length"].get<uint64_t>()) + " bytes, header " +
            std::to_string(v["header_length"].get<uint64_t>()) + " bytes, blocks";
    for (const Json& run : v["block_map"]) {
      text += " " + std::to_string(run["blocks"].get<uint64_t>()) + " x " + HexNumber(run["length"].get<uint64_t>());
    }
    text += "\n";
  }
  // "truncated" is set only when no volume was found, so it is tested first. In the other order
  // such a file would be reported as having no volume header at all.
  if (f.contains("truncated")) {
    const Json& t = f["truncated"];
    text += "the file is truncated: the firmware volume header at " + HexNumber(t["offset"].get<uint64_t>()) +
            " says " + HexNumber(t["length"].get<uint64_t>()) + " bytes, but the file ends after " +
            HexNumber(f["size"].get<uint64_t>()) + "\n";
  } else if (f["volumes"].empty()) {
    text += "no firmware volume header\n";
  }
  for (const Json& s : f["stores"]) {
    text += "store header at " + HexNumber(s["offset"].get<uint64_t>()) + ", Size " +
            HexNumber(s["size"].get<uint64_t>()) + ", " + std::to_string(s["records"].get<uint64_t>()) + " record(s)";
    if (s.contains("role")) text += ": the " + s["role"].get<std::string>();
    if (s.contains("rewrite_unfinished")) text += " (its rewrite is unfinished)";
    text += "\n";
  }
  if (f.contains("options")) text += "layout options: " + f["options"].get<std::string>() + "\n";
  if (f.contains("layout_file")) text += "layout written to " + f["layout_file"].get<std::string>() + "\n";
  return text;
}

}  // namespace tool
