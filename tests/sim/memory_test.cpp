// Pool, pages, the memory map and the memory checks, through the boot
// services table.
#include <cstring>
#include <string>
#include <vector>

#include "sim/firmware/memory.h"
#include "sim/base/sanitizer.h"
#include "tests/sim/sim_fixture.h"

namespace sim_test {
namespace {

using sim::Injection;
using sim::Service;

// Exercises the simulated boot services' pool, page and memory-map calls through bs_ and checks
// both the returned status and the violation that a misuse leaves behind. Allocate makes the
// buffers, ReadMap turns the raw map into a vector, and Containing finds the descriptor that
// covers an address. A test that misuses a call on purpose follows it with TakeViolation and words
// expected in the report. Further tests inject allocation failures and compare the live-pool
// figures with what the test still holds.
class MemoryTest : public SimTest {
 protected:
  // Uses EXPECT because googletest's fatal ASSERT cannot be used in a function that returns a
  // value. A failed allocation is therefore recorded, the test goes on, and p comes back as null
  // if the call left it alone.
  VOID* Allocate(EFI_MEMORY_TYPE type, UINTN size) {
    VOID* p = nullptr;
    EXPECT_EQ(EFI_SUCCESS, bs_->AllocatePool(type, size, &p));
    return p;
  }
  // The map as a caller reads it: probe for the size, allocate with slack,
  // read, step by DescriptorSize.
  std::vector<EFI_MEMORY_DESCRIPTOR> ReadMap(UINTN* descriptor_size = nullptr) {
    // One byte is smaller than any descriptor, so the first call has to answer
    // EFI_BUFFER_TOO_SMALL and put the size it needs into size.
    UINTN size = 1, key = 0, dsize = 0;
    UINT32 version = 0;
    UINT8 scratch[1];
    EXPECT_EQ(EFI_BUFFER_TOO_SMALL,
              bs_->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(scratch), &key, &dsize, &version));
    // Allocating the buffer for the map can itself change the map, so the size reported by the
    // probe may no longer be enough. The slack absorbs that growth.
    size += 4096;
    auto* map = static_cast<UINT8*>(Allocate(EfiBootServicesData, size));
    EXPECT_EQ(EFI_SUCCESS,
              bs_->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map), &key, &dsize, &version));
    EXPECT_EQ(1u, version);
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    // The second call has set size to the bytes really written. With a dsize of 48 and a size of
    // 96, offsets 0 and 48 are read and 96 ends the loop.
    for (UINTN at = 0; at + dsize <= size; at += dsize) {
      EFI_MEMORY_DESCRIPTOR d;
      // Copies just the fields the struct declares; whatever else the larger stride holds is
      // skipped by the loop step.
      std::memcpy(&d, map + at, sizeof d);
      out.push_back(d);
    }
    // The descriptors in out are copies, so the raw buffer can go. They describe memory as it was
    // while this buffer was still allocated.
    bs_->FreePool(map);
    if (descriptor_size) *descriptor_size = dsize;
    return out;
  }
  // The result points into the caller's vector and is valid only as long as that vector; with a
  // temporary map, compare it with null and nothing more. Checking the start first keeps the
  // unsigned subtraction from wrapping. One page at 0x1000 contains 0x1FFF but not 0x2000.
  static const EFI_MEMORY_DESCRIPTOR* Containing(const std::vector<EFI_MEMORY_DESCRIPTOR>& map, UINT64 address) {
    for (const EFI_MEMORY_DESCRIPTOR& d : map)
      if (address >= d.PhysicalStart && address - d.PhysicalStart < d.NumberOfPages * EFI_PAGE_SIZE) return &d;
    return nullptr;
  }
};

TEST_F(MemoryTest, GetMemoryMap_EveryPoolTypeIsMappedWithRuntimeOnlyOnRuntimeTypes) {
  UINTN descriptor_size = 0;
  struct Case {
    EFI_MEMORY_TYPE type;
    bool runtime;
  };
  std::vector<std::pair<Case, UINT64>> buffers;
  for (Case c : {Case{EfiBootServicesData, false}, Case{EfiBootServicesCode, false}, Case{EfiRuntimeServicesData, true},
                 Case{EfiRuntimeServicesCode, true}, Case{EfiLoaderData, false}})
    buffers.push_back({c, reinterpret_cast<UINT64>(Allocate(c.type, 100))});
  // Taken while the five buffers are still live, because each of them is looked up in this one
  // snapshot. Freeing them inside the loop does not alter the copy.
  std::vector<EFI_MEMORY_DESCRIPTOR> map = ReadMap(&descriptor_size);
  EXPECT_GT(descriptor_size, sizeof(EFI_MEMORY_DESCRIPTOR));  // a caller stepping by sizeof is caught
  for (const auto& [c, address] : buffers) {
    SCOPED_TRACE(c.type);
    const EFI_MEMORY_DESCRIPTOR* d = Containing(map, address);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(c.type, d->Type);
    EXPECT_EQ(c.runtime, (d->Attribute & EFI_MEMORY_RUNTIME) != 0);
    bs_->FreePool(reinterpret_cast<VOID*>(address));
  }
  // The map's ranges do not overlap, and the key changes with each allocation.
  for (size_t i = 1; i < map.size(); ++i)
    EXPECT_LE(map[i - 1].PhysicalStart + map[i - 1].NumberOfPages * EFI_PAGE_SIZE, map[i].PhysicalStart);
  // The allocation and free that follow leave the pool as it was, yet the key must still differ:
  // it tracks changes, not contents.
  UINTN key = platform_.MapKey();
  bs_->FreePool(Allocate(EfiBootServicesData, 1));
  EXPECT_NE(key, platform_.MapKey());
}

