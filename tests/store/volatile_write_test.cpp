// WriteStore into the volatile store: a plain memory copy with the store's end
// as the bound. No flash and no FVB table are involved.
#include <gtest/gtest.h>

#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/store/store_writer.h"
#include "driver/store/store_condition.h"
#include "tests/support/driver_record.h"
#include "tests/support/store_builder.h"

namespace {

class VolatileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverImage();
    storetest::FormatVolatileBuffer(buffer.data());
    ASSERT_NE(nullptr, driver.Start(buffer.data()));
  }
  void TearDown() override { driver.Stop(); }

  std::vector<UINT8> buffer = std::vector<UINT8>(VOLATILE_BUFFER_SIZE);
  testsupport::DriverRecord driver;
};

TEST_F(VolatileWriteTest, WriteStore_EndBeforeOrAtStoreEnd_OnlyTheStoreEndIsRefused) {
  struct Case {
    UINT32 Size;
    UINT64 Offset;
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      {1, 65535 - 1, EFI_SUCCESS},  // ends one byte before the end
      {100, 65535 - 100, EFI_SUCCESS},
      {1, 65536 - 1, EFI_INVALID_PARAMETER},  // would write the store's last byte
      {100, 65536 - 100, EFI_INVALID_PARAMETER},
      {100, 65536 - 50, EFI_INVALID_PARAMETER},  // runs past the end
      {0, 65536, EFI_INVALID_PARAMETER},         // starts at the end
  };
  for (const Case &c : cases) {
    SetUp();
    const std::vector<UINT8> before = buffer;
    const std::vector<UINT8> data(c.Size, 0x3C);
    EXPECT_EQ(c.Expected, WriteStore(driver.state, WRITE_VOLATILE_AT_OFFSET, 0, c.Offset, c.Size, data.data()))
        << "offset " << c.Offset << " size " << c.Size;
    if (c.Expected == EFI_SUCCESS) {
      for (UINT32 i = 0; i < c.Size; ++i) ASSERT_EQ(0x3C, buffer[c.Offset + i]);
    } else {
      EXPECT_EQ(before, buffer) << "a refused write changed the store";
    }
    // Whatever happened, the store's last byte still reads as erased.
    EXPECT_EQ(0xFF, buffer[65535]);
  }
}

TEST_F(VolatileWriteTest, WriteStore_AbsoluteAddress_WritesThereAndNowhereElse) {
  const UINT8 data[3] = {0x7E, 0x01, 0x02};
  std::vector<UINT8> expected = buffer;
  expected[200] = 0x7E;
  expected[201] = 0x01;
  expected[202] = 0x02;
  EXPECT_EQ(EFI_SUCCESS,
            WriteStore(driver.state, WRITE_VOLATILE_AT_ADDRESS, 0, AsAddress(buffer.data() + 200), 3, data));
  EXPECT_EQ(expected, buffer);
}

TEST_F(VolatileWriteTest, WriteStore_ZeroLengthInsideStore_SucceedsAndChangesNothing) {
  const std::vector<UINT8> before = buffer;
  EXPECT_EQ(EFI_SUCCESS, WriteStore(driver.state, WRITE_VOLATILE_AT_OFFSET, 0, 16, 0, nullptr));
  EXPECT_EQ(before, buffer);
}

TEST_F(VolatileWriteTest, WriteStore_TargetBeforeTheStore_IsRefused) {
  const UINT8 byte = 0;
  // An absolute address below VolatileBase: a stray pointer must not reach
  // memory that is not the store.
  EXPECT_EQ(EFI_INVALID_PARAMETER,
            WriteStore(driver.state, WRITE_VOLATILE_AT_ADDRESS, 0, AsAddress(buffer.data() + 8) - 16, 1, &byte));
}

TEST_F(VolatileWriteTest, WriteStore_HeaderSizeBeyondTheBuffer_IsBoundedByTheStoreLength) {
  // A header whose Size claims more than the 65536 bytes the store has must
  // not move the bound into the scratch area behind it.
  WriteUnaligned32(buffer.data() + 4, 0x11000);
  const UINT8 byte = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, WriteStore(driver.state, WRITE_VOLATILE_AT_OFFSET, 0, 65536 + 16, 1, &byte));
  EXPECT_EQ(0xFF, buffer[65536 + 16]);
}

TEST_F(VolatileWriteTest, WriteStore_VolatileAfterFailedFlashReclaim_StillWorks) {
  // The refusal after a failed reclaim is about flash only.
  RefuseMainStoreWrites();
  const UINT8 byte = 0x7F;
  EXPECT_EQ(EFI_SUCCESS, WriteStore(driver.state, WRITE_VOLATILE_AT_OFFSET, 0, 18, 1, &byte));
  EXPECT_EQ(0x7F, buffer[18]);
}

TEST(WriteStore, NullState_IsRefused) {
  const UINT8 byte = 0;
  EXPECT_EQ(EFI_INVALID_PARAMETER, WriteStore(nullptr, WRITE_VOLATILE_AT_OFFSET, 0, 16, 1, &byte));
}

}  // namespace
