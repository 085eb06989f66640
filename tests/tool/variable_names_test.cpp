// What users of efivar and efibootmgr bring to the tool: a variable named
// the way efivarfs names its file (Name-GUID) or the way efivar does
// (GUID-Name), a hint when a name exists only under another GUID, list's
// filters, and the boot manager's variables decoded, through the binary on
// an image.
#include <gtest/gtest.h>

#include <set>

#include "tool_fixture.h"

namespace tooltest {
namespace {

const std::string kVendor = "00112233-4455-6677-8899-AABBCCDDEEFF";
const std::string kVendorLower = "00112233-4455-6677-8899-aabbccddeeff";
const std::string kGlobalLower = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// The names and GUIDs a `--json list` answer holds, as "GUID Name".
std::set<std::string> Listed(const ToolRun& run) {
  std::set<std::string> names;
  const std::vector<Json> lines = run.Lines();
  if (lines.empty()) return names;
  const Json& variables = lines.at(0)["variables"];
  for (size_t i = 0; i < variables.Size(); ++i) {
    names.insert(variables[i]["guid"].Str() + " " + variables[i]["name"].Str());
  }
  return names;
}

TEST_F(ToolTest, Names_NameGuidAndGuidName_NameTheVariableNameAndGuidDo) {
  FormattedImage();
  ASSERT_EQ(0, Run({"set", "A-B", "-g", kVendor, "--hex", "0a"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "X", "--hex", "0b"}).ExitCode);
  // A name that itself begins with a GUID, under another GUID: only the
  // efivarfs form (the GUID is the last 36 characters) names it in one word.
  const std::string guidFirst = std::string(kGlobalGuid) + "-Y";
  ASSERT_EQ(0, Run({"set", guidFirst + "-" + kVendorLower, "--hex", "0c"}).ExitCode);
  struct Case {
    std::string Written;
    const char* Data;
  } cases[] = {
      {"A-B-" + kVendorLower, "0a"},      // efivarfs's file name: a name with '-' in it
      {"A-B-" + kVendor, "0a"},           // either case
      {kVendor + "-A-B", "0a"},           // efivar's
      {"X", "0b"},                        // the global GUID when none is named
      {"X-" + kGlobalLower, "0b"},        //
      {guidFirst + "-" + kVendor, "0c"},  // both forms at once: Name-GUID comes first
  };
  for (const Case& c : cases) {
    const ToolRun got = Run({"--json", "get", c.Written});
    ASSERT_EQ(0, got.ExitCode) << c.Written << ": " << got.Err;
    EXPECT_EQ(c.Data, got.Lines().at(0)["data"].Str()) << c.Written;
  }
  EXPECT_EQ((std::set<std::string>{kVendor + " A-B", kVendor + " " + guidFirst}),
            Listed(Run({"--json", "list", "-g", kVendor})));
  // A word that names its GUID takes no -g; the message says how to name a
  // variable whose own name has that form.
  const ToolRun twice = Run({"get", "A-B-" + kVendorLower, "-g", kVendor});
  EXPECT_EQ(2, twice.ExitCode);
  EXPECT_NE(std::string::npos, twice.Err.find("Name-GUID")) << twice.Err;
  // set and delete take the same words.
  ASSERT_EQ(0, Run({"delete", kVendor + "-A-B"}).ExitCode);
  EXPECT_EQ(3, Run({"get", "A-B", "-g", kVendor}).ExitCode);
}

TEST_F(ToolTest, NotFound_NamesTheVariablesOfThatNameUnderOtherGuids) {
  FormattedImage();
  const std::string other = "01234567-89AB-CDEF-0123-456789ABCDEF";
  ASSERT_EQ(0, Run({"set", "Cfg", "-g", kVendor, "--hex", "01"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Cfg", "-g", other, "--hex", "02"}).ExitCode);
  for (const char* command : {"get", "delete"}) {
    SCOPED_TRACE(command);
    const ToolRun missing = Run({command, "Cfg"});
    EXPECT_EQ(3, missing.ExitCode);
    EXPECT_NE(std::string::npos, missing.Err.find("EFI_NOT_FOUND")) << missing.Err;
    EXPECT_NE(std::string::npos, missing.Err.find("\"Cfg\" exists under " + kVendor + " (Cfg-" + kVendorLower + ")"))
        << missing.Err;
    EXPECT_NE(std::string::npos, missing.Err.find("\"Cfg\" exists under " + other)) << missing.Err;
    const ToolRun json = Run({"--json", command, "Cfg"});
    const Json elsewhere = json.Lines().at(0)["elsewhere"];
    ASSERT_EQ(2u, elsewhere.Size()) << json.Out;
    EXPECT_EQ("Cfg", elsewhere[0]["name"].Str());
  }
  // Also when -g names a GUID that lacks it; a name that is nowhere has no
  // hint, and one found has none.
  const ToolRun wrongGuid = Run({"get", "Cfg", "-g", "global"});
  EXPECT_NE(std::string::npos, wrongGuid.Err.find("exists under")) << wrongGuid.Err;
  const ToolRun nowhere = Run({"get", "Nothing"});
  EXPECT_EQ(3, nowhere.ExitCode);
  EXPECT_EQ(std::string::npos, nowhere.Err.find("exists under")) << nowhere.Err;
  EXPECT_EQ(0, Run({"get", "Cfg", "-g", kVendor}).ExitCode);
}

TEST_F(ToolTest, List_FiltersByGuidAndNamePattern_InTextAndJson) {
  FormattedImage();
  for (const char* name : {"Boot0001", "Boot0002", "BootOrder", "Timeout"}) {
    ASSERT_EQ(0, Run({"set", name, "--hex", "0100"}).ExitCode) << name;
  }
  ASSERT_EQ(0, Run({"set", "Boot0003", "-g", kVendor, "--hex", "01"}).ExitCode);
  const std::string g = kGlobalGuid;
  struct Case {
    std::vector<std::string> Filter;
    std::set<std::string> Expected;
  } cases[] = {
      {{}, {g + " Boot0001", g + " Boot0002", g + " BootOrder", g + " Timeout", kVendor + " Boot0003"}},
      {{"Boot*"}, {g + " Boot0001", g + " Boot0002", g + " BootOrder", kVendor + " Boot0003"}},
      {{"Boot000[12]"}, {g + " Boot0001", g + " Boot0002"}},
      {{"-g", kVendor}, {kVendor + " Boot0003"}},
      {{"Boot*", "-g", "global"}, {g + " Boot0001", g + " Boot0002", g + " BootOrder"}},
      {{"Nothing*"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json", "list"};
    args.insert(args.end(), c.Filter.begin(), c.Filter.end());
    const ToolRun json = Run(args);
    ASSERT_EQ(0, json.ExitCode) << json.Err;
    EXPECT_EQ(c.Expected, Listed(json)) << args.back();
    args.erase(args.begin());
    const ToolRun text = Run(args);
    EXPECT_EQ(0, text.ExitCode) << text.Err;
    size_t lines = 0;
    for (char ch : text.Out) lines += ch == '\n' ? 1 : 0;
    // The heading (when any variable is shown), a line each, the count.
    EXPECT_EQ(c.Expected.size() + (c.Expected.empty() ? 1 : 2), lines) << text.Out;
    EXPECT_NE(std::string::npos, text.Out.find(std::to_string(c.Expected.size()) + " variable(s)")) << text.Out;
  }
  EXPECT_EQ(2, Run({"list", "Boot*", "Timeout"}).ExitCode);
}

// A load option of one file-path node, as hex.
std::string FileOption(const std::string& description, const std::string& path, bool active = true) {
  Bytes node = {4, 4, static_cast<uint8_t>(4 + 2 * path.size() + 2), 0};
  for (char c : path) node.insert(node.end(), {static_cast<uint8_t>(c), 0});
  node.insert(node.end(), {0, 0, 0x7f, 0xff, 4, 0});
  Bytes option = {static_cast<uint8_t>(active ? 1 : 0), 0, 0, 0, static_cast<uint8_t>(node.size()), 0};
  for (char c : description) option.insert(option.end(), {static_cast<uint8_t>(c), 0});
  option.insert(option.end(), {0, 0});
  option.insert(option.end(), node.begin(), node.end());
  return Hex(option);
}

TEST_F(ToolTest, Decode_GetAndListV_ShowTheBootManagersVariables_AndStopAtAFault) {
  FormattedImage();
  ASSERT_EQ(0, Run({"set", "Boot0001", "--hex", FileOption("Linux", "\\EFI\\debian\\grubx64.efi")}).ExitCode);
  // FilePathListLength 0x40 of a value that ends after 0x0E bytes of paths.
  std::string cut = FileOption("Cut", "\\x");
  cut.replace(8, 2, "40");
  ASSERT_EQ(0, Run({"set", "Boot0002", "--hex", cut}).ExitCode);
  ASSERT_EQ(0, Run({"set", "BootOrder", "--hex", "01000200"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Other", "--hex", "01"}).ExitCode);

  const ToolRun one = Run({"get", "Boot0001", "--decode"});
  ASSERT_EQ(0, one.ExitCode) << one.Err;
  EXPECT_EQ("Boot0001* Linux\tFile(\\EFI\\debian\\grubx64.efi)\n", one.Out);
  const ToolRun bad = Run({"get", "Boot0002", "--decode"});
  EXPECT_EQ(0, bad.ExitCode) << bad.Err;
  EXPECT_EQ(
      "Boot0002* Cut\tFile(\\x)\n  stops at byte 0x4: FilePathListLength is 0x40 bytes, but only 0xE follow the "
      "description (at byte 0xE)\n",
      bad.Out);
  const Json decoded = Run({"--json", "get", "Boot0002", "--decode"}).Lines().at(0)["decoded"];
  EXPECT_EQ("load_option", decoded["kind"].Str());
  EXPECT_EQ("Cut", decoded["description"].Str());
  EXPECT_EQ(4u, decoded["stopped"]["offset"].Num());
  EXPECT_EQ("File(\\x)", decoded["nodes"][0]["text"].Str());

  // A variable that is none of the boot manager's: its hex dump, and a warning.
  const ToolRun other = Run({"get", "Other", "--decode"});
  EXPECT_EQ(0, other.ExitCode);
  EXPECT_EQ(Run({"get", "Other"}).Out, other.Out);
  EXPECT_NE(std::string::npos, other.Err.find("none of the boot manager's variables")) << other.Err;
  EXPECT_EQ(2, Run({"get", "Boot0001", "--decode", "--raw"}).ExitCode);

  // list -v: each decoded text under its variable's line; JSON beside its size.
  const ToolRun listed = Run({"-v", "list", "Boot*"});
  ASSERT_EQ(0, listed.ExitCode) << listed.Err;
  EXPECT_NE(std::string::npos, listed.Out.find("\"Boot0001\"\n    Boot0001* Linux\tFile(")) << listed.Out;
  EXPECT_NE(std::string::npos, listed.Out.find("\"BootOrder\"\n    BootOrder: 0001,0002\n")) << listed.Out;
  EXPECT_NE(std::string::npos, listed.Out.find("\n      stops at byte 0x4: ")) << listed.Out;
  const Json entries = Run({"--json", "-v", "list", "BootOrder"}).Lines().at(0)["variables"];
  ASSERT_EQ(1u, entries.Size());
  EXPECT_EQ("0002", entries[0]["decoded"]["order"][1].Str());
  EXPECT_FALSE(Run({"--json", "list", "BootOrder"}).Lines().at(0)["variables"][0].Has("decoded"));
}

}  // namespace
}  // namespace tooltest
