#include "tools/dump.h"

#include <cstdio>

#include "tools/json_writer.h"
#include "tools/value_text.h"

namespace tool {
namespace {

// Takes the bytes from the low end upward, the order they have in little-endian memory: 0x4C524156
// gives "VARL". One byte outside 0x21 to 0x7E, a space included, turns the whole result into an
// 8-digit hex number.
std::string SignatureText(UINT32 signature) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(signature >> (8 * i));
    // A byte of 0x80 or more fails this test whether char is signed (it is negative) or unsigned
    // (it is above 0x7E).
    if (c < 0x21 || c > 0x7E) return HexNumber(signature, 8);
    text += c;
  }
  return "\"" + text + "\"";
}

std::string RecordNameText(const StoreRecord& record) {
  std::string name = "\"" + DisplayName(record.Name) + "\"";
  if (!record.NameTerminated) name += " (no terminating 0 within NameSize)";
  return name;
}

}  // namespace

std::string DumpText(const StoreView& store) {
  std::string out = store.Name + ": ";
  if (store.ImageOffset) {
    out += "image offset " + HexNumber(*store.ImageOffset, 5) + ", ";
  } else {
    out += "in the driver's memory, ";
  }
  out += HexNumber(store.Length) + " bytes\n";
  const StoreHeaderFields& h = store.Header;
  char line[256];
  std::snprintf(line, sizeof line,
                "  header: signature %s  size %s  format 0x%02X  state 0x%02X  flags 0x%02X%s  version %u  reserved %s"
                "  -> %s\n",
                SignatureText(h.Signature).c_str(), HexNumber(h.Size).c_str(), h.Format, h.State, h.Flags,
                h.Unfinished() ? " (rewrite unfinished)" : "", h.Version, HexNumber(h.Reserved).c_str(),
                HeaderClassName(h.Class));
  out += line;
  size_t live = 0, retiring = 0, retired = 0, unfinished = 0;
  UINT64 bytes = 0;
  if (!store.Records.empty()) {
    out += "  offset   state                    attributes   size  guid                                  name\n";
  }
  for (const StoreRecord& r : store.Records) {
    switch (r.Class()) {
      case RecordClass::Live: ++live; break;
      case RecordClass::InDeletion: ++retiring; break;
      case RecordClass::Retired: ++retired; break;
      case RecordClass::Unfinished: ++unfinished; break;
    }
    bytes += r.Length;
    std::snprintf(line, sizeof line, "  %-7s  %-24s %-11s %6u  %s  ", HexNumber(r.Offset, 4).c_str(),
                  (StateName(r.State) + " (" + HexNumber(r.State, 2) + ")").c_str(),
                  AttributeNames(r.Attributes).c_str(), r.DataSize, FormatGuid(r.Guid).c_str());
    out += line + RecordNameText(r) + "\n";
  }
  out += "  " + std::to_string(store.Records.size()) + " records, " + std::to_string(bytes) + " bytes: " +
         std::to_string(live) + " live, " + std::to_string(retiring) + " in deletion, " + std::to_string(retired) +
         " retired, " + std::to_string(unfinished) + " unfinished\n";
  const UINT64 free = store.Length - store.AppendOffset;
  out += "  append point " + HexNumber(store.AppendOffset, 4) + " (walk ended: " + WalkEndName(store.End) +
         "); " + std::to_string(free) + " bytes behind it, ";
  if (store.DirtyBytes == 0) {
    out += "all erased\n";
  } else {
    out += std::to_string(store.DirtyBytes) + " of them not erased, the first at " + HexNumber(*store.FirstDirty, 4) +
           "\n";
  }
  return out;
}

std::string DumpJson(const StoreView& store) {
  const StoreHeaderFields& h = store.Header;
  JsonObject header;
  header.Add("signature", h.Signature)
      .Add("size", h.Size)
      .Add("format", static_cast<uint32_t>(h.Format))
      .Add("state", static_cast<uint32_t>(h.State))
      .Add("flags", static_cast<uint32_t>(h.Flags))
      .Add("version", static_cast<uint32_t>(h.Version))
      .Add("reserved", h.Reserved)
      .Add("class", HeaderClassName(h.Class))
      .AddBool("unfinished", h.Unfinished());
  JsonArray records;
  for (const StoreRecord& r : store.Records) {
    JsonObject record;
    record.Add("offset", r.Offset)
        .Add("length", r.Length)
        .Add("state", StateName(r.State))
        .Add("state_value", static_cast<uint32_t>(r.State))
        .Add("attributes", r.Attributes)
        .AddRaw("name", JsonQuote16(r.Name))
        .AddBool("name_terminated", r.NameTerminated)
        .Add("guid", FormatGuid(r.Guid))
        .Add("name_size", r.NameSize)
        .Add("size", r.DataSize)
        .Add("data", HexString(r.Data));
    records.AddRaw(record.Text());
  }
  JsonObject object;
  object.Add("area", store.Name);
  if (store.ImageOffset) object.Add("image_offset", *store.ImageOffset);
  object.Add("length", store.Length)
      .AddRaw("header", header.Text())
      .AddRaw("records", records.Text())
      .Add("append_offset", store.AppendOffset)
      .Add("walk_end", WalkEndName(store.End))
      .Add("free_bytes", store.Length - store.AppendOffset)
      .Add("dirty_bytes", store.DirtyBytes);
  if (store.FirstDirty) object.Add("first_dirty", *store.FirstDirty);
  return object.Text();
}

}  // namespace tool
