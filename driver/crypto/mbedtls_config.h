// What the driver takes of the crypto library: RSA signatures over SHA-256
// digests, checked against X.509 certificates parsed from DER. Nothing else
// is compiled in: no time (firmware has no trusted clock, so a certificate's
// dates are not checked), no PEM or Base64 (every payload is DER), no file
// system, no random source (verifying needs none), no threads.
#ifndef VARSTORE_MBEDTLS_CONFIG_H
#define VARSTORE_MBEDTLS_CONFIG_H

// Every allocation of the library goes to the driver's crypto arena
// (driver/crypto/crypto_arena.cpp), and no function of the C library is called
// by name except the few the driver provides itself.
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_PLATFORM_MEMORY
#define MBEDTLS_PLATFORM_NO_STD_FUNCTIONS
#define MBEDTLS_PLATFORM_SNPRINTF_MACRO VarstoreCryptoSnprintf

// The library marks functions whose result must be read; an empty mark keeps
// the firmware target from reaching for a header it lacks.
#define MBEDTLS_CHECK_RETURN

#define MBEDTLS_BIGNUM_C
// Limb products by the library's x86-64 multiply-accumulate, in both builds,
// so the host's tests run the code the image runs. Its 128-bit division stays
// out: the compiler would call __udivti3 for it, which the image, linking no
// runtime library, lacks; the portable division serves the few reductions a
// verification makes.
#define MBEDTLS_HAVE_ASM
#define MBEDTLS_NO_UDBL_DIVISION
#define MBEDTLS_RSA_C
#define MBEDTLS_PKCS1_V15
#define MBEDTLS_PKCS1_V21
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_OID_C
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CRT_PARSE_C
#define MBEDTLS_MD_C
#define MBEDTLS_SHA256_C

// Keys of up to 4096 bits, and nothing larger.
#define MBEDTLS_MPI_MAX_SIZE 512

#include "mbedtls/check_config.h"

// The driver's own snprintf (driver/crypto/crypto_runtime.cpp).
#ifdef __cplusplus
extern "C" {
#endif
int VarstoreCryptoSnprintf(char *Buffer, __SIZE_TYPE__ Size, const char *Format, ...);
#ifdef __cplusplus
}
#endif

#endif
