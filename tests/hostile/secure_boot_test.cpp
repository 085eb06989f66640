// Secure Boot on both builds: the key databases enrolled from efitools
// payloads, the platform's modes and the variables that publish them, the
// signatures and TimeStamps the driver insists on, and private authenticated
// variables bound to their signer; before ExitBootServices and after the
// switch to virtual addressing, where every check runs in the reserve the
// driver took at start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "driver/crypto/signed_data.h"
#include "driver/services/authenticated_write.h"
#include "hostile_fixture.h"
#include "sim/firmware/failure_injection.h"
#include "tests/support/secure_boot_payloads.h"

namespace hostiletest {
namespace {

using securebootpayloads::At;
using securebootpayloads::kAppend;
using securebootpayloads::Keys;
using securebootpayloads::kKeyAttributes;
using securebootpayloads::Stamp;

const EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;
const EFI_GUID kImage = EFI_IMAGE_SECURITY_DATABASE_GUID;
constexpr UINT32 kPrivate = kNvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

Bytes Concat(const Bytes &Left, const Bytes &Right) {
  Bytes out = Left;
  out.insert(out.end(), Right.begin(), Right.end());
  return out;
}

class SecureBoot : public HostileCaller {
 protected:
  void SetUp() override {
    HostileCaller::SetUp();
    ASSERT_TRUE(keys_.Ready()) << "keys in " << keys_.Dir();
  }

  // The mode variables as bytes, and one of them as a number.
  int Mode(const std::u16string &Name) {
    UINT32 attributes = 0;
    const std::optional<Bytes> value = Get(Name, kGlobal, &attributes);
    if (!value || value->size() != 1) return -1;
    EXPECT_EQ(kBsRt, attributes) << std::string(Name.begin(), Name.end());
    return (*value)[0];
  }
  // SetupMode, SecureBoot, AuditMode, DeployedMode.
  std::vector<int> Modes() {
    return {Mode(u"SetupMode"), Mode(u"SecureBoot"), Mode(u"AuditMode"), Mode(u"DeployedMode")};
  }

  EFI_STATUS SetKey(const std::u16string &Name, const Bytes &Payload, bool Append = false) {
    const EFI_GUID &guid = Name == u"PK" || Name == u"KEK" ? kGlobal : kImage;
    return Set(Name, guid, kKeyAttributes | (Append ? kAppend : 0), Payload);
  }
  std::optional<Bytes> GetKey(const std::u16string &Name, EFI_STATUS *Status = nullptr) {
    const EFI_GUID &guid = Name == u"PK" || Name == u"KEK" ? kGlobal : kImage;
    return Get(Name, guid, nullptr, Status);
  }

  // db, KEK (in Setup Mode: db signed by KEK's key, which nothing trusts
  // yet), then PK: the platform is in User Mode with db = DB's certificate.
  void Enroll() {
    ASSERT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Efitools("db", "DB.esl", "KEK", At(1))));
    ASSERT_EQ(EFI_SUCCESS, SetKey(u"KEK", keys_.Efitools("KEK", "KEK.esl", "PK", At(1))));
    ASSERT_EQ(EFI_SUCCESS, SetKey(u"PK", keys_.Efitools("PK", "PK.esl", "PK", At(1))));
  }

  Keys &keys_ = Keys::Get();
};

// ---- The story of a platform owner.

