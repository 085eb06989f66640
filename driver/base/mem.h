// Byte helpers. Store bytes lie at any address, so every multi-byte field of a
// store, a HOB or a flash header is read and written through these, never
// through a cast that assumes alignment.
#pragma once

#include "driver/platform/firmware.h"

// Overlap-safe copy.
VOID CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
VOID SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
// Zero exactly when the two ranges hold the same bytes; only tested for zero.
INTN CompareMem(const VOID *Left, const VOID *Right, UINTN Length);

// Little-endian fields read as one unaligned load each (the driver runs on
// x86-64 only). Built from single bytes, a field is one value to the compiler
// only until it keeps some of the bytes apart: a test of one bit of
// Attributes then left the other three bytes to be read, kept and shifted
// together again on the way of every GetVariable.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "store fields are little-endian");

inline UINT16 ReadUnaligned16(const VOID *Address) {
  UINT16 value;
  __builtin_memcpy(&value, Address, sizeof(value));
  return value;
}

inline UINT32 ReadUnaligned32(const VOID *Address) {
  UINT32 value;
  __builtin_memcpy(&value, Address, sizeof(value));
  return value;
}

inline UINT64 ReadUnaligned64(const VOID *Address) {
  UINT64 value;
  __builtin_memcpy(&value, Address, sizeof(value));
  return value;
}

inline VOID WriteUnaligned16(VOID *Address, UINT16 Value) {
  UINT8 *p = static_cast<UINT8 *>(Address);
  p[0] = static_cast<UINT8>(Value);
  p[1] = static_cast<UINT8>(Value >> 8);
}

inline VOID WriteUnaligned32(VOID *Address, UINT32 Value) {
  UINT8 *p = static_cast<UINT8 *>(Address);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UINT8>(Value >> (8 * i));
}

inline VOID WriteUnaligned64(VOID *Address, UINT64 Value) {
  UINT8 *p = static_cast<UINT8 *>(Address);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<UINT8>(Value >> (8 * i));
}

// GUIDs are compared as two 64-bit words, wherever they lie.
[[gnu::always_inline]] inline BOOLEAN GuidEquals(const VOID *Left, const VOID *Right) {
  const UINT8 *l = static_cast<const UINT8 *>(Left);
  const UINT8 *r = static_cast<const UINT8 *>(Right);
  return ReadUnaligned64(l) == ReadUnaligned64(r) && ReadUnaligned64(l + 8) == ReadUnaligned64(r + 8) ? TRUE : FALSE;
}

inline UINT64 Smaller(UINT64 Left, UINT64 Right) { return Left < Right ? Left : Right; }

// TRUE when every byte of [From, To) reads 0xFF, as erased flash does (an
// empty range included).
BOOLEAN IsErased(const UINT8 *From, const UINT8 *To);

inline const UINT8 *AsBytes(UINT64 Address) { return reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Address)); }
inline UINT64 AsAddress(const VOID *Pointer) { return static_cast<UINT64>(reinterpret_cast<UINTN>(Pointer)); }
