// SetVirtualAddressMap: when it is refused, and what the accepted switch does
// to runtime memory (it moves, the old addresses fault) and to the platform
// (its bookkeeping and tables follow, the next boot starts physical again).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/firmware/crc32.h"
#include "sim/firmware/memory.h"
#include "sim/base/sanitizer.h"
#include "sim/firmware/virtual_address_switch.h"
#include "tests/sim/virtual_fixture.h"

namespace simvirtual {
namespace {

class SetVirtualAddressMapTest : public VirtualSwitchTest {
 protected:
  // Counts the virtual-address-change notifications.
  void CountNotifications() {
    OnVirtualAddressChange([this] { ++notifications; });
  }
  int notifications = 0;
};

size_t IndexOf(const std::vector<EFI_MEMORY_DESCRIPTOR>& map, EFI_MEMORY_TYPE type) {
  for (size_t i = 0; i < map.size(); ++i)
    if (map[i].Type == type) return i;
  ADD_FAILURE() << "no descriptor of type " << type;
  return 0;
}

TEST_F(SetVirtualAddressMapTest, BeforeExitBootServices_IsRefusedAndChangesNothing) {
  CountNotifications();
  auto* pool = static_cast<UINT8*>(platform->AllocatePool(EfiRuntimeServicesData, 8));
  pool[0] = 0x11;
  EXPECT_EQ(platform->SetVirtualAddressMap(), EFI_UNSUPPORTED);
  TakeViolation("before ExitBootServices");
  EXPECT_EQ(notifications, 0);
  EXPECT_FALSE(platform->VirtualAddressMapSet());
  EXPECT_EQ(platform->VirtualAddressOf(pool), pool);
  EXPECT_EQ(Peek(Address(pool)), 0x11);
  EXPECT_EQ(platform->RuntimeServices(), rt);
}

TEST_F(SetVirtualAddressMapTest, SecondCall_IsRefused) {
  CountNotifications();
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);
  EXPECT_EQ(notifications, 1);
  EXPECT_TRUE(platform->VirtualAddressMapSet());
  // Through the table at its new address: the slot itself was converted.
  EFI_RUNTIME_SERVICES* now = platform->RuntimeServices();
  ASSERT_EQ(platform->MemoryTypeOf(reinterpret_cast<VOID*>(now->SetVirtualAddressMap)), EfiRuntimeServicesCode);
  EXPECT_EQ(now->SetVirtualAddressMap(0, 48, 1, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(now)), EFI_UNSUPPORTED);
  TakeViolation("a second time");
  EXPECT_EQ(notifications, 1);
}

TEST_F(SetVirtualAddressMapTest, SecondCallFromInsideTheNotification_IsRefused) {
  EFI_STATUS inner = EFI_ABORTED;
  OnVirtualAddressChange([&] { inner = rt->SetVirtualAddressMap(0, 48, 1, nullptr); });
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);
  EXPECT_EQ(inner, EFI_UNSUPPORTED);
  TakeViolation("a second time");
}

