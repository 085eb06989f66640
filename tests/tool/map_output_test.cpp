// Where map, check and dump say things lie: every offset they print is an
// image offset or says which area it counts from, and the numbers point at
// the bytes of the image file. And the SVG map: its text stays inside the
// picture and a small record is drawn where it can be seen, for any area
// size and any image name.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace tooltest {
namespace {

// A layout whose areas lie nowhere near the defaults, so an area offset
// printed as an image offset (or the other way round) shows.
const std::vector<std::string> kMovedLayout = {"--variable-offset", "0x1000", "--variable-length", "0x8000",
                                               "--backup-offset",   "0x20000"};
constexpr uint64_t kMovedMain = 0x1000;
constexpr uint64_t kMovedBackup = 0x20048;  // behind the backup volume's 72-byte header

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Hex5(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%05llX", static_cast<unsigned long long>(value));
  return text;
}

class OffsetTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(0, Run(Join(kMovedLayout, {"init"})).ExitCode);
    ASSERT_EQ(0, Run({"run", "-"}, "set A global 7 0102\nset A global 7 0304\nset Bee global 7 00*40\n").ExitCode);
  }
};

TEST_F(OffsetTest, MapJson_SegmentImageOffsetsPointAtTheRecordsInTheFile) {
  const Bytes image = ReadFile("varstore.img");
  const std::vector<Json> areas = Run({"--json", "map"}).Lines();
  ASSERT_EQ(2u, areas.size());
  EXPECT_EQ(kMovedMain, areas[0]["image_offset"].Num());
  EXPECT_EQ(kMovedBackup, areas[1]["image_offset"].Num());
  size_t records = 0;
  for (const Json& area : areas) {
    for (const Json& segment : area["segments"].Items()) {
      // The area offset stays as it was; the image offset is beside it.
      ASSERT_TRUE(segment.Has("offset"));
      const uint64_t at = segment["image_offset"].Num();
      EXPECT_EQ(area["image_offset"].Num() + segment["offset"].Num(), at);
      const std::string kind = segment["kind"].Str();
      if (kind == "live" || kind == "retired") {
        ++records;
        ASSERT_LT(at + 1, image.size());
        EXPECT_EQ(0xAA, image[at]) << kind << " at " << at;  // a record's StartId
        EXPECT_EQ(0x55, image[at + 1]) << kind << " at " << at;
      }
      if (kind == "header") EXPECT_EQ('$', image.at(at)) << area["area"].Str();  // "$VSS"
    }
  }
  EXPECT_EQ(3u, records);
}

TEST_F(OffsetTest, MapText_TitleAndRowsGiveAreaAndImageOffsets) {
  const ToolRun map = Run({"map", "--color", "never"});
  ASSERT_EQ(0, map.ExitCode) << map.Err;
  for (const char* part : {"MainStore  0x01000..0x09000 in the image, 32768 bytes",
                           "BackupArea  0x20048..0x28048 in the image, 32768 bytes",
                           "\n  area   image\n  000000 001000 ", "\n  000800 001800 ", "\n  000000 020048 H"}) {
    EXPECT_NE(std::string::npos, map.Out.find(part)) << part << "\n" << map.Out;
  }
}

TEST_F(OffsetTest, DumpJson_RecordAppendAndDirtyImageOffsetsPointIntoTheFile) {
  Bytes image = ReadFile("varstore.img");
  // A written byte behind MainStore's last record.
  const uint64_t dirty = 0x700;
  image.at(kMovedMain + dirty) = 0x00;
  WriteFile("varstore.img", image);
  const std::vector<Json> stores = Run({"--json", "dump", "--as-found"}).Lines();
  ASSERT_GE(stores.size(), 2u);
  const Json& main = stores[0];
  for (const Json& record : main["records"].Items()) {
    const uint64_t at = record["image_offset"].Num();
    EXPECT_EQ(kMovedMain + record["offset"].Num(), at);
    EXPECT_EQ(0xAA, image.at(at));
    EXPECT_EQ(0x55, image.at(at + 1));
  }
  const uint64_t append = main["append_image_offset"].Num();
  EXPECT_EQ(kMovedMain + main["append_offset"].Num(), append);
  EXPECT_EQ(0xFF, image.at(append));
  EXPECT_EQ(dirty, main["first_dirty"].Num());
  EXPECT_EQ(kMovedMain + dirty, main["first_dirty_image_offset"].Num());
  const ToolRun text = Run({"dump", "--as-found"});
  EXPECT_NE(std::string::npos, text.Out.find("the first at 0x0700 (image " + Hex5(kMovedMain + dirty) + ")"))
      << text.Out;
}

