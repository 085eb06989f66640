// ConvertPointer: what it answers inside the virtual-address-change
// notifications, and that it refuses to work anywhere else.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/sim/virtual_fixture.h"

namespace simvirtual {
namespace {

// Calls the simulated ConvertPointer before, during and after the address switch and checks its
// status, the pointer it leaves and the violations it records. A test registers a lambda with
// OnVirtualAddressChange and the switch runs it, so registration must come before the switch.
// Results go into locals the lambda captures by reference and are judged once the switch has
// returned. The fault test differs: there the switch itself is expected not to survive the lambda.
class ConvertPointerTest : public VirtualSwitchTest {};

// The first five fields are set before the switch, status and out during it. No row expects
// EFI_ABORTED, so a row the notification never reached fails on its status.
struct ConversionCase {
  std::string what;
  VOID* in;
  EFI_STATUS expected;
  bool moves;  // the pointer must come back changed
  // Only the optional NULL row overrides this, which turns its expected answer from
  // EFI_INVALID_PARAMETER into EFI_SUCCESS.
  UINTN disposition = EFI_CONVERT_POINTER_DISPOSITION;
  // Filled inside the notification.
  EFI_STATUS status = EFI_ABORTED;
  VOID* out = nullptr;
};

TEST_F(ConvertPointerTest, InsideTheNotification_ConvertsRuntimeAddressesOnly) {
  auto* pool = static_cast<UINT8*>(platform->AllocatePool(EfiRuntimeServicesData, 64));
  auto* pages = static_cast<UINT8*>(platform->AllocatePages(EfiRuntimeServicesData, 2));
  auto* boot = static_cast<UINT8*>(platform->AllocatePool(EfiBootServicesData, 64));
  ASSERT_NE(pool, nullptr);
  ASSERT_NE(pages, nullptr);
  std::memset(pool, 0x3C, 64);
  std::memset(pages, 0x4D, 2 * EFI_PAGE_SIZE);
  int onHostStack = 0;
  auto* area = reinterpret_cast<VOID*>(AreaBase());
  // With the row at AreaBase() + kAreaLength this pins the upper bound: the last byte inside
  // converts, the next address does not.
  auto* areaLast = reinterpret_cast<VOID*>(AreaBase() + kAreaLength - 1);
  // The checks at the end pick rows 0, 1 and 4 by index, so a row inserted above them would shift
  // what they read.
  std::vector<ConversionCase> cases = {
      {"runtime pool", pool + 8, EFI_SUCCESS, true},
      {"runtime pages, last byte", pages + 2 * EFI_PAGE_SIZE - 1, EFI_SUCCESS, true},
      {"runtime code: an FVB entry point", reinterpret_cast<VOID*>(instances[0]->Fvb()->Read), EFI_SUCCESS, true},
      {"the runtime services table", rt, EFI_SUCCESS, true},
      {"flash, first runtime byte", area, EFI_SUCCESS, true},
      {"flash, last runtime byte", areaLast, EFI_SUCCESS, true},
      {"flash, the boot-time header page", reinterpret_cast<VOID*>(flash->PhysicalBase()), EFI_NOT_FOUND, false},
      {"flash, just past the runtime range", reinterpret_cast<VOID*>(AreaBase() + kAreaLength), EFI_NOT_FOUND, false},
      {"boot-services pool", boot, EFI_NOT_FOUND, false},
      {"host memory", &onHostStack, EFI_NOT_FOUND, false},
      {"NULL", nullptr, EFI_INVALID_PARAMETER, false},
      {"NULL, optional", nullptr, EFI_SUCCESS, false, EFI_OPTIONAL_PTR},
  };
  bool oldAddressesReadable = false;
  OnVirtualAddressChange([&] {
    for (ConversionCase& c : cases) {
      // ConvertPointer rewrites the pointer in place, so it works on a copy and c.in stays for the
      // comparison afterwards.
      c.out = c.in;
      c.status = rt->ConvertPointer(c.disposition, &c.out);
    }
    // The old addresses serve until the notifications are over.
    oldAddressesReadable = pool[0] == 0x3C && pages[0] == 0x4D;
  });
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);

