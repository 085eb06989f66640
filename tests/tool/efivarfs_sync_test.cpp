// import and export between an image and an efivarfs directory the way a
// user keeps one beside a machine: import never follows a symbolic link,
// refuses the attribute words the driver would refuse (saying which), says
// when a variable it sets is volatile, and with --sync deletes what the
// directory no longer holds; export touches only Name-guid files, tells of
// stale ones and with --clean removes them; the counts are what happened.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tool_fixture.h"

namespace tooltest {
namespace {

const std::string kGuidFile = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

std::string VarFile(const std::string& name) { return name + "-" + kGuidFile; }

TEST_F(ToolTest, Import_SymbolicLink_NeverFollowed) {
  ASSERT_EQ(0, mkdir(Path("in").c_str(), 0755));
  WriteText("secret", "root:x:0:0:root:/root:/bin/bash\n");  // what the link points at
  ASSERT_EQ(0, symlink(Path("secret").c_str(), Path("in/" + VarFile("Passwd")).c_str()));
  WriteFile("in/" + VarFile("Real"), {0x07, 0, 0, 0, 0x2a});
  const ToolRun run = Run({"--json", "import", "in"});
  EXPECT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find("skipped in/" + VarFile("Passwd") + ": it is a symbolic link")) << run.Err;
  EXPECT_EQ(1u, run.Lines().at(0)["imported"].Num());
  EXPECT_EQ(3, Run({"get", "Passwd"}).ExitCode);  // nothing was made of the link's target
  EXPECT_EQ("2a", Run({"--json", "get", "Real"}).Lines().at(0)["data"].Str());
}

struct AttributeCase {
  const char* Name;
  uint32_t Attributes;
  const char* Status;
  const char* Why;
};

class RefusedAttributesTest : public ToolTest, public ::testing::WithParamInterface<AttributeCase> {};

// A file whose attribute word the driver would not store as a value is not
// imported, and the message says what is wrong with it; attributes 0 (which
// SetVariable takes as a delete) once were reported as imported and vanished.
TEST_P(RefusedAttributesTest, NotImported_TheReasonSaid_NothingStored) {
  const AttributeCase& c = GetParam();
  FormattedImage();  // a failed import makes no new image: this one is kept
  ASSERT_EQ(0, mkdir(Path("in").c_str(), 0755));
  const uint32_t a = c.Attributes;
  WriteFile("in/" + VarFile("Odd"), {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                                     static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 24), 0x01, 0x02});
  WriteFile("in/" + VarFile("Fine"), {0x07, 0, 0, 0, 0x01});
  const ToolRun run = Run({"--json", "import", "in"});
  EXPECT_EQ(3, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find("1 of 2 imported, 1 failed: " + std::string(c.Status))) << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find(c.Why)) << run.Err;
  const Json answer = run.Lines().at(0);
  EXPECT_EQ(1u, answer["imported"].Num());
  EXPECT_EQ(1u, answer["failed"].Num());
  const Json& odd = answer["files"][1];
  ASSERT_EQ(VarFile("Odd"), odd["file"].Str());
  EXPECT_EQ(c.Status, odd["status"].Str());
  EXPECT_NE(std::string::npos, odd["refused"].Str().find(c.Why)) << odd["refused"].Str();
  EXPECT_EQ(3, Run({"get", "Odd"}).ExitCode);
  EXPECT_EQ(0, Run({"get", "Fine"}).ExitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedAttributesTest,
    ::testing::Values(AttributeCase{"Zero", 0, "EFI_INVALID_PARAMETER", "attributes 0 delete the variable"},
                      AttributeCase{"UnknownBit", 0x107, "EFI_INVALID_PARAMETER", "attribute bits 0x100"},
                      AttributeCase{"Authenticated", 0x27, "EFI_UNSUPPORTED", "authenticated writes (at)"},
                      AttributeCase{"RuntimeWithoutBootService", 0x5, "EFI_INVALID_PARAMETER", "rt) without"}),
    [](const ::testing::TestParamInfo<AttributeCase>& info) { return std::string(info.param.Name); });

