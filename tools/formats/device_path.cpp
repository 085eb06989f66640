#include "tools/formats/device_path.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tools/text/value_text.h"

namespace tool {
namespace {

uint64_t Little(const UINT8* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// "0x1f": the lower-case hexadecimal efibootmgr prints numbers in.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}
std::string Dec(uint64_t value) { return std::to_string(value); }

std::string Guid(const UINT8* p) {
  EFI_GUID guid;
  std::memcpy(&guid, p, sizeof guid);
  return FormatGuidLower(guid);
}

// "Name(guid)" or, with data after the GUID, "Name(guid,hex)".
std::string Vendor(const char* name, const UINT8* data, size_t length) {
  std::string text = std::string(name) + "(" + Guid(data);
  if (length > 16) text += "," + HexString(data + 16, length - 16);
  return text + ")";
}

// A node of a kind not decoded here (or malformed for its kind): by type,
// subtype and its bytes, as efibootmgr names the types it knows but not the
// subtype.
std::string Unknown(UINT8 type, UINT8 subType, const UINT8* data, size_t length) {
  const std::string rest = Dec(subType) + "," + HexString(data, length) + ")";
  switch (type) {
    case HARDWARE_DEVICE_PATH: return "HardwarePath(" + rest;
    case ACPI_DEVICE_PATH: return "AcpiPath(" + rest;
    case MESSAGING_DEVICE_PATH: return "Msg(" + rest;
    case MEDIA_DEVICE_PATH: return "MediaPath(" + rest;
    case BBS_DEVICE_PATH: return "BbsPath(" + rest;
    default: return "Path(" + Dec(type) + "," + rest;
  }
}

std::string Ip4(const UINT8* p) {
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, p, text, sizeof text) != nullptr ? text : "?";
}
std::string Ip6(const UINT8* p) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, p, text, sizeof text) != nullptr ? text : "?";
}
std::string Protocol(uint64_t number) {
  if (number == 6) return "TCP";
  if (number == 17) return "UDP";
  return Dec(number);
}

// Text from bytes a node holds as 8-bit characters (a URI): printable ASCII
// as it is, every other byte as \xNN, so nothing reaches a terminal raw.
std::string Ascii(const UINT8* p, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F) {
      text += static_cast<char>(p[i]);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", p[i]);
      text += escape;
    }
  }
  return text;
}

std::string Hardware(UINT8 subType, const UINT8* d, size_t n) {
  switch (subType) {
    case 0x01:  // PCI: Function, then Device
      if (n == 2) return "Pci(" + Hex(d[1]) + "," + Hex(d[0]) + ")";
      break;
    case 0x03:  // memory mapped: UINT32 MemoryType, UINT64 start, UINT64 end
      if (n == 20)
        return "MemoryMapped(" + Dec(Little(d, 4)) + "," + Hex(Little(d + 4, 8)) + "," + Hex(Little(d + 12, 8)) + ")";
      break;
    case 0x04:  // vendor: a GUID and the vendor's bytes
      if (n >= 16) return Vendor("VenHw", d, n);
      break;
    case 0x05:  // controller: UINT32 number
      if (n == 4) return "Ctrl(" + Hex(Little(d, 4)) + ")";
      break;
    default: break;
  }
  return Unknown(HARDWARE_DEVICE_PATH, subType, d, n);
}

std::string Acpi(UINT8 subType, const UINT8* d, size_t n) {
  if (subType == 0x01 && n == 8) {  // UINT32 _HID (EISA-compressed), UINT32 _UID
    const uint64_t hid = Little(d, 4), uid = Little(d + 4, 4);
    // PNP0A03, PNP0A08, PNP0604, PNP0301, PNP0501 have names of their own.
    switch (hid) {
      case 0x0A0341D0: return "PciRoot(" + Hex(uid) + ")";
      case 0x0A0841D0: return "PcieRoot(" + Hex(uid) + ")";
      case 0x060441D0: return "Floppy(" + Hex(uid) + ")";
      case 0x030141D0: return "Keyboard(" + Hex(uid) + ")";
      case 0x050141D0: return "Serial(" + Hex(uid) + ")";
      default: {
        char text[40];
        std::snprintf(text, sizeof text, "Acpi(0x%08" PRIx64 ",%s)", hid, Hex(uid).c_str());
        return text;
      }
    }
  }
  if (subType == 0x03 && n >= 4 && n % 4 == 0) {  // _ADR: one UINT32 a display output
    std::string text = "AcpiAdr(";
    for (size_t i = 0; i < n; i += 4) text += (i == 0 ? "" : ",") + Hex(Little(d + i, 4));
    return text + ")";
  }
  return Unknown(ACPI_DEVICE_PATH, subType, d, n);
}