TEST_P(SecureBoot, EnrollInOrder_LeavesSetupModeAndOnlyTheKeysSignUpdates) {
  Boot();
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0}), Modes());
  UINT32 attributes = 0;
  const std::optional<Bytes> support = Get(u"SignatureSupport", kGlobal, &attributes);
  ASSERT_TRUE(support.has_value());
  Bytes expected(reinterpret_cast<const UINT8 *>(&EFI_CERT_SHA256_GUID),
                 reinterpret_cast<const UINT8 *>(&EFI_CERT_SHA256_GUID) + 16);
  expected.insert(expected.end(), reinterpret_cast<const UINT8 *>(&EFI_CERT_X509_GUID),
                  reinterpret_cast<const UINT8 *>(&EFI_CERT_X509_GUID) + 16);
  EXPECT_EQ(expected, *support);
  EXPECT_EQ(kBsRt, attributes);

  ASSERT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Efitools("db", "DB.esl", "KEK", At(1))));
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"KEK", keys_.Efitools("KEK", "KEK.esl", "PK", At(1))));
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0}), Modes()) << "db and KEK leave the platform in Setup Mode";
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"PK", keys_.Efitools("PK", "PK.esl", "PK", At(1))));
  EXPECT_EQ((std::vector<int>{0, 1, 0, 0}), Modes());

  // The values read back are the signature lists, without the descriptor;
  // the attributes are the ones written.
  EXPECT_EQ(keys_.Esl("PK"), GetKey(u"PK"));
  EXPECT_EQ(keys_.Esl("KEK"), GetKey(u"KEK"));
  EXPECT_EQ(keys_.Esl("DB"), GetKey(u"db"));
  ASSERT_TRUE(Get(u"PK", kGlobal, &attributes).has_value());
  EXPECT_EQ(kKeyAttributes, attributes);

  // A new start-up finds the platform owned.
  Reboot();
  EXPECT_EQ((std::vector<int>{0, 1, 0, 0}), Modes());

  // A db update signed by a KEK, then by PK; one by anyone else changes
  // nothing in flash.
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Efitools("db", "DB2.esl", "KEK", At(2))));
  EXPECT_EQ(keys_.Esl("DB2"), GetKey(u"db"));
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Efitools("db", "DB.esl", "PK", At(3))));
  EXPECT_EQ(keys_.Esl("DB"), GetKey(u"db"));
  const Bytes flash = MainStoreBytes();
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", keys_.Efitools("db", "DB2.esl", "Other", At(4))));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", keys_.Efitools("db", "DB2.esl", "DB", At(4))))
      << "a db entry signs images, not db";
  // KEK is PK's alone.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"KEK", keys_.Efitools("KEK", "DB2.esl", "KEK", At(4))));
  EXPECT_EQ(flash, MainStoreBytes());

  // After ExitBootServices and the switch to virtual addressing, the check
  // runs in the reserve: a KEK-signed update goes in, a stranger's does not.
  EnterOs();
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Efitools("db", "DB2.esl", "KEK", At(5))));
  EXPECT_EQ(keys_.Esl("DB2"), GetKey(u"db"));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", keys_.Efitools("db", "DB.esl", "Other", At(6))));
  EXPECT_EQ(keys_.Esl("DB2"), GetKey(u"db"));
  EXPECT_EQ((std::vector<int>{0, 1, 0, 0}), Modes());
  Reboot();
  EXPECT_EQ(keys_.Esl("DB2"), GetKey(u"db"));
}

TEST_P(SecureBoot, Replay_OlderOrEqualTimeStamp_IsRefused) {
  Boot();
  Enroll();
  const Bytes update = keys_.Efitools("db", "DB2.esl", "KEK", At(10));
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"db", update));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", update)) << "the same payload again";
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", keys_.Efitools("db", "DB.esl", "KEK", At(9)))) << "an older one";
  EXPECT_EQ(keys_.Esl("DB2"), GetKey(u"db"));
  // The TimeStamp outlives the boot.
  Reboot();
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", update));
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Efitools("db", "DB.esl", "KEK", At(11))));
}

// Every single-byte change of a signed update (descriptor, SignedData and
// value) is refused and leaves flash as it was; the unchanged payload then
// goes in.
TEST_P(SecureBoot, AnyChangedByte_IsRefused) {
  Boot();
  Enroll();
  const Bytes update = keys_.Efitools("db", "DB2.esl", "KEK", At(20));
  const Bytes flash = MainStoreBytes();
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < update.size(); ++i) {
    Bytes changed = update;
    changed[i] ^= 0x01;
    EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", changed)) << "byte " << i << " of " << update.size();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu changed payloads refused in %.2f s\n", update.size(), seconds);
  EXPECT_EQ(flash, MainStoreBytes());
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", update));
}

