#include "driver/services/authenticated_write.h"

#include "driver/base/mem.h"
#include "driver/services/signature_lists.h"

namespace {

// The trusted certificates of one check: PK's one and at most what a KEK
// record can hold (a certificate is far longer than the 44 bytes of list and
// owner around the smallest one).
constexpr UINTN TRUSTED_CAPACITY = 48;

// The descriptor as the caller's bytes hold it.
struct Descriptor {
  const UINT8 *TimeStamp;
  const UINT8 *CertData;
  UINTN CertDataSize;
  const UINT8 *Value;
  UINTN ValueSize;
};

EFI_STATUS ReadDescriptor(const AuthenticatedWrite &Write, Descriptor *Out) {
  if (Write.Data == NULL || Write.DataSize < EFI_VARIABLE_AUTHENTICATION_2_MIN_SIZE) return EFI_SECURITY_VIOLATION;
  const UINT8 *time = Write.Data;
  if (time[EFI_TIME_PAD1] != 0 || ReadUnaligned32(time + EFI_TIME_NANOSECOND) != 0 ||
      ReadUnaligned16(time + EFI_TIME_TIME_ZONE) != 0 || time[EFI_TIME_DAYLIGHT] != 0 || time[EFI_TIME_PAD2] != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT8 *certificate = Write.Data + EFI_TIME_SIZE;
  const UINT32 length = ReadUnaligned32(certificate + WIN_CERTIFICATE_LENGTH);
  if (length < WIN_CERTIFICATE_UEFI_GUID_SIZE || length > Write.DataSize - EFI_TIME_SIZE) {
    return EFI_SECURITY_VIOLATION;
  }
  if (ReadUnaligned16(certificate + WIN_CERTIFICATE_REVISION) != WIN_CERT_REVISION_2_0 ||
      ReadUnaligned16(certificate + WIN_CERTIFICATE_TYPE) != WIN_CERT_TYPE_EFI_GUID ||
      !GuidEquals(certificate + WIN_CERTIFICATE_CERT_TYPE, &EFI_CERT_TYPE_PKCS7_GUID)) {
    return EFI_SECURITY_VIOLATION;
  }
  Out->TimeStamp = time;
  Out->CertData = certificate + WIN_CERTIFICATE_UEFI_GUID_SIZE;
  Out->CertDataSize = length - WIN_CERTIFICATE_UEFI_GUID_SIZE;
  Out->Value = certificate + length;
  Out->ValueSize = Write.DataSize - EFI_TIME_SIZE - length;
  return EFI_SUCCESS;
}

// Negative, zero or positive as Left is earlier than, the same as or later
// than Right: year, month, day, hour, minute, second (the pads and the
// nanosecond of a descriptor are zero).
INTN CompareTimeStamps(const UINT8 *Left, const UINT8 *Right) {
  const UINT16 leftYear = ReadUnaligned16(Left + EFI_TIME_YEAR);
  const UINT16 rightYear = ReadUnaligned16(Right + EFI_TIME_YEAR);
  if (leftYear != rightYear) return leftYear < rightYear ? -1 : 1;
  for (UINTN i = 2; i < EFI_TIME_PAD1; ++i) {
    if (Left[i] != Right[i]) return Left[i] < Right[i] ? -1 : 1;
  }
  return 0;
}

// The certificates that may sign an update of Database: the X.509 entries of
// the enrolled PK, and for an image database those of the enrolled KEK too,
// as stretches of the store.
BOOLEAN CollectTrusted(KeyDatabase Database, const DriverState *State, CRYPTO_SPAN *Trusted, UINTN *Count) {
  *Count = 0;
  const CHAR16 *names[2] = {u"PK", u"KEK"};
  const UINTN sources = Database == KEY_DATABASE_IMAGE ? 2 : 1;
  for (UINTN i = 0; i < sources; ++i) {
    const UINT8 *record = EnrolledKeyRecord(names[i], State);
    if (record == NULL) continue;
    if (!CollectX509Certificates(RecordValue(record), RecordValueSize(record), Trusted, TRUSTED_CAPACITY, Count)) {
      return FALSE;
    }
  }
  return TRUE;
}

// The signature of the write, over what it signs. *Digest receives the
// signer's digest once it verifies.
EFI_STATUS VerifySignature(const AuthenticatedWrite &Write, const Descriptor &Descriptor, const CRYPTO_SPAN *Trusted,
                           UINTN TrustedCount, BOOLEAN RequireTrust, UINT8 *Digest) {
  UINT8 attributes[4];
  WriteUnaligned32(attributes, Write.Attributes);
  const CRYPTO_SPAN content[5] = {
      {reinterpret_cast<const UINT8 *>(Write.Name), static_cast<UINTN>(Write.NameSize - sizeof(CHAR16))},
      {reinterpret_cast<const UINT8 *>(Write.VendorGuid), sizeof(EFI_GUID)},
      {attributes, sizeof(attributes)},
      {Descriptor.TimeStamp, EFI_TIME_SIZE},
      {Descriptor.Value, Descriptor.ValueSize},
  };
  SIGNED_DATA_CHECK check;
  SetMem(&check, sizeof(check), 0);
  check.SignedData = Descriptor.CertData;
  check.SignedDataSize = Descriptor.CertDataSize;
  check.Content = content;
  check.ContentCount = 5;
  check.Trusted = Trusted;
  check.TrustedCount = TrustedCount;
  check.RequireTrust = RequireTrust;
  const SIGNED_DATA_RESULT result = CheckSignedData(&check, gModule.AuthenticationReserve, AUTHENTICATION_ARENA_SIZE);
  if (result == SIGNED_DATA_RESULT::NoMemory) return EFI_OUT_OF_RESOURCES;
  if (result != SIGNED_DATA_RESULT::Verified) return EFI_SECURITY_VIOLATION;
  CopyMem(Digest, check.SignerDigest, SIGNER_DIGEST_SIZE);
  return EFI_SUCCESS;
}

// The signature of a key database's update, by the mode's rules.
EFI_STATUS VerifyKeyDatabaseWrite(const AuthenticatedWrite &Write, const Descriptor &Descriptor,
                                  const DriverState *State) {
  const BOOLEAN setup = IsSetupLikeMode(CurrentSecureBootMode(State));
  // What a platform owner's tool writes while no PK is enrolled: nothing to
  // sign with yet.
  if (Descriptor.CertDataSize == 0) return setup ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
  CRYPTO_SPAN trusted[TRUSTED_CAPACITY];
  UINTN count = 0;
  if (!setup && !CollectTrusted(Write.Database, State, trusted, &count)) return EFI_OUT_OF_RESOURCES;
  UINT8 digest[SIGNER_DIGEST_SIZE];
  return VerifySignature(Write, Descriptor, trusted, count, setup ? FALSE : TRUE, digest);
}

// The value a key database may hold.
BOOLEAN IsKeyDatabaseValue(KeyDatabase Database, const UINT8 *Value, UINTN Size) {
  if (!IsWellFormedSignatureLists(Value, Size)) return FALSE;
  if (Database != KEY_DATABASE_PK) return TRUE;
  // One list of one certificate: the platform has one owner.
  return ReadUnaligned32(Value + SIGNATURE_LIST_SIZE) == Size && GuidEquals(Value, &EFI_CERT_X509_GUID) &&
                 CountX509Certificates(Value, Size) == 1
             ? TRUE
             : FALSE;
}

// Assembles the header and the value in the work buffer.
EFI_STATUS AssembleRecordData(AuthenticatedWrite *Write, const Descriptor &Descriptor, const UINT8 *Stored,
                              const UINT8 *SignerDigest) {
  const BOOLEAN append = (Write->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 ? TRUE : FALSE;
  UINT8 *work = gModule.AuthenticationReserve + AUTHENTICATION_ARENA_SIZE;
  UINT8 *value = work + AUTHENTICATION_HEADER_SIZE;
  const UINTN room = AUTHENTICATION_WORK_SIZE - AUTHENTICATION_HEADER_SIZE;
  const UINT8 *stamp = Descriptor.TimeStamp;
  UINTN size = 0;
  if (append && Stored != NULL) {
    // An append keeps the later of the two TimeStamps.
    if (CompareTimeStamps(RecordTimeStamp(Stored), stamp) > 0) stamp = RecordTimeStamp(Stored);
    const UINT8 *old = RecordValue(Stored);
    const UINTN oldSize = RecordValueSize(Stored);
    if (Write->Database == KEY_DATABASE_IMAGE) {
      // The merge takes whole lists only: an append whose lists are not
      // whole is refused, rather than merged up to its first fault.
      if (Descriptor.ValueSize != 0 && !IsWellFormedSignatureLists(Descriptor.Value, Descriptor.ValueSize)) {
        return EFI_INVALID_PARAMETER;
      }
      if (!MergeSignatureLists(old, oldSize, Descriptor.Value, Descriptor.ValueSize, value, room, &size)) {
        return EFI_INVALID_PARAMETER;
      }
    } else {
      if (oldSize > room || Descriptor.ValueSize > room - oldSize) return EFI_INVALID_PARAMETER;
      CopyMem(value, old, oldSize);
      CopyMem(value + oldSize, Descriptor.Value, Descriptor.ValueSize);
      size = oldSize + Descriptor.ValueSize;
    }
  } else {
    if (Descriptor.ValueSize > room) return EFI_INVALID_PARAMETER;
    CopyMem(value, Descriptor.Value, Descriptor.ValueSize);
    size = Descriptor.ValueSize;
  }
  CopyMem(work + offsetof(AUTHENTICATION_HEADER, TimeStamp), stamp, EFI_TIME_SIZE);
  CopyMem(work + offsetof(AUTHENTICATION_HEADER, SignerDigest), SignerDigest, SIGNER_DIGEST_SIZE);
  if (Write->Database != KEY_DATABASE_NONE && !IsKeyDatabaseValue(Write->Database, value, size)) {
    return EFI_INVALID_PARAMETER;
  }
  Write->RecordData = work;
  Write->RecordDataSize = AUTHENTICATION_HEADER_SIZE + size;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ReserveAuthenticationMemory() {
  gModule.AuthenticationReserve = NULL;
  if (gModule.BootServices == NULL) return EFI_NOT_READY;
  VOID *reserve = NULL;
  const EFI_STATUS status =
      gModule.BootServices->AllocatePool(EfiRuntimeServicesData, AUTHENTICATION_RESERVE_SIZE, &reserve);
  if (EFI_ERROR(status) || reserve == NULL) return EFI_ERROR(status) ? status : EFI_OUT_OF_RESOURCES;
  SetMem(reserve, AUTHENTICATION_RESERVE_SIZE, 0);
  gModule.AuthenticationReserve = static_cast<UINT8 *>(reserve);
  return EFI_SUCCESS;
}

EFI_STATUS PrepareAuthenticatedWrite(AuthenticatedWrite *Write, const DriverState *State) {
  Write->Database = KeyDatabaseOf(Write->Name, Write->NameSize, Write->VendorGuid);
  Write->Delete = FALSE;
  Write->RecordData = NULL;
  Write->RecordDataSize = 0;
  if ((Write->Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_INVALID_PARAMETER;
  if (gModule.AuthenticationReserve == NULL) return EFI_OUT_OF_RESOURCES;

  Descriptor descriptor;
  EFI_STATUS status = ReadDescriptor(*Write, &descriptor);
  if (EFI_ERROR(status)) return status;

  // A record written without the authenticated bit (an older tool's) carries
  // no TimeStamp and no signer: the first authenticated write replaces it.
  const UINT8 *stored = Write->Current != NULL && IsAuthenticatedRecord(Write->Current) ? Write->Current : NULL;
  const UINT32 attributes = Write->Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  if (Write->Database != KEY_DATABASE_NONE && attributes != KEY_DATABASE_ATTRIBUTES) return EFI_INVALID_PARAMETER;
  if (stored != NULL && RecordAttributes(stored) != attributes) return EFI_INVALID_PARAMETER;

  const BOOLEAN append = (Write->Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 ? TRUE : FALSE;
  if (!append && stored != NULL && CompareTimeStamps(descriptor.TimeStamp, RecordTimeStamp(stored)) <= 0) {
    return EFI_SECURITY_VIOLATION;
  }

  UINT8 digest[SIGNER_DIGEST_SIZE];
  SetMem(digest, sizeof(digest), 0);
  if (Write->Database != KEY_DATABASE_NONE) {
    status = VerifyKeyDatabaseWrite(*Write, descriptor, State);
    if (EFI_ERROR(status)) return status;
  } else {
    // A private variable is bound to a signer, so there must be one.
    if (descriptor.CertDataSize == 0) return EFI_SECURITY_VIOLATION;
    status = VerifySignature(*Write, descriptor, NULL, 0, FALSE, digest);
    if (EFI_ERROR(status)) return status;
    if (stored != NULL && CompareMem(RecordSignerDigest(stored), digest, SIGNER_DIGEST_SIZE) != 0) {
      return EFI_SECURITY_VIOLATION;
    }
  }

  if (descriptor.ValueSize == 0 && !append) {
    // Deployed Mode is left only by the platform's own means.
    if (Write->Database == KEY_DATABASE_PK && CurrentSecureBootMode(State) == DEPLOYED_MODE) {
      return EFI_WRITE_PROTECTED;
    }
    Write->Delete = TRUE;
    return EFI_SUCCESS;
  }
  // An append of nothing to a variable that does not exist changes nothing,
  // as a plain one does.
  if (descriptor.ValueSize == 0 && stored == NULL) return EFI_SUCCESS;
  return AssembleRecordData(Write, descriptor, stored, digest);
}