std::string Messaging(UINT8 subType, const UINT8* d, size_t n) {
  switch (subType) {
    case 0x02:  // SCSI: UINT16 target, UINT16 logical unit
      if (n == 4) return "SCSI(" + Dec(Little(d, 2)) + "," + Dec(Little(d + 2, 2)) + ")";
      break;
    case 0x05:  // USB: parent port, interface
      if (n == 2) return "USB(" + Dec(d[0]) + "," + Dec(d[1]) + ")";
      break;
    case 0x0A:  // vendor
      if (n >= 16) return Vendor("VenMsg", d, n);
      break;
    case 0x0B:  // MAC: 32 address bytes, UINT8 IfType; an Ethernet address is 6 of them
      if (n == 33) return "MAC(" + HexString(d, d[32] <= 1 ? 6 : 32) + "," + Dec(d[32]) + ")";
      break;
    case 0x0C:  // IPv4: local, remote, UINT16 ports, protocol, static; then gateway and mask
      if (n == 15 || n == 23) {
        std::string text = "IPv4(" + Ip4(d) + ":" + Dec(Little(d + 8, 2)) + "<->" + Ip4(d + 4) + ":" +
                           Dec(Little(d + 10, 2)) + "," + Protocol(Little(d + 12, 2)) + "," +
                           (d[14] != 0 ? "Static" : "DHCP");
        if (n == 23) text += "," + Ip4(d + 15) + "," + Ip4(d + 19);
        return text + ")";
      }
      break;
    case 0x0D:  // IPv6: local, remote, UINT16 ports, protocol, origin; then prefix and gateway
      if (n == 39 || n == 56) {
        static const char* const kOrigins[] = {"Static", "StatelessAutoConfigure", "StatefulAutoConfigure"};
        std::string text = "IPv6([" + Ip6(d) + "]:" + Dec(Little(d + 32, 2)) + "<->[" + Ip6(d + 16) +
                           "]:" + Dec(Little(d + 34, 2)) + "," + Protocol(Little(d + 36, 2)) + "," +
                           (d[38] < 3 ? kOrigins[d[38]] : Dec(d[38]));
        if (n == 56) text += "," + Dec(d[39]) + "," + Ip6(d + 40);
        return text + ")";
      }
      break;
    case 0x12:  // SATA: UINT16 HBA port, port multiplier port, logical unit
      if (n == 6) return "Sata(" + Dec(Little(d, 2)) + "," + Dec(Little(d + 2, 2)) + "," + Dec(Little(d + 4, 2)) + ")";
      break;
    case 0x17:  // NVMe: UINT32 namespace, 8 bytes of EUI-64
      if (n == 12) {
        std::string text = "NVMe(" + Hex(Little(d, 4)) + ",";
        for (size_t i = 0; i < 8; ++i) text += (i == 0 ? "" : "-") + HexDigits(d[4 + i], 2);
        return text + ")";
      }
      break;
    case 0x18:  // URI: the bytes of the URI, no terminating 0
      return "Uri(" + Ascii(d, n) + ")";
    default: break;
  }
  return Unknown(MESSAGING_DEVICE_PATH, subType, d, n);
}

