// The flash operations of a run as a person or a script reads them: each
// program and erase with its number, its kind, the area it lies in with its
// offset there, its image offset and its length. `--trace` prints them, and
// `sweep` names the operations it cuts with the same words.
//
// The number is the one `power-cut N` takes: operations are counted from the
// end of the start-up, so `power-cut N` as a script's first line cuts
// operation N. The start-up's own operations are numbered on their own.
#pragma once

#include <string>

#include "sim/flash/nor_flash.h"
#include "tools/session/result.h"
#include "tools/session/store_walk.h"

namespace tool {

// "MainStore", "BackupArea", or "outside the areas" for a byte in neither.
std::string FlashAreaName(UINT64 imageOffset, const AreaPlacement& placement);
// The offset within that area (the image offset outside them).
UINT64 FlashAreaOffset(UINT64 imageOffset, const AreaPlacement& placement);

// {"op":"flash","n":N (or "start_up":N),"kind","area","area_offset",
// "image_offset","length"}, with "applied" and "power_failed" for the
// operation the power failed in and "device_error" for one that failed.
Json FlashOperationFields(const sim::FlashOperation& op, UINT64 number, bool startUp, UINT64 windowBase,
                          const AreaPlacement& placement);
// "#3 program MainStore+0x1a0 (image 0x1e8), 60 bytes" (or "start-up #3 ...").
std::string FlashOperationText(const Json& fields);

}  // namespace tool
