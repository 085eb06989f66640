/*
 * Draws stores as maps, in characters for a terminal or as an SVG picture. MapSegments turns a
 * StoreView into labelled pieces ordered by offset; TerminalMap and SvgMap both start from it,
 * scale each area to a limited number of rows and take glyphs and colours from kStyles. Count and
 * Summary add up the same segments, so the totals match what is drawn.
 */
#include "tools/store_map.h"

#include <algorithm>
#include <cstdio>

#include "tools/value_text.h"

namespace tool {
namespace {

struct KindStyle {
  MapKind Kind;
  char Glyph;
  const char* Ansi;  // background colour
  const char* Fill;  // SVG colour
  const char* Name;
  // The higher number wins, so a small unfinished piece stays visible in a cell it shares with
  // live records.
  int Priority;  // which kind a shared terminal cell shows
};

// The order here is the order of both legends. Free must stay last, as Style falls back to index
// 5.
constexpr KindStyle kStyles[] = {
    {MapKind::Header, 'H', "\x1b[44;97m", "#3b6fb6", "header", 1},
    {MapKind::Live, '#', "\x1b[42;30m", "#2e9d4b", "live", 4},
    {MapKind::InDeletion, '+', "\x1b[43;30m", "#d9a400", "in deletion", 3},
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

// Variable names come from the store and may hold any character, so labels pass through here
// before they go into the SVG. The unsigned cast lets the bytes of multi-byte UTF-8 characters,
// all 0x80 or above, through unchanged.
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

// Gives 1 for 0 and 1, keeps exact powers, and turns 56 into 64.
UINT64 RoundUpPowerOfTwo(UINT64 value) {
  UINT64 p = 1;
  while (p < value) p <<= 1;
  return p;
}

// Indexed by the numeric value of MapKind, not by the position in kStyles; a further kind needs
// larger arrays.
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
    title += "  " + HexNumber(*area.ImageOffset, 5) + ".." + HexNumber(*area.ImageOffset + area.Length, 5);
  }
  title += "  " + std::to_string(area.Length) + " bytes, header " + HeaderClassName(area.Header.Class);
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
  // The unfinished count takes in the written runs behind the append point as well as unfinished
  // records, since MapSegments gives both the same kind.
  return part(MapKind::Live, true) + ", " + part(MapKind::InDeletion, true) + ", " + part(MapKind::Retired, true) +
         ", " + part(MapKind::Unfinished, true) + ", " + part(MapKind::Free, false);
}

}  // namespace

