// The stores as they are at this moment of a session: MainStore and
// BackupArea from the flash, and the volatile store when the tool can see it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/session/result.h"
#include "tools/session/session.h"
#include "tools/session/store_walk.h"

namespace tool {

std::vector<StoreView> CurrentStores(Session& session, const AreaPlacement& placement, bool withVolatile);

// What GetVariable hides of an authenticated variable, read from its current
// copy: the TimeStamp of the write that made it, and the digest of the
// signer a private variable is bound to ("" when none).
struct StoredAuthentication {
  std::string TimeStamp;  // as TimeStampText writes it
  std::string Signer;     // hex
};
// Every authenticated variable of MainStore and the volatile store, keyed by
// AuthenticationKey.
using AuthenticationMap = std::map<std::string, StoredAuthentication>;
AuthenticationMap AuthenticatedVariables(Session& session, const AreaPlacement& placement);
std::string AuthenticationKey(const std::u16string& name, const EFI_GUID& guid);
// The fields "timestamp" (and "signer") of (name, guid) into `fields`, when
// it is an authenticated variable of `map`.
void AddAuthentication(const AuthenticationMap& map, const std::u16string& name, const EFI_GUID& guid, Json* fields);

}  // namespace tool
