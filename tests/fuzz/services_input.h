// The input of the services fuzz target (services_fuzzer.cpp) and what its
// bytes mean, shared with the program that writes its seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "tests/support/geometries.h"
#include "tests/support/policy_table.h"
#include "tests/support/variable_client.h"

namespace fuzzservices {

// Reads the input byte by byte; past its end every read gives 0.
class Input {
 public:
  Input(const uint8_t *Data, size_t Size) : data_(Data), size_(Size) {}
  bool Empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  // Data: a length (two bytes, up to 2100 so that too long records come up
  // too) and a fill seed.
  powerloss::Bytes Data() {
    const size_t length = Word() % 2101;
    const uint8_t seed = Byte();
    powerloss::Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(seed + i * 31);
    return data;
  }
  // A name of up to 40 characters and a GUID, from the input.
  powerloss::VariableKey Key() {
    powerloss::VariableKey key;
    const size_t length = Byte() % 41;
    for (size_t i = 0; i < length; ++i) {
      const char16_t c = static_cast<char16_t>(Byte() | (Byte() << 8));
      if (c == 0) break;
      key.Name.push_back(c);
    }
    uint8_t *guid = reinterpret_cast<uint8_t *>(&key.Guid);
    for (size_t i = 0; i < sizeof key.Guid; ++i) guid[i] = Byte();
    return key;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

inline constexpr EFI_GUID kVendorA = {0x7B3E9A10, 0x0C4D, 0x4F21, {0x9E, 0x55, 0x28, 0xA1, 0x6B, 0x3C, 0xD0, 0x47}};
inline constexpr EFI_GUID kVendorB = {0x2D81F4C6, 0x6A90, 0x4B3E, {0xA7, 0x12, 0x5F, 0xC8, 0x03, 0x9D, 0x61, 0xEB}};
inline constexpr EFI_GUID kVendorC = {0x91E4A7D2, 0x3F0B, 0x4C68, {0x8A, 0x1D, 0x52, 0x07, 0xBE, 0x39, 0xC4, 0x6F}};

// The policy table's two entries guard vendors A and B.
inline const EFI_GUID &PolicyGuid(int I) { return I == 0 ? kVendorA : kVendorB; }

inline const std::vector<powerloss::VariableKey> &Universe() {
  static const std::vector<powerloss::VariableKey> keys = [] {
    std::vector<powerloss::VariableKey> k;
    for (const EFI_GUID &g : {kVendorA, kVendorB, kVendorC, ZERO_FILL_GUID_A}) {
      for (const char16_t *n : {u"A", u"Boot0001", u"Timeout", u"VeryLongVariableNameForTesting"}) {
        k.push_back({n, g});
      }
    }
    return k;
  }();
  return keys;
}

// Attributes: mostly the usual combinations, sometimes any bits at all.
inline UINT32 Attributes(uint8_t Byte) {
  static const UINT32 usual[] = {powerloss::NV_ATTRIBUTES, powerloss::NV_ATTRIBUTES, powerloss::NV_BOOT_ONLY_ATTRIBUTES,
                                 powerloss::VOLATILE_ATTRIBUTES, powerloss::VOLATILE_BOOT_ONLY_ATTRIBUTES};
  if (Byte < 0xF0) return usual[Byte % 5];
  return Byte & 0x0F;
}

inline sim::MachineDescription MachineFor(uint8_t Options, const uint8_t Policy[2]) {
  sim::MachineDescription d;
  if ((Options & 1) != 0) {
    d = powerloss::SmallBlocksGeometry().Description;
  } else {
    d = powerloss::DefaultGeometry().Description;
    d.VariableLength = 0x3000 - 0x48;  // small areas: reclaims and full stores come often
    d.BackupBase = FLASH_WINDOW_BASE + 0x4000;
  }
  d.Firmware.PrintViolations = false;
  sim::PolicyProviderBehaviour policy;
  WritePolicyTable(policy.Table.data(), policy.Table.size(), 2, {{kVendorA, Policy[0]}, {kVendorB, Policy[1]}});
  d.Policy = policy;
  return d;
}

}  // namespace fuzzservices
