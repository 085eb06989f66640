#include "tools/session/startup_check.h"

#include <algorithm>
#include <map>

#include "driver/startup/boot_checks.h"
#include "driver/store/store_format.h"

#include "tools/text/secure_boot_text.h"
#include "tools/text/status_names.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

void Find(CheckReport& report, const std::string& code, const std::string& text) {
  report.Found.push_back({code, text, std::nullopt, std::nullopt});
}

std::string Prefix(const StoreView& area) { return area.Name == "MainStore" ? "main" : "backup"; }

// The first field of a damaged header that is not what a healthy one holds:
// where it lies from the area's start, and what it reads. A header whose
// three checked fields all read right is not damaged (an erased one is told
// apart by its class).
struct WrongField {
  UINT64 Offset = 0;
  std::string Text;
};
std::optional<WrongField> FirstWrongField(const StoreHeaderFields& h) {
  if (h.Signature != STORE_SIGNATURE) {
    return WrongField{offsetof(StoreHeader, Signature), "its Signature reads " + HexNumber(h.Signature, 8) + ", not " +
                                                            HexNumber(STORE_SIGNATURE, 8) + " (\"$VSS\")"};
  }
  if (h.Format != STORE_FORMAT) {
    return WrongField{offsetof(StoreHeader, Format),
                      "its Format reads " + HexNumber(h.Format, 2) + ", not " + HexNumber(STORE_FORMAT, 2)};
  }
  if (h.State != STORE_STATE_HEALTHY) {
    return WrongField{offsetof(StoreHeader, State),
                      "its State reads " + HexNumber(h.State, 2) + ", not " + HexNumber(STORE_STATE_HEALTHY, 2)};
  }
  return std::nullopt;
}

void FindInHeader(CheckReport& report, const StoreView& area) {
  const StoreHeaderFields& h = area.Header;
  if (h.Class != HeaderHealthy) {
    Find(report, Prefix(area) + "-header-" + HeaderClassName(h.Class),
         area.Name + "'s header is " + HeaderClassName(h.Class));
    const std::optional<WrongField> wrong = h.Class == HeaderDamaged ? FirstWrongField(h) : std::nullopt;
    if (wrong) {
      CheckFinding& finding = report.Found.back();
      finding.Offset = wrong->Offset;
      finding.Text += " at ";
      if (area.ImageOffset) {
        finding.ImageOffset = *area.ImageOffset + wrong->Offset;
        finding.Text +=
            "image " + HexNumber(*finding.ImageOffset, 5) + " (" + area.Name + "+" + HexNumber(wrong->Offset, 4) + ")";
      } else {
        finding.Text += area.Name + "+" + HexNumber(wrong->Offset, 4);
      }
      finding.Text += ": " + wrong->Text;
    }
    return;
  }
  if (h.Version != STORE_VERSION) {
    Find(report, Prefix(area) + "-version",
         area.Name + "'s header has version " + std::to_string(h.Version) + ", not " + std::to_string(STORE_VERSION));
  }
  if (h.Unfinished()) {
    Find(report, Prefix(area) + "-unfinished",
         area.Name + " is marked unfinished: a rewrite of its records was cut short");
  }
}

std::string MapKey(const VariableName& key) { return Utf16ToUtf8(key.Name) + "\x01" + FormatGuid(key.Guid); }

// The variables with more than one 0x7F copy, copies of one variable as the
// driver tells them (IsSameVariable).
UINT64 DuplicatedVariables(const StoreView& store) {
  std::vector<const UINT8*> live;
  for (const StoreRecord& r : store.Records) {
    if (r.State == RECORD_ADDED) live.push_back(store.Bytes.data() + r.Offset);
  }
  UINT64 duplicated = 0;
  std::vector<bool> judged(live.size(), false);  // a later copy of a variable already counted
  for (size_t i = 0; i < live.size(); ++i) {
    if (judged[i]) continue;
    bool copies = false;
    for (size_t j = i + 1; j < live.size(); ++j) {
      if (!judged[j] && IsSameVariable(live[i], live[j])) judged[j] = copies = true;
    }
    if (copies) ++duplicated;
  }
  return duplicated;
}

