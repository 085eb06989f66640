// The map of the two flash areas: where the header, the live, the retired and
// the unfinished records and the free space lie, drawn by colour. The same
// picture two ways: a compact terminal view (one character a cell of bytes,
// in colour on a terminal) and an SVG file in which every record is a shape
// whose tooltip names it.
#pragma once

#include <string>
#include <vector>

#include "tools/session/store_walk.h"

namespace tool {

enum class MapKind { Header, Live, InDeletion, Retired, Unfinished, Free };

struct MapSegment {
  UINT64 Offset = 0;
  UINT64 Length = 0;
  MapKind Kind = MapKind::Free;
  std::string Label;  // what a tooltip says
};

// The area cut into segments that cover it exactly, in order. Bytes behind
// the append point that are not erased (a torn record header, an
// invalidated store) count as unfinished.
std::vector<MapSegment> MapSegments(const StoreView& store);

std::string TerminalMap(const std::vector<StoreView>& areas, bool colour);
std::string SvgMap(const std::vector<StoreView>& areas, const std::string& title);

}  // namespace tool
