// What the crypto library asks of a C library, in the firmware image, which
// links none. The host build takes the string functions from its C library;
// its snprintf is the driver's own in both builds.
#include <stdarg.h>
#include <stddef.h>

#include "driver/crypto/mbedtls_config.h"

extern "C" {

// The library formats text only to describe certificates and errors, which
// the driver never asks for; it refuses, as a snprintf refuses a buffer too
// small, so nothing half-written is ever taken for an answer.
int VarstoreCryptoSnprintf(char *Buffer, size_t Size, const char *Format, ...) {
  (void)Format;
  if (Buffer != NULL && Size > 0) Buffer[0] = '\0';
  return -1;
}

#if defined(_WIN32)
size_t strlen(const char *Text) {
  size_t length = 0;
  while (Text[length] != '\0') length++;
  return length;
}

int strcmp(const char *Left, const char *Right) {
  while (*Left != '\0' && *Left == *Right) {
    Left++;
    Right++;
  }
  return static_cast<int>(static_cast<unsigned char>(*Left)) - static_cast<int>(static_cast<unsigned char>(*Right));
}

char *strchr(const char *Text, int Char) {
  for (;; Text++) {
    if (*Text == static_cast<char>(Char)) return const_cast<char *>(Text);
    if (*Text == '\0') return NULL;
  }
}
#endif
}