// The conditions of MainStore a start-up acts on, from its records.
void FindInRecords(CheckReport& report, const StoreView& main) {
  if (main.Header.Size == 0xFFFFFFFFu) {
    Find(report, "main-size-erased", "MainStore's Size field is erased");
  }
  UINT64 unfinished = 0;
  UINT64 retiring = 0;
  UINT64 damaged = 0;
  std::optional<UINT64> firstDamaged;
  bool trigger = false;
  for (const StoreRecord& r : main.Records) {
    if (r.Class() == RecordClass::Unfinished) ++unfinished;
    // A live record with the authenticated bit whose data cannot hold its
    // header names no variable, for the driver as for this report.
    if (IsLiveState(r.State) && r.AuthenticationDamaged) {
      ++damaged;
      if (!firstDamaged) firstDamaged = r.Offset;
    }
    if (r.Class() == RecordClass::InDeletion) ++retiring;
    // The start-up's own test of a record, within the walk's span.
    if (IsResetTrigger(main.Bytes.data() + r.Offset, main.Bytes.data() + main.SpanEnd)) trigger = true;
  }
  const UINT64 duplicated = DuplicatedVariables(main);
  if (duplicated > 0) {
    Find(report, "duplicates", std::to_string(duplicated) + " variable(s) with more than one live copy");
  }
  if (unfinished > 0) {
    Find(report, "unfinished-records",
         std::to_string(unfinished) + " record(s) whose last write never happened: they are not variables");
  }
  if (retiring > 0) {
    Find(report, "in-deletion-records",
         std::to_string(retiring) +
             " copy(ies) whose replacement had begun: a variable without a complete "
             "copy keeps the last of them as its value");
  }
  if (damaged > 0) {
    const UINT64 image = main.ImageOffset.value_or(0) + *firstDamaged;
    Find(report, "damaged-authenticated-records",
         std::to_string(damaged) + " live record(s) with the authenticated bit too short for their " +
             std::to_string(AUTHENTICATION_HEADER_SIZE) +
             "-byte TimeStamp and signer header: damaged, they name no variable (the first at MainStore+" +
             HexNumber(*firstDamaged, 4) + ", image " + HexNumber(image, 5) + ")");
    report.Found.back().Offset = *firstDamaged;
    report.Found.back().ImageOffset = image;
  }
  if (trigger) Find(report, "reset-trigger", "a \"ResetNVRam\" trigger record, which asks for the store to be wiped");
}

// MainStore as the start-up's Reclaim Check finds it: with a FlashMirror the
// duplicate check has run before it and marked deleted (0x7F -> 0x7D) every
// live copy that has a later live copy of its variable.
std::vector<UINT8> AfterDuplicateCheck(const StoreView& main) {
  std::vector<UINT8> bytes = main.Bytes;
  std::map<std::string, std::vector<UINT64>> copies;  // GUID and name up to its 0 -> live copies in log order
  for (const StoreRecord& r : main.Records) {
    // A record whose name field holds no 0 is no variable's copy.
    if (r.State != RECORD_ADDED || !r.NameTerminated) continue;
    const UINT8* record = bytes.data() + r.Offset;
    std::string key(reinterpret_cast<const char*>(RecordVendorGuid(record)), sizeof(EFI_GUID));
    key.append(reinterpret_cast<const char*>(RecordName(record)), 2 * size_t{RecordNameCharacters(record)});
    copies[key].push_back(r.Offset);
  }
  for (const auto& [key, offsets] : copies) {
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
      bytes[offsets[i] + offsetof(RecordHeader, State)] &= RECORD_MARK_DELETED_MASK;
    }
  }
  return bytes;
}

