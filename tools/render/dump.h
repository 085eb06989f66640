// The dump of the stores record by record: for each area its header field by
// field, then every record of the log with its offset, state by name,
// attributes, size, GUID and name, then the append point and what lies behind
// it (free space that is erased, or bytes that are not).
#pragma once

#include <string>
#include <vector>

#include "tools/session/result.h"
#include "tools/session/store_walk.h"

namespace tool {

std::string DumpText(const StoreView& store);
// The store as data (the fields of a dump's result): header, records (with
// their data in hex), append point and free space.
Json StoreFields(const StoreView& store);

}  // namespace tool
