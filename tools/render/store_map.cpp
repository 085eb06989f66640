#include "tools/render/store_map.h"

#include <algorithm>
#include <cstdio>

#include "tools/text/secure_boot_text.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

struct KindStyle {
  MapKind Kind;
  char Glyph;
  const char* Ansi;  // background colour
  const char* Fill;  // SVG colour
  const char* Name;
  // Which kind a shared terminal cell shows: the rarer kinds an engineer
  // looks for (in deletion, unfinished) win over their neighbours.
  int Priority;
};

constexpr KindStyle kStyles[] = {
    {MapKind::Header, 'H', "\x1b[44;97m", "#3b6fb6", "header", 1},
    {MapKind::Live, '#', "\x1b[42;30m", "#2e9d4b", "live", 3},
    {MapKind::InDeletion, '+', "\x1b[43;30m", "#d9a400", "in deletion", 4},
    {MapKind::Retired, '-', "\x1b[100;97m", "#9a9a9a", "retired", 2},
    {MapKind::Unfinished, '!', "\x1b[41;97m", "#d43c2f", "unfinished", 5},
    {MapKind::Free, '.', "\x1b[2m", "#eeeeee", "free", 0},
};

const KindStyle& Style(MapKind kind) {
  for (const KindStyle& style : kStyles) {
    if (style.Kind == kind) return style;
  }
  return kStyles[5];
}

MapKind KindOf(RecordClass value) {
  switch (value) {
    case RecordClass::Live: return MapKind::Live;
    case RecordClass::InDeletion: return MapKind::InDeletion;
    case RecordClass::Retired: return MapKind::Retired;
    default: return MapKind::Unfinished;
  }
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // XML 1.0 has no form for most control characters.
        out += (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') ? '?' : c;
    }
  }
  return out;
}

UINT64 RoundUpPowerOfTwo(UINT64 value) {
  UINT64 p = 1;
  while (p < value) p <<= 1;
  return p;
}

struct Totals {
  UINT64 Count[6] = {};
  UINT64 Bytes[6] = {};
};

Totals Count(const std::vector<MapSegment>& segments) {
  Totals totals;
  for (const MapSegment& s : segments) {
    const int k = static_cast<int>(s.Kind);
    ++totals.Count[k];
    totals.Bytes[k] += s.Length;
  }
  return totals;
}

std::string AreaTitle(const StoreView& area) {
  std::string title = area.Name;
  if (area.ImageOffset) {
    title += "  " + HexNumber(*area.ImageOffset, 5) + ".." + HexNumber(*area.ImageOffset + area.Length, 5) +
             " in the image,";
  }
  title += " " + std::to_string(area.Length) + " bytes, header " + HeaderClassName(area.Header.Class);
  if (area.Header.Unfinished()) title += ", rewrite unfinished";
  return title;
}

std::string Summary(const Totals& t) {
  auto part = [&t](MapKind kind, bool records) {
    const int k = static_cast<int>(kind);
    std::string text = std::string(Style(kind).Name) + " ";
    if (records) text += std::to_string(t.Count[k]) + " (" + std::to_string(t.Bytes[k]) + " bytes)";
    else text += std::to_string(t.Bytes[k]) + " bytes";
    return text;
  };
  return part(MapKind::Live, true) + ", " + part(MapKind::InDeletion, true) + ", " + part(MapKind::Retired, true) +
         ", " + part(MapKind::Unfinished, true) + ", " + part(MapKind::Free, false);
}

// ---- The SVG picture.

constexpr double kDrawWidth = 1024;  // the drawing's width inside the margins
constexpr double kSvgMargin = 16;
constexpr double kRowHeight = 10;
constexpr double kTitleSize = 16;
constexpr double kAreaTextSize = 12;
constexpr double kLegendSize = 12;
// A monospace character's advance, in em, with room to spare: lines are
// broken so that no text runs past the picture's edge.
constexpr double kCharAdvance = 0.62;
// No record is drawn narrower than this, however large the area: a 50-byte
// record in a 16 MiB area is well under a pixel wide at scale.
constexpr double kMinRecordWidth = 4;

// One character of a text to draw: its UTF-8 bytes and how many monospace
// cells it takes (two for the wide scripts, to be safe). Bytes that are not
// UTF-8, and control characters, become '?', so the file stays XML.
struct Glyph {
  std::string Bytes;
  size_t Cells = 1;
};

std::vector<Glyph> Glyphs(const std::string& text) {
  std::vector<Glyph> glyphs;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80                    ? 1
                          : lead >= 0xC2 && lead <= 0xDF ? 2
                          : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                         : 0;
    bool whole = length != 0 && i + length <= text.size();
    uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; whole && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      whole = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (whole && (point < kLeast[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)) whole = false;
    if (!whole || point < 0x20 || point == 0x7F) {
      glyphs.push_back({"?", 1});
      i += whole ? length : 1;
      continue;
    }
    glyphs.push_back({text.substr(i, length), point >= 0x1100 ? 2u : 1u});
    i += length;
  }
  return glyphs;
}

