/*
 * Works out the geometry of firmware volumes and translates between a FlashLayout and the header
 * bytes that describe it. BuildVolumeHeader writes a VolumeLayout out through the little-endian
 * Put helpers; FlashLayout::FromImage reads such headers back through the matching Get helpers and
 * passes what it collected to Validate before returning it. Validate stops at its first finding
 * and returns it as text. Nothing here keeps state between calls.
 */
#include "sim/flash/flash_layout.h"
#include "sim/base/hex_number.h"

#include <cstring>

namespace sim {
namespace {

constexpr UINT64 PAGE = EFI_PAGE_SIZE;

// The Put and Get helpers spell out little-endian order byte by byte, so neither the host's byte
// order nor the alignment of `at` matters. The caller must have made room for the value, since
// operator[] checks nothing.
void Put16(std::vector<UINT8>& bytes, size_t at, UINT16 value) {
  bytes[at] = static_cast<UINT8>(value);
  bytes[at + 1] = static_cast<UINT8>(value >> 8);
}

void Put32(std::vector<UINT8>& bytes, size_t at, UINT32 value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<UINT8>(value >> (8 * i));
}

void Put64(std::vector<UINT8>& bytes, size_t at, UINT64 value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<UINT8>(value >> (8 * i));
}

UINT16 Get16(const UINT8* p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }
UINT32 Get32(const UINT8* p) {
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) | (static_cast<UINT32>(p[2]) << 16) |
         (static_cast<UINT32>(p[3]) << 24);
}
UINT64 Get64(const UINT8* p) { return static_cast<UINT64>(Get32(p)) | (static_cast<UINT64>(Get32(p + 4)) << 32); }

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

UINT64 VolumeLayout::Length() const {
  UINT64 total = 0;
  // Widening before the multiplication keeps it from wrapping at 32 bits: 65536 blocks of 65536
  // bytes are 2^32, which would come out as 0 in a UINT32.
  for (const BlockRun& run : BlockMap) total += static_cast<UINT64>(run.NumBlocks) * run.Length;
  return total;
}

UINT64 VolumeLayout::BlockCount() const {
  UINT64 total = 0;
  for (const BlockRun& run : BlockMap) total += run.NumBlocks;
  return total;
}

UINT64 VolumeLayout::HeaderLength() const { return FV_HEADER_BLOCKMAP_OFFSET + 8 * (BlockMap.size() + 1); }

// Walks the runs while `lba` shrinks to an index within the current run. With runs {2, 4096} and
// {4, 512}, LBA 3 becomes index 1 of the second run, so the start is 8192 + 512 = 8704 and the
// length 512. On failure *start and *length are left unwritten.
bool VolumeLayout::LocateBlock(EFI_LBA lba, UINT64* start, UINT64* length) const {
  UINT64 offset = 0;
  for (const BlockRun& run : BlockMap) {
    if (lba < run.NumBlocks) {
      *start = offset + lba * run.Length;
      *length = run.Length;
      return true;
    }
    lba -= run.NumBlocks;
    offset += static_cast<UINT64>(run.NumBlocks) * run.Length;
  }
  return false;
}

std::string FlashLayout::Validate() const {
  if (WindowBase % PAGE != 0) return "window base " + HexNumber(WindowBase) + " is not page aligned";
  if (WindowSize == 0 || WindowSize % PAGE != 0)
    return "window size " + HexNumber(WindowSize) + " is not a non-zero page multiple";
  if (WindowBase + WindowSize < WindowBase) return "window wraps the address space";
  for (size_t i = 0; i < Volumes.size(); ++i) {
    const VolumeLayout& v = Volumes[i];
    const std::string name = "volume " + std::to_string(i);
    if (v.BlockMap.empty()) return name + " has an empty block map";
    for (const BlockRun& run : v.BlockMap) {
      if (run.NumBlocks == 0 || run.Length == 0) return name + " has a block map entry with no blocks or no length";
    }
    if (v.BlockMap[0].Length < v.HeaderLength()) return name + "'s first block cannot hold its header";
    const UINT64 length = v.Length();
    // Testing Offset first keeps the subtraction from wrapping, and no sum is formed that could
    // overflow.
    if (v.Offset > WindowSize || length > WindowSize - v.Offset) {
      return name + " (offset " + HexNumber(v.Offset) + ", length " + HexNumber(length) +
             ") does not fit in the window";
    }
    // Volumes before `i` have passed the fit check above, so these sums stay within the window
    // size. The strict comparisons let volumes touch.
    for (size_t j = 0; j < i; ++j) {
      const VolumeLayout& w = Volumes[j];
      if (v.Offset < w.Offset + w.Length() && w.Offset < v.Offset + length) {
        return name + " overlaps volume " + std::to_string(j);
      }
    }
  }
  return {};
}

FlashLayout FlashLayout::SingleVolume(UINT32 blockSize, UINT32 blocks, UINT64 windowBase) {
  FlashLayout layout;
  layout.WindowBase = windowBase;
  layout.Volumes = {VolumeLayout{}};
  layout.Volumes[0].BlockMap = {{blocks, blockSize}};
  const UINT64 length = static_cast<UINT64>(blocks) * blockSize;
  // Rounds up to whole pages, as Validate demands: 3 blocks of 512 bytes are 1536 bytes and get a
  // window of 4096.
  layout.WindowSize = (length + PAGE - 1) / PAGE * PAGE;
  return layout;
}

std::vector<UINT8> BuildVolumeHeader(const VolumeLayout& volume) {
  const HeaderDamage damage = volume.Damage.value_or(HeaderDamage{});
  std::vector<BlockRun> map = damage.BlockMap.value_or(volume.BlockMap);
  if (map.empty() || map.back().NumBlocks != 0 || map.back().Length != 0) map.push_back({0, 0});

  std::vector<UINT8> header(FV_HEADER_BLOCKMAP_OFFSET + 8 * map.size(), 0);
  std::memcpy(&header[16], &EFI_SYSTEM_NV_DATA_FV_GUID, sizeof(EFI_GUID));
  Put64(header, FV_HEADER_FVLENGTH_OFFSET, damage.FvLength.value_or(volume.Length()));
  Put32(header, 40, damage.Signature.value_or(EFI_FVH_SIGNATURE));
  Put32(header, 44, volume.Attributes);
  Put16(header, FV_HEADER_HEADERLENGTH_OFFSET, damage.HeaderLength.value_or(static_cast<UINT16>(header.size())));
  Put16(header, 52, 0);  // ExtHeaderOffset: none
  header[55] = 2;        // Revision
  for (size_t i = 0; i < map.size(); ++i) {
    Put32(header, FV_HEADER_BLOCKMAP_OFFSET + 8 * i, map[i].NumBlocks);
    Put32(header, FV_HEADER_BLOCKMAP_OFFSET + 8 * i + 4, map[i].Length);
  }
  // The checksum field at 50 is still zero here, so storing the negated sum brings the total to 0:
  // a sum of 0x1234 stores 0xEDCC. Every other field, damaged or not, must be written before this
  // point, or the checksum would not match it.
  UINT16 sum = 0;
  for (size_t i = 0; i < header.size(); i += 2) sum = static_cast<UINT16>(sum + Get16(&header[i]));
  UINT16 checksum = static_cast<UINT16>(0x10000 - sum);
  if (damage.BadChecksum) checksum = static_cast<UINT16>(checksum + 1);
  Put16(header, 50, checksum);
  return header;
}

std::optional<FlashLayout> FlashLayout::FromImage(const std::vector<UINT8>& image, UINT64 windowBase,
                                                  std::string* error) {
  FlashLayout layout;
  layout.WindowBase = windowBase;
  layout.WindowSize = image.size();
  layout.Volumes.clear();
  constexpr UINT64 STEP = 512;
  // 72 bytes is the shortest header accepted, one run and the zero pair, so the fixed fields can
  // be read before headerLength is known.
  for (UINT64 offset = 0; offset + 72 <= image.size();) {
    const UINT8* h = image.data() + offset;
    const UINT64 fvLength = Get64(h + FV_HEADER_FVLENGTH_OFFSET);
    const UINT16 headerLength = Get16(h + FV_HEADER_HEADERLENGTH_OFFSET);
    // These limits must hold before the checksum loop reads headerLength bytes. The multiple of 8
    // also keeps its 16-bit reads inside the header.
    bool wellFormed = Get32(h + 40) == EFI_FVH_SIGNATURE && headerLength >= 72 && headerLength % 8 == 0 &&
                      headerLength <= image.size() - offset && fvLength >= headerLength &&
                      fvLength <= image.size() - offset;
    VolumeLayout volume;
    volume.Offset = offset;
    volume.BlockMap.clear();
    if (wellFormed) {
      UINT16 sum = 0;
      for (UINT16 i = 0; i < headerLength; i += 2) sum = static_cast<UINT16>(sum + Get16(h + i));
      wellFormed = sum == 0;
    }
    if (wellFormed) {
      volume.Attributes = Get32(h + 44);
      UINT64 total = 0;
      bool ended = false;
      for (UINT64 at = FV_HEADER_BLOCKMAP_OFFSET; at + 8 <= headerLength; at += 8) {
        const UINT32 count = Get32(h + at);
        const UINT32 length = Get32(h + at + 4);
        if (count == 0 && length == 0) {
          ended = true;
          break;
        }
        if (count == 0 || length == 0) break;
        // The blocks must add up to FvLength without the sum wrapping around:
        // a map of huge runs that wraps back to it is no header.
        const UINT64 run = static_cast<UINT64>(count) * length;
        // Each accepted run fits in what is left, so total stays at or below fvLength and the
        // subtraction cannot wrap.
        if (run > fvLength - total) break;
        volume.BlockMap.push_back({count, length});
        total += run;
      }
      wellFormed = ended && !volume.BlockMap.empty() && total == fvLength;
    }
    if (wellFormed) {
      layout.Volumes.push_back(volume);
      // Steps over the whole volume, so header-like bytes inside its data are not taken for
      // another volume. A volume of 1000 bytes advances the scan by 1024.
      offset += (fvLength + STEP - 1) / STEP * STEP;
    } else {
      offset += STEP;
    }
  }
  if (layout.Volumes.empty()) {
    SetError(error, "the image holds no well-formed firmware volume header");
    return std::nullopt;
  }
  const std::string problem = layout.Validate();
  if (!problem.empty()) {
    SetError(error, problem);
    return std::nullopt;
  }
  return layout;
}

}  // namespace sim
