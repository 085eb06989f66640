#include "driver/services/secure_boot_modes.h"

#include "driver/base/mem.h"
#include "driver/store/record_walk.h"
#include "driver/store/store_format.h"
#include "driver/store/store_view.h"

namespace {

const CHAR16 NAME_PK[] = u"PK";
const CHAR16 NAME_KEK[] = u"KEK";
const CHAR16 NAME_DB[] = u"db";
const CHAR16 NAME_DBX[] = u"dbx";
const CHAR16 NAME_DBT[] = u"dbt";
const CHAR16 NAME_DBR[] = u"dbr";

const CHAR16 NAME_SETUP_MODE[] = u"SetupMode";
const CHAR16 NAME_SECURE_BOOT[] = u"SecureBoot";
const CHAR16 NAME_AUDIT_MODE[] = u"AuditMode";
const CHAR16 NAME_DEPLOYED_MODE[] = u"DeployedMode";
const CHAR16 NAME_SIGNATURE_SUPPORT[] = u"SignatureSupport";

constexpr UINTN MODE_SETUP_MODE = 0;
constexpr UINTN MODE_SECURE_BOOT = 1;
constexpr UINTN MODE_AUDIT_MODE = 2;
constexpr UINTN MODE_DEPLOYED_MODE = 3;
constexpr UINTN MODE_SIGNATURE_SUPPORT = 4;

struct NamedVariable {
  const CHAR16 *Name;
  UINT64 NameSize;
};

#define NAMED(n) \
  { n, sizeof(n) }
const NamedVariable MODE_VARIABLES[MODE_VARIABLE_COUNT] = {
    NAMED(NAME_SETUP_MODE),    NAMED(NAME_SECURE_BOOT),       NAMED(NAME_AUDIT_MODE),
    NAMED(NAME_DEPLOYED_MODE), NAMED(NAME_SIGNATURE_SUPPORT),
};
const NamedVariable IMAGE_DATABASES[] = {NAMED(NAME_DB), NAMED(NAME_DBX), NAMED(NAME_DBT), NAMED(NAME_DBR)};
#undef NAMED

BOOLEAN SameName(const CHAR16 *Name, UINT64 NameSize, const CHAR16 *Known, UINT64 KnownSize) {
  return NameSize == KnownSize && CompareMem(Name, Known, KnownSize) == 0 ? TRUE : FALSE;
}

}  // namespace

