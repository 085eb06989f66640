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
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"
#include "sim/machine/machine.h"
#include "tests/support/variable_listing.h"

namespace powerloss {

using Bytes = std::vector<UINT8>;

inline constexpr UINT32 NV_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 NV_BOOT_ONLY_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 VOLATILE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 VOLATILE_BOOT_ONLY_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The driver linked into this program, as a machine boots it.
inline sim::DriverImage LinkedDriver() { return sim::DriverImage{&DriverEntry, &ResetDriverImage}; }

using testsupport::Listing;
using testsupport::SameGuid;
using testsupport::VariableKey;

struct VariableValue {
  UINT32 Attributes = 0;
  Bytes Data;
  // Of an authenticated variable, where a test follows it: the TimeStamp its
  // record keeps (GetVariable does not give it; the tests read it from
  // flash). Empty otherwise.
  Bytes TimeStamp;

  VariableValue() = default;
  VariableValue(UINT32 Attributes_, Bytes Data_, Bytes TimeStamp_ = {})
      : Attributes(Attributes_), Data(std::move(Data_)), TimeStamp(std::move(TimeStamp_)) {}

  bool operator==(const VariableValue &Other) const {
    return Attributes == Other.Attributes && Data == Other.Data && TimeStamp == Other.TimeStamp;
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
  if (Value->TimeStamp.size() >= 7) {
    std::snprintf(text, sizeof text, ", TimeStamp %04u-%02u-%02u %02u:%02u:%02u",
                  Value->TimeStamp[0] | Value->TimeStamp[1] << 8, Value->TimeStamp[2], Value->TimeStamp[3],
                  Value->TimeStamp[4], Value->TimeStamp[5], Value->TimeStamp[6]);
    out += text;
  }
  return out;
}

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

  // The whole enumeration (tests/support/variable_listing.h), EachListed
  // called with each name as soon as it is listed.
  Listing List(size_t MaxNames = testsupport::kListingBound,
               const std::function<void(const testsupport::VariableKey &)> &EachListed = {}) {
    EFI_RUNTIME_SERVICES *rt = machine_.RuntimeServices();
    return testsupport::ListVariables(rt == nullptr ? nullptr : rt->GetNextVariableName, MaxNames, EachListed);
  }

 private:
  sim::Machine &machine_;
};

}  // namespace powerloss
