/*
 * Takes a fresh reading of the session's stores on each call and draws from it the timestamps and
 * signers of authenticated variables. AuthenticatedVariables builds a map from the live records,
 * and AddAuthentication later looks a variable up there; both go through AuthenticationKey, so
 * their keys agree.
 */
#include "tools/session/stores_now.h"

#include "driver/base/driver_state.h"
#include "tools/text/hex_format.h"
#include "tools/text/secure_boot_text.h"
#include "tools/text/value_text.h"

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

std::string AuthenticationKey(const std::u16string& name, const EFI_GUID& guid) {
  return Utf16ToUtf8(name) + "\x01" + FormatGuid(guid);
}

AuthenticationMap AuthenticatedVariables(Session& session, const AreaPlacement& placement) {
  AuthenticationMap map;
  // The views live until the loop ends, which the Record pointers need; the map keeps only
  // strings.
  for (const StoreView& store : CurrentStores(session, placement, true)) {
    if (store.Name == "BackupArea") continue;  // copies for a rewrite, no variables of its own
    for (const LiveVariable& v : LiveVariables(store)) {
      if (!v.Record->Authenticated || v.Record->TimeStamp.empty()) continue;
      // The volatile store comes last, so its entry would replace one of MainStore with the same
      // key.
      map[AuthenticationKey(v.Key.Name, v.Key.Guid)] =
          StoredAuthentication{TimeStampText(v.Record->TimeStamp.data()), HexString(v.Record->SignerDigest)};
    }
  }
  return map;
}

void AddAuthentication(const AuthenticationMap& map, const std::u16string& name, const EFI_GUID& guid, Json* fields) {
  const auto found = map.find(AuthenticationKey(name, guid));
  if (found == map.end()) return;
  (*fields)["timestamp"] = found->second.TimeStamp;
  // No signer leaves the field out instead of writing an empty one.
  if (!found->second.Signer.empty()) (*fields)["signer"] = found->second.Signer;
}

}  // namespace tool
