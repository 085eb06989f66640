/*
 * Runs a script's operations one after another against a session and prints an answer for each, as
 * a JSON line or as text. RunScript notes whether the power is on, has Execute make the driver or
 * machine call, looks at the power again, and hands the outcome to Emit. Execute fills just the
 * parts of an OpResult that the operation yields, and Emit prints the parts that are present. The
 * session carries the state from one operation to the next, such as the flash contents and an
 * armed power cut, so the order of the script matters.
 */
#include "tools/script_runner.h"

#include "driver/base/driver_state.h"
#include "tools/dump.h"
#include "tools/json_writer.h"
#include "tools/status_names.h"
#include "tools/value_text.h"

namespace tool {
namespace {

// What one operation produced, printed either way.
struct OpResult {
  std::string Status;
  // On success the size of what came back, on EFI_BUFFER_TOO_SMALL the size the driver asks for.
  // It stays absent for other statuses, so that a leftover input value is not shown as an answer.
  std::optional<UINT64> Size;
  // Hex text. Present but empty means a successful read that gave no bytes or had a null data
  // pointer; absent means that nothing was read.
  std::optional<std::string> Data;
  std::optional<UINT32> Attributes;
  std::optional<std::u16string> Name;
  std::optional<EFI_GUID> Guid;
  std::optional<std::vector<VariableName>> Variables;
  std::vector<StoreView> Stores;  // dump
  bool Repeated = false;          // list: the driver went round
};

std::string Quoted(const std::u16string& name) { return "\"" + DisplayName(name) + "\""; }

// Names the operation for the text form; Emit leaves it out of the JSON, which has the word and
// line as keys. A get of 4 bytes without a data pointer ends in "size 4 null-data".
std::string Describe(const ScriptOp& op) {
  std::string text = op.Word;
  switch (op.Kind) {
    case ScriptOpKind::Set:
      return text + " " + Quoted(op.Name) + " " + FormatGuid(op.Guid) + " " + AttributeNames(op.Attributes) + " (" +
             std::to_string(op.Data.size()) + " bytes)";
    case ScriptOpKind::Delete:
      return text + " " + Quoted(op.Name) + " " + FormatGuid(op.Guid);
    case ScriptOpKind::Get:
    case ScriptOpKind::Next:
      return text + " " + Quoted(op.Name) + " " + FormatGuid(op.Guid) + " size " + std::to_string(op.Size) +
             (op.NullData ? " null-data" : "") + (op.NullAttributes ? " null-attributes" : "");
    case ScriptOpKind::PowerCut:
      return text + " " + std::to_string(op.CutAt) + " " + std::to_string(op.CutBytes);
    default:
      return text;
  }
}

void Emit(const std::string& word, size_t line, const std::string& description, const OpResult& result,
          const std::vector<std::string>& violations, const RunSettings& settings) {
  if (settings.Json) {
    JsonObject object;
    object.Add("op", word);
    if (line != 0) object.Add("line", static_cast<uint64_t>(line));
    object.Add("status", result.Status);
    if (result.Name) object.AddRaw("name", JsonQuote16(*result.Name));
    if (result.Guid) object.Add("guid", FormatGuid(*result.Guid));
    if (result.Size) object.Add("size", *result.Size);
    if (result.Attributes) object.Add("attributes", *result.Attributes);
    if (result.Data) object.Add("data", *result.Data);
    if (result.Variables) {
      JsonArray list;
      for (const VariableName& v : *result.Variables) {
        list.AddRaw(JsonObject().AddRaw("name", JsonQuote16(v.Name)).Add("guid", FormatGuid(v.Guid)).Text());
      }
      object.AddRaw("variables", list.Text());
      if (result.Repeated) object.AddBool("repeated", true);
    }
    // Goes by the word and not by whether Stores is empty, so a dump has its "stores" key even
    // with nothing to show.
    if (word == "dump") {
      JsonArray stores;
      for (const StoreView& store : result.Stores) stores.AddRaw(DumpJson(store));
      object.AddRaw("stores", stores.Text());
    }
    if (!violations.empty()) {
      JsonArray list;
      for (const std::string& v : violations) list.Add(v);
      object.AddRaw("violations", list.Text());
    }
    Print(object.Text() + "\n");
  } else {
    std::string text = (line != 0 ? "line " + std::to_string(line) + ": " : std::string()) + description + ": " +
                       result.Status;
    if (result.Attributes) text += ", attributes " + AttributeNames(*result.Attributes) + " (" + HexNumber(*result.Attributes) + ")";
    if (result.Name) text += ", name " + Quoted(*result.Name);
    if (result.Guid) text += ", guid " + FormatGuid(*result.Guid);
    if (result.Size) text += ", size " + std::to_string(*result.Size);
    if (result.Data) text += ", data " + (result.Data->empty() ? std::string("(none)") : *result.Data);
    if (result.Variables) {
      text += ", " + std::to_string(result.Variables->size()) + " variable(s)";
      if (result.Repeated) text += " (stopped: a name came back a second time)";
      for (const VariableName& v : *result.Variables) text += "\n  " + FormatGuid(v.Guid) + "  " + Quoted(v.Name);
    }
    text += "\n";
    for (const StoreView& store : result.Stores) text += DumpText(store);
    Print(text);
    // Comes after Print, which flushes, so the warnings follow the answer they belong to.
    WarnViolations(violations);
  }
}

// A name buffer that holds NAME and its terminator and is at least `size`
// bytes long (rounded up to whole characters).
std::vector<CHAR16> NameBuffer(const std::u16string& name, UINT64 size) {
  // The larger of the two needs wins. An empty name with size 7 gets max(1, 4) = 4 characters, or
  // 8 bytes; a name of four characters with size 0 gets 5, the last one the terminator.
  const size_t characters = std::max<size_t>(name.size() + 1, static_cast<size_t>((size + 1) / 2));
  std::vector<CHAR16> buffer(characters, 0);
  std::copy(name.begin(), name.end(), buffer.begin());
  return buffer;
}

OpResult Execute(Session& session, const ScriptOp& op, const RunSettings& settings) {
  OpResult result;
  sim::Machine& machine = session.Machine();
  EFI_STATUS status = EFI_SUCCESS;
  switch (op.Kind) {
    case ScriptOpKind::Set: {
      // The driver call takes pointers it may write through, so it gets copies, and the operation
      // is unchanged when RunScript describes it afterwards.
      std::vector<CHAR16> name = NameBuffer(op.Name, 0);
      EFI_GUID guid = op.Guid;
      std::vector<UINT8> data = op.Data;
      data.reserve(1);  // a real pointer even for no data
      status = session.SetVariable(name.data(), &guid, op.Attributes, op.Data.size(), data.data());
      break;
    }
    case ScriptOpKind::Delete: {
      std::vector<CHAR16> name = NameBuffer(op.Name, 0);
      EFI_GUID guid = op.Guid;
      // A size of 0 is how UEFI asks for a deletion, so no data pointer is needed.
      status = session.SetVariable(name.data(), &guid, op.Attributes, 0, nullptr);
      break;
    }
    case ScriptOpKind::Get: {
      std::vector<CHAR16> name = NameBuffer(op.Name, 0);
      EFI_GUID guid = op.Guid;
      // Exactly SIZE bytes, so a driver that writes past *DataSize is caught
      // (by the address sanitizer in the sanitized build).
      std::vector<UINT8> data(op.Size == 0 ? 1 : op.Size, 0);
      UINT32 attributes = 0;
      // Goes in as the room the script claims and comes back as the driver's figure; op.Size keeps
      // the original for the limit below.
      UINTN size = op.Size;
      status = session.GetVariable(name.data(), &guid, op.NullAttributes ? nullptr : &attributes, &size,
                                   op.NullData ? nullptr : data.data());
      if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) result.Size = size;
      if (status == EFI_SUCCESS) {
        // The smaller size keeps the read inside the buffer if a driver reports success with more
        // than it was offered: with op.Size 4 and a returned size of 10, just 4 bytes are turned
        // into hex.
        result.Data = op.NullData ? std::string() : HexString(data.data(), std::min<UINT64>(size, op.Size));
        if (!op.NullAttributes) result.Attributes = attributes;
      }
      break;
    }
    case ScriptOpKind::Next: {
      std::vector<CHAR16> name = NameBuffer(op.Name, op.Size);
      EFI_GUID guid = op.Guid;
      // The driver is told the script's size, not the buffer's. With size 2 and a name of four
      // characters the buffer still has 10 bytes, so the input name is whole although the driver
      // sees room for 2.
      UINTN size = op.Size;
      status = session.GetNextVariableName(&size, name.data(), &guid);
      if (status == EFI_SUCCESS) {
        result.Name = Utf16FromBytes(reinterpret_cast<const UINT8*>(name.data()), name.size() * sizeof(CHAR16));
        result.Guid = guid;
      }
      if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) result.Size = size;
      break;
    }
    case ScriptOpKind::List: {
      Enumeration all = session.Enumerate();
      status = all.Status;
      // Taken over whatever the status is, so a listing that ended in an error still shows the
      // names Enumerate returned.
      result.Variables = all.Names;
      result.Repeated = all.Repeated;
      break;
    }
    case ScriptOpKind::ExitBootServices:
      status = machine.ExitBootServices();
      break;
    case ScriptOpKind::VirtualAddressChange:
      status = machine.SetVirtualAddressMap();
      break;
    case ScriptOpKind::LockMilestone:
      status = machine.InstallLockMilestone();
      break;
    case ScriptOpKind::Invalidate:
      status = machine.CallInvalidateStore();
      break;
    case ScriptOpKind::Reboot:
      status = session.Reboot();
      break;
    case ScriptOpKind::PowerCut:
      // Arming leaves the status at EFI_SUCCESS. If the cut strikes, it does so in a later
      // operation, and RunScript reports it there.
      machine.ArmPowerCut(op.CutAt, op.CutBytes);
      break;
    case ScriptOpKind::Dump:
      result.Stores = CurrentStores(session, settings.Placement, !session.PoweredOff());
      break;
  }
  result.Status = StatusName(status);
  return result;
}

}  // namespace

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WarnViolations(const std::vector<std::string>& violations) {
  for (const std::string& v : violations) std::fprintf(stderr, "varstore: warning: platform violation: %s\n", v.c_str());
}

