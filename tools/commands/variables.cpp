// list, get, set and delete: the variables through the services.
#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tools/formats/boot_variables.h"
#include "tools/commands/commands.h"
#include "tools/image/image_file.h"
#include "tools/image/output_file.h"
#include "tools/session/stores_now.h"
#include "tools/text/secure_boot_text.h"
#include "tools/text/status_names.h"
#include "tools/text/value_text.h"
#include "tools/formats/variable_names.h"

#include "sim/flash/flash_layout.h"

namespace tool {
namespace {

std::string Quoted(const std::u16string& name) { return "\"" + DisplayName(name) + "\""; }
std::string QuotedName(const Json& fields) { return Quoted(NameFromValue(fields["name"])); }

// A service's error for the work asked: the message on standard error (never
// on standard output, where --raw writes the value) and exit status 3.
CommandOutcome ServiceFailure(Result result, const std::string& what) {
  CommandOutcome outcome{{std::move(result)}, {}};
  const Result& r = outcome.Results.front();
  if (r.Status != StatusName(EFI_SUCCESS)) {
    outcome.Errors.push_back(what + ": " + r.Status);
    outcome.Exit = kExitService;
  }
  return outcome;
}

Json VariableKey(const std::u16string& name, const EFI_GUID& guid) {
  Json key = Json::object();
  key["name"] = NameValue(name);
  key["guid"] = FormatGuid(guid);
  return key;
}

// When get or delete found nothing: the variables the NAME may have meant
// instead, of any of its readings' names (tools/formats/variable_names.h) under any
// GUID, the one asked for aside. A name that exists only under another GUID
// is the commonest slip (a vendor's variable asked for under the global GUID).
std::vector<VariableName> NamedElsewhere(CommandContext& context) {
  const CommandLine& line = context.Line;
  std::vector<std::u16string> names;
  for (const NameReading& reading : NameReadings(line.NameText)) names.push_back(reading.Name);
  std::vector<VariableName> found;
  for (const VariableName& v : context.Live.Enumerate().Names) {
    if (v.Name == line.Name && GuidsEqual(v.Guid, line.Guid)) continue;
    if (std::find(names.begin(), names.end(), v.Name) != names.end()) found.push_back(v);
  }
  return found;
}

// The failure of a get or delete, with the variables it may have meant.
CommandOutcome NotFoundHere(CommandContext& context, Result result, const std::string& what) {
  std::vector<VariableName> elsewhere;
  if (result.Status == StatusName(EFI_NOT_FOUND)) elsewhere = NamedElsewhere(context);
  if (!elsewhere.empty()) {
    Json list = Json::array();
    for (const VariableName& v : elsewhere) list.push_back(VariableKey(v.Name, v.Guid));
    result.Fields["elsewhere"] = std::move(list);
  }
  CommandOutcome outcome = ServiceFailure(std::move(result), what);
  if (!elsewhere.empty() && !outcome.Errors.empty()) {
    std::string also;
    for (const VariableName& v : elsewhere) {
      std::string file;
      also += std::string(also.empty() ? "" : "; ") + Quoted(v.Name) + " exists under " + FormatGuid(v.Guid);
      file = EfivarfsFileName(v.Name, v.Guid, nullptr);
      if (!file.empty()) also += " (" + file + ")";
    }
    outcome.Errors.back() += ", but " + also;
  }
  return outcome;
}

// Why SetVariable refused a write with EFI_INVALID_PARAMETER, when the
// request shows it: the status alone leaves a user guessing between a dozen
// causes. "" when none of these is the cause.
std::string WhyInvalid(CommandContext& context, const std::u16string& name, UINT32 attributes, size_t dataSize) {
  constexpr UINT32 kAccess = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr UINT32 kKind = EFI_VARIABLE_NON_VOLATILE | kAccess;
  if (name.empty()) return "a variable's name may not be empty";
  if ((attributes & kAccess) == EFI_VARIABLE_RUNTIME_ACCESS) {
    return "runtime access (rt) needs boot-service access too: use bs,rt or nv,bs,rt";
  }
  // A signed write's data is the descriptor and the value: its size is not
  // the variable's, and what the driver refuses is the request's shape.
  if ((attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    if ((attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
      return "aw and at together: one authenticated scheme at a time";
    }
    return "an authenticated variable keeps the attributes it was made with (a key database nv,bs,rt,at, with ap "
           "for an append), and a key database's value must be well-formed signature lists (PK's exactly one "
           "X.509 certificate) that fit a record";
  }
  UINT64 storage = 0, remaining = 0, largest = 0;
  const UINT64 nameSize = 2 * (name.size() + 1);
  if (context.Live.QueryVariableInfo(attributes & kKind, &storage, &remaining, &largest) == EFI_SUCCESS &&
      largest != 0 && nameSize + dataSize > largest) {
    return "the name (" + std::to_string(nameSize) + " bytes as UTF-16 with its 0) and the data (" +
           std::to_string(dataSize) + " bytes) come to " + std::to_string(nameSize + dataSize) + " bytes, over the " +
           std::to_string(largest) + " bytes a variable may hold, name and data together" +
           (nameSize < largest
                ? "; with this name the data may have at most " + std::to_string(largest - nameSize) + " bytes"
                : std::string());
  }
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) {
    // The driver keeps non-volatile variables only in a firmware volume that
    // holds MainStore; without one it has nowhere to write them.
    const std::vector<UINT8> flash = context.Live.FlashBytes();
    const std::optional<sim::FlashLayout> layout = sim::FlashLayout::FromImage(flash, 0, nullptr);
    bool held = false;
    if (layout) {
      for (const sim::VolumeLayout& volume : layout->Volumes) {
        held |= context.Placement.MainOffset >= volume.Offset &&
                context.Placement.MainOffset - volume.Offset < volume.Length();
      }
    }
    if (!held) {
      return "no firmware volume header holds MainStore (image " + HexNumber(context.Placement.MainOffset) +
             "), so the driver has nowhere to keep non-volatile variables (varstore detect IMAGE shows what it "
             "holds)";
    }
  }
  return "";
}

// Why SetVariable refused a write with EFI_SECURITY_VIOLATION or
// EFI_UNSUPPORTED where authentication is the cause: the status alone does
// not tell a signature from a TimeStamp from a variable that only a signed
// write changes. "" when none of these is the cause.
std::string WhyRefused(CommandContext& context, const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                       EFI_STATUS status) {
  const bool signedWrite = (attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0;
  if (status == EFI_UNSUPPORTED && signedWrite) {
    return "the platform has no Secure Boot, which --secure-boot absent (the default) says: --secure-boot enforced "
           "boots one that checks authenticated writes";
  }
  if (status != EFI_SECURITY_VIOLATION) return "";
  const AuthenticationMap stamps = AuthenticatedVariables(context.Live, context.Placement);
  const auto stored = stamps.find(AuthenticationKey(name, guid));
  if (!signedWrite) {
    if (IsKeyDatabase(name, guid)) {
      return "a key database changes, and is deleted, only by an authenticated write (--attrs nv,bs,rt,at --file "
             "NAME.auth, signed by PK, or by a KEK for db, dbx, dbt and dbr; a signed empty value deletes)";
    }
    if (stored != stamps.end()) {
      return "an authenticated variable changes, and is deleted, only by a signed write (--attrs ...,at --file "
             "with a payload of its signer; an empty value deletes)";
    }
    return "";
  }
  std::string why =
      "the driver refused the payload: a descriptor it cannot read, a signature that does not verify over this "
      "name, GUID, attributes and value, a signer no key allows (PK signs PK and KEK; PK or a KEK signs db, dbx, "
      "dbt and dbr; a private variable only its first signer), or a TimeStamp not later than the stored one";
  if (stored != stamps.end()) why += " (" + stored->second.TimeStamp + ")";
  return why;
}

}  // namespace

Result Answer(const CommandContext& context, const std::string& op, EFI_STATUS status) {
  Result result;
  result.Op = op;
  result.Status = StatusName(status);
  result.Boot = StatusName(context.BootStatus);
  return result;
}

CommandOutcome ListCommand(CommandContext& context) {
  const CommandLine& line = context.Line;
  Json variables = Json::array();
  // One value buffer for every name: Get sizes it, and its room is kept from
  // one name to the next. Each name is read as soon as it is listed, as
  // efivarfs does: the driver answers a read of the name it has just listed
  // without a walk of its stores, so a large listing is not quadratic.
  std::vector<UINT8> data;
  const AuthenticationMap stamps = AuthenticatedVariables(context.Live, context.Placement);
  const Enumeration all = context.Live.Enumerate([&](const VariableName& v) {
    if (line.GuidGiven && !GuidsEqual(v.Guid, line.Guid)) return;
    if (!line.Pattern.empty() && fnmatch(line.Pattern.c_str(), Utf16ToUtf8(v.Name).c_str(), 0) != 0) return;
    UINT32 attributes = 0;
    const EFI_STATUS status = context.Live.Get(v.Name, v.Guid, &attributes, &data);
    Json entry = VariableKey(v.Name, v.Guid);
    if (status == EFI_SUCCESS) {
      entry["attributes"] = attributes;
      entry["size"] = data.size();
      AddAuthentication(stamps, v.Name, v.Guid, &entry);
      // -v: the boot manager's variables decoded, as get --decode shows them.
      if (line.Verbose) {
        if (std::optional<BootDecoding> decoded = DecodeBootVariable(v.Name, v.Guid, data)) {
          entry["decoded"] = std::move(decoded->Fields);
        }
      }
    } else {
      entry["read_status"] = StatusName(status);
    }
    variables.push_back(std::move(entry));
  });
  Result result = Answer(context, "list", ListingOutcome(all));
  result.Fields["variables"] = std::move(variables);
  if (line.GuidGiven || !line.Pattern.empty()) result.Fields["listed"] = all.Names.size();
  if (line.GuidGiven) result.Fields["guid"] = FormatGuid(line.Guid);
  if (!line.Pattern.empty()) result.Fields["pattern"] = line.Pattern;
  if (all.Repeated) result.Fields["repeated"] = true;
  // Moved, not copied out of an initializer list: the listing can be large.
  CommandOutcome outcome;
  outcome.Results.push_back(std::move(result));
  return outcome;
}

std::string ListText(const std::vector<Result>& results, const TextContext&) {
  const Result& result = results.at(0);
  const Json& variables = result.Fields["variables"];
  std::string text;
  text.reserve(variables.size() * 96 + 160);
  if (!variables.empty()) text += "GUID                                  ATTRIBUTES     SIZE  NAME\n";
  // Each line is put together piece by piece: a formatted print per line
  // cost more than everything else the text of a large listing needs.
  for (const Json& v : variables) {
    text += v["guid"].get_ref<const std::string&>();
    text += "  ";
    if (v.contains("attributes")) {
      const std::string attributes = AttributeNames(v["attributes"].get<UINT32>());
      text += attributes;
      if (attributes.size() < 11) text.append(11 - attributes.size(), ' ');
      const std::string size = std::to_string(v["size"].get<size_t>());
      text.append(size.size() < 8 ? 8 - size.size() : 1, ' ');
      text += size;
    } else {
      text += "(";
      text += v["read_status"].get_ref<const std::string&>();
      text += ")";
    }
    text += "  ";
    text += QuotedName(v);
    if (v.contains("timestamp")) {
      text += "  (TimeStamp " + v["timestamp"].get<std::string>();
      if (v.contains("signer")) text += ", signer " + v["signer"].get<std::string>().substr(0, 16) + "...";
      text += ")";
    }
    text += '\n';
    if (v.contains("decoded")) {
      // Each line of the decoded text, under the variable's.
      const std::string& decoded = v["decoded"]["text"].get_ref<const std::string&>();
      for (size_t at = 0; at <= decoded.size();) {
        const size_t end = std::min(decoded.find('\n', at), decoded.size());
        text += "    " + decoded.substr(at, end - at) + "\n";
        at = end + 1;
      }
    }
  }
  text += std::to_string(variables.size()) + " variable(s)";
  if (result.Fields.contains("listed")) {
    text += " of " + std::to_string(result.Fields["listed"].get<size_t>());
    if (result.Fields.contains("pattern")) text += " named " + result.Fields["pattern"].get<std::string>();
    if (result.Fields.contains("guid")) text += " of GUID " + result.Fields["guid"].get<std::string>();
  }
  if (result.Status != StatusName(EFI_SUCCESS)) text += "; the enumeration ended with " + result.Status;
  if (result.Fields.contains("repeated")) text += " (stopped: a name came back a second time)";
  return text + "\n";
}

CommandOutcome GetCommand(CommandContext& context) {
  const CommandLine& line = context.Line;
  UINT32 attributes = 0;
  std::vector<UINT8> data;
  const EFI_STATUS status = context.Live.Get(line.Name, line.Guid, &attributes, &data);
  Result result = Answer(context, "get", status);
  result.Fields = VariableKey(line.Name, line.Guid);
  if (status == EFI_SUCCESS) {
    result.Fields["attributes"] = attributes;
    result.Fields["size"] = data.size();
    AddAuthentication(AuthenticatedVariables(context.Live, context.Placement), line.Name, line.Guid, &result.Fields);
    result.Fields["data"] = HexString(data);
    if (line.Format == GetFormat::Decoded) {
      if (std::optional<BootDecoding> decoded = DecodeBootVariable(line.Name, line.Guid, data)) {
        result.Fields["decoded"] = std::move(decoded->Fields);
      }
    }
    std::string error;
    // A value that did not reach its file is no answer: the one error says so.
    if (!line.OutputPath.empty() && !WriteOutput(line.OutputPath, data, &error)) return {{}, {"get -o: " + error}};
  }
  CommandOutcome outcome =
      NotFoundHere(context, std::move(result), "get " + Quoted(line.Name) + " " + FormatGuid(line.Guid));
  const Result& answer = outcome.Results.front();
  if (line.Format == GetFormat::Decoded && answer.Fields.contains("data") && !answer.Fields.contains("decoded")) {
    outcome.Warnings.push_back("get --decode: " + Quoted(line.Name) + " " + FormatGuid(line.Guid) +
                               " is none of the boot manager's variables (Boot####, Driver####, SysPrep####, their "
                               "orders, BootNext, BootCurrent, Timeout of the global GUID): its hex dump follows");
  }
  return outcome;
}

std::string GetText(const std::vector<Result>& results, const TextContext& context) {
  const Result& result = results.at(0);
  const Json& f = result.Fields;
  const std::string who = QuotedName(f) + " " + f["guid"].get<std::string>();
  if (!f.contains("data")) return "";  // the failure is on standard error
  std::vector<UINT8> data;
  HexBytes(f["data"].get<std::string>(), &data);
  if (!context.Line->OutputPath.empty()) return "";  // the value went into the file
  switch (context.Line->Format) {
    case GetFormat::Raw: return std::string(data.begin(), data.end());
    case GetFormat::String: {
      const auto end = std::find(data.begin(), data.end(), 0);
      return std::string(data.begin(), end) + "\n";
    }
    case GetFormat::Utf16:
      // The text up to its terminating 0, if it has one.
      return Utf16ToUtf8(Utf16FromBytes(data.data(), data.size())) + "\n";
    case GetFormat::Decoded:
      if (f.contains("decoded")) return f["decoded"]["text"].get<std::string>() + "\n";
      [[fallthrough]];
    default: {
      const UINT32 attributes = f["attributes"].get<UINT32>();
      std::string stamp;
      if (f.contains("timestamp")) stamp = ", TimeStamp " + f["timestamp"].get<std::string>();
      if (f.contains("signer")) stamp += ", bound to signer " + f["signer"].get<std::string>();
      return who + ": attributes " + AttributeNames(attributes) + " (" + HexNumber(attributes) + "), " +
             std::to_string(data.size()) + " bytes" + stamp + "\n" + HexDump(data);
    }
  }
}

// The value of `set`, from whichever option gave it.
bool ReadSetBytes(const CommandLine& line, Inputs* inputs, InputError* error) {
  std::string why;
  std::vector<UINT8>* data = &inputs->SetData;
  auto fail = [&](int code, const std::string& message) {
    *error = InputError{code, message};
    return false;
  };
  switch (line.Source) {
    case DataSource::Hex:
      if (!ParseHexData(line.SourceText, data, &why)) return fail(2, "--hex: " + why);
      return true;
    case DataSource::String: data->assign(line.SourceText.begin(), line.SourceText.end()); return true;
    case DataSource::Utf16: {
      std::u16string text;
      if (!Utf8ToUtf16(line.SourceText, &text, &why)) return fail(2, "--utf16: " + why);
      *data = Utf16Bytes(text, true);
      return true;
    }
    case DataSource::File:
      if (line.SourceText == "-") {
        if (!ReadStandardInput(data, &why)) return fail(1, "--file -: " + why);
        return true;
      }
      if (!ReadValueFile(line.SourceText, data, &why)) return fail(1, "--file: " + why);
      return true;
    default: return fail(2, std::string("set needs the value: ") + line.Command->Usage);
  }
}

// The value of `set`. SetVariable takes attributes 0, or no data (unless it
// appends), for a delete: such a set would remove the variable while the
// tool reported it set, so it is refused before the power-on, as import
// refuses such a file; `delete` deletes.
bool ReadSetValue(const CommandLine& line, Inputs* inputs, InputError* error) {
  if (!ReadSetBytes(line, inputs, error)) return false;
  const std::string deletes =
      " would make SetVariable delete " + Quoted(line.Name) + " (delete NAME deletes a variable)";
  if (line.Attributes == 0) {
    *error = InputError{2, "set: attributes 0" + deletes};
    return false;
  }
  if (inputs->SetData.empty() && (line.Attributes & EFI_VARIABLE_APPEND_WRITE) == 0) {
    *error = InputError{line.Source == DataSource::File ? 1 : 2, "set: an empty value" + deletes};
    return false;
  }
  return true;
}

CommandOutcome SetCommand(CommandContext& context) {
  const CommandLine& line = context.Line;
  const EFI_STATUS status = context.Live.Set(line.Name, line.Guid, line.Attributes, context.In.SetData);
  Result result = Answer(context, "set", status);
  result.Fields = VariableKey(line.Name, line.Guid);
  result.Fields["attributes"] = line.Attributes;
  result.Fields["size"] = context.In.SetData.size();
  const std::string what = "set " + Quoted(line.Name) + " " + FormatGuid(line.Guid);
  if (status == EFI_INVALID_PARAMETER) {
    const std::string why = WhyInvalid(context, line.Name, line.Attributes, context.In.SetData.size());
    if (!why.empty()) {
      result.Fields["why"] = why;
      // The status, then the reason: "set ...: EFI_INVALID_PARAMETER: why".
      CommandOutcome outcome = ServiceFailure(std::move(result), what);
      outcome.Errors.back() += ": " + why;
      return outcome;
    }
  }
  if (const std::string why = WhyRefused(context, line.Name, line.Guid, line.Attributes, status); !why.empty()) {
    result.Fields["why"] = why;
    CommandOutcome outcome = ServiceFailure(std::move(result), what);
    outcome.Errors.back() += ": " + why;
    return outcome;
  }
  // A value that never reaches the image is gone when the command ends, the
  // power-on it was set in: said, as import says it, so a success is not
  // taken for a stored variable.
  std::string gone;
  if (status == EFI_SUCCESS && std::memcmp(&line.Guid, &FORWARDED_VENDOR_GUID, sizeof line.Guid) == 0) {
    result.Fields["forwarded"] = true;
    gone = " of the forwarded vendor was kept by the forwarding provider for this power-on only, not in the image";
  } else if (status == EFI_SUCCESS && (line.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    result.Fields["volatile"] = true;
    gone = " is volatile (without nv): set for this power-on only, not in the image";
  }
  CommandOutcome outcome = ServiceFailure(std::move(result), what);
  if (!gone.empty()) {
    outcome.Warnings.push_back("set: " + Quoted(line.Name) + gone + ": gone when this command ends");
  }
  return outcome;
}

std::string SetText(const std::vector<Result>& results, const TextContext&) {
  const Result& r = results.at(0);
  if (r.Status != StatusName(EFI_SUCCESS)) return "";  // the failure is on standard error
  return "set " + QuotedName(r.Fields) + " " + r.Fields["guid"].get<std::string>() + " " +
         AttributeNames(r.Fields["attributes"].get<UINT32>()) + ", " + std::to_string(r.Fields["size"].get<size_t>()) +
         " bytes: " + r.Status + "\n";
}

CommandOutcome DeleteCommand(CommandContext& context) {
  const CommandLine& line = context.Line;
  const EFI_STATUS status = context.Live.Set(line.Name, line.Guid, 0, {});
  Result result = Answer(context, "delete", status);
  result.Fields = VariableKey(line.Name, line.Guid);
  if (const std::string why = WhyRefused(context, line.Name, line.Guid, 0, status); !why.empty()) {
    result.Fields["why"] = why;
    CommandOutcome outcome =
        ServiceFailure(std::move(result), "delete " + Quoted(line.Name) + " " + FormatGuid(line.Guid));
    outcome.Errors.back() += ": " + why;
    return outcome;
  }
  return NotFoundHere(context, std::move(result), "delete " + Quoted(line.Name) + " " + FormatGuid(line.Guid));
}

std::string DeleteText(const std::vector<Result>& results, const TextContext&) {
  const Result& r = results.at(0);
  if (r.Status != StatusName(EFI_SUCCESS)) return "";  // the failure is on standard error
  return "delete " + QuotedName(r.Fields) + " " + r.Fields["guid"].get<std::string>() + ": " + r.Status + "\n";
}

}  // namespace tool
