#include "tools/image/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "tools/image/image_file.h"
#include "tools/image/interrupt.h"

namespace tool {
namespace {

bool Fail(std::string* error, const std::string& what) {
  if (error != nullptr) *error = what;
  return false;
}

std::string Errno() { return std::strerror(errno); }

// N of "/dev/fd/N", "/proc/self/fd/N" (and this process's own /proc/PID),
// or the descriptor of /dev/stdin, /dev/stdout, /dev/stderr.
std::optional<int> DescriptorNamed(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  const std::string prefixes[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                  "/proc/" + std::to_string(getpid()) + "/fd/"};
  for (const std::string& prefix : prefixes) {
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) continue;
    const std::string digits = path.substr(prefix.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoi(digits);
  }
  return std::nullopt;
}

// What an output path comes to once its links are followed.
struct Target {
  std::string Path;                 // the file at the end of the links
  std::optional<int> Descriptor;    // or an open descriptor of this process
  std::optional<struct stat> Info;  // the file, when it is there
};

bool Resolve(const std::string& path, Target* target, std::string* error) {
  if (path == "-") {
    target->Descriptor = STDOUT_FILENO;
    return true;
  }
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    if (const std::optional<int> fd = DescriptorNamed(at)) {
      if (fcntl(*fd, F_GETFD) < 0) {
        return Fail(error, "cannot write " + path + ": descriptor " + std::to_string(*fd) + " is not open");
      }
      target->Descriptor = fd;
      return true;
    }
    struct stat info;
    if (lstat(at.c_str(), &info) != 0) {
      if (errno != ENOENT) return Fail(error, "cannot write " + path + ": " + Errno());
      target->Path = at;
      return true;
    }
    if (!S_ISLNK(info.st_mode)) {
      target->Path = at;
      target->Info = info;
      return true;
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
    if (n < 0) return Fail(error, "cannot write " + path + ": " + Errno());
    link[n] = '\0';
    at = link[0] == '/' ? std::string(link) : DirectoryOf(at) + "/" + link;
  }
  return Fail(error, "cannot write " + path + ": " + std::strerror(ELOOP));
}

// Waits until `fd` takes more bytes; false once an interrupt asks the run to end.
bool WaitWritable(int fd) {
  for (;;) {
    if (InterruptRequested()) return false;
    pollfd ready{fd, POLLOUT, 0};
    if (poll(&ready, 1, 100) > 0) return true;
  }
}

// Every byte to `fd`; `waits`: a descriptor of our own, non-blocking, on
// which a full pipe is waited for in steps that heed SIGINT and SIGTERM.
bool WriteAllTo(int fd, const std::vector<UINT8>& bytes, bool waits, std::string* why) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put >= 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (waits && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitWritable(fd)) continue;
      *why = "interrupted with " + std::to_string(done) + " of " + std::to_string(bytes.size()) + " bytes written";
      return false;
    }
    *why = Errno();
    if (done != 0) *why += " (" + std::to_string(done) + " of " + std::to_string(bytes.size()) + " bytes written)";
    return false;
  }
  return true;
}

// A FIFO waits for its reader: opened without blocking, tried again until a
// reader comes or an interrupt asks the run to end.
int OpenStream(const std::string& path, bool fifo, std::string* why) {
  for (;;) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (!(fifo && errno == ENXIO)) {
      *why = Errno();
      return -1;
    }
    if (InterruptRequested()) {
      *why = "interrupted while waiting for a reader of the FIFO";
      return -1;
    }
    poll(nullptr, 0, 50);
  }
}

// A regular file with other names: rewritten in place, so they all see the
// new bytes; the file is flushed before the write counts as done.
bool RewriteInPlace(const std::string& path, const std::vector<UINT8>& bytes, std::string* why) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    *why = Errno();
    return false;
  }
  bool fine = WriteAllTo(fd, bytes, false, why);
  if (fine && fsync(fd) != 0) {
    *why = Errno();
    fine = false;
  }
  if (close(fd) != 0 && fine) {
    *why = Errno();
    fine = false;
  }
  return fine;
}

}  // namespace

bool OutputIsStandardOutput(const std::string& path) {
  Target target;
  return Resolve(path, &target, nullptr) && target.Descriptor == STDOUT_FILENO;
}

std::string OutputName(const std::string& path) { return path == "-" ? "standard output" : path; }

bool WriteOutput(const std::string& path, const std::vector<UINT8>& bytes, std::string* error) {
  Target target;
  if (!Resolve(path, &target, error)) return false;
  std::string why;
  const std::string name = OutputName(path);
  if (target.Descriptor) {
    if (WriteAllTo(*target.Descriptor, bytes, false, &why)) return true;
    return Fail(error, "cannot write " + name + ": " + why);
  }
  if (!target.Info) {
    // A new file: its directory must be there (it is not made).
    struct stat directory;
    const std::string parent = DirectoryOf(target.Path);
    if (stat(parent.c_str(), &directory) != 0) {
      return Fail(error,
                  "cannot write " + path + ": " +
                      (errno == ENOENT ? "the directory " + parent + " does not exist" : parent + ": " + Errno()));
    }
    if (!S_ISDIR(directory.st_mode)) return Fail(error, "cannot write " + path + ": " + parent + " is not a directory");
    return WriteFileAtomically(target.Path, bytes, error);
  }
  const mode_t type = target.Info->st_mode & S_IFMT;
  if (type == S_IFDIR) return Fail(error, "cannot write " + path + ": it is a directory");
  if (type == S_IFREG) {
    if (target.Info->st_nlink <= 1) return WriteFileAtomically(target.Path, bytes, error);
    if (RewriteInPlace(target.Path, bytes, &why)) return true;
    return Fail(error, "cannot write " + path + ": " + why);
  }
  const bool fifo = type == S_IFIFO;
  const int fd = OpenStream(target.Path, fifo, &why);
  if (fd < 0) return Fail(error, "cannot write " + path + ": " + why);
  bool fine = WriteAllTo(fd, bytes, fifo, &why);
  if (close(fd) != 0 && fine) {
    why = Errno();
    fine = false;
  }
  return fine || Fail(error, "cannot write " + path + ": " + why);
}

bool ReadInput(const std::string& path, size_t limit, std::vector<UINT8>* bytes, std::string* error) {
  const bool standard = path == "-";
  const std::string name = standard ? "standard input" : path;
  const int fd = standard ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot open " + path + ": " + Errno());
  auto done = [&](bool fine) {
    if (!standard) close(fd);
    return fine;
  };
  struct stat info;
  if (fstat(fd, &info) != 0) return done(Fail(error, "cannot read " + name + ": " + Errno()));
  if (S_ISDIR(info.st_mode)) return done(Fail(error, "cannot read " + name + ": it is a directory"));
  const bool regular = S_ISREG(info.st_mode);
  bytes->clear();
  UINT8 chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return done(Fail(error, "cannot read " + name + ": " + Errno()));
    }
    if (got == 0) break;
    bytes->insert(bytes->end(), chunk, chunk + got);
    if (!regular && bytes->size() > limit) {
      return done(Fail(error, name + " holds more than the " + std::to_string(limit) + " bytes read from a stream"));
    }
  }
  return done(true);
}

}  // namespace tool
