// Checking a PKCS#7 SignedData (RFC 2315) over detached content: the form in
// which an authenticated variable write carries its signature. The library
// beneath parses certificates and checks RSA signatures; this unit reads the
// SignedData around them, finds the signer by issuer and serial number,
// hashes the content (and the signed attributes, when there are any) with
// SHA-256 and follows the chain of certificates up to a trusted one.
//
// Both encodings efitools and openssl write are taken: the bare SignedData
// and one wrapped in a ContentInfo of type signedData. A certificate's dates
// are never checked: firmware has no clock it could trust for them.
#pragma once

#include "driver/platform/efi_types.h"

// A stretch of caller bytes.
struct CRYPTO_SPAN {
  const UINT8 *Bytes;
  UINTN Length;
};

enum class SIGNED_DATA_RESULT {
  Verified,      // the signature is good and, when asked, chains to a trusted certificate
  Malformed,     // the bytes are not a SignedData this unit reads
  Unsupported,   // well formed, but an algorithm, a key size or a shape it does not take
  BadSignature,  // the signer's key does not verify the content's digest
  Untrusted,     // the signature is good but reaches none of the trusted certificates
  NoMemory,      // the arena was too small for the certificates given
};

// Bounds on what one SignedData may ask of the arena and of the walk.
constexpr UINTN SIGNED_DATA_MAX_CERTIFICATES = 16;
constexpr UINTN SIGNED_DATA_MAX_CHAIN = 8;
constexpr UINTN SIGNED_DATA_MIN_RSA_BITS = 2048;
constexpr UINTN SIGNED_DATA_MAX_RSA_BITS = 4096;
constexpr UINTN SIGNER_DIGEST_SIZE = 32;

struct SIGNED_DATA_CHECK {
  // The DER SignedData, and the content it signs, in pieces whose
  // concatenation is what was signed.
  const UINT8 *SignedData;
  UINTN SignedDataSize;
  const CRYPTO_SPAN *Content;
  UINTN ContentCount;
  // DER X.509 certificates the signer must reach: the signer's own, or one
  // that issued a certificate of the chain. With RequireTrust FALSE the chain
  // is not followed to them (the signature itself is still checked).
  const CRYPTO_SPAN *Trusted;
  UINTN TrustedCount;
  BOOLEAN RequireTrust;
  // Out, once Verified: SHA-256 over the signer's common name and the
  // to-be-signed part of the topmost certificate of the SignedData's own
  // chain, which names the signer of a private authenticated variable.
  UINT8 SignerDigest[SIGNER_DIGEST_SIZE];
};

// Checks Check's SignedData with Arena (ArenaSize bytes, 8-byte aligned) as
// the only memory the library may use; the arena is cleared again before the
// call returns.
SIGNED_DATA_RESULT CheckSignedData(SIGNED_DATA_CHECK *Check, VOID *Arena, UINTN ArenaSize);

// The most arena a CheckSignedData call used since the last ResetArenaPeak,
// so that the arena's size can be measured rather than guessed.
UINTN ArenaPeak();
VOID ResetArenaPeak();
