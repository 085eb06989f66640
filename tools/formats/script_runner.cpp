/*
 * Carries out parsed operations on a Session and turns each answer into a Result. RunScript calls
 * RunOne, which builds the title, settles what a machine without power answers, and otherwise lets
 * Execute choose the call; the helpers ending in Op prepare buffers and fill the JSON fields.
 * RunScript then adds the violations and hands the result on before the next operation starts.
 * ScriptText renders the same fields as text, so a field renamed in a helper has to be renamed
 * there too.
 */
#include "tools/image/interrupt.h"
#include "tools/formats/script_runner.h"

#include <algorithm>

#include "tools/render/dump.h"
#include "tools/text/status_names.h"
#include "tools/session/stores_now.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

std::string Quoted(const std::u16string& name) { return "\"" + DisplayName(name) + "\""; }

// Builds the title from the parsed values, so defaults show as if they had been written:
// `power-cut 3` becomes `power-cut 3 0`, and a `get` without SIZE shows `size 4096`. Model and
// seed appear only for a model other than prefix.
std::string Describe(const ScriptOp& op) {
  std::string text = op.Word;
  switch (op.Kind) {
    case ScriptOpKind::Set:
      return text + " " + Quoted(op.Name) + " " + FormatGuid(op.Guid) + " " + AttributeNames(op.Attributes) + " (" +
             std::to_string(op.Data.size()) + " bytes)";
    case ScriptOpKind::Delete: return text + " " + Quoted(op.Name) + " " + FormatGuid(op.Guid);
    case ScriptOpKind::Query: return text + " " + AttributeNames(op.Attributes);
    case ScriptOpKind::Get:
    case ScriptOpKind::Next:
      return text + " " + Quoted(op.Name) + " " + FormatGuid(op.Guid) + " size " + std::to_string(op.Size) +
             (op.NullData ? " null-data" : "") + (op.NullAttributes ? " null-attributes" : "");
    case ScriptOpKind::PowerCut:
      return text + " " + std::to_string(op.CutAt) + " " + std::to_string(op.CutBytes) +
             (op.CutModel == sim::CutModel::Prefix
                  ? std::string()
                  : std::string(" ") + sim::CutModelName(op.CutModel) + " " + std::to_string(op.CutSeed));
    case ScriptOpKind::DeviceError:
      return text + " " + std::to_string(op.CutAt) + " " + sim::ErrorEffectName(op.Effect) +
             (op.Effect == sim::ErrorEffect::Prefix ? " " + std::to_string(op.CutBytes) : std::string()) +
             (op.Permanent ? " permanent" : " transient");
    default: return text;
  }
}

// A name buffer that holds NAME and its terminator and is at least `size`
// bytes long (rounded up to whole characters).
std::vector<CHAR16> NameBuffer(const std::u16string& name, UINT64 size) {
  // The zero fill supplies the terminator. For the name AB and size 7 this takes the larger of 3
  // and (7 + 1) / 2 = 4 characters, so 8 bytes; with size 0 the name alone decides.
  const size_t characters = std::max<size_t>(name.size() + 1, static_cast<size_t>((size + 1) / 2));
  std::vector<CHAR16> buffer(characters, 0);
  std::copy(name.begin(), name.end(), buffer.begin());
  return buffer;
}

EFI_STATUS SetOp(Session& session, const ScriptOp& op) {
  std::vector<CHAR16> name = NameBuffer(op.Name, 0);
  EFI_GUID guid = op.Guid;
  std::vector<UINT8> data = op.Data;
  data.reserve(1);  // a real pointer even for no data
  // Empty DATA goes out as size 0 with a non-null pointer, where DeleteOp sends size 0 with NULL.
  return session.SetVariable(name.data(), &guid, op.Attributes, op.Data.size(), data.data());
}

EFI_STATUS DeleteOp(Session& session, const ScriptOp& op) {
  std::vector<CHAR16> name = NameBuffer(op.Name, 0);
  EFI_GUID guid = op.Guid;
  return session.SetVariable(name.data(), &guid, op.Attributes, 0, nullptr);
}

