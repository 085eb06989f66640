// The shape of the simulated flash part: where its window lies in the address
// space, how large it is, and the firmware volumes inside it with their block
// maps. A layout is plain data; NorFlash builds a device from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"

namespace sim {

inline constexpr UINT64 KIB = 1024;

// Firmware-volume attribute bits (PI EFI_FVB_ATTRIBUTES_2) that the simulated
// volumes carry and their FVB instances honour.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_STATUS = 0x00000020;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_CAP = 0x00000040;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_STATUS = 0x00000080;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_STICKY_WRITE = 0x00000200;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ERASE_POLARITY = 0x00000800;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_CAP = 0x00001000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_STATUS = 0x00002000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_CAP = 0x00004000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT_4K = 0x000C0000;

// A readable, writable, memory-mapped NOR volume whose erased bits read 1.
inline constexpr EFI_FVB_ATTRIBUTES_2 DEFAULT_FVB_ATTRIBUTES =
    EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_WRITE_DISABLED_CAP |
    EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS | EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED |
    EFI_FVB2_ERASE_POLARITY | EFI_FVB2_ALIGNMENT_4K;

// The file-system GUID of a volume that holds non-volatile data.
inline constexpr EFI_GUID EFI_SYSTEM_NV_DATA_FV_GUID = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};

struct BlockRun {
  UINT32 NumBlocks;
  UINT32 Length;
};

// Deliberate damage to a volume header, for tests of code that must refuse or
// survive it. Every field that is set replaces what the header would
// otherwise say; the device and the volume's FVB instance keep using the true
// geometry of the VolumeLayout.
struct HeaderDamage {
  std::optional<UINT64> FvLength;
  std::optional<UINT16> HeaderLength;
  std::optional<UINT32> Signature;
  // Written in place of the true map; a zero pair is appended unless the
  // list already ends with one.
  std::optional<std::vector<BlockRun>> BlockMap;
  // Leaves the checksum off by one.
  bool BadChecksum = false;
};

struct VolumeLayout {
  UINT64 Offset = 0;  // from the window's first byte
  std::vector<BlockRun> BlockMap = {{64, 4 * KIB}};
  EFI_FVB_ATTRIBUTES_2 Attributes = DEFAULT_FVB_ATTRIBUTES;
  std::optional<HeaderDamage> Damage;

  UINT64 Length() const;        // bytes of all blocks: the header's FvLength
  UINT64 BlockCount() const;    // LBAs 0 .. BlockCount() - 1
  UINT64 HeaderLength() const;  // 56 bytes plus the map with its zero pair: 72 for one entry
  // Offset of block `lba` from the volume's first byte and its length;
  // false when the volume has no such block.
  bool LocateBlock(EFI_LBA lba, UINT64* start, UINT64* length) const;
};

struct FlashLayout {
  UINT64 WindowBase = FLASH_WINDOW_BASE;
  UINT64 WindowSize = 256 * KIB;
  std::vector<VolumeLayout> Volumes = {VolumeLayout{}};

  // Empty when the layout can be built; otherwise what is wrong with it.
  std::string Validate() const;

  // A window holding exactly one volume of `blocks` blocks of `blockSize`
  // bytes, at the window base.
  static FlashLayout SingleVolume(UINT32 blockSize, UINT32 blocks, UINT64 windowBase = FLASH_WINDOW_BASE);

  // The layout that the volume headers inside a raw window image describe:
  // every well-formed header (signature, length, checksum, a block map that
  // adds up to FvLength) found at a 512-byte boundary. Used to boot an image
  // file whose geometry is not known otherwise.
  static std::optional<FlashLayout> FromImage(const std::vector<UINT8>& image, UINT64 windowBase,
                                              std::string* error = nullptr);
};

// The header bytes of a volume, as they lie at its first byte: the standard
// firmware volume header followed by the block map and its zero pair, with the
// checksum that makes the header's 16-bit words sum to zero (damage applied).
std::vector<UINT8> BuildVolumeHeader(const VolumeLayout& volume);

}  // namespace sim
