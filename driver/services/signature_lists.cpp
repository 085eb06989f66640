#include "driver/services/signature_lists.h"

#include "driver/base/mem.h"

namespace {

// One list of a value, as its fixed part describes it.
struct SignatureList {
  const UINT8 *Start;
  UINT32 ListSize;
  UINT32 HeaderSize;
  UINT32 SignatureSize;
  const UINT8 *Type() const { return Start + SIGNATURE_LIST_TYPE; }
  const UINT8 *FirstSignature() const { return Start + SIGNATURE_LIST_FIXED_SIZE + HeaderSize; }
  UINTN SignatureCount() const { return (ListSize - SIGNATURE_LIST_FIXED_SIZE - HeaderSize) / SignatureSize; }
};

// The list at Offset of the Size bytes at Value, when a whole well-formed one
// lies there.
BOOLEAN ReadList(const UINT8 *Value, UINTN Size, UINTN Offset, SignatureList *List) {
  if (Offset > Size || Size - Offset < SIGNATURE_LIST_FIXED_SIZE) return FALSE;
  const UINT8 *start = Value + Offset;
  List->Start = start;
  List->ListSize = ReadUnaligned32(start + SIGNATURE_LIST_SIZE);
  List->HeaderSize = ReadUnaligned32(start + SIGNATURE_LIST_HEADER_SIZE);
  List->SignatureSize = ReadUnaligned32(start + SIGNATURE_LIST_SIGNATURE_SIZE);
  if (List->ListSize > Size - Offset) return FALSE;
  // A list shorter than its own fixed part would leave a walk standing (size
  // 0) or send it past the value, and make the sums below wrap.
  if (List->ListSize < SIGNATURE_LIST_FIXED_SIZE) return FALSE;
  // Each step keeps the sums below ListSize, which fits the value.
  if (List->HeaderSize > List->ListSize - SIGNATURE_LIST_FIXED_SIZE) return FALSE;
  const UINT32 signatures = List->ListSize - SIGNATURE_LIST_FIXED_SIZE - List->HeaderSize;
  if (List->SignatureSize <= SIGNATURE_OWNER_SIZE || signatures == 0 || signatures % List->SignatureSize != 0) {
    return FALSE;
  }
  if (GuidEquals(List->Type(), &EFI_CERT_SHA256_GUID) &&
      List->SignatureSize != SIGNATURE_OWNER_SIZE + SHA256_DIGEST_SIZE) {
    return FALSE;
  }
  return TRUE;
}

// Whether the lists at Value (Size bytes, well formed) hold a signature of
// Type and SignatureSize bytes equal to the one at Signature.
BOOLEAN HoldsSignature(const UINT8 *Value, UINTN Size, const UINT8 *Type, UINT32 SignatureSize,
                       const UINT8 *Signature) {
  SignatureList list;
  for (UINTN at = 0; at < Size && ReadList(Value, Size, at, &list); at += list.ListSize) {
    if (list.SignatureSize != SignatureSize || !GuidEquals(list.Type(), Type)) continue;
    const UINT8 *s = list.FirstSignature();
    for (UINTN i = 0; i < list.SignatureCount(); ++i, s += SignatureSize) {
      if (CompareMem(s, Signature, SignatureSize) == 0) return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

BOOLEAN IsWellFormedSignatureLists(const UINT8 *Value, UINTN Size) {
  if (Value == NULL || Size == 0) return FALSE;
  SignatureList list;
  UINTN at = 0;
  while (at < Size) {
    if (!ReadList(Value, Size, at, &list)) return FALSE;
    at += list.ListSize;
  }
  return TRUE;
}

UINTN CountX509Certificates(const UINT8 *Value, UINTN Size) {
  UINTN count = 0;
  SignatureList list;
  for (UINTN at = 0; at < Size && ReadList(Value, Size, at, &list); at += list.ListSize) {
    if (GuidEquals(list.Type(), &EFI_CERT_X509_GUID)) count += list.SignatureCount();
  }
  return count;
}

BOOLEAN CollectX509Certificates(const UINT8 *Value, UINTN Size, CRYPTO_SPAN *Spans, UINTN Capacity, UINTN *Count) {
  SignatureList list;
  for (UINTN at = 0; at < Size && ReadList(Value, Size, at, &list); at += list.ListSize) {
    if (!GuidEquals(list.Type(), &EFI_CERT_X509_GUID)) continue;
    const UINT8 *s = list.FirstSignature();
    for (UINTN i = 0; i < list.SignatureCount(); ++i, s += list.SignatureSize) {
      if (*Count == Capacity) return FALSE;
      Spans[*Count].Bytes = s + SIGNATURE_OWNER_SIZE;
      Spans[*Count].Length = list.SignatureSize - SIGNATURE_OWNER_SIZE;
      ++*Count;
    }
  }
  return TRUE;
}

BOOLEAN MergeSignatureLists(const UINT8 *Stored, UINTN StoredSize, const UINT8 *Added, UINTN AddedSize, UINT8 *Out,
                            UINTN Capacity, UINTN *OutSize) {
  *OutSize = 0;
  if (StoredSize > Capacity) return FALSE;
  CopyMem(Out, Stored, StoredSize);
  UINTN used = StoredSize;
  SignatureList list;
  for (UINTN at = 0; at < AddedSize && ReadList(Added, AddedSize, at, &list); at += list.ListSize) {
    // The list's fixed part and header go out first and are taken back when
    // no signature of it is new. What is already in Out (the stored lists
    // and the new ones so far) decides what is new.
    const UINTN head = SIGNATURE_LIST_FIXED_SIZE + list.HeaderSize;
    if (Capacity - used < head) return FALSE;
    UINT8 *start = Out + used;
    CopyMem(start, list.Start, head);
    UINTN length = head;
    const UINT8 *s = list.FirstSignature();
    for (UINTN i = 0; i < list.SignatureCount(); ++i, s += list.SignatureSize) {
      // The list being written is not whole yet, so its own signatures are
      // looked for apart from the lists before it.
      BOOLEAN held = HoldsSignature(Out, used, list.Type(), list.SignatureSize, s);
      for (const UINT8 *k = start + head; !held && k < start + length; k += list.SignatureSize) {
        held = CompareMem(k, s, list.SignatureSize) == 0 ? TRUE : FALSE;
      }
      if (held) continue;
      if (Capacity - used - length < list.SignatureSize) return FALSE;
      CopyMem(start + length, s, list.SignatureSize);
      length += list.SignatureSize;
    }
    if (length == head) continue;
    WriteUnaligned32(start + SIGNATURE_LIST_SIZE, static_cast<UINT32>(length));
    used += length;
  }
  *OutSize = used;
  return TRUE;
}