TEST_P(SecureBoot, MalformedDescriptor_IsASecurityViolation) {
  Boot();
  Enroll();
  const Bytes good = keys_.Efitools("db", "DB2.esl", "KEK", At(30));
  const UINT32 length = good[16] | good[17] << 8 | good[18] << 16 | static_cast<UINT32>(good[19]) << 24;
  struct Case {
    const char *What;
    size_t Offset;
    UINT8 Value;
  };
  const Case cases[] = {
      {"Pad1", 7, 1},
      {"Nanosecond", 8, 1},
      {"TimeZone", 12, 1},
      {"Daylight", 14, 1},
      {"Pad2", 15, 1},
      {"wRevision", 20, 0x01},
      {"wCertificateType", 22, 0x02},
      {"CertType", 24, 0x00},
      {"dwLength below its header", 16, 23},
  };
  for (const Case &c : cases) {
    Bytes changed = good;
    changed[c.Offset] = c.Value;
    if (c.Offset == 16) changed[17] = changed[18] = changed[19] = 0;
    EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", changed)) << c.What;
  }
  // dwLength past the data, and data too short for a descriptor.
  Bytes longer = good;
  const UINT32 past = static_cast<UINT32>(good.size() - 16 + 1);
  for (int i = 0; i < 4; ++i) longer[16 + i] = static_cast<UINT8>(past >> (8 * i));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", longer));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", Bytes(good.begin(), good.begin() + 39)));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", {}));
  // A CertData cut short: the value now starts inside the SignedData.
  Bytes cut = good;
  const UINT32 shorter = length - 1;
  for (int i = 0; i < 4; ++i) cut[16 + i] = static_cast<UINT8>(shorter >> (8 * i));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", cut));
  // An empty CertData is taken in Setup Mode only.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", Keys::Descriptor(At(31), {}, keys_.Esl("DB2"))));
  EXPECT_EQ(keys_.Esl("DB"), GetKey(u"db"));
  // Both authenticated schemes at once: which one the caller means is unclear.
  EXPECT_EQ(EFI_INVALID_PARAMETER, Set(u"db", kImage, kKeyAttributes | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, good));
  // A key database is kept NV|BS|RT|AT.
  EXPECT_EQ(EFI_INVALID_PARAMETER, Set(u"db", kImage, kKeyAttributes & ~EFI_VARIABLE_RUNTIME_ACCESS, good));
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", good));
}

// What efi-updatevar writes in Setup Mode: no signature at all. Taken for
// the key databases while no PK is enrolled, and then refused.
TEST_P(SecureBoot, EmptyCertData_EnrollsInSetupModeOnly) {
  Boot();
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"db", Keys::Descriptor(At(1), {}, keys_.Esl("DB"))));
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"KEK", Keys::Descriptor(At(1), {}, keys_.Esl("KEK"))));
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"PK", Keys::Descriptor(At(1), {}, keys_.Esl("PK"))));
  EXPECT_EQ((std::vector<int>{0, 1, 0, 0}), Modes());
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", Keys::Descriptor(At(2), {}, keys_.Esl("DB2"))));
  EXPECT_EQ(keys_.Esl("DB"), GetKey(u"db"));
}