TEST_F(ToolTest, Import_VolatileFile_SaidToBeGoneAtTheNextPowerOn) {
  ASSERT_EQ(0, mkdir(Path("in").c_str(), 0755));
  WriteFile("in/" + VarFile("Session"), {0x06, 0, 0, 0, 0x01});  // bs,rt
  const ToolRun run = Run({"import", "in"});
  EXPECT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos, run.Out.find("volatile, gone at the next power-on")) << run.Out;
  EXPECT_NE(std::string::npos, run.Err.find("1 volatile variable(s)")) << run.Err;
  const Json answer = Run({"--json", "import", "in"}).Lines().at(0);
  EXPECT_TRUE(answer["files"][0]["volatile"].Bool());
  EXPECT_EQ(1u, answer["volatile"].Num());
  EXPECT_EQ(3, Run({"get", "Session"}).ExitCode);  // the next power-on has no such variable
}

// A file of the forwarded vendor goes to the forwarding provider, which keeps
// it for this power-on only: it never reaches the image, and import says so
// as it does of a volatile file (it once counted it imported and said nothing).
TEST_F(ToolTest, Import_ForwardedVendorFile_SaidToBeGoneAtTheNextPowerOn) {
  ASSERT_EQ(0, mkdir(Path("in").c_str(), 0755));
  WriteFile("in/Handed-f68da75e-1b55-4e70-b41b-a7b7a5b758ea", {0x07, 0, 0, 0, 0x01});
  WriteFile("in/" + VarFile("Stored"), {0x07, 0, 0, 0, 0x02});
  const ToolRun run = Run({"import", "in"});
  EXPECT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos, run.Out.find("forwarded vendor's, gone at the next power-on")) << run.Out;
  EXPECT_NE(std::string::npos, run.Err.find("1 variable(s) of the forwarded vendor")) << run.Err;
  const Json answer = Run({"--json", "import", "in"}).Lines().at(0);
  EXPECT_TRUE(answer["files"][0]["forwarded"].Bool());
  EXPECT_FALSE(answer["files"][1].Has("forwarded"));
  EXPECT_EQ(1u, answer["forwarded"].Num());
  EXPECT_EQ(3, Run({"get", "Handed", "-g", "forwarded"}).ExitCode);  // the next power-on has no such variable
  EXPECT_EQ(0, Run({"get", "Stored"}).ExitCode);
}

// efibootmgr -B deletes Boot0002's file on the machine; an import of that
// directory brings it back, an import with --sync deletes it. An entry named
// for a variable that import passes over (a link) keeps its variable.
TEST_F(ToolTest, Import_Sync_DeletesWhatTheDirectoryNoLongerHolds) {
  ASSERT_EQ(0, Run({"run", "-"},
                   "set Boot0001 global 7 01\nset Boot0002 global 7 02\nset Linked global 7 03\n"
                   "set Volatile global 6 04\n")
                   .ExitCode);
  ASSERT_EQ(0, Run({"export", "vars"}).ExitCode);
  ASSERT_EQ(0, unlink(Path("vars/" + VarFile("Boot0002")).c_str()));
  ASSERT_EQ(0, unlink(Path("vars/" + VarFile("Linked")).c_str()));
  WriteFile("elsewhere", {0x07, 0, 0, 0, 0x03});
  ASSERT_EQ(0, symlink(Path("elsewhere").c_str(), Path("vars/" + VarFile("Linked")).c_str()));
  WriteFile("vars/" + VarFile("Boot0001"), {0x07, 0, 0, 0, 0x11});

  ASSERT_EQ(0, Run({"import", "vars"}).ExitCode);
  EXPECT_EQ(0, Run({"get", "Boot0002"}).ExitCode) << "without --sync import only adds";

  const ToolRun sync = Run({"--json", "import", "vars", "--sync"});
  ASSERT_EQ(0, sync.ExitCode) << sync.Err;
  const Json answer = sync.Lines().at(0);
  ASSERT_EQ(1u, answer["deleted"].Size());
  EXPECT_EQ("Boot0002", answer["deleted"][0]["name"].Str());
  EXPECT_EQ("EFI_SUCCESS", answer["deleted"][0]["status"].Str());
  EXPECT_EQ(3, Run({"get", "Boot0002"}).ExitCode);
  EXPECT_EQ("11", Run({"--json", "get", "Boot0001"}).Lines().at(0)["data"].Str());
  EXPECT_EQ("03", Run({"--json", "get", "Linked"}).Lines().at(0)["data"].Str());
  const ToolRun text = Run({"import", "vars", "--sync"});
  EXPECT_NE(std::string::npos,
            text.Out.find("1 of 1 file(s) imported from vars, 1 entries skipped, 0 deleted (--sync)"))
      << text.Out;
}

