// export and import in the efivarfs format: one file Name-guid a variable,
// the 4 attribute bytes little-endian, then the data.
#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tool_fixture.h"

namespace tooltest {
namespace {

// Runs the tool's export and import commands as a user would and judges them by exit code, output
// and the exact bytes left in the test's directory. The first tests fix the file names and
// contents an export produces, then carry variables through export and import into a second image.
// ImportDirectoryTest lays one odd entry beside a good file for two table-driven suites: one
// expects the whole import refused with exit 1, the other a warning and exit 0. A refusal by the
// variable service itself is a third outcome, exit 3. The last test hands an export to efibootmgr
// as an independent reader.
const std::string kGlobalFile = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

TEST_F(ToolTest, Export_OneEfivarfsFilePerVariable) {
  // Neither -g nor --attrs is given, so the file checked below also pins the defaults: the global
  // GUID and attributes 7.
  ASSERT_EQ(0, Run({"set", "BootOrder", "--hex", "00000100"}).ExitCode);
  // The GUID is typed in upper case on purpose; the exported file name must carry it in lower
  // case.
  ASSERT_EQ(
      0,
      Run({"set", "Cfg", "-g", "12345678-9ABC-DEF0-0123-456789ABCDEF", "--attrs", "nv,bs", "--string", "x"}).ExitCode);
  const ToolRun run = Run({"export", "vars"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos, run.Out.find("2 variable(s) to vars")) << run.Out;
  // The whole listing is compared, so a stray extra file in the directory fails the test too.
  EXPECT_EQ((std::vector<std::string>{"BootOrder-" + kGlobalFile, "Cfg-12345678-9abc-def0-0123-456789abcdef"}),
            Listing("vars"));
  EXPECT_EQ((Bytes{0x07, 0, 0, 0, 0x00, 0x00, 0x01, 0x00}), ReadFile("vars/BootOrder-" + kGlobalFile));
  // nv is 1 and bs is 2, so the attributes are 3, stored as 03 00 00 00; the single data byte
  // follows at offset 4.
  EXPECT_EQ((Bytes{0x03, 0, 0, 0, 'x'}), ReadFile("vars/Cfg-12345678-9abc-def0-0123-456789abcdef"));
}

TEST_F(ToolTest, ImportOfAnExport_RecreatesTheVariablesInAFreshImage) {
  // The script covers a plain variable, a name with a space and a vendor GUID. 0102*100 repeats
  // the two bytes 100 times, giving 200 bytes of data.
  ASSERT_EQ(0, Run({"run", "-"},
                   "set BootOrder global 7 00000100\n"
                   "set \"Two Words\" global 3 0102*100\n"
                   "set Vendor 00112233-4455-6677-8899-aabbccddeeff 7 ff\n")
                   .ExitCode);
  ASSERT_EQ(0, Run({"export", "out"}).ExitCode);
  // fresh.img does not exist yet, so the import has to create the image as well as fill it.
  const ToolRun import = Run({"--image", "fresh.img", "--json", "import", "out"});
  ASSERT_EQ(0, import.ExitCode) << import.Err;
  const Json answer = import.Lines().at(0);
  EXPECT_EQ("import", answer["op"].Str());
  EXPECT_EQ("EFI_SUCCESS", answer["status"].Str());
  ASSERT_EQ(3u, answer["files"].Size());
  for (const Json& file : answer["files"].Items()) EXPECT_EQ("EFI_SUCCESS", file["status"].Str()) << file["file"].Str();
  const Json original = Run({"--json", "list"}).Lines().at(0);
  const Json copy = Run({"--image", "fresh.img", "--json", "list"}).Lines().at(0);
  ASSERT_EQ(3u, copy["variables"].Size());
  for (size_t i = 0; i < 3; ++i) {
    const Json& v = original["variables"][i];
    // Each original is looked up in the copy by name and GUID rather than by position, so the
    // order of the records in the new image does not matter. With the count of 3 checked above, a
    // match for each one also rules out extras.
    const Json get =
        Run({"--image", "fresh.img", "--json", "get", v["name"].Str(), "-g", v["guid"].Str()}).Lines().at(0);
    EXPECT_EQ("EFI_SUCCESS", get["status"].Str()) << v["name"].Str();
    EXPECT_EQ(v["attributes"].Num(), get["attributes"].Num()) << v["name"].Str();
    EXPECT_EQ(v["size"].Num(), get["size"].Num()) << v["name"].Str();
  }
  // The loop compares sizes but not contents, so the longest value is checked byte for byte here.
  const Json words = Run({"--image", "fresh.img", "--json", "get", "Two Words"}).Lines().at(0);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "0102";
  EXPECT_EQ(expected, words["data"].Str());
}

TEST_F(ToolTest, Import_ServiceRefusals_AreReportedPerFileAndCounted) {
  FormattedImage();  // a failed import makes no new image: this one is kept
  ASSERT_EQ(0, mkdir(Path("in").c_str(), 0755));
  WriteFile("in/Good-" + kGlobalFile, {0x07, 0, 0, 0, 0x01});
  WriteFile("in/Deleted-" + kGlobalFile, {0x07, 0, 0, 0});  // no data: a delete of nothing
  const ToolRun run = Run({"--json", "import", "in"});
  EXPECT_EQ(3, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find("1 of 2 imported, 1 failed: EFI_NOT_FOUND")) << run.Err;
  const Json answer = run.Lines().at(0);
  EXPECT_EQ(1u, answer["imported"].Num());
  EXPECT_EQ(1u, answer["failed"].Num());
  EXPECT_EQ("EFI_NOT_FOUND", answer["status"].Str());  // the first refusal
  ASSERT_EQ(2u, answer["files"].Size());
  EXPECT_EQ("Deleted-" + kGlobalFile, answer["files"][0]["file"].Str());  // sorted by file name
  EXPECT_EQ("EFI_NOT_FOUND", answer["files"][0]["status"].Str());
  EXPECT_EQ("EFI_SUCCESS", answer["files"][1]["status"].Str());
  EXPECT_EQ("01", Run({"--json", "get", "Good"}).Lines().at(0)["data"].Str());
}

// One row of the tables below. File is the entry's name inside the directory, and the name subdir
// makes it a directory, in which case Content is not used. Message is a fragment expected on
// standard error.
struct BadDirectory {
  const char* Name;
  std::string File;
  Bytes Content;
  const char* Message;
};
// Test names and failure messages show the case by its name.
inline void PrintTo(const BadDirectory& c, std::ostream* os) { *os << c.Name; }

class ImportDirectoryTest : public ToolTest, public ::testing::WithParamInterface<BadDirectory> {
 protected:
  // Directory `in`: a good variable file, and beside it the entry the case names.
  void MakeDirectoryWith(const BadDirectory& c) {
    // A failed ASSERT returns from this helper only, not from the test, which is why callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(0, mkdir(Path("in").c_str(), 0755));
    // Aaa sorts ahead of the other entries in the tables. An import that stored files as it went
    // would already have written this one on reaching a damaged file, and the image comparison
    // would show it.
    WriteFile("in/Aaa-" + kGlobalFile, {0x07, 0, 0, 0, 0x01});
    if (c.File == "subdir") {
      ASSERT_EQ(0, mkdir(Path("in/subdir").c_str(), 0755));
    } else {
      WriteFile("in/" + c.File, c.Content);
    }
  }
};

// An empty subclass gives the suite a name of its own, so its table feeds only the tests that
// expect a refusal.
class BadImportTest : public ImportDirectoryTest {};

TEST_P(BadImportTest, Refused_NamingTheFile_NothingImported) {
  const BadDirectory& c = GetParam();
  ASSERT_EQ(0, Run({"set", "Keep", "--hex", "01"}).ExitCode);
  // Taken after Keep is stored and before the import, so any difference later comes from the
  // import alone.
  const Bytes before = ReadFile("varstore.img");
  ASSERT_NO_FATAL_FAILURE(MakeDirectoryWith(c));
  const ToolRun run = Run({"import", "in"});
  EXPECT_EQ(1, run.ExitCode);
  EXPECT_NE(std::string::npos, run.Err.find(c.File)) << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find(c.Message)) << run.Err;
  EXPECT_EQ(before, ReadFile("varstore.img"));
}

// A variable's file that is too short to hold its attributes is damaged:
// the whole import is refused.
INSTANTIATE_TEST_SUITE_P(Table, BadImportTest,
                         ::testing::Values(BadDirectory{
                             "TooShort", "Short-" + kGlobalFile, {7, 0, 0}, "is 3 bytes long"}),
                         [](const ::testing::TestParamInfo<BadDirectory>& info) { return info.param.Name; });

class SkippedImportTest : public ImportDirectoryTest {};

// An entry that is no variable's file (a README beside the files, a
// directory, a name that is not Name-guid) is passed over with a warning
// that names it; the variable files beside it are imported.
TEST_P(SkippedImportTest, Skipped_WithAWarningNamingTheFile_TheRestImported) {
  const BadDirectory& c = GetParam();
  ASSERT_EQ(0, Run({"set", "Keep", "--hex", "01"}).ExitCode);
  ASSERT_NO_FATAL_FAILURE(MakeDirectoryWith(c));
  const ToolRun run = Run({"--json", "import", "in"});
  EXPECT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find("warning: import: skipped in/" + c.File)) << run.Err;
  EXPECT_NE(std::string::npos, run.Err.find(c.Message)) << run.Err;
  const Json answer = run.Lines().at(0);
  EXPECT_EQ(1u, answer["imported"].Num());
  ASSERT_EQ(1u, answer["skipped"].Size());
  // (JSON shows a name that is not UTF-8 with replacement characters.)
  const std::string shown = answer["skipped"][0]["file"].Str();
  // Without this check a shorter name would wrap the unsigned subtraction below, and substr would
  // throw instead of failing cleanly.
  ASSERT_GE(shown.size(), 6u);
  // Only the last six characters are compared, since replacement characters can alter the front of
  // the name. For NotUtf8 both sides end in 032b8c; README and subdir are exactly six long and so
  // are compared whole.
  EXPECT_EQ(c.File.substr(c.File.size() - 6), shown.substr(shown.size() - 6));
  EXPECT_EQ("01", Run({"--json", "get", "Aaa"}).Lines().at(0)["data"].Str());
  // Import adds to what the image holds; a variable with no file in the directory stays.
  EXPECT_EQ("01", Run({"--json", "get", "Keep"}).Lines().at(0)["data"].Str());
}

// Each row breaks one thing: BadGuid ends in zz, which is not hexadecimal, NoDash lacks only the
// separator, and NotUtf8 has a proper GUID behind a bad name.
INSTANTIATE_TEST_SUITE_P(
    Table, SkippedImportTest,
    ::testing::Values(
        BadDirectory{"NoGuid", "README", {'h', 'i'}, "is not named Name-guid"},
        BadDirectory{"ReadmeTxt", "README.txt", {'h', 'i'}, "is not named Name-guid"},
        BadDirectory{"BadGuid", "Name-8be4df61-93ca-11d2-aa0d-00e098032bzz", {7, 0, 0, 0}, "is not named Name-guid"},
        BadDirectory{"NoDash", "Name8be4df61-93ca-11d2-aa0d-00e098032b8c", {7, 0, 0, 0}, "is not named Name-guid"},
        BadDirectory{"NotUtf8", "\xFF\xFE-" + kGlobalFile, {7, 0, 0, 0}, "not valid UTF-8"},
        BadDirectory{"Directory", "subdir", {}, "is not a regular file"}),
    [](const ::testing::TestParamInfo<BadDirectory>& info) { return info.param.Name; });

TEST_F(ToolTest, Export_IntoAFile_RefusedBeforeThePowerOn) {
  WriteText("taken", "a file");
  ASSERT_EQ(0, Run({"set", "A", "--hex", "01"}).ExitCode);
  const Bytes before = ReadFile("varstore.img");
  const ToolRun run = Run({"export", "taken"});
  EXPECT_EQ(1, run.ExitCode);
  EXPECT_NE(std::string::npos, run.Err.find("taken is not a directory")) << run.Err;
  EXPECT_EQ(before, ReadFile("varstore.img"));
  // The file standing in the way must keep its contents, not be replaced by a directory.
  EXPECT_EQ(TextBytes("a file"), ReadFile("taken"));
}

}  // namespace
}  // namespace tooltest

