// Opaque values the platform hands out as EFI_HANDLE, EFI_EVENT and
// registration keys. They are addresses inside a reserved range that is never
// readable or writable, so a caller that dereferences one (as if a handle were
// a structure it may look into) faults at once, and each value is unique for
// the platform's life, so a stale handle is never mistaken for a new one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class TokenSpace {
 public:
  TokenSpace();
  ~TokenSpace();
  TokenSpace(const TokenSpace&) = delete;
  TokenSpace& operator=(const TokenSpace&) = delete;

  // A new value, never handed out before.
  void* Next();

 private:
  static constexpr size_t kStride = 16;
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  size_t next_ = kStride;  // the first value is base + 16, never the range's start
};

}  // namespace sim