TEST_F(OffsetTest, Check_AppendPointAndDirtyBytesGivenInTheAreaAndTheImage) {
  Bytes image = ReadFile("varstore.img");
  const uint64_t dirty = 0x700;
  image.at(kMovedMain + dirty) = 0x00;
  WriteFile("varstore.img", image);
  const std::vector<Json> lines = Run({"--json", "check"}).Lines();
  ASSERT_EQ(1u, lines.size());
  const Json& check = lines[0];
  const Json* finding = nullptr;
  for (const Json& f : check["found"].Items()) {
    if (f["code"].Str() == "dirty-free-space") finding = &f;
  }
  ASSERT_NE(nullptr, finding) << "no dirty-free-space finding";
  EXPECT_EQ(dirty, (*finding)["offset"].Num());
  EXPECT_EQ(kMovedMain + dirty, (*finding)["image_offset"].Num());
  for (const char* when : {"before", "after"}) {
    for (const Json& area : check[when].Items()) {
      ASSERT_TRUE(area.Has("append_offset")) << when;
      EXPECT_EQ(area["image_offset"].Num() + area["append_offset"].Num(), area["append_image_offset"].Num()) << when;
    }
    EXPECT_EQ(kMovedMain, check[when][0]["image_offset"].Num()) << when;
    EXPECT_EQ(kMovedBackup, check[when][1]["image_offset"].Num()) << when;
  }
  const ToolRun text = Run({"check"});
  for (size_t i = 0; i < 2; ++i) {
    const Json& area = check["after"][i];
    const uint64_t append = area["append_offset"].Num();
    char expected[96];
    std::snprintf(expected, sizeof expected, "%s now: header healthy, 2 records, append point %s+0x%04llX (image %s)",
                  area["area"].Str().c_str(), area["area"].Str().c_str(), static_cast<unsigned long long>(append),
                  Hex5((i == 0 ? kMovedMain : kMovedBackup) + append).c_str());
    EXPECT_NE(std::string::npos, text.Out.find(expected)) << expected << "\n" << text.Out;
  }
  EXPECT_NE(std::string::npos, text.Out.find("first at MainStore+0x0700, image " + Hex5(kMovedMain + dirty)))
      << text.Out;
}

// ---- The SVG map.

struct Box {
  double X = 0, Y = 0, Width = 0, Height = 0;
};

double Attribute(const std::string& tag, const std::string& name) {
  std::smatch m;
  const std::regex pattern("\\b" + name + "=\"([-0-9.]+)\"");
  if (!std::regex_search(tag, m, pattern)) {
    ADD_FAILURE() << "no " << name << " in " << tag;
    return 0;
  }
  return std::stod(m[1]);
}

std::string StringAttribute(const std::string& tag, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(tag, m, std::regex("\\b" + name + "=\"([^\"]*)\""))) return "";
  return m[1];
}

Box RectOf(const std::string& tag) {
  return {Attribute(tag, "x"), Attribute(tag, "y"), Attribute(tag, "width"), Attribute(tag, "height")};
}

// Characters as drawn: an XML entity is one, a UTF-8 sequence is one.
size_t DrawnCharacters(const std::string& text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') i = text.find(';', i);
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

struct SvgPicture {
  double Width = 0, Height = 0;
  std::string Text;
};

SvgPicture ReadSvg(const Bytes& file) {
  SvgPicture svg;
  svg.Text.assign(file.begin(), file.end());
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg.Text, m, std::regex("viewBox=\"0 0 ([0-9.]+) ([0-9.]+)\""))) << svg.Text;
  if (!m.empty()) {
    svg.Width = std::stod(m[1]);
    svg.Height = std::stod(m[2]);
  }
  return svg;
}

void ExpectInside(const SvgPicture& svg, const Box& box, const std::string& what) {
  EXPECT_GE(box.X, 0) << what;
  EXPECT_GE(box.Y, 0) << what;
  EXPECT_LE(box.X + box.Width, svg.Width) << what;
  EXPECT_LE(box.Y + box.Height, svg.Height) << what;
}

// Every <text> lies inside the view box, its width estimated as a monospace
// font draws it (0.6 em a character), from the baseline up one em and down
// a third of one.
void ExpectTextInside(const SvgPicture& svg) {
  const std::regex text("<text ([^>]*)>([^<]*)</text>");
  size_t count = 0;
  for (auto it = std::sregex_iterator(svg.Text.begin(), svg.Text.end(), text); it != std::sregex_iterator(); ++it) {
    ++count;
    const std::string tag = (*it)[1];
    const std::string content = (*it)[2];
    const double size = Attribute(tag, "font-size");
    const double width = 0.6 * size * static_cast<double>(DrawnCharacters(content));
    ExpectInside(svg, {Attribute(tag, "x"), Attribute(tag, "y") - size, width, size * 1.3}, "text: " + content);
  }
  EXPECT_GE(count, 7u) << "a title, two lines an area and the legend";
}