TEST_P(SecureBoot, KeyDatabaseValues_MustBeSignatureLists) {
  Boot();
  EXPECT_EQ(EFI_INVALID_PARAMETER, SetKey(u"db", Keys::Descriptor(At(1), {}, Text("not a signature list"))));
  const Bytes two = Concat(keys_.Esl("PK"), keys_.Esl("Other"));
  EXPECT_EQ(EFI_INVALID_PARAMETER, SetKey(u"PK", Keys::Descriptor(At(1), {}, two))) << "one owner";
  Bytes cut = keys_.Esl("DB");
  cut.pop_back();
  EXPECT_EQ(EFI_INVALID_PARAMETER, SetKey(u"db", Keys::Descriptor(At(1), {}, cut)));
  // A list whose size is below its own fixed part: a walk that trusted it
  // would stand still (size 0) or read past the value.
  for (const UINT32 listSize : {0u, 20u}) {
    Bytes bad(28, 0x11);  // a type no one knows, then the three sizes
    auto put32 = [&bad](size_t At, UINT32 V) {
      for (int i = 0; i < 4; ++i) bad[At + i] = static_cast<UINT8>(V >> (8 * i));
    };
    put32(16, listSize);
    put32(20, 0);
    put32(24, listSize == 0 ? 1073741817u : 17u);
    EXPECT_EQ(EFI_INVALID_PARAMETER, SetKey(u"db", Keys::Descriptor(At(1), {}, bad))) << "list size " << listSize;
    EXPECT_EQ(EFI_INVALID_PARAMETER, SetKey(u"db", Keys::Descriptor(At(1), {}, Concat(keys_.Esl("DB"), bad))))
        << "behind a good list, list size " << listSize;
  }
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", Keys::Descriptor(At(1), {}, two))) << "db holds any number";
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0}), Modes());
  // An append whose lists are not whole is refused, not merged up to the fault.
  EXPECT_EQ(EFI_INVALID_PARAMETER, SetKey(u"db", Keys::Descriptor(At(2), {}, Concat(keys_.Esl("DB"), cut)), true));
  EXPECT_EQ(two, GetKey(u"db"));
}

// An append to db merges signature lists: a certificate already there is
// dropped, a new one kept; the stored TimeStamp becomes the later one.
TEST_P(SecureBoot, AppendToDb_MergesListsAndKeepsTheLaterTimeStamp) {
  Boot();
  Enroll();
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Efitools("db", "DB.esl", "KEK", At(40))));
  // DB again and DB2, in one append signed with an older TimeStamp.
  keys_.Run("cat DB.esl DB2.esl > DB-DB2.esl");
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Efitools("db", "DB-DB2.esl", "KEK", At(35), true), true));
  EXPECT_EQ(Concat(keys_.Esl("DB"), keys_.Esl("DB2")), GetKey(u"db"));
  // Nothing new: still a success, and nothing grows.
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Efitools("db", "DB2.esl", "KEK", At(50), true), true));
  EXPECT_EQ(Concat(keys_.Esl("DB"), keys_.Esl("DB2")), GetKey(u"db"));
  // The later TimeStamp (50) stands: a replacement must come after it.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", keys_.Efitools("db", "DB.esl", "KEK", At(45))));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", keys_.Efitools("db", "DB.esl", "KEK", At(50))));
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Efitools("db", "DB.esl", "KEK", At(51))));
  EXPECT_EQ(keys_.Esl("DB"), GetKey(u"db"));
  // An append signed for a replacement (or the other way) is refused.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", keys_.Efitools("db", "DB2.esl", "KEK", At(52)), true));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", keys_.Efitools("db", "DB2.esl", "KEK", At(52), true)));
  // Appends to another key database concatenate as any append does.
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"KEK", keys_.Efitools("KEK", "KEK.esl", "PK", At(53), true), true));
  EXPECT_EQ(Concat(keys_.Esl("KEK"), keys_.Esl("KEK")), GetKey(u"KEK"));
}

TEST_P(SecureBoot, PkDeletedByPk_BackToSetupMode) {
  Boot();
  Enroll();
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"PK", keys_.Efitools("PK", "/dev/null", "KEK", At(60))));
  EXPECT_EQ((std::vector<int>{0, 1, 0, 0}), Modes());
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"PK", keys_.Efitools("PK", "/dev/null", "PK", At(60))));
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0}), Modes());
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(std::nullopt, GetKey(u"PK", &status));
  EXPECT_EQ(EFI_NOT_FOUND, status);
  // In Setup Mode anyone's signature enrolls: the platform waits for its owner.
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"KEK", keys_.Efitools("KEK", "Other.esl", "Other", At(61))));
  Reboot();
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0}), Modes());
  EXPECT_EQ(keys_.Esl("Other"), GetKey(u"KEK"));
}

