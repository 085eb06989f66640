/*
 * Runs the varstore binary as a child process in a temporary directory of the test's own, and
 * returns its exit code and both output streams for the test to compare. SetUp makes that
 * directory and keeps its path in dir_, which the child changes into, so image names in a command
 * line are relative to it; TearDown deletes it. Run is the one place that starts the tool: Script
 * and FormattedImage go through it, and BlankImage through FormattedImage. The free functions at
 * the end convert bytes and look up parsed output lines.
 */
#include "tool_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#ifndef VARSTORE_TOOL_PATH
#error "the build passes the varstore binary's path as VARSTORE_TOOL_PATH"
#endif

namespace tooltest {
namespace {

void RemoveTree(const std::string& path) {
  struct stat info;
  // lstat does not follow a symbolic link, so a link is unlinked itself and its target stays
  // untouched. A path that does not exist is silently accepted.
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") RemoveTree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

void ToolTest::SetUp() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/varstore-tool-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  ASSERT_NE(nullptr, mkdtemp(name.data())) << std::strerror(errno);
  dir_ = name.data();
}

void ToolTest::TearDown() {
  // dir_ is still empty if SetUp failed, because its ASSERT returns before the assignment.
  if (!dir_.empty()) RemoveTree(dir_);
}

ToolRun ToolTest::Run(const std::vector<std::string>& args, const std::string& input) {
  // The streams go through files in a directory of their own, so neither the
  // pipes' capacity nor the image directory's listing is disturbed.
  char io[] = "/tmp/varstore-io-XXXXXX";
  ToolRun result;
  if (mkdtemp(io) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return result;
  }
  const std::string in = std::string(io) + "/in";
  const std::string out = std::string(io) + "/out";
  const std::string err = std::string(io) + "/err";
  {
    // The inner block closes the file, so the input is flushed before the child opens it.
    std::ofstream file(in, std::ios::binary);
    file << input;
  }
  std::vector<std::string> argv = {VARSTORE_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // These pointers refer to the strings in argv, which must not change from here until execv.
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  const pid_t child = fork();
  // The child leaves by _exit on failure, so it neither runs the test process's exit handlers nor
  // flushes its copied stdio buffers. 127 therefore means that the set-up or execv failed.
  if (child == 0) {
    const int i = open(in.c_str(), O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir_.c_str()) != 0)
      _exit(127);
    // Set after the fork, so the limit binds the tool and not the test process; 0 means no limit.
    if (ToolAddressSpaceLimit != 0) {
      const struct rlimit limit = {ToolAddressSpaceLimit, ToolAddressSpaceLimit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "cannot run " << VARSTORE_TOOL_PATH;
  } else if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Death by a signal stays distinct from a failed start: SIGKILL, 9, gives 137.
    result.ExitCode = 128 + WTERMSIG(status);
  }
  result.Out = Slurp(out);
  result.Err = Slurp(err);
  RemoveTree(io);
  return result;
}

std::vector<Json> ToolTest::Script(const std::string& script, const std::vector<std::string>& options) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {"--json", "run", "-"});
  const ToolRun run = Run(args, script);
  EXPECT_EQ(0, run.ExitCode) << run.Err;
  // A script on a missing image makes it, and says so; nothing else is said.
  std::string err = run.Err;
  const std::string made = "varstore: note: made the new image ";
  // Drops the note up to and including its newline. Without a newline, npos + 1 wraps to 0,
  // nothing is erased and the check below fails.
  if (err.compare(0, made.size(), made) == 0) err.erase(0, err.find('\n') + 1);
  EXPECT_EQ("", err);
  return run.Lines();
}

bool ToolTest::Exists(const std::string& name) const {
  struct stat info;
  return stat(Path(name).c_str(), &info) == 0;
}

Bytes ToolTest::ReadFile(const std::string& name) const {
  // A missing file reads as empty; Exists tells the two apart.
  const std::string text = Slurp(Path(name));
  return Bytes(text.begin(), text.end());
}

void ToolTest::WriteFile(const std::string& name, const Bytes& bytes) const {
  std::ofstream file(Path(name), std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << name;
}

void ToolTest::WriteText(const std::string& name, const std::string& text) const { WriteFile(name, TextBytes(text)); }

std::vector<std::string> ToolTest::Listing(const std::string& sub) const {
  std::vector<std::string> names;
  const std::string path = sub.empty() ? dir_ : Path(sub);
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  // readdir promises no order, so sorting makes listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

Bytes ToolTest::BlankImage() {
  Bytes image = FormattedImage();
  // Bytes before kMainOffset stay as init wrote them.
  std::fill(image.begin() + kMainOffset, image.end(), 0xFF);
  WriteFile("varstore.img", image);
  return image;
}

Bytes ToolTest::FormattedImage() {
  // A new image each time: init makes only new ones.
  unlink(ImagePath().c_str());
  unlink(Path("varstore.img.layout").c_str());
  const ToolRun run = Run({"init"});
  EXPECT_EQ(0, run.ExitCode) << run.Err;
  return ReadFile("varstore.img");
}

std::string Hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  // Two digits make a byte, so "0a0b" gives 0x0a, 0x0b; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

const Json& LineOf(const std::vector<Json>& lines, uint64_t line) {
  // Static, so the reference returned after a failed lookup stays valid. A match refers into the
  // caller's vector, which must outlive it.
  static const Json null;
  for (const Json& j : lines) {
    if (j["line"].IsNumber() && j["line"].Num() == line) return j;
  }
  ADD_FAILURE() << "no output for script line " << line;
  return null;
}

}  // namespace tooltest
