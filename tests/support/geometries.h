// The machines the power-loss explorer and the model test run on: the default
// layout and flash parts of other shapes, so one test source covers block
// sizes, area offsets, areas that share blocks with flash the driver does not
// own, and boots with and without a FlashMirror.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "sim/flash/flash_layout.h"
#include "sim/machine/machine.h"

namespace powerloss {

struct Geometry {
  std::string Name;  // a C identifier: it ends up in test names
  sim::MachineDescription Description;
};

inline void PrintTo(const Geometry &Shape, std::ostream *Out) { *Out << Shape.Name; }

inline sim::MachineDescription QuietMachine(sim::MachineDescription Description) {
  // Violations are collected and reported by the test, not printed as they happen.
  Description.Firmware.PrintViolations = false;
  return Description;
}

// The default machine: 4 KiB blocks, 64 KiB areas behind the volume header,
// BackupArea in the next 64 KiB, a FlashMirror.
inline Geometry DefaultGeometry() { return {"default", QuietMachine({})}; }

// Small 512-byte blocks and 8 KiB areas, no FlashMirror: every reclaim writes
// many blocks, and the driver reads flash in place.
inline Geometry SmallBlocksGeometry() {
  sim::MachineDescription d;
  d.Flash = sim::FlashLayout::SingleVolume(512, 512);
  d.VariableBase = FLASH_WINDOW_BASE + 0x48;
  d.VariableLength = 0x2000 - 0x48;
  d.BackupBase = FLASH_WINDOW_BASE + 0x4000;  // page aligned: BackupArea begins 72 bytes on
  d.Mirror = false;
  return {"512b_blocks_no_mirror", QuietMachine(d)};
}

// 64 KiB blocks, no FlashMirror: each area lies in one block, behind 72 bytes
// the driver does not own, so no erase may be a whole-block erase.
inline Geometry LargeBlocksGeometry() {
  sim::MachineDescription d;
  d.Flash = sim::FlashLayout::SingleVolume(64 * 1024, 4);
  d.Mirror = false;
  return {"64k_blocks_no_mirror", QuietMachine(d)};
}

// 4 KiB blocks with both areas starting and ending inside blocks that hold
// bytes the driver does not own, and a FlashMirror.
inline Geometry SharedBlocksGeometry() {
  sim::MachineDescription d;
  d.VariableBase = FLASH_WINDOW_BASE + 0x1800;
  d.VariableLength = 0x3000;
  d.BackupBase = FLASH_WINDOW_BASE + 0x8200;  // not page aligned: BackupArea begins right there
  return {"4k_blocks_shared_with_mirror", QuietMachine(d)};
}

inline std::vector<Geometry> AllGeometries() {
  return {DefaultGeometry(), SmallBlocksGeometry(), LargeBlocksGeometry(), SharedBlocksGeometry()};
}

}  // namespace powerloss