TEST_F(MemoryTest, GetMemoryMap_MemorySpaceRange_AppearsOnceItIsMadeRuntime) {
  const EFI_PHYSICAL_ADDRESS window = 0x3FC00000;  // nothing is mapped there; the map only describes it
  platform_.AddMemorySpace(window, 0x40000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC);
  // The range is known to the memory space but has no runtime attribute yet, so the map must leave
  // it out.
  EXPECT_EQ(nullptr, Containing(ReadMap(), window));
  EFI_DXE_SERVICES* ds = platform_.DxeServices();
  // Marks 0x2000 bytes, two pages, in the middle of the 0x40000 range. The map must then show a
  // descriptor for exactly this piece, which is why window + 0x12000, the first byte after it, is
  // still not found.
  ASSERT_EQ(EFI_SUCCESS, ds->SetMemorySpaceAttributes(window + 0x10000, 0x2000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME));
  std::vector<EFI_MEMORY_DESCRIPTOR> map = ReadMap();
  const EFI_MEMORY_DESCRIPTOR* d = Containing(map, window + 0x10000);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(EfiMemoryMappedIO, d->Type);
  EXPECT_EQ(window + 0x10000, d->PhysicalStart);
  EXPECT_EQ(2u, d->NumberOfPages);
  EXPECT_EQ(EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, d->Attribute);
  EXPECT_EQ(nullptr, Containing(map, window + 0x12000));  // the rest is still not runtime
}

TEST_F(MemoryTest, AllocatePool_InjectedFailure_FailsTheChosenCallsOnly) {
  struct Case {
    const char* name;
    Injection injection;
    std::vector<bool> fails;  // per call from arming
  };
  const std::vector<Case> cases = {
      {"second", Injection::Fail(Service::AllocatePool).OnCall(2), {false, true, false, false}},
      {"from the second", Injection::Fail(Service::AllocatePool).OnCall(2).AndAfter(), {false, true, true, true}},
      {"first", Injection::Fail(Service::AllocatePool), {true, false, false, false}},
      // Only runtime allocations count: calls 1 and 3 are boot-services ones.
      {"second runtime",
       Injection::Fail(Service::AllocatePool).OnCall(2).ForMemoryType(EfiRuntimeServicesData),
       {false, false, false, true}},
  };
  // Shared by the cases: calls 1 and 3 are boot-services data, 2 and 4 runtime data. The second
  // runtime allocation is therefore call 4, the one failure expected in the last case. A case may
  // list at most four results, since fails.size() drives the index into this array.
  const EFI_MEMORY_TYPE types[] = {EfiBootServicesData, EfiRuntimeServicesData, EfiBootServicesData,
                                   EfiRuntimeServicesData};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::InjectionId id = platform_.Inject(c.injection);
    for (size_t i = 0; i < c.fails.size(); ++i) {
      VOID* p = nullptr;
      EFI_STATUS status = bs_->AllocatePool(types[i], 16, &p);
      EXPECT_EQ(c.fails[i] ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS, status) << "call " << i + 1;
      // A failed call gave no buffer to release. Successful ones are freed at once so that the
      // live count after the loop can be zero.
      if (!EFI_ERROR(status)) bs_->FreePool(p);
    }
    // Without this the open-ended "from the second" injection would go on failing calls in the
    // cases after it.
    platform_.CancelInjection(id);
  }
  EXPECT_EQ(0u, platform_.LivePool(EfiBootServicesData).Count);
}

TEST_F(MemoryTest, LivePool_CountsCallerBuffersLeftUnreleased) {
  VOID* kept = Allocate(EfiBootServicesData, 100);
  VOID* freed = Allocate(EfiBootServicesData, 50);
  VOID* runtime = Allocate(EfiRuntimeServicesData, 70);
  // Allocated through the platform and not through bs_, so it must stay out of the caller figures:
  // 100 bytes are expected below, not 130.
  void* device = platform_.AllocatePool(EfiBootServicesData, 30);  // the simulation's own
  bs_->FreePool(freed);
  sim::PoolUsage usage = platform_.LivePool(EfiBootServicesData);
  EXPECT_EQ(1u, usage.Count);
  EXPECT_EQ(100u, usage.Bytes);
  EXPECT_EQ(1u, platform_.LivePool(EfiRuntimeServicesData).Count);
  std::vector<sim::AllocationInfo> live = platform_.LiveAllocations(EfiBootServicesData);
  ASSERT_EQ(1u, live.size());
  EXPECT_EQ(reinterpret_cast<UINT64>(kept), live[0].Address);
  bs_->FreePool(kept);
  bs_->FreePool(runtime);
  platform_.FreePool(device);
  EXPECT_EQ(0u, platform_.LivePool(EfiBootServicesData).Count);
}