// The text in lines of at most `columns` cells, broken at blanks where it
// can be and inside a word (a long file name) where it must.
std::vector<std::string> WrapText(const std::string& text, size_t columns) {
  const std::vector<Glyph> glyphs = Glyphs(text);
  const size_t n = glyphs.size();
  auto blank = [&glyphs](size_t k) { return glyphs[k].Bytes == " "; };
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    while (start < n && blank(start)) ++start;
    if (start == n) break;
    size_t end = start, cells = 0, lastBlank = n;
    while (end < n && cells + glyphs[end].Cells <= columns) {
      if (blank(end)) lastBlank = end;
      cells += glyphs[end].Cells;
      ++end;
    }
    if (end < n && !blank(end) && lastBlank != n) end = lastBlank;
    if (end == start) end = start + 1;  // one glyph wider than a line
    std::string line;
    for (size_t k = start; k < end; ++k) line += glyphs[k].Bytes;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
    start = end;
  }
  return lines;
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// How a kind is drawn. In-deletion and unfinished records are what an
// engineer looks for and are often tiny: a dark outline, and a hatch for
// in-deletion, keep them apart from their live and retired neighbours.
struct SvgStyle {
  const char* Fill;
  const char* Stroke;
  double StrokeWidth;
};

SvgStyle SvgStyleOf(MapKind kind) {
  switch (kind) {
    case MapKind::InDeletion: return {"url(#in-deletion)", "#5c3d00", 1};
    case MapKind::Unfinished: return {Style(kind).Fill, "#5c0a04", 1};
    default: return {Style(kind).Fill, "#ffffff", 0.5};
  }
}

// The picture grows downwards as things are added; its height is where the
// last of them ends.
class SvgCanvas {
 public:
  // `text` in lines that fit the drawing's width, each a <text> of `size`.
  void Text(const std::string& text, double size, const char* kind) {
    const size_t columns = static_cast<size_t>(kDrawWidth / (size * kCharAdvance));
    for (const std::string& line : WrapText(text, columns)) {
      body_ += "<text x=\"" + Number(kSvgMargin) + "\" y=\"" + Number(y_ + size) + "\" font-size=\"" + Number(size) +
               "\" class=\"" + kind + "\">" + XmlEscape(line) + "</text>\n";
      y_ += size * 1.3;
    }
  }
  void Rect(double x, double y, double width, double height, const SvgStyle& style) {
    body_ += "<rect x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" width=\"" + Number(width) + "\" height=\"" +
             Number(height) + "\" fill=\"" + style.Fill + "\" stroke=\"" + style.Stroke + "\" stroke-width=\"" +
             Number(style.StrokeWidth) + "\"/>";
  }
  void Raw(const std::string& text) { body_ += text; }
  void Skip(double height) { y_ += height; }
  double Y() const { return y_; }

  std::string Document() const {
    const std::string width = Number(kDrawWidth + 2 * kSvgMargin);
    const std::string height = Number(y_ + kSvgMargin);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           width + "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height +
           "\">\n"
           "<style>text{font-family:monospace;fill:#222222}.title{font-weight:bold}</style>\n"
           "<defs><pattern id=\"in-deletion\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect width=\"4\" height=\"4\" fill=\"" +
           std::string(Style(MapKind::InDeletion).Fill) +
           "\"/><rect width=\"1.5\" height=\"4\" fill=\"#7a5200\"/></pattern></defs>\n"
           "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n" +
           body_ + "</svg>\n";
  }

 private:
  std::string body_;
  double y_ = kSvgMargin;
};

// The rectangles of one segment: a piece in each row it crosses, or, for a
// segment narrower than kMinRecordWidth, one rectangle that wide at its
// place, kept inside its row.
void DrawSegment(SvgCanvas& canvas, const MapSegment& s, UINT64 rowBytes, double perByte, double top,
                 UINT64 areaLength) {
  const SvgStyle style = SvgStyleOf(s.Kind);
  if (static_cast<double>(s.Length) * perByte < kMinRecordWidth) {
    const UINT64 row = s.Offset / rowBytes;
    const UINT64 rowLength = std::min(rowBytes, areaLength - row * rowBytes);
    const double rowRight = kSvgMargin + static_cast<double>(rowLength) * perByte;
    const double x = kSvgMargin + static_cast<double>(s.Offset % rowBytes) * perByte;
    canvas.Rect(std::max(kSvgMargin, std::min(x, rowRight - kMinRecordWidth)),
                top + static_cast<double>(row) * kRowHeight, kMinRecordWidth, kRowHeight - 1, style);
    return;
  }
  for (UINT64 at = s.Offset; at < s.Offset + s.Length;) {
    const UINT64 row = at / rowBytes;
    const UINT64 rowEnd = std::min((row + 1) * rowBytes, s.Offset + s.Length);
    canvas.Rect(kSvgMargin + static_cast<double>(at % rowBytes) * perByte, top + static_cast<double>(row) * kRowHeight,
                std::max(1.0, static_cast<double>(rowEnd - at) * perByte), kRowHeight - 1, style);
    at = rowEnd;
  }
}

