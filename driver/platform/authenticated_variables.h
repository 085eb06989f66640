// What an authenticated variable write carries and what the key databases
// hold: the time-based descriptor in front of the value, the signature lists
// of PK, KEK, db and dbx, and the GUIDs that name them. Written from the
// public UEFI definitions; every structure is read byte-wise at the offsets
// given here, since a caller's buffer has no alignment to rely on.
#pragma once

#include "driver/platform/efi_types.h"

// EFI_TIME: Year (2), Month, Day, Hour, Minute, Second, Pad1, Nanosecond (4),
// TimeZone (2), Daylight, Pad2.
inline constexpr UINT32 EFI_TIME_SIZE = 16;
inline constexpr UINT32 EFI_TIME_YEAR = 0;
inline constexpr UINT32 EFI_TIME_PAD1 = 7;
inline constexpr UINT32 EFI_TIME_NANOSECOND = 8;
inline constexpr UINT32 EFI_TIME_TIME_ZONE = 12;
inline constexpr UINT32 EFI_TIME_DAYLIGHT = 14;
inline constexpr UINT32 EFI_TIME_PAD2 = 15;

// EFI_VARIABLE_AUTHENTICATION_2: an EFI_TIME, then a WIN_CERTIFICATE_UEFI_GUID
// of dwLength bytes (its 24-byte header included) whose CertData is a DER
// PKCS#7 SignedData. The new value follows the certificate.
inline constexpr UINT32 WIN_CERTIFICATE_LENGTH = 0;           // dwLength (UINT32)
inline constexpr UINT32 WIN_CERTIFICATE_REVISION = 4;         // wRevision (UINT16)
inline constexpr UINT32 WIN_CERTIFICATE_TYPE = 6;             // wCertificateType (UINT16)
inline constexpr UINT32 WIN_CERTIFICATE_CERT_TYPE = 8;        // CertType (EFI_GUID)
inline constexpr UINT32 WIN_CERTIFICATE_UEFI_GUID_SIZE = 24;  // the header before CertData
inline constexpr UINT16 WIN_CERT_REVISION_2_0 = 0x0200;
inline constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATION_2_MIN_SIZE = EFI_TIME_SIZE + WIN_CERTIFICATE_UEFI_GUID_SIZE;

inline constexpr EFI_GUID EFI_CERT_TYPE_PKCS7_GUID = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};

// EFI_SIGNATURE_LIST: SignatureType (EFI_GUID), SignatureListSize,
// SignatureHeaderSize, SignatureSize (UINT32 each), SignatureHeaderSize bytes
// of header, then signatures of SignatureSize bytes each: an owner GUID
// followed by the signature's data.
inline constexpr UINT32 SIGNATURE_LIST_TYPE = 0;
inline constexpr UINT32 SIGNATURE_LIST_SIZE = 16;
inline constexpr UINT32 SIGNATURE_LIST_HEADER_SIZE = 20;
inline constexpr UINT32 SIGNATURE_LIST_SIGNATURE_SIZE = 24;
inline constexpr UINT32 SIGNATURE_LIST_FIXED_SIZE = 28;
inline constexpr UINT32 SIGNATURE_OWNER_SIZE = 16;

inline constexpr EFI_GUID EFI_CERT_X509_GUID = {
    0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
inline constexpr EFI_GUID EFI_CERT_SHA256_GUID = {
    0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
inline constexpr UINT32 SHA256_DIGEST_SIZE = 32;

// The vendor GUID of db, dbx, dbt and dbr. PK, KEK and the mode variables are
// under EFI_GLOBAL_VARIABLE_GUID (protocols.h).
inline constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