// What lies behind MainStore's last record: an invalidated store, written
// free space, too little room, each by the start-up's own rule.
void FindInFreeSpace(CheckReport& report, const StoreView& main, bool mirror) {
  const StoreSpan span{main.Bytes.data(), main.Bytes.data() + main.SpanEnd};
  if (IsInvalidatedStore(span, main.AppendOffset)) {
    Find(report, "invalidated", "MainStore's first record is neither a record nor erased (an invalidated store)");
  } else if (main.DirtyBytes > 0) {
    const UINT64 first = *main.FirstDirty;
    const UINT64 image = main.ImageOffset.value_or(0) + first;
    Find(report, "dirty-free-space",
         std::to_string(main.DirtyBytes) + " byte(s) behind the last record are not erased (first at MainStore+" +
             HexNumber(first, 4) + ", image " + HexNumber(image, 5) + ")");
    report.Found.back().Offset = first;
    report.Found.back().ImageOffset = image;
  }
  // The volatile store holds nothing at start-up.
  const StoreSpan nothing{nullptr, nullptr};
  bool reclaims = ReclaimsForSpace(span, main.AppendOffset, nothing);
  if (!reclaims && mirror && DuplicatedVariables(main) > 0) {
    const std::vector<UINT8> resolved = AfterDuplicateCheck(main);
    reclaims = ReclaimsForSpace(StoreSpan{resolved.data(), resolved.data() + main.SpanEnd}, main.AppendOffset, nothing);
  }
  if (reclaims) {
    Find(report, "low-space",
         std::to_string(main.SpanEnd - main.AppendOffset) +
             " bytes left behind the last record, less than one largest record, and a reclaim frees more");
  }
}

// The flash work of the boot in one area. A device erases block by block:
// the times each byte of the area was erased tell whole-area erases from
// header rewrites.
AreaWork MeasureWork(const char* name, UINT64 areaOffset, UINT64 length,
                     const std::vector<sim::FlashOperation>& operations, UINT64 windowBase) {
  AreaWork work;
  work.Area = name;
  std::vector<UINT32> erased(length, 0);
  for (const sim::FlashOperation& op : operations) {
    const UINT64 offset = op.Address - windowBase;
    if (offset + op.Length <= areaOffset || offset >= areaOffset + length) continue;
    if (op.Kind == sim::FlashOperationKind::Program) {
      ++work.Programs;
      work.BytesProgrammed += op.Applied;
      continue;
    }
    ++work.Erases;
    const UINT64 from = offset > areaOffset ? offset - areaOffset : 0;
    const UINT64 to = std::min<UINT64>(length, offset + op.Applied - areaOffset);
    for (UINT64 i = from; i < to; ++i) ++erased[i];
  }
  if (!erased.empty()) {
    UINT32 whole = erased[0];
    for (UINT32 times : erased) whole = std::min(whole, times);
    UINT32 header = erased[0];
    for (UINT64 i = 0; i < STORE_HEADER_SIZE && i < erased.size(); ++i) header = std::min(header, erased[i]);
    work.WholeErases = whole;
    work.HeaderErases = header - whole;
  }
  return work;
}

// The variables, as a lookup of MainStore finds them, before and after.
void CompareVariables(CheckReport& report, const StoreView& before, const StoreView& after) {
  const std::vector<LiveVariable> old = LiveVariables(before);
  const std::vector<LiveVariable> now = LiveVariables(after);
  report.VariablesBefore = old.size();
  report.VariablesAfter = now.size();
  std::map<std::string, const StoreRecord*> oldByKey;
  std::map<std::string, const StoreRecord*> nowByKey;
  for (const LiveVariable& v : old) oldByKey[MapKey(v.Key)] = v.Record;
  for (const LiveVariable& v : now) nowByKey[MapKey(v.Key)] = v.Record;
  for (const LiveVariable& v : old) {
    const auto found = nowByKey.find(MapKey(v.Key));
    if (found == nowByKey.end()) {
      report.Changes.push_back({v.Key, "lost"});
    } else if (found->second->Data != v.Record->Data || found->second->Attributes != v.Record->Attributes) {
      report.Changes.push_back({v.Key, "changed"});
    }
  }
  for (const LiveVariable& v : now) {
    if (oldByKey.find(MapKey(v.Key)) == oldByKey.end()) report.Changes.push_back({v.Key, "appeared"});
  }
}

Json AreaStates(const std::vector<StoreView>& views) {
  Json list = Json::array();
  for (const StoreView& a : views) {
    Json area = Json::object();
    area["area"] = a.Name;
    if (a.ImageOffset) area["image_offset"] = *a.ImageOffset;
    area["length"] = a.Length;
    area["header"] = HeaderClassName(a.Header.Class);
    area["unfinished"] = a.Header.Unfinished();
    area["version"] = a.Header.Version;
    area["records"] = a.Records.size();
    area["live"] = LiveVariables(a).size();
    area["append_offset"] = a.AppendOffset;  // from the area's first byte
    if (a.ImageOffset) area["append_image_offset"] = *a.ImageOffset + a.AppendOffset;
    area["dirty_bytes"] = a.DirtyBytes;
    list.push_back(area);
  }
  return list;
}

