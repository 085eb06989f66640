#include "sim/firmware/token_space.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
constexpr size_t kReservedBytes = size_t{16} << 20;  // one million values
}

TokenSpace::TokenSpace() {
  void* p = mmap(nullptr, kReservedBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "sim: cannot reserve the handle range\n");
    std::abort();
  }
  base_ = static_cast<uint8_t*>(p);
  size_ = kReservedBytes;
}

TokenSpace::~TokenSpace() { munmap(base_, size_); }

void* TokenSpace::Next() {
  if (next_ >= size_) {
    std::fprintf(stderr, "sim: out of handle values\n");
    std::abort();
  }
  void* value = base_ + next_;
  next_ += kStride;
  return value;
}

}  // namespace sim
