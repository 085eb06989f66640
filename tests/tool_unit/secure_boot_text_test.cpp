// What the tool reads of Secure Boot's variables without the driver: the
// signature lists a key database holds (counted, never read past their
// bytes), the descriptor it writes for a Setup Mode enrollment, TimeStamps
// as text, and an authenticated record's header in a store view.
#include <gtest/gtest.h>

#include "driver/base/mem.h"
#include "tests/support/store_builder.h"
#include "tools/session/store_walk.h"
#include "tools/text/secure_boot_text.h"

namespace tool {
namespace {

using Bytes = std::vector<UINT8>;

// One EFI_SIGNATURE_LIST of `count` signatures of `size` bytes each (owner
// included), of type `type`.
Bytes List(const EFI_GUID& type, UINT32 count, UINT32 size) {
  // The total is widened to size_t before the multiplication. The filler 0xA5 remains as the
  // owners and signature data, since only the list's header is written below.
  Bytes list(SIGNATURE_LIST_FIXED_SIZE + size_t{count} * size, 0xA5);
  WriteUnaligned32(list.data(), type.Data1);
  WriteUnaligned16(list.data() + 4, type.Data2);
  WriteUnaligned16(list.data() + 6, type.Data3);
  std::copy(type.Data4, type.Data4 + 8, list.data() + 8);
  // The list's size counts its own header as well as the signatures, so the next list starts right
  // behind it.
  WriteUnaligned32(list.data() + SIGNATURE_LIST_SIZE, static_cast<UINT32>(list.size()));
  WriteUnaligned32(list.data() + SIGNATURE_LIST_HEADER_SIZE, 0);
  WriteUnaligned32(list.data() + SIGNATURE_LIST_SIGNATURE_SIZE, size);
  return list;
}
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The damaged values are copies of the three-hash list with one header field changed, so each row
// fails for that field alone.
TEST(SignatureListCountTest, ListsCounted_MalformedOnesToldAndNeverReadPast) {
  const Bytes certificate = List(EFI_CERT_X509_GUID, 1, 16 + 800);
  const Bytes hashes = List(EFI_CERT_SHA256_GUID, 3, 16 + 32);
  struct Case {
    const char* Name;
    Bytes Value;
    bool WellFormed;
    size_t Lists, Signatures, Certificates;
  };
  Bytes listTooLong = hashes;
  // The list now claims one byte more than the value holds.
  WriteUnaligned32(listTooLong.data() + SIGNATURE_LIST_SIZE, static_cast<UINT32>(hashes.size() + 1));
  Bytes ragged = hashes;
  // Three signatures of 48 bytes make 144 bytes, and 144 divided by 47 leaves 3 over.
  WriteUnaligned32(ragged.data() + SIGNATURE_LIST_SIGNATURE_SIZE, 47);
  Bytes noOwner = hashes;
  // 144 is a multiple of 16, so the division alone would accept nine signatures. The list must be
  // refused because 16 bytes hold the owner GUID and no signature data.
  WriteUnaligned32(noOwner.data() + SIGNATURE_LIST_SIGNATURE_SIZE, 16);
  Bytes headerTooLong = hashes;
  // The value is close to the top of 32 bits, so adding the list's fixed header to it in UINT32
  // would wrap to a small number and pass a bounds check.
  WriteUnaligned32(headerTooLong.data() + SIGNATURE_LIST_HEADER_SIZE, 0xFFFFFFF0u);
  const Case cases[] = {
      {"empty", {}, true, 0, 0, 0},
      {"one certificate", certificate, true, 1, 1, 1},
      {"a certificate and three hashes", Concat(certificate, hashes), true, 2, 4, 1},
      {"a tail shorter than a list header", Concat(certificate, Bytes(27, 0)), false, 1, 1, 1},
      {"a list longer than the value", listTooLong, false, 0, 0, 0},
      {"signatures that do not fill the list", ragged, false, 0, 0, 0},
      {"signatures no longer than their owner", noOwner, false, 0, 0, 0},
      {"a header size beyond the list", headerTooLong, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Lists before the damage still count: the certificate followed by 27 stray bytes gives one
    // list and one signature, though WellFormed is false.
    const SignatureListCount count = CountSignatureLists(c.Value);
    EXPECT_EQ(c.WellFormed, count.WellFormed) << c.Name;
    EXPECT_EQ(c.Lists, count.Lists) << c.Name;
    EXPECT_EQ(c.Signatures, count.Signatures) << c.Name;
    EXPECT_EQ(c.Certificates, count.Certificates) << c.Name;
  }
}

TEST(SetupModePayloadTest, DescriptorWithAnEmptyCertificate_ThenTheValue) {
  const Bytes time = EfiTime(2027, 1, 4, 10, 2, 3);
  const Bytes payload = SetupModePayload(time, {1, 2, 3});
  ASSERT_EQ(EFI_VARIABLE_AUTHENTICATION_2_MIN_SIZE + 3u, payload.size());
  EXPECT_EQ(time, Bytes(payload.begin(), payload.begin() + EFI_TIME_SIZE));
  EXPECT_EQ("2027-01-04 10:02:03", TimeStampText(payload.data()));
  const UINT8* certificate = payload.data() + EFI_TIME_SIZE;
  // The certificate's length covers its header and type GUID and nothing more, which is what makes
  // the certificate empty. The variable's value follows at once.
  EXPECT_EQ(WIN_CERTIFICATE_UEFI_GUID_SIZE, ReadUnaligned32(certificate + WIN_CERTIFICATE_LENGTH));
  EXPECT_EQ(WIN_CERT_REVISION_2_0, ReadUnaligned16(certificate + WIN_CERTIFICATE_REVISION));
  EXPECT_EQ(WIN_CERT_TYPE_EFI_GUID, ReadUnaligned16(certificate + WIN_CERTIFICATE_TYPE));
  EXPECT_EQ(EFI_CERT_TYPE_PKCS7_GUID.Data1, ReadUnaligned32(certificate + WIN_CERTIFICATE_CERT_TYPE));
  EXPECT_EQ((Bytes{1, 2, 3}), Bytes(payload.end() - 3, payload.end()));
  // Fresh stamps are later by the seconds asked for.
  EXPECT_LT(TimeStampText(EfiTimeNow(0).data()), TimeStampText(EfiTimeNow(2).data()));
}

TEST(TimeStampTextTest, FieldsThatMustBeZero_AreShown) {
  Bytes time = EfiTime(2027, 12, 31, 23, 59, 58);
  EXPECT_EQ("2027-12-31 23:59:58", TimeStampText(time.data()));
  // One field that is not zero brings out the whole bracketed group, the zero ones included.
  time[EFI_TIME_PAD1] = 1;
  WriteUnaligned32(time.data() + EFI_TIME_NANOSECOND, 5);
  EXPECT_EQ("2027-12-31 23:59:58 [Pad1 1 Nanosecond 5 TimeZone 0 Daylight 0 Pad2 0]", TimeStampText(time.data()));
}

TEST(KeyDatabaseTest, EnrollmentOrder_PkLast_OnlyUnderTheirGuids) {
  const EFI_GUID global = EFI_GLOBAL_VARIABLE_GUID;
  const EFI_GUID image = EFI_IMAGE_SECURITY_DATABASE_GUID;
  // Lower ranks are enrolled first. PK has to come last because enrolling it ends Setup Mode, and
  // later writes to the key databases would then need a valid signature.
  EXPECT_LT(KeyDatabaseRank(u"db", image), KeyDatabaseRank(u"dbx", image));
  EXPECT_LT(KeyDatabaseRank(u"dbr", image), KeyDatabaseRank(u"KEK", global));
  EXPECT_LT(KeyDatabaseRank(u"KEK", global), KeyDatabaseRank(u"PK", global));
  // The name alone does not decide: PK counts only under the global GUID, db only under the image
  // security one, and PKx shows that a prefix is not enough.
  EXPECT_FALSE(IsKeyDatabase(u"PK", image));
  EXPECT_FALSE(IsKeyDatabase(u"db", global));
  EXPECT_FALSE(IsKeyDatabase(u"PKx", global));
  EXPECT_TRUE(IsModeVariable(u"SetupMode", global));
  EXPECT_FALSE(IsModeVariable(u"SetupMode", image));
  EXPECT_FALSE(IsModeVariable(u"PK", global));
}

TEST(StoreViewTest, AuthenticatedRecord_HeaderReadApart_DamagedOneNamesNoVariable) {
  std::vector<UINT8> area(0x1000);
  storetest::StoreBuilder store(area.data(), area.size());
  store.Header();
  Bytes header = EfiTime(2027, 1, 4, 10, 0, 0);
  // An authenticated record's data starts with 48 bytes, a 16-byte time and a 32-byte digest, so
  // byte 47 is the digest's last.
  header.resize(48, 0);
  header[47] = 0x5C;  // a signer digest
  std::string data(header.begin(), header.end());
  // 0x27 is non-volatile, boot and runtime access (7) plus time-based authentication (0x20), the
  // bit that makes the reader expect the header.
  store.Add(storetest::Record(u"Vault", storetest::TestGuid(1), data + "value").WithAttributes(0x27));
  // With 47 bytes the data is one short of the header, so no time or digest can be taken from it.
  store.Add(storetest::Record(u"Short", storetest::TestGuid(1), std::string(47, 'x')).WithAttributes(0x27));
  store.Add(storetest::Record(u"Plain", storetest::TestGuid(1), "p"));
  const StoreView view = ReadStore("MainStore", area.data(), area.size(), 0);
  // The damaged record stays visible in the view, but LiveVariables below passes over it.
  ASSERT_EQ(3u, view.Records.size());
  EXPECT_TRUE(view.Records[0].Authenticated);
  EXPECT_EQ("2027-01-04 10:00:00", TimeStampText(view.Records[0].TimeStamp.data()));
  ASSERT_EQ(32u, view.Records[0].SignerDigest.size());
  EXPECT_EQ(0x5C, view.Records[0].SignerDigest.back());
  EXPECT_TRUE(view.Records[1].AuthenticationDamaged);
  EXPECT_TRUE(view.Records[1].TimeStamp.empty());
  EXPECT_FALSE(view.Records[2].Authenticated);
  std::vector<std::u16string> live;
  for (const LiveVariable& v : LiveVariables(view)) live.push_back(v.Key.Name);
  EXPECT_EQ((std::vector<std::u16string>{u"Vault", u"Plain"}), live);
}

}  // namespace
}  // namespace tool
