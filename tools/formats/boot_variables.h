// The boot manager's variables decoded, as `efibootmgr -v` shows them: the
// load options Boot####, Driver#### and SysPrep#### (#### four upper-case
// hex digits), the orders BootOrder, DriverOrder and SysPrepOrder, BootNext,
// BootCurrent and Timeout, all of the EFI global variable GUID.
//
// A load option is UINT32 Attributes, UINT16 FilePathListLength, the
// Description (UTF-16 with its terminating 0), FilePathListLength bytes of
// device paths (tools/formats/device_path.h), and whatever follows as optional data.
// A value anyone may have written is decoded as far as it is sound; where it
// is not, the decoding says at which byte it stopped and why.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "tools/formats/device_path.h"
#include "tools/session/result.h"

namespace tool {

// The attribute bits of a load option.
inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr UINT32 LOAD_OPTION_FORCE_RECONNECT = 0x00000002;
inline constexpr UINT32 LOAD_OPTION_HIDDEN = 0x00000008;
inline constexpr UINT32 LOAD_OPTION_CATEGORY = 0x00001F00;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_APP = 0x00000100;

struct LoadOption {
  bool HasHeader = false;  // the 6 bytes of Attributes and FilePathListLength are there
  UINT32 Attributes = 0;
  UINT16 FilePathListLength = 0;
  std::u16string Description;  // as far as it goes
  bool PathRead = false;       // the description ended, so the device paths were read
  DevicePathText Path;
  size_t OptionalDataOffset = 0;
  std::vector<UINT8> OptionalData;
  std::optional<DecodeStop> Stop;  // the first fault, when there is one
};

LoadOption DecodeLoadOption(const std::vector<UINT8>& value);

// "active, hidden, category app"; bits without a name as one hex number;
// "" for 0.
std::string LoadOptionAttributeNames(UINT32 attributes);

struct BootDecoding {
  // The "decoded" object of --json: "kind" ("load_option", "order",
  // "option_number" or "timeout"), what the value says, "stopped" with
  // "offset" and "why" when it could not be read to its end, and "text".
  Json Fields = Json::object();
  // The text, a line each ending in '\n': the first as efibootmgr -v prints
  // the variable ("Boot0001* Linux\tHD(...)/File(...)"), then, indented, what
  // that line leaves out (attributes other than active, optional data as
  // hex, where the decoding stopped).
  std::string Text;
};

// Whether `name` of `guid` is one of the variables above.
bool IsBootVariable(const std::u16string& name, const EFI_GUID& guid);
// The decoding of such a variable; nullopt for any other.
std::optional<BootDecoding> DecodeBootVariable(const std::u16string& name, const EFI_GUID& guid,
                                               const std::vector<UINT8>& value);

}  // namespace tool
