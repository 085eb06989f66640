// CheckSignedData on signatures made at test time by the tools a platform
// owner signs with: efitools' sign-efi-sig-list (a bare SignedData, as an
// authenticated variable write carries it) and openssl cms (wrapped in a
// ContentInfo, with or without signed attributes, through an intermediate).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/crypto/signed_data.h"

namespace {

using Bytes = std::vector<UINT8>;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One folder of keys and payloads for the whole suite: making RSA keys is
// the slow part.
class SignedDataTest : public ::testing::Test {
 protected:
  static std::string dir_;

  static void Run(const std::string& command) {
    std::string line = "cd '" + dir_ + "' && { " + command + "; } >>log 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command << "\n(see " << dir_ << "/log)";
  }

  // A self-signed certificate and its key, as efitools' documentation makes
  // them, and its DER form.
  static void MakeKey(const std::string& name, int bits = 2048) {
    Run("openssl req -new -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -sha256 -days 3650 -subj '/CN=" + name +
        "/' -keyout " + name + ".key -out " + name + ".crt");
    Run("openssl x509 -in " + name + ".crt -outform DER -out " + name + ".der");
  }

  static void SetUpTestSuite() {
    char pattern[] = "/tmp/signed-data-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    MakeKey("PK");
    MakeKey("Other");
    MakeKey("Big", 4096);
    MakeKey("Small", 1024);
    // A root, an intermediate it signs, and a signer the intermediate signs.
    MakeKey("Root");
    Run("openssl req -new -newkey rsa:2048 -nodes -subj '/CN=Intermediate/' -keyout Inter.key -out Inter.csr");
    Run("printf 'basicConstraints=critical,CA:TRUE\\n' > ca.ext");
    Run("openssl x509 -req -in Inter.csr -CA Root.crt -CAkey Root.key -set_serial 7 -sha256 -days 3650 "
        "-extfile ca.ext -out Inter.crt");
    Run("openssl req -new -newkey rsa:2048 -nodes -subj '/CN=Leaf/' -keyout Leaf.key -out Leaf.csr");
    Run("openssl x509 -req -in Leaf.csr -CA Inter.crt -CAkey Inter.key -set_serial 9 -sha256 -days 3650 -out Leaf.crt");
    Run("openssl x509 -in Inter.crt -outform DER -out Inter.der");
    // The value (a signature list holding PK's certificate), the bytes an
    // update signs, and sign-efi-sig-list's payloads.
    Run("cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 PK.crt PK.esl");
    const std::string stamp = "-t '2027-01-04 10:00:00' ";
    Run("sign-efi-sig-list " + stamp + "-o PK PK.esl PK.bundle");
    for (const char* signer : {"PK", "Big", "Small"})
      Run(std::string("sign-efi-sig-list ") + stamp + "-k " + signer + ".key -c " + signer + ".crt PK PK.esl " +
          signer + ".auth");
    // openssl cms over the same bundle: wrapped, with signed attributes, and
    // without; the leaf with its intermediate.
    const std::string cms = "openssl cms -sign -binary -md sha256 -outform DER -in PK.bundle ";
    Run(cms + "-signer PK.crt -inkey PK.key -out PK.cms");
    Run(cms + "-noattr -signer PK.crt -inkey PK.key -out PK-noattr.cms");
    Run(cms + "-signer Leaf.crt -inkey Leaf.key -certfile Inter.crt -out Leaf.cms");
    Run(cms + "-signer Leaf.crt -inkey Leaf.key -out Leaf-alone.cms");
  }

  static void TearDownTestSuite() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The SignedData of an efitools payload: behind the 16-byte timestamp, a
  // WIN_CERTIFICATE_UEFI_GUID whose first 24 bytes are its header.
  static Bytes AuthSignature(const std::string& name) {
    Bytes auth = ReadFile(dir_ + "/" + name);
    if (auth.size() < 40) return {};
    UINT32 length = auth[16] | auth[17] << 8 | auth[18] << 16 | static_cast<UINT32>(auth[19]) << 24;
    if (length < 24 || 16 + length > auth.size()) return {};
    return Bytes(auth.begin() + 40, auth.begin() + 16 + length);
  }

