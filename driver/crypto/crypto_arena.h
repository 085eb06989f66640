// The only memory the crypto library gets: an arena the caller reserves once
// (in runtime memory, since a runtime call may not allocate), laid under the
// library for one call at a time and cleared behind it.
//
// Blocks are taken from the top of what is in use and given back when they
// are the topmost (blocks given back beneath it wait until the ones above go
// too): the library frees in about the order it allocated, so this keeps the
// arena small without the bookkeeping of a general heap, and every call
// starts from an empty arena whatever the one before it left.
#pragma once

#include "driver/platform/efi_types.h"

struct CRYPTO_ARENA_USE {
  UINTN HighWater;  // the most of the arena in use at once, headers included
  BOOLEAN Refused;  // some request found no room
};

// Lays the library's allocation over Arena (ArenaSize bytes) until
// EndCryptoArena, which clears every byte the call used and says how much
// that was.
VOID BeginCryptoArena(VOID *Arena, UINTN ArenaSize);
CRYPTO_ARENA_USE EndCryptoArena();
