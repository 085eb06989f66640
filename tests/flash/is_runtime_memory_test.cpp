// IsRuntimeMemory against the simulated platform's memory map: descriptors of
// 48 bytes (more than the structure), one per memory region, plus the
// memory-space ranges that carry EFI_MEMORY_RUNTIME.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/startup/runtime_layer.h"
#include "driver/flash/fvb_table.h"
#include "sim/firmware/memory.h"
#include "sim/firmware/platform.h"

namespace {

constexpr UINT64 PAGE = EFI_PAGE_SIZE;

class IsRuntimeMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverImage();
    // The tables, as the start-up's runtime layer keeps them.
    ASSERT_EQ(EFI_SUCCESS, InitRuntimeLayer(platform_.SystemTable()));
  }
  void TearDown() override {
    EXPECT_TRUE(platform_.Violations().empty()) << platform_.Violations().front();
    EXPECT_EQ(0u, platform_.LivePool(EfiBootServicesData).Count);
    ResetDriverImage();
  }

  // What the map says about an address, from the descriptor list: the first
  // descriptor whose half-open range holds it decides.
  std::optional<bool> MapSays(UINT64 address) {
    for (const EFI_MEMORY_DESCRIPTOR &d : platform_.Memory().Descriptors()) {
      if (address >= d.PhysicalStart && address - d.PhysicalStart < d.NumberOfPages * PAGE) {
        return (d.Attribute & EFI_MEMORY_RUNTIME) != 0;
      }
    }
    return std::nullopt;
  }

  sim::Platform platform_;
};

TEST_F(IsRuntimeMemoryTest, PoolBuffers_AnswerByTheirMemoryType) {
  void *runtime = platform_.AllocatePool(EfiRuntimeServicesData, 64);
  void *boot = platform_.AllocatePool(EfiBootServicesData, 64);
  ASSERT_NE(nullptr, runtime);
  ASSERT_NE(nullptr, boot);
  EXPECT_TRUE(IsRuntimeMemory(reinterpret_cast<uintptr_t>(runtime)));
  EXPECT_TRUE(IsRuntimeMemory(reinterpret_cast<uintptr_t>(runtime) + 63));
  EXPECT_FALSE(IsRuntimeMemory(reinterpret_cast<uintptr_t>(boot)));
  platform_.FreePool(runtime);
  platform_.FreePool(boot);
}

TEST_F(IsRuntimeMemoryTest, AddressInNoDescriptor_False) {
  ASSERT_FALSE(MapSays(0).has_value());
  EXPECT_FALSE(IsRuntimeMemory(0));
  EXPECT_FALSE(IsRuntimeMemory(~UINT64{0}));
}

// Nothing in the memory space or the simulated memory on this page.
bool PageUnclaimed(sim::Platform &platform, UINT64 page) {
  return !platform.MemorySpaceDescriptor(page).has_value() &&
         !platform.MemoryTypeOf(reinterpret_cast<void *>(static_cast<uintptr_t>(page))).has_value();
}

// A boundary where a descriptor of one kind (runtime or not) ends and the
// next descriptor, of the other kind, begins at that very address.
struct Boundary {
  UINT64 address;     // first byte of the second descriptor
  bool firstRuntime;  // kind of the descriptor that ends there
};