  EXPECT_TRUE(oldAddressesReadable);
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status, c.expected);
    if (c.moves) {
      EXPECT_NE(c.out, c.in);
      // Where the pointer now points, the same memory answers.
      EXPECT_EQ(platform->VirtualAddressOf(c.in), c.out);
    } else {
      EXPECT_EQ(c.out, c.in);
    }
  }
  // Independent of the platform's own translation: the converted pointers
  // read the bytes that were written through the old ones.
  EXPECT_EQ(Peek(Address(cases[0].out)), 0x3C);
  // Row 1 is the last byte of the second page, so this also shows that the mapping covers the
  // whole two-page allocation.
  EXPECT_EQ(Peek(Address(cases[1].out)), 0x4D);
  EXPECT_EQ(platform->MemoryTypeOf(cases[0].out), EfiRuntimeServicesData);
  // Flash contents are not set here, so the expected byte is read from the part itself by its
  // physical address.
  EXPECT_EQ(Peek(Address(cases[4].out)), flash->Read(AreaBase(), 1)[0]);
}

// Here the address of the pointer is NULL. The NULL rows of the table test pass a valid address
// whose pointer is NULL.
TEST_F(ConvertPointerTest, NullAddress_IsInvalidParameterAndAViolation) {
  EFI_STATUS status = EFI_ABORTED;
  OnVirtualAddressChange([&] { status = rt->ConvertPointer(EFI_CONVERT_POINTER_DISPOSITION, nullptr); });
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  TakeViolation("ConvertPointer with a NULL Address");
}

// Tries the three states around the switch: boot time, after ExitBootServices, and after the map
// is set. Each refusal must leave the same pointer value.
TEST_F(ConvertPointerTest, OutsideTheNotification_IsUnsupportedAndLeavesThePointer) {
  auto* pool = static_cast<VOID*>(platform->AllocatePool(EfiRuntimeServicesData, 16));
  VOID* pointer = pool;
  EXPECT_EQ(rt->ConvertPointer(EFI_CONVERT_POINTER_DISPOSITION, &pointer), EFI_UNSUPPORTED);
  TakeViolation("outside a virtual-address-change notification");
  ASSERT_EQ(platform->ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(rt->ConvertPointer(EFI_CONVERT_POINTER_DISPOSITION, &pointer), EFI_UNSUPPORTED);
  TakeViolation("outside a virtual-address-change notification");
  EXPECT_EQ(pointer, pool);

  ASSERT_EQ(platform->SetVirtualAddressMap(), EFI_SUCCESS);
  // The table has moved with the switch, so it is fetched again instead of going through the saved
  // rt.
  EFI_RUNTIME_SERVICES* now = platform->RuntimeServices();
  ASSERT_EQ(platform->MemoryTypeOf(reinterpret_cast<VOID*>(now->ConvertPointer)), EfiRuntimeServicesCode);
  EXPECT_EQ(now->ConvertPointer(EFI_CONVERT_POINTER_DISPOSITION, &pointer), EFI_UNSUPPORTED);
  TakeViolation("outside a virtual-address-change notification");
  EXPECT_EQ(pointer, pool);
}

// A notification that uses a pointer it has just converted touches memory
// that is not mapped yet, as on a machine: the conversion order matters.
TEST_F(ConvertPointerTest, ConvertedPointerUsedInsideTheNotification_Faults) {
  auto* pool = static_cast<UINT8*>(platform->AllocatePool(EfiRuntimeServicesData, 16));
  std::memset(pool, 0x5A, 16);
  OnVirtualAddressChange([&] {
    VOID* converted = pool;
    rt->ConvertPointer(EFI_CONVERT_POINTER_DISPOSITION, &converted);
    (void)Peek(Address(converted));
  });
  // Kept outside EXPECT_FAULT, so that only the switch, which runs the lambda, can supply the
  // expected fault.
  ASSERT_EQ(platform->ExitBootServices(), EFI_SUCCESS);
  EXPECT_FAULT(platform->SetVirtualAddressMap());
}

}  // namespace
}  // namespace simvirtual