  struct Outcome {
    SIGNED_DATA_RESULT Result;
    Bytes Digest;
  };

  static Outcome Check(const Bytes& signature, const Bytes& content, const std::vector<std::string>& trusted,
                       bool require_trust = true, size_t arena_size = 64 * 1024) {
    std::vector<Bytes> ders;
    for (const std::string& name : trusted) ders.push_back(ReadFile(dir_ + "/" + name + ".der"));
    std::vector<CRYPTO_SPAN> spans;
    for (const Bytes& der : ders) spans.push_back({der.data(), der.size()});
    CRYPTO_SPAN part = {content.data(), content.size()};
    SIGNED_DATA_CHECK check = {};
    check.SignedData = signature.data();
    check.SignedDataSize = signature.size();
    check.Content = &part;
    check.ContentCount = 1;
    check.Trusted = spans.data();
    check.TrustedCount = spans.size();
    check.RequireTrust = require_trust;
    std::vector<UINT64> arena((arena_size + 7) / 8, 0);
    SIGNED_DATA_RESULT result = CheckSignedData(&check, arena.data(), arena_size);
    for (UINT64 word : arena) EXPECT_EQ(word, 0u) << "the arena keeps what the check left in it";
    return {result, Bytes(check.SignerDigest, check.SignerDigest + SIGNER_DIGEST_SIZE)};
  }

