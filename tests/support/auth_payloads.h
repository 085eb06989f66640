// The authenticated-write payloads made once per build tree
// (tests/support/make_auth_payloads.sh, into VARSTORE_AUTH_PAYLOADS) for the
// power-loss sweep, the model test, the services fuzzer's seeds and the
// benchmarks: efitools' payloads for PK, KEK and db read as bytes, the
// Setup Mode writes with an empty CertData built here, the values they
// carry, and the TimeStamp a stored authenticated record keeps, read from
// flash.
//
// It knows nothing of GoogleTest: a payload that cannot be read is empty, and
// Ready() says whether the folder is there.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/machine/machine.h"
#include "tests/support/variable_client.h"
#include "tests/support/variable_listing.h"

#ifndef VARSTORE_AUTH_PAYLOADS
#error "VARSTORE_AUTH_PAYLOADS names the folder make_auth_payloads.sh fills"
#endif

namespace authpayloads {

using Bytes = std::vector<UINT8>;
using testsupport::VariableKey;

inline constexpr UINT32 kKeyAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                         EFI_VARIABLE_RUNTIME_ACCESS |
                                         EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// The bytes an authenticated record keeps in front of the value: the
// TimeStamp (16) and the signer digest (32).
inline constexpr size_t kHeaderBytes = 48;
// The TimeStamp later than every payload's, of the signed deletes by PK.
inline constexpr int kLastMinute = 59;

inline const VariableKey &PK() {
  static const VariableKey key{u"PK", EFI_GLOBAL_VARIABLE_GUID};
  return key;
}
inline const VariableKey &KEK() {
  static const VariableKey key{u"KEK", EFI_GLOBAL_VARIABLE_GUID};
  return key;
}
inline const VariableKey &Db() {
  static const VariableKey key{u"db", EFI_IMAGE_SECURITY_DATABASE_GUID};
  return key;
}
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

// The data of the live copy of Key in the store at Base (MainStore, or
// BackupArea, which the driver serves while MainStore is out of use) as
// flash holds it (header and value of an authenticated record): the last
// complete copy (0x7F), else the last one whose replacement has begun
// (0x7E). nullopt when there is none.
inline std::optional<Bytes> LiveRecordData(sim::Machine &Machine, UINT64 Base, const VariableKey &Key) {
  const Bytes area = Machine.Flash().Read(Base, Machine.NvAreaLength());
  std::optional<Bytes> added, inDeletion;
  auto u32 = [&](size_t At) {
    return static_cast<UINT32>(area[At] | area[At + 1] << 8 | area[At + 2] << 16 |
                               static_cast<UINT32>(area[At + 3]) << 24);
  };
  for (size_t at = 16; at + 32 <= area.size();) {
    if (area[at] != 0xAA || area[at + 1] != 0x55) break;
    const UINT64 nameSize = u32(at + 8), dataSize = u32(at + 12);
    const UINT64 length = 32 + nameSize + dataSize;
    if (length > 2048 || length > area.size() - at) break;
    const UINT8 state = area[at + 2];
    std::u16string name;
    for (size_t i = 0; i + 1 < nameSize; i += 2) {
      const char16_t c = static_cast<char16_t>(area[at + 32 + i] | area[at + 33 + i] << 8);
      if (c == 0) break;
      name.push_back(c);
    }
    if (name == Key.Name && std::memcmp(&area[at + 16], &Key.Guid, sizeof(EFI_GUID)) == 0 &&
        (state == 0x7F || state == 0x7E)) {
      const auto from = area.begin() + static_cast<long>(at + 32 + nameSize);
      (state == 0x7F ? added : inDeletion) = Bytes(from, from + static_cast<long>(dataSize));
    }
    at += length;
  }
  return added ? added : inDeletion;
}

// An authenticated variable's value as GetVariable gave it, with the
// TimeStamp of the live record it came from, read from flash: the two must be
// kept together. The record is MainStore's live copy, or BackupArea's when
// MainStore's is not the value read (the driver serves BackupArea while it
// cannot use MainStore). FALSE when neither is; Value is then left as it was.
inline bool TakeTimeStamp(sim::Machine &Machine, const VariableKey &Key, powerloss::VariableValue *Value) {
  if ((Value->Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) return true;
  for (const std::optional<UINT64> base : {std::optional<UINT64>(Machine.NvBase()), Machine.BackupAreaBase()}) {
    if (!base) continue;
    const std::optional<Bytes> record = LiveRecordData(Machine, *base, Key);
    if (record && record->size() >= kHeaderBytes &&
        std::equal(record->begin() + kHeaderBytes, record->end(), Value->Data.begin(), Value->Data.end())) {
      Value->TimeStamp.assign(record->begin(), record->begin() + 16);
      return true;
    }
  }
  return false;
}

}  // namespace authpayloads