// Finds a boundary between descriptors of kinds (firstRuntime, !firstRuntime)
// in the map. The simulated regions usually lie back to back; where they do
// not, a one-page runtime memory-space range is put against a region that is
// not runtime memory.
std::optional<Boundary> FindOrMakeBoundary(sim::Platform &platform, bool firstRuntime) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map = platform.Memory().Descriptors();
  for (size_t i = 0; i + 1 < map.size(); ++i) {
    const bool a = (map[i].Attribute & EFI_MEMORY_RUNTIME) != 0;
    const bool b = (map[i + 1].Attribute & EFI_MEMORY_RUNTIME) != 0;
    const UINT64 end = map[i].PhysicalStart + map[i].NumberOfPages * PAGE;
    if (a == firstRuntime && b != firstRuntime && end == map[i + 1].PhysicalStart) return Boundary{end, a};
  }
  for (const EFI_MEMORY_DESCRIPTOR &d : map) {
    if ((d.Attribute & EFI_MEMORY_RUNTIME) != 0) continue;
    const UINT64 start = d.PhysicalStart;
    const UINT64 end = start + d.NumberOfPages * PAGE;
    if (firstRuntime && start >= PAGE && PageUnclaimed(platform, start - PAGE)) {
      platform.AddMemorySpace(start - PAGE, PAGE, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
      return Boundary{start, true};
    }
    if (!firstRuntime && PageUnclaimed(platform, end)) {
      platform.AddMemorySpace(end, PAGE, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
      return Boundary{end, false};
    }
  }
  return std::nullopt;
}

TEST_F(IsRuntimeMemoryTest, DescriptorEnd_AnswersFromTheNextDescriptor) {
  for (bool firstRuntime : {true, false}) {
    const std::optional<Boundary> boundary = FindOrMakeBoundary(platform_, firstRuntime);
    ASSERT_TRUE(boundary.has_value()) << "no place for a boundary, first runtime " << firstRuntime;
    ASSERT_EQ(std::optional<bool>(firstRuntime), MapSays(boundary->address - 1));
    ASSERT_EQ(std::optional<bool>(!firstRuntime), MapSays(boundary->address));

    // The last byte belongs to the first descriptor; its exclusive end is
    // the next descriptor's first byte and takes that one's answer.
    EXPECT_EQ(firstRuntime, static_cast<bool>(IsRuntimeMemory(boundary->address - 1))) << firstRuntime;
    EXPECT_EQ(!firstRuntime, static_cast<bool>(IsRuntimeMemory(boundary->address))) << firstRuntime;
  }
}

// Every boundary of every descriptor the platform reports, against the map.
TEST_F(IsRuntimeMemoryTest, EveryDescriptorBoundary_MatchesTheMap) {
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = platform_.Memory().Descriptors();
  ASSERT_FALSE(map.empty());
  for (const EFI_MEMORY_DESCRIPTOR &d : map) {
    const UINT64 end = d.PhysicalStart + d.NumberOfPages * PAGE;
    for (UINT64 address : {d.PhysicalStart, end - 1, end}) {
      EXPECT_EQ(MapSays(address).value_or(false), static_cast<bool>(IsRuntimeMemory(address)))
          << std::hex << "address 0x" << address << " type " << std::dec << d.Type;
    }
  }
}

struct MapFailure {
  const char *name;
  sim::Service service;
  uint64_t nth;
  std::optional<EFI_MEMORY_TYPE> memoryType;
};

TEST_F(IsRuntimeMemoryTest, MapUnavailable_FalseAndNothingLeftAllocated) {
  void *runtime = platform_.AllocatePool(EfiRuntimeServicesData, 64);
  ASSERT_NE(nullptr, runtime);
  const UINT64 address = reinterpret_cast<uintptr_t>(runtime);
  ASSERT_TRUE(IsRuntimeMemory(address));

  const MapFailure cases[] = {
      {"size query fails", sim::Service::GetMemoryMap, 1, std::nullopt},
      {"map buffer cannot be allocated", sim::Service::AllocatePool, 1, EfiBootServicesData},
      {"map fetch fails", sim::Service::GetMemoryMap, 2, std::nullopt},
  };
  for (const MapFailure &c : cases) {
    sim::Injection fail;
    fail.Service = c.service;
    fail.Status = EFI_DEVICE_ERROR;
    fail.Nth = c.nth;
    fail.MemoryType = c.memoryType;
    const sim::InjectionId id = platform_.Inject(fail);
    EXPECT_FALSE(IsRuntimeMemory(address)) << c.name;
    EXPECT_EQ(1u, platform_.InjectionHits(id)) << c.name;
    EXPECT_EQ(0u, platform_.LivePool(EfiBootServicesData).Count) << c.name;
    platform_.CancelInjection(id);
  }
  EXPECT_TRUE(IsRuntimeMemory(address));
  platform_.FreePool(runtime);
}

}  // namespace
