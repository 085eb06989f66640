// The machine the boot-image fuzz target boots, and how an input becomes its
// flash: shared by the target and by the program that writes its seed inputs.
//
// An input is one options byte, then the bytes of MainStore, then the bytes
// of BackupArea; whatever the input does not cover reads as erased flash.
// Options: bit 0 a FlashMirror; bit 1 ExitBootServices before the variables
// are read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/flash/flash_layout.h"
#include "sim/machine/machine.h"
#include "sim/flash/nor_flash.h"

namespace fuzzboot {

inline constexpr UINT8 OPTION_MIRROR = 0x01;
inline constexpr UINT8 OPTION_EXIT_BOOT_SERVICES = 0x02;

// Small areas keep inputs small: 512-byte blocks, MainStore behind the volume
// header at the start of the part, BackupArea at 0x2000 (page aligned, so it
// begins 72 bytes further on), each 0xFB8 bytes.
inline constexpr UINT64 AREA_LENGTH = 0x1000 - 0x48;

inline sim::MachineDescription FuzzMachine() {
  sim::MachineDescription d;
  d.Flash = sim::FlashLayout::SingleVolume(512, 32);
  d.VariableBase = FLASH_WINDOW_BASE + 0x48;
  d.VariableLength = AREA_LENGTH;
  d.BackupBase = FLASH_WINDOW_BASE + 0x2000;
  d.Firmware.PrintViolations = false;
  return d;
}

inline size_t InputLength() { return 1 + 2 * AREA_LENGTH; }

// Puts the input into the flash of a machine that is powered off and sets
// the boot's options.
inline void LoadInput(sim::Machine &Machine, const uint8_t *Data, size_t Size) {
  const UINT8 options = Size > 0 ? Data[0] : 0;
  Machine.EditDescription().Mirror = (options & OPTION_MIRROR) != 0;
  const UINT64 bases[2] = {Machine.NvBase(), *Machine.BackupAreaBase()};
  size_t at = 1;
  for (const UINT64 base : bases) {
    Machine.Flash().FillRaw(base, AREA_LENGTH, 0xFF);
    const size_t take = at < Size ? std::min<size_t>(AREA_LENGTH, Size - at) : 0;
    if (take > 0) Machine.Flash().WriteRaw(base, Data + at, take);
    at += AREA_LENGTH;
  }
}

// The input that gives a machine's flash as it stands.
inline std::vector<UINT8> SaveInput(const sim::Machine &Machine, UINT8 Options) {
  std::vector<UINT8> input = {Options};
  for (const UINT64 base : {Machine.NvBase(), *Machine.BackupAreaBase()}) {
    const std::vector<UINT8> area = Machine.Flash().Read(base, AREA_LENGTH);
    input.insert(input.end(), area.begin(), area.end());
  }
  return input;
}

}  // namespace fuzzboot
