// What the tool says when something is refused or unusual: the reason, in
// words a user can act on, rather than a bare status; and notes that name only
// what happened.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <sstream>

#include "tool_fixture.h"

namespace tooltest {
namespace {

// Each refusal of SetVariable with EFI_INVALID_PARAMETER names its cause,
// on standard error and as "why" in JSON.
TEST_F(ToolTest, Set_InvalidParameter_SaysWhich) {
  struct Case {
    const char* What;
    bool NoVolume;  // the image holds no firmware volume header
    std::vector<std::string> Args;
    const char* Why;
  };
  const Case cases[] = {
      {"over the size limit",
       false,
       {"set", "A", "--hex", "00*2100"},
       "the name (4 bytes as UTF-16 with its 0) and the data (2100 bytes) come to 2104 bytes, over the 2016 bytes a "
       "variable may hold, name and data together; with this name the data may have at most 2012 bytes"},
      {"runtime without boot-service access",
       false,
       {"set", "A", "--attrs", "rt", "--hex", "01"},
       "runtime access (rt) needs boot-service access too"},
      {"an empty name", false, {"set", "", "--hex", "01"}, "a variable's name may not be empty"},
      {"no firmware volume",
       true,
       {"set", "A", "--hex", "01"},
       "no firmware volume header holds MainStore (image 0x48)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.NoVolume) {
      WriteFile("varstore.img", Bytes(kImageSize, 0));
    } else {
      FormattedImage();
    }
    const Bytes image = ReadFile("varstore.img");
    const ToolRun text = Run(c.Args);
    EXPECT_EQ(3, text.ExitCode);
    EXPECT_NE(std::string::npos, text.Err.find("EFI_INVALID_PARAMETER: " + std::string(c.Why))) << text.Err;
    std::vector<std::string> json = {"--json"};
    json.insert(json.end(), c.Args.begin(), c.Args.end());
    const ToolRun answer = Run(json);
    ASSERT_EQ(1u, answer.Lines().size()) << answer.Out;
    EXPECT_NE(std::string::npos, answer.Lines()[0]["why"].Str().find(c.Why)) << answer.Out;
    EXPECT_EQ(image, ReadFile("varstore.img"));
  }
}

// info says the limit counts the name, and the data it leaves for a name is
// what SetVariable takes: one byte more is refused.
TEST_F(ToolTest, Info_TheLargestDataForAName_IsWhatSetTakes) {
  FormattedImage();
  const ToolRun info = Run({"info"});
  ASSERT_EQ(0, info.ExitCode) << info.Err;
  std::smatch m;
  const std::regex rule("a name of N characters takes 2N\\+2 bytes and leaves ([0-9]+)-2N bytes of data");
  ASSERT_TRUE(std::regex_search(info.Out, m, rule)) << info.Out;
  const size_t forName = std::stoul(m[1]) - 2 * std::string("Boot0001").size();
  EXPECT_NE(std::string::npos, info.Out.find("(Boot0001: " + std::to_string(forName) + ")")) << info.Out;
  EXPECT_EQ(3, Run({"set", "Boot0001", "--hex", "00*" + std::to_string(forName + 1)}).ExitCode);
  EXPECT_EQ(0, Run({"set", "Boot0001", "--hex", "00*" + std::to_string(forName)}).ExitCode);
}

// The notes of a run that leaves the image as it was name what changed the
// flash: the start-up, the command, or both.
TEST_F(ToolTest, LeftAsItWas_TheNoteNamesWhatChangedTheFlash) {
  struct Case {
    const char* What;
    bool Blank;  // the start-up formats the areas
    std::vector<std::string> Args;
    const char* Note;  // "" for none
  };
  const Case cases[] = {
      {"a healthy image, a write", false, {"--dry-run", "set", "A", "--hex", "01"}, "the command changed the flash"},
      {"a healthy image, no change", false, {"--dry-run", "delete", "Missing"}, ""},
      {"a blank image, a write",
       true,
       {"--dry-run", "set", "A", "--hex", "01"},
       "the start-up and the command changed the flash"},
      {"a blank image, nothing written", true, {"--dry-run", "delete", "Missing"}, "the start-up changed the flash"},
      {"a blank image, a look", true, {"list"}, "the start-up changed the flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Blank) {
      BlankImage();
    } else {
      FormattedImage();
    }
    const Bytes image = ReadFile("varstore.img");
    const ToolRun run = Run(c.Args);
    EXPECT_NE(2, run.ExitCode) << run.Err;
    const std::string note = c.Note;
    if (note.empty()) {
      EXPECT_EQ(std::string::npos, run.Err.find("changed the flash")) << run.Err;
    } else {
      EXPECT_NE(std::string::npos, run.Err.find("varstore: note: " + note + ";")) << run.Err;
    }
    EXPECT_EQ(image, ReadFile("varstore.img"));
  }
}

// detect's options are all a run needs on an image without a layout file,
// and --write-layout keeps them beside it.
TEST_F(ToolTest, Detect_ItsOptionsWorkPasted_AndWriteLayoutKeepsThem) {
  ASSERT_EQ(0, Run({"--flash-size", "0x100000", "--variable-offset", "0x1000", "--variable-length", "0x8000",
                    "--backup-offset", "0x20000", "init"})
                   .ExitCode);
  ASSERT_EQ(0, Run({"set", "Kept", "--hex", "2a"}).ExitCode);
  ASSERT_EQ(0, unlink(Path("varstore.img.layout").c_str()));  // a dump passed on without it
  const ToolRun detect = Run({"--json", "detect", "varstore.img"});
  ASSERT_EQ(0, detect.ExitCode) << detect.Err;
  const std::string options = detect.Lines().at(0)["options"].Str();
  EXPECT_EQ("--flash-size 0x100000 --variable-offset 0x1000 --variable-length 0x8000 --backup-offset 0x20000", options);
  std::vector<std::string> pasted;
  std::istringstream words(options);
  for (std::string word; words >> word;) pasted.push_back(word);
  pasted.insert(pasted.end(), {"--json", "get", "Kept"});
  const ToolRun get = Run(pasted);
  ASSERT_EQ(0, get.ExitCode) << get.Err;
  EXPECT_EQ("2a", get.Lines().at(0)["data"].Str());

  // --write-layout: the file beside the dump, and runs without options.
  EXPECT_EQ(1, Run({"get", "Kept"}).ExitCode);
  const ToolRun write = Run({"detect", "varstore.img", "--write-layout"});
  ASSERT_EQ(0, write.ExitCode) << write.Err;
  EXPECT_NE(std::string::npos, write.Out.find("layout written to varstore.img.layout")) << write.Out;
  EXPECT_EQ("2a", Run({"--json", "get", "Kept"}).Lines().at(0)["data"].Str());
  // Again: the same file is fine; a file that says otherwise is kept.
  EXPECT_EQ(0, Run({"detect", "varstore.img", "--write-layout"}).ExitCode);
  WriteText("varstore.img.layout", "flash-size = 0x40000\n");
  const ToolRun other = Run({"detect", "varstore.img", "--write-layout"});
  EXPECT_EQ(1, other.ExitCode);
  EXPECT_NE(std::string::npos, other.Err.find("exists and says otherwise; nothing was written")) << other.Err;
  const Bytes kept = ReadFile("varstore.img.layout");
  EXPECT_EQ("flash-size = 0x40000\n", std::string(kept.begin(), kept.end()));
}

TEST_F(ToolTest, TruncatedImage_IsSaidToBeTruncated) {
  const Bytes image = FormattedImage();
  WriteFile("cut.img", Bytes(image.begin(), image.begin() + 100000));
  const ToolRun detect = Run({"detect", "cut.img"});
  EXPECT_NE(std::string::npos,
            detect.Out.find("the file is truncated: the firmware volume header at 0x0 says 0x40000 bytes, but the "
                            "file ends after 0x186A0"))
      << detect.Out;
  EXPECT_EQ(std::string::npos, detect.Out.find("no firmware volume header")) << detect.Out;
  const ToolRun list = Run({"--image", "cut.img", "list"});
  EXPECT_EQ(1, list.ExitCode);
  EXPECT_NE(std::string::npos, list.Err.find("it is truncated, its firmware volume header says 0x40000 bytes"))
      << list.Err;
  EXPECT_EQ(std::string::npos, list.Err.find("see --flash-size")) << list.Err;
}

// A JSON document is read as a JSON document, whatever its first bytes, and
// what is wrong with it is said where it is.
TEST_F(ToolTest, ImportJson_ReadAsJson_ErrorsSayWhere) {
  const std::string entry = R"({"name":"A","guid":"global","attributes":7,)";
  struct Case {
    const char* What;
    std::string Document;
    const char* Data;   // what A holds afterwards, or nullptr when refused
    const char* Error;  // on a refusal
  };
  const Case cases[] = {
      {"a byte-order mark", "\xEF\xBB\xBF{\"variables\":[" + entry + R"("data":"0102"}]})", "0102", nullptr},
      {"hex with blanks", "{\"variables\":[" + entry + R"("data":"01 02:03"}]})", "010203", nullptr},
      {"names that agree", "{\"variables\":[" + entry + R"("attribute_names":"NV,BS,RT","data":"01"}]})", "01",
       nullptr},
      {"a top-level array", "[" + entry + R"("data":"01"}])", nullptr, "(JSON): the document is a JSON array"},
      {"a syntax error", "{\"variables\":[\n" + entry + "\n\"data\" \"01\"}]}", nullptr,
       "(JSON): it is not valid JSON: line 3, column"},
      {"names that disagree", "{\"variables\":[" + entry + R"("attribute_names":"bs,rt","data":"01"}]})", nullptr,
       "entry 1 (A): its \"attribute_names\" \"bs,rt\" disagree with its \"attributes\" 7 (nv,bs,rt)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FormattedImage();
    const Bytes image = ReadFile("varstore.img");
    WriteText("vars.json", c.Document);
    const ToolRun run = Run({"import", "vars.json"});
    if (c.Data != nullptr) {
      EXPECT_EQ(0, run.ExitCode) << run.Err;
      EXPECT_EQ(c.Data, Run({"--json", "get", "A"}).Lines().at(0)["data"].Str());
    } else {
      EXPECT_EQ(1, run.ExitCode);
      EXPECT_NE(std::string::npos, run.Err.find(c.Error)) << run.Err;
      EXPECT_EQ(std::string::npos, run.Err.find("dmpstore")) << run.Err;
      EXPECT_EQ(image, ReadFile("varstore.img"));
    }
  }
}

}  // namespace
}  // namespace tooltest