  static Bytes Bundle() { return ReadFile(dir_ + "/PK.bundle"); }
};
std::string SignedDataTest::dir_;

const char* Name(SIGNED_DATA_RESULT result) {
  switch (result) {
    case SIGNED_DATA_RESULT::Verified: return "Verified";
    case SIGNED_DATA_RESULT::Malformed: return "Malformed";
    case SIGNED_DATA_RESULT::Unsupported: return "Unsupported";
    case SIGNED_DATA_RESULT::BadSignature: return "BadSignature";
    case SIGNED_DATA_RESULT::Untrusted: return "Untrusted";
    case SIGNED_DATA_RESULT::NoMemory: return "NoMemory";
  }
  return "?";
}

TEST_F(SignedDataTest, EveryEncoding_VerifiesAgainstItsTrustedCertificate) {
  struct Case {
    const char* Payload;
    bool FromAuth;
    std::vector<std::string> Trusted;
  };
  const Case cases[] = {
      {"PK.auth", true, {"PK"}},                  // efitools: bare SignedData, no signed attributes
      {"Big.auth", true, {"Big"}},                // a 4096-bit key
      {"PK.cms", false, {"PK"}},                  // ContentInfo, signed attributes
      {"PK-noattr.cms", false, {"Other", "PK"}},  // ContentInfo, none; the second trusted one
      {"Leaf.cms", false, {"Root"}},              // through an intermediate to the root
      {"Leaf.cms", false, {"Inter"}},             // the intermediate enrolled itself
  };
  for (const Case& c : cases) {
    Bytes signature = c.FromAuth ? AuthSignature(c.Payload) : ReadFile(dir_ + "/" + c.Payload);
    ASSERT_FALSE(signature.empty()) << c.Payload;
    EXPECT_STREQ(Name(Check(signature, Bundle(), c.Trusted).Result), "Verified") << c.Payload;
  }
}

TEST_F(SignedDataTest, SignerOutsideTheTrusted_IsUntrustedUnlessTrustIsNotAsked) {
  Bytes pk = AuthSignature("PK.auth");
  EXPECT_STREQ(Name(Check(pk, Bundle(), {"Other"}).Result), "Untrusted");
  EXPECT_STREQ(Name(Check(pk, Bundle(), {}).Result), "Untrusted");
  EXPECT_STREQ(Name(Check(pk, Bundle(), {}, false).Result), "Verified");
  // The leaf without its intermediate in the SignedData reaches no root.
  EXPECT_STREQ(Name(Check(ReadFile(dir_ + "/Leaf-alone.cms"), Bundle(), {"Root"}).Result), "Untrusted");
}

TEST_F(SignedDataTest, KeyBelow2048Bits_IsUnsupported) {
  EXPECT_STREQ(Name(Check(AuthSignature("Small.auth"), Bundle(), {"Small"}).Result), "Unsupported");
}

TEST_F(SignedDataTest, SignerDigest_NamesTheSignerAndNoOther) {
  Outcome pk = Check(AuthSignature("PK.auth"), Bundle(), {}, false);
  Outcome pk_cms = Check(ReadFile(dir_ + "/PK.cms"), Bundle(), {}, false);
  Outcome big = Check(AuthSignature("Big.auth"), Bundle(), {}, false);
  Outcome leaf = Check(ReadFile(dir_ + "/Leaf.cms"), Bundle(), {}, false);
  EXPECT_EQ(pk.Digest, pk_cms.Digest);
  EXPECT_NE(pk.Digest, big.Digest);
  EXPECT_NE(pk.Digest, leaf.Digest);
  EXPECT_NE(pk.Digest, Bytes(SIGNER_DIGEST_SIZE, 0));
}

// Every byte of the signature and of the content, changed, and every
// truncation of the signature: none verifies, none reads past what it was
// given (the sanitized build watches that).
TEST_F(SignedDataTest, AnyChangedOrMissingByte_IsRefused) {
  for (const char* payload : {"PK.auth", "PK.cms"}) {
    Bytes signature = std::string(payload).find(".auth") != std::string::npos ? AuthSignature(payload)
                                                                              : ReadFile(dir_ + "/" + payload);
    Bytes content = Bundle();
    for (size_t i = 0; i < signature.size(); i++) {
      Bytes changed = signature;
      changed[i] ^= 0x01;
      EXPECT_NE(Check(changed, content, {"PK"}).Result, SIGNED_DATA_RESULT::Verified) << payload << " byte " << i;
    }
    for (size_t i = 0; i < content.size(); i++) {
      Bytes changed = content;
      changed[i] ^= 0x80;
      EXPECT_STREQ(Name(Check(signature, changed, {"PK"}).Result), "BadSignature") << payload << " content " << i;
    }
    for (size_t length = 0; length < signature.size(); length++) {
      Bytes cut(signature.begin(), signature.begin() + length);
      EXPECT_NE(Check(cut, content, {"PK"}).Result, SIGNED_DATA_RESULT::Verified) << payload << " cut " << length;
    }
    Bytes longer = signature;
    longer.push_back(0);
    EXPECT_STREQ(Name(Check(longer, content, {"PK"}).Result), "Malformed") << payload;
  }
}

TEST_F(SignedDataTest, ArenaTooSmall_IsNoMemoryAndTheArenaStaysClear) {
  Bytes big = AuthSignature("Big.auth");
  EXPECT_STREQ(Name(Check(big, Bundle(), {"Big"}, true, 2048).Result), "NoMemory");
  ResetArenaPeak();
  EXPECT_STREQ(Name(Check(big, Bundle(), {"Big"}).Result), "Verified");
  UINTN peak = ArenaPeak();
  EXPECT_GT(peak, 0u);
  std::printf("arena peak for a 4096-bit signer: %zu bytes\n", static_cast<size_t>(peak));
  // The peak is what the check needs: an arena of that size (and a header's
  // slack) is enough, one a good deal smaller is not.
  EXPECT_STREQ(Name(Check(big, Bundle(), {"Big"}, true, peak + 64).Result), "Verified");
  EXPECT_STREQ(Name(Check(big, Bundle(), {"Big"}, true, peak / 2).Result), "NoMemory");
}

}  // namespace