std::string Media(UINT8 subType, const UINT8* d, size_t n) {
  switch (subType) {
    case 0x01:  // hard drive: UINT32 partition, UINT64 start, UINT64 size, 16 signature bytes, MBRType, SignatureType
      if (n == 38) {
        const UINT8* signature = d + 20;
        const std::string head = "HD(" + Dec(Little(d, 4)) + ",";
        const std::string tail = "," + Hex(Little(d + 4, 8)) + "," + Hex(Little(d + 12, 8)) + ")";
        char mbr[16];
        switch (d[37]) {
          case 0x01:
            std::snprintf(mbr, sizeof mbr, "0x%08x", static_cast<unsigned>(Little(signature, 4)));
            return head + "MBR," + mbr + tail;
          case 0x02: return head + "GPT," + Guid(signature) + tail;
          default: return head + Dec(d[37]) + "," + HexString(signature, 16) + tail;
        }
      }
      break;
    case 0x02:  // CD-ROM: UINT32 boot entry, UINT64 start, UINT64 size
      if (n == 20)
        return "CDROM(" + Dec(Little(d, 4)) + "," + Hex(Little(d + 4, 8)) + "," + Hex(Little(d + 12, 8)) + ")";
      break;
    case 0x03:  // vendor
      if (n >= 16) return Vendor("VenMedia", d, n);
      break;
    case 0x04: {  // file path: UTF-16, up to its 0 (or the node's end)
      std::u16string path;
      for (size_t i = 0; i + 1 < n; i += 2) {
        const char16_t unit = static_cast<char16_t>(Little(d + i, 2));
        if (unit == 0) break;
        path += unit;
      }
      return "File(" + DisplayName(path) + ")";
    }
    case 0x06:  // a firmware file, by its name GUID
      if (n == 16) return "FvFile(" + Guid(d) + ")";
      break;
    case 0x07:  // a firmware volume, by its name GUID
      if (n == 16) return "FvVol(" + Guid(d) + ")";
      break;
    case 0x08:  // relative offset range: UINT32 reserved, UINT64 start, UINT64 end
      if (n == 20) return "Offset(" + Hex(Little(d + 4, 8)) + "," + Hex(Little(d + 12, 8)) + ")";
      break;
    default: break;
  }
  return Unknown(MEDIA_DEVICE_PATH, subType, d, n);
}

}  // namespace

std::string DevicePathNodeText(UINT8 type, UINT8 subType, const UINT8* data, size_t length) {
  switch (type) {
    case HARDWARE_DEVICE_PATH: return Hardware(subType, data, length);
    case ACPI_DEVICE_PATH: return Acpi(subType, data, length);
    case MESSAGING_DEVICE_PATH: return Messaging(subType, data, length);
    case MEDIA_DEVICE_PATH: return Media(subType, data, length);
    case END_DEVICE_PATH_TYPE: return subType == END_INSTANCE_DEVICE_PATH_SUBTYPE ? "EndInstance" : "End";
    default: return Unknown(type, subType, data, length);
  }
}

DevicePathText DescribeDevicePaths(const UINT8* bytes, size_t length, size_t base) {
  DevicePathText out;
  // What goes before the next node's text: nothing first, '/' within a path,
  // ',' after an end node (another instance, or another path of the list).
  const char* separator = "";
  bool closed = false;  // the last node framed was an end node
  size_t at = 0;
  auto stop = [&](size_t offset, const std::string& why) { out.Stop = DecodeStop{base + offset, why}; };
  while (at < length) {
    if (length - at < 4) {
      stop(at,
           std::to_string(length - at) + " byte(s) left in the device path list: too few for a node's 4-byte header");
      return out;
    }
    DevicePathNode node;
    node.Offset = base + at;
    node.Type = bytes[at];
    node.SubType = bytes[at + 1];
    node.Length = static_cast<UINT16>(Little(bytes + at + 2, 2));
    const std::string what = "the node at byte " + HexNumber(base + at) + " (type " + HexNumber(node.Type) +
                             ", subtype " + HexNumber(node.SubType) + ")";
    if (node.Length < 4) {
      stop(at, what + " gives its length as " + Dec(node.Length) + ", less than its own 4-byte header");
      return out;
    }
    if (node.Length > length - at) {
      stop(at, what + " is " + HexNumber(node.Length) + " bytes long: past the end of the device path list at byte " +
                   HexNumber(base + length));
      return out;
    }
    node.Text = DevicePathNodeText(node.Type, node.SubType, bytes + at + 4, node.Length - 4u);
    if (node.Type == END_DEVICE_PATH_TYPE) {
      separator = ",";
      closed = node.SubType != END_INSTANCE_DEVICE_PATH_SUBTYPE;
    } else {
      out.Text += (out.Text.empty() ? "" : separator) + node.Text;
      separator = "/";
      closed = false;
    }
    at += node.Length;
    out.Nodes.push_back(std::move(node));
  }
  if (length == 0) stop(0, "the device path list is empty");
  else if (!closed) stop(at, "the device path list ends without the node that ends a path (type 0x7F, subtype 0xFF)");
  return out;
}

}  // namespace tool
