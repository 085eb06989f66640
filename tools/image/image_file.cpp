/*
 * Checks the flash geometry and moves files between disk and memory: it reads images and values,
 * and replaces a file in one step. OpenImageFile builds on ReadWholeFile and the geometry, and
 * takes the flash layout from the image when that carries a volume header it can use. The readers
 * and the writer report failure through Fail, which returns false and drops the message when
 * `error` is null. Validate has to pass before a geometry is used, since Layout divides by the
 * block size unchecked.
 */
#include "tools/image/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tools/image/image_layout.h"
#include "tools/text/value_text.h"
#include "tools/text/concat.h"

namespace tool {
namespace {

bool Fail(std::string* error, const std::string& what) {
  if (error != nullptr) *error = what;
  return false;
}

// Reads errno at the moment of the call, so it has to come before close or unlink, which can
// change errno; hence the `why` copies in the error paths.
std::string Errno() { return std::strerror(errno); }

constexpr uint64_t kVolumeHeaderBytes = 72;

// The ranges are half-open, so areas that only touch do not overlap: for 0 + 64 and 64 + 64 the
// second test is 64 < 64. The sums must not wrap; Validate calls this once both areas are known to
// fit in the flash.
bool Overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) { return a < b + blen && b < a + alen; }

}  // namespace

// Returns an empty string for a usable geometry, else the first problem found. The order matters:
// the block size is known to be at least 512 before FlashSize is divided by it.
std::string FlashGeometry::Validate() const {
  if (BlockSize < 512 || (BlockSize & (BlockSize - 1)) != 0) {
    return "--block-size " + std::to_string(BlockSize) + " is not a power of two of at least 512";
  }
  if (FlashSize == 0 || FlashSize % BlockSize != 0) {
    return "--flash-size " + HexNumber(FlashSize) + " is not a whole number of " + std::to_string(BlockSize) +
           "-byte blocks";
  }
  if (FlashSize / BlockSize > UINT32_MAX) return "--flash-size " + HexNumber(FlashSize) + " holds too many blocks";
  if (FlashSize > (uint64_t{1} << 32)) return "--flash-size " + HexNumber(FlashSize) + " is larger than 4 GiB";
  if (VariableLength < 16) return "--variable-length " + HexNumber(VariableLength) + " cannot even hold a store header";
  if (VariableLength > FlashSize) return "--variable-length " + HexNumber(VariableLength) + " is larger than the flash";
  // Written with a subtraction because offset + length could wrap round to a small number in 64
  // bits; the first comparison keeps FlashSize - offset from going below zero.
  auto inside = [this](uint64_t offset, uint64_t length) {
    return offset <= FlashSize && length <= FlashSize - offset;
  };
  if (!inside(VariableOffset, VariableLength)) {
    return "the variable area " + HexNumber(VariableOffset) + " + " + HexNumber(VariableLength) +
           " does not fit in the " + HexNumber(FlashSize) + "-byte flash";
  }
  if (VariableOffset < kVolumeHeaderBytes) {
    return "the variable area at " + HexNumber(VariableOffset) + " overlaps the 72-byte firmware volume header";
  }
  const uint64_t backup = BackupAreaOffset();
  if (!inside(backup, VariableLength)) {
    return "the backup area " + HexNumber(backup) + " + " + HexNumber(VariableLength) + " does not fit in the " +
           HexNumber(FlashSize) + "-byte flash";
  }
  if (Overlap(VariableOffset, VariableLength, backup, VariableLength)) {
    return "the variable area " + HexNumber(VariableOffset) + " + " + HexNumber(VariableLength) +
           " overlaps the backup area at " + HexNumber(backup);
  }
  return "";
}

sim::FlashLayout FlashGeometry::Layout(uint64_t windowBase) const {
  return sim::FlashLayout::SingleVolume(static_cast<UINT32>(BlockSize), static_cast<UINT32>(FlashSize / BlockSize),
                                        windowBase);
}

bool ReadWholeFile(const std::string& path, std::vector<UINT8>* bytes, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot open " + path + ": " + Errno());
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const std::string why = Errno();
    close(fd);
    return Fail(error, Concat("cannot read ", path, ": ", why));
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return Fail(error, "cannot read " + path + ": " +
                           (S_ISDIR(info.st_mode) ? "it is a directory" : "it is not a regular file"));
  }
  bytes->clear();
  UINT8 chunk[65536];
  // Reads until end of file instead of relying on a size: a read may return fewer bytes than asked
  // for, and one interrupted by a signal is tried again.
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::string why = Errno();
      close(fd);
      return Fail(error, Concat("cannot read ", path, ": ", why));
    }
    if (got == 0) break;
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
  close(fd);
  return true;
}

bool ReadValueFile(const std::string& path, std::vector<UINT8>* bytes, std::string* error) {
  struct stat info;
  // Refuses an oversized file before any of it is read into memory. When stat fails or the file is
  // not a regular one, ReadWholeFile is left to word the error.
  if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > kMaxDataBytes) {
    return Fail(error, path + " is " + std::to_string(info.st_size) + " bytes, more than the " +
                           std::to_string(kMaxDataBytes) + " a value may have");
  }
  return ReadWholeFile(path, bytes, error);
}

