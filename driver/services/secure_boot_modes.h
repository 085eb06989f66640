// The platform's Secure Boot state: which key databases exist (PK, KEK, db,
// dbx, dbt, dbr), which of them are enrolled, the mode the platform is in and
// the mode variables that publish it (SetupMode, SecureBoot, AuditMode,
// DeployedMode, SignatureSupport).
//
// The modes: Setup Mode while no authenticated PK is stored; enrolling PK
// moves to User Mode (to Deployed Mode when it happens in Audit Mode);
// deleting PK returns to Setup Mode. Before ExitBootServices a caller may set
// AuditMode to 1 in Setup or User Mode (the platform then deletes PK, so Audit
// Mode is a Setup Mode whose later PK enrollment deploys), and DeployedMode
// to 1 in User Mode. Audit Mode and Deployed Mode last for the boot in which
// they were entered. CurrentSecureBootMode is the one question every part of
// the driver asks.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/platform/firmware.h"

enum SecureBootMode : UINT8 {
  SETUP_MODE = 0,
  USER_MODE = 1,
  AUDIT_MODE = 2,
  DEPLOYED_MODE = 3,
};

// The key databases, by what may sign their updates.
enum KeyDatabase : UINT8 {
  KEY_DATABASE_NONE = 0,   // not a key database: a private authenticated variable when written so
  KEY_DATABASE_PK = 1,     // signed by PK
  KEY_DATABASE_KEK = 2,    // signed by PK
  KEY_DATABASE_IMAGE = 3,  // db, dbx, dbt, dbr: signed by PK or a KEK
};

// The attributes every key database is kept with.
inline constexpr UINT32 KEY_DATABASE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                                  EFI_VARIABLE_RUNTIME_ACCESS |
                                                  EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Which key database (Name, NameSize bytes with its terminator, VendorGuid)
// names; none on a platform without Secure Boot.
KeyDatabase KeyDatabaseOf(const CHAR16 *Name, UINT64 NameSize, const EFI_GUID *VendorGuid);

// The current copy of the key database PK or KEK (Name, under the global
// GUID) when it is an authenticated record, whatever its runtime visibility:
// a record written without the authenticated bit (by an older tool) is never
// an enrolled key. NULL when there is none.
const UINT8 *EnrolledKeyRecord(const CHAR16 *Name, const DriverState *State);

// The mode the platform is in now.
SecureBootMode CurrentSecureBootMode(const DriverState *State);
// Setup Mode and Audit Mode: no PK is enrolled, and key databases may be
// written without a signature that chains to one.
inline BOOLEAN IsSetupLikeMode(SecureBootMode Mode) { return Mode == SETUP_MODE || Mode == AUDIT_MODE ? TRUE : FALSE; }
// Whether the platform has Secure Boot at all, and whether it enforces it
// (its setting; both unless it says otherwise).
BOOLEAN PlatformHasSecureBoot();
BOOLEAN PlatformEnforcesSecureBoot();

// The start-up's reading of the platform's setting: Setting is NULL without
// one, else its Length bytes (SECURE_BOOT_SETTING_... in the first).
VOID TakeSecureBootSetting(const UINT8 *Setting, UINTN Length);

// Transitions the rest of the driver reports.
VOID NotePlatformKeyEnrolled();  // Audit Mode -> Deployed Mode
VOID EnterAuditMode();
VOID EnterDeployedMode();

// ---- The mode variables, volatile, BS|RT, under the global GUID.
inline constexpr UINT32 MODE_VARIABLE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINTN MODE_VARIABLE_COUNT = 5;
inline constexpr UINTN MODE_VARIABLE_MAX_SIZE = 2 * sizeof(EFI_GUID);
inline constexpr UINTN MODE_VARIABLE_NONE = ~static_cast<UINTN>(0);
// The index of the mode variable (Name, NameSize, VendorGuid) names, or
// MODE_VARIABLE_NONE (always, on a platform without Secure Boot).
UINTN FindModeVariable(const CHAR16 *Name, UINT64 NameSize, const EFI_GUID *VendorGuid);
const CHAR16 *ModeVariableName(UINTN Index);
// The value mode variable Index has now, written to Buffer
// (MODE_VARIABLE_MAX_SIZE bytes); its size.
UINTN ModeVariableValue(UINTN Index, const DriverState *State, UINT8 *Buffer);

// What a caller's write of mode variable Index asks the platform to do.
enum ModeRequest : UINT8 {
  MODE_REQUEST_AUDIT = 1,     // AuditMode 0 -> 1
  MODE_REQUEST_DEPLOYED = 2,  // DeployedMode 0 -> 1
};
// EFI_SUCCESS with *Request when the write is one the platform allows now;
// EFI_WRITE_PROTECTED for every other write (after ExitBootServices, of any
// other mode variable or value, in another mode, and every delete);
// EFI_INVALID_PARAMETER for attributes other than the variable's.
EFI_STATUS CheckModeVariableWrite(UINTN Index, UINT32 Attributes, UINTN DataSize, const VOID *Data,
                                  const DriverState *State, ModeRequest *Request);