std::string WorkText(const Json& w) {
  if (w["erase_operations"].get<UINT64>() + w["programs"].get<UINT64>() == 0) return "untouched";
  std::string parts;
  auto add = [&parts](UINT64 count, const std::string& what) {
    if (count == 0) return;
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(count) + " " + what;
  };
  add(w["whole_erases"].get<UINT64>(), "whole-area erase(s)");
  add(w["header_erases"].get<UINT64>(), "header-only erase(s)");
  add(w["erase_operations"].get<UINT64>(), "block erase operation(s)");
  add(w["programs"].get<UINT64>(), "program(s) of " + std::to_string(w["bytes_programmed"].get<UINT64>()) + " bytes");
  return parts;
}

}  // namespace

CheckReport BuildCheckReport(const std::vector<UINT8>& before, const std::vector<UINT8>& after,
                             const AreaPlacement& placement, const std::vector<sim::FlashOperation>& operations,
                             UINT64 windowBase, EFI_STATUS bootStatus, bool mirror) {
  CheckReport report;
  report.BootStatus = bootStatus;
  report.Before = ReadFlashAreas(before, placement);
  report.After = ReadFlashAreas(after, placement);
  const StoreView& main = report.Before[0];
  FindInHeader(report, main);
  FindInHeader(report, report.Before[1]);
  if (main.Header.Class == HeaderHealthy) {
    FindInRecords(report, main);
    FindInFreeSpace(report, main, mirror);
  }
  report.Work.push_back(MeasureWork("MainStore", placement.MainOffset, placement.Length, operations, windowBase));
  report.Work.push_back(MeasureWork("BackupArea", placement.BackupOffset, placement.Length, operations, windowBase));
  CompareVariables(report, main, report.After[0]);
  for (const LiveVariable& v : LiveVariables(report.After[0])) {
    if (!IsKeyDatabase(v.Key.Name, v.Key.Guid) || v.Record->Authenticated) continue;
    report.Warnings.push_back({"not-an-enrolled-key",
                               "\"" + DisplayName(v.Key.Name) + "\" " + FormatGuid(v.Key.Guid) +
                                   " is a plain record without the authenticated bit: not an enrolled key (it "
                                   "leaves the platform in Setup Mode; an authenticated write replaces it)",
                               v.Record->Offset, main.ImageOffset.value_or(0) + v.Record->Offset});
  }
  return report;
}

StartupLoss LossOf(const CheckReport& report) {
  StartupLoss loss;
  loss.Held = report.VariablesBefore;
  for (const VariableChange& c : report.Changes) {
    if (c.Change == "lost") loss.Lost.push_back(c.Key);
    if (c.Change == "changed") loss.Changed.push_back(c.Key);
  }
  return loss;
}

namespace {

// "\"A\", \"B\" and 3 more": a few names, so a message stays one to read.
std::string SomeNames(const std::vector<VariableName>& names) {
  constexpr size_t kShown = 5;
  std::string text;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    text += (i == 0 ? "\"" : ", \"") + DisplayName(names[i].Name) + "\"";
  }
  if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more";
  return text;
}

// What the start-up made of MainStore, from the two headers it decided on.
std::string WhatTheStartUpDid(const CheckReport& report) {
  const StoreView& main = report.Before[0];
  const StoreView& backup = report.Before[1];
  for (const CheckFinding& f : report.Found) {
    if (f.Code == "reset-trigger") return "the trigger wipes both areas";
    if (f.Code == "invalidated") return "an invalidated store is formatted";
  }
  const bool mainComplete = main.Header.Class == HeaderHealthy && !main.Header.Unfinished();
  if (mainComplete) return "";
  if (backup.Header.Class == HeaderHealthy && !backup.Header.Unfinished()) {
    const size_t copies = LiveVariables(backup).size();
    return "it rebuilt MainStore from BackupArea's copy, which held " +
           (copies == 0 ? std::string("no variable") : std::to_string(copies) + " variable(s)");
  }
  return "with no complete copy in BackupArea it formatted both areas";
}

}  // namespace

