#include "driver/base/mem.h"

VOID CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *d = static_cast<UINT8 *>(Destination);
  const UINT8 *s = static_cast<const UINT8 *>(Source);
  if (d == s || Length == 0) return;
  if (d < s || d >= s + Length) {
    for (UINTN i = 0; i < Length; ++i) d[i] = s[i];
  } else {
    // The destination starts inside the source: copy from the end so no
    // source byte is overwritten before it is read.
    for (UINTN i = Length; i > 0; --i) d[i - 1] = s[i - 1];
  }
}

VOID SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *b = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < Length; ++i) b[i] = Value;
}

INTN CompareMem(const VOID *Left, const VOID *Right, UINTN Length) {
  const UINT8 *l = static_cast<const UINT8 *>(Left);
  const UINT8 *r = static_cast<const UINT8 *>(Right);
  for (UINTN i = 0; i < Length; ++i) {
    if (l[i] != r[i]) return static_cast<INTN>(l[i]) - static_cast<INTN>(r[i]);
  }
  return 0;
}
