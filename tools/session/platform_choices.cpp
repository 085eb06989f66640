#include "tools/session/platform_choices.h"

#include <cctype>
#include <cstring>

#include "driver/base/mem.h"
#include "driver/services/access_rules.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

struct PolicyFlagName {
  const char* Name;
  UINT8 Bit;
};
constexpr PolicyFlagName kPolicyFlags[] = {
    {"deny-nv-write", POLICY_DENY_NV_WRITE},
    {"deny-runtime-read", POLICY_DENY_RUNTIME_READ},
    {"read-once", POLICY_READ_ONCE},
    {"deny-when-locked", POLICY_DENY_WHEN_LOCKED},
};

bool Fail(std::string* error, const std::string& what) {
  if (error != nullptr) *error = what;
  return false;
}

}  // namespace

bool ParsePolicyFlags(const std::string& text, UINT8* flags, std::string* error) {
  const std::string usage = "policy flags \"" + text +
                            "\" are neither a number nor names joined by commas (deny-nv-write, "
                            "deny-runtime-read, read-once, deny-when-locked)";
  if (text.empty()) return Fail(error, usage);
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    uint64_t value = 0;
    if (!ParseUnsigned(text, &value, nullptr)) return Fail(error, usage);
    if (value > 0xFF) return Fail(error, "policy flags " + text + " do not fit in the entry's flag byte");
    *flags = static_cast<UINT8>(value);
    return true;
  }
  UINT8 result = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string name = text.substr(start, end - start);
    bool known = false;
    for (const PolicyFlagName& flag : kPolicyFlags) {
      if (name == flag.Name) {
        result |= flag.Bit;
        known = true;
      }
    }
    if (!known) return Fail(error, usage);
    start = end + 1;
  }
  *flags = result;
  return true;
}

bool ParsePolicyChoice(const std::string& text, PolicyChoice* choice, std::string* error) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Fail(error, "--policy \"" + text + "\" is not GUID:FLAGS");
  std::string why;
  if (!ParseGuid(text.substr(0, colon), &choice->Guid, &why)) return Fail(error, "--policy: " + why);
  if (!ParsePolicyFlags(text.substr(colon + 1), &choice->Flags, &why)) return Fail(error, "--policy: " + why);
  return true;
}

std::string PolicyFlagNames(UINT8 flags) {
  std::string names;
  UINT8 rest = flags;
  for (const PolicyFlagName& flag : kPolicyFlags) {
    if ((flags & flag.Bit) != 0) {
      if (!names.empty()) names += ",";
      names += flag.Name;
      rest = static_cast<UINT8>(rest & ~flag.Bit);
    }
  }
  if (rest != 0 || names.empty()) {
    if (!names.empty()) names += ",";
    names += HexNumber(rest);
  }
  return names;
}

bool ParseSecureBootChoice(const std::string& text, std::optional<UINT8>* setting, std::string* error) {
  if (text == "enforced") {
    *setting = SECURE_BOOT_SETTING_ENFORCED;
  } else if (text == "not-enforced") {
    *setting = SECURE_BOOT_SETTING_NOT_ENFORCED;
  } else if (text == "absent") {
    *setting = SECURE_BOOT_SETTING_ABSENT;
  } else {
    return Fail(error, "--secure-boot \"" + text + "\" is not enforced, not-enforced or absent");
  }
  return true;
}

sim::MachineDescription DescribeMachine(const FlashGeometry& geometry, const ImageFile& image,
                                        const PlatformChoices& choices) {
  sim::MachineDescription description;
  description.Flash = image.Layout;
  description.VariableBase = image.Layout.WindowBase + geometry.VariableOffset;
  description.VariableLength = geometry.VariableLength;
  description.BackupBase = image.Layout.WindowBase + geometry.BackupOffset;
  description.Mirror = choices.Mirror;
  description.Forwarding = choices.Forwarding ? sim::ProviderChoice::Present() : sim::ProviderChoice::Absent();
  if (choices.PolicyProvider) {
    sim::PolicyProviderBehaviour behaviour;
    // The table as the provider hands it over: Count, then 20-byte entries
    // of the vendor GUID and a flags word whose first byte carries the bits.
    UINT8* table = behaviour.Table.data();
    std::memset(table, 0, behaviour.Table.size());
    WriteUnaligned32(table, static_cast<UINT32>(choices.Policy.size()));
    for (size_t i = 0; i < choices.Policy.size() && i < MAX_POLICY_ENTRIES; ++i) {
      UINT8* entry = table + offsetof(PolicyTable, Entries) + sizeof(PolicyEntry) * i;
      const EFI_GUID& guid = choices.Policy[i].Guid;
      WriteUnaligned32(entry, guid.Data1);
      WriteUnaligned16(entry + 4, guid.Data2);
      WriteUnaligned16(entry + 6, guid.Data3);
      std::memcpy(entry + 8, guid.Data4, 8);
      WriteUnaligned32(entry + offsetof(PolicyEntry, Flags), choices.Policy[i].Flags);
    }
    description.Policy = behaviour;
  } else {
    description.Policy.reset();
  }
  description.StoreResetAnswer = choices.ResetHandlerAnswer;
  description.SecureBootSetting = choices.SecureBoot;
  description.Firmware.PrintViolations = false;
  return description;
}

}  // namespace tool