EFI_STATUS GetOp(Session& session, const ScriptOp& op, Json& fields) {
  std::vector<CHAR16> name = NameBuffer(op.Name, 0);
  EFI_GUID guid = op.Guid;
  // Exactly SIZE bytes, so a driver that writes past *DataSize is caught
  // (by the address sanitizer in the sanitized build).
  std::vector<UINT8> data(op.Size == 0 ? 1 : op.Size, 0);
  UINT32 attributes = 0;
  // A SIZE of 0 still gets a one-byte buffer above, because an empty vector's data() may be NULL
  // and would turn the call into the null-data case; the size passed stays 0.
  UINTN size = op.Size;
  const EFI_STATUS status = session.GetVariable(name.data(), &guid, op.NullAttributes ? nullptr : &attributes, &size,
                                                op.NullData ? nullptr : data.data());
  // With EFI_BUFFER_TOO_SMALL the size is the useful part of the answer: the bytes the variable
  // needs.
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) fields["size"] = size;
  if (status == EFI_SUCCESS) {
    if (!op.NullAttributes) fields["attributes"] = attributes;
    // The min keeps the read inside the buffer should the call report success with a size above
    // SIZE. With null-data no buffer was filled, so the field is an empty string.
    fields["data"] = op.NullData ? std::string() : HexString(data.data(), std::min<UINT64>(size, op.Size));
  }
  return status;
}

EFI_STATUS NextOp(Session& session, const ScriptOp& op, Json& fields) {
  // The buffer can be longer than SIZE, because it has to hold the starting name: `next Boot
  // global 4` passes size 4, but the buffer has 5 characters, 10 bytes. `name` and `guid` are
  // input and output; on success they hold the variable found.
  std::vector<CHAR16> name = NameBuffer(op.Name, op.Size);
  EFI_GUID guid = op.Guid;
  UINTN size = op.Size;
  const EFI_STATUS status = session.GetNextVariableName(&size, name.data(), &guid);
  if (status == EFI_SUCCESS) {
    fields["name"] =
        NameValue(Utf16FromBytes(reinterpret_cast<const UINT8*>(name.data()), name.size() * sizeof(CHAR16)));
    fields["guid"] = FormatGuid(guid);
  }
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) fields["size"] = size;
  return status;
}

EFI_STATUS QueryOp(Session& session, const ScriptOp& op, Json& fields) {
  UINT64 maximumStorage = 0, remainingStorage = 0, maximumVariable = 0;
  const EFI_STATUS status =
      session.QueryVariableInfo(op.Attributes, &maximumStorage, &remainingStorage, &maximumVariable);
  if (status == EFI_SUCCESS) {
    fields["maximum_storage_size"] = maximumStorage;
    fields["remaining_storage_size"] = remainingStorage;
    fields["maximum_variable_size"] = maximumVariable;
  }
  return status;
}

EFI_STATUS ListOp(Session& session, Json& fields) {
  const Enumeration all = session.Enumerate();
  Json variables = Json::array();
  for (const VariableName& v : all.Names)
    variables.push_back(Json{{"name", NameValue(v.Name)}, {"guid", FormatGuid(v.Guid)}});
  fields["variables"] = variables;
  if (all.Repeated) fields["repeated"] = true;
  return ListingOutcome(all);
}

// Relies on RunOne to have settled the power state. Arming a power cut or a device error and
// making a dump leave `status` at EFI_SUCCESS; an armed failure shows in the later operation it
// strikes.
void Execute(Session& session, const ScriptOp& op, const AreaPlacement& placement, Result& result) {
  sim::Machine& machine = session.Machine();
  EFI_STATUS status = EFI_SUCCESS;
  switch (op.Kind) {
    case ScriptOpKind::Set: status = SetOp(session, op); break;
    case ScriptOpKind::Delete: status = DeleteOp(session, op); break;
    case ScriptOpKind::Get: status = GetOp(session, op, result.Fields); break;
    case ScriptOpKind::Next: status = NextOp(session, op, result.Fields); break;
    case ScriptOpKind::List: status = ListOp(session, result.Fields); break;
    case ScriptOpKind::ExitBootServices: status = machine.ExitBootServices(); break;
    case ScriptOpKind::VirtualAddressChange: status = machine.SetVirtualAddressMap(); break;
    case ScriptOpKind::LockMilestone: status = machine.InstallLockMilestone(); break;
    case ScriptOpKind::Invalidate: status = machine.CallInvalidateStore(); break;
    case ScriptOpKind::Reboot: status = session.Reboot(); break;
    case ScriptOpKind::PowerCut:
      machine.ArmPowerCut(sim::PowerCut{op.CutAt, op.CutBytes, op.CutModel, op.CutSeed});
      break;
    case ScriptOpKind::DeviceError:
      machine.ArmDeviceError(sim::DeviceError{op.CutAt, op.Effect, op.CutBytes, op.Permanent});
      break;
    case ScriptOpKind::Dump: result.Stores = CurrentStores(session, placement, !session.PoweredOff()); break;
    case ScriptOpKind::Query: status = QueryOp(session, op, result.Fields); break;
  }
  result.Status = StatusName(status);
}

