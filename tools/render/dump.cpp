#include "tools/render/dump.h"

#include <cstdio>

#include "tools/text/secure_boot_text.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

std::string SignatureText(UINT32 signature) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(signature >> (8 * i));
    if (c < 0x21 || c > 0x7E) return HexNumber(signature, 8);
    text += c;
  }
  return "\"" + text + "\"";
}

std::string RecordNameText(const StoreRecord& record) {
  std::string name = "\"" + DisplayName(record.Name) + "\"";
  if (!record.NameTerminated) name += " (no terminating 0 within NameSize)";
  if (record.AuthenticationDamaged) {
    name += " (authenticated, but too short for its " + std::to_string(AUTHENTICATION_HEADER_SIZE) +
            "-byte header: damaged, no variable)";
  } else if (!record.TimeStamp.empty()) {
    name += "  TimeStamp " + TimeStampText(record.TimeStamp.data());
    if (!record.SignerDigest.empty()) name += ", signer " + HexString(record.SignerDigest);
  }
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
  out += HexNumber(store.Length) + " bytes" + (store.ImageOffset ? "; record offsets are from the area's start" : "") +
         "\n";
  const StoreHeaderFields& h = store.Header;
  out += "  header: signature " + SignatureText(h.Signature) + "  size " + HexNumber(h.Size) + "  format " +
         HexNumber(h.Format, 2) + "  state " + HexNumber(h.State, 2) + "  flags " + HexNumber(h.Flags, 2) +
         (h.Unfinished() ? " (rewrite unfinished)" : "") + "  version " + std::to_string(h.Version) + "  reserved " +
         HexNumber(h.Reserved) + "  -> " + HeaderClassName(h.Class) + "\n";
  char line[256];
  size_t live = 0, retiring = 0, retired = 0, unfinished = 0;
  UINT64 bytes = 0;
  if (!store.Records.empty()) {
    // Offsets within the area; the image offset beside them for a flash area.
    out += std::string("  offset   ") + (store.ImageOffset ? "image     " : "") +
           "length  state                    attributes   size  guid                                  name\n";
  }
  for (const StoreRecord& r : store.Records) {
    switch (r.Class()) {
      case RecordClass::Live: ++live; break;
      case RecordClass::InDeletion: ++retiring; break;
      case RecordClass::Retired: ++retired; break;
      case RecordClass::Unfinished: ++unfinished; break;
    }
    bytes += r.Length;
    const std::string image = store.ImageOffset ? HexNumber(*store.ImageOffset + r.Offset, 5) + "   " : "";
    std::snprintf(line, sizeof line, "  %-7s  %s%6llu  %-24s %-11s %6u  %s  ", HexNumber(r.Offset, 4).c_str(),
                  image.c_str(), static_cast<unsigned long long>(r.Length),
                  (StateName(r.State) + " (" + HexNumber(r.State, 2) + ")").c_str(),
                  AttributeNames(r.Attributes).c_str(), r.DataSize, FormatGuid(r.Guid).c_str());
    out += line + RecordNameText(r) + "\n";
  }
  out += "  " + std::to_string(store.Records.size()) + " records, " + std::to_string(bytes) +
         " bytes: " + std::to_string(live) + " live, " + std::to_string(retiring) + " in deletion, " +
         std::to_string(retired) + " retired, " + std::to_string(unfinished) + " unfinished\n";
  const UINT64 free = store.Length - store.AppendOffset;
  out +=
      "  append point " + HexNumber(store.AppendOffset, 4) +
      (store.ImageOffset ? " (image " + HexNumber(*store.ImageOffset + store.AppendOffset, 5) + ")" : std::string()) +
      " (walk ended: " + WalkEndName(store.End) + "); " + std::to_string(free) + " bytes behind it, ";
  if (store.DirtyBytes == 0) {
    out += "all erased\n";
  } else {
    out +=
        std::to_string(store.DirtyBytes) + " of them not erased, the first at " + HexNumber(*store.FirstDirty, 4) +
        (store.ImageOffset ? " (image " + HexNumber(*store.ImageOffset + *store.FirstDirty, 5) + ")" : std::string()) +
        "\n";
  }
  return out;
}

Json StoreFields(const StoreView& store) {
  const StoreHeaderFields& h = store.Header;
  Json header = Json::object();
  header["signature"] = h.Signature;
  header["size"] = h.Size;
  header["format"] = h.Format;
  header["state"] = h.State;
  header["flags"] = h.Flags;
  header["version"] = h.Version;
  header["reserved"] = h.Reserved;
  header["class"] = HeaderClassName(h.Class);
  header["unfinished"] = h.Unfinished();
  Json records = Json::array();
  for (const StoreRecord& r : store.Records) {
    Json record = Json::object();
    record["offset"] = r.Offset;  // from the area's first byte
    if (store.ImageOffset) record["image_offset"] = *store.ImageOffset + r.Offset;
    record["length"] = r.Length;
    record["state"] = StateName(r.State);
    record["state_value"] = r.State;
    record["attributes"] = r.Attributes;
    record["name"] = NameValue(r.Name);
    record["name_terminated"] = r.NameTerminated;
    record["guid"] = FormatGuid(r.Guid);
    record["name_size"] = r.NameSize;
    record["size"] = r.DataSize;
    record["data"] = HexString(r.Data);
    // The authentication header the data begins with.
    if (r.AuthenticationDamaged) record["authentication"] = "damaged";
    if (!r.TimeStamp.empty()) {
      record["timestamp"] = TimeStampText(r.TimeStamp.data());
      if (!r.SignerDigest.empty()) record["signer"] = HexString(r.SignerDigest);
    }
    records.push_back(record);
  }
  Json object = Json::object();
  object["area"] = store.Name;
  if (store.ImageOffset) object["image_offset"] = *store.ImageOffset;
  object["length"] = store.Length;
  object["header"] = header;
  object["records"] = records;
  object["append_offset"] = store.AppendOffset;
  if (store.ImageOffset) object["append_image_offset"] = *store.ImageOffset + store.AppendOffset;
  object["walk_end"] = WalkEndName(store.End);
  object["free_bytes"] = store.Length - store.AppendOffset;
  object["dirty_bytes"] = store.DirtyBytes;
  if (store.FirstDirty) {
    object["first_dirty"] = *store.FirstDirty;
    if (store.ImageOffset) object["first_dirty_image_offset"] = *store.ImageOffset + *store.FirstDirty;
  }
  return object;
}

}  // namespace tool
