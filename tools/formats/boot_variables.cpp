#include "tools/formats/boot_variables.h"

#include <cstdio>

#include "tools/text/value_text.h"

namespace tool {
namespace {

enum class Kind { None, LoadOption, Order, OptionNumber, Timeout };

bool UpperHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

Kind KindOf(const std::u16string& name, const EFI_GUID& guid) {
  if (!GuidsEqual(guid, EFI_GLOBAL_VARIABLE_GUID)) return Kind::None;
  for (const char16_t* prefix : {u"Boot", u"Driver", u"SysPrep"}) {
    const std::u16string p = prefix;
    if (name.size() == p.size() + 4 && name.compare(0, p.size(), p) == 0) {
      bool digits = true;
      for (size_t i = p.size(); i < name.size(); ++i) digits &= UpperHexDigit(name[i]);
      if (digits) return Kind::LoadOption;
    }
  }
  if (name == u"BootOrder" || name == u"DriverOrder" || name == u"SysPrepOrder") return Kind::Order;
  if (name == u"BootNext" || name == u"BootCurrent") return Kind::OptionNumber;
  if (name == u"Timeout") return Kind::Timeout;
  return Kind::None;
}

uint64_t Little(const UINT8* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

std::string Number4(uint64_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
  return text;
}

std::string At(size_t offset) { return HexNumber(offset); }

// The decoding's head, and where it stopped.
void Stopped(BootDecoding& out, const std::optional<DecodeStop>& stop) {
  if (!stop) return;
  out.Fields["stopped"] = Json{{"offset", stop->Offset}, {"why", stop->Why}};
  out.Text += "  stops at byte " + At(stop->Offset) + ": " + stop->Why + "\n";
}

BootDecoding LoadOptionDecoding(const std::string& name, const std::vector<UINT8>& value) {
  const LoadOption option = DecodeLoadOption(value);
  BootDecoding out;
  out.Fields["kind"] = "load_option";
  std::string line = name;
  if (option.HasHeader) {
    const bool active = (option.Attributes & LOAD_OPTION_ACTIVE) != 0;
    out.Fields["attributes"] = option.Attributes;
    out.Fields["attribute_names"] = LoadOptionAttributeNames(option.Attributes);
    out.Fields["active"] = active;
    out.Fields["file_path_list_length"] = option.FilePathListLength;
    out.Fields["description"] = NameValue(option.Description);
    line += std::string(active ? "* " : "  ") + DisplayName(option.Description);
  }
  if (option.PathRead) {
    out.Fields["device_path"] = option.Path.Text;
    Json nodes = Json::array();
    for (const DevicePathNode& node : option.Path.Nodes) {
      nodes.push_back(Json{{"offset", node.Offset},
                           {"type", node.Type},
                           {"subtype", node.SubType},
                           {"length", node.Length},
                           {"text", node.Text}});
    }
    out.Fields["nodes"] = std::move(nodes);
    out.Fields["optional_data"] = HexString(option.OptionalData);
    line += "\t" + option.Path.Text;
  }
  out.Text = line + "\n";
  if (option.HasHeader && (option.Attributes & ~LOAD_OPTION_ACTIVE) != 0) {
    out.Text +=
        "  attributes: " + HexNumber(option.Attributes, 8) + " (" + LoadOptionAttributeNames(option.Attributes) + ")\n";
  }
  if (!option.OptionalData.empty()) {
    out.Text +=
        "  optional data at byte " + At(option.OptionalDataOffset) + ": " + HexString(option.OptionalData) + "\n";
  }
  Stopped(out, option.Stop);
  return out;
}

BootDecoding OrderDecoding(const std::string& name, const std::vector<UINT8>& value) {
  BootDecoding out;
  out.Fields["kind"] = "order";
  Json order = Json::array();
  std::string list;
  for (size_t at = 0; at + 2 <= value.size(); at += 2) {
    const std::string number = Number4(Little(value.data() + at, 2));
    order.push_back(number);
    list += (list.empty() ? "" : ",") + number;
  }
  out.Fields["order"] = std::move(order);
  out.Text = name + ": " + list + "\n";
  if (value.size() % 2 != 0) {
    Stopped(out, DecodeStop{value.size() - 1, "1 byte left over: each entry of the order is 2 bytes"});
  }
  return out;
}

BootDecoding NumberDecoding(const std::string& name, const std::vector<UINT8>& value) {
  BootDecoding out;
  out.Fields["kind"] = "option_number";
  out.Text = name + ": ";
  if (value.size() >= 2) {
    const std::string number = Number4(Little(value.data(), 2));
    out.Fields["number"] = number;
    out.Text += number;
  }
  out.Text += "\n";
  if (value.size() != 2) {
    Stopped(out,
            DecodeStop{std::min<size_t>(value.size(), 2), name + " holds one 2-byte option number; this value has " +
                                                              std::to_string(value.size()) + " byte(s)"});
  }
  return out;
}

BootDecoding TimeoutDecoding(const std::vector<UINT8>& value) {
  BootDecoding out;
  out.Fields["kind"] = "timeout";
  out.Text = "Timeout: ";
  if (value.size() >= 2) {
    const uint64_t seconds = Little(value.data(), 2);
    out.Fields["seconds"] = seconds;
    out.Text += std::to_string(seconds) + " seconds";
  }
  out.Text += "\n";
  if (value.size() != 2) {
    Stopped(out,
            DecodeStop{std::min<size_t>(value.size(), 2), "Timeout holds a 2-byte number of seconds; this value has " +
                                                              std::to_string(value.size()) + " byte(s)"});
  }
  return out;
}

}  // namespace

LoadOption DecodeLoadOption(const std::vector<UINT8>& value) {
  LoadOption option;
  const size_t size = value.size();
  if (size < 6) {
    option.Stop = DecodeStop{0, "a load option begins with 6 bytes (Attributes, FilePathListLength); this value has " +
                                    std::to_string(size)};
    return option;
  }
  option.HasHeader = true;
  option.Attributes = static_cast<UINT32>(Little(value.data(), 4));
  option.FilePathListLength = static_cast<UINT16>(Little(value.data() + 4, 2));
  size_t at = 6;
  for (;; at += 2) {
    if (size - at < 2) {
      option.Stop = DecodeStop{
          6, "the description has no terminating 0 character before the value ends at byte " + HexNumber(size)};
      return option;
    }
    const char16_t unit = static_cast<char16_t>(Little(value.data() + at, 2));
    if (unit == 0) break;
    option.Description += unit;
  }
  const size_t pathStart = at + 2;
  const size_t available = size - pathStart;
  option.PathRead = true;
  if (option.FilePathListLength > available) {
    // The paths that are there are still shown; the fault is the length.
    option.Path = DescribeDevicePaths(value.data() + pathStart, available, pathStart);
    option.Stop =
        DecodeStop{4, "FilePathListLength is " + HexNumber(option.FilePathListLength) + " bytes, but only " +
                          HexNumber(available) + " follow the description (at byte " + HexNumber(pathStart) + ")"};
    option.OptionalDataOffset = size;
    return option;
  }
  option.Path = DescribeDevicePaths(value.data() + pathStart, option.FilePathListLength, pathStart);
  option.Stop = option.Path.Stop;
  option.OptionalDataOffset = pathStart + option.FilePathListLength;
  option.OptionalData.assign(value.begin() + static_cast<long>(option.OptionalDataOffset), value.end());
  return option;
}

std::string LoadOptionAttributeNames(UINT32 attributes) {
  std::string names;
  auto add = [&](const std::string& word) { names += (names.empty() ? "" : ", ") + word; };
  if ((attributes & LOAD_OPTION_ACTIVE) != 0) add("active");
  if ((attributes & LOAD_OPTION_FORCE_RECONNECT) != 0) add("force-reconnect");
  if ((attributes & LOAD_OPTION_HIDDEN) != 0) add("hidden");
  const UINT32 category = attributes & LOAD_OPTION_CATEGORY;
  if (category == LOAD_OPTION_CATEGORY_APP) add("category app");
  else if (category != 0) add("category " + HexNumber(category));
  const UINT32 other =
      attributes & ~(LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT | LOAD_OPTION_HIDDEN | LOAD_OPTION_CATEGORY);
  if (other != 0) add(HexNumber(other));
  return names;
}

bool IsBootVariable(const std::u16string& name, const EFI_GUID& guid) { return KindOf(name, guid) != Kind::None; }

std::optional<BootDecoding> DecodeBootVariable(const std::u16string& name, const EFI_GUID& guid,
                                               const std::vector<UINT8>& value) {
  const std::string text = Utf16ToUtf8(name);
  std::optional<BootDecoding> out;
  switch (KindOf(name, guid)) {
    case Kind::None: return std::nullopt;
    case Kind::LoadOption: out = LoadOptionDecoding(text, value); break;
    case Kind::Order: out = OrderDecoding(text, value); break;
    case Kind::OptionNumber: out = NumberDecoding(text, value); break;
    case Kind::Timeout: out = TimeoutDecoding(value); break;
  }
  std::string shown = out->Text;
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  out->Fields["text"] = shown;
  return out;
}

}  // namespace tool
