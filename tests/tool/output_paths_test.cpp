// The files a command writes its answer into (export --format json|dmpstore
// FILE, get -o FILE, map --svg FILE) go to what their path names: through a
// symbolic link, into a FIFO or a device, "-" to standard output; `import -`
// reads standard input. A command whose file could not be written fails with
// one error, and no answer that claims the work was done.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tool_fixture.h"

namespace tooltest {
namespace {

// Each command that writes one output file, with the path put in its place.
struct Output {
  const char* What;
  std::vector<std::string> Before;  // the arguments before the path
  std::vector<std::string> After;
};
const Output kOutputs[] = {
    {"export --format json", {"export", "--format", "json"}, {}},
    {"export --format dmpstore", {"export", "--format", "dmpstore"}, {}},
    {"get -o", {"get", "Cfg", "-g", "00112233-4455-6677-8899-aabbccddeeff", "-o"}, {}},
    {"map --svg", {"map", "--color", "never", "--svg"}, {}},
};

std::vector<std::string> Args(const Output& output, const std::string& path, bool json = false) {
  std::vector<std::string> args = output.Before;
  args.push_back(path);
  args.insert(args.end(), output.After.begin(), output.After.end());
  if (json) args.insert(args.begin(), "--json");
  return args;
}

class OutputPathTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(0, Run({"set", "Cfg", "-g", "00112233-4455-6677-8899-aabbccddeeff", "--hex", "00ff10*40"}).ExitCode);
  }
  // What the command writes into a plain new file.
  Bytes Expected(const Output& output) {
    unlink(Path("plain.out").c_str());
    const ToolRun run = Run(Args(output, "plain.out"));
    EXPECT_EQ(0, run.ExitCode) << run.Err;
    const Bytes bytes = ReadFile("plain.out");
    EXPECT_FALSE(bytes.empty());
    return bytes;
  }
  bool IsLink(const std::string& name) const {
    struct stat info;
    return lstat(Path(name).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
  }
};

TEST_F(OutputPathTest, ThroughASymbolicLink_TheFileItNamesIsWritten_AndTheLinkStays) {
  for (const Output& output : kOutputs) {
    SCOPED_TRACE(output.What);
    const Bytes expected = Expected(output);
    // A link to a file, and one to no file yet (the file is made where it points).
    WriteText("target", "old");
    unlink(Path("link").c_str());
    unlink(Path("dangling").c_str());
    unlink(Path("made").c_str());
    ASSERT_EQ(0, symlink("target", Path("link").c_str()));
    ASSERT_EQ(0, symlink("made", Path("dangling").c_str()));
    for (const std::string& link : {"link", "dangling"}) {
      const ToolRun run = Run(Args(output, link));
      EXPECT_EQ(0, run.ExitCode) << run.Err;
      EXPECT_TRUE(IsLink(link)) << link << " was replaced by a file";
    }
    EXPECT_EQ(expected, ReadFile("target"));
    EXPECT_EQ(expected, ReadFile("made"));
  }
}

TEST_F(OutputPathTest, IntoAFifo_TheReaderGetsTheBytes_AndTheFifoStays) {
  for (const Output& output : kOutputs) {
    SCOPED_TRACE(output.What);
    const Bytes expected = Expected(output);
    unlink(Path("fifo").c_str());
    ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0600));
    // The reader is there first; it never blocks, so a tool that replaces
    // the FIFO instead of writing into it fails the test rather than hang it.
    const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ToolRun run;
    std::atomic<bool> finished{false};
    std::thread tool([&]() {
      run = Run(Args(output, "fifo"));
      finished = true;
    });
    Bytes got;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      const bool after = finished;  // read before the poll: what the tool wrote is there by then
      pollfd ready{reader, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) {
        ended = after;
        continue;
      }
      uint8_t buffer[4096];
      const ssize_t n = read(reader, buffer, sizeof buffer);
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
      ended = n == 0 || (n < 0 && errno != EAGAIN);
    }
    close(reader);
    tool.join();
    EXPECT_EQ(0, run.ExitCode) << run.Err;
    EXPECT_EQ(expected, got);
    struct stat info;
    ASSERT_EQ(0, lstat(Path("fifo").c_str(), &info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
  }
}

