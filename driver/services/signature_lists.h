// The values of the key databases (PK, KEK, db, dbx, dbt, dbr): one or more
// EFI_SIGNATURE_LISTs back to back, each a type, its sizes, a header and
// signatures of one size, each an owner GUID and the signature's data. This
// unit checks their shape, finds the X.509 certificates they hold and merges
// an appended set of lists into a stored one. It only reads the bytes given.
#pragma once

#include "driver/crypto/signed_data.h"
#include "driver/platform/firmware.h"

// TRUE when the Size bytes at Value are whole signature lists and nothing
// else: each at least its fixed part and header long, holding at least one
// signature of more than the owner GUID, its signatures filling it exactly;
// SHA-256 lists hold signatures of exactly an owner and a digest. An empty
// value (Size 0) holds no list and is not well formed.
BOOLEAN IsWellFormedSignatureLists(const UINT8 *Value, UINTN Size);

// How many X.509 certificates (signatures of EFI_CERT_X509_GUID lists) the
// well-formed lists at Value hold.
UINTN CountX509Certificates(const UINT8 *Value, UINTN Size);

// Adds to Spans (Capacity places, *Count of them in use) the DER data of each
// X.509 certificate of the well-formed lists at Value, as stretches of those
// bytes. FALSE when they do not all fit; the ones that did are kept.
BOOLEAN CollectX509Certificates(const UINT8 *Value, UINTN Size, CRYPTO_SPAN *Spans, UINTN Capacity, UINTN *Count);

// The value of an append to an image security database: Stored (StoredSize
// bytes of well-formed lists, possibly none), then the signatures of Added
// (well-formed) that neither Stored nor an earlier part of Added holds, each
// list of Added kept with its type, header and signature size and only its new
// signatures, and dropped when none is new. A signature is held when a list of
// the same type and signature size holds the same owner and data. Written to
// Out (Capacity bytes); FALSE when it would not fit. *OutSize is the merged
// value's size.
BOOLEAN MergeSignatureLists(const UINT8 *Stored, UINTN StoredSize, const UINT8 *Added, UINTN AddedSize, UINT8 *Out,
                            UINTN Capacity, UINTN *OutSize);