// Without a signature nobody deletes or rewrites an authenticated variable,
// nor plants a key database.
TEST_P(SecureBoot, PlainWrites_OfKeyDatabases_AreSecurityViolations) {
  Boot();
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"db", kImage, kNvBsRt, keys_.Esl("Other"))) << "a db the boot path reads";
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"PK", kGlobal, kNvBsRt, keys_.Esl("Other")));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"dbx", kImage, kBsRt, keys_.Esl("Other")));
  Enroll();
  const Bytes flash = MainStoreBytes();
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Delete(u"PK", kGlobal));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"PK", kGlobal, kNvBsRt, {}));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"db", kImage, kNvBsRt, keys_.Esl("Other")));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"KEK", kGlobal, kNvBsRt | kAppend, keys_.Esl("Other")));
  // An authenticated write with no descriptor (the bit and the bare value).
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", keys_.Esl("Other")));
  EXPECT_EQ(flash, MainStoreBytes());
  EnterOs();
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Delete(u"PK", kGlobal));
  EXPECT_EQ((std::vector<int>{0, 1, 0, 0}), Modes());
}

TEST_P(SecureBoot, ModeVariables_AreReadOnly) {
  Boot();
  for (const char16_t *name : {u"SetupMode", u"SecureBoot", u"SignatureSupport", u"AuditMode", u"DeployedMode"}) {
    const std::u16string n = name;
    EXPECT_EQ(EFI_WRITE_PROTECTED, Set(n, kGlobal, kBsRt, Bytes{0})) << std::string(n.begin(), n.end());
    EXPECT_EQ(EFI_WRITE_PROTECTED, Delete(n, kGlobal)) << std::string(n.begin(), n.end());
  }
  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"SetupMode", kGlobal, kBsRt, Bytes{1}));
  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"DeployedMode", kGlobal, kBsRt, Bytes{1})) << "Deployed Mode needs an owner";
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0}), Modes());
  Enroll();
  EnterOs();
  for (const char16_t *name : {u"SetupMode", u"SecureBoot", u"AuditMode", u"DeployedMode"}) {
    EXPECT_EQ(EFI_WRITE_PROTECTED, Set(name, kGlobal, kBsRt, Bytes{1}));
    EXPECT_EQ(EFI_WRITE_PROTECTED, Delete(name, kGlobal));
  }
  EXPECT_EQ((std::vector<int>{0, 1, 0, 0}), Modes());
}

// User Mode -> Audit Mode (PK goes) -> Deployed Mode by enrolling PK; and
// User Mode -> Deployed Mode, which a signed PK delete cannot leave.
TEST_P(SecureBoot, AuditAndDeployedMode_TheTransitionsACallerMayAskFor) {
  Boot();
  Enroll();
  EXPECT_EQ(EFI_INVALID_PARAMETER, Set(u"AuditMode", kGlobal, kNvBsRt, Bytes{1})) << "its attributes are BS|RT";
  ASSERT_EQ(EFI_SUCCESS, Set(u"AuditMode", kGlobal, kBsRt, Bytes{1}));
  EXPECT_EQ((std::vector<int>{1, 0, 1, 0}), Modes());
  EXPECT_EQ(std::nullopt, GetKey(u"PK"));
  EXPECT_EQ(keys_.Esl("KEK"), GetKey(u"KEK")) << "only PK goes";
  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"AuditMode", kGlobal, kBsRt, Bytes{0}));
  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"DeployedMode", kGlobal, kBsRt, Bytes{1}));
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"PK", keys_.Efitools("PK", "PK.esl", "PK", At(70))));
  EXPECT_EQ((std::vector<int>{0, 1, 0, 1}), Modes());
  EXPECT_EQ(EFI_WRITE_PROTECTED, SetKey(u"PK", keys_.Efitools("PK", "/dev/null", "PK", At(71))));
  EXPECT_EQ(keys_.Esl("PK"), GetKey(u"PK"));

  // Audit and Deployed Mode last for the boot that entered them.
  Reboot();
  EXPECT_EQ((std::vector<int>{0, 1, 0, 0}), Modes());
  ASSERT_EQ(EFI_SUCCESS, Set(u"DeployedMode", kGlobal, kBsRt, Bytes{1}));
  EXPECT_EQ((std::vector<int>{0, 1, 0, 1}), Modes());
  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"AuditMode", kGlobal, kBsRt, Bytes{1}));
  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"DeployedMode", kGlobal, kBsRt, Bytes{0}));
}

