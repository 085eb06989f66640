// The stores as they are at this moment of a session: MainStore and
// BackupArea from the flash, and the volatile store when the tool can see it.
#pragma once

#include <vector>

#include "tools/session/session.h"
#include "tools/session/store_walk.h"

namespace tool {

std::vector<StoreView> CurrentStores(Session& session, const AreaPlacement& placement, bool withVolatile);

}  // namespace tool