bool ReadStandardInput(std::vector<UINT8>* bytes, std::string* error) {
  bytes->clear();
  UINT8 chunk[65536];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(error, "cannot read standard input: " + Errno());
    }
    if (got == 0) return true;
    bytes->insert(bytes->end(), chunk, chunk + got);
    // A stream has no size to ask for beforehand, so the limit is checked after each chunk; the
    // buffer can exceed it by at most one chunk of 65536 bytes.
    if (bytes->size() > kMaxDataBytes) {
      return Fail(error,
                  "standard input holds more than the " + std::to_string(kMaxDataBytes) + " bytes a value may have");
    }
  }
}

bool OpenImageFile(const std::string& path, bool isNew, const FlashGeometry& geometry, ImageFile* image,
                   std::string* error) {
  image->Path = path;
  image->Layout = geometry.Layout(FLASH_WINDOW_BASE);
  if (isNew) {
    image->Existed = false;
    image->Bytes.clear();
    return true;
  }
  image->Existed = true;
  auto wrongSize = [&](uint64_t size) {
    const std::string sizes = "the image " + path + " is " + std::to_string(size) + " bytes long, but the flash is " +
                              std::to_string(geometry.FlashSize) + " bytes (" + HexNumber(geometry.FlashSize);
    // A file shorter than its own volume header says was cut short: no
    // --flash-size makes it whole.
    if (size < geometry.FlashSize) {
      std::vector<UINT8> head(4096);
      if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        head.resize(std::fread(head.data(), 1, head.size(), file));
        std::fclose(file);
        const uint64_t claimed = TruncatedVolumeLength(head, 0);
        if (claimed != 0 && claimed > size) {
          return Fail(error, sizes + "): it is truncated, its firmware volume header says " + HexNumber(claimed) +
                                 " bytes; nothing was changed");
        }
      }
    }
    return Fail(error, sizes + "; see --flash-size)");
  };
  // A file of another size is refused before it is read: a disk image named
  // by mistake can be far larger than the memory there is to read it into.
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<uint64_t>(info.st_size) != geometry.FlashSize) {
    return wrongSize(static_cast<uint64_t>(info.st_size));
  }
  std::string why;
  if (!ReadWholeFile(path, &image->Bytes, &why)) return Fail(error, "the image " + why);
  // Checked again on the bytes read, since the earlier test is passed over when stat fails, and
  // the file may have changed size in between.
  if (image->Bytes.size() != geometry.FlashSize) return wrongSize(image->Bytes.size());
  // An image that carries a well-formed volume header is booted with the
  // block map that header states; one without (a blank or damaged dump) with
  // the geometry of the command line.
  std::optional<sim::FlashLayout> found = sim::FlashLayout::FromImage(image->Bytes, FLASH_WINDOW_BASE, nullptr);
  if (found && !found->Volumes.empty()) {
    const sim::VolumeLayout& first = found->Volumes.front();
    // Only a block size given on the command line is held against the image; a default one gives
    // way to the header's. The comparison uses the first block map entry of the first volume.
    if (geometry.BlockSizeGiven && !first.BlockMap.empty() && first.BlockMap.front().Length != geometry.BlockSize) {
      return Fail(error, "the image's firmware volume has " + std::to_string(first.BlockMap.front().Length) +
                             "-byte blocks, not the " + std::to_string(geometry.BlockSize) + " of --block-size");
    }
    image->Layout = *found;
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  // `a/flash.img` gives `a`, `/flash.img` gives `/`, and `flash.img` gives `.`, so the result can
  // be opened as a directory.
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteFileAtomically(const std::string& path, const std::vector<UINT8>& bytes, std::string* error) {
  const std::string directory = DirectoryOf(path);
  const std::string base = BaseOf(path);
  // The temporary file sits in the target's directory because rename can replace a file in one
  // step only within one file system.
  std::string temporary = directory + "/." + base + ".tmp-XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return Fail(error, "cannot write " + path + ": cannot create a file in " + directory + ": " + Errno());
  temporary = name.data();
  auto abandon = [&](const std::string& why) {
    close(fd);
    unlink(temporary.c_str());
    return Fail(error, "cannot write " + path + ": " + why);
  };
  // mkstemp makes the file private; the image keeps the mode it had, or gets
  // the one a plain new file would.
  struct stat info;
  mode_t mode;
  if (stat(path.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
  } else {
    // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
    // 022 the new file gets 0666 & ~022 = 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0) return abandon(Errno());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return abandon(Errno());
    }
    done += static_cast<size_t>(put);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on a
  // file with missing contents.
  if (fsync(fd) != 0) return abandon(Errno());
  // These last failures do not go through `abandon`, which would close the descriptor a second
  // time.
  if (close(fd) != 0) {
    const std::string why = Errno();
    unlink(temporary.c_str());
    return Fail(error, "cannot write " + path + ": " + why);
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = Errno();
    unlink(temporary.c_str());
    return Fail(error, "cannot write " + path + ": " + why);
  }
  // The rename itself reaches the disk with the directory.
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is not reported, because the new file is already in place under its name.
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat x, y;
  // Compares device and inode, so hard links, symbolic links and different spellings of one path
  // match. If either file is missing the answer is false, even for equal paths.
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace tool