TEST_P(SecureBoot, PlatformThatDoesNotEnforce_SecureBootReadsZeroInUserMode) {
  description_.SecureBootSetting = SECURE_BOOT_SETTING_NOT_ENFORCED;
  Boot();
  Enroll();
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), Modes());
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", keys_.Efitools("db", "DB2.esl", "Other", At(2))))
      << "the keys are checked all the same";
  // The setting said outright: enforced, the same keys.
  machine_->EditDescription().SecureBootSetting = SECURE_BOOT_SETTING_ENFORCED;
  Reboot();
  EXPECT_EQ((std::vector<int>{0, 1, 0, 0}), Modes());
}

// The arena the reserve holds is measured, not guessed: the heaviest checks
// the tests make (a 4096-bit signer, a chain through an intermediate, a KEK
// of two certificates to try) stay well inside it. Only the linked-in
// driver's peak can be read from here.
class SecureBootLinkedIn : public SecureBoot {};

TEST_P(SecureBootLinkedIn, ArenaPeak_OfTheHeaviestChecks_LeavesHalfTheArenaSpare) {
  Boot();
  // Two certificates are what a KEK record holds of these (about 800 bytes
  // each); the one that vouches comes second.
  keys_.Run("cat Other.esl Root.esl > KEK2.esl");
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"KEK", keys_.Efitools("KEK", "KEK2.esl", "PK", At(1))));
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"PK", keys_.Efitools("PK", "PK.esl", "PK", At(1))));
  ResetArenaPeak();
  Keys::CmsOptions chain;
  chain.Intermediates = "Inter";
  const Bytes db = keys_.Esl("DB");
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Cms(u"db", kImage, kKeyAttributes, At(2), db, "Leaf", chain)));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Vault", kVendor, kPrivate, keys_.Cms(u"Vault", kVendor, kPrivate, At(3), db, "Big")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Vault", kVendor, kPrivate,
                             keys_.Cms(u"Vault", kVendor, kPrivate, At(4), db, "Big", Keys::CmsOptions{false, ""})));
  const UINTN peak = ArenaPeak();
  std::printf("arena peak: %zu of %zu bytes\n", static_cast<size_t>(peak),
              static_cast<size_t>(AUTHENTICATION_ARENA_SIZE));
  EXPECT_GT(peak, 0u);
  EXPECT_LE(2 * peak, AUTHENTICATION_ARENA_SIZE);
}