Result RunOne(Session& session, const ScriptOp& op, const AreaPlacement& placement) {
  Result result;
  result.Op = op.Word;
  result.Line = op.Line;
  result.TextTitle = Describe(op);
  // Taken before the operation runs, because afterwards a machine that was off already looks the
  // same as one that has just lost power.
  const bool wasOff = session.PoweredOff();
  // A reboot and the two arming operations go through with the power off, so a failure can be
  // armed for the reboot's own start-up. A dump answers POWER_OFF but still carries the stores.
  if (wasOff && op.Kind != ScriptOpKind::Reboot && op.Kind != ScriptOpKind::PowerCut &&
      op.Kind != ScriptOpKind::DeviceError) {
    result.Status = "POWER_OFF";
    if (op.Kind == ScriptOpKind::Dump) result.Stores = CurrentStores(session, placement, false);
  } else {
    Execute(session, op, placement, result);
    // Arming a cut while the machine is off leaves it off without losing anything, so its status
    // stands. A reboot may start from off as well, but if it ends off, the power failed in its
    // start-up.
    if (session.PoweredOff() && (!wasOff || op.Kind == ScriptOpKind::Reboot)) {
      // The power failed during this operation: what it answered is
      // beside the point, its flash work stopped part-way.
      result.Status = "POWER_LOST";
      result.Fields = Json::object();
      result.Stores.clear();
    }
  }
  // Done last so that it covers both power states and a dump that lost power, whose cleared Stores
  // give an empty array.
  if (op.Kind == ScriptOpKind::Dump) {
    Json stores = Json::array();
    for (const StoreView& store : result.Stores) stores.push_back(StoreFields(store));
    result.Fields["stores"] = stores;
  }
  return result;
}

}  // namespace

// Sets no Line, as the start-up belongs to no line of the script; ScriptText prints the `line N`
// prefix only when there is one.
Result BootResult(EFI_STATUS status, const std::vector<std::string>& violations) {
  Result result;
  result.Op = "boot";
  result.Status = StatusName(status);
  result.TextTitle = "boot";
  result.Violations = violations;
  return result;
}

void RunScript(Session& session, const std::vector<ScriptOp>& ops, const AreaPlacement& placement,
               const std::function<void(Result&&)>& emit) {
  for (const ScriptOp& op : ops) {
    // Checked between operations, so one that has started is finished and emitted.
    if (InterruptRequested()) break;  // the run ends; the image is left as it was
    Result result = RunOne(session, op, placement);
    result.Violations = session.NewViolations();
    emit(std::move(result));
  }
}

std::string ScriptText(const std::vector<Result>& results, const TextContext&) {
  std::string out;
  for (const Result& r : results) {
    const Json& f = r.Fields;
    std::string text =
        (r.Line ? "line " + std::to_string(*r.Line) + ": " : std::string()) + r.TextTitle + ": " + r.Status;
    // What is printed depends on the fields present, not on the kind of operation: a `get` that
    // ends in EFI_BUFFER_TOO_SMALL shows a size but no attributes or data.
    if (f.contains("attributes")) {
      const UINT32 attributes = f["attributes"].get<UINT32>();
      text += ", attributes " + AttributeNames(attributes) + " (" + HexNumber(attributes) + ")";
    }
    if (f.contains("name")) text += ", name " + Quoted(NameFromValue(f["name"]));
    if (f.contains("guid")) text += ", guid " + f["guid"].get<std::string>();
    if (f.contains("size")) text += ", size " + std::to_string(f["size"].get<UINT64>());
    if (f.contains("data")) {
      const std::string data = f["data"].get<std::string>();
      text += ", data " + (data.empty() ? std::string("(none)") : data);
    }
    if (f.contains("variables")) {
      text += ", " + std::to_string(f["variables"].size()) + " variable(s)";
      if (f.contains("repeated")) text += " (stopped: a name came back a second time)";
      for (const Json& v : f["variables"]) {
        text += "\n  " + v["guid"].get<std::string>() + "  " + Quoted(NameFromValue(v["name"]));
      }
    }
    text += "\n";
    for (const StoreView& store : r.Stores) text += DumpText(store);
    out += text;
  }
  return out;
}

}  // namespace tool
