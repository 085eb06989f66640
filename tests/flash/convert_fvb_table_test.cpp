// ConvertFvbTable against a runtime services table whose ConvertPointer keeps
// the address of every pointer it is handed and moves the pointer by a fixed
// offset, as a virtual map that shifts all runtime memory would.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/flash/fvb_table.h"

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

// Stands in for a finished start-up: a zeroed table marked ready, with FvbCount left at the zero
// of the reset. A test fills entries and raises the count itself.
class ConvertFvbTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverImage();
    gConverted.clear();
    gDispositions.clear();
    std::memset(&runtime_, 0, sizeof(runtime_));
    runtime_.ConvertPointer = RecordingConvertPointer;
    gModule.RuntimeServices = &runtime_;
    std::memset(table_, 0, sizeof(table_));
    gModule.FvbTable = table_;
    gModule.FvbTableReady = TRUE;
  }
  void TearDown() override { ResetDriverImage(); }

  EFI_RUNTIME_SERVICES runtime_;
  FvbEntry table_[FVB_TABLE_CAPACITY];
};

TEST_F(ConvertFvbTableTest, FilledEntries_SlotsInOrderThenFieldsThenTablePointerLast) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL fvb0 = MakeFvb(0), fvb1 = MakeFvb(10);
  // The conversion rewrites the records in place, so the old values must be copied first.
  const EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL before0 = fvb0, before1 = fvb1;
  FvbExtensionProtocol ext1 = {FakeSlot<FVB_ERASE_CUSTOM_RANGE>(99)};
  EFI_HANDLE h0 = reinterpret_cast<EFI_HANDLE>(0x1110), h1 = reinterpret_cast<EFI_HANDLE>(0x2220);
  table_[0] = {h0, &fvb0, NULL};
  table_[1] = {h1, &fvb1, &ext1};
  gModule.FvbCount = 2;

  ConvertFvbTable();

  // Slots come before the Fvb field that leads to them, and the table pointer comes after all
  // entries. Entry 0 has no extension and gives 8 conversions, entry 1 gives 10, and the table
  // pointer makes 19.
  const std::vector<VOID *> expected = {
      &fvb0.GetBlockSize,
      &fvb0.GetPhysicalAddress,
      &fvb0.GetAttributes,
      &fvb0.SetAttributes,
      &fvb0.Read,
      &fvb0.Write,
      &fvb0.EraseBlocks,
      &table_[0].Fvb,
      &fvb1.GetBlockSize,
      &fvb1.GetPhysicalAddress,
      &fvb1.GetAttributes,
      &fvb1.SetAttributes,
      &fvb1.Read,
      &fvb1.Write,
      &fvb1.EraseBlocks,
      &table_[1].Fvb,
      &ext1.EraseCustomRange,
      &table_[1].Extension,
      &gModule.FvbTable,
  };
  EXPECT_EQ(expected, gConverted);
  for (UINTN d : gDispositions) EXPECT_EQ(EFI_CONVERT_POINTER_DISPOSITION, d);

  // Each converted pointer moved exactly once; handles and ParentHandle stay.
  EXPECT_EQ(SlotBits(before0.Write) + VIRTUAL_SHIFT, SlotBits(fvb0.Write));
  EXPECT_EQ(SlotBits(before1.GetBlockSize) + VIRTUAL_SHIFT, SlotBits(fvb1.GetBlockSize));
  EXPECT_EQ(before0.ParentHandle, fvb0.ParentHandle);
  // Read through table_, because gModule.FvbTable already holds the shifted address.
  EXPECT_EQ(Bits(&fvb0) + VIRTUAL_SHIFT, Bits(table_[0].Fvb));
  EXPECT_EQ(Bits(&ext1) + VIRTUAL_SHIFT, Bits(table_[1].Extension));
  // The recorder shifts NULL as well, so a conversion of this absent extension would have left
  // VIRTUAL_SHIFT here.
  EXPECT_EQ(nullptr, table_[0].Extension);
  EXPECT_EQ(h0, table_[0].Handle);
  EXPECT_EQ(h1, table_[1].Handle);
  EXPECT_EQ(Bits(table_) + VIRTUAL_SHIFT, Bits(gModule.FvbTable));
  EXPECT_EQ(2u, gModule.FvbCount);
}

TEST_F(ConvertFvbTableTest, UnfilledEntries_StayZero) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL fvb = MakeFvb(0);
  table_[0] = {reinterpret_cast<EFI_HANDLE>(0x10), &fvb, NULL};
  gModule.FvbCount = 1;

  ConvertFvbTable();

  ASSERT_EQ(9u, gConverted.size());  // seven slots, the Fvb field, the table pointer
  const FvbEntry zero = {};
  for (UINTN i = 1; i < FVB_TABLE_CAPACITY; ++i) {
    EXPECT_EQ(0, std::memcmp(&zero, &table_[i], sizeof(zero))) << "entry " << i;
  }
}

TEST_F(ConvertFvbTableTest, EmptyTable_ConvertsOnlyTheTablePointer) {
  // FvbCount is 0 here, yet the table itself still moves, so its pointer must be converted even
  // with no entries.
  ConvertFvbTable();
  EXPECT_EQ(std::vector<VOID *>{&gModule.FvbTable}, gConverted);
}

}  // namespace
