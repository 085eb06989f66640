// A whole GetNextVariableName walk, as an operating system makes it: from the
// empty name, with a name buffer that grows when the service asks for more,
// until the service answers anything but EFI_SUCCESS. Every test that needs
// the list of variables walks through this one function, so every test walks
// the same way and stops a walk that would not end at the same bound.
//
// It knows nothing of GoogleTest (the power-loss explorer and the fuzz target
// use it too): the listing says how the walk ended and the caller decides what
// is a failure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/platform/firmware.h"

namespace testsupport {

inline bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right) {
  return std::memcmp(&Left, &Right, sizeof Left) == 0;
}

// A variable's identity: its name (without the terminator) and vendor GUID.
struct VariableKey {
  std::u16string Name;
  EFI_GUID Guid{};

  bool operator==(const VariableKey &Other) const { return Name == Other.Name && SameGuid(Guid, Other.Guid); }
  bool operator<(const VariableKey &Other) const {
    if (Name != Other.Name) return Name < Other.Name;
    return std::memcmp(&Guid, &Other.Guid, sizeof Guid) < 0;
  }
  // Bytes of the name as a record stores it, terminator included.
  UINT32 NameSize() const { return static_cast<UINT32>((Name.size() + 1) * sizeof(CHAR16)); }
  // Bytes of the record that holds this variable with DataSize bytes of data.
  UINT64 RecordLength(size_t DataSize) const { return 32 + NameSize() + DataSize; }
};

// The variables the platform publishes itself from start-up on, volatile and
// read-only to callers: the Secure Boot mode variables under the global GUID.
// A listing keeps them apart from the callers' variables (Listing::Platform),
// so that what a test stored is what Keys holds.
inline bool IsPlatformModeVariable(const VariableKey &Key) {
  static const EFI_GUID global = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  if (!SameGuid(Key.Guid, global)) return false;
  for (const char16_t *name : {u"SetupMode", u"SecureBoot", u"AuditMode", u"DeployedMode", u"SignatureSupport"}) {
    if (Key.Name == name) return true;
  }
  return false;
}

// The bytes the five mode variables' records take in the volatile store:
// header, name and value of SetupMode, SecureBoot, AuditMode, DeployedMode (one
// byte each) and SignatureSupport (two GUIDs).
inline constexpr UINT64 kModeVariableRecordBytes =
    (32 + 20 + 1) + (32 + 22 + 1) + (32 + 20 + 1) + (32 + 26 + 1) + (32 + 34 + 32);

// More names than any test stores: a walk that gets this far goes round.
inline constexpr size_t kListingBound = 4096;

// What a whole GetNextVariableName walk found.
struct Listing {
  std::vector<VariableKey> Keys;         // in the order the service gave them, the platform's mode variables left out
  std::vector<VariableKey> Platform;     // the platform's mode variables, in the order the service gave them
  EFI_STATUS EndStatus = EFI_NOT_FOUND;  // what ended the walk: EFI_NOT_FOUND when it finished
  bool Bounded = false;                  // stopped at the bound: the walk did not end by itself

  // The walk ended as a finished enumeration does.
  bool Finished() const { return EndStatus == EFI_NOT_FOUND && !Bounded; }
  bool Contains(const VariableKey &Key) const { return std::count(Keys.begin(), Keys.end(), Key) > 0; }
  size_t Count(const VariableKey &Key) const { return static_cast<size_t>(std::count(Keys.begin(), Keys.end(), Key)); }
  std::vector<std::pair<std::u16string, EFI_GUID>> Pairs() const {
    std::vector<std::pair<std::u16string, EFI_GUID>> pairs;
    for (const VariableKey &key : Keys) pairs.emplace_back(key.Name, key.Guid);
    return pairs;
  }
  std::vector<std::u16string> Names() const {
    std::vector<std::u16string> names;
    for (const VariableKey &key : Keys) names.push_back(key.Name);
    return names;
  }
};

// Every name GetNext gives, from the empty name until it answers anything but
// EFI_SUCCESS, or until MaxNames names. GetNext is the driver's own function
// or the one in a runtime services table; a null one ends the walk at once
// with EFI_NOT_READY. EachListed, when given, is called with each name as soon
// as it is listed, before the walk goes on: an operating system's efivarfs
// reads each name there, which the driver may answer from the record the
// listing has just found.
inline Listing ListVariables(EFI_GET_NEXT_VARIABLE_NAME GetNext, size_t MaxNames = kListingBound,
                             const std::function<void(const VariableKey &)> &EachListed = {}) {
  Listing listing;
  if (GetNext == nullptr) {
    listing.EndStatus = EFI_NOT_READY;
    return listing;
  }
  // 1100 characters: more than the longest name most stores hold, so the
  // growing below is the exception a test of it makes.
  std::vector<CHAR16> name(1100, 0);
  EFI_GUID guid{};
  for (;;) {
    if (listing.Keys.size() + listing.Platform.size() >= MaxNames) {
      listing.Bounded = true;
      break;
    }
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = GetNext(&size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL && size > name.size() * sizeof(CHAR16) && size < (UINTN{1} << 20)) {
      // The service wrote nothing; the previous name stays in the buffer.
      std::vector<CHAR16> larger(size / sizeof(CHAR16) + 1, 0);
      std::copy(name.begin(), name.end(), larger.begin());
      name.swap(larger);
      size = name.size() * sizeof(CHAR16);
      status = GetNext(&size, name.data(), &guid);
    }
    if (status != EFI_SUCCESS) {
      listing.EndStatus = status;
      break;
    }
    size_t length = 0;
    while (length < name.size() && name[length] != 0) ++length;
    if (length == name.size()) {
      listing.EndStatus = EFI_BAD_BUFFER_SIZE;  // no terminator in the buffer
      break;
    }
    const VariableKey key{std::u16string(name.data(), length), guid};
    if (IsPlatformModeVariable(key)) {
      listing.Platform.push_back(key);
    } else {
      listing.Keys.push_back(key);
    }
    if (EachListed) EachListed(key);
  }
  return listing;
}

}  // namespace testsupport
