#include "tools/session/stores_now.h"

#include "driver/base/driver_state.h"

namespace tool {

std::vector<StoreView> CurrentStores(Session& session, const AreaPlacement& placement, bool withVolatile) {
  std::vector<StoreView> stores = ReadFlashAreas(session.FlashBytes(), placement);
  if (withVolatile) {
    if (const UINT8* store = session.VolatileStore()) {
      stores.push_back(ReadStore("VolatileStore", store, VOLATILE_STORE_SIZE, std::nullopt, StoreKind::Volatile));
    }
  }
  return stores;
}

}  // namespace tool
