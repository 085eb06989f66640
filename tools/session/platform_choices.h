// The simulated platform the driver boots on, as the command line chooses it:
// the flash map (from the image's geometry), the FlashMirror, and the
// providers the driver looks for (policy table, forwarding of
// FORWARDED_VENDOR_GUID variables, the store-reset handler), and the
// platform's Secure Boot setting.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/machine/machine.h"
#include "tools/image/image_file.h"

namespace tool {

struct PolicyChoice {
  EFI_GUID Guid{};
  UINT8 Flags = 0;
};

struct PlatformChoices {
  bool Mirror = true;
  bool PolicyProvider = true;
  std::vector<PolicyChoice> Policy;  // at most POLICY_TABLE_ENTRIES
  bool Forwarding = true;
  std::optional<EFI_STATUS> ResetHandlerAnswer = EFI_SUCCESS;  // nullopt: no handler installed
  std::string DriverFile;                                      // "" for the driver linked into the tool
  // The platform's Secure Boot setting (SECURE_BOOT_SETTING_...; nullopt
  // leaves it unsaid, which the driver takes as enforced). By default the
  // tool's machine has none: its listings, exports and mounts then hold no
  // mode variables, as they always did; --secure-boot enforced gives it one.
  std::optional<UINT8> SecureBoot = SECURE_BOOT_SETTING_ABSENT;
};

// The entries one table holds.
inline constexpr size_t MAX_POLICY_ENTRIES = 3;

// "deny-nv-write,read-once" or a number; false with the reason otherwise.
bool ParsePolicyFlags(const std::string& text, UINT8* flags, std::string* error);
// "GUID:FLAGS".
bool ParsePolicyChoice(const std::string& text, PolicyChoice* choice, std::string* error);
std::string PolicyFlagNames(UINT8 flags);
// "enforced", "not-enforced" or "absent"; false with the reason otherwise.
bool ParseSecureBootChoice(const std::string& text, std::optional<UINT8>* setting, std::string* error);

// The machine for `image` with these choices. Violations are collected, not
// printed: the tool reports them itself.
sim::MachineDescription DescribeMachine(const FlashGeometry& geometry, const ImageFile& image,
                                        const PlatformChoices& choices);

}  // namespace tool
