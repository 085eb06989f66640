// Marks simulated memory the caller may not touch, when the build runs under
// AddressSanitizer; without it the markers vanish and poison bytes and red-zone
// checks do the work.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif
#if !defined(SIM_ASAN) && defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#endif
#ifndef SIM_ASAN
#define SIM_ASAN 0
#endif

#if SIM_ASAN
#include <sanitizer/asan_interface.h>
#define SIM_POISON(address, size) ASAN_POISON_MEMORY_REGION((address), (size))
#define SIM_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION((address), (size))
#else
#define SIM_POISON(address, size) ((void)(address), (void)(size))
#define SIM_UNPOISON(address, size) ((void)(address), (void)(size))
#endif