std::vector<MapSegment> MapSegments(const StoreView& store) {
  std::vector<MapSegment> segments;
  if (store.Length == 0) return segments;
  // An area shorter than a header still gets a header segment, cut to its length.
  const UINT64 headerBytes = std::min<UINT64>(STORE_HEADER_SIZE, store.Length);
  segments.push_back({0, headerBytes, MapKind::Header,
                      std::string("store header (") + HeaderClassName(store.Header.Class) +
                          (store.Header.Unfinished() ? ", rewrite unfinished)" : ")")});
  for (const StoreRecord& r : store.Records) {
    const std::string label = "\"" + DisplayName(r.Name) + "\" " + FormatGuid(r.Guid) + "\n" + StateName(r.State) +
                              " (" + HexNumber(r.State, 2) + "), " + AttributeNames(r.Attributes) + ", " +
                              std::to_string(r.DataSize) + " bytes of data\noffset " + HexNumber(r.Offset, 4) + ", " +
                              std::to_string(r.Length) + " bytes";
    segments.push_back({r.Offset, r.Length, KindOf(r.Class()), label});
  }
  // Behind the append point: erased runs are free space, written bytes
  // (with the short erased holes between them) are unfinished.
  UINT64 at = store.AppendOffset;
  // With append point 100, a run {120, 30} and an area of 200 bytes, this yields free 100 to 120,
  // unfinished 120 to 150 and, after the loop, free 150 to 200.
  for (const auto& [offset, length] : store.DirtyRuns) {
    // A run that starts right at the current offset leaves no gap, and no empty segment is added.
    if (offset > at) segments.push_back({at, offset - at, MapKind::Free, "free, erased"});
    segments.push_back(
        {offset, length, MapKind::Unfinished,
         std::to_string(length) + " bytes written behind the last record, at offset " + HexNumber(offset, 4)});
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
    // The cell size is a power of two of at least 16 that keeps the map within 64 by 16 cells. An
    // area of 57344 bytes needs 56 bytes a cell, rounded up to 64, which makes 896 cells in 14
    // rows; one of 4096 bytes stays at 16 and fills 4 rows.
    const std::vector<MapSegment> segments = MapSegments(area);
    const UINT64 cell =
        std::max<UINT64>(16, RoundUpPowerOfTwo((area.Length + kColumns * kMaxRows - 1) / (kColumns * kMaxRows)));
    const UINT64 cells = (area.Length + cell - 1) / cell;
    out += AreaTitle(area) + ", " + std::to_string(cell) + " bytes a cell\n";
    std::vector<MapKind> shown(cells, MapKind::Free);
    // Starts below the lowest priority, so that a free segment can claim a cell too.
    std::vector<int> priority(cells, -1);
    for (const MapSegment& s : segments) {
      // For an empty segment at offset 0, the last-byte calculation below would wrap around.
      if (s.Length == 0) continue;
      const int p = Style(s.Kind).Priority;
      // Runs to the cell of the segment's last byte: with 64-byte cells, offset 100 and length 60
      // cover cells 1 and 2, as 159 / 64 is 2.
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
      // The first row has no predecessor, and any earlier row is full, so the 64 cells before this
      // one exist.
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
      // The count of skipped rows must be printed before the next visible row to keep the lines in
      // order.
      flushFree();
      out += "  " + HexDigits(row * kColumns * cell, 6) + " ";
      MapKind last = MapKind::Free;
      bool open = false;
      for (UINT64 c = row * kColumns; c < std::min(cells, (row + 1) * kColumns); ++c) {
        const KindStyle& style = Style(shown[c]);
        // A colour code is written only where the kind changes, after a reset, since codes add up
        // in a terminal.
        if (colour && (!open || shown[c] != last)) {
          if (open) out += "\x1b[0m";
          out += style.Ansi;
          open = true;
          last = shown[c];
        }
        out += style.Glyph;
      }
      // Ends the colour before the line break, so it does not run into the next row's offset.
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
  constexpr double kWidth = 1024;
  constexpr double kMargin = 16;
  constexpr double kRowHeight = 8;
  constexpr double kTitleHeight = 22;
  constexpr double kLegendHeight = 28;
  // The areas are drawn into a separate string first, because the svg element needs the total
  // height, known only once y has passed the last area and the legend.
  std::string body;
  double y = kMargin + kTitleHeight;
  // Holds only numbers and fixed strings; titles and labels of unknown length are appended as
  // strings instead.
  char buffer[512];
  for (const StoreView& area : areas) {
    const std::vector<MapSegment> segments = MapSegments(area);
    // Rows of 1024 bytes, or more for a large area, so no area is taller
    // than 128 rows.
    const UINT64 rowBytes = std::max<UINT64>(1024, RoundUpPowerOfTwo((area.Length + 127) / 128));
    // For 65536 bytes a row holds 1024, one unit a byte, in 64 rows. For 1 MiB it holds 8192, an
    // eighth of a unit a byte, in 128 rows.
    const double perByte = kWidth / static_cast<double>(rowBytes);
    // An empty area still takes one row, drawn with width 0.
    const UINT64 rows = std::max<UINT64>(1, (area.Length + rowBytes - 1) / rowBytes);
    std::snprintf(buffer, sizeof buffer, "<text x=\"%g\" y=\"%g\" class=\"area\">", kMargin, y + 14);
    body += buffer + XmlEscape(AreaTitle(area) + " - " + Summary(Count(segments))) + "</text>\n";
    y += 20;
    const double top = y;
    // The free colour under the whole area, then every other segment on it.
    for (UINT64 row = 0; row < rows; ++row) {
      // The last row may be only partly filled, so its background ends with the area.
      const UINT64 bytes = std::min(rowBytes, area.Length - row * rowBytes);
      std::snprintf(buffer, sizeof buffer, "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"%s\"/>\n",
                    kMargin, top + row * kRowHeight, bytes * perByte, kRowHeight - 1, Style(MapKind::Free).Fill);
      body += buffer;
    }
    for (const MapSegment& s : segments) {
      if (s.Kind == MapKind::Free || s.Length == 0) continue;
      std::string kind = Style(s.Kind).Name;
      // A space would split "in deletion" into two class names.
      std::replace(kind.begin(), kind.end(), ' ', '-');
      body += "<g class=\"" + kind + "\"><title>" + XmlEscape(s.Label) + "</title>";
      // Cuts the segment at row ends: with 1024 bytes a row, offset 1000 and length 100 become 24
      // bytes at the end of row 0 and 76 at the start of row 1. The pieces share one group, so the
      // title applies to each.
      for (UINT64 at = s.Offset; at < s.Offset + s.Length;) {
        const UINT64 row = at / rowBytes;
        const UINT64 rowEnd = std::min((row + 1) * rowBytes, s.Offset + s.Length);
        // The width is at least 1, or a few bytes in a large area would vanish: 4 bytes at 8192 a
        // row would be half a unit wide.
        std::snprintf(buffer, sizeof buffer,
                      "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"%s\" stroke=\"#ffffff\" "
                      "stroke-width=\"0.5\"/>",
                      kMargin + (at % rowBytes) * perByte, top + row * kRowHeight,
                      std::max(1.0, (rowEnd - at) * perByte), kRowHeight - 1, Style(s.Kind).Fill);
        body += buffer;
        at = rowEnd;
      }
      body += "</g>\n";
    }
    // Moves y below this area's rows, with a gap, for the next area or the legend.
    y = top + rows * kRowHeight + 12;
  }
  // The legend.
  double x = kMargin;
  for (const KindStyle& style : kStyles) {
    std::snprintf(buffer, sizeof buffer,
                  "<rect x=\"%g\" y=\"%g\" width=\"14\" height=\"14\" fill=\"%s\" stroke=\"#444444\" "
                  "stroke-width=\"0.5\"/><text x=\"%g\" y=\"%g\" class=\"legend\">%s</text>\n",
                  x, y + 4, style.Fill, x + 20, y + 16, style.Name);
    body += buffer;
    x += 130;
  }
  y += kLegendHeight;
  std::string svg;
  std::snprintf(buffer, sizeof buffer,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" viewBox=\"0 0 %g %g\">\n",
                kWidth + 2 * kMargin, y + kMargin, kWidth + 2 * kMargin, y + kMargin);
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += buffer;
  svg +=
      "<style>text{font-family:monospace;fill:#222222}.title{font-size:16px;font-weight:bold}"
      ".area{font-size:12px}.legend{font-size:12px}</style>\n";
  // Comes before the body, since later SVG elements are painted over earlier ones.
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  // Sits in the band that the starting value of y left free above the first area.
  std::snprintf(buffer, sizeof buffer, "<text x=\"%g\" y=\"%g\" class=\"title\">", kMargin, kMargin + 12);
  svg += buffer + XmlEscape(title) + "</text>\n";
  svg += body;
  svg += "</svg>\n";
  return svg;
}

}  // namespace tool
