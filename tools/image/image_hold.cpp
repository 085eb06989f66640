#include "tools/image/image_hold.h"

#include "tools/image/image_file.h"

#include "tools/image/interrupt.h"
#include "tools/text/concat.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tool {
namespace {

bool Fail(std::string* error, const std::string& what) {
  if (error != nullptr) *error = what;
  return false;
}

std::string Errno() { return std::strerror(errno); }

std::string ModeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The file `path` names, its symlinks followed; for a missing file, the path
// its last symlink points at (so a new image is made where the link leads).
std::string ResolveTarget(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    char link[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
    if (n < 0) break;
    link[n] = '\0';
    at = link[0] == '/' ? std::string(link) : DirectoryOf(at) + "/" + link;
  }
  return at;
}

bool WriteAll(int fd, const std::vector<UINT8>& bytes, off_t at, bool positioned) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = positioned ? pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done))
                                   : write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string LockHolder(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return "";
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; waiters carry "->".
    if (line.find("->") != std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, kind, advisory, access, pid, where;
    if (!(fields >> id >> kind >> advisory >> access >> pid >> where)) continue;
    if (where != device || pid == std::to_string(getpid())) continue;
    std::ifstream cmdline("/proc/" + pid + "/cmdline");
    std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    for (char& c : command) {
      if (c == '\0') c = ' ';
    }
    while (!command.empty() && command.back() == ' ') command.pop_back();
    std::string holder = "process " + pid;
    if (!command.empty()) holder += " (" + command + ")";
    return holder;
  }
  return "";
}

std::unique_ptr<ImageHold> ImageHold::Take(const std::string& path, HoldMode mode, double waitSeconds,
                                           std::string* error) {
  std::unique_ptr<ImageHold> hold(new ImageHold());
  hold->target_ = ResolveTarget(path);
  const std::string& target = hold->target_;
  const bool writer = mode != HoldMode::Read;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);

  for (;;) {
    struct stat info;
    if (stat(target.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        Fail(error, "cannot open the image " + path + ": " + Errno());
        return nullptr;
      }
      if (mode != HoldMode::Create) {
        Fail(error, "there is no image " + path + " (varstore init creates one; so does a command that writes)");
        return nullptr;
      }
      const std::string directory = DirectoryOf(target);
      struct stat where;
      if (stat(directory.c_str(), &where) != 0 || !S_ISDIR(where.st_mode)) {
        Fail(error, Concat("cannot create the image ", path, ": there is no directory ", directory));
        return nullptr;
      }
      const int fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;  // another process made it first: take it as found
        Fail(error, "cannot create the image " + path + ": " + Errno());
        return nullptr;
      }
      hold->fd_ = fd;
      hold->created_ = true;
    } else {
      if (!S_ISREG(info.st_mode)) {
        Fail(error, "the image " + path + (S_ISDIR(info.st_mode) ? " is a directory" : " is not a regular file"));
        return nullptr;
      }
      if (writer) {
        // A file nobody may write is one its owner wants kept as it is, even
        // from a user (root) whom the permissions would not stop.
        if ((info.st_mode & 0222) == 0 || access(target.c_str(), W_OK) != 0) {
          Fail(error, "the image " + path + " is read-only (mode " + ModeText(info.st_mode) + "); nothing was changed");
          return nullptr;
        }
        if (info.st_nlink <= 1 && access(DirectoryOf(target).c_str(), W_OK) != 0) {
          Fail(error, "the image " + path + " cannot be replaced: its directory " + DirectoryOf(target) +
                          " is not writable; nothing was changed");
          return nullptr;
        }
      }
      const int fd = open(target.c_str(), (writer ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        Fail(error, "cannot open the image " + path + ": " + Errno());
        return nullptr;
      }
      hold->fd_ = fd;
    }

    // The lock, waited for.
    for (;;) {
      if (flock(hold->fd_, (writer ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        Fail(error, "cannot lock the image " + path + ": " + Errno());
        return nullptr;
      }
      if (InterruptRequested()) {
        Fail(error, "interrupted while waiting for the lock on the image " + path + "; nothing was changed");
        return nullptr;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::string holder = LockHolder(hold->fd_);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", waitSeconds);
        Fail(error, "the image " + path + " is in use by " + (holder.empty() ? "another process" : holder) +
                        "; gave up after " + seconds + " s (--wait SECONDS waits longer)");
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // A writer that held the lock may have replaced the file while this one
    // waited: then the lock is on a file that is no longer the image.
    struct stat locked, now;
    if (fstat(hold->fd_, &locked) == 0 && stat(target.c_str(), &now) == 0 && SameFile(locked, now)) break;
    close(hold->fd_);
    hold->fd_ = -1;
    hold->created_ = false;
  }
  return hold;
}

ImageHold::~ImageHold() {
  if (fd_ < 0) return;
  // A file made by Take and never written is not an image: take it away
  // again, if it is still the one made.
  if (created_ && !written_) {
    struct stat mine, now;
    if (fstat(fd_, &mine) == 0 && stat(target_.c_str(), &now) == 0 && SameFile(mine, now) && now.st_size == 0) {
      unlink(target_.c_str());
    }
  }
  close(fd_);
}

bool ImageHold::WriteBack(const std::vector<UINT8>& bytes, std::string* error) {
  struct stat info;
  if (fstat(fd_, &info) != 0) return Fail(error, "cannot write " + target_ + ": " + Errno());

  auto inPlace = [&]() {
    if (!WriteAll(fd_, bytes, 0, true) || ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0 || fsync(fd_) != 0) {
      return Fail(error, "cannot write " + target_ + ": " + Errno());
    }
    written_ = true;
    return true;
  };
  if (info.st_nlink > 1) return inPlace();

  const std::string directory = DirectoryOf(target_);
  std::string temporary = directory + "/." + BaseOf(target_) + ".tmp-XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return Fail(error, "cannot write " + target_ + ": cannot create a file in " + directory + ": " + Errno());
  temporary = name.data();
  auto abandon = [&](const std::string& why) {
    close(fd);
    unlink(temporary.c_str());
    return Fail(error, "cannot write " + target_ + ": " + why);
  };
  // A new image gets the mode a plain new file would; an existing one keeps
  // its own, and its owner: when this user cannot give the copy that owner,
  // the bytes go in place instead.
  mode_t mode = info.st_mode & 07777;
  if (created_) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0) return abandon(Errno());
  if (fchown(fd, info.st_uid, info.st_gid) != 0) {
    close(fd);
    unlink(temporary.c_str());
    return inPlace();
  }
  if (!WriteAll(fd, bytes, 0, false)) return abandon(Errno());
  if (fsync(fd) != 0) return abandon(Errno());
  // The lock moves to the new file with the name: a hold that writes more
  // than once (a mount) stays the image's one writer after the rename. The
  // copy is nobody else's yet, so the lock is free.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return abandon(Errno());
  if (rename(temporary.c_str(), target_.c_str()) != 0) return abandon(Errno());
  close(fd_);
  fd_ = fd;
  written_ = true;
  // The rename reaches the disk with the directory.
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace tool