TEST_F(MemoryTest, FreePool_NotALiveBuffer_InvalidParameterAndViolation) {
  auto* buffer = static_cast<UINT8*>(Allocate(EfiBootServicesData, 64));
  auto* freed = Allocate(EfiBootServicesData, 64);
  bs_->FreePool(freed);
  int on_stack = 0;
  // A live block that the firmware allocated for itself, so a caller may not free it although the
  // address is genuine.
  VOID* firmware_owned = st_->ConfigurationTable;
  struct Case {
    VOID* pointer;
    const char* words;
  };
  // Each pointer is wrong in a different way and needs its own wording in the report, while the
  // status is the same for all five.
  for (Case c :
       {Case{freed, "double free"}, Case{buffer + 8, "points 8 bytes into a buffer of 64"},
        Case{&on_stack, "foreign pointer"}, Case{nullptr, "FreePool(NULL)"}, Case{firmware_owned, "firmware's own"}}) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(EFI_INVALID_PARAMETER, bs_->FreePool(c.pointer));
    TakeViolation(c.words);
  }
  // Succeeds only if the rejected buffer + 8 call above left the buffer itself live.
  EXPECT_EQ(EFI_SUCCESS, bs_->FreePool(buffer));
}

TEST_F(MemoryTest, Pool_FreshAndFreedContents_ArePatternsNotZero) {
  auto* p = static_cast<UINT8*>(Allocate(EfiBootServicesData, 32));
  EXPECT_EQ(0, reinterpret_cast<uintptr_t>(p) % 8);
  EXPECT_NE(0, reinterpret_cast<uintptr_t>(p) % 16);  // 8-byte alignment is all that is promised
  for (int i = 0; i < 32; ++i) EXPECT_EQ(sim::kFreshPoolByte, p[i]);
  // Clears the fresh pattern first, so the pattern checked after the free must have been written
  // by FreePool.
  std::memset(p, 0, 32);
  bs_->FreePool(p);
  if (SIM_ASAN) return;  // reading freed memory is itself reported under the sanitizer
  for (int i = 0; i < 32; ++i) EXPECT_EQ(sim::kFreedPoolByte, p[i]);
}

TEST_F(MemoryTest, PoolOverrun_IsReported) {
  auto* p = static_cast<UINT8*>(Allocate(EfiRuntimeServicesData, 13));
#if SIM_ASAN
  // A death test runs its statement in a child process, so the bad writes never reach this process
  // and p can be freed normally afterwards.
  EXPECT_DEATH(p[13] = 0, "use-after-poison");
  EXPECT_DEATH(p[-1] = 0, "use-after-poison");
  bs_->FreePool(p);
#else
  p[13] = 0;  // one byte past the end: found by the sweep, before the buffer is ever freed
  TakeViolation("written outside its bounds");
  bs_->FreePool(p);  // reported once only
  auto* q = static_cast<UINT8*>(Allocate(EfiBootServicesData, 8));
  // The byte just before the buffer. Here the damage is looked for after FreePool, where the case
  // above found it while the buffer was live.
  q[-1] = 0;
  bs_->FreePool(q);
  TakeViolation("written outside its bounds");
#endif
}

TEST_F(MemoryTest, Pages_AllocateAndFree) {
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(EFI_SUCCESS, bs_->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &address));
  EXPECT_EQ(0u, address % EFI_PAGE_SIZE);
  EXPECT_EQ(EfiRuntimeServicesData, platform_.MemoryTypeOf(reinterpret_cast<VOID*>(address)));
  // Touches all three pages, 12288 bytes, to show that the whole range is backed by writable
  // memory.
  std::memset(reinterpret_cast<VOID*>(address), 0, 3 * EFI_PAGE_SIZE);
  // A wrong page count must release nothing, not even the two pages named. The later call with 3
  // succeeds because the allocation is still whole.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs_->FreePages(address, 2));
  TakeViolation("allocated with 3");
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs_->FreePool(reinterpret_cast<VOID*>(address)));
  TakeViolation("page allocation");
  EXPECT_EQ(EFI_SUCCESS, bs_->FreePages(address, 3));
  // The same call a second time: once the range is gone the answer is EFI_NOT_FOUND, unlike the
  // EFI_INVALID_PARAMETER given for a live range with a wrong count.
  EXPECT_EQ(EFI_NOT_FOUND, bs_->FreePages(address, 3));
  TakeViolation("not a live page allocation");
}

TEST_F(MemoryTest, AllocatePool_TypeWithoutPool_InvalidParameterAndViolation) {
  VOID* p = nullptr;
  // EfiConventionalMemory marks free memory in the map, so it cannot be the type of a pool buffer.
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs_->AllocatePool(EfiConventionalMemory, 8, &p));
  TakeViolation("not a pool memory type");
}

}  // namespace
}  // namespace sim_test
