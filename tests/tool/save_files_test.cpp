// export --format dmpstore|json and import FILE: the UEFI Shell's save files
// and the JSON document, byte-exact both ways; damaged files refused whole.
#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "tool_fixture.h"

namespace tooltest {
namespace {

// Drives the tool's export, import and info commands as a user would and compares the files and
// images they leave behind. Put32, Crc and Entry build save-file bytes inside the test, so the
// expected bytes do not come from the tool. Fill stores three variables in the default image, and
// Stored reads one back as a short string. The round trips export, import into a second image and
// export again, and the two exports must match byte for byte. The refusal tests copy the image's
// bytes first, import a damaged file and then require the same bytes.
const std::string kVendor = "00112233-4455-6677-8899-AABBCCDDEEFF";

// What the script's 00ff10*40 stores: the three bytes forty times.
std::string CfgHex() {
  // Six digits forty times make 240 hex digits, that is 120 bytes. The digits are lower case
  // because the result is also compared with the data text the tool prints, not only fed to
  // FromHex.
  std::string hex;
  for (int i = 0; i < 40; ++i) hex += "00ff10";
  return hex;
}

// The CRC the firmware's CalculateCrc32 gives, bit by bit.
uint32_t Crc(const Bytes& bytes) {
  // The register starts as all ones and is inverted at the end. An empty input therefore gives
  // ~0xFFFFFFFF, which is 0.
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    // 0u - (crc & 1) turns the low bit into a mask: a 1 gives 0xFFFFFFFF and the polynomial is
    // mixed in, a 0 gives 0 and nothing is. The shift goes right because this CRC takes the low
    // bit of a byte first, so the polynomial is written bit-reversed.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// Appends the value low byte first, whatever the byte order of the host: 300, which is 0x12C,
// becomes 2c 01 00 00.
void Put32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One save-file entry: sizes, UTF-16 name and its 0, GUID, attributes, data, CRC.
Bytes Entry(const std::u16string& name, const Bytes& guid, uint32_t attributes, const Bytes& data) {
  Bytes e;
  // The name's size is in bytes and includes its terminating 0: "Cfg" gives 2 * (3 + 1) = 8.
  Put32(&e, static_cast<uint32_t>(2 * (name.size() + 1)));
  // A data size of 0 is a well-formed entry too; the import test uses one to ask for a deletion.
  Put32(&e, static_cast<uint32_t>(data.size()));
  // Each unit is split into low and high byte without looking at its meaning, so 'C' becomes 43 00
  // and a surrogate standing alone becomes its own two bytes. The test of malformed names depends
  // on that.
  for (char16_t c : name) e.insert(e.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  e.insert(e.end(), {0, 0});
  e.insert(e.end(), guid.begin(), guid.end());
  Put32(&e, attributes);
  e.insert(e.end(), data.begin(), data.end());
  // Crc runs over what e holds before Put32 appends to it, so the sum covers the sizes, name,
  // GUID, attributes and data but not itself. It has to stay the last field added.
  Put32(&e, Crc(e));
  return e;
}
// Widens each char to one UTF-16 unit instead of decoding UTF-8, so it is meant for ASCII names.
// Names with other units go to the u16string overload.
Bytes Entry(const std::string& name, const Bytes& guid, uint32_t attributes, const Bytes& data) {
  return Entry(std::u16string(name.begin(), name.end()), guid, attributes, data);
}

// The vendor GUID above in its 16 stored bytes.
const Bytes kVendorBytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Adds the steps that several tests share: filling the default image and reading a variable back
// in a form that one EXPECT_EQ can compare.
class SaveFileTest : public ToolTest {
 protected:
  // Stores BootOrder with attributes 7 and four bytes, Cfg with attributes 3 and 120 bytes, and
  // Empty-ish with attributes 7 and a single zero byte. It returns void because ASSERT_EQ needs
  // that. A failed assertion leaves only Fill, so the calling test goes on and fails at its own
  // checks.
  void Fill() {
    // The argument "-" makes run take its script from standard input, which is the second argument
    // of Run.
    ASSERT_EQ(0, Run({"run", "-"},
                     "set BootOrder global 7 01000200\n"
                     "set Cfg " +
                         kVendor +
                         " 3 00ff10*40\n"
                         "set Empty-ish " +
                         kVendor + " 7 00\n")
                     .ExitCode);
  }
  // Gives the attributes in decimal, a colon and the data as hex, such as "7:dead". A variable
  // that cannot be read gives an empty string, which differs from any such text, so a missing
  // variable fails the comparison instead of stopping the test.
  std::string Stored(const std::string& name, const std::string& guid, const std::string& image = "varstore.img") {
    const ToolRun run = Run({"--image", image, "--json", "get", name, "-g", guid});
    const std::vector<Json> lines = run.Lines();
    // The emptiness check has to come first, since lines[0] does not exist when the tool printed
    // nothing.
    if (lines.empty() || lines[0]["status"].Str() != "EFI_SUCCESS") return "";
    return std::to_string(lines[0]["attributes"].Num()) + ":" + lines[0]["data"].Str();
  }
};

TEST_F(SaveFileTest, Dmpstore_ExportImportExport_IsByteExact) {
  Fill();
  ToolRun out = Run({"export", "--format", "dmpstore", "a.dmp"});
  ASSERT_EQ(0, out.ExitCode) << out.Err;
  const Bytes first = ReadFile("a.dmp");
  // The file is what the Shell writes: the entries one after another.
  Bytes expected = Entry(
      "BootOrder", {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}, 7,
      {1, 0, 2, 0});
  // This entry is 4 + 4 bytes of sizes, 8 of name, 16 of GUID, 4 of attributes, 120 of data and 4
  // of CRC, 160 in all.
  const Bytes e2 = Entry("Cfg", kVendorBytes, 3, FromHex(CfgHex()));
  const Bytes e3 = Entry("Empty-ish", kVendorBytes, 7, {0});
  // Enumeration order is the driver's: compare as a set of entries.
  ASSERT_EQ(expected.size() + e2.size() + e3.size(), first.size());
  // The total length was checked first: 56 + 160 + 53 = 269 bytes. With all three entries found in
  // a file of just that size, there is no room for a header, padding or a fourth entry.
  const std::string all = Hex(first);
  EXPECT_NE(std::string::npos, all.find(Hex(expected)));
  EXPECT_NE(std::string::npos, all.find(Hex(e2)));
  EXPECT_NE(std::string::npos, all.find(Hex(e3)));

  // The import goes to another image, so what b.dmp holds later must have come through a.dmp and
  // not from the variables Fill stored.
  const ToolRun in = Run({"--image", "fresh.img", "import", "a.dmp"});
  ASSERT_EQ(0, in.ExitCode) << in.Err;
  EXPECT_NE(std::string::npos, in.Out.find("3 of 3")) << in.Out;
  ASSERT_EQ(0, Run({"--image", "fresh.img", "export", "--format", "dmpstore", "b.dmp"}).ExitCode);
  // Equality of the whole files also checks the order of the entries, which the search for single
  // entries above leaves open.
  EXPECT_EQ(first, ReadFile("b.dmp"));
}

TEST_F(SaveFileTest, Dmpstore_AShellFile_IsImported) {
  Bytes file = Entry("One", kVendorBytes, 7, {0xde, 0xad});
  const Bytes two = Entry("Two", kVendorBytes, 3, {});
  file.insert(file.end(), two.begin(), two.end());
  const Bytes three = Entry("Three", kVendorBytes, 7, Bytes(100, 0x5a));
  file.insert(file.end(), three.begin(), three.end());
  WriteFile("shell.dmp", file);
  FormattedImage();  // "Two" fails the import, which makes no new image: this one is kept
  const ToolRun in = Run({"import", "shell.dmp"});
  // "Two" with no data is a deletion of what is not there.
  EXPECT_EQ("7:dead", Stored("One", kVendor));
  EXPECT_EQ("7:" + Hex(Bytes(100, 0x5a)), Stored("Three", kVendor));
  EXPECT_NE(std::string::npos, in.Out.find("entry 2 (Two)")) << in.Out;
}

TEST_F(SaveFileTest, Dmpstore_BadCrcOrTruncation_RefusesTheWholeFileNamingTheEntry) {
  const Bytes good = Entry("Good", kVendorBytes, 7, {1});
  Bytes badCrc = good;
  const Bytes second = Entry("Second", kVendorBytes, 7, {2, 3});
  badCrc.insert(badCrc.end(), second.begin(), second.end());
  // The last six bytes of the file are two data bytes and the four of the CRC, so size() - 6 is
  // the data byte 02. It becomes 03 while the stored CRC still belongs to 02.
  badCrc[badCrc.size() - 6] ^= 0x01;  // a data byte of the second entry
  Bytes truncated = good;
  // Leaves out three of the four CRC bytes. The sizes and the name are still whole, which is why
  // the message can name the entry.
  truncated.insert(truncated.end(), second.begin(), second.end() - 3);
  Bytes shortHead = good;
  // Three bytes are less than the first size field, so there is no name to read and the expected
  // message gives just the number and the offset.
  shortHead.insert(shortHead.end(), {4, 0, 0});
  // Says is a part of the expected error text. The offset in it is where the second entry begins,
  // that is the length of the first: 8 + 10 + 16 + 4 + 1 + 4 = 43 for "Good".
  struct Case {
    const char* Name;
    Bytes File;
    std::string Says;
  } cases[] = {
      {"bad CRC", badCrc, "entry 2 (Second) at offset " + std::to_string(good.size()) + " has a bad CRC32"},
      {"truncated", truncated, "entry 2 (Second) at offset " + std::to_string(good.size()) + " is truncated"},
      {"short header", shortHead, "entry 2 at offset " + std::to_string(good.size()) + " is truncated"},
  };
  FormattedImage();
  // Taken once before the loop, so the three cases are held against the same bytes and a write by
  // one of them would show.
  const Bytes image = ReadFile("varstore.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile("bad.dmp", c.File);
    const ToolRun in = Run({"import", "bad.dmp"});
    EXPECT_EQ(1, in.ExitCode);
    EXPECT_NE(std::string::npos, in.Err.find(c.Says)) << in.Err;
    EXPECT_NE(std::string::npos, in.Err.find("nothing was imported")) << in.Err;
    EXPECT_EQ(image, ReadFile("varstore.img"));  // not even the good first entry
  }
}

TEST_F(SaveFileTest, Json_ExportImportExport_IsByteExact_InTheShapeOfList) {
  Fill();
  ASSERT_EQ(0, Run({"export", "--format", "json", "a.json"}).ExitCode);
  const Bytes first = ReadFile("a.json");
  // at(0) throws when nothing was parsed, which fails the test instead of reading past the end of
  // the vector.
  const Json document = JsonLines(std::string(first.begin(), first.end())).at(0);
  EXPECT_EQ(0x40000u, document["layout"]["flash_size"].Num());
  ASSERT_EQ(3u, document["variables"].Size());
  // The fields list --json gives, plus the letters and the data.
  const std::vector<Json> list = Run({"--json", "list"}).Lines();
  // Walks both arrays by the same index, so the document must also keep the order in which list
  // gives the variables.
  for (size_t i = 0; i < 3; ++i) {
    const Json& v = document["variables"][i];
    const Json& listed = list.at(0)["variables"][i];
    EXPECT_EQ(listed["name"].Str(), v["name"].Str());
    EXPECT_EQ(listed["guid"].Str(), v["guid"].Str());
    EXPECT_EQ(listed["attributes"].Num(), v["attributes"].Num());
    EXPECT_EQ(listed["size"].Num(), v["size"].Num());
    // Two hex digits stand for one byte: Cfg has size 120 and a data string of 240 characters.
    EXPECT_EQ(v["size"].Num() * 2, v["data"].Str().size());
  }
  const ToolRun in = Run({"--image", "fresh.img", "import", "a.json"});
  ASSERT_EQ(0, in.ExitCode) << in.Err;
  EXPECT_EQ("3:" + CfgHex(), Stored("Cfg", kVendor, "fresh.img"));
  ASSERT_EQ(0, Run({"--image", "fresh.img", "export", "--format", "json", "b.json"}).ExitCode);
  EXPECT_EQ(first, ReadFile("b.json"));
}

// A name with a lone surrogate has no UTF-8 form and no JSON parser takes
// its \\u escape: the document carries it as name_utf16 and brings it back.
TEST_F(SaveFileTest, Json_NamesThatAreNotWellFormedUtf16_RoundTripByteExact) {
  const std::u16string names[] = {
      {u'A', char16_t(0xD800), u'B'},              // a high surrogate alone
      {char16_t(0xDC00)},                          // a low one alone
      {char16_t(0xDC00), char16_t(0xD800)},        // a pair the wrong way round
      {char16_t(0xD800)},                          // the same units, another variable
      {u'x', char16_t(0xD83D), char16_t(0xDE00)},  // a true pair: plain UTF-8
  };
  Bytes save;
  // The index is stored as the data, so each name has a value of its own and two names taken for
  // one another would change the exports.
  for (size_t i = 0; i < std::size(names); ++i) {
    const Bytes entry = Entry(names[i], kVendorBytes, 7, {static_cast<uint8_t>(i)});
    save.insert(save.end(), entry.begin(), entry.end());
  }
  // The variables are brought in by a save file because its names are raw 16-bit units, which can
  // hold a lone surrogate.
  WriteFile("in.dmp", save);
  ASSERT_EQ(0, Run({"import", "in.dmp"}).ExitCode);
  ASSERT_EQ(0, Run({"export", "--format", "dmpstore", "a.dmp"}).ExitCode);
  ASSERT_EQ(0, Run({"export", "--format", "json", "a.json"}).ExitCode);
  const Bytes json = ReadFile("a.json");
  const std::vector<Json> documents = JsonLines(std::string(json.begin(), json.end()));
  ASSERT_EQ(1u, documents.size());
  const Json& variables = documents[0]["variables"];
  ASSERT_EQ(std::size(names), variables.Size());
  // Collected in a set, so the comparison below does not depend on the order in which the
  // variables are listed.
  std::set<std::string> spelled;
  size_t withUnits = 0;
  for (size_t i = 0; i < variables.Size(); ++i) {
    if (!variables[i].Has("name_utf16")) continue;
    ++withUnits;
    spelled.insert(variables[i]["name_utf16"].Str());
    // The name a person reads has U+FFFD where a surrogate stood alone.
    EXPECT_NE(std::string::npos, variables[i]["name"].Str().find("\xEF\xBF\xBD"));
  }
  EXPECT_EQ(4u, withUnits);  // not the well-formed pair
  // The units are spelled low byte first: 0xDC00 is "00dc", and A, 0xD800, B is 4100 00d8 4200.
  // The set has four members for four counted names, so no two share a spelling.
  EXPECT_EQ((std::set<std::string>{"410000d84200", "00dc", "00dc00d8", "00d8"}), spelled);

  const ToolRun in = Run({"--image", "fresh.img", "import", "a.json"});
  ASSERT_EQ(0, in.ExitCode) << in.Err;
  ASSERT_EQ(0, Run({"--image", "fresh.img", "export", "--format", "dmpstore", "b.dmp"}).ExitCode);
  ASSERT_EQ(0, Run({"--image", "fresh.img", "export", "--format", "json", "b.json"}).ExitCode);
  // The save files compare the names unit by unit. Equal JSON alone would not show that the import
  // restored the units, as both documents could carry the same mistake.
  EXPECT_EQ(ReadFile("a.dmp"), ReadFile("b.dmp"));
  EXPECT_EQ(json, ReadFile("b.json"));
}

// Variables import into any layout; a document from another is imported and
// the user told which layouts differ.
TEST_F(SaveFileTest, Json_FromAnotherLayout_IsImported_WithAWarning) {
  Fill();
  ASSERT_EQ(0, Run({"export", "--format", "json", "a.json"}).ExitCode);
  // An image made with the default layout, as the exporting one was: this run shows that the
  // warning is not simply printed for each JSON import.
  const ToolRun same = Run({"--image", "same.img", "import", "a.json"});
  ASSERT_EQ(0, same.ExitCode) << same.Err;
  EXPECT_EQ(std::string::npos, same.Err.find("another layout")) << same.Err;
  const ToolRun other = Run({"--image", "big.img", "--flash-size", "0x80000", "import", "a.json"});
  ASSERT_EQ(0, other.ExitCode) << other.Err;
  // The numbers fit together: MainStore begins at 0x48 and runs for 0xFFB8 bytes, so it ends at
  // 0x10000, where the backup begins.
  EXPECT_NE(std::string::npos, other.Err.find("warning: import: a.json was exported from an image of another layout "
                                              "(flash 0x40000, blocks of 0x1000, MainStore at 0x48 for 0xFFB8, "
                                              "backup at 0x10000; this one flash 0x80000"))
      << other.Err;
  EXPECT_EQ("3:" + CfgHex(), Stored("Cfg", kVendor, "big.img"));
  // Imports the same document a second time to see the JSON form of the result, where the
  // document's layout is a field of its own.
  const std::vector<Json> json = Run({"--image", "big.img", "--json", "import", "a.json"}).Lines();
  ASSERT_EQ(1u, json.size());
  EXPECT_EQ("flash 0x40000, blocks of 0x1000, MainStore at 0x48 for 0xFFB8, backup at 0x10000",
            json[0]["document_layout"].Str());
}

TEST_F(SaveFileTest, Json_ABadEntry_RefusesTheWholeDocument) {
  FormattedImage();
  const Bytes image = ReadFile("varstore.img");
  const std::string good = R"({"name":"A","guid":")" + kVendor + R"(","attributes":7,"data":"01"})";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"variables\":[" + good + R"(,{"name":"B","guid":"nope","attributes":7,"data":"01"}]})",
       "entry 2 (B) has no valid \"guid\""},
      {"{\"variables\":[" + good + R"(,{"name":"B","guid":")" + kVendor + R"(","attributes":7,"data":"0g"}]})",
       "entry 2 (B) has no \"data\" as hex"},
      {"{\"variables\":[" + good + R"(,{"name":"B","guid":")" + kVendor + R"(","attributes":-1,"data":"01"}]})",
       "entry 2 (B) has no \"attributes\" number"},
      {"{\"variables\":[" + good + R"(,{"name":"B","guid":")" + kVendor + R"(","attributes":7,"size":2,"data":"01"}]})",
       "entry 2 (B): its \"size\" is not the size of its data"},
      {"{\"variables\": [" + good, "it is not valid JSON: line 1, column"},
      {"{\"layout\":{}}", "it has no \"variables\" array"},
      {"{\"variables\":[" + good + R"(,{"name":"B","name_utf16":"4200zz","guid":")" + kVendor +
           R"(","attributes":7,"data":"01"}]})",
       "entry 2 (B): its \"name_utf16\" is not the hex of UTF-16LE code units"},
      {"{\"variables\":[" + good + R"(,{"name":"B","name_utf16":"420","guid":")" + kVendor +
           R"(","attributes":7,"data":"01"}]})",
       "entry 2 (B): its \"name_utf16\""},
      {"{\"variables\":[" + good + R"(,{"name":"B","name_utf16":"42000000","guid":")" + kVendor +
           R"(","attributes":7,"data":"01"}]})",
       "entry 2 (B): its \"name_utf16\""},
      {"{\"variables\":[" + good + R"(,{"name":"B","name_utf16":"","guid":")" + kVendor +
           R"(","attributes":7,"data":"01"}]})",
       "entry 2 (B): its \"name_utf16\""},
      // A name the driver would cut at its 0: stored as "A", over entry 1.
      {"{\"variables\":[" + good + R"(,{"name":"A\u0000B","guid":")" + kVendor + R"(","attributes":7,"data":"02"}]})",
       "entry 2 (A\\u0000B): its \"name\" holds a 0 character"},
      // The document's own fields: another format, a later version, a layout
      // that is not one.
      {"{\"format\":\"something-else\",\"variables\":[" + good + "]}", "its \"format\" is not \"varstore-variables\""},
      {"{\"version\":2,\"variables\":[" + good + "]}", "its \"version\" is not one this varstore reads"},
      {"{\"layout\":{\"flash_size\":262144},\"variables\":[" + good + "]}",
       "its \"layout\" has no \"block_size\" number"},
      {"{\"layout\":7,\"variables\":[" + good + "]}", "its \"layout\" has no \"flash_size\" number"},
  };
  for (const auto& [text, says] : cases) {
    SCOPED_TRACE(text);
    WriteText("bad.json", text);
    const ToolRun in = Run({"import", "bad.json"});
    EXPECT_EQ(1, in.ExitCode);
    EXPECT_NE(std::string::npos, in.Err.find(says)) << in.Err;
    EXPECT_EQ(image, ReadFile("varstore.img"));
  }
}

