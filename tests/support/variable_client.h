// The variable services of a booted sim::Machine as the operating system
// reaches them: through the runtime services table the driver filled in. Used
// by the power-loss explorer, the model test and the fuzz target, so it knows
// nothing of GoogleTest: every call answers its status and the caller decides
// what is a failure.
//
// Also the driver image the machine boots (the linked-in driver) and the
// variable's identity and value as the tests compare them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"
#include "sim/machine.h"

namespace powerloss {

using Bytes = std::vector<UINT8>;

inline constexpr UINT32 NV_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 NV_BOOT_ONLY_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 VOLATILE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 VOLATILE_BOOT_ONLY_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The driver linked into this program, as a machine boots it.
inline sim::DriverImage LinkedDriver() { return sim::DriverImage{&DriverEntry, &ResetDriverImage}; }

inline bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right) { return std::memcmp(&Left, &Right, sizeof Left) == 0; }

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

struct VariableValue {
  UINT32 Attributes = 0;
  Bytes Data;

  bool operator==(const VariableValue &Other) const {
    return Attributes == Other.Attributes && Data == Other.Data;
  }
  bool operator!=(const VariableValue &Other) const { return !(*this == Other); }
};

// "u\"Name\"/{GUID}" for messages.
inline std::string Describe(const VariableKey &Key) {
  std::string name;
  for (char16_t c : Key.Name) name += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  char guid[64];
  std::snprintf(guid, sizeof guid, "%08X-%04X-%04X-%02X%02X", Key.Guid.Data1, Key.Guid.Data2, Key.Guid.Data3,
                Key.Guid.Data4[0], Key.Guid.Data4[1]);
  return "\"" + name + "\"/" + guid;
}

// "absent" or "N bytes, attributes A, first bytes ..." for messages.
inline std::string Describe(const std::optional<VariableValue> &Value) {
  if (!Value) return "absent";
  char text[96];
  std::snprintf(text, sizeof text, "%zu bytes, attributes 0x%X", Value->Data.size(), Value->Attributes);
  std::string out = text;
  if (!Value->Data.empty()) {
    out += ", data";
    for (size_t i = 0; i < Value->Data.size() && i < 8; ++i) {
      std::snprintf(text, sizeof text, " %02X", Value->Data[i]);
      out += text;
    }
    if (Value->Data.size() > 8) out += " ...";
  }
  return out;
}

// What a whole GetNextVariableName walk found.
struct Listing {
  std::vector<VariableKey> Keys;  // in the order the service gave them
  EFI_STATUS EndStatus = EFI_NOT_FOUND;  // what ended the walk: EFI_NOT_FOUND when it finished
  bool Bounded = false;                  // stopped at the bound: the walk did not end by itself
};

class VariableClient {
 public:
  explicit VariableClient(sim::Machine &Machine) : machine_(Machine) {}

  EFI_STATUS Set(const VariableKey &Key, UINT32 Attributes, const Bytes &Data) {
    EFI_RUNTIME_SERVICES *rt = machine_.RuntimeServices();
    if (rt == nullptr || rt->SetVariable == nullptr) return EFI_NOT_READY;
    std::u16string name = Key.Name;
    EFI_GUID guid = Key.Guid;
    Bytes data = Data;
    return rt->SetVariable(name.data(), &guid, Attributes, data.size(), data.empty() ? nullptr : data.data());
  }
  EFI_STATUS Delete(const VariableKey &Key) { return Set(Key, 0, {}); }

  // The variable's attributes and data; *Value is reset unless EFI_SUCCESS.
  EFI_STATUS Get(const VariableKey &Key, std::optional<VariableValue> *Value) {
    Value->reset();
    EFI_RUNTIME_SERVICES *rt = machine_.RuntimeServices();
    if (rt == nullptr || rt->GetVariable == nullptr) return EFI_NOT_READY;
    std::u16string name = Key.Name;
    EFI_GUID guid = Key.Guid;
    Bytes data(4096);
    UINTN size = data.size();
    UINT32 attributes = 0;
    EFI_STATUS status = rt->GetVariable(name.data(), &guid, &attributes, &size, data.data());
    if (status == EFI_BUFFER_TOO_SMALL && size > data.size() && size < (UINTN{1} << 24)) {
      data.resize(size);
      status = rt->GetVariable(name.data(), &guid, &attributes, &size, data.data());
    }
    if (status != EFI_SUCCESS) return status;
    if (size > data.size()) return EFI_BAD_BUFFER_SIZE;  // a size that cannot be true
    data.resize(size);
    *Value = VariableValue{attributes, data};
    return EFI_SUCCESS;
  }

  // Every name GetNextVariableName gives, from the empty name until it
  // answers anything but EFI_SUCCESS, or until MaxNames names (a walk that
  // would not end).
  Listing List(size_t MaxNames = 4096) {
    Listing listing;
    EFI_RUNTIME_SERVICES *rt = machine_.RuntimeServices();
    if (rt == nullptr || rt->GetNextVariableName == nullptr) {
      listing.EndStatus = EFI_NOT_READY;
      return listing;
    }
    std::vector<CHAR16> name(1100, 0);
    EFI_GUID guid{};
    for (;;) {
      if (listing.Keys.size() >= MaxNames) {
        listing.Bounded = true;
        break;
      }
      UINTN size = name.size() * sizeof(CHAR16);
      EFI_STATUS status = rt->GetNextVariableName(&size, name.data(), &guid);
      if (status == EFI_BUFFER_TOO_SMALL && size > name.size() * sizeof(CHAR16) && size < (UINTN{1} << 20)) {
        // The service wrote nothing; the previous name stays in the buffer.
        std::vector<CHAR16> larger(size / sizeof(CHAR16) + 1, 0);
        std::copy(name.begin(), name.end(), larger.begin());
        name.swap(larger);
        size = name.size() * sizeof(CHAR16);
        status = rt->GetNextVariableName(&size, name.data(), &guid);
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
      listing.Keys.push_back(VariableKey{std::u16string(name.data(), length), guid});
    }
    return listing;
  }

 private:
  sim::Machine &machine_;
};

}  // namespace powerloss
