// dump, map and check: what the tool shows of the stores, over images that
// the driver wrote and images composed byte by byte.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/support/store_builder.h"
#include <cstdio>

#include "tool_fixture.h"

namespace tooltest {
namespace {

const EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::set<std::string> Codes(const Json& check) {
  std::set<std::string> codes;
  for (const Json& f : check["found"].Items()) codes.insert(f["code"].Str());
  return codes;
}

// The image's MainStore and BackupArea rebuilt by a test.
class ComposedImageTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    image_ = FormattedImage();
  }
  storetest::StoreBuilder Main(bool erase = true) {
    return storetest::StoreBuilder(image_.data() + kMainOffset, kAreaLength, erase);
  }
  storetest::StoreBuilder Backup(bool erase = true) {
    return storetest::StoreBuilder(image_.data() + kBackupOffset, kAreaLength, erase);
  }
  void Save() { WriteFile("varstore.img", image_); }
  Bytes image_;
};

TEST_F(ToolTest, Dump_Json_UpdatedVariableShowsRetiredAndLiveCopies) {
  ASSERT_EQ(0, Run({"set", "A", "--hex", "01"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "A", "--hex", "0202"}).ExitCode);
  const ToolRun run = Run({"--json", "dump"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  const std::vector<Json> stores = run.Lines();
  ASSERT_EQ(3u, stores.size());
  EXPECT_EQ("MainStore", stores[0]["area"].Str());
  EXPECT_EQ(kMainOffset, stores[0]["image_offset"].Num());
  EXPECT_EQ(kAreaLength, stores[0]["length"].Num());
  EXPECT_EQ("BackupArea", stores[1]["area"].Str());
  EXPECT_EQ(kBackupOffset, stores[1]["image_offset"].Num());
  EXPECT_EQ("VolatileStore", stores[2]["area"].Str());
  EXPECT_EQ(0x10000u, stores[2]["length"].Num());
  EXPECT_FALSE(stores[2].Has("image_offset"));

  const Json& header = stores[0]["header"];
  EXPECT_EQ(0x53535624u, header["signature"].Num());
  EXPECT_EQ(kAreaLength, header["size"].Num());
  EXPECT_EQ(0x5Au, header["format"].Num());
  EXPECT_EQ(0xFEu, header["state"].Num());
  EXPECT_EQ(0xFEu, header["flags"].Num());
  EXPECT_EQ(1u, header["version"].Num());
  EXPECT_EQ("healthy", header["class"].Str());

  const Json& records = stores[0]["records"];
  ASSERT_EQ(2u, records.Size());
  EXPECT_EQ(16u, records[0]["offset"].Num());
  EXPECT_NE("added", records[0]["state"].Str());  // the superseded copy is retired
  EXPECT_EQ("01", records[0]["data"].Str());
  EXPECT_EQ(records[0]["offset"].Num() + records[0]["length"].Num(), records[1]["offset"].Num());
  EXPECT_EQ("added", records[1]["state"].Str());
  EXPECT_EQ(0x7Fu, records[1]["state_value"].Num());
  EXPECT_EQ("A", records[1]["name"].Str());
  EXPECT_EQ(kGlobalGuid, records[1]["guid"].Str());
  EXPECT_EQ(4u, records[1]["name_size"].Num());
  EXPECT_EQ(2u, records[1]["size"].Num());
  EXPECT_EQ(32u + 4 + 2, records[1]["length"].Num());
  EXPECT_EQ("0202", records[1]["data"].Str());
  EXPECT_EQ(records[1]["offset"].Num() + records[1]["length"].Num(), stores[0]["append_offset"].Num());
  EXPECT_EQ("erased", stores[0]["walk_end"].Str());
  EXPECT_EQ(kAreaLength - stores[0]["append_offset"].Num(), stores[0]["free_bytes"].Num());
  EXPECT_EQ(0u, stores[0]["dirty_bytes"].Num());
}

TEST_F(ToolTest, Dump_Text_NamesStatesHeadersAndFreeSpace) {
  ASSERT_EQ(0, Run({"set", "Shown", "--hex", "01"}).ExitCode);
  const ToolRun run = Run({"dump"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  for (const char* part : {"MainStore: image offset 0x00048", "BackupArea: image offset 0x10048", "VolatileStore",
                           "signature \"$VSS\"", "-> healthy", "added (0x7F)", "\"Shown\"", "all erased"}) {
    EXPECT_NE(std::string::npos, run.Out.find(part)) << part << "\n" << run.Out;
  }
}

TEST_F(ToolTest, Dump_AsFound_ShowsTheImageBeforeTheStartUpRepairedIt) {
  const Bytes blank = BlankImage();
  const ToolRun found = Run({"--json", "dump", "--as-found"});
  ASSERT_EQ(0, found.ExitCode) << found.Err;
  const std::vector<Json> before = found.Lines();
  ASSERT_EQ(2u, before.size());  // no volatile store before the start-up
  EXPECT_EQ("erased", before[0]["header"]["class"].Str());
  EXPECT_EQ("erased", before[1]["header"]["class"].Str());
  // That run was a power-on too, but one that only looks: the image is still
  // blank, and standard error says how to keep the start-up's work.
  EXPECT_EQ(blank, ReadFile("varstore.img"));
  EXPECT_NE(std::string::npos, found.Err.find("varstore repair")) << found.Err;
  const std::vector<Json> after = Run({"--json", "dump"}).Lines();
  EXPECT_EQ("healthy", after.at(0)["header"]["class"].Str());
}

TEST_F(ToolTest, Map_Terminal_ShowsEachKindAndALegend) {
  // An update cut after its new header: the old copy stays in deletion, the
  // new one is unfinished, an earlier copy is retired, B is live.
  const std::vector<Json> lines = Script(
      "set B global 7 00*100\n"
      "set A global 7 00*1000\n"
      "set A global 7 11*1000\n"
      "power-cut 3\n"
      "set A global 7 22*1000\n");
  ASSERT_EQ("POWER_LOST", LineOf(lines, 5)["status"].Str());
  const ToolRun map = Run({"map", "--color", "never", "--as-found"});
  ASSERT_EQ(0, map.ExitCode) << map.Err;
  for (const char* part : {"MainStore  0x00048..0x10000", "BackupArea  0x10048..0x20000", "live 1 (", "in deletion 1 (",
                           "retired 1 (", "unfinished 1 (",
                           "legend:  H header  # live  + in deletion  - retired  "
                           "! unfinished  . free"}) {
    EXPECT_NE(std::string::npos, map.Out.find(part)) << part << "\n" << map.Out;
  }
  // In the order of the log: B, the retired copy, the one in deletion, the
  // unfinished one, then free space.
  // Each row starts with its offset in the area, then in the image.
  const size_t row = map.Out.find("  000000 000048 ") + 16;
  EXPECT_TRUE(std::regex_match(map.Out.substr(row, 64), std::regex("#+-+\\++!+\\.+"))) << map.Out.substr(row, 64);
  EXPECT_EQ(std::string::npos, map.Out.find('\x1b'));
  const ToolRun colour = Run({"map", "--color", "always"});
  EXPECT_NE(std::string::npos, colour.Out.find("\x1b[42;30m")) << colour.Out;  // live cells in green
}

TEST_F(ToolTest, Map_Svg_OneShapeGroupPerRecordWithItsName) {
  ASSERT_EQ(0, Run({"set", "Alpha", "--hex", "01"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Alpha", "--hex", "02"}).ExitCode);
  ASSERT_EQ(0, Run({"set", "Beta<&>", "--hex", "03"}).ExitCode);
  const ToolRun map = Run({"map", "--svg", "store.svg"});
  ASSERT_EQ(0, map.ExitCode) << map.Err;
  EXPECT_NE(std::string::npos, map.Out.find("SVG map written to store.svg")) << map.Out;
  const Bytes file = ReadFile("store.svg");
  const std::string svg(file.begin(), file.end());
  EXPECT_EQ(0u, svg.find("<?xml")) << svg.substr(0, 80);
  EXPECT_NE(std::string::npos, svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_EQ(2u, Count(svg, "<g class=\"live\">"));
  EXPECT_EQ(1u, Count(svg, "<g class=\"retired\">"));
  EXPECT_EQ(2u, Count(svg, "<g class=\"header\">"));
  EXPECT_NE(std::string::npos, svg.find("&quot;Alpha&quot;"));
  EXPECT_NE(std::string::npos, svg.find("Beta&lt;&amp;&gt;"));  // escaped, so the file stays XML
  EXPECT_EQ(std::string::npos, svg.find("Beta<"));
  EXPECT_NE(std::string::npos, svg.rfind("</svg>\n"));
}

TEST_F(ToolTest, Map_Json_SegmentsCoverEachAreaExactlyInOrder) {
  ASSERT_EQ(0, Run({"run", "-"}, "set A global 7 01\nset A global 7 02\nset B global 7 03\n").ExitCode);
  const std::vector<Json> areas = Run({"--json", "map"}).Lines();
  ASSERT_EQ(2u, areas.size());
  std::vector<std::string> mainKinds;
  for (const Json& area : areas) {
    uint64_t at = 0;
    for (const Json& segment : area["segments"].Items()) {
      EXPECT_EQ(at, segment["offset"].Num()) << area["area"].Str();
      at += segment["length"].Num();
      if (area["area"].Str() == "MainStore") mainKinds.push_back(segment["kind"].Str());
    }
    EXPECT_EQ(area["length"].Num(), at) << area["area"].Str();
  }
  EXPECT_EQ((std::vector<std::string>{"header", "retired", "live", "live", "free"}), mainKinds);
}

TEST_F(ToolTest, Check_FreshImage_BothHeadersErasedAndFormatted) {
  BlankImage();
  const ToolRun run = Run({"--json", "check"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  const Json check = run.Lines().at(0);
  EXPECT_EQ("check", check["op"].Str());
  EXPECT_EQ("EFI_SUCCESS", check["status"].Str());
  EXPECT_EQ((std::set<std::string>{"main-header-erased", "backup-header-erased"}), Codes(check));
  ASSERT_EQ(2u, check["work"].Size());
  for (const Json& area : check["work"].Items()) {
    EXPECT_EQ(1u, area["whole_erases"].Num()) << area["area"].Str();
    EXPECT_EQ(16u, area["bytes_programmed"].Num()) << area["area"].Str();  // one header each
  }
  EXPECT_EQ("erased", check["before"][0]["header"].Str());
  EXPECT_EQ("healthy", check["after"][0]["header"].Str());
  EXPECT_EQ("healthy", check["after"][1]["header"].Str());
}

TEST_F(ToolTest, Check_HealthyStore_FindsNothingAndWritesNothing) {
  ASSERT_EQ(0, Run({"set", "A", "--hex", "01"}).ExitCode);
  const Bytes before = ReadFile("varstore.img");
  const ToolRun run = Run({"check"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos, run.Out.find("nothing to repair")) << run.Out;
  EXPECT_NE(std::string::npos, run.Out.find("MainStore: untouched")) << run.Out;
  EXPECT_NE(std::string::npos, run.Out.find("variables: 1 before, 1 after")) << run.Out;
  EXPECT_EQ(before, ReadFile("varstore.img"));
}

TEST_F(ComposedImageTest, Check_UnfinishedRewriteOfMain_RestoredFromBackup) {
  // A reclaim that had copied the records into BackupArea and erased
  // MainStore when the power failed.
  storetest::StoreHeaderSpec unfinished;
  unfinished.Flags = 0xFF;
  Main().Header(unfinished);
  storetest::StoreBuilder backup = Backup();
  backup.Header();
  backup.Add(storetest::Record(u"Saved", kGlobal, "\x01\x02"));
  backup.Add(storetest::Record(u"Other", kGlobal, "\x03"));
  Save();
  const ToolRun run = Run({"--json", "check"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  const Json check = run.Lines().at(0);
  EXPECT_EQ("EFI_SUCCESS", check["status"].Str());
  EXPECT_EQ((std::set<std::string>{"main-unfinished"}), Codes(check));
  EXPECT_EQ(0u, check["variables_before"].Num());
  EXPECT_EQ(2u, check["variables_after"].Num());
  ASSERT_EQ(2u, check["changes"].Size());
  EXPECT_EQ("Saved", check["changes"][0]["name"].Str());
  EXPECT_EQ("appeared", check["changes"][0]["change"].Str());
  EXPECT_EQ(1u, check["work"][0]["whole_erases"].Num());  // MainStore rewritten
  EXPECT_EQ(0u, check["work"][1]["whole_erases"].Num());  // BackupArea kept its copy
  EXPECT_FALSE(check["after"][0]["unfinished"].Bool());
  EXPECT_EQ("0102", Run({"--json", "get", "Saved"}).Lines().at(0)["data"].Str());
}

TEST_F(ComposedImageTest, Check_DuplicateLiveCopies_OneIsKept) {
  storetest::StoreBuilder main = Main();
  main.Header();
  main.Add(storetest::Record(u"Twice", kGlobal, "\x01"));
  main.Add(storetest::Record(u"Twice", kGlobal, "\x02"));
  main.Add(storetest::Record(u"Once", kGlobal, "\x03"));
  Save();
  const Json check = Run({"--json", "check"}).Lines().at(0);
  EXPECT_EQ((std::set<std::string>{"duplicates"}), Codes(check));
  const std::vector<Json> stores = Run({"--json", "dump"}).Lines();
  size_t liveTwice = 0;
  for (const Json& r : stores.at(0)["records"].Items()) {
    if (r["name"].Str() == "Twice" && r["state"].Str() == "added") ++liveTwice;
  }
  EXPECT_EQ(1u, liveTwice);
  EXPECT_EQ(2u, Run({"--json", "list"}).Lines().at(0)["variables"].Size());
}

// Two copies of A whose replacement had begun (0x7E): the last one is A's
// value, for the driver and so for check. The stray byte behind them makes the
// start-up reclaim, which keeps that value as A's one copy: A did not change.
TEST_F(ComposedImageTest, Check_TwoInDeletionCopies_TheLastIsTheValueAndNothingChanged) {
  storetest::StoreBuilder main = Main();
  main.Header();
  main.Add(storetest::Record(u"A", kGlobal, "\x01").WithState(0x7E));
  main.Add(storetest::Record(u"A", kGlobal, "\x02").WithState(0x7E));
  main.PutAt(0x400, {0x00});
  Save();
  const Json check = Run({"--json", "check"}).Lines().at(0);
  EXPECT_EQ((std::set<std::string>{"in-deletion-records", "dirty-free-space"}), Codes(check));
  EXPECT_EQ(1u, check["variables_before"].Num());
  EXPECT_EQ(1u, check["variables_after"].Num());
  EXPECT_EQ(0u, check["changes"].Size()) << check["changes"][0]["name"].Str() << " "
                                         << check["changes"][0]["change"].Str();
  EXPECT_GE(check["work"][0]["erase_operations"].Num(), 1u);  // the reclaim did run
  EXPECT_EQ("02", Run({"--json", "get", "A"}).Lines().at(0)["data"].Str());
}

// What check says the start-up finds follows the start-up's own tests. The
// first record's place holds no record but its first byte is erased: not an
// invalidated store, written free space (the Free Check reclaims it); a first
// record zeroed: an invalidated store (both areas are formatted).
TEST_F(ComposedImageTest, Check_FirstRecordNotARecord_AsTheStartUpJudgesIt) {
  struct Case {
    const char* Name;
    size_t ZeroAt;
    std::set<std::string> Codes;
  };
  const Case cases[] = {
      {"FirstByteErasedRestNot", 17, {"dirty-free-space"}},
      {"FirstByteZeroed", 16, {"invalidated"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    image_ = FormattedImage();
    Main(false).PutAt(c.ZeroAt, {0x00});
    Save();
    const Json check = Run({"--json", "check"}).Lines().at(0);
    EXPECT_EQ(c.Codes, Codes(check));
    EXPECT_GT(check["work"][0]["erase_operations"].Num(), 0u);
  }
}

// check's low-space finding is the start-up's rule: less than one largest
// record of room behind the last record, and a reclaim that frees at least
// that much. A store full of variables (nothing to compact) is left alone by
// the start-up, and check does not report it either; a store full of retired
// copies is reclaimed, and check says so. The room is judged at the start-up's
// own limit of 2048 bytes.
TEST_F(ComposedImageTest, Check_LowSpace_FoundExactlyWhenTheStartUpReclaims) {
  struct Case {
    const char* Name;
    bool Retired;  // the records are retired copies, else distinct live variables
    size_t Room;   // bytes left behind the last record (live: whatever is left under 2048)
    bool LowSpace;
  };
  const Case cases[] = {
      {"LiveVariablesOnly", false, 0, false},
      {"RetiredCopiesRoom2047", true, 2047, true},
      {"RetiredCopiesRoom2048", true, 2048, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    image_ = FormattedImage();
    storetest::StoreBuilder main = Main();
    main.Header();
    if (c.Retired) {
      main.PadTo(kAreaLength - c.Room);
    } else {
      for (int i = 0; kAreaLength - main.Offset() >= 2048; ++i) {
        const std::string name = "V" + std::to_string(i);
        main.Add(storetest::Record(std::u16string(name.begin(), name.end()), kGlobal, std::string(1000, 'x')));
      }
    }
    Save();
    const Json check = Run({"--json", "check"}).Lines().at(0);
    EXPECT_EQ(c.LowSpace, Codes(check).count("low-space") == 1) << c.Name;
    // What the start-up did: a reclaim erases MainStore; nothing else here
    // makes it write.
    EXPECT_EQ(c.LowSpace, check["work"][0]["erase_operations"].Num() > 0);
    EXPECT_EQ(0u, check["changes"].Size());
  }
}

// A store filled with two live copies of each variable: with a FlashMirror
// the start-up first marks the older copies deleted, and then a reclaim frees
// half the store; without one the copies stay and there is nothing to
// compact. check's low-space finding follows the start-up either way.
TEST_F(ComposedImageTest, Check_LowSpaceFromDuplicates_OnlyWhereTheStartUpResolvesThem) {
  struct Case {
    const char* Name;
    std::vector<std::string> Options;
    bool LowSpace;
  };
  const Case cases[] = {
      {"WithMirror", {}, true},
      {"WithoutMirror", {"--no-mirror"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    image_ = FormattedImage();
    storetest::StoreBuilder main = Main();
    main.Header();
    for (int i = 0; kAreaLength - main.Offset() >= 2048; ++i) {
      const std::string name = "V" + std::to_string(i / 2);
      main.Add(storetest::Record(std::u16string(name.begin(), name.end()), kGlobal, std::string(1000, 'a' + i % 2)));
    }
    Save();
    std::vector<std::string> args = c.Options;
    args.insert(args.end(), {"--json", "check"});
    const Json check = Run(args).Lines().at(0);
    EXPECT_EQ(1u, Codes(check).count("duplicates"));
    EXPECT_EQ(c.LowSpace, Codes(check).count("low-space") == 1);
    // The start-up erases MainStore only for the reclaim.
    EXPECT_EQ(c.LowSpace, check["work"][0]["erase_operations"].Num() > 0);
  }
}

// A flash area is walked to its end whatever its header's Size says: the
// records behind a small Size are variables, and the start-up keeps them.
TEST_F(ComposedImageTest, Check_SmallSizeField_RecordsBehindItAreVariables) {
  storetest::StoreBuilder main = Main(false);
  for (const char* name : {"A", "B", "C"}) main.Add(storetest::Record(std::u16string(name, name + 1), kGlobal, "\x01"));
  main.SetSize(0x40);
  Save();
  const Json check = Run({"--json", "check"}).Lines().at(0);
  EXPECT_EQ((std::set<std::string>{}), Codes(check));
  EXPECT_EQ(3u, check["variables_before"].Num());
  EXPECT_EQ(3u, check["variables_after"].Num());
  EXPECT_EQ(0u, check["changes"].Size());
  EXPECT_EQ(3u, Run({"--json", "list"}).Lines().at(0)["variables"].Size());
}

// Copies of one variable are told apart as the driver tells them: the same
// GUID and the same name up to its 0, whatever lies behind the 0 in the name
// field; three copies of one variable are one duplicated variable.
TEST_F(ComposedImageTest, Check_DuplicateLiveCopies_CountedByVariable) {
  storetest::StoreBuilder main = Main();
  main.Header();
  main.Add(storetest::Record(u"Twice", kGlobal, "\x01"));
  main.Add(storetest::Record(u"Thrice", kGlobal, "\x01"));
  main.Add(
      storetest::Record(u"Twice", kGlobal, "\x02").WithRawName(storetest::NameBytes(std::u16string(u"Twice\0x", 7))));
  main.Add(storetest::Record(u"Thrice", kGlobal, "\x02"));
  main.Add(storetest::Record(u"Thrice", kGlobal, "\x03"));
  main.Add(storetest::Record(u"Twice", storetest::TestGuid(7), "\x04"));
  Save();
  const ToolRun run = Run({"check"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos, run.Out.find("2 variable(s) with more than one live copy")) << run.Out;
}

// "A" with its 0, then an "A" whose name field holds no 0 (NameSize 2), both
// live: the second is no copy of A, for the tool as for the driver. The
// start-up retires neither, get and list serve A, and check finds no
// duplicate and no change.
TEST_F(ComposedImageTest, NameWithoutItsZero_IsNoCopyAndAStaysServed) {
  storetest::StoreBuilder main = Main();
  main.Header();
  main.Add(storetest::Record(u"A", kGlobal, "\x01"));
  main.Add(storetest::Record(u"A", kGlobal, "\x02").WithRawName({'A', 0}));
  Save();
  const Json get = Run({"--json", "get", "A"}).Lines().at(0);
  EXPECT_EQ("EFI_SUCCESS", get["status"].Str());
  EXPECT_EQ("01", get["data"].Str());
  const Json list = Run({"--json", "list"}).Lines().at(0);
  ASSERT_EQ(1u, list["variables"].Size());
  EXPECT_EQ("A", list["variables"][0]["name"].Str());
  const Json check = Run({"--json", "check"}).Lines().at(0);
  EXPECT_EQ(std::set<std::string>{}, Codes(check));
  EXPECT_EQ(1u, check["variables_before"].Num());
  EXPECT_EQ(1u, check["variables_after"].Num());
  EXPECT_EQ(0u, check["changes"].Size());
}

TEST_F(ComposedImageTest, Check_DamagedMainHeader_MainFormatted) {
  storetest::StoreBuilder main = Main(false);
  main.PutAt(0, {'$', 'V', 'S', 'X'});  // the signature
  Save();
  const Json check = Run({"--json", "check"}).Lines().at(0);
  EXPECT_EQ((std::set<std::string>{"main-header-damaged"}), Codes(check));
  EXPECT_EQ("damaged", check["before"][0]["header"].Str());
  EXPECT_GE(check["work"][0]["whole_erases"].Num(), 1u);
  EXPECT_EQ("healthy", check["after"][0]["header"].Str());
}

TEST_F(ComposedImageTest, Check_OldBackupVersion_OnlyItsHeaderRewritten) {
  storetest::StoreBuilder backup = Backup(false);
  backup.PutAt(11, {0});  // Version 0
  Save();
  const Json check = Run({"--json", "check"}).Lines().at(0);
  EXPECT_EQ((std::set<std::string>{"backup-version"}), Codes(check));
  EXPECT_EQ(0u, check["before"][1]["version"].Num());
  EXPECT_EQ(0u, check["work"][1]["whole_erases"].Num());
  EXPECT_EQ(1u, check["work"][1]["header_erases"].Num());  // the 16 header bytes alone
  EXPECT_EQ(16u, check["work"][1]["bytes_programmed"].Num());
  EXPECT_EQ(1u, check["after"][1]["version"].Num());
  EXPECT_EQ(0u, check["work"][0]["erase_operations"].Num());
}

TEST_F(ToolTest, Check_ResetTrigger_WipesTheStore) {
  ASSERT_EQ(0, Run({"run", "-"}, "set Keep global 7 01\nset ResetNVRam reset-trigger 7 00\n").ExitCode);
  const ToolRun run = Run({"check"});
  EXPECT_EQ(4, run.ExitCode) << run.Err;  // the start-up lost a variable
  EXPECT_NE(std::string::npos, run.Out.find("\"ResetNVRam\" trigger record")) << run.Out;
  EXPECT_NE(std::string::npos, run.Out.find("lost: \"Keep\"")) << run.Out;
  EXPECT_NE(std::string::npos, run.Out.find("variables: 2 before, 0 after")) << run.Out;
}

}  // namespace
}  // namespace tooltest

namespace tooltest {
namespace {

// The text dump gives each record's offset in its area, its offset in the
// image and its length, the same numbers the JSON dump gives.
TEST_F(ToolTest, DumpText_EachRecordsAreaOffsetImageOffsetAndLength) {
  FormattedImage();
  ASSERT_EQ(0, Run({"set", "A", "--hex", "0102030405"}).ExitCode);
  const ToolRun json = Run({"--json", "dump"});
  ASSERT_EQ(0, json.ExitCode) << json.Err;
  const std::vector<Json> lines = json.Lines();
  const Json& main = lines.at(0);
  ASSERT_EQ(kMainOffset, main["image_offset"].Num());
  const Json& record = main["records"][0];
  const ToolRun text = Run({"dump"});
  ASSERT_EQ(0, text.ExitCode) << text.Err;
  EXPECT_NE(std::string::npos, text.Out.find("record offsets are from the area's start")) << text.Out;
  char expected[64];
  std::snprintf(expected, sizeof expected, "0x%04llX   0x%05llX   %6llu  added",
                static_cast<unsigned long long>(record["offset"].Num()),
                static_cast<unsigned long long>(kMainOffset + record["offset"].Num()),
                static_cast<unsigned long long>(record["length"].Num()));
  EXPECT_NE(std::string::npos, text.Out.find(expected)) << expected << "\n" << text.Out;
}

}  // namespace
}  // namespace tooltest
