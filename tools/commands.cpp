/*
 * Carries out the variable-store commands on a running session and prints what came of them, as
 * text or as JSON. Variables are read with Enumerate and Get and changed with Set, so deleting and
 * importing take the same path as setting. The variable commands gather a JSON object and a text
 * side by side, print one of them, and pass through Finish, which reports rule violations seen in
 * the session. The dump, map and check commands look at whole flash areas instead and report
 * violations themselves. A status answered by the variable services is part of the printed result
 * and does not change the exit status.
 */
#include "tools/commands.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "driver/base/driver_state.h"
#include "tools/dump.h"
#include "tools/image_file.h"
#include "tools/json_writer.h"
#include "tools/script_runner.h"
#include "tools/startup_check.h"
#include "tools/status_names.h"
#include "tools/store_map.h"
#include "tools/value_text.h"

namespace tool {
namespace {

// For text output only. JSON answers take the name through JsonQuote16 and AddRaw instead, because
// that result is already quoted JSON text.
std::string Quoted(const std::u16string& name) { return "\"" + DisplayName(name) + "\""; }

// The object every JSON answer of a command begins with.
JsonObject Answer(const CommandContext& context, const std::string& op, EFI_STATUS status) {
  JsonObject object;
  // Two statuses are kept apart: "status" is how the operation itself ended, "boot" how the
  // start-up before it ended.
  object.Add("op", op).Add("status", StatusName(status)).Add("boot", StatusName(context.BootStatus));
  return object;
}

// Ends a command's output, so it is called once, last. With --json it prints the object, which has
// to wait until here because the violations are added to it as a member. In text mode the object
// is ignored, which is why callers pass an empty JsonObject after printing their own text.
void Finish(CommandContext& context, JsonObject object) {
  const std::vector<std::string> violations = context.Live.NewViolations();
  if (context.Line.Json) {
    // The member is left out when there are no violations, so a reader of the JSON must not expect
    // it to be present.
    if (!violations.empty()) {
      JsonArray list;
      for (const std::string& v : violations) list.Add(v);
      object.AddRaw("violations", list.Text());
    }
    Print(object.Text() + "\n");
  } else {
    WarnViolations(violations);
  }
}

}  // namespace

// Makes one Get for each enumerated name, since the enumeration gives only names and GUIDs. A
// variable that cannot be read stays in the list, with its status in place of attributes and size.
int ListCommand(CommandContext& context) {
  const Enumeration all = context.Live.Enumerate();
  JsonArray list;
  std::string text;
  // The column heads match the row format below: a GUID of 36 characters and two spaces,
  // attributes padded to 11, a space, the size right-aligned in 7. Change both together.
  if (!all.Names.empty()) text += "GUID                                  ATTRIBUTES     SIZE  NAME\n";
  for (const VariableName& v : all.Names) {
    UINT32 attributes = 0;
    std::vector<UINT8> data;
    const EFI_STATUS status = context.Live.Get(v.Name, v.Guid, &attributes, &data);
    JsonObject entry;
    entry.AddRaw("name", JsonQuote16(v.Name)).Add("guid", FormatGuid(v.Guid));
    // Holds only the columns of bounded width. The name can be of any length, so it is appended to
    // the string outside this buffer.
    char line[128];
    if (status == EFI_SUCCESS) {
      entry.Add("attributes", attributes).Add("size", static_cast<uint64_t>(data.size()));
      std::snprintf(line, sizeof line, "%s  %-11s %7zu  ", FormatGuid(v.Guid).c_str(),
                    AttributeNames(attributes).c_str(), data.size());
    } else {
      entry.Add("read_status", StatusName(status));
      std::snprintf(line, sizeof line, "%s  (%s)  ", FormatGuid(v.Guid).c_str(), StatusName(status).c_str());
    }
    list.AddRaw(entry.Text());
    text += line + Quoted(v.Name) + "\n";
  }
  if (context.Line.Json) {
    JsonObject object = Answer(context, "list", all.Status);
    object.AddRaw("variables", list.Text());
    if (all.Repeated) object.AddBool("repeated", true);
    Finish(context, object);
    return 0;
  }
  text += std::to_string(all.Names.size()) + " variable(s)";
  // EFI_NOT_FOUND is how GetNextVariableName reports the end of the list, so it is the normal
  // ending and goes unmentioned in text. The JSON answer shows it as it is, so a complete listing
  // there has that as its status.
  if (all.Status != EFI_NOT_FOUND) text += "; the enumeration ended with " + StatusName(all.Status);
  if (all.Repeated) text += " (stopped: a name came back a second time)";
  Print(text + "\n");
  Finish(context, JsonObject());
  return 0;
}

int GetCommand(CommandContext& context) {
  const CommandLine& line = context.Line;
  UINT32 attributes = 0;
  std::vector<UINT8> data;
  const EFI_STATUS status = context.Live.Get(line.Name, line.Guid, &attributes, &data);
  // JSON is decided before the format, so --raw and --utf16 have no effect on it: the data is then
  // always given as hex.
  if (line.Json) {
    JsonObject object = Answer(context, "get", status);
    object.AddRaw("name", JsonQuote16(line.Name)).Add("guid", FormatGuid(line.Guid));
    if (status == EFI_SUCCESS) {
      object.Add("attributes", attributes).Add("size", static_cast<uint64_t>(data.size())).Add("data", HexString(data));
    }
    Finish(context, object);
    return 0;
  }
  if (status != EFI_SUCCESS) {
    Print(Quoted(line.Name) + " " + FormatGuid(line.Guid) + ": " + StatusName(status) + "\n");
  } else if (line.Format == GetFormat::Raw) {
    // Built from the iterator pair, so zero bytes inside the value are kept. No newline is added,
    // which leaves the output byte for byte the variable's value.
    Print(std::string(data.begin(), data.end()));
  } else if (line.Format == GetFormat::Utf16) {
    // The text up to its terminating 0, if it has one.
    Print(Utf16ToUtf8(Utf16FromBytes(data.data(), data.size())) + "\n");
  } else {
    Print(Quoted(line.Name) + " " + FormatGuid(line.Guid) + ": attributes " + AttributeNames(attributes) + " (" +
          HexNumber(attributes) + "), " + std::to_string(data.size()) + " bytes\n" + HexDump(data));
  }
  Finish(context, JsonObject());
  return 0;
}

int SetCommand(CommandContext& context) {
  const CommandLine& line = context.Line;
  // The value comes from SetData, which was filled before the boot. A refusal by the driver is
  // printed as the status, and the command still answers 0.
  const EFI_STATUS status = context.Live.Set(line.Name, line.Guid, line.Attributes, context.SetData);
  if (line.Json) {
    JsonObject object = Answer(context, "set", status);
    object.AddRaw("name", JsonQuote16(line.Name))
        .Add("guid", FormatGuid(line.Guid))
        .Add("attributes", line.Attributes)
        .Add("size", static_cast<uint64_t>(context.SetData.size()));
    Finish(context, object);
    return 0;
  }
  Print("set " + Quoted(line.Name) + " " + FormatGuid(line.Guid) + " " + AttributeNames(line.Attributes) + ", " +
        std::to_string(context.SetData.size()) + " bytes: " + StatusName(status) + "\n");
  Finish(context, JsonObject());
  return 0;
}

int DeleteCommand(CommandContext& context) {
  const CommandLine& line = context.Line;
  // UEFI has no separate delete call: SetVariable with no attributes and no data removes the
  // variable. Attributes on the command line are not consulted.
  const EFI_STATUS status = context.Live.Set(line.Name, line.Guid, 0, {});
  if (line.Json) {
    JsonObject object = Answer(context, "delete", status);
    object.AddRaw("name", JsonQuote16(line.Name)).Add("guid", FormatGuid(line.Guid));
    Finish(context, object);
    return 0;
  }
  Print("delete " + Quoted(line.Name) + " " + FormatGuid(line.Guid) + ": " + StatusName(status) + "\n");
  Finish(context, JsonObject());
  return 0;
}

namespace {

// Chooses the moment that dump and map show: the flash copy taken before the start-up changed
// anything, or the stores as they are now in the live session.
std::vector<StoreView> StoresToShow(CommandContext& context) {
  if (context.Line.AsFound) return ReadFlashAreas(context.FlashBefore, context.Placement);
  return CurrentStores(context.Live, context.Placement, true);
}

}  // namespace

int DumpCommand(CommandContext& context) {
  const std::vector<StoreView> stores = StoresToShow(context);
  if (context.Line.Json) {
    // One JSON document a line for each store, with no enclosing object, so there is no place in
    // it for violations and they go to WarnViolations below.
    for (const StoreView& store : stores) Print(DumpJson(store) + "\n");
  } else {
    std::string text;
    if (context.Line.AsFound) text += "(the flash as the start-up found it)\n";
    for (const StoreView& store : stores) text += DumpText(store) + "\n";
    // Explains why the volatile store is absent from the listing. It does not apply to the
    // as-found view, which is read from flash bytes alone.
    if (!context.Line.AsFound && context.Live.VolatileStore() == nullptr) {
      text += context.Live.LinkedDriver()
                  ? std::string("VolatileStore: none (the driver did not start)\n")
                  : "VolatileStore: not visible (the driver was loaded from " + context.Line.Platform.DriverFile + ")\n";
    }
    Print(text);
  }
  WarnViolations(context.Live.NewViolations());
  return 0;
}

int MapCommand(CommandContext& context) {
  std::vector<StoreView> stores = StoresToShow(context);
  // The min keeps resize from growing the list: three stores are cut to two, while one store stays
  // one rather than gaining an empty second.
  stores.resize(std::min<size_t>(stores.size(), 2));  // the two flash areas
  int exitCode = 0;
  if (!context.Line.SvgPath.empty()) {
    const std::string title = "varstore map of " + context.Line.ImagePath +
                              (context.Line.AsFound ? " (as found)" : " (after the start-up)");
    const std::string svg = SvgMap(stores, title);
    std::string error;
    if (!WriteFileAtomically(context.Line.SvgPath, std::vector<UINT8>(svg.begin(), svg.end()), &error)) {
      std::fprintf(stderr, "varstore: %s\n", error.c_str());
      // The failure is remembered rather than returned, so the map itself is still printed before
      // the command answers 1.
      exitCode = 1;
    }
  }
  if (context.Line.Json) {
    for (const StoreView& store : stores) {
      JsonArray segments;
      for (const MapSegment& s : MapSegments(store)) {
        // Indexed by the numeric value of the segment's kind, so the words must stay in the order
        // of that enum, and a new kind needs its word here.
        static const char* const kKinds[] = {"header", "live", "in-deletion", "retired", "unfinished", "free"};
        segments.AddRaw(
            JsonObject().Add("offset", s.Offset).Add("length", s.Length).Add("kind", kKinds[static_cast<int>(s.Kind)]).Text());
      }
      JsonObject object;
      object.Add("area", store.Name);
      // Left out when the store has no place in the image file, so that a missing offset is not
      // mistaken for offset 0.
      if (store.ImageOffset) object.Add("image_offset", *store.ImageOffset);
      object.Add("length", store.Length).AddRaw("segments", segments.Text());
      Print(object.Text() + "\n");
    }
  } else {
    bool colour = false;
    switch (context.Line.Colour) {
      case ColourChoice::Always: colour = true; break;
      case ColourChoice::Never: colour = false; break;
      // Colour needs both a terminal on standard output and no NO_COLOR in the environment. The
      // variable's presence decides, not its value.
      case ColourChoice::Auto: colour = isatty(STDOUT_FILENO) != 0 && std::getenv("NO_COLOR") == nullptr; break;
    }
    Print(TerminalMap(stores, colour));
    if (!context.Line.SvgPath.empty() && exitCode == 0) Print("SVG map written to " + context.Line.SvgPath + "\n");
  }
  WarnViolations(context.Live.NewViolations());
  return exitCode;
}

int CheckCommand(CommandContext& context) {
  // The report sets the flash before the start-up against the flash now, together with the
  // operations the flash device recorded. Both output forms come from this one report, and what it
  // finds does not alter the exit status.
  const CheckReport report =
      BuildCheckReport(context.FlashBefore, context.Live.FlashBytes(), context.Placement,
                       context.Live.Machine().Flash().Operations(), context.Live.Machine().Flash().PhysicalBase(),
                       context.BootStatus);
  if (context.Line.Json) {
    Print(CheckJson(report) + "\n");
  } else {
    Print(CheckText(report));
  }
  WarnViolations(context.Live.NewViolations());
  return 0;
}

int ExportCommand(CommandContext& context) {
  const std::string& directory = context.Line.Path;
  std::string error;
  // Comes before any variable is read, so an unusable directory ends the command with nothing
  // exported and no answer printed.
  if (!PrepareExportDirectory(directory, &error)) {
    std::fprintf(stderr, "varstore: %s\n", error.c_str());
    return 1;
  }
  const Enumeration all = context.Live.Enumerate();
  int exitCode = 0;
  JsonArray files;
  std::string text;
  for (const VariableName& v : all.Names) {
    EfivarfsFile file;
    file.Name = v.Name;
    file.Guid = v.Guid;
    std::string whyNot;
    file.FileName = EfivarfsFileName(v.Name, v.Guid, &whyNot);
    JsonObject entry;
    entry.AddRaw("name", JsonQuote16(v.Name)).Add("guid", FormatGuid(v.Guid));
    // An empty file name means the variable cannot be named as a file, with the reason in whyNot.
    // It is listed as skipped, and the exit status is unaffected.
    if (file.FileName.empty()) {
      entry.Add("skipped", whyNot);
      text += "skipped " + Quoted(v.Name) + " " + FormatGuid(v.Guid) + ": " + whyNot + "\n";
      files.AddRaw(entry.Text());
      continue;
    }
    const EFI_STATUS status = context.Live.Get(v.Name, v.Guid, &file.Attributes, &file.Data);
    entry.Add("file", file.FileName).Add("status", StatusName(status));
    // Only a file that cannot be written makes the exit status 1. A variable that cannot be read
    // is just reported, and in either case the loop goes on with the next one.
    if (status != EFI_SUCCESS) {
      text += "not exported " + file.FileName + ": " + StatusName(status) + "\n";
    } else if (!WriteEfivarfsFile(directory, file, &error)) {
      std::fprintf(stderr, "varstore: %s\n", error.c_str());
      entry.Add("error", error);
      exitCode = 1;
    } else {
      entry.Add("attributes", file.Attributes).Add("size", static_cast<uint64_t>(file.Data.size()));
      text += "exported " + file.FileName + " (" + AttributeNames(file.Attributes) + ", " +
              std::to_string(file.Data.size()) + " bytes)\n";
    }
    files.AddRaw(entry.Text());
  }
  if (context.Line.Json) {
    JsonObject object = Answer(context, "export", all.Status);
    object.AddRaw("files", files.Text());
    Finish(context, object);
  } else {
    Print(text + std::to_string(all.Names.size()) + " variable(s) to " + directory + "\n");
    Finish(context, JsonObject());
  }
  return exitCode;
}

int ImportCommand(CommandContext& context) {
  EFI_STATUS first = EFI_SUCCESS;
  JsonArray files;
  std::string text;
  for (const EfivarfsFile& file : context.Imports) {
    const EFI_STATUS status = context.Live.Set(file.Name, file.Guid, file.Attributes, file.Data);
    // Keeps the first failure as the status of the whole import. With results success,
    // EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER the answer is EFI_OUT_OF_RESOURCES. Later files
    // are still tried, and files already set are not undone.
    if (status != EFI_SUCCESS && first == EFI_SUCCESS) first = status;
    files.AddRaw(JsonObject()
                     .Add("file", file.FileName)
                     .AddRaw("name", JsonQuote16(file.Name))
                     .Add("guid", FormatGuid(file.Guid))
                     .Add("attributes", file.Attributes)
                     .Add("size", static_cast<uint64_t>(file.Data.size()))
                     .Add("status", StatusName(status))
                     .Text());
    text += "imported " + file.FileName + " (" + AttributeNames(file.Attributes) + ", " +
            std::to_string(file.Data.size()) + " bytes): " + StatusName(status) + "\n";
  }
  if (context.Line.Json) {
    JsonObject object = Answer(context, "import", first);
    object.AddRaw("files", files.Text());
    Finish(context, object);
  } else {
    Print(text + std::to_string(context.Imports.size()) + " file(s) from " + context.Line.Path + "\n");
    Finish(context, JsonObject());
  }
  return 0;
}

}  // namespace tool
