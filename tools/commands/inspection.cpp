// dump, map and check: the flash areas and what the start-up made of them.
#include "tools/commands/commands.h"
#include "tools/render/dump.h"
#include "tools/image/image_file.h"
#include "tools/image/output_file.h"
#include "tools/session/startup_check.h"
#include "tools/render/store_map.h"
#include "tools/session/stores_now.h"

namespace tool {
namespace {

// Dump and map both take their stores from here, so one option decides for both: AsFound reads the
// areas from FlashBefore, otherwise the live session's present stores are shown.
std::vector<StoreView> StoresToShow(CommandContext& context) {
  if (context.Line.AsFound) return ReadFlashAreas(context.FlashBefore, context.Placement);
  return CurrentStores(context.Live, context.Placement, true);
}

// The names are indexed by the enum's numeric value, so their order must follow MapKind's: value 1
// gives "live". A new kind needs its name at the matching place, since the index is not checked.
const char* SegmentKindName(MapKind kind) {
  static const char* const kKinds[] = {"header", "live", "in-deletion", "retired", "unfinished", "free"};
  return kKinds[static_cast<int>(kind)];
}

}  // namespace

CommandOutcome DumpCommand(CommandContext& context) {
  CommandOutcome outcome;
  for (StoreView& store : StoresToShow(context)) {
    Result result = Answer(context, "dump", EFI_SUCCESS);
    // The fields are taken from the store before the next line moves it away.
    result.Fields = StoreFields(store);
    result.Stores.push_back(std::move(store));
    outcome.Results.push_back(std::move(result));
  }
  // Explains a missing volatile store in the live view only, as the as-found view is read from
  // flash. A linked driver without one did not start, while a driver loaded from a file keeps its
  // store out of sight. The note goes on the last result so that it prints after the last dump.
  if (!context.Line.AsFound && context.Live.VolatileStore() == nullptr && !outcome.Results.empty()) {
    outcome.Results.back().TextNote =
        context.Live.LinkedDriver()
            ? std::string("VolatileStore: none (the driver did not start)\n")
            : "VolatileStore: not visible (the driver was loaded from " + context.Line.Platform.DriverFile + ")\n";
  }
  return outcome;
}

std::string DumpTextForm(const std::vector<Result>& results, const TextContext& context) {
  std::string text;
  if (context.Line->AsFound) text += "(the flash as the start-up found it)\n";
  for (const Result& r : results) {
    for (const StoreView& store : r.Stores) text += DumpText(store) + "\n";
    text += r.TextNote;
  }
  return text;
}

CommandOutcome MapCommand(CommandContext& context) {
  std::vector<StoreView> stores = StoresToShow(context);
  // The min keeps resize from growing a shorter list with empty stores: three stores become two,
  // one stays one.
  stores.resize(std::min<size_t>(stores.size(), 2));  // the two flash areas
  CommandOutcome outcome;
  bool svgWritten = false;
  // The SVG is drawn before the loop below, which moves the stores into the results and leaves
  // nothing to draw from.
  if (!context.Line.SvgPath.empty()) {
    const std::string title =
        "varstore map of " + context.Line.ImagePath + (context.Line.AsFound ? " (as found)" : " (after the start-up)");
    const std::string svg = SvgMap(stores, title);
    std::string error;
    // The map asked for as a file and not written is the command's failure,
    // stated once, with no map beside it.
    if (!WriteOutput(context.Line.SvgPath, std::vector<UINT8>(svg.begin(), svg.end()), &error)) {
      outcome.Errors.push_back("map --svg: " + error);
      return outcome;
    }
    svgWritten = true;
  }
  for (StoreView& store : stores) {
    Result result = Answer(context, "map", EFI_SUCCESS);
    result.Fields["area"] = store.Name;
    if (store.ImageOffset) result.Fields["image_offset"] = *store.ImageOffset;
    result.Fields["length"] = store.Length;
    Json segments = Json::array();
    // "offset" is from the area's first byte; "image_offset" beside it for a
    // flash area.
    for (const MapSegment& s : MapSegments(store)) {
      Json segment = Json::object();
      segment["offset"] = s.Offset;
      // For an area at 0x10000 in the image, a segment at offset 0x48 gets the image offset
      // 0x10048.
      if (store.ImageOffset) segment["image_offset"] = *store.ImageOffset + s.Offset;
      segment["length"] = s.Length;
      segment["kind"] = SegmentKindName(s.Kind);
      segments.push_back(segment);
    }
    result.Fields["segments"] = segments;
    // Moved last, after the name, length and segments were read from the store.
    result.Stores.push_back(std::move(store));
    outcome.Results.push_back(std::move(result));
  }
  if (svgWritten && !outcome.Results.empty()) {
    outcome.Results.back().TextNote = "SVG map written to " + OutputName(context.Line.SvgPath) + "\n";
  }
  return outcome;
}

// Gathers the stores of all results into one list, because TerminalMap draws them in a single
// call. The notes are kept aside and follow the map.
std::string MapText(const std::vector<Result>& results, const TextContext& context) {
  std::vector<StoreView> stores;
  std::string notes;
  for (const Result& r : results) {
    stores.insert(stores.end(), r.Stores.begin(), r.Stores.end());
    notes += r.TextNote;
  }
  return TerminalMap(stores, context.Colour) + notes;
}

// Compares the flash from before the start-up with the flash as it is now. RepairCommand reuses
// the outcome, so a change here alters repair too. One "lost" change is enough for kExitLost;
// warnings alone leave the exit as it was.
CommandOutcome CheckCommand(CommandContext& context) {
  const CheckReport report = BuildCheckReport(
      context.FlashBefore, context.Live.FlashBytes(), context.Placement, context.Live.Machine().Flash().Operations(),
      context.Live.Machine().Flash().PhysicalBase(), context.BootStatus, context.Line.Platform.Mirror);
  // The start-up's status is check's own status.
  Result result = Answer(context, "check", context.BootStatus);
  // The result's own status already is the start-up's answer, so no separate Boot entry is kept
  // beside it.
  result.Boot.reset();
  result.Fields = CheckFields(report);
  CommandOutcome outcome{{result}, {}};
  for (const CheckFinding& warning : report.Warnings) outcome.Warnings.push_back("check: " + warning.Text);
  size_t lost = 0;
  for (const VariableChange& change : report.Changes) lost += change.Change == "lost" ? 1 : 0;
  if (lost != 0) outcome.Exit = kExitLost;
  return outcome;
}

std::string CheckTextForm(const std::vector<Result>& results, const TextContext&) {
  const Result& r = results.at(0);
  std::string text = CheckText(r.Status, r.Fields);
  // check wrote nothing: what the start-up would lose still stands in the
  // image's records, and that, not a repair, is what to keep.
  bool loses = false;
  // Any change other than "appeared" counts here, which is wider than the "lost" that sets the
  // exit in CheckCommand.
  for (const Json& c : r.Fields["changes"]) loses = loses || c["change"] != "appeared";
  // RepairCommand has renamed its result to "repair" by now, so the advice is left out there.
  if (r.Op == "check" && loses) {
    text +=
        "the image still holds these records: varstore salvage --format json FILE saves them, for an import into a "
        "new image (varstore repair --force would write this loss)\n";
  }
  return text;
}

}  // namespace tool
