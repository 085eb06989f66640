// info: the space report a user asks for when a write fails. For each store
// its size and how its bytes are spent (header, live records, dead records
// a reclaim would free, free space behind the append point), the largest
// variable that fits now, QueryVariableInfo's answers before and after
// ExitBootServices, the bytes each vendor GUID's live variables take, and
// the platform's Secure Boot mode with the keys enrolled.
#include <map>
#include <set>

#include "tools/commands/commands.h"
#include "tools/text/secure_boot_text.h"
#include "tools/text/status_names.h"
#include "tools/session/stores_now.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

constexpr UINT32 kNonVolatile =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

Json Query(Session& live, UINT32 attributes) {
  Json answer = Json::object();
  answer["attributes"] = AttributeNames(attributes);
  EFI_RUNTIME_SERVICES* services = live.Machine().RuntimeServices();
  if (services == nullptr || services->QueryVariableInfo == nullptr) {
    answer["status"] = StatusName(EFI_UNSUPPORTED);
    return answer;
  }
  UINT64 maximum = 0, remaining = 0, largest = 0;
  const EFI_STATUS status = services->QueryVariableInfo(attributes, &maximum, &remaining, &largest);
  answer["status"] = StatusName(status);
  if (status == EFI_SUCCESS) {
    answer["maximum_storage"] = maximum;
    answer["remaining_storage"] = remaining;
    answer["maximum_variable_size"] = largest;
    // What one SetVariable can store now: no larger than a variable may be,
    // nor than the space that remains.
    answer["largest_that_fits"] = largest < remaining ? largest : remaining;
  }
  return answer;
}

// How a store's bytes are spent, from the walk the views use.
Json StoreSpace(const StoreView& store, std::map<std::string, std::pair<UINT64, UINT64>>* perGuid) {
  Json entry = Json::object();
  entry["store"] = store.Name;
  entry["size"] = store.Length;
  UINT64 live = 0;
  std::set<const StoreRecord*> current;
  for (const LiveVariable& v : LiveVariables(store)) current.insert(v.Record);
  for (size_t i = 0; i < store.Records.size(); ++i) {
    const StoreRecord& record = store.Records[i];
    // A record's footprint runs to the next record (any alignment included).
    const UINT64 end = i + 1 < store.Records.size() ? store.Records[i + 1].Offset : store.AppendOffset;
    const UINT64 footprint = end > record.Offset ? end - record.Offset : record.Length;
    // A reclaim keeps every current copy, and a live record whose name field
    // holds no 0 too: it is no variable's copy, so nothing supersedes it.
    const bool unnamed = IsLiveState(record.State) && !record.NameTerminated;
    if (current.count(&record) == 0 && !unnamed) continue;
    live += footprint;
    if (perGuid != nullptr) {
      auto& [bytes, count] = (*perGuid)[FormatGuid(record.Guid)];
      bytes += footprint;
      ++count;
    }
  }
  const UINT64 used = store.AppendOffset > STORE_HEADER_SIZE ? store.AppendOffset - STORE_HEADER_SIZE : 0;
  entry["header"] = STORE_HEADER_SIZE;
  entry["live"] = live;
  entry["dead"] = used - live;
  entry["free"] = store.Length > store.AppendOffset ? store.Length - store.AppendOffset : 0;
  entry["reclaim_frees"] = used - live;
  entry["walk_end"] = WalkEndName(store.End);
  return entry;
}

// One byte of a mode variable, or -1 when it cannot be read.
int ModeByte(Session& live, const char16_t* name) {
  UINT32 attributes = 0;
  std::vector<UINT8> value;
  if (live.Get(name, EFI_GLOBAL_VARIABLE_GUID, &attributes, &value) != EFI_SUCCESS || value.size() != 1) return -1;
  return value[0];
}

// The mode, from the variables that publish it (before ExitBootServices),
// and what each key database holds. A key database without the
// authenticated bit is a plain record an older tool wrote: no enrolled key.
Json SecureBootState(Session& live) {
  Json state = Json::object();
  const int setup = ModeByte(live, u"SetupMode");
  const int secure = ModeByte(live, u"SecureBoot");
  const int audit = ModeByte(live, u"AuditMode");
  const int deployed = ModeByte(live, u"DeployedMode");
  if (setup < 0) {
    state["mode"] = "none";  // a platform without Secure Boot publishes no mode
  } else {
    state["mode"] = deployed == 1 ? "Deployed" : audit == 1 ? "Audit" : setup == 1 ? "Setup" : "User";
    state["SetupMode"] = setup;
    state["SecureBoot"] = secure;
    state["AuditMode"] = audit;
    state["DeployedMode"] = deployed;
  }
  Json keys = Json::array();
  const std::pair<const char16_t*, EFI_GUID> databases[] = {
      {u"PK", EFI_GLOBAL_VARIABLE_GUID},          {u"KEK", EFI_GLOBAL_VARIABLE_GUID},
      {u"db", EFI_IMAGE_SECURITY_DATABASE_GUID},  {u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID},
      {u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID}, {u"dbr", EFI_IMAGE_SECURITY_DATABASE_GUID}};
  for (const auto& [name, guid] : databases) {
    UINT32 attributes = 0;
    std::vector<UINT8> value;
    const EFI_STATUS status = live.Get(name, guid, &attributes, &value);
    if (status == EFI_NOT_FOUND) continue;
    Json key = Json::object();
    key["name"] = Utf16ToUtf8(name);
    key["status"] = StatusName(status);
    if (status == EFI_SUCCESS) {
      const SignatureListCount count = CountSignatureLists(value);
      key["enrolled"] = (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
      key["attributes"] = attributes;
      key["size"] = value.size();
      key["well_formed"] = count.WellFormed;
      key["entries"] = count.Signatures;
      key["certificates"] = count.Certificates;
    }
    keys.push_back(key);
  }
  state["keys"] = keys;
  return state;
}

std::string SecureBootText(const Json& state) {
  auto number = [](const Json& value) { return std::to_string(value.get<int>()); };
  std::string text;
  if (state["mode"] == "none") {
    text = "Secure Boot: none on this platform (--secure-boot enforced boots one that has it)\n";
  } else {
    text = "Secure Boot: " + state["mode"].get<std::string>() + " Mode (SetupMode " + number(state["SetupMode"]) +
           ", SecureBoot " + number(state["SecureBoot"]) + ", AuditMode " + number(state["AuditMode"]) +
           ", DeployedMode " + number(state["DeployedMode"]) + ")\n";
    if (state["keys"].empty()) text += "  no keys enrolled\n";
  }
  for (const Json& key : state["keys"]) {
    text += "  " + key["name"].get<std::string>() + ": ";
    if (key["status"] != StatusName(EFI_SUCCESS)) {
      text += "not read: " + key["status"].get<std::string>() + "\n";
      continue;
    }
    const size_t entries = key["entries"].get<size_t>();
    const size_t certificates = key["certificates"].get<size_t>();
    text += std::to_string(entries) + " entr" + (entries == 1 ? "y" : "ies");
    if (certificates != 0) text += " (" + std::to_string(certificates) + " X.509 certificate(s))";
    if (!key["well_formed"].get<bool>()) text += ", not well-formed signature lists";
    if (!key["enrolled"].get<bool>()) text += "; a plain record without the authenticated bit: not an enrolled key";
    text += "\n";
  }
  return text;
}

}  // namespace