// A platform without Secure Boot publishes no mode, refuses authenticated
// writes as unsupported and lets any variable be written plainly; what an
// earlier boot stored authenticated stays protected.
TEST_P(SecureBoot, PlatformWithoutSecureBoot_NoModesAndAuthenticatedWritesUnsupported) {
  Boot();
  ASSERT_EQ(EFI_SUCCESS,
            Set(u"Vault", kVendor, kPrivate, keys_.Cms(u"Vault", kVendor, kPrivate, At(1), Text("kept"), "Other")));
  // The same flash on the platform without Secure Boot.
  machine_->EditDescription().SecureBootSetting = SECURE_BOOT_SETTING_ABSENT;
  Reboot();
  EXPECT_EQ(Text("kept"), Get(u"Vault"));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Delete(u"Vault"));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"Vault", kVendor, kNvBsRt, Text("changed")));
  EXPECT_EQ(EFI_UNSUPPORTED,
            Set(u"Vault", kVendor, kPrivate, keys_.Cms(u"Vault", kVendor, kPrivate, At(2), Text("signed"), "Other")));
  EXPECT_EQ(Text("kept"), Get(u"Vault"));
  EXPECT_EQ(std::nullopt, Get(u"SetupMode", kGlobal));
  EXPECT_EQ(EFI_UNSUPPORTED, SetKey(u"db", keys_.Efitools("db", "DB.esl", "KEK", At(1))));
  EXPECT_EQ(EFI_SUCCESS, Set(u"db", kImage, kNvBsRt, keys_.Esl("DB")));
  EXPECT_EQ(EFI_SUCCESS, Set(u"SetupMode", kGlobal, kBsRt, Bytes{7})) << "an ordinary name here";
  EXPECT_EQ(EFI_SUCCESS, Delete(u"SetupMode", kGlobal));
}

// openssl cms: a SignedData in a ContentInfo, with signed attributes and
// without, and a signer under an intermediate whose root is the KEK.
TEST_P(SecureBoot, CmsSignatures_ThroughAnIntermediateToAnEnrolledRoot) {
  Boot();
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"KEK", keys_.Efitools("KEK", "Root.esl", "PK", At(1))));
  ASSERT_EQ(EFI_SUCCESS, SetKey(u"PK", keys_.Efitools("PK", "PK.esl", "PK", At(1))));
  const Bytes db = keys_.Esl("DB");
  Keys::CmsOptions chain;
  chain.Intermediates = "Inter";
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Cms(u"db", kImage, kKeyAttributes, At(2), db, "Leaf", chain)));
  EXPECT_EQ(db, GetKey(u"db"));
  // Without the intermediate the leaf reaches no enrolled key.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", keys_.Cms(u"db", kImage, kKeyAttributes, At(3), db, "Leaf")));
  Keys::CmsOptions bare;
  bare.SignedAttributes = false;
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Cms(u"db", kImage, kKeyAttributes, At(4), db, "PK", bare)));
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Cms(u"db", kImage, kKeyAttributes, At(5), db, "PK")));
  // Signed for another variable, or other attributes: refused.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"dbx", keys_.Cms(u"db", kImage, kKeyAttributes, At(6), db, "PK")));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, SetKey(u"db", keys_.Cms(u"db", kImage, kKeyAttributes | kAppend, At(6), db, "PK")));
  EnterOs();
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Cms(u"db", kImage, kKeyAttributes, At(7), db, "Leaf", chain)));
}