std::string LossText(const CheckReport& report) {
  const StartupLoss loss = LossOf(report);
  if (!loss.Any()) return "";
  std::string text = "the start-up";
  if (!loss.Lost.empty()) {
    text += " lost " + std::to_string(loss.Lost.size()) + " of the " + std::to_string(loss.Held) +
            " variable(s) MainStore's records hold (" + SomeNames(loss.Lost) + ")";
  }
  if (!loss.Changed.empty()) {
    text += std::string(loss.Lost.empty() ? "" : " and") + " gave " + std::to_string(loss.Changed.size()) +
            " variable(s) the value of another of their copies (" + SomeNames(loss.Changed) + ")";
  }
  std::string found;
  for (const CheckFinding& f : report.Found) found += (found.empty() ? "" : "; ") + f.Text;
  if (!found.empty()) text += ": " + found;
  const std::string did = WhatTheStartUpDid(report);
  if (!did.empty()) text += "; " + did;
  return text;
}

Json CheckFields(const CheckReport& report) {
  Json found = Json::array();
  for (const CheckFinding& f : report.Found) {
    Json finding = Json::object();
    finding["code"] = f.Code;
    finding["text"] = f.Text;
    if (f.Offset) finding["offset"] = *f.Offset;
    if (f.ImageOffset) finding["image_offset"] = *f.ImageOffset;
    found.push_back(finding);
  }
  Json work = Json::array();
  for (const AreaWork& w : report.Work) {
    work.push_back(Json{{"area", w.Area},
                        {"whole_erases", w.WholeErases},
                        {"header_erases", w.HeaderErases},
                        {"erase_operations", w.Erases},
                        {"programs", w.Programs},
                        {"bytes_programmed", w.BytesProgrammed}});
  }
  Json changes = Json::array();
  for (const VariableChange& c : report.Changes) {
    changes.push_back(Json{{"name", NameValue(c.Key.Name)}, {"guid", FormatGuid(c.Key.Guid)}, {"change", c.Change}});
  }
  Json warnings = Json::array();
  for (const CheckFinding& w : report.Warnings) {
    warnings.push_back(
        Json{{"code", w.Code}, {"text", w.Text}, {"offset", *w.Offset}, {"image_offset", *w.ImageOffset}});
  }
  Json fields = Json::object();
  fields["found"] = found;
  fields["warnings"] = warnings;
  fields["work"] = work;
  fields["before"] = AreaStates(report.Before);
  fields["after"] = AreaStates(report.After);
  fields["variables_before"] = report.VariablesBefore;
  fields["variables_after"] = report.VariablesAfter;
  fields["changes"] = changes;
  return fields;
}

std::string CheckText(const std::string& status, const Json& fields) {
  std::string out = "start-up: " + status + "\n";
  out += "found:\n";
  if (fields["found"].empty()) out += "  nothing to repair\n";
  for (const Json& f : fields["found"]) out += "  - " + f["text"].get<std::string>() + "\n";
  out += "flash work of the start-up:\n";
  for (const Json& w : fields["work"]) out += "  " + w["area"].get<std::string>() + ": " + WorkText(w) + "\n";
  for (const Json& a : fields["after"]) {
    out += "  " + a["area"].get<std::string>() + " now: header " + a["header"].get<std::string>() +
           (a["unfinished"].get<bool>() ? " (marked unfinished)" : "") + ", " +
           std::to_string(a["records"].get<UINT64>()) + " records, append point " + a["area"].get<std::string>() + "+" +
           HexNumber(a["append_offset"].get<UINT64>(), 4);
    if (a.contains("append_image_offset")) {
      out += " (image " + HexNumber(a["append_image_offset"].get<UINT64>(), 5) + ")";
    }
    out += "\n";
  }
  out += "variables: " + std::to_string(fields["variables_before"].get<UINT64>()) + " before, " +
         std::to_string(fields["variables_after"].get<UINT64>()) + " after\n";
  for (const Json& c : fields["changes"]) {
    out += "  " + c["change"].get<std::string>() + ": \"" + DisplayName(NameFromValue(c["name"])) + "\" " +
           c["guid"].get<std::string>() + "\n";
  }
  return out;
}

}  // namespace tool
