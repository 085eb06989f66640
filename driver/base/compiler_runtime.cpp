// The firmware image links no C library, yet the compiler may emit calls to
// these four for block copies and fills; the image provides them itself. The
// host build takes them from its C library.
#include "driver/base/mem.h"

#if defined(_WIN32)
extern "C" {
void *memcpy(void *Destination, const void *Source, size_t Length) {
  CopyMem(Destination, Source, Length);
  return Destination;
}
void *memmove(void *Destination, const void *Source, size_t Length) {
  CopyMem(Destination, Source, Length);
  return Destination;
}
void *memset(void *Buffer, int Value, size_t Length) {
  SetMem(Buffer, Length, static_cast<UINT8>(Value));
  return Buffer;
}
int memcmp(const void *Left, const void *Right, size_t Length) {
  return static_cast<int>(CompareMem(Left, Right, Length));
}
}
#endif
