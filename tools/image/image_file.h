// The raw flash image file the tool boots: the bytes of the whole flash
// window, as a flash programmer dumps them. Its geometry (window size, block
// size, where the two variable areas lie) comes from the command line, and
// for an existing image the block map of its own firmware-volume header.
//
// The file is only ever replaced whole: the new bytes go into a temporary
// file in the same directory, which is then renamed over the image, so a
// reader (or a crash of the tool) sees the old image or the new one, never a
// mix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/flash/flash_layout.h"

namespace tool {

// Where things lie, as offsets from the first byte of the image (the flash
// window's base address), so the same image works wherever the window is
// mapped.
struct FlashGeometry {
  uint64_t FlashSize = uint64_t{256} * 1024;  // the window: one firmware volume over all of it
  uint64_t BlockSize = 4096;
  uint64_t VariableOffset = 0x48;  // MainStore, right behind the 72-byte volume header
  uint64_t VariableLength = 0xFFB8;
  // The flash-map record of the backup area. At a page boundary it is the
  // start of a volume-sized region whose 72-byte header the area sits behind,
  // so BackupArea begins 72 bytes further on (0x10048 by default).
  uint64_t BackupOffset = 0x10000;
  // Which of the area options were on the command line (a layout file may
  // supply the others, but never contradict these).
  bool FlashSizeGiven = false;
  bool BlockSizeGiven = false;
  bool VariableOffsetGiven = false;
  bool VariableLengthGiven = false;
  bool BackupOffsetGiven = false;

  uint64_t BackupAreaOffset() const { return (BackupOffset & 0xFFF) == 0 ? BackupOffset + 72 : BackupOffset; }
  // "" when the geometry can be built, else what is wrong with it.
  std::string Validate() const;
  // One volume of FlashSize / BlockSize blocks at `windowBase`.
  sim::FlashLayout Layout(uint64_t windowBase) const;
};

struct ImageFile {
  std::string Path;
  bool Existed = false;
  std::vector<UINT8> Bytes;  // the file as found; empty for a new image
  sim::FlashLayout Layout;   // what the machine's flash is built from
};

// Reads the image at `path`, or prepares a new erased one when `isNew` (the
// file was just created, empty). False, with the reason, for an unreadable
// file, one whose size is not the window's, or a volume header that disagrees
// with --block-size.
bool OpenImageFile(const std::string& path, bool isNew, const FlashGeometry& geometry, ImageFile* image,
                   std::string* error);

// Replaces (or creates) the file at `path` with `bytes`: temporary file in
// the same directory, flushed to the disk, then renamed over the image. An
// existing image keeps its permission bits. On failure the image is as it was
// and no temporary file is left.
bool WriteFileAtomically(const std::string& path, const std::vector<UINT8>& bytes, std::string* error);

// Whether the path names a directory (through links).
bool IsDirectory(const std::string& path);
// Whether two paths name one file (through links: the same device and
// inode). A path that names nothing is no file: false.
bool SameFile(const std::string& a, const std::string& b);

// The directory a path names its file in ("." for a bare name) and the
// file's own name.
std::string DirectoryOf(const std::string& path);
std::string BaseOf(const std::string& path);

// The whole content of a file (false, with the reason, when it cannot be read).
bool ReadWholeFile(const std::string& path, std::vector<UINT8>* bytes, std::string* error);
// A value's bytes from a file, refused by its size (kMaxDataBytes) before it
// is read; from standard input, refused once it grows past that size.
bool ReadValueFile(const std::string& path, std::vector<UINT8>* bytes, std::string* error);
bool ReadStandardInput(std::vector<UINT8>* bytes, std::string* error);

}  // namespace tool
