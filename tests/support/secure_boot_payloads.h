// Keys, signature lists and authenticated-write payloads made at test time with
// the tools a platform owner uses: openssl for keys and certificates,
// efitools' cert-to-efi-sig-list and sign-efi-sig-list for the key databases
// (a bare SignedData, with or without -a), and openssl cms for what efitools
// does not write (a SignedData in a ContentInfo, with signed attributes,
// through an intermediate), wrapped in the descriptor here.
//
// One folder per test program, made once: RSA keys are the slow part.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"

namespace securebootpayloads {

using Bytes = std::vector<UINT8>;

inline constexpr UINT32 kKeyAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                         EFI_VARIABLE_RUNTIME_ACCESS |
                                         EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr UINT32 kAppend = EFI_VARIABLE_APPEND_WRITE;

// An EFI_TIME: the fields the tests set; the rest zero.
struct Stamp {
  UINT16 Year = 2027;
  UINT8 Month = 1;
  UINT8 Day = 4;
  UINT8 Hour = 10;
  UINT8 Minute = 0;
  UINT8 Second = 0;

  std::string Text() const {
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", Year, Month, Day, Hour, Minute, Second);
    return text;
  }
  Bytes Raw() const {
    Bytes raw(16, 0);
    raw[0] = static_cast<UINT8>(Year);
    raw[1] = static_cast<UINT8>(Year >> 8);
    raw[2] = Month;
    raw[3] = Day;
    raw[4] = Hour;
    raw[5] = Minute;
    raw[6] = Second;
    return raw;
  }
};
// The N-th minute of the tests' day: later stamps for later writes.
inline Stamp At(int Minute) {
  Stamp s;
  s.Hour = static_cast<UINT8>(10 + Minute / 60);
  s.Minute = static_cast<UINT8>(Minute % 60);
  return s;
}

inline Bytes ReadFile(const std::string &Path) {
  std::ifstream in(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteFile(const std::string &Path, const Bytes &Data) {
  std::ofstream out(Path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

// The folder of keys: PK, KEK, DB, DB2, Other (2048-bit, self-signed), Big
// (4096-bit), and Root -> Intermediate -> Leaf; an .esl of each certificate
// (owner 11111111-2222-3333-4444-555555555555).
class Keys {
 public:
  static Keys &Get() {
    static Keys keys;
    return keys;
  }
  ~Keys() {
    if (!dir_.empty()) (void)std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  const std::string &Dir() const { return dir_; }
  std::string Path(const std::string &Name) const { return dir_ + "/" + Name; }
  bool Ready() const { return ready_; }

  // The signature list of a key's certificate, or of several back to back.
  Bytes Esl(const std::string &Key) const { return ReadFile(Path(Key + ".esl")); }
  Bytes Der(const std::string &Key) const { return ReadFile(Path(Key + ".der")); }

  // sign-efi-sig-list's payload for Variable (PK, KEK, db, dbx, ...) of the
  // signature lists in EslFile (a file of the folder; "/dev/null" for none),
  // signed by Signer at Time, for an append when Append.
  Bytes Efitools(const std::string &Variable, const std::string &EslFile, const std::string &Signer, const Stamp &Time,
                 bool Append = false) {
    const std::string out = "efitools-" + std::to_string(counter_++) + ".auth";
    const std::string esl = EslFile[0] == '/' ? EslFile : Path(EslFile);
    if (!Run(std::string("sign-efi-sig-list ") + (Append ? "-a " : "") + "-t '" + Time.Text() + "' -k " + Signer +
             ".key -c " + Signer + ".crt " + Variable + " " + esl + " " + out)) {
      return {};
    }
    return ReadFile(Path(out));
  }

  // How openssl cms can sign what an authenticated write signs.
  struct CmsOptions {
    bool SignedAttributes = true;  // else -noattr
    std::string Intermediates;     // -certfile, when not empty
  };
  // The payload for (Name, Guid, Attributes) of Value at Time, signed by
  // Signer with openssl cms (a SignedData in a ContentInfo).
  Bytes Cms(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, const Stamp &Time, const Bytes &Value,
            const std::string &Signer, const CmsOptions &Options) {
    Bytes signedBytes = SignedBytes(Name, Guid, Attributes, Time, Value);
    const std::string n = std::to_string(counter_++);
    WriteFile(Path("bundle-" + n), signedBytes);
    std::string command = "openssl cms -sign -binary -md sha256 -outform DER -in bundle-" + n + " -signer " + Signer +
                          ".crt -inkey " + Signer + ".key -out cms-" + n + ".der";
    if (!Options.SignedAttributes) command += " -noattr";
    if (!Options.Intermediates.empty()) command += " -certfile " + Options.Intermediates + ".crt";
    if (!Run(command)) return {};
    return Descriptor(Time, ReadFile(Path("cms-" + n + ".der")), Value);
  }
  Bytes Cms(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, const Stamp &Time, const Bytes &Value,
            const std::string &Signer) {
    return Cms(Name, Guid, Attributes, Time, Value, Signer, CmsOptions{});
  }

  // What an authenticated write signs: the name without its terminator, the
  // GUID, the attributes, the TimeStamp and the value.
  static Bytes SignedBytes(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, const Stamp &Time,
                           const Bytes &Value) {
    Bytes out;
    for (char16_t c : Name) {
      out.push_back(static_cast<UINT8>(c));
      out.push_back(static_cast<UINT8>(c >> 8));
    }
    const UINT8 *guid = reinterpret_cast<const UINT8 *>(&Guid);
    out.insert(out.end(), guid, guid + sizeof Guid);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<UINT8>(Attributes >> (8 * i)));
    const Bytes time = Time.Raw();
    out.insert(out.end(), time.begin(), time.end());
    out.insert(out.end(), Value.begin(), Value.end());
    return out;
  }

  // EFI_VARIABLE_AUTHENTICATION_2 holding CertData, then Value. An empty
  // CertData is what efi-updatevar writes in Setup Mode.
  static Bytes Descriptor(const Stamp &Time, const Bytes &CertData, const Bytes &Value) {
    Bytes out = Time.Raw();
    const UINT32 length = static_cast<UINT32>(24 + CertData.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<UINT8>(length >> (8 * i)));
    out.push_back(0x00);  // wRevision 0x0200
    out.push_back(0x02);
    out.push_back(0xF1);  // WIN_CERT_TYPE_EFI_GUID
    out.push_back(0x0E);
    const UINT8 *type = reinterpret_cast<const UINT8 *>(&EFI_CERT_TYPE_PKCS7_GUID);
    out.insert(out.end(), type, type + sizeof(EFI_GUID));
    out.insert(out.end(), CertData.begin(), CertData.end());
    out.insert(out.end(), Value.begin(), Value.end());
    return out;
  }

  bool Run(const std::string &Command) {
    const std::string line = "cd '" + dir_ + "' && { " + Command + "; } >>log 2>&1";
    const bool ok = std::system(line.c_str()) == 0;
    EXPECT_TRUE(ok) << Command << "\n(see " << dir_ << "/log)";
    return ok;
  }

 private:
  Keys() {
    char pattern[] = "/tmp/secure-boot-test.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    ready_ = true;
    for (const char *name : {"PK", "KEK", "DB", "DB2", "Other"}) ready_ = ready_ && MakeKey(name, 2048);
    ready_ = ready_ && MakeKey("Big", 4096);
    ready_ = ready_ && MakeKey("Root", 2048);
    ready_ =
        ready_ &&
        Run("openssl req -new -newkey rsa:2048 -nodes -subj '/CN=Intermediate/' -keyout Inter.key -out Inter.csr") &&
        Run("printf 'basicConstraints=critical,CA:TRUE\\n' > ca.ext") &&
        Run("openssl x509 -req -in Inter.csr -CA Root.crt -CAkey Root.key -set_serial 7 -sha256 -days 3650 "
            "-extfile ca.ext -out Inter.crt") &&
        Run("openssl req -new -newkey rsa:2048 -nodes -subj '/CN=Leaf/' -keyout Leaf.key -out Leaf.csr") &&
        Run("openssl x509 -req -in Leaf.csr -CA Inter.crt -CAkey Inter.key -set_serial 9 -sha256 -days 3650 "
            "-out Leaf.crt");
    for (const char *name : {"PK", "KEK", "DB", "DB2", "Other", "Big", "Root", "Leaf"}) {
      ready_ = ready_ && Run(std::string("cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 ") + name +
                             ".crt " + name + ".esl");
    }
  }
  bool MakeKey(const std::string &Name, int Bits) {
    return Run("openssl req -new -x509 -newkey rsa:" + std::to_string(Bits) +
               " -nodes -sha256 -days 3650 -subj '/CN=" + Name + "/' -keyout " + Name + ".key -out " + Name + ".crt") &&
           Run("openssl x509 -in " + Name + ".crt -outform DER -out " + Name + ".der");
  }

  std::string dir_;
  bool ready_ = false;
  int counter_ = 0;
};

}  // namespace securebootpayloads
