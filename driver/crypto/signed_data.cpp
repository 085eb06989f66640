#include "driver/crypto/signed_data.h"

#include "mbedtls/asn1.h"
#include "mbedtls/md.h"
#include "mbedtls/oid.h"
#include "mbedtls/pk.h"
#include "mbedtls/sha256.h"
#include "mbedtls/x509_crt.h"

#include "driver/base/mem.h"
#include "driver/crypto/crypto_arena.h"

namespace {

// The object identifiers a SignedData of ours names, in their DER bytes.
const UINT8 OID_SIGNED_DATA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const UINT8 OID_DATA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const UINT8 OID_SHA256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const UINT8 OID_RSA_ENCRYPTION[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const UINT8 OID_SHA256_WITH_RSA[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const UINT8 OID_CONTENT_TYPE[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
const UINT8 OID_MESSAGE_DIGEST[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
const UINT8 OID_COMMON_NAME[] = {0x55, 0x04, 0x03};

constexpr int SEQUENCE = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;
constexpr int SET = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SET;
constexpr int CONTEXT_0 = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 0;
constexpr int CONTEXT_1 = MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 1;

struct SPAN {
  const UINT8 *Bytes = NULL;
  UINTN Length = 0;
};

// What the SignedData says, as stretches of the caller's bytes.
struct SIGNED_DATA {
  SPAN Certificates[SIGNED_DATA_MAX_CERTIFICATES];
  UINTN CertificateCount = 0;
  SPAN SignerIssuer;       // the Name, tag and length included
  SPAN SignerSerial;       // the INTEGER's content octets
  SPAN SignedAttributes;   // the [0] field, tag and length included; empty when absent
  SPAN AttributesContent;  // the same without tag and length
  SPAN Signature;
};

bool SameBytes(const SPAN &Span, const UINT8 *Bytes, UINTN Length) {
  return Span.Length == Length && CompareMem(Span.Bytes, Bytes, Length) == 0;
}

// A cursor over DER: each step reads one element within [Next, End).
struct DER {
  UINT8 *Next;
  const UINT8 *End;

  // Enters an element of the given tag: Inner covers its content, and the
  // cursor moves past it.
  bool Enter(int Tag, DER *Inner) {
    size_t length = 0;
    if (mbedtls_asn1_get_tag(&Next, End, &length, Tag) != 0) return false;
    Inner->Next = Next;
    Inner->End = Next + length;
    Next += length;
    return true;
  }
  // The whole element, tag and length included.
  bool Take(int Tag, SPAN *Whole) {
    UINT8 *start = Next;
    DER inner;
    if (!Enter(Tag, &inner)) return false;
    Whole->Bytes = start;
    Whole->Length = static_cast<UINTN>(Next - start);
    return true;
  }
  bool Content(int Tag, SPAN *Inside) {
    DER inner;
    if (!Enter(Tag, &inner)) return false;
    Inside->Bytes = inner.Next;
    Inside->Length = static_cast<UINTN>(inner.End - inner.Next);
    return true;
  }
  bool Skip() {
    DER passed;
    return Next < End && Enter(*Next, &passed);
  }
  bool Peek(int Tag) const { return Next < End && *Next == Tag; }
  bool Done() const { return Next == End; }
};

DER Over(const SPAN &Span) { return DER{const_cast<UINT8 *>(Span.Bytes), Span.Bytes + Span.Length}; }

// AlgorithmIdentifier: the algorithm's identifier, with parameters absent or NULL.
bool ReadAlgorithm(DER *Der, SPAN *Oid) {
  DER algorithm;
  if (!Der->Enter(SEQUENCE, &algorithm) || !algorithm.Content(MBEDTLS_ASN1_OID, Oid)) return false;
  if (algorithm.Done()) return true;
  DER null;
  return algorithm.Enter(MBEDTLS_ASN1_NULL, &null) && null.Done() && algorithm.Done();
}

// The digest attribute's value, once the attributes name the content as data.
bool ReadSignedAttributes(SIGNED_DATA *Out, SPAN *MessageDigest) {
  DER attributes = Over(Out->AttributesContent);
  bool typed = false;
  bool digested = false;
  while (!attributes.Done()) {
    DER attribute, values;
    SPAN type;
    if (!attributes.Enter(SEQUENCE, &attribute) || !attribute.Content(MBEDTLS_ASN1_OID, &type) ||
        !attribute.Enter(SET, &values) || !attribute.Done())
      return false;
    if (SameBytes(type, OID_CONTENT_TYPE, sizeof(OID_CONTENT_TYPE))) {
      SPAN value;
      if (typed || !values.Content(MBEDTLS_ASN1_OID, &value) || !values.Done() ||
          !SameBytes(value, OID_DATA, sizeof(OID_DATA)))
        return false;
      typed = true;
    } else if (SameBytes(type, OID_MESSAGE_DIGEST, sizeof(OID_MESSAGE_DIGEST))) {
      if (digested || !values.Content(MBEDTLS_ASN1_OCTET_STRING, MessageDigest) || !values.Done()) return false;
      digested = true;
    }
  }
  return typed && digested;
}

// SignerInfo: version 1, the signer by issuer and serial, SHA-256, the
// optional signed attributes, RSA, the signature; unsigned attributes are
// passed over.
SIGNED_DATA_RESULT ReadSignerInfo(DER *Signers, SIGNED_DATA *Out) {
  DER info, signer;
  SPAN digest, encryption;
  int number = 0;
  if (!Signers->Enter(SEQUENCE, &info)) return SIGNED_DATA_RESULT::Malformed;
  if (mbedtls_asn1_get_int(&info.Next, info.End, &number) != 0) return SIGNED_DATA_RESULT::Malformed;
  if (number != 1) return SIGNED_DATA_RESULT::Unsupported;
  if (!info.Enter(SEQUENCE, &signer) || !signer.Take(SEQUENCE, &Out->SignerIssuer) ||
      !signer.Content(MBEDTLS_ASN1_INTEGER, &Out->SignerSerial) || !signer.Done())
    return SIGNED_DATA_RESULT::Malformed;
  if (!ReadAlgorithm(&info, &digest)) return SIGNED_DATA_RESULT::Malformed;
  if (!SameBytes(digest, OID_SHA256, sizeof(OID_SHA256))) return SIGNED_DATA_RESULT::Unsupported;
  if (info.Peek(CONTEXT_0)) {
    if (!info.Take(CONTEXT_0, &Out->SignedAttributes)) return SIGNED_DATA_RESULT::Malformed;
    DER again = Over(Out->SignedAttributes);
    if (!again.Content(CONTEXT_0, &Out->AttributesContent)) return SIGNED_DATA_RESULT::Malformed;
  }
  if (!ReadAlgorithm(&info, &encryption)) return SIGNED_DATA_RESULT::Malformed;
  if (!SameBytes(encryption, OID_RSA_ENCRYPTION, sizeof(OID_RSA_ENCRYPTION)) &&
      !SameBytes(encryption, OID_SHA256_WITH_RSA, sizeof(OID_SHA256_WITH_RSA)))
    return SIGNED_DATA_RESULT::Unsupported;
  if (!info.Content(MBEDTLS_ASN1_OCTET_STRING, &Out->Signature)) return SIGNED_DATA_RESULT::Malformed;
  if (info.Peek(CONTEXT_1) && !info.Skip()) return SIGNED_DATA_RESULT::Malformed;
  return info.Done() ? SIGNED_DATA_RESULT::Verified : SIGNED_DATA_RESULT::Malformed;
}

// SignedData: version 1 or 3 (as CMS writes it), SHA-256 among the digests,
// content of type data left out (it is given apart), the certificates, any
// revocation lists passed over, and one signer.
SIGNED_DATA_RESULT ReadSignedDataBody(DER *Body, SIGNED_DATA *Out) {
  int version = 0;
  DER digests, content, certificates, signers;
  SPAN type;
  if (mbedtls_asn1_get_int(&Body->Next, Body->End, &version) != 0) return SIGNED_DATA_RESULT::Malformed;
  if (version != 1 && version != 3) return SIGNED_DATA_RESULT::Unsupported;
  if (!Body->Enter(SET, &digests)) return SIGNED_DATA_RESULT::Malformed;
  // The list of digests is not covered by the signature; naming one this
  // unit does not compute would leave a part of the SignedData unchecked.
  while (!digests.Done()) {
    SPAN digest;
    if (!ReadAlgorithm(&digests, &digest)) return SIGNED_DATA_RESULT::Malformed;
    if (!SameBytes(digest, OID_SHA256, sizeof(OID_SHA256))) return SIGNED_DATA_RESULT::Unsupported;
  }
  if (!Body->Enter(SEQUENCE, &content) || !content.Content(MBEDTLS_ASN1_OID, &type))
    return SIGNED_DATA_RESULT::Malformed;
  if (!SameBytes(type, OID_DATA, sizeof(OID_DATA))) return SIGNED_DATA_RESULT::Unsupported;
  // Content inside the SignedData would be a second copy of what the caller
  // passes beside it, one that could say something else: it is not taken.
  if (!content.Done()) return SIGNED_DATA_RESULT::Unsupported;
  if (Body->Peek(CONTEXT_0)) {
    if (!Body->Enter(CONTEXT_0, &certificates)) return SIGNED_DATA_RESULT::Malformed;
    while (!certificates.Done()) {
      if (Out->CertificateCount == SIGNED_DATA_MAX_CERTIFICATES) return SIGNED_DATA_RESULT::Unsupported;
      if (!certificates.Take(SEQUENCE, &Out->Certificates[Out->CertificateCount])) return SIGNED_DATA_RESULT::Malformed;
      Out->CertificateCount++;
    }
  }
  if (Body->Peek(CONTEXT_1) && !Body->Skip()) return SIGNED_DATA_RESULT::Malformed;
  if (!Body->Enter(SET, &signers)) return SIGNED_DATA_RESULT::Malformed;
  SIGNED_DATA_RESULT signer = ReadSignerInfo(&signers, Out);
  if (signer != SIGNED_DATA_RESULT::Verified) return signer;
  if (!signers.Done()) return SIGNED_DATA_RESULT::Unsupported;  // one signer, no more
  return Body->Done() ? SIGNED_DATA_RESULT::Verified : SIGNED_DATA_RESULT::Malformed;
}

// The whole DER value, bare or inside a ContentInfo, and nothing after it.
SIGNED_DATA_RESULT ReadSignedData(const UINT8 *Bytes, UINTN Length, SIGNED_DATA *Out) {
  if (Bytes == NULL || Length == 0) return SIGNED_DATA_RESULT::Malformed;
  DER whole = Over(SPAN{Bytes, Length});
  DER outer;
  if (!whole.Enter(SEQUENCE, &outer) || !whole.Done()) return SIGNED_DATA_RESULT::Malformed;
  if (outer.Peek(MBEDTLS_ASN1_OID)) {
    SPAN type;
    DER explicit_, body;
    if (!outer.Content(MBEDTLS_ASN1_OID, &type)) return SIGNED_DATA_RESULT::Malformed;
    if (!SameBytes(type, OID_SIGNED_DATA, sizeof(OID_SIGNED_DATA))) return SIGNED_DATA_RESULT::Unsupported;
    if (!outer.Enter(CONTEXT_0, &explicit_) || !outer.Done() || !explicit_.Enter(SEQUENCE, &body) || !explicit_.Done())
      return SIGNED_DATA_RESULT::Malformed;
    return ReadSignedDataBody(&body, Out);
  }
  return ReadSignedDataBody(&outer, Out);
}

bool Sha256(const CRYPTO_SPAN *Parts, UINTN Count, UINT8 *Digest) {
  mbedtls_sha256_context context;
  mbedtls_sha256_init(&context);
  bool done = mbedtls_sha256_starts_ret(&context, 0) == 0;
  for (UINTN i = 0; done && i < Count; i++) {
    if (Parts[i].Length > 0) done = mbedtls_sha256_update_ret(&context, Parts[i].Bytes, Parts[i].Length) == 0;
  }
  done = done && mbedtls_sha256_finish_ret(&context, Digest) == 0;
  mbedtls_sha256_free(&context);
  return done;
}

// The digest the signer signed: the content's, or, with signed attributes,
// that of the attributes as a SET (their [0] tag replaced by SET's), once the
// attributes carry the content's digest.
SIGNED_DATA_RESULT SignedDigest(const SIGNED_DATA_CHECK *Check, SIGNED_DATA *Data, UINT8 *Digest) {
  UINT8 content[32];
  if (!Sha256(Check->Content, Check->ContentCount, content)) return SIGNED_DATA_RESULT::NoMemory;
  if (Data->SignedAttributes.Length == 0) {
    CopyMem(Digest, content, sizeof(content));
    return SIGNED_DATA_RESULT::Verified;
  }
  SPAN carried;
  if (!ReadSignedAttributes(Data, &carried)) return SIGNED_DATA_RESULT::Malformed;
  if (!SameBytes(carried, content, sizeof(content))) return SIGNED_DATA_RESULT::BadSignature;
  const UINT8 set_tag = SET;
  CRYPTO_SPAN attributes[2] = {{&set_tag, 1}, {Data->SignedAttributes.Bytes + 1, Data->SignedAttributes.Length - 1}};
  return Sha256(attributes, 2, Digest) ? SIGNED_DATA_RESULT::Verified : SIGNED_DATA_RESULT::NoMemory;
}

bool SameSpan(const mbedtls_x509_buf &Buffer, const SPAN &Span) { return SameBytes(Span, Buffer.p, Buffer.len); }

bool SameCertificate(const mbedtls_x509_crt *Left, const mbedtls_x509_crt *Right) {
  return Left->raw.len == Right->raw.len && CompareMem(Left->raw.p, Right->raw.p, Left->raw.len) == 0;
}

bool RsaKeyOfSize(const mbedtls_pk_context *Key) {
  if (mbedtls_pk_get_type(Key) != MBEDTLS_PK_RSA) return false;
  UINTN bits = mbedtls_pk_get_bitlen(Key);
  return bits >= SIGNED_DATA_MIN_RSA_BITS && bits <= SIGNED_DATA_MAX_RSA_BITS;
}

// Whether Issuer's key made Child's signature, and Issuer's name is the one
// Child names as its issuer.
bool Issued(const mbedtls_x509_crt *Issuer, const mbedtls_x509_crt *Child) {
  if (Issuer->subject_raw.len != Child->issuer_raw.len ||
      CompareMem(Issuer->subject_raw.p, Child->issuer_raw.p, Child->issuer_raw.len) != 0)
    return false;
  if (!RsaKeyOfSize(&Issuer->pk)) return false;
  const mbedtls_md_info_t *md = mbedtls_md_info_from_type(Child->sig_md);
  UINT8 hash[MBEDTLS_MD_MAX_SIZE];
  if (md == NULL || mbedtls_md(md, Child->tbs.p, Child->tbs.len, hash) != 0) return false;
  return mbedtls_pk_verify_ext(Child->sig_pk, Child->sig_opts, const_cast<mbedtls_pk_context *>(&Issuer->pk),
                               Child->sig_md, hash, mbedtls_md_get_size(md), Child->sig.p, Child->sig.len) == 0;
}

// The certificate of Certificates (a chain of parsed ones) that issued Child
// and may issue certificates, other than Child itself.
const mbedtls_x509_crt *IssuerAmong(const mbedtls_x509_crt *Certificates, const mbedtls_x509_crt *Child) {
  for (const mbedtls_x509_crt *c = Certificates; c != NULL && c->raw.len > 0; c = c->next) {
    if (c == Child || SameCertificate(c, Child)) continue;
    if (c->version >= 3 && !c->ca_istrue) continue;
    if (Issued(c, Child)) return c;
  }
  return NULL;
}

}  // namespace

namespace {

UINTN gArenaPeak;

// Whether Current is one of the trusted certificates or was issued by one.
// Each is parsed in turn and let go again, so that a database of many
// certificates needs the arena of one. A trusted certificate the library
// cannot read vouches for nothing.
bool ReachesTrusted(const SIGNED_DATA_CHECK *Check, const mbedtls_x509_crt *Current) {
  for (UINTN i = 0; i < Check->TrustedCount; i++) {
    mbedtls_x509_crt trusted;
    mbedtls_x509_crt_init(&trusted);
    int parsed = mbedtls_x509_crt_parse_der_nocopy(&trusted, Check->Trusted[i].Bytes, Check->Trusted[i].Length);
    bool reached = parsed == 0 && (SameCertificate(&trusted, Current) || Issued(&trusted, Current));
    mbedtls_x509_crt_free(&trusted);
    if (reached) return true;
  }
  return false;
}

const mbedtls_x509_crt *FindSigner(const mbedtls_x509_crt *Bag, const SIGNED_DATA &Data) {
  for (const mbedtls_x509_crt *c = Bag; c != NULL && c->raw.len > 0; c = c->next) {
    if (SameSpan(c->issuer_raw, Data.SignerIssuer) && SameSpan(c->serial, Data.SignerSerial)) return c;
  }
  return NULL;
}

// SHA-256 over the signer's common name and the to-be-signed part of the
// last certificate its chain reaches within the SignedData.
bool DigestSigner(const mbedtls_x509_crt *Bag, const mbedtls_x509_crt *Signer, UINT8 *Digest) {
  const mbedtls_x509_crt *top = Signer;
  for (UINTN depth = 0; depth < SIGNED_DATA_MAX_CHAIN; depth++) {
    const mbedtls_x509_crt *issuer = IssuerAmong(Bag, top);
    if (issuer == NULL) break;
    top = issuer;
  }
  CRYPTO_SPAN parts[2] = {{NULL, 0}, {top->tbs.p, top->tbs.len}};
  for (const mbedtls_x509_name *name = &Signer->subject; name != NULL; name = name->next) {
    if (SameSpan(name->oid, SPAN{OID_COMMON_NAME, sizeof(OID_COMMON_NAME)})) {
      parts[0] = {name->val.p, name->val.len};
      break;
    }
  }
  return Sha256(parts, 2, Digest);
}

// The check proper, with the library's memory in the arena. An answer given
// after the arena refused a request is turned into NoMemory by the caller,
// whichever error the library made of it on the way up.
SIGNED_DATA_RESULT CheckInArena(SIGNED_DATA_CHECK *Check, SIGNED_DATA *Data, mbedtls_x509_crt *Bag) {
  for (UINTN i = 0; i < Data->CertificateCount; i++) {
    // A certificate the library cannot read is passed over: it can be
    // neither the signer nor a link of the chain.
    (void)mbedtls_x509_crt_parse_der_nocopy(Bag, Data->Certificates[i].Bytes, Data->Certificates[i].Length);
  }
  const mbedtls_x509_crt *signer = FindSigner(Bag, *Data);
  if (signer == NULL || !RsaKeyOfSize(&signer->pk)) return SIGNED_DATA_RESULT::Unsupported;
  UINT8 digest[32];
  SIGNED_DATA_RESULT digested = SignedDigest(Check, Data, digest);
  if (digested != SIGNED_DATA_RESULT::Verified) return digested;
  if (mbedtls_pk_verify(const_cast<mbedtls_pk_context *>(&signer->pk), MBEDTLS_MD_SHA256, digest, sizeof(digest),
                        Data->Signature.Bytes, Data->Signature.Length) != 0)
    return SIGNED_DATA_RESULT::BadSignature;
  if (!DigestSigner(Bag, signer, Check->SignerDigest)) return SIGNED_DATA_RESULT::NoMemory;
  if (!Check->RequireTrust) return SIGNED_DATA_RESULT::Verified;
  const mbedtls_x509_crt *current = signer;
  for (UINTN depth = 0; current != NULL && depth < SIGNED_DATA_MAX_CHAIN; depth++) {
    if (ReachesTrusted(Check, current)) return SIGNED_DATA_RESULT::Verified;
    current = IssuerAmong(Bag, current);
  }
  return SIGNED_DATA_RESULT::Untrusted;
}

}  // namespace

SIGNED_DATA_RESULT CheckSignedData(SIGNED_DATA_CHECK *Check, VOID *Arena, UINTN ArenaSize) {
  if (Check == NULL || Arena == NULL || (Check->ContentCount > 0 && Check->Content == NULL) ||
      (Check->TrustedCount > 0 && Check->Trusted == NULL))
    return SIGNED_DATA_RESULT::Malformed;
  SetMem(Check->SignerDigest, sizeof(Check->SignerDigest), 0);
  SIGNED_DATA data;
  SIGNED_DATA_RESULT result = ReadSignedData(Check->SignedData, Check->SignedDataSize, &data);
  if (result != SIGNED_DATA_RESULT::Verified) return result;

  BeginCryptoArena(Arena, ArenaSize);
  mbedtls_x509_crt bag;
  mbedtls_x509_crt_init(&bag);
  result = CheckInArena(Check, &data, &bag);
  mbedtls_x509_crt_free(&bag);
  CRYPTO_ARENA_USE use = EndCryptoArena();
  if (use.Refused && result != SIGNED_DATA_RESULT::Verified) {
    result = SIGNED_DATA_RESULT::NoMemory;
    SetMem(Check->SignerDigest, sizeof(Check->SignerDigest), 0);
  }
  if (use.HighWater > gArenaPeak) gArenaPeak = use.HighWater;
  return result;
}

UINTN ArenaPeak() { return gArenaPeak; }
VOID ResetArenaPeak() { gArenaPeak = 0; }
