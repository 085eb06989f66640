// ConvertFvbTable against a runtime services table whose ConvertPointer keeps
// the address of every pointer it is handed and moves the pointer by a fixed
// offset, as a virtual map that shifts all runtime memory would.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/flash/fvb_table.h"
#include "driver/startup/runtime_layer.h"
#include "sim/firmware/platform.h"

namespace {

// Only added to pointer values. A shifted pointer no longer leads to the test's objects, so
// ConvertFvbTable has to finish with whatever lies behind a pointer before it converts that
// pointer.
constexpr UINTN VIRTUAL_SHIFT = 0x100000000000ULL;

// Holds the location of each pointer handed over, not its value, in call order, so a test can tell
// which field was converted and when.
std::vector<VOID *> gConverted;
std::vector<UINTN> gDispositions;

EFI_STATUS EFIAPI RecordingConvertPointer(UINTN DebugDisposition, VOID **Address) {
  gDispositions.push_back(DebugDisposition);
  gConverted.push_back(Address);
  *Address = reinterpret_cast<VOID *>(reinterpret_cast<UINTN>(*Address) + VIRTUAL_SHIFT);
  return EFI_SUCCESS;
}

// Distinct, recognisable non-NULL slot values; they are never called.
template <typename Slot>
Slot FakeSlot(UINTN n) {
  // The step of 0x10 keeps the values apart: n = 0 gives 0x5100, n = 1 gives 0x5110 and n = 99
  // gives 0x5730.
  return reinterpret_cast<Slot>(static_cast<UINTN>(0x5100 + n * 0x10));
}

// Uses slot numbers seed to seed + 6. Records that must differ therefore need seeds at least 7
// apart; 0 and 10 below give 0 to 6 and 10 to 16.
EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL MakeFvb(UINTN seed) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL fvb;
  fvb.GetAttributes = FakeSlot<EFI_FVB_GET_ATTRIBUTES>(seed + 0);
  fvb.SetAttributes = FakeSlot<EFI_FVB_SET_ATTRIBUTES>(seed + 1);
  fvb.GetPhysicalAddress = FakeSlot<EFI_FVB_GET_PHYSICAL_ADDRESS>(seed + 2);
  fvb.GetBlockSize = FakeSlot<EFI_FVB_GET_BLOCK_SIZE>(seed + 3);
  fvb.Read = FakeSlot<EFI_FVB_READ>(seed + 4);
  fvb.Write = FakeSlot<EFI_FVB_WRITE>(seed + 5);
  fvb.EraseBlocks = FakeSlot<EFI_FVB_ERASE_BLOCKS>(seed + 6);
  fvb.ParentHandle = reinterpret_cast<EFI_HANDLE>(static_cast<UINTN>(0x7700 + seed));
  return fvb;
}

UINTN Bits(const VOID *p) { return reinterpret_cast<UINTN>(p); }
template <typename F>
UINTN SlotBits(F f) {
  return reinterpret_cast<UINTN>(f);
}

// The driver's runtime layer is handed a copy of the platform's runtime
// services table with that ConvertPointer, and its FVB table is filled by
// InitFvbTable from instances installed on the platform, in runtime pool as
// another driver would allocate them.
class ConvertFvbTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverImage();
    gConverted.clear();
    gDispositions.clear();
    system_ = *platform_.SystemTable();
    runtime_ = *platform_.RuntimeServices();
    runtime_.ConvertPointer = RecordingConvertPointer;
    system_.RuntimeServices = &runtime_;
    ASSERT_EQ(EFI_SUCCESS, InitRuntimeLayer(&system_));
  }
  void TearDown() override {
    for (const std::string &v : platform_.Violations()) ADD_FAILURE() << "platform: " << v;
    ResetDriverImage();
  }

  // An instance with the slots of MakeFvb(Seed), and an extension when asked,
  // installed on a new handle (the extension first, so that the FVB
  // notification already finds it).
  struct Instance {
    EFI_HANDLE Handle;
    EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *Fvb;
    FvbExtensionProtocol *Extension;
  };
  Instance Install(UINTN Seed, bool WithExtension) {
    Instance instance{nullptr, nullptr, nullptr};
    instance.Fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *>(
        platform_.AllocatePool(EfiRuntimeServicesData, sizeof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL)));
    EXPECT_NE(nullptr, instance.Fvb);
    *instance.Fvb = MakeFvb(Seed);
    if (WithExtension) {
      instance.Extension = static_cast<FvbExtensionProtocol *>(
          platform_.AllocatePool(EfiRuntimeServicesData, sizeof(FvbExtensionProtocol)));
      EXPECT_NE(nullptr, instance.Extension);
      instance.Extension->EraseCustomRange = FakeSlot<FVB_ERASE_CUSTOM_RANGE>(Seed + 99);
      EXPECT_EQ(EFI_SUCCESS,
                platform_.InstallProtocol(&instance.Handle, FVB_EXTENSION_PROTOCOL_GUID, instance.Extension));
    }
    EXPECT_EQ(EFI_SUCCESS,
              platform_.InstallProtocol(&instance.Handle, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, instance.Fvb));
    return instance;
  }

  sim::Platform platform_;
  EFI_SYSTEM_TABLE system_;
  EFI_RUNTIME_SERVICES runtime_;
};

