// The names of UEFI status codes, as scripts and people read them.
#pragma once

#include <optional>
#include <string>

#include "driver/platform/firmware.h"

namespace tool {

// "EFI_SUCCESS", "EFI_BUFFER_TOO_SMALL", ...; a code without a name is
// written as its number in hex ("0x8000000000000063").
std::string StatusName(EFI_STATUS status);
// The status a name stands for ("EFI_DEVICE_ERROR", also without the EFI_
// prefix and in lower case, or a number).
std::optional<EFI_STATUS> ParseStatus(const std::string& text);

}  // namespace tool
