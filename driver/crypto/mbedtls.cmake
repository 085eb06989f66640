# The crypto library (mbedTLS 2.28, Debian's source package, fetched outside the
# tree by .ci/fetch-mbedtls) built twice with the driver's own configuration
# (driver/crypto/mbedtls_config.h): as a host library linked with the driver's
# host library, and as firmware-target objects linked into varstore.efi.
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/.ci/fetch-mbedtls --dir
                OUTPUT_VARIABLE VARSTORE_MBEDTLS_DEFAULT_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
set(VARSTORE_MBEDTLS_DIR ${VARSTORE_MBEDTLS_DEFAULT_DIR} CACHE PATH "mbedTLS 2.28 source tree")
if(NOT EXISTS ${VARSTORE_MBEDTLS_DIR}/include/mbedtls/version.h)
  message(FATAL_ERROR "No mbedTLS source in ${VARSTORE_MBEDTLS_DIR}: run .ci/fetch-mbedtls "
                      "(make does it through .ci/install-deps), or pass -DVARSTORE_MBEDTLS_DIR=...")
endif()
file(STRINGS ${VARSTORE_MBEDTLS_DIR}/include/mbedtls/version.h VARSTORE_MBEDTLS_VERSION
     REGEX "^#define MBEDTLS_VERSION_STRING ")
if(NOT VARSTORE_MBEDTLS_VERSION MATCHES "\"2\\.28\\.")
  message(FATAL_ERROR "${VARSTORE_MBEDTLS_DIR} holds ${VARSTORE_MBEDTLS_VERSION}; the driver's configuration is for 2.28")
endif()

# Only what verifying an RSA signature over SHA-256 against X.509 certificates
# needs.
set(VARSTORE_MBEDTLS_MODULES
    asn1parse bignum constant_time md oid pk pk_wrap pkparse platform
    platform_util rsa rsa_internal sha256 x509 x509_crt)
set(VARSTORE_MBEDTLS_SOURCES)
foreach(module ${VARSTORE_MBEDTLS_MODULES})
  list(APPEND VARSTORE_MBEDTLS_SOURCES ${VARSTORE_MBEDTLS_DIR}/library/${module}.c)
endforeach()
set(VARSTORE_MBEDTLS_CONFIG ${CMAKE_CURRENT_SOURCE_DIR}/crypto/mbedtls_config.h)

# Its objects go into the driver's host library, which also holds the two
# hooks the library calls back (driver/crypto/crypto_runtime.cpp).
add_library(varstore_mbedtls OBJECT ${VARSTORE_MBEDTLS_SOURCES})
target_include_directories(varstore_mbedtls SYSTEM PUBLIC ${VARSTORE_MBEDTLS_DIR}/include)
target_compile_definitions(varstore_mbedtls PUBLIC "MBEDTLS_CONFIG_FILE=\"${VARSTORE_MBEDTLS_CONFIG}\"")
# The library is not ours to keep warning-free under our flags.
target_compile_options(varstore_mbedtls PRIVATE -w)

# The library's objects are compiled for the GNU flavour of the firmware's
# target (same COFF objects, same Microsoft x64 calling convention as the
# driver's own): for the MSVC flavour clang defines _MSC_VER and not __GNUC__,
# and the library then multiplies its 64-bit limbs in 32-bit halves, which made
# the signature check in varstore.efi take 2.4 times the instructions of the
# host build. The GNU flavour takes the library's x86-64 multiply-accumulate
# (MBEDTLS_HAVE_ASM in mbedtls_config.h). That flavour also says the objects
# link with MinGW's C runtime, for whose vsnprintf the library would then
# compile a wrapper calling it; the image links no C runtime, so it is not
# said.
set(VARSTORE_MBEDTLS_FIRMWARE_FLAGS
    --target=x86_64-unknown-windows-gnu -U__MINGW32__ -U__MINGW64__
    -ffreestanding -mno-red-zone -nostdlibinc -fno-stack-protector -O2 -w
    -ffunction-sections -fdata-sections
    -I${CMAKE_CURRENT_SOURCE_DIR}/crypto/libc -I${VARSTORE_MBEDTLS_DIR}/include
    "-DMBEDTLS_CONFIG_FILE=\"${VARSTORE_MBEDTLS_CONFIG}\"")
find_program(VARSTORE_CLANG NAMES clang clang-14 REQUIRED)
set(VARSTORE_MBEDTLS_FIRMWARE_OBJECTS)
foreach(src ${VARSTORE_MBEDTLS_SOURCES})
  get_filename_component(module ${src} NAME_WE)
  set(obj ${CMAKE_BINARY_DIR}/firmware/mbedtls/${module}.obj)
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/firmware/mbedtls
    COMMAND ${VARSTORE_CLANG} ${VARSTORE_MBEDTLS_FIRMWARE_FLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${src}
    DEPFILE ${obj}.d
    COMMENT "Firmware target: mbedtls/${module}"
    VERBATIM)
  list(APPEND VARSTORE_MBEDTLS_FIRMWARE_OBJECTS ${obj})
endforeach()
