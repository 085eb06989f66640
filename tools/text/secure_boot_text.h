// What the tool knows of Secure Boot's variables: the key databases (PK and
// KEK under the global GUID, db, dbx, dbt and dbr under the image security
// database's), the mode variables the platform publishes, an authenticated
// record's TimeStamp as text, the signature lists a key database holds, and
// the descriptor a write in Setup Mode carries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "driver/platform/authenticated_variables.h"
#include "driver/platform/firmware.h"

namespace tool {

// The attributes a key database is kept with: nv,bs,rt,at.
inline constexpr UINT32 kKeyDatabaseAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                 EFI_VARIABLE_RUNTIME_ACCESS |
                                                 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// The place of (name, guid) in the order keys are enrolled in (db, dbx, dbt,
// dbr, KEK, then PK: PK last, since enrolling it ends Setup Mode); -1 when
// it names no key database.
int KeyDatabaseRank(const std::u16string& name, const EFI_GUID& guid);
inline bool IsKeyDatabase(const std::u16string& name, const EFI_GUID& guid) { return KeyDatabaseRank(name, guid) >= 0; }

// SetupMode, SecureBoot, AuditMode, DeployedMode, SignatureSupport under the
// global GUID: the platform publishes them, nobody stores them.
bool IsModeVariable(const std::u16string& name, const EFI_GUID& guid);

// An EFI_TIME's 16 bytes as "2027-01-04 10:00:00" (the form
// sign-efi-sig-list -t takes); non-zero fields the descriptor must leave zero
// are added in brackets.
std::string TimeStampText(const UINT8* time);

// The signature lists of a key database's value, counted.
struct SignatureListCount {
  bool WellFormed = true;  // every list's sizes add up to the value's
  size_t Lists = 0;
  size_t Signatures = 0;    // entries of any type
  size_t Certificates = 0;  // of them, X.509 certificates
};
SignatureListCount CountSignatureLists(const std::vector<UINT8>& value);

// The EFI_TIME of a moment as the descriptor carries it (UTC; the fields
// that must be zero zero).
std::vector<UINT8> EfiTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                           unsigned second);
// The EFI_TIME of the host's clock now, plus `laterBy` seconds.
std::vector<UINT8> EfiTimeNow(unsigned laterBy);

// What efi-updatevar writes in Setup Mode for a key database: the value
// behind a descriptor of `time` whose certificate holds no signature (an
// empty CertData), which the driver takes only while no PK is enrolled.
std::vector<UINT8> SetupModePayload(const std::vector<UINT8>& time, const std::vector<UINT8>& value);

}  // namespace tool
