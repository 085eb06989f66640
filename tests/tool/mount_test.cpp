// mount: the image as a live efivarfs, through plain system calls on a real
// FUSE mount, and through the operating system's own tools (efibootmgr,
// efivar) pointed at it. Skipped where the machine has no FUSE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "secure_boot_keys.h"
#include "tool_fixture.h"

namespace tooltest {
namespace {

const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kVendor = "00112233-4455-6677-8899-aabbccddeeff";

bool Have(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The output (standard output and error) and exit status of a shell command.
struct Shell {
  int ExitCode = -1;
  std::string Out;
};
Shell RunShell(const std::string& command) {
  Shell result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.Out.append(buffer, got);
  const int status = pclose(pipe);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class MountTest : public ToolTest {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0 || !Have("fusermount3")) GTEST_SKIP() << "no FUSE on this machine";
    ToolTest::SetUp();
    mnt_ = Path("mnt");
    ASSERT_EQ(0, mkdir(mnt_.c_str(), 0755));
  }
  void TearDown() override {
    Unmount();
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    // A mount a failed test left behind, dead or alive, goes before its directory.
    if (!mnt_.empty()) RunShell("fusermount3 -u -z " + mnt_ + " 2>/dev/null");
    ToolTest::TearDown();
  }

  bool Mounted() const {
    struct stat in, above;
    return stat(mnt_.c_str(), &in) == 0 && stat(Dir().c_str(), &above) == 0 && in.st_dev != above.st_dev;
  }
  // `varstore mount IMAGE mnt` with `options`: it returns once the mount is ready.
  void Mount(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = options;
    args.insert(args.begin(), {"mount", ImagePath(), mnt_});
    const ToolRun run = Run(args);
    ASSERT_EQ(0, run.ExitCode) << run.Err;
    ASSERT_TRUE(Mounted()) << "mount returned before the mount was ready";
    mounted_ = true;
  }
  void Unmount() {
    if (!mounted_) return;
    mounted_ = false;
    const Shell done = RunShell("fusermount3 -u " + mnt_);
    EXPECT_EQ(0, done.ExitCode) << done.Out;
    // The server writes its last answer and lets the image go.
    for (int i = 0; i < 500 && !Lockable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool Lockable() { return Run({"--wait", "0", "list"}).ExitCode == 0; }
  // `varstore mount -f` as a child of the test, which can kill it.
  void ServeInTheForeground() {
    server_ = fork();
    if (server_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(VARSTORE_TOOL_PATH, VARSTORE_TOOL_PATH, "mount", ImagePath().c_str(), mnt_.c_str(), "-f", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 1000 && !Mounted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Mounted());
    mounted_ = true;
  }
  // kill -9 of the server; the dead mount taken away.
  void KillServer() {
    ASSERT_GT(server_, 0) << "no server of the test's own to kill";
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
    RunShell("fusermount3 -u -z " + mnt_);
    mounted_ = false;
  }

  std::string File(const std::string& name, const std::string& guid = kGlobal) const {
    return mnt_ + "/" + name + "-" + guid;
  }
  // One write() of `bytes` to `path` opened with `flags`: 0, or the errno.
  int WriteOnce(const std::string& path, const Bytes& bytes, int flags = O_WRONLY | O_CREAT) {
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) return errno;
    const ssize_t wrote = write(fd, bytes.data(), bytes.size());
    const int error = wrote < 0 ? errno : (static_cast<size_t>(wrote) == bytes.size() ? 0 : -1);
    close(fd);
    return error;
  }
  // FS_IOC_GETFLAGS through a read-only descriptor, as lsattr asks: the
  // flags, or -errno.
  long Flags(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -errno;
    unsigned int flags = 0;
    const int got = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    const int error = errno;
    close(fd);
    return got == 0 ? static_cast<long>(flags) : -error;
  }
  // FS_IOC_FSGETXATTR's fsx_xflags (as xfs_io asks), or -errno.
  long ExtendedFlags(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -errno;
    struct fsxattr attributes {};
    const int got = ioctl(fd, FS_IOC_FSGETXATTR, &attributes);
    const int error = errno;
    close(fd);
    return got == 0 ? static_cast<long>(attributes.fsx_xflags) : -error;
  }
  // FS_IOC_SETFLAGS as chattr does it: 0, or the errno.
  int SetFlags(const std::string& path, unsigned int flags) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return errno;
    const int set = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    const int error = set == 0 ? 0 : errno;
    close(fd);
    return error;
  }
  // What efibootmgr's library does before it changes or deletes a variable
  // that efivarfs made immutable.
  void MakeMutable(const std::string& path) { ASSERT_EQ(0, SetFlags(path, 0)) << path; }

  Bytes Content(const std::string& path) {
    Bytes bytes;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    uint8_t buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    close(fd);
    return bytes;
  }
  // The value `varstore get` reads from the image, as hex ("" when absent).
  std::string Stored(const std::string& name, const std::string& guid = kGlobal) {
    const ToolRun run = Run({"--json", "get", name, "-g", guid});
    if (run.ExitCode != 0 || run.Lines().empty()) return "";
    const std::vector<Json> lines = run.Lines();
    const Json& line = lines.at(0);
    return line["status"].Str() == "EFI_SUCCESS" ? line["data"].Str() : "";
  }

  std::string mnt_;
  bool mounted_ = false;
  pid_t server_ = -1;
};

Bytes Efivarfs(uint32_t attributes, const Bytes& data) {
  Bytes bytes = {static_cast<uint8_t>(attributes), static_cast<uint8_t>(attributes >> 8),
                 static_cast<uint8_t>(attributes >> 16), static_cast<uint8_t>(attributes >> 24)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

TEST_F(MountTest, Files_AreTheVariables_NameGuidWithAttributesThenData) {
  ASSERT_EQ(0, Run({"set", "BootOrder", "--hex", "01000200"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Cfg", "-g", kVendor, "--attrs", "nv,bs", "--string", "abc"}).ExitCode);
  Mount();
  EXPECT_EQ((std::vector<std::string>{"BootOrder-" + kGlobal, "Cfg-" + kVendor}), Listing("mnt"));
  struct stat info;
  ASSERT_EQ(0, stat(File("BootOrder").c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(4 + 4, info.st_size);
  EXPECT_EQ(Efivarfs(7, {1, 0, 2, 0}), Content(File("BootOrder")));
  EXPECT_EQ(Efivarfs(3, TextBytes("abc")), Content(File("Cfg", kVendor)));
  // The GUID in upper case names the same variable.
  EXPECT_EQ(Efivarfs(3, TextBytes("abc")), Content(File("Cfg", "00112233-4455-6677-8899-AABBCCDDEEFF")));
  EXPECT_EQ(-1, stat(File("Missing").c_str(), &info));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(MountTest, Writes_AreSetVariableCalls_AndReachTheImage) {
  FormattedImage();
  Mount();
  const std::string file = File("Test", kVendor);
  EXPECT_EQ(0, WriteOnce(file, Efivarfs(7, TextBytes("hello"))));
  struct stat info;
  ASSERT_EQ(0, stat(file.c_str(), &info));
  EXPECT_EQ(4 + 5, info.st_size);
  // A vendor's variable is immutable (as efivarfs makes it) until chattr -i.
  MakeMutable(file);
  // O_APPEND passes EFI_VARIABLE_APPEND_WRITE.
  EXPECT_EQ(0, WriteOnce(file, Efivarfs(7, TextBytes("XY")), O_WRONLY | O_APPEND));
  EXPECT_EQ(Efivarfs(7, TextBytes("helloXY")), Content(file));
  // Fewer than the 4 attribute bytes: EINVAL, nothing changed.
  EXPECT_EQ(EINVAL, WriteOnce(file, {7, 0}));
  EXPECT_EQ(Efivarfs(7, TextBytes("helloXY")), Content(file));
  // A second variable, then deleted by a write of the attributes alone.
  EXPECT_EQ(0, WriteOnce(File("Gone", kVendor), Efivarfs(7, {1})));
  MakeMutable(File("Gone", kVendor));
  EXPECT_EQ(0, WriteOnce(File("Gone", kVendor), Efivarfs(7, {})));
  EXPECT_EQ(-1, stat(File("Gone", kVendor).c_str(), &info));
  EXPECT_EQ(ENOENT, errno);
  // A third, removed by unlink.
  EXPECT_EQ(0, WriteOnce(File("Unlinked", kVendor), Efivarfs(3, {9})));
  MakeMutable(File("Unlinked", kVendor));
  EXPECT_EQ(0, unlink(File("Unlinked", kVendor).c_str()));
  EXPECT_EQ(-1, unlink(File("Unlinked", kVendor).c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ((std::vector<std::string>{"Test-" + kVendor}), Listing("mnt"));
  Unmount();
  EXPECT_EQ(Hex(TextBytes("helloXY")), Stored("Test", kVendor));
  EXPECT_EQ("", Stored("Gone", kVendor));
  EXPECT_EQ("", Stored("Unlinked", kVendor));
}

TEST_F(MountTest, Create_RefusesNamesThatAreNotNameDashGuid) {
  FormattedImage();
  Mount();
  for (const std::string& name : std::vector<std::string>{"NoGuid", "X-8be4df61-93ca-11d2-aa0d-00e098032b8",
                                                          "X-8be4df61x93ca-11d2-aa0d-00e098032b8c",
                                                          "X-8be4df61-93ca-11d2-aa0d-00e098032bzz", "-" + kGlobal}) {
    SCOPED_TRACE(name);
    errno = 0;
    const int fd = open((mnt_ + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(EINVAL, errno);
    if (fd >= 0) close(fd);
  }
  EXPECT_TRUE(Listing("mnt").empty());
}

TEST_F(MountTest, CreatedAndClosedWithoutAWrite_LeavesNoVariable) {
  FormattedImage();
  Mount();
  const std::string file = File("Empty", kVendor);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Seen, size 0, while a descriptor holds it.
  struct stat info;
  ASSERT_EQ(0, stat(file.c_str(), &info));
  EXPECT_EQ(0, info.st_size);
  EXPECT_EQ((std::vector<std::string>{"Empty-" + kVendor}), Listing("mnt"));
  // A failed write leaves it pending.
  EXPECT_EQ(-1, write(fd, "\x07", 1));
  EXPECT_EQ(EINVAL, errno);
  close(fd);
  EXPECT_EQ(-1, stat(file.c_str(), &info));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_TRUE(Listing("mnt").empty());
  Unmount();
  EXPECT_EQ("", Stored("Empty", kVendor));
}

TEST_F(MountTest, DeletedWhileOpen_ReadsNothing_TruncateChangesNothing) {
  ASSERT_EQ(0, Run({"set", "Keep", "-g", kVendor, "--hex", "aabb"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Drop", "-g", kVendor, "--hex", "ccdd"}).ExitCode);
  Mount();
  MakeMutable(File("Keep", kVendor));
  MakeMutable(File("Drop", kVendor));
  // Truncation (O_TRUNC and truncate) is accepted and changes nothing.
  const int trunc = open(File("Keep", kVendor).c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(trunc, 0) << std::strerror(errno);
  close(trunc);
  EXPECT_EQ(0, truncate(File("Keep", kVendor).c_str(), 0));
  EXPECT_EQ(Efivarfs(7, {0xaa, 0xbb}), Content(File("Keep", kVendor)));

  const int fd = open(File("Drop", kVendor).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(0, unlink(File("Drop", kVendor).c_str()));
  uint8_t buffer[64];
  EXPECT_EQ(0, pread(fd, buffer, sizeof buffer, 0));
  close(fd);
  EXPECT_EQ((std::vector<std::string>{"Keep-" + kVendor}), Listing("mnt"));
}

TEST_F(MountTest, Statuses_BecomeTheErrnoValuesOfEfivarfs) {
  FormattedImage();
  Mount({"--policy", kVendor + ":deny-nv-write"});
  // EFI_INVALID_PARAMETER: runtime access without boot-services access.
  EXPECT_EQ(EINVAL, WriteOnce(File("RtOnly"), Efivarfs(4, {1})));
  // The policy refuses non-volatile writes of the GUID (EFI_INVALID_PARAMETER).
  EXPECT_EQ(EINVAL, WriteOnce(File("Denied", kVendor), Efivarfs(7, {1})));
  // EFI_NOT_FOUND: unlinking what is not there.
  EXPECT_EQ(-1, unlink(File("Nothing").c_str()));
  EXPECT_EQ(ENOENT, errno);
  // EFI_OUT_OF_RESOURCES: the store filled up.
  int last = 0;
  for (int i = 0; i < 400 && last == 0; ++i) {
    last = WriteOnce(File("Fill" + std::to_string(i)), Efivarfs(7, Bytes(900, static_cast<uint8_t>(i))));
  }
  EXPECT_EQ(ENOSPC, last);
}

// The statuses the driver answers after ExitBootServices, as the mounted
// operating system's view meets them.
TEST_F(MountTest, Runtime_Statuses_BecomeTheErrnoValuesOfEfivarfs) {
  ASSERT_EQ(0, Run({"set", "Kept", "-g", kVendor, "--hex", "01"}).ExitCode);
  Mount({"--runtime"});
  const std::string resetTrigger = "7c436110-ab2a-4bbb-a880-fe41995c9f82";
  struct Case {
    const char* What;
    std::string File;
    uint32_t Attributes;
    int Errno;
  } cases[] = {
      // EFI_WRITE_PROTECTED: once boot services end, no caller may ask for
      // the store to be wiped at the next start-up.
      {"reset trigger", File("ResetNVRam", resetTrigger), 7, EPERM},
      // EFI_UNSUPPORTED (authenticated writes): efivarfs's EINVAL for a status
      // it has no own errno for.
      {"time-based authenticated write", File("Signed", kVendor), 0x27, EINVAL},
      // EFI_INVALID_PARAMETER: runtime access without boot-services access.
      {"runtime without boot services", File("RtOnly", kVendor), 5, EINVAL},
      // EFI_INVALID_PARAMETER: after ExitBootServices, without runtime access.
      {"boot services only", File("BsOnly", kVendor), 3, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Errno, WriteOnce(c.File, Efivarfs(c.Attributes, {1})));
    struct stat info;
    EXPECT_EQ(-1, stat(c.File.c_str(), &info));
    EXPECT_EQ(ENOENT, errno);
  }
  // EFI_SUCCESS: 0, and the file is there.
  EXPECT_EQ(0, WriteOnce(File("Fine", kVendor), Efivarfs(7, {2})));
  EXPECT_EQ((std::vector<std::string>{"Fine-" + kVendor, "Kept-" + kVendor}), Listing("mnt"));
  Unmount();
  EXPECT_EQ("", Stored("ResetNVRam", resetTrigger));
  EXPECT_EQ("", Stored("Signed", kVendor));
  EXPECT_EQ("02", Stored("Fine", kVendor));
  EXPECT_EQ("01", Stored("Kept", kVendor));
}

// A variable the driver lists but will not read at runtime is a file all the
// same, as in efivarfs's directory: seen, opened, its reads failing with the
// status's errno; the GUID's other names can still be created.
TEST_F(MountTest, Runtime_AListedVariableThePolicyWillNotRead_IsAFileWhoseReadsFail) {
  ASSERT_EQ(0, Run({"set", "Secret", "-g", kVendor, "--hex", "01"}).ExitCode);
  Mount({"--runtime", "--policy", kVendor + ":deny-runtime-read"});
  EXPECT_EQ((std::vector<std::string>{"Secret-" + kVendor}), Listing("mnt"));
  struct stat info;
  ASSERT_EQ(0, stat(File("Secret", kVendor).c_str(), &info)) << std::strerror(errno);
  EXPECT_EQ(0, info.st_size);
  const int fd = open(File("Secret", kVendor).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  uint8_t buffer[16];
  EXPECT_EQ(-1, read(fd, buffer, sizeof buffer));
  EXPECT_EQ(EINVAL, errno);  // the policy's EFI_INVALID_PARAMETER
  close(fd);
  // A name that is not there is no file, and can be made.
  EXPECT_EQ(-1, stat(File("New", kVendor).c_str(), &info));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0, WriteOnce(File("New", kVendor), Efivarfs(7, {2})));
  EXPECT_EQ((std::vector<std::string>{"New-" + kVendor, "Secret-" + kVendor}), Listing("mnt"));
  MakeMutable(File("Secret", kVendor));
  EXPECT_EQ(0, unlink(File("Secret", kVendor).c_str()));
  Unmount();
  EXPECT_EQ("", Stored("Secret", kVendor));
  EXPECT_EQ("02", Stored("New", kVendor));
}

TEST_F(MountTest, Statfs_IsQueryVariableInfo_AndFollowsTheStore) {
  FormattedImage();
  Mount();
  struct statvfs before, after;
  ASSERT_EQ(0, statvfs(mnt_.c_str(), &before));
  EXPECT_GT(before.f_blocks * before.f_frsize, 0u);
  EXPECT_LE(before.f_bfree, before.f_blocks);
  EXPECT_LT(before.f_blocks * before.f_frsize, static_cast<uint64_t>(kAreaLength) + 1);
  ASSERT_EQ(0, WriteOnce(File("Space"), Efivarfs(7, Bytes(500, 1))));
  ASSERT_EQ(0, statvfs(mnt_.c_str(), &after));
  EXPECT_EQ(before.f_blocks, after.f_blocks);
  EXPECT_GE(before.f_bfree - after.f_bfree, 500u);
}

TEST_F(MountTest, Runtime_ShowsOnlyRuntimeVariables_AndAppliesTheRuntimeRules) {
  ASSERT_EQ(0, Run({"set", "BootOnly", "-g", kVendor, "--attrs", "nv,bs", "--hex", "01"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Runtime", "-g", kVendor, "--hex", "02"}).ExitCode);
  Mount({"--runtime"});
  EXPECT_EQ((std::vector<std::string>{"Runtime-" + kVendor}), Listing("mnt"));
  // After ExitBootServices a variable without runtime access cannot be set.
  EXPECT_EQ(EINVAL, WriteOnce(File("NewBoot", kVendor), Efivarfs(3, {1})));
  EXPECT_EQ(0, WriteOnce(File("NewRt", kVendor), Efivarfs(7, {3})));
  Unmount();
  EXPECT_EQ("01", Stored("BootOnly", kVendor));
  EXPECT_EQ("03", Stored("NewRt", kVendor));
}

// A kill -9 of the server loses nothing a caller was told had succeeded.
TEST_F(MountTest, ServerKilled_EverySucceededWriteIsInTheImage) {
  FormattedImage();
  ServeInTheForeground();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, WriteOnce(File("V" + std::to_string(i)), Efivarfs(7, {uint8_t(i)})));
  MakeMutable(File("V3"));
  ASSERT_EQ(0, unlink(File("V3").c_str()));
  KillServer();
  const ToolRun check = Run({"check"});
  EXPECT_EQ(0, check.ExitCode) << check.Out << check.Err;
  for (int i = 0; i < 10; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", i);
    EXPECT_EQ(i == 3 ? "" : hex, Stored("V" + std::to_string(i))) << i;
  }
}

// The same with a writer at work: the kill lands in the middle of writes (and
// of the reclaims they cause), and the image holds the last acknowledged
// value or the one whose write was under way, never anything else.
TEST_F(MountTest, ServerKilledWhileWritesAreUnderWay_TheImageIsSoundAndHoldsEveryAcknowledgedWrite) {
  FormattedImage();
  ServeInTheForeground();
  const Bytes other(300, 0x5a);
  ASSERT_EQ(0, WriteOnce(File("Other"), Efivarfs(7, other)));
  ASSERT_EQ(0, WriteOnce(File("Counter"), Efivarfs(7, {0})));
  MakeMutable(File("Counter"));
  std::atomic<int> acknowledged{0};
  std::atomic<int> failure{0};
  std::thread writer([&]() {
    for (int n = 1;; ++n) {
      Bytes value(200, static_cast<uint8_t>(n));
      value[0] = static_cast<uint8_t>(n >> 8);
      const int error = WriteOnce(File("Counter"), Efivarfs(7, value));
      if (error != 0) {
        failure = error;
        return;
      }
      acknowledged = n;
    }
  });
  // Past the first reclaims of the store (a 200-byte value fills it in some
  // 300 writes), then the kill.
  for (int i = 0; i < 3000 && acknowledged < 700 && failure == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  KillServer();
  writer.join();
  const int last = acknowledged;
  ASSERT_GE(last, 1);
  // The writer stopped at the kill, not before: the connection went.
  EXPECT_TRUE(failure == ENOTCONN || failure == ECONNABORTED) << std::strerror(failure);
  const ToolRun check = Run({"check"});
  EXPECT_EQ(0, check.ExitCode) << check.Out << check.Err;
  auto valueOf = [](int n) {
    Bytes value(200, static_cast<uint8_t>(n));
    value[0] = static_cast<uint8_t>(n >> 8);
    return Hex(value);
  };
  const std::string stored = Stored("Counter");
  EXPECT_TRUE(stored == valueOf(last) || stored == valueOf(last + 1)) << "acknowledged " << last;
  EXPECT_EQ(Hex(other), Stored("Other"));
}

TEST_F(MountTest, SigtermEndsTheServer_AndTheImageIsFreedWithEveryChange) {
  FormattedImage();
  Mount();
  ASSERT_EQ(0, WriteOnce(File("Before"), Efivarfs(7, {0x42})));
  // The server is the process holding the image; SIGTERM ends it cleanly.
  const Shell pid = RunShell("(fuser " + ImagePath() + " 2>/dev/null)");
  if (pid.ExitCode != 0) GTEST_SKIP() << "no fuser to find the server";
  kill(std::stoi(pid.Out), SIGTERM);
  for (int i = 0; i < 500 && Mounted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Mounted());
  mounted_ = false;
  for (int i = 0; i < 500 && !Lockable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ("42", Stored("Before"));
}

// On a directory named relative to where the tool runs, in the background
// or in front: SIGTERM and SIGINT take the mount away (libfuse serves from
// "/", where the relative name means nothing), and the image is free.
TEST_F(MountTest, RelativeDirectory_SignalsTakeTheMountAway) {
  FormattedImage();
  struct Case {
    const char* What;
    bool Foreground;
    int Signal;
  } cases[] = {{"background, SIGTERM", false, SIGTERM},
               {"background, SIGINT", false, SIGINT},
               {"foreground, SIGTERM", true, SIGTERM},
               {"foreground, SIGINT", true, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    pid_t server = -1;
    const std::string err = Path("server.err");
    if (c.Foreground) {
      server = fork();
      if (server == 0) {
        const int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 || chdir(Dir().c_str()) != 0) _exit(127);
        execl(VARSTORE_TOOL_PATH, VARSTORE_TOOL_PATH, "mount", "varstore.img", "mnt", "-f", nullptr);
        _exit(127);
      }
      for (int i = 0; i < 1000 && !Mounted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      const ToolRun run = Run({"mount", "varstore.img", "mnt"});
      ASSERT_EQ(0, run.ExitCode) << run.Err;
      const Shell pid = RunShell("(fuser " + ImagePath() + " 2>/dev/null)");
      if (pid.ExitCode != 0) {
        RunShell("fusermount3 -u " + mnt_);
        GTEST_SKIP() << "no fuser to find the server";
      }
      server = std::stoi(pid.Out);
    }
    ASSERT_TRUE(Mounted());
    ASSERT_EQ(0, WriteOnce(File("Seen"), Efivarfs(7, {0x42})));
    ASSERT_GT(server, 0);
    kill(server, c.Signal);
    if (c.Foreground) {
      int status = 0;
      ASSERT_EQ(server, waitpid(server, &status, 0));
      const Bytes out = ReadFile("server.err");
      const std::string text(out.begin(), out.end());
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
      EXPECT_EQ(std::string::npos, text.find("failed to unmount")) << text;
    }
    for (int i = 0; i < 500 && !Lockable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    struct stat info;
    const bool reachable = stat(mnt_.c_str(), &info) == 0;
    EXPECT_TRUE(reachable) << "the mount was left dead: " << std::strerror(errno);
    EXPECT_FALSE(Mounted());
    RunShell("fusermount3 -u -z " + mnt_ + " 2>/dev/null");  // a dead mount, taken away for the next case
    EXPECT_EQ("42", Stored("Seen"));
    ASSERT_EQ(0, Run({"delete", "Seen"}).ExitCode);
  }
}

// A mount over a live mount would hide the first one (and stack): refused,
// naming it; a mount whose server is gone is named as such.
TEST_F(MountTest, OverALiveOrDeadMount_Refused) {
  FormattedImage();
  ServeInTheForeground();
  ASSERT_EQ(0, Run({"set", "Other", "--image", "other.img", "--hex", "01"}).ExitCode);
  const ToolRun twice = Run({"mount", "other.img", "mnt"});
  EXPECT_EQ(1, twice.ExitCode);
  EXPECT_NE(std::string::npos, twice.Err.find("mnt is a mount point already (fuse.efivarfs)")) << twice.Err;
  // Still the first mount's files, one mount deep.
  EXPECT_TRUE(Listing("mnt").empty());
  const Shell mounts = RunShell("grep -c ' " + mnt_ + " ' /proc/self/mountinfo");
  EXPECT_EQ("1\n", mounts.Out);
  // Killed: the mount is dead until taken away.
  ASSERT_GT(server_, 0);
  kill(server_, SIGKILL);
  waitpid(server_, nullptr, 0);
  server_ = -1;
  const ToolRun dead = Run({"mount", "other.img", "mnt"});
  EXPECT_EQ(1, dead.ExitCode);
  EXPECT_NE(std::string::npos, dead.Err.find("a mount whose server has gone")) << dead.Err;
  RunShell("fusermount3 -u -z " + mnt_);
  mounted_ = false;
}

// --read-only: every change refused (EROFS), the image only read under a
// shared lock, so other readers run beside the mount and writers wait.
TEST_F(MountTest, ReadOnly_RefusesEveryChange_AndNeverWritesTheImage) {
  ASSERT_EQ(0, Run({"set", "BootOrder", "--hex", "0100"}).ExitCode);
  const Bytes before = ReadFile("varstore.img");
  Mount({"--read-only"});
  EXPECT_EQ(Efivarfs(7, {1, 0}), Content(File("BootOrder")));
  EXPECT_EQ(EROFS, WriteOnce(File("BootOrder"), Efivarfs(7, {2, 0})));
  EXPECT_EQ(EROFS, WriteOnce(File("New"), Efivarfs(7, {1})));
  EXPECT_EQ(-1, unlink(File("BootOrder").c_str()));
  EXPECT_EQ(EROFS, errno);
  EXPECT_EQ(EROFS, SetFlags(File("BootOrder"), FS_IMMUTABLE_FL));
  EXPECT_EQ((std::vector<std::string>{"BootOrder-" + kGlobal}), Listing("mnt"));
  // A reader beside it; a writer waits for the lock.
  EXPECT_EQ(0, Run({"--wait", "0", "list"}).ExitCode);
  EXPECT_EQ(1, Run({"--wait", "0", "set", "X", "--hex", "01"}).ExitCode);
  Unmount();
  EXPECT_EQ(before, ReadFile("varstore.img"));
}

// ---- The cases of the kernel's efivarfs selftests, as shell scripts of our
// own against the mount: what each case does to efivarfs, and what it
// expects of it. Each script gets the file to work on in $f (Name-guid under
// the mount, with the selftests' GUID) and the mount in $m; it fails (exit 1,
// saying why) where efivarfs would behave otherwise.
TEST_F(MountTest, KernelSelftestCases_PassOnAMount) {
  if (!Have("bash") || !Have("chattr") || !Have("lsattr")) GTEST_SKIP() << "no bash, chattr or lsattr";
  FormattedImage();
  Mount();
  const std::string common = R"sh(attrs='\x07\x00\x00\x00'
fail() { echo "$*"; exit 1; }
cleanup() { chattr -i "$1" 2>/dev/null; rm -f "$1"; }
)sh";
  struct Case {
    const char* Name;
    const char* Script;
  } cases[] = {
      {"create", R"sh(printf "$attrs\x00" > $f
[ -e $f ] || fail "$f could not be created"
[ $(stat -c %s $f) -eq 5 ] || fail "$f has size $(stat -c %s $f), not 5"
cleanup $f
[ ! -e $f ] || fail "$f could not be deleted")sh"},
      {"create without a write", R"sh(: > $f
[ ! -e $f ] || fail "$f was made without a write")sh"},
      {"create and read", R"sh(exec 3<>$f
n=$(head -c 16 <&3 | wc -c)
exec 3>&-
[ $n -eq 0 ] || fail "a new file read $n bytes, not end of file"
[ ! -e $f ] || fail "$f stayed after its only descriptor closed")sh"},
      {"delete", R"sh(printf "$attrs\x00" > $f
[ -e $f ] || fail "$f could not be created"
cleanup $f
[ ! -e $f ] || fail "$f could not be deleted")sh"},
      {"zero-size write deletes", R"sh(printf "$attrs\x00" > $f
[ -e $f ] || fail "$f could not be created"
chattr -i $f
printf "$attrs" > $f
[ ! -e $f ] || fail "$f should have been deleted")sh"},
      {"open, unlink, read", R"sh(printf "$attrs\x01\x02\x03\x04" > $f
chattr -i $f || fail "chattr -i $f"
exec 3<$f
rm $f || fail "unlink $f"
n=$(head -c 20 <&3 | wc -c)
exec 3<&-
[ $n -eq 0 ] || fail "an unlinked variable read $n bytes"
[ ! -e $f ] || fail "$f is still there")sh"},
      {"immutable as efivarfs makes it", R"sh(printf "$attrs\x05" > $f
lsattr $f | cut -c1-20 | grep -q i || fail "a new vendor variable is not immutable: $(lsattr $f)"
printf "$attrs\x06" 2>/dev/null > $f && fail "an immutable file was written"
rm -f $f 2>/dev/null
[ -e $f ] || fail "an immutable file was unlinked"
chattr -i $f
printf "$attrs\x06" > $f || fail "a mutable file refused a write"
[ "$(od -An -tx1 $f | tr -d ' \n')" = 0700000006 ] || fail "$f holds $(od -An -tx1 $f)"
rm $f || fail "a mutable file refused unlink")sh"},
      {"valid file names", R"sh(for n in abc dump-type0-11-1-1362436005 1234 -; do
  g=$m/$n-$guid
  printf "$attrs\x00" > $g || fail "$g could not be created"
  [ -e $g ] || fail "$g is not there"
  cleanup $g
done)sh"},
      {"invalid file names", R"sh(for n in -1234-1234-1234-123456789abc foo foo-bar -foo- \
    foo-barbazba-foob-foob-foob-foobarbazfoo foo------------------------------------- \
    -12345678-1234-1234-1234-123456789abc a-12345678=1234-1234-1234-123456789abc \
    a-12345678-1234=1234-1234-123456789abc a-12345678-1234-1234=1234-123456789abc \
    a-12345678-1234-1234-1234=123456789abc 1112345678-1234-1234-1234-123456789abc; do
  printf "$attrs\x00" 2>/dev/null > $m/$n
  [ ! -e $m/$n ] || { cleanup $m/$n; fail "$n was made"; }
done)sh"},
      {"multiple delete on write", R"sh(printf "$attrs\x00" > $f
chattr -i $f
[ -e $f -a -s $f ] || fail "$f does not exist"
exec 3<$f
exec 4<$f
printf "$attrs" > $f
[ -e $f ] || fail "$f went while two descriptors hold it"
[ ! -s $f ] || fail "$f is not of size 0 after its variable was deleted"
exec 3<&-
[ -e $f -a ! -s $f ] || fail "$f went before its last descriptor closed"
exec 4<&-
[ ! -e $f ] || fail "$f is still there after its last descriptor closed")sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteText("case.sh", common + c.Script + "\n");
    const std::string guid = "210be57c-9849-4fc7-a635-e6382d1aec27";
    std::string name = std::string("test_") + c.Name;
    for (char& ch : name) ch = ch == ' ' || ch == ',' ? '_' : ch;
    const Shell ran = RunShell("m=" + mnt_ + " guid=" + guid + " f=" + mnt_ + "/" + name + "-" + guid +
                               " bash -c 'export m guid f; bash " + Path("case.sh") + "'");
    EXPECT_EQ(0, ran.ExitCode) << ran.Out;
    EXPECT_TRUE(Listing("mnt").empty());
  }
  Unmount();
  EXPECT_EQ(0u, Run({"--json", "list"}).Lines().at(0)["variables"].Size());
}

// efivarfs makes every file immutable but those of the variables it knows
// to be safe to change: the boot manager's ones of the global GUID, and
// Linux's crash records.
TEST_F(MountTest, ImmutableFlag_AsEfivarfsSetsIt) {
  const std::string crash = "cfc8fc79-be2e-4ddc-97f0-9f98bfe298a0";
  struct Case {
    const char* Name;
    std::string Guid;
    bool Immutable;
  } cases[] = {
      {"BootOrder", kGlobal, false},
      {"BootNext", kGlobal, false},
      {"Boot0001", kGlobal, false},
      {"BootCurrent", kGlobal, false},  // every name that begins "Boot"
      {"DriverOrder", kGlobal, false},
      {"Driver0003", kGlobal, false},
      {"ConIn", kGlobal, false},
      {"ConOutDev", kGlobal, false},
      {"ErrOut", kGlobal, false},
      {"Lang", kGlobal, false},
      {"PlatformLang", kGlobal, false},
      {"Timeout", kGlobal, false},
      {"OsIndications", kGlobal, false},
      {"dump-type0-1-1-1700000000", crash, false},
      {"OsIndicationsSupported", kGlobal, true},  // those names exactly, not as prefixes
      {"Langs", kGlobal, true},
      {"ConInX", kGlobal, true},
      {"SecureBoot", kGlobal, true},
      {"BootOrder", kVendor, true},  // the GUID counts
      {"Cfg", kVendor, true},
  };
  for (const Case& c : cases) ASSERT_EQ(0, Run({"set", c.Name, "-g", c.Guid, "--hex", "01"}).ExitCode) << c.Name;
  Mount();
  const bool lsattr = Have("lsattr");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + "-" + c.Guid);
    EXPECT_EQ(c.Immutable ? FS_IMMUTABLE_FL : 0, Flags(File(c.Name, c.Guid)));
    EXPECT_EQ(c.Immutable ? FS_XFLAG_IMMUTABLE : 0, ExtendedFlags(File(c.Name, c.Guid)));
    if (!lsattr) continue;
    // lsattr prints the flags, then the path; 'i' is the immutable one.
    const Shell shown = RunShell("lsattr " + File(c.Name, c.Guid));
    ASSERT_EQ(0, shown.ExitCode) << shown.Out;
    const std::string flags = shown.Out.substr(0, shown.Out.find(' '));
    EXPECT_EQ(c.Immutable, flags.find('i') != std::string::npos) << shown.Out;
  }
  // The directory has no flags to give, as efivarfs's root.
  EXPECT_EQ(-ENOTTY, Flags(mnt_));
}

TEST_F(MountTest, ImmutableFile_RefusesWritesAndUnlinks_UntilChattrClearsTheFlag) {
  ASSERT_EQ(0, Run({"set", "Cfg", "-g", kVendor, "--hex", "0102"}).ExitCode);
  Mount();
  const std::string file = File("Cfg", kVendor);
  ASSERT_EQ(FS_IMMUTABLE_FL, Flags(file));
  EXPECT_EQ(EPERM, WriteOnce(file, Efivarfs(7, {9})));
  EXPECT_EQ(EPERM, WriteOnce(file, Efivarfs(7, {9}), O_WRONLY | O_APPEND));
  EXPECT_EQ(EPERM, WriteOnce(file, Efivarfs(7, {}), O_WRONLY | O_TRUNC));
  EXPECT_EQ(-1, truncate(file.c_str(), 0));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(-1, unlink(file.c_str()));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(Efivarfs(7, {1, 2}), Content(file));
  // Reading needs no change of the flag.
  EXPECT_EQ(FS_IMMUTABLE_FL, Flags(file));

  // chattr -i, the real one when the machine has it.
  const bool chattr = Have("chattr");
  auto set = [&](bool immutable) {
    if (!chattr) return SetFlags(file, immutable ? FS_IMMUTABLE_FL : 0);
    return RunShell(std::string("chattr ") + (immutable ? "+i " : "-i ") + file).ExitCode;
  };
  ASSERT_EQ(0, set(false));
  EXPECT_EQ(0, Flags(file));
  EXPECT_EQ(0, WriteOnce(file, Efivarfs(7, {3})));
  EXPECT_EQ(0, Flags(file));  // the flag stays as it was set while the file is there
  ASSERT_EQ(0, set(true));
  EXPECT_EQ(EPERM, WriteOnce(file, Efivarfs(7, {4})));
  EXPECT_EQ(Efivarfs(7, {3}), Content(file));
  // FS_IMMUTABLE_FL is the one flag a caller may change.
  EXPECT_EQ(EOPNOTSUPP, SetFlags(file, FS_APPEND_FL));
  EXPECT_EQ(EOPNOTSUPP, SetFlags(file, FS_IMMUTABLE_FL | FS_NOATIME_FL));
  EXPECT_EQ(FS_IMMUTABLE_FL, Flags(file));

  ASSERT_EQ(0, set(false));
  EXPECT_EQ(0, unlink(file.c_str()));
  // Made again, it is a new file, with efivarfs's flag: the create writes
  // through its own descriptor, the next open for writing is refused.
  EXPECT_EQ(0, WriteOnce(file, Efivarfs(7, {5})));
  EXPECT_EQ(FS_IMMUTABLE_FL, Flags(file));
  EXPECT_EQ(EPERM, WriteOnce(file, Efivarfs(7, {6})));
  Unmount();
  EXPECT_EQ("05", Stored("Cfg", kVendor));
}

// ---- The operating system's tools on the mount.

// An EFI_LOAD_OPTION: attributes, the device path's length, the description
// (UTF-16 with its 0), then the device path (an end node alone).
std::string LoadOption(uint32_t attributes, const std::string& description) {
  Bytes option = {static_cast<uint8_t>(attributes), 0, 0, 0, 4, 0};
  for (char c : description) option.insert(option.end(), {static_cast<uint8_t>(c), 0});
  option.insert(option.end(), {0, 0, 0x7f, 0xff, 4, 0});
  return Hex(option);
}

TEST_F(MountTest, Efibootmgr_ReordersDeactivatesAndDeletesBootEntries_WhichSurviveANewPowerOn) {
  if (!Have("efibootmgr")) GTEST_SKIP() << "no efibootmgr";
  ASSERT_EQ(0, Run({"set", "Boot0001", "--hex", LoadOption(1, "One")}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Boot0002", "--hex", LoadOption(1, "Two")}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Boot0003", "--hex", LoadOption(1, "Three")}).ExitCode);
  ASSERT_EQ(0, Run({"set", "BootOrder", "--hex", "010002000300"}).ExitCode);
  Mount();
  const std::string efibootmgr = "EFIVARFS_PATH=" + mnt_ + "/ efibootmgr";
  Shell listed = RunShell(efibootmgr);
  ASSERT_EQ(0, listed.ExitCode) << listed.Out;
  EXPECT_NE(std::string::npos, listed.Out.find("BootOrder: 0001,0002,0003")) << listed.Out;
  EXPECT_NE(std::string::npos, listed.Out.find("Boot0002* Two")) << listed.Out;

  Shell reorder = RunShell(efibootmgr + " -o 0003,0001,0002");
  EXPECT_EQ(0, reorder.ExitCode) << reorder.Out;
  Shell inactive = RunShell(efibootmgr + " -b 0001 -A");
  EXPECT_EQ(0, inactive.ExitCode) << inactive.Out;
  Shell next = RunShell(efibootmgr + " -n 0003");
  EXPECT_EQ(0, next.ExitCode) << next.Out;
  Shell removed = RunShell(efibootmgr + " -b 0002 -B");
  EXPECT_EQ(0, removed.ExitCode) << removed.Out;
  listed = RunShell(efibootmgr);
  EXPECT_NE(std::string::npos, listed.Out.find("BootNext: 0003")) << listed.Out;
  EXPECT_NE(std::string::npos, listed.Out.find("Boot0001  One")) << listed.Out;
  EXPECT_EQ(std::string::npos, listed.Out.find("Boot0002")) << listed.Out;
  Unmount();

  // A new power-on reads what efibootmgr wrote.
  EXPECT_EQ("03000100", Stored("BootOrder"));  // 0002 left the order with its entry
  EXPECT_EQ("0300", Stored("BootNext"));
  EXPECT_EQ(LoadOption(0, "One"), Stored("Boot0001"));
  EXPECT_EQ("", Stored("Boot0002"));
  EXPECT_EQ(LoadOption(1, "Three"), Stored("Boot0003"));
}

// efibootmgr's library clears the immutable flag before it changes a
// variable and sets it again after, as it must on efivarfs.
TEST_F(MountTest, EfivarAndEfibootmgr_ChangeImmutableFiles_AndLeaveThemImmutable) {
  if (!Have("efivar") || !Have("efibootmgr")) GTEST_SKIP() << "no efivar or efibootmgr";
  ASSERT_EQ(0, Run({"set", "Cfg", "-g", kVendor, "--hex", "01"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Boot0001", "--hex", LoadOption(1, "One")}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Boot0002", "--hex", LoadOption(1, "Two")}).ExitCode);
  ASSERT_EQ(0, Run({"set", "BootOrder", "--hex", "01000200"}).ExitCode);
  Mount();
  ASSERT_EQ(0, SetFlags(File("BootOrder"), FS_IMMUTABLE_FL));
  WriteText("value", "xyz");
  const Shell wrote = RunShell("EFIVARFS_PATH=" + mnt_ + "/ efivar -n " + kVendor + "-Cfg -w -f " + Path("value"));
  EXPECT_EQ(0, wrote.ExitCode) << wrote.Out;
  const Shell order = RunShell("EFIVARFS_PATH=" + mnt_ + "/ efibootmgr -o 0002,0001");
  EXPECT_EQ(0, order.ExitCode) << order.Out;
  EXPECT_EQ(FS_IMMUTABLE_FL, Flags(File("Cfg", kVendor)));
  EXPECT_EQ(FS_IMMUTABLE_FL, Flags(File("BootOrder")));
  Unmount();
  EXPECT_EQ(Hex(TextBytes("xyz")), Stored("Cfg", kVendor));
  EXPECT_EQ("02000100", Stored("BootOrder"));
}

// ---- efibootmgr -c: a new boot entry needs a disk for its device path: a
// GPT image file on a loop device.

uint32_t Crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

void Put(Bytes& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The GUID text's 16 bytes as stored on disk (the first three fields little-endian).
Bytes GuidBytes(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  Bytes b;
  for (size_t i = 0; i < 32; i += 2) b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
}

// A disk of `sectors` 512-byte sectors: a protective MBR, the GPT with one
// EFI system partition from LBA 2048 to the last usable one, and its backup.
Bytes GptDisk(uint64_t sectors, const std::string& partition) {
  Bytes disk(sectors * 512);
  disk[446 + 4] = 0xEE;
  Put(disk, 446 + 8, 1, 4);
  Put(disk, 446 + 12, std::min<uint64_t>(sectors - 1, 0xFFFFFFFFu), 4);
  disk[510] = 0x55;
  disk[511] = 0xAA;
  Bytes entries(size_t{128} * 128);
  const Bytes esp = GuidBytes("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
  const Bytes unique = GuidBytes(partition);
  std::copy(esp.begin(), esp.end(), entries.begin());
  std::copy(unique.begin(), unique.end(), entries.begin() + 16);
  Put(entries, 32, 2048, 8);
  Put(entries, 40, sectors - 34, 8);
  const uint32_t entriesCrc = Crc32(entries.data(), entries.size());
  const Bytes diskGuid = GuidBytes("66666666-7777-8888-9999-aaaaaaaaaaaa");
  auto header = [&](uint64_t self, uint64_t other, uint64_t table) {
    Bytes h(92);
    std::memcpy(h.data(), "EFI PART", 8);
    Put(h, 8, 0x10000, 4);
    Put(h, 12, 92, 4);
    Put(h, 24, self, 8);
    Put(h, 32, other, 8);
    Put(h, 40, 34, 8);
    Put(h, 48, sectors - 34, 8);
    std::copy(diskGuid.begin(), diskGuid.end(), h.begin() + 56);
    Put(h, 72, table, 8);
    Put(h, 80, 128, 4);
    Put(h, 84, 128, 4);
    Put(h, 88, entriesCrc, 4);
    Put(h, 16, Crc32(h.data(), h.size()), 4);
    std::copy(h.begin(), h.end(), disk.begin() + static_cast<long>(self * 512));
  };
  header(1, sectors - 1, 2);
  header(sectors - 1, 1, sectors - 33);
  std::copy(entries.begin(), entries.end(), disk.begin() + 2L * 512);
  std::copy(entries.begin(), entries.end(), disk.begin() + static_cast<long>((sectors - 33) * 512));
  return disk;
}

class MountLoopDiskTest : public MountTest {
 protected:
  void TearDown() override {
    MountTest::TearDown();
    if (!loop_.empty()) RunShell("losetup -d " + loop_);
  }
  std::string loop_;
};

TEST_F(MountLoopDiskTest, EfibootmgrCreatesABootEntry_WhichANewPowerOnReadsBack) {
  if (!Have("efibootmgr") || !Have("losetup")) GTEST_SKIP() << "no efibootmgr or losetup";
  const std::string partition = "11111111-2222-3333-4444-555555555555";
  WriteFile("disk.img", GptDisk(16384, partition));
  const Shell attached = RunShell("losetup -f --show -P " + Path("disk.img"));
  if (attached.ExitCode != 0) {
    GTEST_SKIP() << "efibootmgr -c needs a disk for the entry's device path, and this machine gives no loop device: "
                 << attached.Out;
  }
  loop_ = attached.Out.substr(0, attached.Out.find('\n'));
  ASSERT_EQ(0, Run({"set", "Boot0001", "--hex", LoadOption(1, "One")}).ExitCode);
  ASSERT_EQ(0, Run({"set", "BootOrder", "--hex", "0100"}).ExitCode);
  Mount();
  const std::string efibootmgr = "EFIVARFS_PATH=" + mnt_ + "/ efibootmgr";
  const Shell created = RunShell(efibootmgr + " -c -d " + loop_ + " -p 1 -L Created -l '\\EFI\\test\\x.efi'");
  ASSERT_EQ(0, created.ExitCode) << created.Out;
  // The first free number, put first in the order.
  EXPECT_NE(std::string::npos, created.Out.find("BootOrder: 0000,0001")) << created.Out;
  const std::string entry = "Boot0000* Created\tHD(1,GPT," + partition + ",0x800,0x37df)/File(\\EFI\\test\\x.efi)";
  const Shell listed = RunShell(efibootmgr + " -v");
  EXPECT_NE(std::string::npos, listed.Out.find(entry)) << listed.Out;
  Unmount();

  // A new power-on reads the entry back: an active EFI_LOAD_OPTION named
  // "Created" whose hard-drive node names the partition and whose file-path
  // node the loader.
  EXPECT_EQ("00000100", Stored("BootOrder"));
  const std::string option = Stored("Boot0000");
  EXPECT_EQ("01000000", option.substr(0, 8));
  std::string utf16;
  for (char c : std::string("Created")) utf16 += Hex({static_cast<uint8_t>(c), 0});
  EXPECT_EQ(12u, option.find(utf16 + "0000")) << option;
  EXPECT_NE(std::string::npos, option.find(Hex(GuidBytes(partition)))) << option;
  std::string path;
  for (char c : std::string("\\EFI\\test\\x.efi")) path += Hex({static_cast<uint8_t>(c), 0});
  EXPECT_NE(std::string::npos, option.find(path + "0000" + "7fff0400")) << option;
  // And efibootmgr on a new mount shows it as it was made.
  Mount();
  const Shell again = RunShell(efibootmgr + " -v");
  EXPECT_NE(std::string::npos, again.Out.find(entry)) << again.Out;
}

// What `efivar -p` prints of a variable, as the words of its attribute lines
// (one a line, joined by commas) and then its value as lower-case hex.
std::string EfivarPrinted(const std::string& out) {
  std::istringstream lines(out);
  std::string attributes, hex;
  bool inValue = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Value:") {
      inValue = true;
    } else if (!inValue && !line.empty() && line[0] == '\t') {
      attributes += line.substr(1) + ",";
    } else if (inValue && line.size() > 10) {
      // "00000000  78 79 7a ...  |xyz|": the bytes between the offset and the text.
      std::istringstream bytes(line.substr(10, line.find('|') - 10));
      for (std::string b; bytes >> b;) hex += b;
    }
  }
  return attributes + hex;
}

// The words efivar prints for the attributes we set.
std::string AttributeWords(uint32_t attributes) {
  std::string words;
  if ((attributes & 1) != 0) words += "Non-Volatile,";
  if ((attributes & 2) != 0) words += "Boot Service Access,";
  if ((attributes & 4) != 0) words += "Runtime Service Access,";
  return words;
}

TEST_F(MountTest, EfivarList_AgreesWithVarstoreList_AndPrintsTheSameValue) {
  if (!Have("efivar")) GTEST_SKIP() << "no efivar";
  ASSERT_EQ(0, Run({"set", "BootOrder", "--hex", "0100"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Cfg", "-g", kVendor, "--attrs", "nv,bs", "--string", "abc"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Other", "-g", kVendor, "--hex", "ff"}).ExitCode);
  const ToolRun list = Run({"--json", "list"});
  ASSERT_EQ(0, list.ExitCode) << list.Err;
  std::set<std::string> expected;
  const std::vector<Json> listed = list.Lines();
  const Json& variables = listed.at(0)["variables"];
  for (size_t i = 0; i < variables.Size(); ++i) {
    std::string guid = variables[i]["guid"].Str();
    for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    expected.insert(guid + "-" + variables[i]["name"].Str());
  }
  ASSERT_EQ(3u, expected.size());
  Mount();
  const Shell efivar = RunShell("EFIVARFS_PATH=" + mnt_ + "/ efivar -l");
  ASSERT_EQ(0, efivar.ExitCode) << efivar.Out;
  std::set<std::string> seen;
  std::istringstream lines(efivar.Out);
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  EXPECT_EQ(expected, seen);
  const Shell value = RunShell("EFIVARFS_PATH=" + mnt_ + "/ efivar -p -n " + kVendor + "-Cfg");
  EXPECT_EQ(0, value.ExitCode) << value.Out;
  EXPECT_NE(std::string::npos, value.Out.find("61 62 63")) << value.Out;
  // Every variable: efivar -p prints the attributes and the bytes varstore get reads.
  std::map<std::string, std::string> efivarSays;
  for (const std::string& variable : expected) {
    const Shell printed = RunShell("EFIVARFS_PATH=" + mnt_ + "/ efivar -p -n " + variable);
    EXPECT_EQ(0, printed.ExitCode) << printed.Out;
    efivarSays[variable] = EfivarPrinted(printed.Out);
  }
  EXPECT_EQ("Non-Volatile,Boot Service Access,616263", efivarSays[kVendor + "-Cfg"]);
  Unmount();
  for (size_t i = 0; i < variables.Size(); ++i) {
    const std::string name = variables[i]["name"].Str();
    const std::string guid = variables[i]["guid"].Str();
    const std::vector<Json> got = Run({"--json", "get", name, "-g", guid}).Lines();
    ASSERT_EQ(1u, got.size());
    std::string lower = guid;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower += "-";
    lower += name;
    EXPECT_EQ(AttributeWords(static_cast<uint32_t>(got[0]["attributes"].Num())) + got[0]["data"].Str(),
              efivarSays[lower])
        << name;
  }
}

// ---- The decoder against efibootmgr -v: the same variables, each through
// both, the texts compared with only their whitespace normalised.

Bytes Little(uint64_t value, int bytes) {
  Bytes out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// A device path node: type, subtype, the length of the whole, the data.
Bytes Node(uint8_t type, uint8_t subType, const Bytes& data) {
  return Cat({{type, subType}, Little(data.size() + 4, 2), data});
}
Bytes End() { return Node(0x7f, 0xff, {}); }
// UTF-16LE, with a terminating 0 when `terminated`.
Bytes Utf16(const std::string& text, bool terminated = true) {
  Bytes out;
  for (char c : text) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}
Bytes Acpi(uint32_t hid, uint32_t uid) { return Node(2, 1, Cat({Little(hid, 4), Little(uid, 4)})); }
Bytes HardDrive(uint32_t partition, uint64_t start, uint64_t size, const Bytes& signature, uint8_t mbrType,
                uint8_t signatureType) {
  Bytes padded = signature;
  padded.resize(16);
  return Node(4, 1, Cat({Little(partition, 4), Little(start, 8), Little(size, 8), padded, {mbrType, signatureType}}));
}
Bytes FilePath(const std::string& path) { return Node(4, 4, Utf16(path)); }
Bytes LoadOptionBytes(uint32_t attributes, const std::string& description, const Bytes& paths,
                      const Bytes& optional = {}) {
  return Cat({Little(attributes, 4), Little(paths.size(), 2), Utf16(description), paths, optional});
}

// Runs of blanks as one space, none at the ends.
std::string Blanks(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// efibootmgr's lines by the variable they begin with ("Boot0001",
// "BootOrder"), whitespace normalised.
std::map<std::string, std::string> EfibootmgrLines(const std::string& out) {
  std::map<std::string, std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t end = line.find_first_of(":* ");
    if (end != std::string::npos && end > 0) lines[line.substr(0, end)] = Blanks(line);
  }
  return lines;
}

// Ours: the first line of each decoded variable of `varstore -v list`.
std::map<std::string, std::string> DecodedLines(const std::vector<Json>& listed) {
  std::map<std::string, std::string> lines;
  const Json& variables = listed.at(0)["variables"];
  for (size_t i = 0; i < variables.Size(); ++i) {
    if (!variables[i].Has("decoded")) continue;
    const std::string& text = variables[i]["decoded"]["text"].Str();
    lines[variables[i]["name"].Str()] = Blanks(text.substr(0, text.find('\n')));
  }
  return lines;
}

const std::string kPartition = "11111111-2222-3333-4444-555555555555";
const std::string kVendorNode = "01234567-89ab-cdef-0123-456789abcdef";

struct DecodeCase {
  const char* Number;  // of Boot####
  uint32_t Attributes;
  const char* Description;
  Bytes Paths;
  Bytes Optional;
  // Where efibootmgr prints otherwise, our text and why; nullptr where the
  // two agree.
  const char* Ours = nullptr;
  const char* Why = nullptr;
};

std::vector<DecodeCase> DecodeCases() {
  const Bytes vendor = GuidBytes(kVendorNode);
  const Bytes ipv4 = Node(3, 12,
                          Cat({{192, 168, 0, 2, 192, 168, 0, 1},
                               Little(68, 2),
                               Little(67, 2),
                               Little(17, 2),
                               {1},
                               {192, 168, 0, 254, 255, 255, 255, 0}}));
  Bytes local6(16), remote6(16), gateway6(16);
  local6[15] = 1;
  remote6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  const Bytes ipv6 =
      Node(3, 13, Cat({local6, remote6, Little(546, 2), Little(547, 2), Little(17, 2), {1, 64}, gateway6}));
  return {
      {"0001",
       1,
       "Disk",
       Cat({Acpi(0x0a0341d0, 0), Node(1, 1, {2, 0x1f}),
            Node(3, 0x12, Cat({Little(0, 2), Little(0xffff, 2), Little(0, 2)})),
            HardDrive(1, 0x800, 0x100000, GuidBytes(kPartition), 2, 2), FilePath("\\EFI\\BOOT\\BOOTX64.EFI"), End()}),
       {}},
      {"0002", 0, "Inactive MBR", Cat({HardDrive(2, 0x800, 0x1000, {0x78, 0x56, 0x34, 0x12}, 1, 1), End()}), {}},
      {"0003",
       1,
       "NVMe",
       Cat({Acpi(0x0a0841d0, 1), Node(1, 1, {0, 1}),
            Node(3, 0x17, Cat({Little(1, 4), {0xab, 0xcd, 0xef, 1, 2, 3, 4, 5}})),
            HardDrive(3, 0x800, 0x1000, Bytes(16, 0x0f), 1, 0), End()}),
       {}},
      {"0004", 1, "HTTP", Cat({Node(3, 24, TextBytes("http://example.com/boot.efi")), End()}), {}},
      {"0005", 1, "Network", Cat({Node(3, 11, Cat({{0x52, 0x54, 0, 0x12, 0x34, 0x56}, Bytes(26), {1}})), End()}), {}},
      {"0006",
       1,
       "Vendors",
       Cat({Node(1, 4, Cat({vendor, {1, 2}})), Node(3, 10, vendor), Node(4, 3, Cat({vendor, {0xaa}})), End()}),
       {}},
      {"0007",
       1,
       "Unknown",
       Cat({Node(1, 0x55, {1, 2, 3}), Node(3, 0x77, {2}), Node(5, 0x44, {4}), Node(0x33, 0x44, {0xff}), End()}),
       {}},
      {"0008", 1, "Keyboard", Cat({Acpi(0x030141d0, 0), End()}), {}},
      {"0009", 1, "Serial", Cat({Acpi(0x050141d0, 1), End()}), {}},
      {"000A", 1, "Floppy", Cat({Acpi(0x060441d0, 0), End()}), {}},
      {"000B", 1, "Other ACPI", Cat({Acpi(0x12345678, 3), Node(2, 3, Little(0x80010100, 4)), End()}), {}},
      {"000C",
       1,
       "USB",
       Cat({Acpi(0x0a0341d0, 0), Node(1, 1, {0, 0x14}), Node(3, 5, {1, 0}),
            Node(3, 2, Cat({Little(2, 2), Little(0, 2)})), End()}),
       {}},
      {"000D", 1, "CD", Cat({Node(4, 2, Cat({Little(0, 4), Little(0x10, 8), Little(0x20, 8)})), End()}), {}},
      {"000E",
       1,
       "Firmware",
       Cat({Node(4, 7, vendor), Node(4, 6, vendor), Node(1, 5, Little(2, 4)),
            Node(1, 3, Cat({Little(0, 4), Little(0x1000, 8), Little(0x2000, 8)})),
            Node(4, 8, Cat({Little(0, 4), Little(0x10, 8), Little(0x20, 8)})), End()}),
       {}},
      {"000F", 1, "Long MAC", Cat({Node(3, 11, Cat({Bytes(31, 0x11), {0x22}, {6}})), End()}), {}},
      {"0010", 0x10b, "Hidden app", End(), {}},
      // Malformed, and each reads its first line alike: a path without its
      // end node.
      {"0011", 1, "No end", FilePath("\\x.efi"), {}},
      // Where we differ.
      {"0020",
       1,
       "IPv4",
       Cat({ipv4, End()}),
       {},
       "Boot0020* IPv4 IPv4(192.168.0.2:68<->192.168.0.1:67,UDP,Static,192.168.0.254,255.255.255.0)",
       "efibootmgr runs the local and the remote address together, prints the protocol in hex without 0x and "
       "leaves out gateway and mask"},
      {"0021",
       1,
       "IPv6",
       Cat({ipv6, End()}),
       {},
       "Boot0021* IPv6 IPv6([::1]:546<->[2001:db8::42]:547,UDP,StatelessAutoConfigure,64,::)",
       "efibootmgr swaps the two bytes of each 16-bit group of an address and cuts the remote port short"},
      {"0022",
       1,
       "Unknown ACPI and media",
       Cat({Node(2, 0x55, {1}), Node(4, 0x66, {3}), End()}),
       {},
       "Boot0022* Unknown ACPI and media AcpiPath(85,01)/MediaPath(102,03)",
       "efibootmgr leaves out the bytes of an unknown ACPI or media node"},
      {"0023",
       1,
       "Two instances",
       Cat({FilePath("\\a"), Node(0x7f, 1, {}), FilePath("\\b"), End()}),
       {},
       "Boot0023* Two instances File(\\a),File(\\b)",
       "efibootmgr shows the first instance of a path only"},
      {"0024",
       1,
       "Unterminated file",
       Cat({Node(4, 4, Utf16("\\x.efi", false)), End()}),
       {},
       "Boot0024* Unterminated file File(\\x.efi)",
       "efibootmgr drops the last character of a path without its 0"},
      {"0025",
       1,
       "Short ACPI",
       Cat({Node(2, 1, Little(0x0a0341d0, 4)), End()}),
       {},
       "Boot0025* Short ACPI AcpiPath(1,d041030a)",
       "a node too short for its kind: efibootmgr reads on into the next node, we show its bytes"},
      // Optional data: efibootmgr glues it to the path, each printable byte as
      // itself and every other as '.'; ours is hex on a line of its own.
      {"0026", 1, "Optional", Cat({FilePath("\\x.efi"), End()}), Cat({{1, 2, 3}, TextBytes("hello")})},
  };
}

// efibootmgr's rendering of optional data after the path.
std::string Dotted(const Bytes& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.';
  return out;
}

TEST_F(MountTest, EfibootmgrV_ShowsTheBootManagersVariables_AsListVAndGetDecodeDo) {
  if (!Have("efibootmgr")) GTEST_SKIP() << "no efibootmgr";
  const std::vector<DecodeCase> cases = DecodeCases();
  std::string order;
  for (const DecodeCase& c : cases) {
    const Bytes option = LoadOptionBytes(c.Attributes, c.Description, c.Paths, c.Optional);
    ASSERT_EQ(0, Run({"set", std::string("Boot") + c.Number, "--hex", Hex(option)}).ExitCode) << c.Number;
    order += Hex(FromHex(std::string(c.Number).substr(2, 2) + std::string(c.Number).substr(0, 2)));
  }
  const Bytes driver = LoadOptionBytes(1, "Driver", Cat({FilePath("\\EFI\\d.efi"), End()}));
  for (const char* name : {"Driver0001", "SysPrep0002"}) {
    ASSERT_EQ(0, Run({"set", name, "--hex", Hex(driver)}).ExitCode);
  }
  for (const auto& [name, hex] : std::vector<std::pair<const char*, std::string>>{{"BootOrder", order},
                                                                                  {"BootNext", "0300"},
                                                                                  {"BootCurrent", "0100"},
                                                                                  {"Timeout", "0500"},
                                                                                  {"DriverOrder", "0100"},
                                                                                  {"SysPrepOrder", "0200"}}) {
    ASSERT_EQ(0, Run({"set", name, "--hex", hex}).ExitCode) << name;
  }
  Mount();
  const std::string efibootmgr = "EFIVARFS_PATH=" + mnt_ + "/ efibootmgr -v";
  const Shell boot = RunShell(efibootmgr), drivers = RunShell(efibootmgr + " -r"),
              sysprep = RunShell(efibootmgr + " -y");
  ASSERT_EQ(0, boot.ExitCode) << boot.Out;
  ASSERT_EQ(0, drivers.ExitCode) << drivers.Out;
  ASSERT_EQ(0, sysprep.ExitCode) << sysprep.Out;
  Unmount();
  std::map<std::string, std::string> theirs = EfibootmgrLines(boot.Out + drivers.Out + sysprep.Out);
  const ToolRun listed = Run({"--json", "-v", "list"});
  ASSERT_EQ(0, listed.ExitCode) << listed.Err;
  const std::map<std::string, std::string> ours = DecodedLines(listed.Lines());

  for (const char* name : {"BootOrder", "BootNext", "BootCurrent", "Timeout", "DriverOrder", "SysPrepOrder",
                           "Driver0001", "SysPrep0002"}) {
    ASSERT_TRUE(theirs.count(name)) << name << " not in efibootmgr's output:\n"
                                    << boot.Out << drivers.Out << sysprep.Out;
    EXPECT_EQ(theirs[name], ours.at(name)) << name;
  }
  for (const DecodeCase& c : cases) {
    const std::string name = std::string("Boot") + c.Number;
    ASSERT_TRUE(theirs.count(name)) << name << " not in efibootmgr's output:\n" << boot.Out;
    ASSERT_TRUE(ours.count(name)) << name;
    if (!c.Optional.empty()) {
      EXPECT_EQ(theirs[name], ours.at(name) + Dotted(c.Optional)) << name;
    } else if (c.Ours == nullptr) {
      EXPECT_EQ(theirs[name], ours.at(name)) << name;
    } else {
      EXPECT_EQ(c.Ours, ours.at(name)) << name;
      EXPECT_NE(theirs[name], ours.at(name)) << name << ": efibootmgr agrees now (" << c.Why << ")";
    }
  }
  // get --decode prints the text list -v shows under the variable.
  const ToolRun got = Run({"get", "Boot0001", "--decode"});
  EXPECT_EQ(theirs["Boot0001"], Blanks(got.Out.substr(0, got.Out.find('\n'))));
}

// An entry efibootmgr made itself, from a disk: its hard-drive node names
// the partition efibootmgr read from the GPT.
TEST_F(MountLoopDiskTest, EfibootmgrsOwnEntry_DecodesAsEfibootmgrShowsIt) {
  if (!Have("efibootmgr") || !Have("losetup")) GTEST_SKIP() << "no efibootmgr or losetup";
  WriteFile("disk.img", GptDisk(16384, kPartition));
  const Shell attached = RunShell("losetup -f --show -P " + Path("disk.img"));
  if (attached.ExitCode != 0) GTEST_SKIP() << "no loop device: " << attached.Out;
  loop_ = attached.Out.substr(0, attached.Out.find('\n'));
  ASSERT_EQ(0, Run({"init"}).ExitCode);
  Mount();
  const std::string efibootmgr = "EFIVARFS_PATH=" + mnt_ + "/ efibootmgr";
  const Shell created =
      RunShell(efibootmgr + " -c -d " + loop_ + " -p 1 -L 'Made by efibootmgr' -l '\\EFI\\x\\grubx64.efi'");
  ASSERT_EQ(0, created.ExitCode) << created.Out;
  const Shell listed = RunShell(efibootmgr + " -v");
  Unmount();
  std::map<std::string, std::string> theirs = EfibootmgrLines(listed.Out);
  ASSERT_TRUE(theirs.count("Boot0000")) << listed.Out;
  const ToolRun got = Run({"get", "Boot0000-" + kGlobal, "--decode"});
  ASSERT_EQ(0, got.ExitCode) << got.Err;
  EXPECT_EQ(theirs["Boot0000"], Blanks(got.Out.substr(0, got.Out.find('\n'))));
  EXPECT_NE(std::string::npos, theirs["Boot0000"].find("HD(1,GPT," + kPartition + ",0x800,")) << theirs["Boot0000"];
  EXPECT_EQ(theirs["BootOrder"], Blanks(Run({"get", "BootOrder", "--decode"}).Out));
}

// ---- Secure Boot on a mount: authenticated payloads written as efivarfs
// takes them, the keys' tools pointed at it.

class MountSecureBootTest : public MountTest {
 protected:
  void SetUp() override {
    if (!HaveSecureBootTools()) GTEST_SKIP() << "no openssl or efitools on this machine";
    MountTest::SetUp();
  }
  SecureBootKeys Keys() const { return SecureBootKeys(Dir()); }
  std::string Mode(const std::string& name) { return Hex(Content(File(name))); }
};

TEST_F(MountSecureBootTest, PayloadWrittenAsAFile_EnrollsPK_ARefusedOneIsEACCES) {
  ASSERT_TRUE(Keys().Make({"PK", "KEK", "Other"}));
  ASSERT_TRUE(Keys().Sign("PK", "PK.esl", "PK", "2027-01-04 10:00:00", "PK.auth"));
  ASSERT_TRUE(Keys().Sign("KEK", "KEK.esl", "Other", "2027-01-04 10:01:00", "other.auth"));
  ASSERT_TRUE(Keys().Sign("KEK", "KEK.esl", "PK", "2027-01-04 10:01:00", "KEK.auth"));
  ASSERT_EQ(0, Run({"init"}).ExitCode);
  Mount({"--secure-boot", "enforced"});
  EXPECT_EQ("0600000001", Mode("SetupMode"));
  // The attribute word, then the payload, as cat writes them.
  WriteFile("pk.write", Efivarfs(0x27, ReadFile("PK.auth")));
  const Shell cat = RunShell("cat " + Path("pk.write") + " > " + File("PK"));
  EXPECT_EQ(0, cat.ExitCode) << cat.Out;
  EXPECT_EQ("0600000000", Mode("SetupMode")) << "PK enrolled: User Mode";
  EXPECT_EQ("0600000001", Mode("SecureBoot"));
  EXPECT_EQ(Hex(Efivarfs(0x27, ReadFile("PK.esl"))), Hex(Content(File("PK")))) << "the value, no descriptor";
  // Signed by a key PK is not: EACCES, and nothing stored.
  EXPECT_EQ(EACCES, WriteOnce(File("KEK"), Efivarfs(0x27, ReadFile("other.auth"))));
  EXPECT_NE(0, access(File("KEK").c_str(), F_OK)) << "no KEK stored";
  EXPECT_EQ(0, WriteOnce(File("KEK"), Efivarfs(0x27, ReadFile("KEK.auth"))));
  // The same payload again is a replay.
  MakeMutable(File("KEK"));
  EXPECT_EQ(EACCES, WriteOnce(File("KEK"), Efivarfs(0x27, ReadFile("KEK.auth"))));
  Unmount();
  EXPECT_EQ(Hex(ReadFile("KEK.esl")), Stored("KEK")) << "in the image";
}

TEST_F(MountSecureBootTest, Sbkeysync_AddsTheKeystoresSignedKeys_RefusesTheOthers) {
  if (!Have("sbkeysync")) GTEST_SKIP() << "no sbkeysync";
  ASSERT_TRUE(Keys().Make({"PK", "KEK", "DB", "Other"}));
  ASSERT_TRUE(Keys().Sign("PK", "PK.esl", "PK", "2027-01-04 10:00:00", "PK.auth"));
  ASSERT_TRUE(Keys().Sign("KEK", "KEK.esl", "PK", "2027-01-04 10:01:00", "KEK.auth"));
  ASSERT_EQ(0, Run({"--secure-boot", "enforced", "set", "PK", "--attrs", "nv,bs,rt,at", "--file", "PK.auth"}).ExitCode);
  ASSERT_EQ(0,
            Run({"--secure-boot", "enforced", "set", "KEK", "--attrs", "nv,bs,rt,at", "--file", "KEK.auth"}).ExitCode);
  // A keystore as sbkeysync reads it: one folder a database, appends signed
  // by the KEK (taken) and by a key nobody enrolled (refused).
  ASSERT_EQ(0, std::system(("mkdir -p '" + Path("keys/db") + "' '" + Path("keys/dbx") + "'").c_str()));
  ASSERT_TRUE(Keys().Sign("db", "DB.esl", "KEK", "2027-01-04 11:00:00", "keys/db/DB.auth", true));
  ASSERT_TRUE(Keys().Sign("dbx", "Other.esl", "Other", "2027-01-04 11:01:00", "keys/dbx/Other.auth", true));
  Mount({"--secure-boot", "enforced"});
  const Shell sync = RunShell("sbkeysync --no-default-keystores --keystore " + Path("keys") + " --efivars-path " +
                              mnt_ + " --verbose");
  Unmount();
  EXPECT_NE(std::string::npos, sync.Out.find("Permission denied")) << sync.Out;
  EXPECT_EQ(Hex(ReadFile("DB.esl")), Stored("db", kImageSecurityGuid)) << sync.Out;
  EXPECT_EQ("", Stored("dbx", kImageSecurityGuid)) << sync.Out;
}

}  // namespace
}  // namespace tooltest
