/*
 * Reports what a start-up found in the flash and what it did there. BuildCheckReport reads the
 * image before and after the boot, derives findings from the earlier one, sums up the flash
 * operations for each area, and compares the live variables of the two MainStores. CheckText and
 * CheckJson then only render the finished report, as text or as JSON.
 */
#include "tools/startup_check.h"

#include <algorithm>
#include <map>

#include "tools/json_writer.h"
#include "tools/status_names.h"
#include "tools/value_text.h"

namespace tool {
namespace {

// The record name that asks the start-up to wipe the store.
const std::u16string kResetTriggerName = u"ResetNVRam";
// A start-up compacts a store that has less room than one largest record.
constexpr UINT64 kLowSpace = MAX_RECORD_SIZE;

// The code is a fixed identifier that CheckJson writes out beside the text; CheckText prints the
// text alone.
void Find(CheckReport& report, const std::string& code, const std::string& text) {
  report.Found.push_back({code, text});
}

std::string Prefix(const StoreView& area) { return area.Name == "MainStore" ? "main" : "backup"; }

void FindInHeader(CheckReport& report, const StoreView& area) {
  const StoreHeaderFields& h = area.Header;
  if (h.Class != HeaderHealthy) {
    Find(report, Prefix(area) + "-header-" + HeaderClassName(h.Class),
         area.Name + "'s header is " + HeaderClassName(h.Class));
    // With a header that is not healthy, its version and flags are not judged, so this is the
    // area's only header finding.
    return;
  }
  // Does not return: a healthy header can yield both this finding and the unfinished one.
  if (h.Version != STORE_VERSION) {
    Find(report, Prefix(area) + "-version",
         area.Name + "'s header has version " + std::to_string(h.Version) + ", not " + std::to_string(STORE_VERSION));
  }
  if (h.Unfinished()) {
    Find(report, Prefix(area) + "-unfinished",
         area.Name + " is marked unfinished: a rewrite of its records was cut short");
  }
}

std::string KeyText(const VariableName& key) { return "\"" + DisplayName(key.Name) + "\" " + FormatGuid(key.Guid); }

// Joins name and GUID in the same form as AuthenticationKey, so that records can be grouped and
// looked up in a map.
std::string MapKey(const VariableName& key) { return Utf16ToUtf8(key.Name) + "\x01" + FormatGuid(key.Guid); }

}  // namespace

CheckReport BuildCheckReport(const std::vector<UINT8>& before, const std::vector<UINT8>& after,
                             const AreaPlacement& placement, const std::vector<sim::FlashOperation>& operations,
                             UINT64 windowBase, EFI_STATUS bootStatus) {
  CheckReport report;
  report.BootStatus = bootStatus;
  report.Before = ReadFlashAreas(before, placement);
  report.After = ReadFlashAreas(after, placement);
  // Both references point into the report, whose Before list must not change while they are in
  // use.
  const StoreView& main = report.Before[0];
  const StoreView& backup = report.Before[1];

  // ---- What the start-up finds.
  FindInHeader(report, main);
  FindInHeader(report, backup);
  // The records are judged only under a healthy header; otherwise the header finding stands alone
  // for MainStore.
  if (main.Header.Class == HeaderHealthy) {
    if (main.Header.Size == 0xFFFFFFFFu) {
      Find(report, "main-size-erased", "MainStore's Size field is erased");
    }
    std::map<std::string, UINT64> liveCopies;
    UINT64 unfinished = 0;
    UINT64 retiring = 0;
    bool trigger = false;
    for (const StoreRecord& r : main.Records) {
      // Counts only records in the added state. A variable with one such copy and one in deletion,
      // as a replacement leaves it, has a count of 1 and is no duplicate.
      if (r.State == RECORD_ADDED) ++liveCopies[MapKey(VariableName{r.Name, r.Guid})];
      if (r.Class() == RecordClass::Unfinished) ++unfinished;
      if (r.Class() == RecordClass::InDeletion) ++retiring;
      if (GuidsEqual(r.Guid, RESET_TRIGGER_GUID) && r.Name == kResetTriggerName && r.NameTerminated) trigger = true;
    }
    UINT64 duplicated = 0;
    for (const auto& [key, copies] : liveCopies) {
      // Counts variables, not copies: three live copies of one variable add 1.
      if (copies > 1) ++duplicated;
    }
    if (duplicated > 0) {
      Find(report, "duplicates",
           std::to_string(duplicated) + " variable(s) with more than one live copy");
    }
    if (unfinished > 0) {
      Find(report, "unfinished-records",
           std::to_string(unfinished) + " record(s) whose last write never happened: they are not variables");
    }
    if (retiring > 0) {
      Find(report, "in-deletion-records",
           std::to_string(retiring) + " copy(ies) whose replacement had begun: each stays the variable's value "
                                      "until a complete copy exists");
    }
    if (trigger) Find(report, "reset-trigger", "a \"ResetNVRam\" trigger record, which asks for the store to be wiped");
    // The two findings exclude each other, because the bytes of an invalidated first record are
    // dirty bytes too and would be reported twice.
    if (main.Records.empty() && main.End == WalkEnd::NotARecord) {
      Find(report, "invalidated",
           "MainStore's first record is neither a record nor erased (an invalidated store)");
    } else if (main.DirtyBytes > 0) {
      // DirtyBytes above 0 means that ReadStore has set FirstDirty, so it can be dereferenced
      // here.
      Find(report, "dirty-free-space",
           std::to_string(main.DirtyBytes) + " byte(s) behind the last record are not erased (first at " +
               HexNumber(*main.FirstDirty, 4) + ")");
    }
    const UINT64 size = main.Header.Size;
    // The first test keeps the unsigned subtraction from wrapping when Size lies below the append
    // point. With Size 4096 and append point 4000, the 96 bytes left are compared with kLowSpace.
    // An erased Size field reads as nearly 4 GiB and so gives no low-space finding.
    if (size >= main.AppendOffset && size - main.AppendOffset < kLowSpace) {
      Find(report, "low-space",
           std::to_string(size - main.AppendOffset) + " bytes left behind the last record, less than one largest record");
    }
  }

  // ---- What the boot did to the flash.
  struct Range {
    const char* Name;
    UINT64 Offset;
  };
  const Range areas[] = {{"MainStore", placement.MainOffset}, {"BackupArea", placement.BackupOffset}};
  for (const Range& range : areas) {
    AreaWork work;
    work.Area = range.Name;
    // A device erases block by block: the times each byte of the area was
    // erased tell whole-area erases from header rewrites.
    std::vector<UINT32> erased(placement.Length, 0);
    for (const sim::FlashOperation& op : operations) {
      // Operations carry device addresses, while the placement counts from the start of the image;
      // windowBase is the difference.
      const UINT64 offset = op.Address - windowBase;
      // Both ranges are half-open, so an operation that ends exactly where the area starts does
      // not touch it. One that spans both areas is counted in each.
      if (offset + op.Length <= range.Offset || offset >= range.Offset + placement.Length) continue;
      if (op.Kind == sim::FlashOperationKind::Program) {
        ++work.Programs;
        work.BytesProgrammed += op.Applied;
        continue;
      }
      ++work.Erases;
      // Turns the erase into offsets within the area, cut to its bounds: for an area at 0x10000,
      // an erase of 0x1000 bytes at 0x11000 raises the counts from 0x1000 up to 0x2000.
      const UINT64 from = offset > range.Offset ? offset - range.Offset : 0;
      const UINT64 to = std::min<UINT64>(placement.Length, offset + op.Applied - range.Offset);
      for (UINT64 i = from; i < to; ++i) ++erased[i];
    }
    // A placement of length 0 leaves the vector empty, and erased[0] would not exist.
    if (!erased.empty()) {
      // The area was erased as a whole as often as its least erased byte. If one pass erases all
      // blocks and the first block is erased once more, the header bytes count 2 and the rest 1:
      // one whole erase and 2 - 1 = 1 header erase. The header's minimum covers part of the same
      // bytes, so it is at least the whole one and the difference cannot wrap.
      UINT32 whole = erased[0];
      for (UINT32 times : erased) whole = std::min(whole, times);
      UINT32 header = erased[0];
      for (UINT64 i = 0; i < STORE_HEADER_SIZE && i < erased.size(); ++i) header = std::min(header, erased[i]);
      work.WholeErases = whole;
      work.HeaderErases = header - whole;
    }
    report.Work.push_back(work);
  }

  // ---- The variables, as a lookup of MainStore finds them.
  const std::vector<LiveVariable> old = LiveVariables(main);
  // The Record pointers of both lists lead into report.Before and report.After, which stay in
  // place until the comparison is done.
  const std::vector<LiveVariable> now = LiveVariables(report.After[0]);
  report.VariablesBefore = old.size();
  report.VariablesAfter = now.size();
  std::map<std::string, const StoreRecord*> oldByKey;
  std::map<std::string, const StoreRecord*> nowByKey;
  for (const LiveVariable& v : old) oldByKey[MapKey(v.Key)] = v.Record;
  for (const LiveVariable& v : now) nowByKey[MapKey(v.Key)] = v.Record;
  // Walks the list, not the map, so the changes come in store order: first the lost and changed
  // ones, then those that appeared.
  for (const LiveVariable& v : old) {
    const auto found = nowByKey.find(MapKey(v.Key));
    if (found == nowByKey.end()) {
      report.Changes.push_back({v.Key, "lost"});
    } else if (found->second->Data != v.Record->Data || found->second->Attributes != v.Record->Attributes) {
      // Position and state are not compared, so a record that was merely moved is no change. The
      // data of an authenticated record includes its header, so a new timestamp alone does count.
      report.Changes.push_back({v.Key, "changed"});
    }
  }
  for (const LiveVariable& v : now) {
    if (oldByKey.find(MapKey(v.Key)) == oldByKey.end()) report.Changes.push_back({v.Key, "appeared"});
  }
  return report;
}

std::string CheckText(const CheckReport& report) {
  std::string out = "start-up: " + StatusName(report.BootStatus) + "\n";
  out += "found:\n";
  if (report.Found.empty()) out += "  nothing to repair\n";
  for (const CheckFinding& f : report.Found) out += "  - " + f.Text + "\n";
  out += "flash work of the start-up:\n";
  for (const AreaWork& w : report.Work) {
    out += "  " + w.Area + ": ";
    // Tests the operations, not the derived erase counts: an area with only some blocks erased has
    // 0 whole and 0 header erases and was touched all the same.
    if (w.Erases + w.Programs == 0) {
      out += "untouched\n";
      continue;
    }
    std::string parts;
    // Leaves out zero counts and puts a comma only between parts. One whole erase made of 16
    // operations, with no programs, gives "1 whole-area erase(s), 16 block erase operation(s)";
    // the operations are those behind the whole erase, not further ones.
    auto add = [&parts](UINT64 count, const std::string& what) {
      if (count == 0) return;
      if (!parts.empty()) parts += ", ";
      parts += std::to_string(count) + " " + what;
    };
    add(w.WholeErases, "whole-area erase(s)");
    add(w.HeaderErases, "header-only erase(s)");
    add(w.Erases, "block erase operation(s)");
    add(w.Programs, "program(s) of " + std::to_string(w.BytesProgrammed) + " bytes");
    out += parts + "\n";
  }
  for (size_t i = 0; i < report.After.size(); ++i) {
    const StoreView& a = report.After[i];
    out += "  " + a.Name + " now: header " + HeaderClassName(a.Header.Class) +
           (a.Header.Unfinished() ? " (marked unfinished)" : "") + ", " + std::to_string(a.Records.size()) +
           " records, append point " + HexNumber(a.AppendOffset, 4) + "\n";
  }
  out += "variables: " + std::to_string(report.VariablesBefore) + " before, " + std::to_string(report.VariablesAfter) +
         " after\n";
  for (const VariableChange& c : report.Changes) out += "  " + c.Change + ": " + KeyText(c.Key) + "\n";
  return out;
}

std::string CheckJson(const CheckReport& report) {
  JsonArray found;
  // The inner object is already JSON text, so it goes in raw; adding it as a string would quote it
  // a second time.
  for (const CheckFinding& f : report.Found) found.AddRaw(JsonObject().Add("code", f.Code).Add("text", f.Text).Text());
  JsonArray work;
  for (const AreaWork& w : report.Work) {
    work.AddRaw(JsonObject()
                    .Add("area", w.Area)
                    .Add("whole_erases", w.WholeErases)
                    .Add("header_erases", w.HeaderErases)
                    .Add("erase_operations", w.Erases)
                    .Add("programs", w.Programs)
                    .Add("bytes_programmed", w.BytesProgrammed)
                    .Text());
  }
  auto areas = [](const std::vector<StoreView>& views) {
    JsonArray list;
    for (const StoreView& a : views) {
      // Version is a one-byte character type, so the cast makes sure it is added as a number. The
      // live count can be lower than the record count, since retired and superseded copies are
      // still records.
      list.AddRaw(JsonObject()
                      .Add("area", a.Name)
                      .Add("header", HeaderClassName(a.Header.Class))
                      .AddBool("unfinished", a.Header.Unfinished())
                      .Add("version", static_cast<uint32_t>(a.Header.Version))
                      .Add("records", static_cast<uint64_t>(a.Records.size()))
                      .Add("live", static_cast<uint64_t>(LiveVariables(a).size()))
                      .Add("append_offset", a.AppendOffset)
                      .Add("dirty_bytes", a.DirtyBytes)
                      .Text());
    }
    return list.Text();
  };
  JsonArray changes;
  for (const VariableChange& c : report.Changes) {
    // The name goes from UTF-16 to a quoted JSON string in one step, hence the raw add.
    changes.AddRaw(JsonObject()
                       .AddRaw("name", JsonQuote16(c.Key.Name))
                       .Add("guid", FormatGuid(c.Key.Guid))
                       .Add("change", c.Change)
                       .Text());
  }
  return JsonObject()
      .Add("op", "check")
      .Add("status", StatusName(report.BootStatus))
      .AddRaw("found", found.Text())
      .AddRaw("work", work.Text())
      .AddRaw("before", areas(report.Before))
      .AddRaw("after", areas(report.After))
      .Add("variables_before", report.VariablesBefore)
      .Add("variables_after", report.VariablesAfter)
      .AddRaw("changes", changes.Text())
      .Text();
}

}  // namespace tool
