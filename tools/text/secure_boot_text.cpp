#include "tools/text/secure_boot_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "driver/base/mem.h"

namespace tool {
namespace {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && std::equal(a.Data4, a.Data4 + 8, b.Data4);
}

bool GuidAt(const UINT8* bytes, const EFI_GUID& guid) {
  if (ReadUnaligned32(bytes) != guid.Data1 || ReadUnaligned16(bytes + 4) != guid.Data2 ||
      ReadUnaligned16(bytes + 6) != guid.Data3) {
    return false;
  }
  return std::equal(guid.Data4, guid.Data4 + 8, bytes + 8);
}

void PutGuid(UINT8* at, const EFI_GUID& guid) {
  WriteUnaligned32(at, guid.Data1);
  WriteUnaligned16(at + 4, guid.Data2);
  WriteUnaligned16(at + 6, guid.Data3);
  std::copy(guid.Data4, guid.Data4 + 8, at + 8);
}

}  // namespace

int KeyDatabaseRank(const std::u16string& name, const EFI_GUID& guid) {
  static const char16_t* const kImage[] = {u"db", u"dbx", u"dbt", u"dbr"};
  if (SameGuid(guid, EFI_IMAGE_SECURITY_DATABASE_GUID)) {
    for (int i = 0; i < 4; ++i) {
      if (name == kImage[i]) return i;
    }
  }
  if (SameGuid(guid, EFI_GLOBAL_VARIABLE_GUID)) {
    if (name == u"KEK") return 4;
    if (name == u"PK") return 5;
  }
  return -1;
}

bool IsModeVariable(const std::u16string& name, const EFI_GUID& guid) {
  return SameGuid(guid, EFI_GLOBAL_VARIABLE_GUID) &&
         (name == u"SetupMode" || name == u"SecureBoot" || name == u"AuditMode" || name == u"DeployedMode" ||
          name == u"SignatureSupport");
}

std::string TimeStampText(const UINT8* time) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", ReadUnaligned16(time + EFI_TIME_YEAR), time[2],
                time[3], time[4], time[5], time[6]);
  std::string out = text;
  const UINT32 nanosecond = ReadUnaligned32(time + EFI_TIME_NANOSECOND);
  const UINT16 zone = ReadUnaligned16(time + EFI_TIME_TIME_ZONE);
  if (time[EFI_TIME_PAD1] != 0 || nanosecond != 0 || zone != 0 || time[EFI_TIME_DAYLIGHT] != 0 ||
      time[EFI_TIME_PAD2] != 0) {
    std::snprintf(text, sizeof text, " [Pad1 %u Nanosecond %u TimeZone %u Daylight %u Pad2 %u]", time[EFI_TIME_PAD1],
                  nanosecond, zone, time[EFI_TIME_DAYLIGHT], time[EFI_TIME_PAD2]);
    out += text;
  }
  return out;
}

SignatureListCount CountSignatureLists(const std::vector<UINT8>& value) {
  SignatureListCount count;
  size_t at = 0;
  while (at < value.size()) {
    if (value.size() - at < SIGNATURE_LIST_FIXED_SIZE) {
      count.WellFormed = false;
      break;
    }
    const UINT8* list = value.data() + at;
    const UINT32 listSize = ReadUnaligned32(list + SIGNATURE_LIST_SIZE);
    const UINT32 headerSize = ReadUnaligned32(list + SIGNATURE_LIST_HEADER_SIZE);
    const UINT32 signatureSize = ReadUnaligned32(list + SIGNATURE_LIST_SIGNATURE_SIZE);
    const uint64_t body = uint64_t{listSize} - SIGNATURE_LIST_FIXED_SIZE - headerSize;
    if (listSize > value.size() - at || listSize < SIGNATURE_LIST_FIXED_SIZE + uint64_t{headerSize} ||
        signatureSize <= SIGNATURE_OWNER_SIZE || body % signatureSize != 0) {
      count.WellFormed = false;
      break;
    }
    const size_t signatures = static_cast<size_t>(body / signatureSize);
    ++count.Lists;
    count.Signatures += signatures;
    if (GuidAt(list + SIGNATURE_LIST_TYPE, EFI_CERT_X509_GUID)) count.Certificates += signatures;
    at += listSize;
  }
  return count;
}

std::vector<UINT8> EfiTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                           unsigned second) {
  std::vector<UINT8> time(EFI_TIME_SIZE, 0);
  WriteUnaligned16(time.data() + EFI_TIME_YEAR, static_cast<UINT16>(year));
  time[2] = static_cast<UINT8>(month);
  time[3] = static_cast<UINT8>(day);
  time[4] = static_cast<UINT8>(hour);
  time[5] = static_cast<UINT8>(minute);
  time[6] = static_cast<UINT8>(second);
  return time;
}

std::vector<UINT8> EfiTimeNow(unsigned laterBy) {
  const std::time_t now = std::time(nullptr) + static_cast<std::time_t>(laterBy);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return EfiTime(static_cast<unsigned>(utc.tm_year + 1900), static_cast<unsigned>(utc.tm_mon + 1),
                 static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_hour),
                 static_cast<unsigned>(utc.tm_min), static_cast<unsigned>(utc.tm_sec));
}

std::vector<UINT8> SetupModePayload(const std::vector<UINT8>& time, const std::vector<UINT8>& value) {
  std::vector<UINT8> payload(EFI_VARIABLE_AUTHENTICATION_2_MIN_SIZE, 0);
  std::copy(time.begin(), time.begin() + EFI_TIME_SIZE, payload.begin());
  UINT8* certificate = payload.data() + EFI_TIME_SIZE;
  WriteUnaligned32(certificate + WIN_CERTIFICATE_LENGTH, WIN_CERTIFICATE_UEFI_GUID_SIZE);
  WriteUnaligned16(certificate + WIN_CERTIFICATE_REVISION, WIN_CERT_REVISION_2_0);
  WriteUnaligned16(certificate + WIN_CERTIFICATE_TYPE, WIN_CERT_TYPE_EFI_GUID);
  PutGuid(certificate + WIN_CERTIFICATE_CERT_TYPE, EFI_CERT_TYPE_PKCS7_GUID);
  payload.insert(payload.end(), value.begin(), value.end());
  return payload;
}

}  // namespace tool
