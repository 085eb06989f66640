// The tool with a user's image files: a command that only looks never writes
// the image, the layout the image was made with is kept and never guessed
// wrong, writers lock the image, the write-back follows symlinks and keeps the
// file's mode and owner, and a signal leaves the image whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "tool_fixture.h"

namespace tooltest {
namespace {

// A non-default layout: MainStore inside the volume, BackupArea far behind.
const std::vector<std::string> kMovedLayout = {"--variable-offset", "0x1000", "--variable-length", "0x8000",
                                               "--backup-offset",   "0x20000"};

std::vector<std::string> With(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

TEST_F(ToolTest, Inspection_DamagedImage_NeverWritten_RepairKeepsTheStartUpsWork) {
  for (const char* name : {"A", "B", "C"}) ASSERT_EQ(0, Run({"set", name, "--hex", "0102"}).ExitCode);
  Bytes damaged = ReadFile("varstore.img");
  std::fill(damaged.begin() + kMainOffset, damaged.begin() + kMainOffset + 4, 0);  // MainStore's signature
  WriteFile("varstore.img", damaged);
  for (const std::vector<std::string>& look :
       std::vector<std::vector<std::string>>{{"list"},
                                             {"get", "A"},
                                             {"dump"},
                                             {"dump", "--as-found"},
                                             {"map"},
                                             {"check"},
                                             {"export", "out"},
                                             {"--dry-run", "set", "D", "--hex", "01"}}) {
    const ToolRun run = Run(look);
    EXPECT_EQ(damaged, ReadFile("varstore.img")) << look[0];
    EXPECT_NE(std::string::npos, run.Err.find("was left as it was")) << look[0] << ": " << run.Err;
  }
  // The start-up lost A, B and C: repair keeps that loss only when told to.
  const ToolRun refused = Run({"repair"});
  EXPECT_EQ(4, refused.ExitCode);
  EXPECT_EQ(damaged, ReadFile("varstore.img"));
  EXPECT_NE(std::string::npos, refused.Err.find("--force")) << refused.Err;
  const ToolRun repair = Run({"--json", "repair", "--force"});
  EXPECT_EQ("repair", repair.Lines().at(0)["op"].Str());
  EXPECT_EQ(4, repair.ExitCode);  // written, and the loss reported as check reports it
  EXPECT_NE(damaged, ReadFile("varstore.img"));
  // What repair wrote is what the start-up made of the damage, and a further
  // look changes nothing and says nothing.
  const Bytes repaired = ReadFile("varstore.img");
  const ToolRun after = Run({"list"});
  EXPECT_EQ(repaired, ReadFile("varstore.img"));
  EXPECT_EQ(std::string::npos, after.Err.find("was left as it was")) << after.Err;
}

TEST_F(ToolTest, Layout_KeptBesideTheImage_UsedWithoutOptions_ContradictionRefused) {
  ASSERT_EQ(0, Run(With({"init"}, kMovedLayout)).ExitCode);
  ASSERT_TRUE(Exists("varstore.img.layout"));
  ASSERT_EQ(0, Run({"set", "Kept", "--hex", "2a"}).ExitCode);
  const Bytes image = ReadFile("varstore.img");
  EXPECT_EQ("2a", Run({"--json", "get", "Kept"}).Lines().at(0)["data"].Str());
  // Repeating what the file says is fine; contradicting it is refused.
  EXPECT_EQ(0, Run(With(kMovedLayout, {"list"})).ExitCode);
  const ToolRun wrong = Run({"--variable-offset", "0x48", "set", "X", "--hex", "01"});
  EXPECT_EQ(2, wrong.ExitCode);
  EXPECT_NE(std::string::npos, wrong.Err.find("contradicts")) << wrong.Err;
  EXPECT_EQ(image, ReadFile("varstore.img"));
  // --layout names a layout file of another name.
  ASSERT_EQ(0, rename(Path("varstore.img.layout").c_str(), Path("board.layout").c_str()));
  EXPECT_EQ("2a", Run({"--layout", "board.layout", "--json", "get", "Kept"}).Lines().at(0)["data"].Str());
}

TEST_F(ToolTest, Layout_ImageWithoutItsFile_WrongAreasRefusedNamingTheRightOptions) {
  ASSERT_EQ(0, Run(With({"init"}, kMovedLayout)).ExitCode);
  for (const char* name : {"A", "B"}) ASSERT_EQ(0, Run({"set", name, "--hex", "01"}).ExitCode);
  ASSERT_EQ(0, unlink(Path("varstore.img.layout").c_str()));  // a dump passed on without it
  const Bytes image = ReadFile("varstore.img");
  for (const char* command : {"list", "set"}) {
    std::vector<std::string> args = {command};
    if (std::string(command) == "set") args = {"set", "C", "--hex", "01"};
    const ToolRun run = Run(args);
    EXPECT_EQ(1, run.ExitCode) << command;
    EXPECT_NE(std::string::npos,
              run.Err.find("--variable-offset 0x1000 --variable-length 0x8000 --backup-offset 0x20000"))
        << run.Err;
    EXPECT_EQ(image, ReadFile("varstore.img")) << command;
  }
  // With the options the bytes agree with, it boots and finds both.
  const ToolRun right = Run(With(kMovedLayout, {"--json", "list"}));
  ASSERT_EQ(0, right.ExitCode) << right.Err;
  EXPECT_EQ(2u, right.Lines().at(0)["variables"].Size());
}

TEST_F(ToolTest, Detect_MultiVolumeDump_FindsTheVariableVolumeAnywhere) {
  // A 1 MiB image of the moved layout, placed at 5 MiB inside an 8 MiB dump
  // whose other volumes hold no store.
  ASSERT_EQ(0, Run(With({"--flash-size", "0x100000", "init"}, kMovedLayout)).ExitCode);
  ASSERT_EQ(0, Run({"set", "Boot0000", "--hex", "0102"}).ExitCode);
  const Bytes volume = ReadFile("varstore.img");
  Bytes dump(8 << 20, 0xFF);
  std::copy(volume.begin(), volume.end(), dump.begin() + (5 << 20));
  // Two more volumes: copies of the first 72 header bytes (a volume of the
  // same size) at 0 and at 2 MiB, their areas erased.
  for (size_t at : {size_t{0}, size_t{2} << 20}) std::copy(volume.begin(), volume.begin() + 72, dump.begin() + at);
  WriteFile("dump.bin", dump);
  const ToolRun run = Run({"--json", "detect", "dump.bin"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  const Json found = run.Lines().at(0);
  EXPECT_EQ("detect", found["op"].Str());
  EXPECT_EQ(3u, found["volumes"].Size());
  ASSERT_EQ(2u, found["stores"].Size());
  EXPECT_EQ((5u << 20) + 0x1000, found["stores"][0]["offset"].Num());
  EXPECT_EQ("variable area", found["stores"][0]["role"].Str());
  EXPECT_EQ((5u << 20) + 0x20048, found["stores"][1]["offset"].Num());
  EXPECT_EQ("backup", found["stores"][1]["role"].Str());
  EXPECT_EQ(uint64_t{5} << 20, found["stores"][0]["volume"].Num());
  EXPECT_EQ(1u, found["stores"][0]["records"].Num());
  // A file without any store says so in its exit status.
  WriteFile("blank.bin", Bytes(4096, 0xFF));
  EXPECT_EQ(1, Run({"detect", "blank.bin"}).ExitCode);
}

TEST_F(ToolTest, Writers_InParallel_EveryWriteSurvives) {
  FormattedImage();
  constexpr int kWriters = 24;
  std::vector<int> exits(kWriters, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([this, i, &exits] {
      exits[i] = Run({"--wait", "60", "set", "V" + std::to_string(i), "--hex", "01"}).ExitCode;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(0, exits[i]) << i;
  EXPECT_EQ(size_t{kWriters}, Run({"--json", "list"}).Lines().at(0)["variables"].Size());
}

TEST_F(ToolTest, Writer_ImageLockedByAnother_WaitsThenRefusesNamingTheHolder) {
  const Bytes image = FormattedImage();
  const int fd = open(ImagePath().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_SH));  // a reader holds it
  // Another reader shares it ...
  EXPECT_EQ(0, Run({"--wait", "0", "list"}).ExitCode);
  // ... a writer waits its time, then gives up, naming this process.
  const ToolRun run = Run({"--wait", "0.2", "set", "A", "--hex", "01"});
  EXPECT_EQ(1, run.ExitCode);
  EXPECT_NE(std::string::npos, run.Err.find("process " + std::to_string(getpid()))) << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find("--wait")) << run.Err;
  EXPECT_EQ(image, ReadFile("varstore.img"));
  close(fd);
  EXPECT_EQ(0, Run({"--wait", "0", "set", "A", "--hex", "01"}).ExitCode);
}

TEST_F(ToolTest, WriteBack_ReadOnlySymlinkedHardLinked_TheFileAsTheUserKeepsIt) {
  FormattedImage();
  // Read-only: refused before the boot, nothing changed.
  ASSERT_EQ(0, chmod(ImagePath().c_str(), 0444));
  const Bytes image = ReadFile("varstore.img");
  const ToolRun readOnly = Run({"set", "A", "--hex", "01"});
  EXPECT_EQ(1, readOnly.ExitCode);
  EXPECT_NE(std::string::npos, readOnly.Err.find("read-only")) << readOnly.Err;
  EXPECT_EQ(image, ReadFile("varstore.img"));
  EXPECT_EQ(0, Run({"list"}).ExitCode);  // reading it is fine
  ASSERT_EQ(0, chmod(ImagePath().c_str(), 0640));

  // A symlink: the target is written, the link stays a link.
  ASSERT_EQ(0, symlink("varstore.img", Path("link.img").c_str()));
  ASSERT_EQ(0, Run({"--image", "link.img", "set", "ViaLink", "--hex", "02"}).ExitCode);
  struct stat info;
  ASSERT_EQ(0, lstat(Path("link.img").c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ("02", Run({"--json", "get", "ViaLink"}).Lines().at(0)["data"].Str());
  ASSERT_EQ(0, stat(ImagePath().c_str(), &info));
  EXPECT_EQ(0640u, info.st_mode & 07777);

  // A hard link: both names see the change.
  ASSERT_EQ(0, link(ImagePath().c_str(), Path("hard.img").c_str()));
  ASSERT_EQ(0,
            Run({"--image", "hard.img", "--layout", "varstore.img.layout", "set", "ViaHard", "--hex", "03"}).ExitCode);
  EXPECT_EQ("03", Run({"--json", "get", "ViaHard"}).Lines().at(0)["data"].Str());
  EXPECT_EQ(ReadFile("varstore.img"), ReadFile("hard.img"));

  // The owner is kept (when this user may set it, as root may).
  if (geteuid() == 0) {
    ASSERT_EQ(0, unlink(Path("hard.img").c_str()));
    ASSERT_EQ(0, chown(ImagePath().c_str(), 65534, 65534));
    ASSERT_EQ(0, Run({"set", "Owned", "--hex", "04"}).ExitCode);
    ASSERT_EQ(0, stat(ImagePath().c_str(), &info));
    EXPECT_EQ(65534u, info.st_uid);
    EXPECT_EQ(65534u, info.st_gid);
  }
}

struct SignalCase {
  const char* Name;
  int Signal;
  int Exit;
};

class InterruptTest : public ToolTest, public ::testing::WithParamInterface<SignalCase> {};

// SIGTERM (a kill) and SIGINT (Ctrl-C) in the middle of a long script.
TEST_P(InterruptTest, LongScript_ImageUnchangedAndExitStatusOfTheSignal) {
  const Bytes image = FormattedImage();
  std::string script;
  for (int i = 0; i < 200000; ++i) script += "get A global\n";
  script = "set A global 7 01\n" + script;
  WriteText("long.script", script);
  std::string tool = VARSTORE_TOOL_PATH;
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    const int err = open(Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    if (chdir(Dir().c_str()) != 0) _exit(127);
    execl(tool.c_str(), tool.c_str(), "run", "long.script", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  kill(child, GetParam().Signal);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(GetParam().Exit, WEXITSTATUS(status));
  const Bytes err = ReadFile("err");
  EXPECT_NE(std::string::npos, std::string(err.begin(), err.end()).find("the image was not changed"));
  EXPECT_EQ(image, ReadFile("varstore.img"));
}

// Ctrl-C (or a kill) while the run waits for another process's lock on the
// image ends it as a signal does, with the image as it was.
TEST_P(InterruptTest, WaitingForTheLock_ImageUnchangedAndExitStatusOfTheSignal) {
  const Bytes image = FormattedImage();
  const int fd = open(ImagePath().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_SH));  // a reader holds it; the writer waits
  std::string tool = VARSTORE_TOOL_PATH;
  const pid_t child = fork();
  if (child == 0) {
    const int err = open(Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    if (chdir(Dir().c_str()) != 0) _exit(127);
    execl(tool.c_str(), tool.c_str(), "--wait", "60", "set", "A", "--hex", "01", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  kill(child, GetParam().Signal);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(GetParam().Exit, WEXITSTATUS(status));
  const Bytes err = ReadFile("err");
  EXPECT_NE(std::string::npos, std::string(err.begin(), err.end()).find("the image was not changed"))
      << std::string(err.begin(), err.end());
  EXPECT_EQ(image, ReadFile("varstore.img"));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(SignalCase{"Sigterm", SIGTERM, 143}, SignalCase{"Sigint", SIGINT, 130}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.Name); });

// A command that fails on a missing image leaves no new file behind: neither
// the image nor its layout file.
TEST_F(ToolTest, FailedWriter_MissingImage_NoNewFileLeft) {
  ASSERT_EQ(0, mkdir(Path("in").c_str(), 0755));
  WriteFile("in/Fine-8be4df61-93ca-11d2-aa0d-00e098032b8c", {0x07, 0, 0, 0, 0x01});
  WriteFile("in/Odd-8be4df61-93ca-11d2-aa0d-00e098032b8c", {0x00, 0, 0, 0, 0x01});  // attributes 0
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::string Input;
    int Exit;
  };
  const Case cases[] = {
      {"ImportPartlyRefused", {"import", "in"}, "", 3},
      {"DeleteOfNothing", {"delete", "Missing"}, "", 3},
      {"StrictScript", {"run", "--strict", "-"}, "set A global 7 01\nget Missing global\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = {"--image", "new.img"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const ToolRun run = Run(args, c.Input);
    EXPECT_EQ(c.Exit, run.ExitCode) << run.Err;
    EXPECT_NE(std::string::npos, run.Err.find("the image new.img was not made")) << run.Err;
    EXPECT_EQ((std::vector<std::string>{"in"}), Listing());
  }
}

// A command that makes an image says so on standard error, naming where and
// on which layout: a mistyped --image is seen at once. Only the run that made
// it says so.
TEST_F(ToolTest, NewImage_MadeByAWriter_SaysWhereAndOnWhichLayout) {
  const ToolRun made = Run(With({"--image", "typo.img", "set", "A", "--hex", "01"}, kMovedLayout));
  ASSERT_EQ(0, made.ExitCode) << made.Err;
  for (const char* part : {"made the new image typo.img", "MainStore at 0x1000", "BackupArea at 0x20048",
                           "0x8000 bytes each", "typo.img.layout"}) {
    EXPECT_NE(std::string::npos, made.Err.find(part)) << part << "\n" << made.Err;
  }
  EXPECT_EQ("", Run({"--image", "typo.img", "set", "B", "--hex", "01"}).Err);
  EXPECT_EQ("", Run({"-q", "--image", "quiet.img", "set", "A", "--hex", "01"}).Err);
  EXPECT_TRUE(Exists("quiet.img"));
}

TEST_F(ToolTest, DryRun_WriterChangesNothing_NorMakesAnImage) {
  const ToolRun fresh = Run({"--dry-run", "--json", "set", "A", "--hex", "01"});
  EXPECT_EQ(0, fresh.ExitCode) << fresh.Err;
  EXPECT_EQ("EFI_SUCCESS", fresh.Lines().at(0)["status"].Str());
  EXPECT_TRUE(Listing().empty());
  const Bytes image = FormattedImage();
  EXPECT_EQ(0, Run({"--dry-run", "set", "A", "--hex", "01"}).ExitCode);
  EXPECT_EQ(image, ReadFile("varstore.img"));
  EXPECT_EQ(1, Run({"init"}).ExitCode);  // init makes only new images
}

}  // namespace
}  // namespace tooltest