KeyDatabase KeyDatabaseOf(const CHAR16 *Name, UINT64 NameSize, const EFI_GUID *VendorGuid) {
  // Without Secure Boot nothing reads them as keys.
  if (!PlatformHasSecureBoot()) return KEY_DATABASE_NONE;
  if (GuidEquals(VendorGuid, &EFI_GLOBAL_VARIABLE_GUID)) {
    if (SameName(Name, NameSize, NAME_PK, sizeof(NAME_PK))) return KEY_DATABASE_PK;
    if (SameName(Name, NameSize, NAME_KEK, sizeof(NAME_KEK))) return KEY_DATABASE_KEK;
    return KEY_DATABASE_NONE;
  }
  if (!GuidEquals(VendorGuid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) return KEY_DATABASE_NONE;
  for (const NamedVariable &db : IMAGE_DATABASES) {
    if (SameName(Name, NameSize, db.Name, db.NameSize)) return KEY_DATABASE_IMAGE;
  }
  return KEY_DATABASE_NONE;
}

const UINT8 *EnrolledKeyRecord(const CHAR16 *Name, const DriverState *State) {
  const StoreSpan stores[2] = {NvStoreSpan(State), VolatileStoreSpan(State)};
  // Visibility at runtime plays no part: a PK a caller could hide from the
  // lookups of the services must not make the platform look unowned.
  const CurrentCopy copy = FindCurrentCopy(stores, 2, Name, NameSizeOf(Name), &EFI_GLOBAL_VARIABLE_GUID, FALSE);
  if (copy.Record == NULL || !IsAuthenticatedRecord(copy.Record)) return NULL;
  return copy.Record;
}

SecureBootMode CurrentSecureBootMode(const DriverState *State) {
  if (EnrolledKeyRecord(NAME_PK, State) == NULL) return gModule.SecureBoot.AuditMode ? AUDIT_MODE : SETUP_MODE;
  return gModule.SecureBoot.DeployedMode ? DEPLOYED_MODE : USER_MODE;
}

BOOLEAN PlatformHasSecureBoot() { return gModule.SecureBoot.Absent ? FALSE : TRUE; }

BOOLEAN PlatformEnforcesSecureBoot() { return gModule.SecureBoot.NotEnforced ? FALSE : TRUE; }

VOID TakeSecureBootSetting(const UINT8 *Setting, UINTN Length) {
  const UINT8 value = Setting != NULL && Length != 0 ? Setting[0] : SECURE_BOOT_SETTING_ENFORCED;
  gModule.SecureBoot.NotEnforced = value == SECURE_BOOT_SETTING_NOT_ENFORCED ? TRUE : FALSE;
  gModule.SecureBoot.Absent = value == SECURE_BOOT_SETTING_ABSENT ? TRUE : FALSE;
}

VOID NotePlatformKeyEnrolled() {
  if (!gModule.SecureBoot.AuditMode) return;
  gModule.SecureBoot.AuditMode = FALSE;
  gModule.SecureBoot.DeployedMode = TRUE;
}

VOID EnterAuditMode() {
  gModule.SecureBoot.AuditMode = TRUE;
  gModule.SecureBoot.DeployedMode = FALSE;
}

VOID EnterDeployedMode() {
  gModule.SecureBoot.DeployedMode = TRUE;
  gModule.SecureBoot.AuditMode = FALSE;
}

UINTN FindModeVariable(const CHAR16 *Name, UINT64 NameSize, const EFI_GUID *VendorGuid) {
  // Without Secure Boot these names are ordinary variables.
  if (!PlatformHasSecureBoot() || !GuidEquals(VendorGuid, &EFI_GLOBAL_VARIABLE_GUID)) return MODE_VARIABLE_NONE;
  for (UINTN i = 0; i < MODE_VARIABLE_COUNT; ++i) {
    if (SameName(Name, NameSize, MODE_VARIABLES[i].Name, MODE_VARIABLES[i].NameSize)) return i;
  }
  return MODE_VARIABLE_NONE;
}

const CHAR16 *ModeVariableName(UINTN Index) { return Index < MODE_VARIABLE_COUNT ? MODE_VARIABLES[Index].Name : NULL; }

UINTN ModeVariableValue(UINTN Index, const DriverState *State, UINT8 *Buffer) {
  const SecureBootMode mode = CurrentSecureBootMode(State);
  switch (Index) {
    case MODE_SETUP_MODE: Buffer[0] = IsSetupLikeMode(mode); return 1;
    case MODE_SECURE_BOOT:
      Buffer[0] = (mode == USER_MODE || mode == DEPLOYED_MODE) && PlatformEnforcesSecureBoot() ? 1 : 0;
      return 1;
    case MODE_AUDIT_MODE: Buffer[0] = mode == AUDIT_MODE ? 1 : 0; return 1;
    case MODE_DEPLOYED_MODE: Buffer[0] = mode == DEPLOYED_MODE ? 1 : 0; return 1;
    case MODE_SIGNATURE_SUPPORT:
      // What the driver can check: SHA-256 digests and X.509 certificates.
      CopyMem(Buffer, &EFI_CERT_SHA256_GUID, sizeof(EFI_GUID));
      CopyMem(Buffer + sizeof(EFI_GUID), &EFI_CERT_X509_GUID, sizeof(EFI_GUID));
      return 2 * sizeof(EFI_GUID);
    default: return 0;
  }
}

EFI_STATUS CheckModeVariableWrite(UINTN Index, UINT32 Attributes, UINTN DataSize, const VOID *Data,
                                  const DriverState *State, ModeRequest *Request) {
  // The mode is the firmware's before the operating system runs; after
  // ExitBootServices nobody changes it but the key databases.
  if (gModule.AtRuntime) return EFI_WRITE_PROTECTED;
  if (Index != MODE_AUDIT_MODE && Index != MODE_DEPLOYED_MODE) return EFI_WRITE_PROTECTED;
  // A delete, or a value other than 1: the standard's modes are only ever
  // entered this way, never left.
  if (Attributes == 0 || DataSize != 1 || Data == NULL || *static_cast<const UINT8 *>(Data) != 1) {
    return EFI_WRITE_PROTECTED;
  }
  if (Attributes != MODE_VARIABLE_ATTRIBUTES) return EFI_INVALID_PARAMETER;
  const SecureBootMode mode = CurrentSecureBootMode(State);
  if (Index == MODE_AUDIT_MODE && (mode == SETUP_MODE || mode == USER_MODE)) {
    *Request = MODE_REQUEST_AUDIT;
    return EFI_SUCCESS;
  }
  if (Index == MODE_DEPLOYED_MODE && mode == USER_MODE) {
    *Request = MODE_REQUEST_DEPLOYED;
    return EFI_SUCCESS;
  }
  return EFI_WRITE_PROTECTED;
}
