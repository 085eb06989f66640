#include "sim/firmware/runtime_thunks.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/firmware/memory.h"
#include "sim/firmware/platform.h"

namespace sim {
namespace {

constexpr uint64_t kPage = EFI_PAGE_SIZE;
// One stub every 16 bytes; the first 16 bytes of a page are padding, so no
// stub begins a page and whatever looks at the bytes just before a function
// (some sanitizers do) reads stub code, not the page before.
constexpr uint64_t kStubSize = 16;
constexpr uint64_t kFirstStub = 16;
constexpr uint8_t kInt3 = 0xCC;

void WriteStub(uint8_t* at, void* host_function) {
  const auto target = reinterpret_cast<uint64_t>(host_function);
  std::memset(at, kInt3, kStubSize);
  at[0] = 0x48;  // movabs rax, imm64
  at[1] = 0xB8;
  std::memcpy(at + 2, &target, sizeof target);
  at[10] = 0xFF;  // jmp rax
  at[11] = 0xE0;
}

}  // namespace

void* RuntimeThunks::EntryFor(void* host_function) {
  MemoryManager& memory = platform_.Memory();
  auto known = entries_.find(host_function);
  if (known != entries_.end()) return memory.Pointer(EfiRuntimeServicesCode, known->second);

  if (next_ == 0 || next_ + kStubSize > page_ + kPage) {
    EFI_PHYSICAL_ADDRESS address = 0;
    if (EFI_ERROR(memory.AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 1, Owner::kFirmware, &address))) {
      std::fprintf(stderr, "sim: no runtime code memory left for the runtime entry points\n");
      std::abort();
    }
    auto* page = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
    std::memset(page, kInt3, kPage);
    page_ = memory.OffsetOf(EfiRuntimeServicesCode, page);
    next_ = page_ + kFirstStub;
  }
  auto* page = static_cast<uint8_t*>(memory.Pointer(EfiRuntimeServicesCode, page_));
  // Written while the page is writable, then executable and never writable
  // again until the next stub: a stray store into runtime code faults.
  memory.SetProtection(page, kPage, PROT_READ | PROT_WRITE);
  WriteStub(static_cast<uint8_t*>(memory.Pointer(EfiRuntimeServicesCode, next_)), host_function);
  if (!memory.SetProtection(page, kPage, PROT_READ | PROT_EXEC)) {
    std::fprintf(stderr, "sim: cannot make the runtime entry points executable\n");
    std::abort();
  }
  entries_[host_function] = next_;
  next_ += kStubSize;
  return memory.Pointer(EfiRuntimeServicesCode, entries_[host_function]);
}

void* RuntimeThunks::HostFunctionOf(const void* entry) const {
  const MemoryManager& memory = platform_.Memory();
  if (memory.TypeOf(entry) != EfiRuntimeServicesCode) return nullptr;
  const uint64_t offset = memory.OffsetOf(EfiRuntimeServicesCode, entry);
  for (const auto& [host, at] : entries_)
    if (at == offset) return host;
  return nullptr;
}

void* RuntimeEntryOf(void* host_function) {
  Platform* platform = Platform::Current();
  if (platform == nullptr || host_function == nullptr) return host_function;
  return platform->Thunks().EntryFor(host_function);
}

}  // namespace sim
