// The few string functions the crypto library calls; the driver provides them
// (driver/crypto/libc_shim.cpp for the firmware target).
#pragma once
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *memcpy(void *Dest, const void *Src, size_t Count);
void *memmove(void *Dest, const void *Src, size_t Count);
void *memset(void *Dest, int Value, size_t Count);
int memcmp(const void *A, const void *B, size_t Count);
size_t strlen(const char *Text);
int strcmp(const char *A, const char *B);
int strncmp(const char *A, const char *B, size_t Count);
char *strchr(const char *Text, int Char);
char *strstr(const char *Text, const char *Part);
#ifdef __cplusplus
}
#endif
