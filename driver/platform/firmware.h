// Everything the driver knows of the firmware it runs on, in one include.
#pragma once

#include "driver/platform/efi_types.h"
#include "driver/platform/authenticated_variables.h"
#include "driver/platform/efi_tables.h"
#include "driver/platform/pi_dxe.h"
#include "driver/platform/pi_firmware_volume.h"
#include "driver/platform/protocols.h"

// The flash window: the memory-mapped range whose first byte the FlashMirror's
// first byte copies. The sanitizer build of the host moves the window below the
// address sanitizer's shadow memory, where 0xFFC80000 cannot be mapped; the
// firmware image always uses the platform's address.
#ifndef VARSTORE_FLASH_WINDOW_BASE
#define VARSTORE_FLASH_WINDOW_BASE 0xFFC80000ULL
#endif
inline constexpr UINT64 FLASH_WINDOW_BASE = VARSTORE_FLASH_WINDOW_BASE;
