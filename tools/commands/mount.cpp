// mount: the image served as a live efivarfs (FUSE), so the operating
// system's own variable tools (efibootmgr, efivar, mokutil) work on it.
//
// The file system behaves as Linux's efivarfs does, since that is what those
// tools expect: one file a variable, Name-guid, holding the 4 attribute bytes
// and the data; one write() is one SetVariable. Nothing is cached: the kernel
// is told to keep no entry, attribute or page, and every answer is read from
// the driver when it is asked for. Every change reaches the image before the
// system call that made it returns, so a killed server loses nothing a caller
// was told had succeeded.
//
// The loop is single-threaded: the driver sees one caller at a time, as the
// runtime services are called on a real machine.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "driver/base/mem.h"
#include "tools/commands/commands.h"
#include "tools/formats/efivarfs.h"
#include "tools/text/status_names.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

// What an open descriptor names.
struct OpenFile {
  std::string FileName;  // the canonical Name-guid (GUID in lower case)
  std::u16string Name;
  EFI_GUID Guid{};
  uint64_t File = 0;  // which file of that name it holds (FileState::Id)
};

// A file of the mount with a state of its own beyond its variable: held
// open, or flagged by chattr. A file is `Pending` when it is seen (size 0)
// with no variable behind it: made and not yet written, or its variable
// deleted by a write of the attributes alone, while some descriptor holds
// it; it goes when the last one closes, as on efivarfs.
struct FileState {
  uint64_t Id = 0;  // a name unlinked and made again is another file
  int Holders = 0;  // open descriptors
  bool Pending = false;
  // The immutable flag as a caller set it (chattr); the file keeps it as
  // long as it is there, and one made again starts from the default.
  std::optional<bool> Immutable;
};

struct MountState {
  CommandContext* Context = nullptr;
  std::vector<UINT8> Saved;                // the flash as the image last got it
  std::map<std::string, FileState> Files;  // canonical file name -> its state
  uint64_t NextFile = 1;
  // The descriptors' files, owned here: a server ended by a signal before
  // the kernel's last releases came leaves none of them behind.
  std::map<const OpenFile*, std::unique_ptr<OpenFile>> Open;
  std::string SaveError;  // the last write-back that failed
  bool ReadOnly = false;  // --read-only: every change is EROFS (the kernel refuses most first)
};

MountState& State() { return *static_cast<MountState*>(fuse_get_context()->private_data); }

int ErrnoFor(EFI_STATUS status) { return EfivarfsErrno(status); }

// The flash to the image when it changed (a service may write the flash even
// when it fails: a reclaim). 0, or EIO when the image could not be written.
int Sync() {
  MountState& state = State();
  std::vector<UINT8> now = state.Context->Live.FlashBytes();
  if (now == state.Saved) return 0;
  if (state.Context->Save) {
    std::string error;
    if (!state.Context->Save(&error)) {
      state.SaveError = error;
      std::fprintf(stderr, "varstore: mount: %s\n", error.c_str());
      return EIO;
    }
  }
  state.Saved = std::move(now);
  return 0;
}

// "/Name-guid" -> the variable; false for the root or a name that is not one.
bool VariableOf(const char* path, OpenFile* file) {
  if (path == nullptr || path[0] != '/' || std::strchr(path + 1, '/') != nullptr) return false;
  if (!ParseEfivarfsFileName(path + 1, &file->Name, &file->Guid)) return false;
  std::string whyNot;
  file->FileName = EfivarfsFileName(file->Name, file->Guid, &whyNot);
  return !file->FileName.empty();
}

// The state of the file now under `fileName`, made when it has none.
FileState& StateOf(const std::string& fileName) {
  MountState& state = State();
  FileState& file = state.Files[fileName];
  if (file.Id == 0) file.Id = state.NextFile++;
  return file;
}

// The state of the file a descriptor holds, while it is still the one under
// its name (not unlinked since); nullptr otherwise.
FileState* HeldState(const OpenFile& open) {
  std::map<std::string, FileState>& files = State().Files;
  const auto it = files.find(open.FileName);
  return it != files.end() && it->second.Id == open.File ? &it->second : nullptr;
}

bool IsPending(const std::string& fileName) {
  const std::map<std::string, FileState>& files = State().Files;
  const auto it = files.find(fileName);
  return it != files.end() && it->second.Pending;
}

