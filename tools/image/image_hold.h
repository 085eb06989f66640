// Holding an image file for the length of one power-on.
//
// Several varstore processes may work on one image at once (a test harness
// running commands in parallel, a mount beside a script). Each holds a lock
// on the image for its whole power-on: a command that only reads a shared
// one, a command that may write an exclusive one, so no writer's update is
// lost to another's and no reader sees a half-done change. The lock is a
// flock(2) on the image file itself; since a write-back replaces the file by
// a rename, a process that waited on the file just replaced takes the lock
// again on the new one.
//
// The image is the file a symlink names: the lock, the read and the
// write-back go to the target, which keeps its mode and owner. A file with
// more than one hard link is written in place (under the exclusive lock),
// since a rename would leave the other names with the old bytes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"

namespace tool {

enum class HoldMode {
  Read,    // a shared lock; the image must exist
  Write,   // an exclusive lock; the image must exist and be writable
  Create,  // an exclusive lock; the image is created (empty) when it is missing
};

class ImageHold {
 public:
  // Takes the image at `path` as `mode` says, waiting up to `waitSeconds` for
  // another process's lock. nullptr, with a message for the user, when the
  // image is missing (Read, Write), read-only (Write, Create), or still
  // locked by another process when the wait ends (the message names it).
  static std::unique_ptr<ImageHold> Take(const std::string& path, HoldMode mode, double waitSeconds,
                                         std::string* error);
  ~ImageHold();
  ImageHold(const ImageHold&) = delete;
  ImageHold& operator=(const ImageHold&) = delete;

  // The file the image is: `path` with its symlinks resolved.
  const std::string& Target() const { return target_; }
  // Take created the file (it was missing); it is empty until WriteBack.
  bool Created() const { return created_; }

  // Replaces the image's bytes: a temporary file beside the target, flushed,
  // given the image's mode and owner, then renamed over it; in place for a
  // file with several hard links. False, with the reason, when nothing could
  // be written (the image is then as it was).
  bool WriteBack(const std::vector<UINT8>& bytes, std::string* error);

 private:
  ImageHold() = default;
  int fd_ = -1;
  std::string target_;
  bool created_ = false;
  bool written_ = false;
};

// Who holds a lock on the file open at `fd`, as "process 1234 (varstore set
// ...)", or "" when no other process is seen holding one.
std::string LockHolder(int fd);

}  // namespace tool