TEST_F(ConvertFvbTableTest, FilledEntries_SlotsInOrderThenFieldsThenTablePointerLast) {
  const Instance i0 = Install(0, false), i1 = Install(10, true);
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());
  ASSERT_EQ(2u, gModule.FvbCount);
  FvbEntry *table = gModule.FvbTable;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL &fvb0 = *i0.Fvb, &fvb1 = *i1.Fvb;
  FvbExtensionProtocol &ext1 = *i1.Extension;
  const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL before0 = fvb0, before1 = fvb1;
  ASSERT_EQ(i0.Handle, table[0].Handle);
  ASSERT_EQ(i1.Handle, table[1].Handle);

  ConvertFvbTable();

  const std::vector<VOID *> expected = {
      &fvb0.GetBlockSize,  &fvb0.GetPhysicalAddress, &fvb0.GetAttributes, &fvb0.SetAttributes, &fvb0.Read,
      &fvb0.Write,         &fvb0.EraseBlocks,        &table[0].Fvb,       &fvb1.GetBlockSize,  &fvb1.GetPhysicalAddress,
      &fvb1.GetAttributes, &fvb1.SetAttributes,      &fvb1.Read,          &fvb1.Write,         &fvb1.EraseBlocks,
      &table[1].Fvb,       &ext1.EraseCustomRange,   &table[1].Extension, &gModule.FvbTable,
  };
  EXPECT_EQ(expected, gConverted);
  for (UINTN d : gDispositions) EXPECT_EQ(EFI_CONVERT_POINTER_DISPOSITION, d);

  // Each converted pointer moved exactly once; handles and ParentHandle stay.
  EXPECT_EQ(SlotBits(before0.Write) + VIRTUAL_SHIFT, SlotBits(fvb0.Write));
  EXPECT_EQ(SlotBits(before1.GetBlockSize) + VIRTUAL_SHIFT, SlotBits(fvb1.GetBlockSize));
  EXPECT_EQ(before0.ParentHandle, fvb0.ParentHandle);
  EXPECT_EQ(Bits(&fvb0) + VIRTUAL_SHIFT, Bits(table[0].Fvb));
  EXPECT_EQ(Bits(&ext1) + VIRTUAL_SHIFT, Bits(table[1].Extension));
  EXPECT_EQ(nullptr, table[0].Extension);
  EXPECT_EQ(i0.Handle, table[0].Handle);
  EXPECT_EQ(i1.Handle, table[1].Handle);
  EXPECT_EQ(Bits(table) + VIRTUAL_SHIFT, Bits(gModule.FvbTable));
  EXPECT_EQ(2u, gModule.FvbCount);
}

TEST_F(ConvertFvbTableTest, UnfilledEntries_StayZero) {
  Install(0, false);
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());
  ASSERT_EQ(1u, gModule.FvbCount);
  FvbEntry *table = gModule.FvbTable;

  ConvertFvbTable();

  ASSERT_EQ(9u, gConverted.size());  // seven slots, the Fvb field, the table pointer
  const FvbEntry zero = {};
  for (UINTN i = 1; i < FVB_TABLE_CAPACITY; ++i) {
    EXPECT_EQ(0, std::memcmp(&zero, &table[i], sizeof(zero))) << "entry " << i;
  }
}

TEST_F(ConvertFvbTableTest, EmptyTable_ConvertsOnlyTheTablePointer) {
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());
  ASSERT_EQ(0u, gModule.FvbCount);
  ConvertFvbTable();
  EXPECT_EQ(std::vector<VOID *>{&gModule.FvbTable}, gConverted);
}

}  // namespace