TEST_F(SaveFileTest, Info_ReportsTheSpaceOfEachStore_AndNeverWritesTheImage) {
  FormattedImage();
  ASSERT_EQ(0, Run({"set", "Big", "-g", kVendor, "--hex", "11*300"}).ExitCode);
  const Bytes image = ReadFile("varstore.img");
  std::vector<Json> lines = Run({"--json", "info"}).Lines();
  ASSERT_EQ(1u, lines.size());
  const Json before = lines[0]["stores"][0];  // a copy: lines is read again below
  EXPECT_EQ("MainStore", before["store"].Str());
  EXPECT_EQ(0xFFB8u, before["size"].Num());
  // Live space counts the whole record, with its header and name, so it is at least the 300 bytes
  // of data.
  EXPECT_GE(before["live"].Num(), 300u);
  EXPECT_EQ(0u, before["dead"].Num());
  // The parts add up without a term for dead space because that was just found to be 0.
  EXPECT_EQ(before["size"].Num(), before["header"].Num() + before["live"].Num() + before["free"].Num());
  // One vendor, one variable, its record's bytes.
  ASSERT_EQ(1u, lines[0]["vendors"].Size());
  EXPECT_EQ(kVendor, lines[0]["vendors"][0]["guid"].Str());
  EXPECT_EQ(before["live"].Num(), lines[0]["vendors"][0]["bytes"].Num());
  EXPECT_EQ("EFI_SUCCESS", lines[0]["query_boot"][0]["status"].Str());
  EXPECT_EQ("EFI_SUCCESS", lines[0]["query_runtime"][0]["status"].Str());
  // Compared after info has run and before the next set, which does change the image.
  EXPECT_EQ(image, ReadFile("varstore.img"));

  // Rewritten: the old copy is dead, and a reclaim would free it.
  ASSERT_EQ(0, Run({"set", "Big", "-g", kVendor, "--hex", "22*300"}).ExitCode);
  lines = Run({"--json", "info"}).Lines();
  const Json& after = lines.at(0)["stores"][0];
  // The name and the data length are unchanged, so the new record is as long as the old one: live
  // stays the same, and dead grows from 0 to exactly one such record.
  EXPECT_EQ(before["live"].Num(), after["live"].Num());
  EXPECT_EQ(before["live"].Num(), after["dead"].Num());
  EXPECT_EQ(after["dead"].Num(), after["reclaim_frees"].Num());
  const ToolRun text = Run({"info"});
  // 65464 is 0xFFB8 in decimal, the size checked above in the JSON form.
  EXPECT_NE(std::string::npos, text.Out.find("MainStore: 65464 bytes")) << text.Out;
}

}  // namespace
}  // namespace tooltest
