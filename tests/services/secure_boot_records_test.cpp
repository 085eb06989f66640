// Key databases an older tool left in flash as plain records (without the
// authenticated bit): never taken for enrolled keys, and replaced by the first
// authenticated write, whose attributes they then take.
#include <gtest/gtest.h>

#include "tests/support/boot_bench.h"
#include "tests/support/secure_boot_payloads.h"

namespace {

using boottest::BootBench;
using boottest::Bytes;
using boottest::NV_ATTRIBUTES;
using securebootpayloads::At;
using securebootpayloads::Keys;
using securebootpayloads::kKeyAttributes;

const EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;
const EFI_GUID kImage = EFI_IMAGE_SECURITY_DATABASE_GUID;

UINT8 SetupMode(BootBench &Bench) {
  const std::optional<Bytes> value = Bench.Get(u"SetupMode", kGlobal);
  return value && value->size() == 1 ? (*value)[0] : 0xFF;
}

TEST(PlainKeyRecords, InFlash_AreNoEnrolledKeysAndTheFirstAuthenticatedWriteReplacesThem) {
  Keys &keys = Keys::Get();
  ASSERT_TRUE(keys.Ready());
  BootBench bench;
  storetest::RecordSpec pk;
  pk.Name = u"PK";
  pk.VendorGuid = kGlobal;
  pk.Attributes = NV_ATTRIBUTES;
  pk.Data = keys.Esl("Other");
  storetest::RecordSpec db = pk;
  db.Name = u"db";
  db.VendorGuid = kImage;
  bench.PutMainRecords({pk, db});
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());

  // A PK without the bit owns nothing: the platform is in Setup Mode, and a
  // signature by that PK's key vouches for nothing.
  EXPECT_EQ(1, SetupMode(bench));
  EXPECT_EQ(keys.Esl("Other"), bench.Get(u"PK", kGlobal));
  // They are plain variables still: readable, and no plain write changes them.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, bench.Set(u"db", kImage, NV_ATTRIBUTES, keys.Esl("DB2")));
  EXPECT_EQ(keys.Esl("Other"), bench.Get(u"db", kImage));

  // An authenticated write replaces each (in Setup Mode, any signer's).
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"db", kImage, kKeyAttributes, keys.Efitools("db", "DB.esl", "KEK", At(1))));
  UINT32 attributes = 0;
  EXPECT_EQ(keys.Esl("DB"), bench.Get(u"db", kImage, nullptr, &attributes));
  EXPECT_EQ(kKeyAttributes, attributes);
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"PK", kGlobal, kKeyAttributes, keys.Efitools("PK", "PK.esl", "PK", At(1))));
  EXPECT_EQ(0, SetupMode(bench));
  EXPECT_EQ(keys.Esl("PK"), bench.Get(u"PK", kGlobal, nullptr, &attributes));
  EXPECT_EQ(kKeyAttributes, attributes);

  // The next start-up finds the authenticated records, the old ones retired.
  bench.PowerCycle();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(0, SetupMode(bench));
  EXPECT_EQ(keys.Esl("DB"), bench.Get(u"db", kImage));
  const auto listed = bench.List();
  EXPECT_EQ(2u, listed.size());
}

}  // namespace
