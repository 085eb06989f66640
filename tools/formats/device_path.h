// Device paths as text, the way `efibootmgr -v` prints the ones a boot entry
// holds: `PciRoot(0x0)/Pci(0x1f,0x2)/Sata(0,65535,0)/HD(1,GPT,<guid>,0x800,
// 0x100000)/File(\EFI\BOOT\BOOTX64.EFI)`.
//
// A device path is a run of nodes, each a 4-byte header (UINT8 Type, UINT8
// SubType, UINT16 Length, the whole node's bytes, little-endian) and its
// data; an end node (type 0x7F) closes it, subtype 0x01 between two instances
// of one path, 0xFF at its very end. A load option's FilePathList packs one or
// more such paths into FilePathListLength bytes.
//
// The bytes come from a variable anyone may have written: every length is
// checked against what is there before a byte is read, and the walk stops at
// the first node it cannot frame, saying where and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"

namespace tool {

// The node types.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// Where a decoding stopped: the offset (from the first byte of the variable's
// value) of what could not be read, and why.
struct DecodeStop {
  size_t Offset = 0;
  std::string Why;
};

struct DevicePathNode {
  size_t Offset = 0;  // of its header, from the value's first byte
  UINT8 Type = 0;
  UINT8 SubType = 0;
  UINT16 Length = 0;
  std::string Text;  // "Pci(0x1f,0x2)"; "End" and "EndInstance" for end nodes
};

struct DevicePathText {
  std::vector<DevicePathNode> Nodes;  // every node framed, end nodes included
  // The nodes' texts joined by '/', instances (and further paths of a list)
  // by ','; end nodes add nothing else.
  std::string Text;
  std::optional<DecodeStop> Stop;  // set when the walk could not finish
};

// The text of the device paths in `length` bytes at `bytes`, which begin at
// offset `base` of the value (offsets in the result count from there).
DevicePathText DescribeDevicePaths(const UINT8* bytes, size_t length, size_t base);

// One node's text from its type, subtype and the data after its header. A
// node of a known kind whose length does not fit that kind is shown as an
// unknown one, by type, subtype and bytes: nothing of it is left out.
std::string DevicePathNodeText(UINT8 type, UINT8 subType, const UINT8* data, size_t length);

}  // namespace tool
