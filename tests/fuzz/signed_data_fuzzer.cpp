// libFuzzer target: the SignedData check on arbitrary bytes, as an operating
// system could pass them in an authenticated write at runtime. The input is a
// 2-byte little-endian length, that many bytes of SignedData, and the rest a
// certificate taken as trusted; the signed content is fixed, since a
// signature over it cannot be forged by the fuzzer anyway. Beyond what the
// sanitizers catch, the check must give back an arena that is all zero and
// must stay within it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "driver/crypto/signed_data.h"

namespace {

constexpr size_t ARENA_SIZE = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t signed_size = data[0] | static_cast<size_t>(data[1]) << 8;
  if (signed_size > size - 2) signed_size = size - 2;
  const uint8_t* signed_data = data + 2;
  const uint8_t* trusted = signed_data + signed_size;
  size_t trusted_size = size - 2 - signed_size;

  static const uint8_t content[] = "PK\0\0a variable's name, GUID, attributes, time and value";
  CRYPTO_SPAN part = {content, sizeof(content)};
  CRYPTO_SPAN anchor = {trusted, trusted_size};
  SIGNED_DATA_CHECK check = {};
  check.SignedData = signed_data;
  check.SignedDataSize = signed_size;
  check.Content = &part;
  check.ContentCount = 1;
  check.Trusted = &anchor;
  check.TrustedCount = trusted_size > 0 ? 1 : 0;
  check.RequireTrust = trusted_size > 0;

  static std::vector<uint64_t> arena(ARENA_SIZE / 8, 0);
  (void)CheckSignedData(&check, arena.data(), ARENA_SIZE);
  for (uint64_t word : arena) {
    if (word != 0) std::abort();  // the check left bytes behind in the arena
  }
  if (ArenaPeak() > ARENA_SIZE) std::abort();
  return 0;
}
