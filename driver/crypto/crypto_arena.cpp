#include "driver/crypto/crypto_arena.h"

#include "mbedtls/platform.h"

#include "driver/base/mem.h"

namespace {

// Each block is behind a header that says how long it is, where the block
// below it starts and whether it was given back.
struct BLOCK_HEADER {
  UINT64 Length;
  UINT64 Below;  // offset of the header below; the bottom block's is its own
  UINT64 Freed;
  UINT64 Reserved;
};
static_assert(sizeof(BLOCK_HEADER) == 32, "a block's data starts 16-byte aligned");

constexpr UINTN ALIGNMENT = 16;
constexpr UINTN NO_BLOCK = ~static_cast<UINTN>(0);

struct ARENA {
  UINT8 *Base;
  UINTN Size;
  UINTN Top;      // the first byte above the blocks in use
  UINTN Topmost;  // the header of the topmost block, or NO_BLOCK
  CRYPTO_ARENA_USE Use;
};
ARENA gArena;

BLOCK_HEADER *HeaderAt(UINTN Offset) { return reinterpret_cast<BLOCK_HEADER *>(gArena.Base + Offset); }

void *ArenaCalloc(size_t Count, size_t Size) {
  if (gArena.Base == NULL) return NULL;
  if (Count != 0 && Size > (~static_cast<UINTN>(0) - ALIGNMENT) / Count) {
    gArena.Use.Refused = TRUE;
    return NULL;
  }
  UINTN length = (Count * Size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
  UINTN room = gArena.Size - gArena.Top;
  if (room < sizeof(BLOCK_HEADER) || room - sizeof(BLOCK_HEADER) < length) {
    gArena.Use.Refused = TRUE;
    return NULL;
  }
  BLOCK_HEADER *header = HeaderAt(gArena.Top);
  header->Length = length;
  header->Below = gArena.Topmost == NO_BLOCK ? gArena.Top : gArena.Topmost;
  header->Freed = 0;
  gArena.Topmost = gArena.Top;
  gArena.Top += sizeof(BLOCK_HEADER) + length;
  if (gArena.Top > gArena.Use.HighWater) gArena.Use.HighWater = gArena.Top;
  UINT8 *data = reinterpret_cast<UINT8 *>(header + 1);
  SetMem(data, length, 0);
  return data;
}

void ArenaFree(void *Block) {
  if (Block == NULL || gArena.Base == NULL) return;
  UINT8 *data = static_cast<UINT8 *>(Block);
  // The library gives back only what it was given; a pointer outside the
  // blocks in use is not a block of ours and is left alone.
  if (data < gArena.Base + sizeof(BLOCK_HEADER) || data > gArena.Base + gArena.Top) return;
  reinterpret_cast<BLOCK_HEADER *>(data)[-1].Freed = 1;
  while (gArena.Topmost != NO_BLOCK && HeaderAt(gArena.Topmost)->Freed != 0) {
    UINTN below = HeaderAt(gArena.Topmost)->Below;
    gArena.Top = gArena.Topmost;
    gArena.Topmost = below == gArena.Topmost ? NO_BLOCK : below;
  }
}

}  // namespace

VOID BeginCryptoArena(VOID *Arena, UINTN ArenaSize) {
  UINTN skew = reinterpret_cast<UINTN>(Arena) & (ALIGNMENT - 1);
  UINTN start = skew == 0 ? 0 : ALIGNMENT - skew;
  gArena = ARENA{};
  gArena.Topmost = NO_BLOCK;
  if (Arena != NULL && ArenaSize > start) {
    gArena.Base = static_cast<UINT8 *>(Arena) + start;
    gArena.Size = ArenaSize - start;
  }
  // Set at every call: the hooks are addresses, and the driver's change to
  // virtual addresses moves them.
  mbedtls_platform_set_calloc_free(ArenaCalloc, ArenaFree);
}

CRYPTO_ARENA_USE EndCryptoArena() {
  CRYPTO_ARENA_USE use = gArena.Use;
  if (gArena.Base != NULL) SetMem(gArena.Base, use.HighWater, 0);
  gArena = ARENA{};
  gArena.Topmost = NO_BLOCK;
  return use;
}