namespace tooltest {
namespace {

// The demo's boot option is a real load option: efibootmgr, pointed at an
// export of the demo's image, decodes its description and its file path.
TEST_F(ToolTest, Demo_BootOptionIsALoadOptionEfibootmgrDecodes) {
  if (access("/usr/bin/efibootmgr", X_OK) != 0) GTEST_SKIP() << "efibootmgr is not installed";
  const ToolRun demo = Run({"run", VARSTORE_DEMO_SCRIPT});
  ASSERT_EQ(0, demo.ExitCode) << demo.Err;
  const ToolRun exported = Run({"export", "vars"});
  ASSERT_EQ(0, exported.ExitCode) << exported.Err;
  // Standard error is merged into the pipe, so efibootmgr's own complaints appear in the failure
  // messages below.
  const std::string command = "EFIVARFS_PATH='" + Path("vars") + "/' /usr/bin/efibootmgr -v 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string out;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  // pclose returns the wait status, so 0 means that efibootmgr exited normally with status 0.
  EXPECT_EQ(0, pclose(pipe)) << out;
  EXPECT_NE(std::string::npos, out.find("BootOrder: 0001")) << out;
  // The asterisk is efibootmgr's mark for an active entry, so this checks the option's attributes
  // as well as its description and path.
  EXPECT_NE(std::string::npos, out.find("Boot0001* Demo\tFile(\\EFI\\BOOT\\BOOTX64.EFI)")) << out;
}

}  // namespace
}  // namespace tooltest