CommandOutcome InfoCommand(CommandContext& context) {
  Result result = Answer(context, "info", EFI_SUCCESS);
  std::map<std::string, std::pair<UINT64, UINT64>> perGuid;
  Json stores = Json::array();
  for (const StoreView& store : CurrentStores(context.Live, context.Placement, true)) {
    // BackupArea holds copies for a rewrite, not variables of its own.
    stores.push_back(StoreSpace(store, store.Name == "BackupArea" ? nullptr : &perGuid));
  }
  result.Fields["stores"] = stores;
  Json boot = Json::array({Query(context.Live, kNonVolatile), Query(context.Live, kVolatile)});
  result.Fields["secure_boot"] = SecureBootState(context.Live);
  const EFI_STATUS exited = context.Live.Machine().ExitBootServices();
  Json runtime = Json::array();
  if (exited == EFI_SUCCESS) {
    runtime = Json::array({Query(context.Live, kNonVolatile), Query(context.Live, kVolatile)});
  }
  result.Fields["query_boot"] = boot;
  result.Fields["exit_boot_services"] = StatusName(exited);
  result.Fields["query_runtime"] = runtime;
  Json vendors = Json::array();
  for (const auto& [guid, use] : perGuid) {
    Json vendor = Json::object();
    vendor["guid"] = guid;
    vendor["variables"] = use.second;
    vendor["bytes"] = use.first;
    vendors.push_back(vendor);
  }
  result.Fields["vendors"] = vendors;
  return {{result}, {}};
}

std::string InfoText(const std::vector<Result>& results, const TextContext&) {
  const Result& r = results.at(0);
  std::string text;
  auto number = [](const Json& value) { return std::to_string(value.get<UINT64>()); };
  for (const Json& s : r.Fields["stores"]) {
    text += s["store"].get<std::string>() + ": " + number(s["size"]) + " bytes: " + number(s["header"]) + " header, " +
            number(s["live"]) + " live, " + number(s["dead"]) + " dead (a reclaim frees them), " + number(s["free"]) +
            " free\n";
  }
  auto queries = [&](const char* when, const Json& list) {
    for (const Json& q : list) {
      text += std::string("QueryVariableInfo ") + when + " (" + q["attributes"].get<std::string>() + "): ";
      if (q["status"] != StatusName(EFI_SUCCESS)) {
        text += q["status"].get<std::string>() + "\n";
        continue;
      }
      text += number(q["maximum_storage"]) + " storage, " + number(q["remaining_storage"]) + " remaining, " +
              number(q["maximum_variable_size"]) + " largest variable (name and data); the largest that fits now " +
              number(q["largest_that_fits"]) + "\n";
    }
  };
  // The limit counts the name (UTF-16 with its 0) with the data: a user asks
  // how much data a name of theirs may carry.
  auto dataFor = [&](const Json& list) {
    for (const Json& q : list) {
      if (q["status"] != StatusName(EFI_SUCCESS)) continue;
      const UINT64 largest = q["maximum_variable_size"].get<UINT64>();
      if (largest < 2) continue;
      text += "  the largest counts the name: a name of N characters takes 2N+2 bytes and leaves " +
              std::to_string(largest - 2) +
              "-2N bytes of data (Boot0001: " + (largest >= 18 ? std::to_string(largest - 18) : std::string("0")) +
              ")\n";
      return;
    }
  };
  queries("before ExitBootServices", r.Fields["query_boot"]);
  dataFor(r.Fields["query_boot"]);
  if (r.Fields["exit_boot_services"] != StatusName(EFI_SUCCESS)) {
    text += "ExitBootServices answered " + r.Fields["exit_boot_services"].get<std::string>() + "\n";
  }
  queries("after ExitBootServices", r.Fields["query_runtime"]);
  for (const Json& v : r.Fields["vendors"]) {
    text += v["guid"].get<std::string>() + ": " + number(v["variables"]) + " variable(s), " + number(v["bytes"]) +
            " bytes\n";
  }
  return text + SecureBootText(r.Fields["secure_boot"]);
}

}  // namespace tool