// The area's rows: free space under the whole area, then every other
// segment on it, the kinds an engineer looks for last so that they lie on top.
void DrawArea(SvgCanvas& canvas, const StoreView& area, const std::vector<MapSegment>& segments) {
  if (area.Length == 0) return;
  // Rows of 1024 bytes, or more for a large area, so no area is taller
  // than 128 rows.
  const UINT64 rowBytes = std::max<UINT64>(1024, RoundUpPowerOfTwo((area.Length + 127) / 128));
  const double perByte = kDrawWidth / static_cast<double>(rowBytes);
  const UINT64 rows = (area.Length + rowBytes - 1) / rowBytes;
  const double top = canvas.Y();
  for (UINT64 row = 0; row < rows; ++row) {
    const UINT64 bytes = std::min(rowBytes, area.Length - row * rowBytes);
    canvas.Rect(kSvgMargin, top + static_cast<double>(row) * kRowHeight, static_cast<double>(bytes) * perByte,
                kRowHeight - 1, {Style(MapKind::Free).Fill, "none", 0});
    canvas.Raw("\n");
  }
  static const MapKind kDrawOrder[] = {MapKind::Header, MapKind::Retired, MapKind::Live, MapKind::InDeletion,
                                       MapKind::Unfinished};
  for (MapKind kind : kDrawOrder) {
    for (const MapSegment& s : segments) {
      if (s.Kind != kind || s.Length == 0) continue;
      std::string name = Style(s.Kind).Name;
      std::replace(name.begin(), name.end(), ' ', '-');
      canvas.Raw("<g class=\"" + name + "\"><title>" + XmlEscape(s.Label) + "</title>");
      DrawSegment(canvas, s, rowBytes, perByte, top, area.Length);
      canvas.Raw("</g>\n");
    }
  }
  canvas.Skip(static_cast<double>(rows) * kRowHeight);
}

// One box and name per kind, as many to a line as fit.
void DrawLegend(SvgCanvas& canvas) {
  constexpr double kItemWidth = 130;
  double x = kSvgMargin;
  double y = canvas.Y();
  for (const KindStyle& style : kStyles) {
    if (x + kItemWidth > kSvgMargin + kDrawWidth) {
      x = kSvgMargin;
      y += 20;
    }
    SvgStyle box = SvgStyleOf(style.Kind);
    if (style.Kind != MapKind::InDeletion && style.Kind != MapKind::Unfinished) box = {box.Fill, "#444444", 0.5};
    canvas.Rect(x, y + 2, 14, 14, box);
    canvas.Raw("<text x=\"" + Number(x + 20) + "\" y=\"" + Number(y + 14) + "\" font-size=\"" + Number(kLegendSize) +
               "\" class=\"legend\">" + style.Name + "</text>\n");
    x += kItemWidth;
  }
  canvas.Skip(y - canvas.Y() + 20);
}

}  // namespace

std::vector<MapSegment> MapSegments(const StoreView& store) {
  std::vector<MapSegment> segments;
  if (store.Length == 0) return segments;
  const UINT64 headerBytes = std::min<UINT64>(STORE_HEADER_SIZE, store.Length);
  segments.push_back({0, headerBytes, MapKind::Header,
                      std::string("store header (") + HeaderClassName(store.Header.Class) +
                          (store.Header.Unfinished() ? ", rewrite unfinished)" : ")")});
  // "MainStore+0x0010 (image 0x00058)": where a place lies, in the area and
  // in the image.
  auto place = [&store](UINT64 offset) {
    return store.Name + "+" + HexNumber(offset, 4) +
           (store.ImageOffset ? " (image " + HexNumber(*store.ImageOffset + offset, 5) + ")" : std::string());
  };
  for (const StoreRecord& r : store.Records) {
    const std::string label = "\"" + DisplayName(r.Name) + "\" " + FormatGuid(r.Guid) + "\n" + StateName(r.State) +
                              " (" + HexNumber(r.State, 2) + "), " + AttributeNames(r.Attributes) + ", " +
                              std::to_string(r.DataSize) + " bytes of data\nat " + place(r.Offset) + ", " +
                              std::to_string(r.Length) + " bytes" +
                              (r.AuthenticationDamaged ? "\nauthenticated, too short for its header: damaged"
                               : r.TimeStamp.empty()   ? ""
                                                       : "\nTimeStamp " + TimeStampText(r.TimeStamp.data()));
    segments.push_back({r.Offset, r.Length, KindOf(r.Class()), label});
  }
  // Behind the append point: erased runs are free space, written bytes
  // (with the short erased holes between them) are unfinished.
  UINT64 at = store.AppendOffset;
  for (const auto& [offset, length] : store.DirtyRuns) {
    if (offset > at) segments.push_back({at, offset - at, MapKind::Free, "free, erased"});
    segments.push_back({offset, length, MapKind::Unfinished,
                        std::to_string(length) + " bytes written behind the last record, at " + place(offset)});
    at = offset + length;
  }
  if (at < store.Length) segments.push_back({at, store.Length - at, MapKind::Free, "free, erased"});
  return segments;
}

