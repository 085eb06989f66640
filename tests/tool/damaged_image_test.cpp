// An image whose start-up would lose variables (a damaged MainStore header
// formats it, a restore from an older BackupArea copy drops what came after,
// a reset trigger wipes it): no command writes that loss back unless told
// to, the refusal names the damage and its place, and salvage brings back the
// records that still stand, in each export format, for a new image.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <map>

#include "tool_fixture.h"

namespace tooltest {
namespace {

struct Damage {
  const char* Name;
  // Makes varstore.img the damaged image (the test's directory is empty).
  std::function<void(ToolTest&)> Make;
  // What the refusal must say: the damage, its place, the loss.
  std::vector<std::string> Said;
};
// Test names and failure messages show the case by its name.
inline void PrintTo(const Damage& c, std::ostream* os) { *os << c.Name; }

class DamagedImageTest : public ToolTest, public ::testing::WithParamInterface<Damage> {
 public:
  // Three variables written by the tool, then MainStore's header bytes at
  // `offset` replaced: BackupArea is the empty copy of a new image.
  void ThreeVariablesHeaderBytes(size_t offset, const Bytes& bytes) {
    for (const char* name : {"A", "B", "C"}) ASSERT_EQ(0, Run({"set", name, "--hex", "0102"}).ExitCode);
    Bytes image = ReadFile("varstore.img");
    std::copy(bytes.begin(), bytes.end(), image.begin() + kMainOffset + offset);
    WriteFile("varstore.img", image);
  }
  // A's old value in a BackupArea copy (as a reclaim leaves it), A's new value
  // and B in MainStore behind a damaged header: the start-up rebuilds MainStore
  // from that copy, taking A back and dropping B.
  void OlderBackupCopy() {
    ASSERT_EQ(0, Run({"set", "A", "--hex", "01"}).ExitCode);
    const Bytes old = ReadFile("varstore.img");
    ASSERT_EQ(0, Run({"set", "A", "--hex", "02"}).ExitCode);
    ASSERT_EQ(0, Run({"set", "B", "--hex", "03"}).ExitCode);
    Bytes image = ReadFile("varstore.img");
    std::copy(old.begin() + kMainOffset, old.begin() + kMainOffset + kAreaLength, image.begin() + kBackupOffset);
    image[kMainOffset] = 0;  // the signature's first byte
    WriteFile("varstore.img", image);
  }
  // A trigger record that asks the next start-up to wipe the store.
  void ResetTrigger() {
    ASSERT_EQ(0, Run({"run", "-"}, "set Keep global 7 01\nset ResetNVRam reset-trigger 7 00\n").ExitCode);
  }
};

// Each command that writes, as a user would ask it. mount needs FUSE, which
// it asks for before the image is touched.
std::vector<std::pair<std::vector<std::string>, std::string>> Writers(bool fuse) {
  std::vector<std::pair<std::vector<std::string>, std::string>> writers = {
      {{"set", "D", "--hex", "01"}, ""},     {{"delete", "A"}, ""}, {{"import", "in"}, ""},
      {{"run", "-"}, "set D global 7 01\n"}, {{"repair"}, ""},
  };
  if (fuse) writers.push_back({{"mount", "varstore.img", "mnt"}, ""});
  return writers;
}

TEST_P(DamagedImageTest, Writers_RefuseNamingTheDamage_ForceWrites) {
  GetParam().Make(*this);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(0, mkdir(Path("in").c_str(), 0755));
  ASSERT_EQ(0, mkdir(Path("mnt").c_str(), 0755));
  WriteFile("in/D-" + std::string("8be4df61-93ca-11d2-aa0d-00e098032b8c"), {0x07, 0, 0, 0, 0x01});
  const Bytes damaged = ReadFile("varstore.img");
  for (const auto& [args, input] : Writers(access("/dev/fuse", R_OK | W_OK) == 0)) {
    SCOPED_TRACE(args[0]);
    const ToolRun run = Run(args, input);
    // A mount that was not refused serves on: it is taken down again.
    if (args[0] == "mount" && run.ExitCode != 4)
      EXPECT_EQ(0, std::system(("fusermount3 -u -z " + Path("mnt")).c_str()));
    EXPECT_EQ(4, run.ExitCode) << run.Err;
    EXPECT_EQ(damaged, ReadFile("varstore.img"));
    EXPECT_EQ("", run.Out);
    for (const std::string& part : GetParam().Said) EXPECT_NE(std::string::npos, run.Err.find(part)) << run.Err;
    for (const char* part : {"refused to write", "varstore salvage", "--force", "left as it was"}) {
      EXPECT_NE(std::string::npos, run.Err.find(part)) << part << "\n" << run.Err;
    }
  }
  // Under --json the refusal is an error object too.
  const ToolRun json = Run({"--json", "set", "D", "--hex", "01"});
  EXPECT_EQ(4, json.ExitCode);
  ASSERT_EQ(1u, json.Lines().size()) << json.Out;
  EXPECT_EQ(4u, json.Lines()[0]["exit"].Num());
  EXPECT_NE(std::string::npos, json.Lines()[0]["error"].Str().find(GetParam().Said.at(0)));
  // A look points to salvage, not to the repair that would write the loss.
  const ToolRun look = Run({"list"});
  EXPECT_EQ(0, look.ExitCode);
  EXPECT_NE(std::string::npos, look.Err.find("varstore salvage")) << look.Err;
  EXPECT_EQ(std::string::npos, look.Err.find("repair writes")) << look.Err;
  EXPECT_NE(std::string::npos, Run({"check"}).Out.find("varstore salvage"));
  EXPECT_EQ(damaged, ReadFile("varstore.img"));

  // Told to, the command writes what the start-up made, and its own change.
  const ToolRun forced = Run({"set", "D", "--hex", "01", "--force"});
  EXPECT_EQ(0, forced.ExitCode) << forced.Err;
  EXPECT_NE(damaged, ReadFile("varstore.img"));
  EXPECT_EQ("01", Run({"--json", "get", "D"}).Lines().at(0)["data"].Str());
  const Bytes kept = ReadFile("varstore.img");
  EXPECT_EQ(0, Run({"set", "E", "--hex", "01"}).ExitCode);  // nothing more to lose
  EXPECT_NE(kept, ReadFile("varstore.img"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedImageTest,
    ::testing::Values(
        Damage{"SignatureZeroed",
               [](ToolTest& t) {
                 static_cast<DamagedImageTest&>(t).ThreeVariablesHeaderBytes(0, {0, 0, 0, 0});
               },
               {"MainStore's header is damaged at image 0x00048", "Signature reads 0x00000000",
                "lost 3 of the 3 variable(s)", "\"A\", \"B\", \"C\""}},
        Damage{"OneStateByte",
               [](ToolTest& t) { static_cast<DamagedImageTest&>(t).ThreeVariablesHeaderBytes(9, {0x01}); },
               {"MainStore's header is damaged at image 0x00051", "State reads 0x01, not 0xFE",
                "lost 3 of the 3 variable(s)", "BackupArea's copy, which held no variable"}},
        Damage{"RestoreOfAnOlderCopy",
               [](ToolTest& t) { static_cast<DamagedImageTest&>(t).OlderBackupCopy(); },
               {"MainStore's header is damaged at image 0x00048", "lost 1 of the 2 variable(s)", "(\"B\")",
                "gave 1 variable(s) the value of another of their copies", "(\"A\")", "which held 1 variable(s)"}},
        Damage{"ResetTrigger",
               [](ToolTest& t) { static_cast<DamagedImageTest&>(t).ResetTrigger(); },
               {"\"ResetNVRam\" trigger record", "lost 2 of the 2 variable(s)", "the trigger wipes both areas"}}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.Name); });

// salvage over a damaged header, in each format, and import into a new image:
// the variables come back with their attributes and their current values.
TEST_F(ToolTest, Salvage_DamagedHeader_EachFormatImportsIntoANewImage) {
  ASSERT_EQ(0, Run({"set", "Boot0001", "--hex", "0a0b0c"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Boot0001", "--hex", "0d0e"}).ExitCode);  // a retired copy before the current one
  ASSERT_EQ(0, Run({"set", "Grün", "-g", "12345678-1234-1234-1234-123456789abc", "--string", "text"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Hidden", "--attrs", "nv,bs", "--hex", "00*300"}).ExitCode);
  const std::vector<Json> listed = Run({"--json", "list"}).Lines();
  const Json& variables = listed.at(0)["variables"];
  ASSERT_EQ(3u, variables.Size());
  Bytes image = ReadFile("varstore.img");
  image[kMainOffset + 8] = 0;  // Format
  WriteFile("varstore.img", image);
  const std::map<std::string, std::vector<std::string>> formats = {
      {"efivarfs", {"salvage", "out"}},
      {"dmpstore", {"salvage", "--format", "dmpstore", "out.dmp"}},
      {"json", {"salvage", "--format", "json", "out.json"}},
  };
  for (const auto& [format, args] : formats) {
    SCOPED_TRACE(format);
    const ToolRun salvage = Run(args);
    ASSERT_EQ(0, salvage.ExitCode) << salvage.Err;
    EXPECT_EQ(image, ReadFile("varstore.img"));  // salvage only reads
    EXPECT_NE(std::string::npos, salvage.Out.find("3 variable(s) to " + args.back())) << salvage.Out;
    const std::string fresh = "fresh-" + format + ".img";
    const ToolRun import = Run({"--image", fresh, "import", args.back()});
    ASSERT_EQ(0, import.ExitCode) << import.Err;
    const std::vector<Json> back = Run({"--image", fresh, "--json", "list"}).Lines();
    ASSERT_EQ(variables.Size(), back.at(0)["variables"].Size());
    for (const Json& v : variables.Items()) {
      const Json got = Run({"--image", fresh, "--json", "get", v["name"].Str(), "-g", v["guid"].Str()}).Lines().at(0);
      EXPECT_EQ("EFI_SUCCESS", got["status"].Str()) << v["name"].Str();
      EXPECT_EQ(v["attributes"].Num(), got["attributes"].Num()) << v["name"].Str();
      EXPECT_EQ(v["size"].Num(), got["size"].Num()) << v["name"].Str();
    }
    EXPECT_EQ("0d0e", Run({"--image", fresh, "--json", "get", "Boot0001"}).Lines().at(0)["data"].Str());
    EXPECT_EQ(std::string(600, '0'), Run({"--image", fresh, "--json", "get", "Hidden"}).Lines().at(0)["data"].Str());
  }
}

// salvage --json names where each record lay, and says where the walk ended.
TEST_F(ToolTest, Salvage_Json_EachVariableWithItsPlaceInTheImage) {
  ASSERT_EQ(0, Run({"set", "A", "--hex", "01"}).ExitCode);
  Bytes image = ReadFile("varstore.img");
  image[kMainOffset] = 0;
  WriteFile("varstore.img", image);
  const ToolRun run = Run({"--json", "salvage", "--format", "json", "a.json"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  const Json answer = run.Lines().at(0);
  EXPECT_EQ("salvage", answer["op"].Str());
  EXPECT_EQ("damaged", answer["header"].Str());
  EXPECT_EQ(1u, answer["salvaged"].Num());
  ASSERT_EQ(1u, answer["files"].Size());
  EXPECT_EQ("A", answer["files"][0]["name"].Str());
  EXPECT_EQ(16u, answer["files"][0]["offset"].Num());  // the first record, behind the header
  EXPECT_EQ(kMainOffset + 16, answer["files"][0]["image_offset"].Num());
  EXPECT_EQ("erased", answer["walk_end"].Str());
  // The image itself is never the output.
  const ToolRun over = Run({"salvage", "--format", "json", "varstore.img"});
  EXPECT_EQ(2, over.ExitCode);
  EXPECT_EQ(image, ReadFile("varstore.img"));
}

// A reset trigger is a request to wipe, not a variable to keep: salvage
// leaves it out, so the new image keeps what was salvaged.
TEST_F(ToolTest, Salvage_ResetTrigger_LeftOut_TheNewImageIsNotWiped) {
  ASSERT_EQ(0, Run({"run", "-"}, "set Keep global 7 01\nset ResetNVRam reset-trigger 7 00\n").ExitCode);
  const ToolRun salvage = Run({"--json", "salvage", "--format", "json", "kept.json"});
  ASSERT_EQ(0, salvage.ExitCode) << salvage.Err;
  EXPECT_EQ(1u, salvage.Lines().at(0)["salvaged"].Num());
  EXPECT_EQ(1u, salvage.Lines().at(0)["skipped"].Num());
  ASSERT_EQ(0, Run({"--image", "new.img", "import", "kept.json"}).ExitCode);
  ASSERT_EQ(0, Run({"--image", "new.img", "set", "Later", "--hex", "02"}).ExitCode);  // a second start-up
  EXPECT_EQ("01", Run({"--image", "new.img", "--json", "get", "Keep"}).Lines().at(0)["data"].Str());
}

}  // namespace
}  // namespace tooltest
