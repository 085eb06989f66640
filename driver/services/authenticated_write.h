// Time-based authenticated writes: the descriptor in front of the value, its
// signature, the TimeStamp rules and who may sign which variable. The unit
// checks one request and assembles the record data it leaves in the store
// (the authentication header and the value); SetVariable stores it, or
// deletes the variable, as for any other write.
//
// What a caller passes: an EFI_VARIABLE_AUTHENTICATION_2 (an EFI_TIME whose
// Pad1, Nanosecond, TimeZone, Daylight and Pad2 are zero, and a
// WIN_CERTIFICATE_UEFI_GUID of revision 0x0200, type WIN_CERT_TYPE_EFI_GUID
// and CertType EFI_CERT_TYPE_PKCS7_GUID holding a DER SignedData), then the
// new value. The signature covers the name without its terminator, the
// vendor GUID, the attributes as passed (EFI_VARIABLE_APPEND_WRITE included),
// the TimeStamp and the new value.
//
// Who signs: PK and KEK by PK; db, dbx, dbt and dbr by PK or any KEK; the
// trusted certificates are the X.509 entries of the enrolled PK and KEK. With
// no PK enrolled (Setup or Audit Mode) a key database's signature need not
// chain to an enrolled key, and an empty CertData is taken. Any other
// variable written so is private: its first write binds it to its signer
// (SIGNED_DATA_CHECK's SignerDigest) and every later one must come from the
// same signer.
#pragma once

#include "driver/base/driver_state.h"
#include "driver/crypto/signed_data.h"
#include "driver/platform/firmware.h"
#include "driver/services/secure_boot_modes.h"
#include "driver/store/store_format.h"

// The crypto arena of a verification: measured (ArenaPeak) over the heaviest
// payloads the tests make, a 4096-bit signer and a chain through an
// intermediate to a 2048-bit root, with room to spare.
inline constexpr UINTN AUTHENTICATION_ARENA_SIZE = 0x8000;  // 32 KiB
// The reserve: the arena, then the work buffer the record data is assembled in
// (a merged or appended value behind its header), which is never longer than
// a record.
inline constexpr UINTN AUTHENTICATION_WORK_SIZE = MAX_RECORD_SIZE;
inline constexpr UINTN AUTHENTICATION_RESERVE_SIZE = AUTHENTICATION_ARENA_SIZE + AUTHENTICATION_WORK_SIZE;

// Reserves the arena and the work buffer in runtime pool, once per start-up:
// after ExitBootServices nothing may be allocated. A failure is not the
// start-up's: authenticated writes then answer EFI_OUT_OF_RESOURCES and every
// other service works.
EFI_STATUS ReserveAuthenticationMemory();

struct AuthenticatedWrite {
  // The request, as SetVariable received it.
  const CHAR16 *Name;
  UINT64 NameSize;  // its bytes with the terminator
  const EFI_GUID *VendorGuid;
  UINT32 Attributes;  // as passed, with EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS
  UINTN DataSize;
  const UINT8 *Data;
  // The variable's current copy (where its bytes are read), or NULL.
  const UINT8 *Current;

  // The outcome, on EFI_SUCCESS.
  KeyDatabase Database;
  BOOLEAN Delete;  // an empty value without EFI_VARIABLE_APPEND_WRITE
  // The header and the value, in the work buffer; NULL for a delete, and for
  // an append of nothing to a variable that does not exist (nothing to do).
  const UINT8 *RecordData;
  UINTN RecordDataSize;
};

// Checks Write and, unless it deletes, assembles its record data.
//
// EFI_SUCCESS            a write or delete that may go ahead.
// EFI_SECURITY_VIOLATION the descriptor is malformed (too short, dwLength
//                        below its header or beyond the data, another
//                        revision, type or CertType, a pad that is not
//                        zero), its SignedData does not verify or does not
//                        reach a certificate that may sign this variable, an
//                        empty CertData outside Setup Mode or for a private
//                        variable, a replacement whose TimeStamp is not later
//                        than the stored one, or a private variable's write
//                        from another signer.
// EFI_INVALID_PARAMETER  EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS as well; the
//                        attributes differ from the stored variable's (or, for
//                        a key database, from NV|BS|RT|AT); a key database's
//                        value that is not well-formed signature lists (PK's:
//                        exactly one X.509 certificate); a value too long for
//                        a record.
// EFI_WRITE_PROTECTED    a delete of PK in Deployed Mode, which only the
//                        platform may leave.
// EFI_OUT_OF_RESOURCES   no reserve, or the arena was too small for the
//                        certificates given.
EFI_STATUS PrepareAuthenticatedWrite(AuthenticatedWrite *Write, const DriverState *State);
