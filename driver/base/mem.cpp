#include "driver/base/mem.h"

VOID CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *d = static_cast<UINT8 *>(Destination);
  const UINT8 *s = static_cast<const UINT8 *>(Source);
  if (d == s || Length == 0) return;
  if (d < s || d >= s + Length) {
    // Eight bytes at a time, each word read before it is written: with the
    // destination below the source, a word written only covers source bytes
    // already read.
    UINTN i = 0;
    for (; Length - i >= 8; i += 8) WriteUnaligned64(d + i, ReadUnaligned64(s + i));
    for (; i < Length; ++i) d[i] = s[i];
  } else {
    // The destination starts inside the source: copy from the end so no
    // source byte is overwritten before it is read.
    for (UINTN i = Length; i > 0; --i) d[i - 1] = s[i - 1];
  }
}

VOID SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *b = static_cast<UINT8 *>(Buffer);
  const UINT64 word = 0x0101010101010101ULL * Value;
  UINTN i = 0;
  for (; Length - i >= 8; i += 8) WriteUnaligned64(b + i, word);
  for (; i < Length; ++i) b[i] = Value;
}

INTN CompareMem(const VOID *Left, const VOID *Right, UINTN Length) {
  const UINT8 *l = static_cast<const UINT8 *>(Left);
  const UINT8 *r = static_cast<const UINT8 *>(Right);
  // Equal words are passed eight bytes at a time; the first differing byte
  // is then found one by one.
  UINTN i = 0;
  for (; Length - i >= 8; i += 8) {
    if (ReadUnaligned64(l + i) != ReadUnaligned64(r + i)) break;
  }
  for (; i < Length; ++i) {
    if (l[i] != r[i]) return static_cast<INTN>(l[i]) - static_cast<INTN>(r[i]);
  }
  return 0;
}

BOOLEAN IsErased(const UINT8 *From, const UINT8 *To) {
  // Eight bytes at a time where the range allows: the free space of a large
  // store is most of its bytes.
  const UINT8 *p = From;
  while (p < To && (AsAddress(p) & 7) != 0) {
    if (*p++ != 0xFF) return FALSE;
  }
  // The words are aligned; may_alias because the bytes are read as bytes
  // everywhere else.
  typedef UINT64 __attribute__((may_alias)) Word;
  for (; To - p >= 8; p += 8) {
    if (*reinterpret_cast<const Word *>(p) != ~0ULL) return FALSE;
  }
  while (p < To) {
    if (*p++ != 0xFF) return FALSE;
  }
  return TRUE;
}