std::string TerminalMap(const std::vector<StoreView>& areas, bool colour) {
  constexpr UINT64 kColumns = 64;
  constexpr UINT64 kMaxRows = 16;
  std::string out;
  for (const StoreView& area : areas) {
    const std::vector<MapSegment> segments = MapSegments(area);
    const UINT64 cell =
        std::max<UINT64>(16, RoundUpPowerOfTwo((area.Length + kColumns * kMaxRows - 1) / (kColumns * kMaxRows)));
    const UINT64 cells = (area.Length + cell - 1) / cell;
    out += AreaTitle(area) + ", " + std::to_string(cell) + " bytes a cell\n";
    // Each row starts with its offset in the area and, for a flash area, in
    // the image: the numbers dump prints for a record there.
    out += std::string("  area") + (area.ImageOffset ? "   image" : "") + "\n";
    std::vector<MapKind> shown(cells, MapKind::Free);
    std::vector<int> priority(cells, -1);
    for (const MapSegment& s : segments) {
      if (s.Length == 0) continue;
      const int p = Style(s.Kind).Priority;
      for (UINT64 c = s.Offset / cell; c <= (s.Offset + s.Length - 1) / cell && c < cells; ++c) {
        if (p > priority[c]) {
          priority[c] = p;
          shown[c] = s.Kind;
        }
      }
    }
    // A run of rows with nothing but free space shows as its first row and a
    // line that says how many more there are.
    UINT64 freeRows = 0;
    auto flushFree = [&out, &freeRows]() {
      if (freeRows > 0) out += "         ... " + std::to_string(freeRows) + " more free row(s)\n";
      freeRows = 0;
    };
    for (UINT64 row = 0; row * kColumns < cells; ++row) {
      const UINT64 first = row * kColumns;
      const UINT64 rowEnd = std::min(cells, first + kColumns);
      bool allFree = true;
      for (UINT64 c = first; c < rowEnd && allFree; ++c) allFree = shown[c] == MapKind::Free;
      const bool previousFree = row > 0 && [&] {
        for (UINT64 c = first - kColumns; c < first; ++c) {
          if (shown[c] != MapKind::Free) return false;
        }
        return true;
      }();
      if (allFree && previousFree) {
        ++freeRows;
        continue;
      }
      flushFree();
      out += "  " + HexDigits(row * kColumns * cell, 6) + " ";
      if (area.ImageOffset) out += HexDigits(*area.ImageOffset + row * kColumns * cell, 6) + " ";
      MapKind last = MapKind::Free;
      bool open = false;
      for (UINT64 c = row * kColumns; c < std::min(cells, (row + 1) * kColumns); ++c) {
        const KindStyle& style = Style(shown[c]);
        if (colour && (!open || shown[c] != last)) {
          if (open) out += "\x1b[0m";
          out += style.Ansi;
          open = true;
          last = shown[c];
        }
        out += style.Glyph;
      }
      if (colour && open) out += "\x1b[0m";
      out += "\n";
    }
    flushFree();
    out += "  " + Summary(Count(segments)) + "\n\n";
  }
  out += "legend:";
  for (const KindStyle& style : kStyles) {
    out += "  ";
    if (colour) out += style.Ansi;
    out += style.Glyph;
    if (colour) out += "\x1b[0m";
    out += std::string(" ") + style.Name;
  }
  out += "\n";
  return out;
}

std::string SvgMap(const std::vector<StoreView>& areas, const std::string& title) {
  SvgCanvas canvas;
  canvas.Text(title, kTitleSize, "title");
  canvas.Skip(6);
  for (const StoreView& area : areas) {
    const std::vector<MapSegment> segments = MapSegments(area);
    canvas.Text(AreaTitle(area), kAreaTextSize, "area");
    canvas.Text(Summary(Count(segments)), kAreaTextSize, "area");
    canvas.Skip(4);
    DrawArea(canvas, area, segments);
    canvas.Skip(12);
  }
  DrawLegend(canvas);
  return canvas.Document();
}

}  // namespace tool