// Bad maps: each refused with its status and a violation, nothing signalled,
// nothing moved; the proper map is accepted afterwards.
TEST_F(SetVirtualAddressMapTest, BadMap_IsRefusedWithoutEffect) {
  CountNotifications();
  auto* pool = static_cast<UINT8*>(platform->AllocatePool(EfiRuntimeServicesData, 8));
  pool[0] = 0x22;
  ASSERT_EQ(platform->ExitBootServices(), EFI_SUCCESS);
  const std::vector<EFI_MEMORY_DESCRIPTOR> good = platform->ProposeVirtualAddressMap();
  const size_t data = IndexOf(good, EfiRuntimeServicesData);
  const size_t code = IndexOf(good, EfiRuntimeServicesCode);
  const size_t boot = IndexOf(good, EfiBootServicesData);

  struct Case {
    std::string what;
    std::function<EFI_STATUS()> call;
    EFI_STATUS status;
    std::string violation;
  };
  auto altered = [&](const std::function<void(std::vector<EFI_MEMORY_DESCRIPTOR>&)>& change) {
    std::vector<EFI_MEMORY_DESCRIPTOR> map = good;
    change(map);
    return map;
  };
  const std::vector<Case> cases = {
      {"NULL map", [&] { return rt->SetVirtualAddressMap(48, 48, 1, nullptr); }, EFI_INVALID_PARAMETER,
       "NULL VirtualMap"},
      {"descriptor size below the structure", [&] { return CallWith(good, 32); }, EFI_INVALID_PARAMETER,
       "DescriptorSize"},
      {"descriptor size not a multiple of 8", [&] { return CallWith(good, 44); }, EFI_INVALID_PARAMETER,
       "DescriptorSize"},
      {"unknown version", [&] { return CallWith(good, 48, 2); }, EFI_INVALID_PARAMETER, "DescriptorVersion"},
      {"size not whole descriptors",
       [&] {
         std::vector<UINT8> bytes(good.size() * 48 + 8);
         for (size_t i = 0; i < good.size(); ++i) std::memcpy(bytes.data() + i * 48, &good[i], sizeof good[i]);
         return rt->SetVirtualAddressMap(bytes.size(), 48, 1, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(bytes.data()));
       },
       EFI_INVALID_PARAMETER, "no whole number"},
      {"a runtime range left out",
       [&] { return CallWith(altered([&](auto& m) { m.erase(m.begin() + static_cast<long>(code)); })); },
       EFI_NO_MAPPING, "without a VirtualStart"},
      {"the runtime attribute dropped from a range",
       [&] { return CallWith(altered([&](auto& m) { m[data].Attribute &= ~EFI_MEMORY_RUNTIME; })); }, EFI_NO_MAPPING,
       "without a VirtualStart"},
      {"a runtime range the map does not hold",
       [&] { return CallWith(altered([&](auto& m) { m[boot].Attribute |= EFI_MEMORY_RUNTIME; })); }, EFI_NOT_FOUND,
       "does not hold"},
      {"a runtime range with the wrong length",
       [&] { return CallWith(altered([&](auto& m) { m[data].NumberOfPages -= 1; })); }, EFI_NOT_FOUND, "does not hold"},
      {"a runtime range given twice", [&] { return CallWith(altered([&](auto& m) { m.push_back(m[data]); })); },
       EFI_INVALID_PARAMETER, "twice"},
      {"an unaligned VirtualStart", [&] { return CallWith(altered([&](auto& m) { m[data].VirtualStart += 8; })); },
       EFI_INVALID_PARAMETER, "not page aligned"},
      {"two ranges at one new address",
       [&] { return CallWith(altered([&](auto& m) { m[code].VirtualStart = m[data].VirtualStart; })); },
       EFI_INVALID_PARAMETER, "overlapping"},
      {"a new address the host uses",
       [&] { return CallWith(altered([&](auto& m) { m[data].VirtualStart = m[boot].PhysicalStart; })); },
       EFI_INVALID_PARAMETER, "in use on this host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.status);
    TakeViolation(c.violation);
  }
  EXPECT_EQ(notifications, 0);
  EXPECT_FALSE(platform->VirtualAddressMapSet());
  EXPECT_EQ(Peek(Address(pool)), 0x22);

  ASSERT_EQ(CallWith(good), EFI_SUCCESS);
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(Peek(good[data].VirtualStart + (Address(pool) - good[data].PhysicalStart)), 0x22);
}

TEST_F(SetVirtualAddressMapTest, RuntimePool_ReadableAtTheNewAddress_OldAddressFaults) {
  auto* pool = static_cast<UINT8*>(platform->AllocatePool(EfiRuntimeServicesData, 100));
  auto* pages = static_cast<UINT8*>(platform->AllocatePages(EfiRuntimeServicesCode, 1));
  for (int i = 0; i < 100; ++i) pool[i] = static_cast<UINT8>(i);
  pages[EFI_PAGE_SIZE - 1] = 0x77;
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);

  UINT8* movedPool = platform->VirtualAddressOf(pool);
  UINT8* movedPages = platform->VirtualAddressOf(pages);
  ASSERT_NE(movedPool, pool);
  ASSERT_NE(movedPages, pages);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(movedPool[i], i);
  EXPECT_EQ(movedPages[EFI_PAGE_SIZE - 1], 0x77);
  movedPool[0] = 0xEE;  // still writable
  EXPECT_EQ(movedPool[0], 0xEE);
  EXPECT_FAULT((void)Peek(Address(pool)));
  EXPECT_FAULT(Poke(Address(pool), 1));
  // The old red zone too: the old range is no poisoned memory, it is none.
  EXPECT_FAULT((void)Peek(Address(pool) - 1));
  EXPECT_FAULT(std::memcpy(movedPool, pool, 100));
  EXPECT_FAULT((void)Peek(Address(pages)));
}