// A private authenticated variable is its first signer's: a 4096-bit key
// here, and a signer under an intermediate, each bound by its own digest.
TEST_P(SecureBoot, PrivateVariable_BoundToItsFirstSigner) {
  Boot();
  const Bytes one = Text("first value"), two = Text("second value");
  auto write = [&](const std::string &Signer, int Minute, const Bytes &Value, UINT32 Extra = 0) {
    return Set(u"Vault", kVendor, kPrivate | Extra,
               keys_.Cms(u"Vault", kVendor, kPrivate | Extra, At(Minute), Value, Signer));
  };
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"Vault", kVendor, kPrivate, Keys::Descriptor(At(1), {}, one)))
      << "a private variable needs a signer to be bound to";
  ASSERT_EQ(EFI_SUCCESS, write("Big", 1, one));
  EXPECT_EQ(one, Get(u"Vault"));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, write("Other", 2, two));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, write("Other", 2, {})) << "nor deleted by another";
  EXPECT_EQ(EFI_SECURITY_VIOLATION, write("Other", 2, two, kAppend));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Set(u"Vault", kVendor, kNvBsRt, two)) << "nor rewritten unsigned";
  EXPECT_EQ(EFI_SECURITY_VIOLATION, Delete(u"Vault"));
  EXPECT_EQ(one, Get(u"Vault"));
  ASSERT_EQ(EFI_SUCCESS, write("Big", 3, two));
  EXPECT_EQ(two, Get(u"Vault"));
  ASSERT_EQ(EFI_SUCCESS, write("Big", 2, one, kAppend)) << "an append may carry an older TimeStamp";
  EXPECT_EQ(Concat(two, one), Get(u"Vault"));
  // Its attributes never change.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            Set(u"Vault", kVendor, kPrivate & ~EFI_VARIABLE_RUNTIME_ACCESS,
                keys_.Cms(u"Vault", kVendor, kPrivate & ~EFI_VARIABLE_RUNTIME_ACCESS, At(4), one, "Big")));
  Reboot();
  EnterOs();
  EXPECT_EQ(EFI_SECURITY_VIOLATION, write("Other", 5, {}));
  EXPECT_EQ(EFI_SUCCESS, write("Big", 5, {}));
  EXPECT_EQ(std::nullopt, Get(u"Vault"));

  // A signer under an intermediate: the chain the SignedData carries binds.
  Keys::CmsOptions chain;
  chain.Intermediates = "Inter";
  ASSERT_EQ(EFI_SUCCESS,
            Set(u"Chained", kVendor, kPrivate, keys_.Cms(u"Chained", kVendor, kPrivate, At(6), one, "Leaf", chain)));
  EXPECT_EQ(EFI_SUCCESS,
            Set(u"Chained", kVendor, kPrivate, keys_.Cms(u"Chained", kVendor, kPrivate, At(7), two, "Leaf", chain)));
  EXPECT_EQ(EFI_SECURITY_VIOLATION,
            Set(u"Chained", kVendor, kPrivate, keys_.Cms(u"Chained", kVendor, kPrivate, At(8), one, "Root")));
  EXPECT_EQ(two, Get(u"Chained"));
}

// Without its reserve the driver still serves every variable; only
// authenticated writes answer EFI_OUT_OF_RESOURCES.
TEST_P(SecureBoot, ReserveFails_AuthenticatedWritesOutOfResourcesAndAllElseWorks) {
  // The reserve is the last runtime pool the start-up takes.
  Boot();
  const size_t taken = machine_->Firmware()->Memory().LiveAllocations(EfiRuntimeServicesData).size();
  Rebuild();
  description_.BootInjections.push_back(
      sim::Injection::Fail(sim::Service::AllocatePool).ForMemoryType(EfiRuntimeServicesData).OnCall(taken));
  Boot();
  for (const sim::AllocationInfo &a : machine_->Firmware()->Memory().LiveAllocations(EfiRuntimeServicesData)) {
    EXPECT_NE(AUTHENTICATION_RESERVE_SIZE, a.Size);
  }
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0}), Modes());
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, SetKey(u"db", keys_.Efitools("db", "DB.esl", "KEK", At(1))));
  EXPECT_EQ(EFI_SUCCESS, Set(u"Plain", kVendor, kNvBsRt, Text("plain")));
  EnterOs();
  EXPECT_EQ(Text("plain"), Get(u"Plain"));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, SetKey(u"db", keys_.Efitools("db", "DB.esl", "KEK", At(2))));
  // The next start-up has its reserve again.
  Rebuild();
  description_.BootInjections.clear();
  Boot();
  EXPECT_EQ(EFI_SUCCESS, SetKey(u"db", keys_.Efitools("db", "DB.esl", "KEK", At(3))));
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, SecureBoot, ::testing::Values(Build::kLinkedIn, Build::kImage), BuildName);
INSTANTIATE_TEST_SUITE_P(LinkedIn, SecureBootLinkedIn, ::testing::Values(Build::kLinkedIn), BuildName);

}  // namespace
}  // namespace hostiletest
