// Keys and payloads for the tool's Secure Boot tests, made at test time in a
// folder with the programs a platform owner runs: openssl for the keys and
// certificates, efitools' cert-to-efi-sig-list and sign-efi-sig-list for the
// signature lists and the signed payloads (with -a for an append, with -g
// for a variable of another vendor).
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace tooltest {

inline bool HaveProgram(const char* program) {
  const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}
inline bool HaveSecureBootTools() {
  return HaveProgram("openssl") && HaveProgram("cert-to-efi-sig-list") && HaveProgram("sign-efi-sig-list");
}

inline constexpr char kImageSecurityGuid[] = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
inline constexpr char kOwnerGuid[] = "11111111-2222-3333-4444-555555555555";

class SecureBootKeys {
 public:
  explicit SecureBootKeys(std::string folder) : folder_(std::move(folder)) {}

  // NAME.key, NAME.crt (self-signed, 2048 bits) and NAME.esl, its signature list.
  bool Make(const std::vector<std::string>& names) const {
    for (const std::string& name : names) {
      if (!Run("openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj '/CN=" + name + "/' -keyout " +
               name + ".key -out " + name + ".crt") ||
          !Run("cert-to-efi-sig-list -g " + std::string(kOwnerGuid) + " " + name + ".crt " + name + ".esl")) {
        return false;
      }
    }
    return true;
  }
  // sign-efi-sig-list's payload OUT for VARIABLE of the file CONTENT, signed by
  // SIGNER at TIME ("2027-01-04 10:00:00"); -a when append, -g when a GUID.
  bool Sign(const std::string& variable, const std::string& content, const std::string& signer, const std::string& time,
            const std::string& out, bool append = false, const std::string& guid = "") const {
    return Run("sign-efi-sig-list " + std::string(append ? "-a " : "") + (guid.empty() ? "" : "-g " + guid + " ") +
               "-t '" + time + "' -k " + signer + ".key -c " + signer + ".crt " + variable + " " + content + " " + out);
  }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

 private:
  bool Run(const std::string& command) const {
    return std::system(("cd '" + folder_ + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string folder_;
};

}  // namespace tooltest