std::vector<StoreView> CurrentStores(Session& session, const AreaPlacement& placement, bool withVolatile) {
  std::vector<StoreView> stores = ReadFlashAreas(session.FlashBytes(), placement);
  if (withVolatile) {
    // Without a volatile store the pointer is null and the list ends with the flash areas. The
    // nullopt marks a store that has no offset in the flash image.
    if (const UINT8* store = session.VolatileStore()) {
      stores.push_back(ReadStore("VolatileStore", store, VOLATILE_STORE_SIZE, std::nullopt));
    }
  }
  return stores;
}

void PrintBoot(EFI_STATUS status, const std::vector<std::string>& violations, const RunSettings& settings) {
  OpResult result;
  result.Status = StatusName(status);
  Emit("boot", 0, "boot", result, violations, settings);
}

void RunScript(Session& session, const std::vector<ScriptOp>& ops, const RunSettings& settings) {
  for (const ScriptOp& op : ops) {
    // Has to be read before the operation runs: afterwards, power that failed during it could not
    // be told from power that was already gone.
    const bool wasOff = session.PoweredOff();
    OpResult result;
    // Without power a reboot still runs, and so does arming a cut, which lets a script have the
    // power fail during the reboot itself. A dump is answered too, but from flash alone.
    if (wasOff && op.Kind != ScriptOpKind::Reboot && op.Kind != ScriptOpKind::PowerCut) {
      result.Status = "POWER_OFF";
      if (op.Kind == ScriptOpKind::Dump) result.Stores = CurrentStores(session, settings.Placement, false);
    } else {
      result = Execute(session, op, settings);
      // Power that went from on to off was lost in this operation, and so it was in a reboot that
      // ends without power. Arming a cut while off also ends without power, but nothing failed
      // there, so it keeps its own answer.
      if (session.PoweredOff() && (!wasOff || op.Kind == ScriptOpKind::Reboot)) {
        // The power failed during this operation: what it answered is
        // beside the point, its flash work stopped part-way.
        result = OpResult{};
        result.Status = "POWER_LOST";
      }
    }
    // Also reached by operations that were refused or lost their power, so each operation of the
    // script gets its one answer, along with the violations collected by then.
    Emit(op.Word, op.Line, Describe(op), result, session.NewViolations(), settings);
  }
}

}  // namespace tool
