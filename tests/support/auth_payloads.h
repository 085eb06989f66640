// The authenticated-write payloads made once per build tree
// (tests/support/make_auth_payloads.sh, into VARSTORE_AUTH_PAYLOADS) for the
// power-loss sweep, the model test, the services fuzzer's seeds and the
// benchmarks: efitools' payloads for PK, KEK and db read as bytes, the
// Setup Mode writes with an empty CertData built here, the values they
// carry (tests/support/authenticated_records.h reads what a stored
// authenticated record keeps).
//
// It knows nothing of GoogleTest: a payload that cannot be read is empty, and
// Ready() says whether the folder is there.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "tests/support/authenticated_records.h"
#include "tests/support/variable_listing.h"

#ifndef VARSTORE_AUTH_PAYLOADS
#error "VARSTORE_AUTH_PAYLOADS names the folder make_auth_payloads.sh fills"
#endif

namespace authpayloads {

using Bytes = std::vector<UINT8>;
using testsupport::VariableKey;

// The TimeStamp later than every payload's, of the signed deletes by PK.
inline constexpr int kLastMinute = 59;

inline std::string VariableName(const VariableKey &Key) { return std::string(Key.Name.begin(), Key.Name.end()); }

inline std::string Dir() { return VARSTORE_AUTH_PAYLOADS; }
inline bool Ready() { return std::ifstream(Dir() + "/catalogue").good(); }

// A file of the folder; empty when it cannot be read.
inline const Bytes &File(const std::string &Name) {
  static std::map<std::string, Bytes> cache;
  const auto known = cache.find(Name);
  if (known != cache.end()) return known->second;
  std::ifstream in(Dir() + "/" + Name, std::ios::binary);
  return cache[Name] = Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The signature lists <Name>.esl (PK, KEK, DB, DB2, DB3, Other, DB_DB3, Big;
// "empty": none).
inline Bytes Esl(const std::string &Name) { return Name == "empty" ? Bytes{} : File(Name + ".esl"); }

// sign-efi-sig-list's payload for Variable (PK, KEK or db) of Value (an .esl
// name or "empty"), signed by Signer (PK, KEK or Other) at 10:<Minute>.
inline const Bytes &Signed(const VariableKey &Variable, const std::string &Signer, int Minute, const std::string &Value,
                           bool Append = false) {
  return File(VariableName(Variable) + "." + Signer + "." + std::to_string(Minute) + "." + Value +
              (Append ? ".append" : "") + ".auth");
}

// The EFI_TIME of 2027-01-04 10:<Minute>:00, as the payloads carry it.
inline Bytes Stamp(int Minute) {
  Bytes raw(16, 0);
  raw[0] = 2027 & 0xFF;
  raw[1] = 2027 >> 8;
  raw[2] = 1;
  raw[3] = 4;
  raw[4] = static_cast<UINT8>(10 + Minute / 60);
  raw[5] = static_cast<UINT8>(Minute % 60);
  return raw;
}

// The descriptor with an empty CertData, then Value: what efi-updatevar
// writes in Setup Mode, where nothing could sign yet.
inline Bytes Unsigned(int Minute, const Bytes &Value) {
  Bytes out = Stamp(Minute);
  const UINT8 certificate[24] = {24, 0, 0, 0, 0x00, 0x02, 0xF1, 0x0E};
  out.insert(out.end(), certificate, certificate + 8);
  const UINT8 *type = reinterpret_cast<const UINT8 *>(&EFI_CERT_TYPE_PKCS7_GUID);
  out.insert(out.end(), type, type + sizeof(EFI_GUID));
  out.insert(out.end(), Value.begin(), Value.end());
  return out;
}

}  // namespace authpayloads