// Whether the file carries FS_IMMUTABLE_FL: as a caller set it, else as
// efivarfs sets it on a new file.
bool IsImmutable(const OpenFile& file) {
  const std::map<std::string, FileState>& files = State().Files;
  const auto it = files.find(file.FileName);
  if (it != files.end() && it->second.Immutable) return *it->second.Immutable;
  return !EfivarfsMutableByDefault(file.Name, file.Guid);
}

// The file is gone (unlinked, or no longer held with no variable): one made
// again under its name is a new file, with the default flag.
void Forget(const std::string& fileName) { State().Files.erase(fileName); }

void FileStat(struct stat* st, off_t size) {
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = size;
  st->st_uid = getuid();
  st->st_gid = getgid();
}

// Whether the driver's listing names the variable. A variable it lists but
// will not read (a policy that denies reading at runtime) is there all the
// same, as in efivarfs's directory: it opens, and its reads answer the
// status's errno.
bool Listed(const OpenFile& file) {
  const Enumeration all = State().Context->Live.Enumerate();
  for (const VariableName& v : all.Names) {
    if (v.Name == file.Name && std::memcmp(&v.Guid, &file.Guid, sizeof v.Guid) == 0) return true;
  }
  return false;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  std::memset(st, 0, sizeof *st);
  if (path != nullptr && std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = getuid();
    st->st_gid = getgid();
    return 0;
  }
  OpenFile named;
  const OpenFile* file = fi != nullptr && fi->fh != 0 ? reinterpret_cast<OpenFile*>(fi->fh) : nullptr;
  if (file == nullptr) {
    if (!VariableOf(path, &named)) return -ENOENT;
    file = &named;
  }
  UINT32 attributes = 0;
  std::vector<UINT8> data;
  const EFI_STATUS status = State().Context->Live.Get(file->Name, file->Guid, &attributes, &data);
  if (status == EFI_SUCCESS) {
    FileStat(st, static_cast<off_t>(4 + data.size()));
    return 0;
  }
  if (IsPending(file->FileName) || (status != EFI_NOT_FOUND && Listed(*file))) {
    FileStat(st, 0);
    return 0;
  }
  return -ENOENT;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
  // The root is the one directory (its path may come as null: nullpath_ok).
  if (path != nullptr && std::strcmp(path, "/") != 0) return -ENOTDIR;
  filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  const Enumeration all = State().Context->Live.Enumerate();
  std::map<std::string, bool> shown;
  for (const VariableName& v : all.Names) {
    std::string whyNot;
    const std::string name = EfivarfsFileName(v.Name, v.Guid, &whyNot);
    if (name.empty() || shown.count(name) != 0) continue;  // no file can carry it
    shown[name] = true;
    filler(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  for (const auto& [name, file] : State().Files) {
    if (file.Pending && shown.count(name) == 0) {
      filler(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
  }
  return 0;
}

// Opens `path` for `fi`; `create` makes a pending file when no variable is there.
int OpenAs(const char* path, fuse_file_info* fi, bool create) {
  std::unique_ptr<OpenFile> file(new OpenFile());
  if (!VariableOf(path, file.get())) return create ? -EINVAL : -ENOENT;
  MountState& state = State();
  UINT32 attributes = 0;
  std::vector<UINT8> data;
  const EFI_STATUS status = state.Context->Live.Get(file->Name, file->Guid, &attributes, &data);
  const bool isVariable = status == EFI_SUCCESS || (status != EFI_NOT_FOUND && Listed(*file));
  const bool exists = isVariable || IsPending(file->FileName);
  if (!exists && !create) return -ENOENT;
  // A file that is there opens for writing only while it is mutable (the
  // check the kernel makes on an immutable inode); one this create makes is
  // written through the descriptor it returns, whatever its flag.
  const bool writing = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0;
  if (writing && state.ReadOnly) return -EROFS;
  if (exists && writing && IsImmutable(*file)) return -EPERM;
  if (!exists) Forget(file->FileName);
  FileState& held = StateOf(file->FileName);
  if (!isVariable) held.Pending = true;
  ++held.Holders;
  file->File = held.Id;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fi->fh = reinterpret_cast<uint64_t>(file.get());
  state.Open[file.get()] = std::move(file);
  return 0;
}

int Open(const char* path, fuse_file_info* fi) { return OpenAs(path, fi, false); }
int Create(const char* path, mode_t, fuse_file_info* fi) { return OpenAs(path, fi, true); }

// The last descriptor of a file with no variable behind it takes the file
// away; a file with nothing of its own left is no longer kept.
int Release(const char*, fuse_file_info* fi) {
  std::map<const OpenFile*, std::unique_ptr<OpenFile>>& open = State().Open;
  const auto it = open.find(reinterpret_cast<const OpenFile*>(fi->fh));
  fi->fh = 0;
  if (it == open.end()) return 0;
  const std::unique_ptr<OpenFile> file = std::move(it->second);
  open.erase(it);
  FileState* held = HeldState(*file);
  if (held != nullptr && --held->Holders <= 0 && (held->Pending || !held->Immutable)) Forget(file->FileName);
  return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  const OpenFile* file = reinterpret_cast<OpenFile*>(fi->fh);
  UINT32 attributes = 0;
  std::vector<UINT8> data;
  const EFI_STATUS status = State().Context->Live.Get(file->Name, file->Guid, &attributes, &data);
  if (status == EFI_NOT_FOUND) return 0;  // deleted while open: nothing to read
  if (status != EFI_SUCCESS) return -ErrnoFor(status);
  std::vector<UINT8> content(4);
  WriteUnaligned32(content.data(), attributes);
  content.insert(content.end(), data.begin(), data.end());
  if (offset < 0) return -EINVAL;
  if (static_cast<size_t>(offset) >= content.size()) return 0;
  const size_t count = std::min(size, content.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, content.data() + offset, count);
  return static_cast<int>(count);
}

// One write is one SetVariable: the attributes, then the data; the offset
// does not matter, as in efivarfs.
int Write(const char*, const char* buffer, size_t size, off_t, fuse_file_info* fi) {
  if (State().ReadOnly) return -EROFS;
  if (size < 4) return -EINVAL;
  const OpenFile* file = reinterpret_cast<OpenFile*>(fi->fh);
  UINT32 attributes = ReadUnaligned32(reinterpret_cast<const UINT8*>(buffer));
  if ((fi->flags & O_APPEND) != 0) attributes |= EFI_VARIABLE_APPEND_WRITE;
  const std::vector<UINT8> data(buffer + 4, buffer + size);
  const EFI_STATUS status = State().Context->Live.Set(file->Name, file->Guid, attributes, data);
  const int saved = Sync();
  if (status != EFI_SUCCESS) return -ErrnoFor(status);
  if (saved != 0) return -saved;
  // Written: the file now stands for the variable. When the write deleted
  // it (the attributes alone), the file stays, of size 0, while descriptors
  // hold it (this one among them), and goes with the last of them, as on
  // efivarfs: a program that holds it open sees the deletion, not a file
  // that vanished under it.
  UINT32 now = 0;
  std::vector<UINT8> value;
  const bool deleted = State().Context->Live.Get(file->Name, file->Guid, &now, &value) == EFI_NOT_FOUND;
  if (FileState* held = HeldState(*file)) held->Pending = deleted;
  return static_cast<int>(size);
}

int Unlink(const char* path) {
  if (State().ReadOnly) return -EROFS;
  OpenFile file;
  if (!VariableOf(path, &file)) return -ENOENT;
  MountState& state = State();
  struct stat st;
  const int there = GetAttr(path, &st, nullptr);
  if (there != 0) return there;
  if (IsImmutable(file)) return -EPERM;
  const EFI_STATUS status = state.Context->Live.Set(file.Name, file.Guid, 0, {});
  const int saved = Sync();
  if (status == EFI_NOT_FOUND && IsPending(file.FileName)) {
    Forget(file.FileName);
    return 0;
  }
  if (status != EFI_SUCCESS) return -ErrnoFor(status);
  Forget(file.FileName);
  return -saved;
}

// Truncation is accepted and changes nothing (a write sets the whole value);
// an immutable file refuses it, as it refuses any change.
int Truncate(const char* path, off_t, fuse_file_info* fi) {
  struct stat st;
  const int there = GetAttr(path, &st, fi);
  if (there != 0) return there;
  OpenFile named;
  const OpenFile* file = fi != nullptr && fi->fh != 0 ? reinterpret_cast<OpenFile*>(fi->fh) : nullptr;
  if (file == nullptr && !VariableOf(path, &named)) return -ENOENT;
  if (State().ReadOnly) return -EROFS;
  return IsImmutable(file != nullptr ? *file : named) ? -EPERM : 0;
}

// The flags efivarfs answers chattr and lsattr with: FS_IMMUTABLE_FL alone,
// the one flag a caller may set or clear (any other is EOPNOTSUPP). The root
// directory has none to give (ENOTTY, as efivarfs's).
int Ioctl(const char*, int command, void*, fuse_file_info* fi, unsigned int flags, void* data) {
  if ((flags & FUSE_IOCTL_DIR) != 0 || fi == nullptr || fi->fh == 0 || data == nullptr) return -ENOTTY;
  const OpenFile* file = reinterpret_cast<OpenFile*>(fi->fh);
  const unsigned int cmd = static_cast<unsigned int>(command);
  if (cmd == FS_IOC_GETFLAGS || cmd == FS_IOC32_GETFLAGS) {
    const unsigned int now = IsImmutable(*file) ? FS_IMMUTABLE_FL : 0;
    std::memcpy(data, &now, sizeof now);
    return 0;
  }
  if (cmd == FS_IOC_SETFLAGS || cmd == FS_IOC32_SETFLAGS) {
    unsigned int wanted = 0;
    std::memcpy(&wanted, data, sizeof wanted);
    if ((wanted & ~static_cast<unsigned int>(FS_IMMUTABLE_FL)) != 0) return -EOPNOTSUPP;
    if (State().ReadOnly) return -EROFS;
    // A descriptor of a file unlinked since flags nothing that is seen.
    if (FileState* held = HeldState(*file)) held->Immutable = (wanted & FS_IMMUTABLE_FL) != 0;
    return 0;
  }
  if (cmd == FS_IOC_FSGETXATTR) {
    struct fsxattr attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.fsx_xflags = IsImmutable(*file) ? FS_XFLAG_IMMUTABLE : 0;
    std::memcpy(data, &attributes, sizeof attributes);
    return 0;
  }
  return -ENOTTY;
}

int Utimens(const char* path, const struct timespec*, fuse_file_info* fi) {
  struct stat st;
  return GetAttr(path, &st, fi);
}

// The non-volatile store's size and free space, as QueryVariableInfo tells.
int StatFs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  EFI_RUNTIME_SERVICES* services = State().Context->Live.Machine().RuntimeServices();
  if (services == nullptr || services->QueryVariableInfo == nullptr) return -ENOSYS;
  UINT64 maximum = 0, remaining = 0, largest = 0;
  const EFI_STATUS status = services->QueryVariableInfo(
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, &maximum, &remaining,
      &largest);
  if (status != EFI_SUCCESS) return -ErrnoFor(status);
  st->f_bsize = 1;
  st->f_frsize = 1;
  st->f_blocks = maximum;
  st->f_bfree = remaining;
  st->f_bavail = remaining;
  st->f_namemax = 255;
  return 0;
}

void* Init(fuse_conn_info*, fuse_config* config) {
  // Nothing the kernel keeps may answer for the store.
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  config->attr_timeout = 0;
  config->kernel_cache = 0;
  config->direct_io = 1;
  config->hard_remove = 1;  // an open file unlinked is gone, not renamed away
  config->nullpath_ok = 1;  // its descriptors still name their variable
  return fuse_get_context()->private_data;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.create = Create;
  ops.release = Release;
  ops.read = Read;
  ops.write = Write;
  ops.unlink = Unlink;
  ops.truncate = Truncate;
  ops.ioctl = Ioctl;
  ops.utimens = Utimens;
  ops.statfs = StatFs;
  return ops;
}

// A path's octal escapes (\040 for a blank) as /proc/self/mountinfo writes them.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const std::string digits = field.substr(i + 1, 3);
    if (field[i] == '\\' && digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
      out += static_cast<char>(std::stoi(digits, nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The file system type mounted at `directory` ("" when it is no mount point):
// from the system's mount table, else (no /proc) told by the device numbers.
std::string MountedAt(const std::string& directory) {
  char resolved[PATH_MAX];
  if (realpath(directory.c_str(), resolved) == nullptr) return "";
  std::ifstream table("/proc/self/mountinfo");
  if (table) {
    std::string type;
    for (std::string entry; std::getline(table, entry);) {
      std::istringstream fields(entry);
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      if (Unescaped(point) != resolved) continue;
      for (std::string word; fields >> word;) {
        if (word == "-") {
          fields >> type;
          break;
        }
      }
      if (type.empty()) type = "a file system";
    }
    return type;  // the last mount on the point is the one seen
  }
  struct stat in, above;
  const std::string parent = std::string(resolved) + "/..";
  if (stat(resolved, &in) != 0 || stat(parent.c_str(), &above) != 0) return "";
  return in.st_dev != above.st_dev && std::strcmp(resolved, "/") != 0 ? "another file system" : "";
}

}  // namespace

bool CheckMountInput(const CommandLine& line, Inputs*, InputError* error) {
  struct stat info;
  if (stat(line.Path.c_str(), &info) != 0 && errno == ENOTCONN) {
    *error = InputError{1, "mount: " + line.Path + " is a mount whose server has gone (" + std::strerror(ENOTCONN) +
                               "): fusermount3 -u " + line.Path + " takes it away"};
    return false;
  }
  if (stat(line.Path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = InputError{1, "mount: " + line.Path + " is not a directory"};
    return false;
  }
  // A second mount on the first would hide it, and its server, until the
  // second one ends: refused, as a live mount is someone's.
  const std::string type = MountedAt(line.Path);
  if (!type.empty()) {
    *error = InputError{1, "mount: " + line.Path + " is a mount point already (" + type +
                               "); unmount it first (fusermount3 -u " + line.Path + ", or umount)"};
    return false;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *error = InputError{1, std::string("mount: /dev/fuse: ") + std::strerror(errno)};
    return false;
  }
  return true;
}

CommandOutcome MountCommand(CommandContext& context) {
  CommandOutcome outcome;
  auto fail = [&](const std::string& what) {
    Result result = Answer(context, "mount", EFI_ABORTED);
    result.Fields["error"] = what;
    outcome.Results.push_back(std::move(result));
    outcome.Errors.push_back("mount: " + what);
    return outcome;
  };
  sim::Machine& machine = context.Live.Machine();
  if (context.Line.Runtime) {
    const EFI_STATUS exited = machine.ExitBootServices();
    if (exited != EFI_SUCCESS) return fail("ExitBootServices answered " + StatusName(exited));
    const EFI_STATUS mapped = machine.SetVirtualAddressMap();
    if (mapped != EFI_SUCCESS) return fail("SetVirtualAddressMap answered " + StatusName(mapped));
  }
  MountState state;
  state.Context = &context;
  state.Saved = context.FlashBefore;

  // The start-up (and the runtime switch) may have changed the flash: the
  // image holds it before the first caller looks.
  if (context.Save && context.Live.FlashBytes() != state.Saved) {
    std::string error;
    if (!context.Save(&error)) return fail(error);
    state.Saved = context.Live.FlashBytes();
  }

  // SIGINT and SIGTERM end the loop through libfuse's handlers, which it
  // installs only over the default ones.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);

  // The mount point by its absolute path: libfuse goes to "/" (in the
  // background and in front alike) and unmounts by the path it was given,
  // so a relative one would miss the mount and leave it dead.
  char resolved[PATH_MAX];
  if (realpath(context.Line.Path.c_str(), resolved) == nullptr) {
    return fail("cannot find " + context.Line.Path + ": " + std::strerror(errno));
  }
  const std::string where = resolved;
  state.ReadOnly = context.Line.ReadOnly;

  const fuse_operations ops = Operations();
  const char* argv[] = {"varstore", "-o",
                        state.ReadOnly ? "fsname=varstore,subtype=efivarfs,ro" : "fsname=varstore,subtype=efivarfs",
                        nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  fuse* fs = fuse_new(&args, &ops, sizeof ops, &state);
  fuse_opt_free_args(&args);
  if (fs == nullptr) return fail("the FUSE file system could not be made");
  if (fuse_mount(fs, where.c_str()) != 0) {
    fuse_destroy(fs);
    return fail("cannot mount at " + context.Line.Path);
  }
  // In the background the parent returns once the mount is ready.
  if (fuse_daemonize(context.Line.Foreground ? 1 : 0) != 0) {
    fuse_unmount(fs);
    fuse_destroy(fs);
    return fail("cannot go into the background");
  }
  fuse_session* session = fuse_get_session(fs);
  fuse_set_signal_handlers(session);
  const int served = fuse_loop(fs);
  fuse_remove_signal_handlers(session);
  fuse_unmount(fs);
  fuse_destroy(fs);
  // libfuse only tells of a failed unmount on standard error: the mount
  // table says whether ours is gone (fusermount3 -u took it already, or the
  // unmount above did).
  if (MountedAt(where) == "fuse.efivarfs") {
    return fail("the mount at " + where + " could not be taken away: fusermount3 -u " + where);
  }

  Result result = Answer(context, "mount", EFI_SUCCESS);
  result.Fields["directory"] = context.Line.Path;
  if (!state.SaveError.empty()) result.Fields["error"] = state.SaveError;
  outcome.Results.push_back(std::move(result));
  if (served < 0) outcome.Errors.push_back("mount: the file system ended with an error");
  return outcome;
}

}  // namespace tool