TEST_F(SetVirtualAddressMapTest, NewAddresses_AreClearlyElsewhere) {
  ASSERT_EQ(platform->ExitBootServices(), EFI_SUCCESS);
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = platform->ProposeVirtualAddressMap();
  ASSERT_EQ(CallWith(map), EFI_SUCCESS);
  for (const EFI_MEMORY_DESCRIPTOR& a : map) {
    if ((a.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    const UINT64 length = a.NumberOfPages * EFI_PAGE_SIZE;
    // No new range overlaps any range of the boot-time map.
    for (const EFI_MEMORY_DESCRIPTOR& b : map) {
      const UINT64 other = b.NumberOfPages * EFI_PAGE_SIZE;
      EXPECT_FALSE(a.VirtualStart < b.PhysicalStart + other && b.PhysicalStart < a.VirtualStart + length)
          << std::hex << a.VirtualStart << " overlaps the boot-time range at " << b.PhysicalStart;
    }
  }
}

TEST_F(SetVirtualAddressMapTest, Bookkeeping_FollowsTheMovedPool) {
  VOID* before = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 40, &before), EFI_SUCCESS);
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);
  VOID* moved = platform->VirtualAddressOf(before);
  EXPECT_EQ(platform->MemoryTypeOf(moved), EfiRuntimeServicesData);
  EXPECT_FALSE(platform->MemoryTypeOf(before).has_value());
  const std::vector<sim::AllocationInfo> live = platform->LiveAllocations(EfiRuntimeServicesData);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Address, Address(moved));
  // New allocations come from the region at its new place; frees find the
  // buffers there.
  VOID* after = platform->AllocatePool(EfiRuntimeServicesData, 24);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(platform->MemoryTypeOf(after), EfiRuntimeServicesData);
  platform->FreePool(after);
  platform->Memory().FreePool(moved, sim::Owner::kCaller);
  EXPECT_EQ(platform->LivePool(EfiRuntimeServicesData).Count, 0u);
  // Boot-services memory does not move.
  EXPECT_EQ(platform->VirtualAddressOf(bs), bs);
}

// An overrun of a moved buffer is still caught: by its red zone in the plain
// build, by the sanitizer (its picture rebuilt at the new address) in the
// sanitized one.
TEST_F(SetVirtualAddressMapTest, MovedPool_KeepsItsRedZones) {
  auto* pool = static_cast<UINT8*>(platform->AllocatePool(EfiRuntimeServicesData, 20));
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);
  UINT8* moved = platform->VirtualAddressOf(pool);
  if (SIM_ASAN) {
    EXPECT_DEATH(Poke(Address(moved) + 20, 0), "use-after-poison");
    Poke(Address(moved) + 19, 0);  // the buffer itself is addressable
  } else {
    Poke(Address(moved) + 20, 0);
    TakeViolation("written outside its bounds");
  }
}

TEST_F(SetVirtualAddressMapTest, FlashWindow_OnlyItsRuntimePagesMove_ReadOnly_OldAddressFaults) {
  const UINT8 byte = 0x3F;
  ASSERT_EQ(flash->Program(AreaBase() + 5, &byte, 1), EFI_SUCCESS);
  const UINT64 physical = flash->PhysicalBase();
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);

  const UINT64 area = platform->VirtualAddressOf(AreaBase());
  ASSERT_NE(area, AreaBase());
  EXPECT_EQ(Peek(area + 5), 0x3F);
  // The runtime pages kept their distance from the window's base; the
  // header's page, which nobody made runtime memory, is not mapped there, nor
  // is the page behind the area.
  EXPECT_EQ(flash->WindowAddress(), area - kAreaOffset);
  EXPECT_FAULT((void)Peek(flash->WindowAddress() + 40));
  EXPECT_FAULT((void)Peek(area + ((kAreaLength + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE) * EFI_PAGE_SIZE));
  EXPECT_EQ(flash->PhysicalBase(), physical);
  EXPECT_FAULT(Poke(area + 5, 0));
  EXPECT_FAULT((void)Peek(AreaBase() + 5));
  EXPECT_FAULT((void)Peek(physical));
  // The device works on: a program reaches the new mapping.
  const UINT8 cleared = 0x0F;
  ASSERT_EQ(flash->Program(AreaBase() + 5, &cleared, 1), EFI_SUCCESS);
  EXPECT_EQ(Peek(area + 5), 0x0F);
}