TEST_F(ToolTest, Export_NonEmptyDirectory_OnlyVariableFilesReplaced_CleanRemovesStaleOnes) {
  ASSERT_EQ(0, Run({"run", "-"}, "set Keep global 7 01\nset \"a/b\" global 7 02\n").ExitCode);
  ASSERT_EQ(0, mkdir(Path("out").c_str(), 0755));
  WriteText("out/notes.txt", "mine");
  WriteFile("out/" + VarFile("Stale"), {0x07, 0, 0, 0, 0x09});
  // A link where a variable's file goes: the link is replaced, its target
  // left alone.
  WriteText("target", "not a variable");
  ASSERT_EQ(0, symlink(Path("target").c_str(), Path("out/" + VarFile("Keep")).c_str()));

  const ToolRun run = Run({"export", "out"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos,
            run.Out.find("1 variable(s) to out, 1 skipped; 1 stale file(s) left (export --clean removes them)"))
      << run.Out;
  EXPECT_NE(std::string::npos, run.Err.find("warning: export: 1 Name-guid file(s) of out")) << run.Err;
  EXPECT_EQ(TextBytes("mine"), ReadFile("out/notes.txt"));
  EXPECT_EQ(TextBytes("not a variable"), ReadFile("target"));
  struct stat info;
  ASSERT_EQ(0, lstat(Path("out/" + VarFile("Keep")).c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ((Bytes{0x07, 0, 0, 0, 0x01}), ReadFile("out/" + VarFile("Keep")));
  EXPECT_TRUE(Exists("out/" + VarFile("Stale")));

  const ToolRun clean = Run({"--json", "export", "out", "--clean"});
  ASSERT_EQ(0, clean.ExitCode) << clean.Err;
  const Json answer = clean.Lines().at(0);
  EXPECT_EQ(1u, answer["exported"].Num());
  EXPECT_EQ(1u, answer["skipped"].Num());
  ASSERT_EQ(1u, answer["stale"].Size());
  EXPECT_EQ(VarFile("Stale"), answer["stale"][0]["file"].Str());
  EXPECT_TRUE(answer["stale"][0]["removed"].Bool());
  EXPECT_EQ((std::vector<std::string>{VarFile("Keep"), "notes.txt"}), Listing("out"));

  // --clean belongs to a directory export.
  const ToolRun wrong = Run({"export", "--format", "json", "all.json", "--clean"});
  EXPECT_EQ(2, wrong.ExitCode);
  EXPECT_NE(std::string::npos, wrong.Err.find("--clean")) << wrong.Err;
  EXPECT_FALSE(Exists("all.json"));
}

// The image kept in the export directory under a Name-guid name (its own
// variable's, or a stale one's): export neither writes over it nor, with
// --clean, removes it.
TEST_F(ToolTest, Export_ImageInsideTheDirectory_NeverWrittenNorRemoved) {
  ASSERT_EQ(0, mkdir(Path("vars").c_str(), 0755));
  for (const char* name : {"BootOrder", "Gone"}) {
    const std::string image = "vars/" + VarFile(name);
    ASSERT_EQ(0, Run({"--image", image, "init"}).ExitCode);
    ASSERT_EQ(0, Run({"--image", image, "set", "BootOrder", "--hex", "0100"}).ExitCode);
    const Bytes before = ReadFile(image);
    const ToolRun run = Run({"--image", image, "--json", "export", "vars", "--clean"});
    EXPECT_EQ(0, run.ExitCode) << run.Err;
    EXPECT_EQ(before, ReadFile(image)) << name;
    const Json answer = run.Lines().at(0);
    EXPECT_EQ(0u, answer["stale"].Size()) << name;
    ASSERT_EQ(0, unlink(Path(image).c_str()));
    ASSERT_EQ(0, unlink(Path(image + ".layout").c_str()));
    unlink(Path("vars/" + VarFile("BootOrder")).c_str());  // the export of the second round
  }
}

}  // namespace
}  // namespace tooltest