// A device, through a link to it: written as it is (the link and the device
// left alone).
TEST_F(OutputPathTest, IntoADevice_ItIsWritten_AndNothingIsReplaced) {
  ASSERT_EQ(0, symlink("/dev/null", Path("null").c_str()));
  for (const Output& output : kOutputs) {
    SCOPED_TRACE(output.What);
    const ToolRun run = Run(Args(output, "null"));
    EXPECT_EQ(0, run.ExitCode) << run.Err;
    EXPECT_TRUE(IsLink("null"));
  }
  struct stat info;
  ASSERT_EQ(0, stat("/dev/null", &info));
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// "-" is standard output: the bytes alone there, the report on standard
// error, and no file named "-".
TEST_F(OutputPathTest, Dash_IsStandardOutput_WithTheReportOnStandardError) {
  for (const Output& output : kOutputs) {
    SCOPED_TRACE(output.What);
    const Bytes expected = Expected(output);
    for (bool json : {false, true}) {
      const ToolRun run = Run(Args(output, "-", json));
      EXPECT_EQ(0, run.ExitCode) << run.Err;
      EXPECT_EQ(expected, TextBytes(run.Out));
      EXPECT_FALSE(Exists("-"));
      if (json) EXPECT_NE(std::string::npos, run.Err.find("\"status\":\"EFI_SUCCESS\"")) << run.Err;
    }
  }
  // A directory export has no "-".
  const ToolRun directory = Run({"export", "-"});
  EXPECT_EQ(2, directory.ExitCode);
  EXPECT_FALSE(Exists("-"));
}

TEST_F(OutputPathTest, ImportDash_ReadsStandardInput_JsonOrDmpstore) {
  for (const std::string& format : {"json", "dmpstore"}) {
    SCOPED_TRACE(format);
    const ToolRun exported = Run({"export", "--format", format, "-"});
    ASSERT_EQ(0, exported.ExitCode) << exported.Err;
    const std::string image = "copy-" + format + ".img";
    const ToolRun imported = Run({"--image", image, "import", "-"}, exported.Out);
    EXPECT_EQ(0, imported.ExitCode) << imported.Err;
    EXPECT_NE(std::string::npos, imported.Out.find("1 of 1 file(s) imported from standard input")) << imported.Out;
    const std::vector<Json> got =
        Run({"--image", image, "--json", "get", "Cfg", "-g", "00112233-4455-6677-8899-aabbccddeeff"}).Lines();
    ASSERT_EQ(1u, got.size());
    std::string value;
    for (int i = 0; i < 40; ++i) value += "00ff10";
    EXPECT_EQ(value, got[0]["data"].Str());
  }
}

// An output that cannot be written: one error, stated once (a JSON error
// object under --json, and nothing that says the work was done), never an
// abort, and nothing left behind.
TEST_F(OutputPathTest, UnwritableOutput_IsOneError_AlsoInJson) {
  struct Case {
    std::string What;
    std::vector<std::string> Args;
  };
  std::vector<Case> cases;
  for (const Output& output : kOutputs) cases.push_back({output.What, Args(output, "missing/dir/out")});
  cases.push_back({"export DIR whose parent is missing", {"export", "missing/dir/vars"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const ToolRun text = Run(c.Args);
    EXPECT_EQ(1, text.ExitCode) << text.Err;
    EXPECT_EQ("", text.Out);
    EXPECT_NE(std::string::npos, text.Err.find("missing/dir")) << text.Err;
    EXPECT_EQ(1u, std::count(text.Err.begin(), text.Err.end(), '\n')) << text.Err;

    std::vector<std::string> json = c.Args;
    json.insert(json.begin(), "--json");
    const ToolRun run = Run(json);
    EXPECT_EQ(1, run.ExitCode);
    const std::vector<Json> lines = run.Lines();
    ASSERT_EQ(1u, lines.size()) << run.Out;
    EXPECT_EQ("ERROR", lines[0]["status"].Str());
    EXPECT_EQ(1u, lines[0]["exit"].Num());
    EXPECT_NE(std::string::npos, lines[0]["error"].Str().find("missing/dir")) << run.Out;
    EXPECT_FALSE(lines[0].Has("exported"));
  }
  EXPECT_FALSE(Exists("missing"));
}

}  // namespace
}  // namespace tooltest