TEST_F(SetVirtualAddressMapTest, IdentityMappedRange_StaysWhereItIs) {
  auto* pool = static_cast<UINT8*>(platform->AllocatePool(EfiRuntimeServicesData, 8));
  pool[0] = 0x44;
  ASSERT_EQ(platform->ExitBootServices(), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> map = platform->ProposeVirtualAddressMap();
  EFI_MEMORY_DESCRIPTOR& data = map[IndexOf(map, EfiRuntimeServicesData)];
  data.VirtualStart = data.PhysicalStart;
  ASSERT_EQ(CallWith(map), EFI_SUCCESS);
  EXPECT_EQ(platform->VirtualAddressOf(pool), pool);
  EXPECT_EQ(Peek(Address(pool)), 0x44);
  // The code region did move.
  EXPECT_NE(platform->VirtualAddressOf(instances[0]->Fvb()->Read), instances[0]->Fvb()->Read);
}

TEST_F(SetVirtualAddressMapTest, SystemAndRuntimeTables_MoveAndArePointedAtTheirNewAddresses) {
  EFI_SYSTEM_TABLE* st = platform->SystemTable();
  const VOID* oldConvert = reinterpret_cast<VOID*>(rt->ConvertPointer);
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);
  EFI_SYSTEM_TABLE* movedSt = platform->SystemTable();
  EFI_RUNTIME_SERVICES* movedRt = platform->RuntimeServices();
  EXPECT_EQ(movedSt, platform->VirtualAddressOf(st));
  EXPECT_EQ(movedRt, platform->VirtualAddressOf(rt));
  EXPECT_NE(movedRt, rt);
  EXPECT_EQ(movedSt->RuntimeServices, movedRt);
  EXPECT_EQ(platform->MemoryTypeOf(movedSt->FirmwareVendor), EfiRuntimeServicesData);
  EXPECT_EQ(platform->MemoryTypeOf(movedSt->ConfigurationTable), EfiRuntimeServicesData);
  // The platform's own slots follow their entry points (checked before any
  // call through them, so a stale slot fails the test instead of ending it).
  ASSERT_EQ(reinterpret_cast<VOID*>(movedRt->ConvertPointer), platform->VirtualAddressOf(oldConvert));
  ASSERT_EQ(platform->MemoryTypeOf(reinterpret_cast<VOID*>(movedRt->GetTime)), EfiRuntimeServicesCode);
  ASSERT_EQ(platform->MemoryTypeOf(reinterpret_cast<VOID*>(movedRt->GetVariable)), EfiRuntimeServicesCode);
  // Both headers still check out.
  for (EFI_TABLE_HEADER* header : {&movedSt->Hdr, &movedRt->Hdr}) {
    std::vector<UINT8> copy(reinterpret_cast<UINT8*>(header), reinterpret_cast<UINT8*>(header) + header->HeaderSize);
    const UINT32 crc = header->CRC32;
    std::memset(copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, sizeof(UINT32));
    EXPECT_EQ(crc, sim::Crc32(copy.data(), copy.size()));
  }
  // The services answer through the table at its new address.
  UINTN size = 0;
  EXPECT_EQ(movedRt->GetVariable(nullptr, nullptr, nullptr, &size, nullptr), EFI_UNSUPPORTED);
  EXPECT_FAULT((void)Peek(Address(rt)));
}

EFI_STATUS EFIAPI HostGetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_DEVICE_ERROR; }

TEST_F(SetVirtualAddressMapTest, DriverSlotsOutsideRuntimeMemory_AreLeftAlone) {
  // A slot a driver wrote with code that is not in runtime memory (a driver
  // linked into the host) is the driver's business: the platform converts
  // only what lies in runtime memory.
  rt->GetVariable = HostGetVariable;
  // As the firmware does once the driver announces its services.
  platform->RefreshRuntimeServicesCrc();
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);
  EFI_RUNTIME_SERVICES* now = platform->RuntimeServices();
  EXPECT_EQ(now->GetVariable, &HostGetVariable);
  UINTN size = 0;
  EXPECT_EQ(now->GetVariable(nullptr, nullptr, nullptr, &size, nullptr), EFI_DEVICE_ERROR);
}

TEST_F(SetVirtualAddressMapTest, Listener_RunsOnceEverythingHasMoved) {
  auto* pool = static_cast<UINT8*>(platform->AllocatePool(EfiRuntimeServicesData, 8));
  pool[0] = 0x66;
  bool ran = false;
  UINT8 seen = 0;
  platform->VirtualSwitch().AddListener([&] {
    ran = true;
    seen = Peek(platform->VirtualAddressOf(Address(pool)));
  });
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);
  EXPECT_TRUE(ran);
  EXPECT_EQ(seen, 0x66);
}

// A reboot after the switch: the next boot finds the flash window at its
// physical address, readable, and can switch again.
TEST_F(SetVirtualAddressMapTest, NextBoot_FindsTheFlashWindowAtItsPhysicalAddress) {
  const UINT8 byte = 0x1E;
  ASSERT_EQ(flash->Program(AreaBase(), &byte, 1), EFI_SUCCESS);
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);
  forwarding.reset();
  instances.clear();
  platform.reset();

  EXPECT_EQ(flash->WindowAddress(), flash->PhysicalBase());
  EXPECT_EQ(Peek(AreaBase()), 0x1E);
  sim::PlatformOptions options;
  options.PrintViolations = false;
  platform = std::make_unique<sim::Platform>(options);
  instances = sim::InstallFlashVolumes(*flash);
  ASSERT_EQ(
      platform->DxeServices()->SetMemorySpaceAttributes(AreaBase(), kAreaLength, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
      EFI_SUCCESS);
  ASSERT_EQ(platform->ExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(platform->SetVirtualAddressMap(), EFI_SUCCESS);
  EXPECT_EQ(Peek(platform->VirtualAddressOf(AreaBase())), 0x1E);
}

}  // namespace
}  // namespace simvirtual
