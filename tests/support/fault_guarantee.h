// The device guarantee the driver relies on for torn erases (docs/design.md,
// "Device guarantees", G-6), as the power-loss sweep and the model test
// recognise a cut that breaks it.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/flash/nor_flash.h"

namespace powerloss {

// True when Operation is an erase the power failed in whose range holds the
// 16-byte header of an area (at one of AreaBases) and that left the header
// reading as before while it changed bytes behind it. Flash is the part as
// the cut left it.
inline bool TornEraseKeptHeader(const sim::NorFlash &Flash, const sim::FlashOperation &Operation,
                                std::initializer_list<UINT64> AreaBases) {
  if (!Operation.PowerFailed || Operation.Kind != sim::FlashOperationKind::Erase ||
      Operation.Data.size() != Operation.Length) {
    return false;
  }
  for (const UINT64 base : AreaBases) {
    if (base == 0 || base < Operation.Address || base + 16 > Operation.Address + Operation.Length) continue;
    const UINT64 at = base - Operation.Address;
    const std::vector<UINT8> now = Flash.Read(Operation.Address, Operation.Length);
    if (!std::equal(now.begin() + at, now.begin() + at + 16, Operation.Data.begin() + at)) continue;
    for (UINT64 i = at + 16; i < Operation.Length; ++i) {
      if (now[i] != Operation.Data[i]) return true;
    }
  }
  return false;
}

}  // namespace powerloss