// The rectangles of every record group of a kind ("in-deletion").
std::vector<std::vector<Box>> Groups(const SvgPicture& svg, const std::string& kind, std::string* fill = nullptr) {
  std::vector<std::vector<Box>> groups;
  const std::regex group("<g class=\"" + kind + "\">([\\s\\S]*?)</g>");
  const std::regex rect("<rect [^>]*/>");
  for (auto g = std::sregex_iterator(svg.Text.begin(), svg.Text.end(), group); g != std::sregex_iterator(); ++g) {
    const std::string inner = (*g)[1];
    groups.emplace_back();
    for (auto r = std::sregex_iterator(inner.begin(), inner.end(), rect); r != std::sregex_iterator(); ++r) {
      groups.back().push_back(RectOf(r->str()));
      if (fill != nullptr) *fill = StringAttribute(r->str(), "fill");
    }
  }
  return groups;
}

struct SvgCase {
  const char* Name;
  std::vector<std::string> Layout;
};

class SvgMapTest : public ToolTest, public ::testing::WithParamInterface<SvgCase> {};

// A 50-byte record left in deletion by a power cut in the update that was to
// replace it (before the new record's first byte), beside a live record, in
// an image with a long name: the picture holds every word of its text and
// shows the small record in a style of its own.
TEST_P(SvgMapTest, InDeletionRecordVisibleAndTextInside) {
  const std::string image = "a-flash-dump-of-the-board-in-the-lab-" + std::string(120, 'x') + "-\xC3\xA9t\xC3\xA9.img";
  ASSERT_EQ(0, Run(Join({"--image", image}, Join(GetParam().Layout, {"init"}))).ExitCode);
  const ToolRun cut = Run({"--image", image, "--json", "run", "-"},
                          "set Ab global nv,bs,rt 00*12\n"
                          "set Big global nv,bs,rt 00*1500\n"
                          "power-cut 2\n"
                          "set Ab global nv,bs,rt 11*12\n");
  ASSERT_EQ(0, cut.ExitCode) << cut.Err;
  ASSERT_EQ("POWER_LOST", LineOf(cut.Lines(), 4)["status"].Str());
  // The record the picture must show, as dump reads it.
  const std::vector<Json> dump = Run({"--image", image, "--json", "dump"}).Lines();
  ASSERT_FALSE(dump.empty());
  ASSERT_EQ(2u, dump[0]["records"].Size());
  ASSERT_EQ("in-deletion", dump[0]["records"][0]["state"].Str());
  ASSERT_EQ(50u, dump[0]["records"][0]["length"].Num());

  const ToolRun map = Run({"--image", image, "map", "--svg", "store.svg"});
  ASSERT_EQ(0, map.ExitCode) << map.Err;
  const SvgPicture svg = ReadSvg(ReadFile("store.svg"));
  ASSERT_GT(svg.Width, 0);
  ExpectTextInside(svg);

  std::string deletionFill, liveFill;
  const std::vector<std::vector<Box>> deletion = Groups(svg, "in-deletion", &deletionFill);
  const std::vector<std::vector<Box>> live = Groups(svg, "live", &liveFill);
  ASSERT_EQ(1u, deletion.size());
  ASSERT_EQ(1u, live.size());
  ASSERT_FALSE(deletion[0].empty());
  double drawn = 0;
  for (const Box& box : deletion[0]) {
    ExpectInside(svg, box, "the in-deletion record");
    EXPECT_GE(box.Height, 5);
    drawn += box.Width;
  }
  EXPECT_GE(drawn, 4.0) << "the 50-byte record is drawn too narrow to be seen";
  EXPECT_NE(liveFill, deletionFill) << "in deletion must not look like live";
  // Every record and header shape lies inside the picture too.
  for (const char* kind : {"live", "header"}) {
    for (const std::vector<Box>& group : Groups(svg, kind)) {
      for (const Box& box : group) ExpectInside(svg, box, kind);
    }
  }
  // The image's name is in the picture, broken over lines where it must be.
  EXPECT_NE(std::string::npos, svg.Text.find("a-flash-dump-of-the-board")) << svg.Text.substr(0, 600);
  EXPECT_NE(std::string::npos, svg.Text.find("\xC3\xA9t\xC3\xA9.img")) << svg.Text.substr(0, 600);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SvgMapTest,
    ::testing::Values(SvgCase{"Default", {}},
                      SvgCase{"Small8KiBAreas",
                              {"--flash-size", "0x8000", "--variable-length", "0x1FB8", "--backup-offset", "0x4000"}},
                      // Areas of 1.25 MiB: 16 KiB a row, a 50-byte record some 3 px wide at
                      // scale. (The sanitized build's flash window ends at 2 GiB, which
                      // keeps the flash at most 3.5 MiB.)
                      SvgCase{"Large1_25MiBAreas",
                              {"--flash-size", "0x300000", "--block-size", "0x10000", "--variable-offset", "0x10000",
                               "--variable-length", "0x140000", "--backup-offset", "0x180000"}}),
    [](const ::testing::TestParamInfo<SvgCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tooltest
