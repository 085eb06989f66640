#include <gtest/gtest.h>

#include <cstring>

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "tests/support/boot_bench.h"

TEST(CopyMem, OverlappingRangesCopyAsIfThroughATemporary) {
  struct Case {
    size_t dst, src, len;
  };
  // Moving bytes 0..5 to 2..7 needs a descending copy, since an ascending one overwrites bytes 2
  // to 5 before reading them. The second case is the mirror image; then come a copy onto itself
  // and an empty one.
  for (Case c : {Case{2, 0, 6}, Case{0, 2, 6}, Case{3, 3, 4}, Case{1, 0, 0}}) {
    UINT8 buf[10], want[10];
    for (int i = 0; i < 10; ++i) buf[i] = want[i] = static_cast<UINT8>(i + 1);
    std::memmove(want + c.dst, want + c.src, c.len);
    CopyMem(buf + c.dst, buf + c.src, c.len);
    EXPECT_EQ(0, std::memcmp(buf, want, 10)) << c.dst << "<-" << c.src << " x" << c.len;
  }
}

TEST(CompareMem, ZeroExactlyWhenEqual) {
  const UINT8 a[] = {1, 2, 3}, b[] = {1, 2, 4};
  EXPECT_EQ(0, CompareMem(a, b, 2));
  EXPECT_NE(0, CompareMem(a, b, 3));
}

// Read a word at a time between unaligned ends: every range of up to 40
// bytes, at every start within a word, with one byte not 0xFF anywhere in
// it, just before it or just after it.
TEST(IsErased, EveryByteOfTheRangeAndNoOther) {
  alignas(8) UINT8 buf[64];
  for (size_t from = 8; from < 16; ++from) {
    for (size_t length = 0; length <= 40; ++length) {
      for (size_t bad = from - 1; bad <= from + length; ++bad) {
        std::memset(buf, 0xFF, sizeof buf);
        buf[bad] = 0xFE;
        const bool inside = bad >= from && bad < from + length;
        ASSERT_EQ(!inside, IsErased(buf + from, buf + from + length) == TRUE)
            << "from " << from << ", " << length << " bytes, 0xFE at " << bad;
      }
    }
  }
}

TEST(Unaligned, FieldsAreLittleEndianAtAnyAddress) {
  UINT8 buf[16] = {};
  WriteUnaligned32(buf + 1, 0x53535624);
  EXPECT_EQ('$', buf[1]);
  EXPECT_EQ('S', buf[4]);
  EXPECT_EQ(0x53535624u, ReadUnaligned32(buf + 1));
  WriteUnaligned64(buf + 3, 0x0102030405060708ULL);
  EXPECT_EQ(0x0102030405060708ULL, ReadUnaligned64(buf + 3));
  WriteUnaligned16(buf + 11, 0x55AA);
  EXPECT_EQ(0xAA, buf[11]);
  EXPECT_EQ(0x55AA, ReadUnaligned16(buf + 11));
}

TEST(GuidEquals, ComparesAllSixteenBytes) {
  UINT8 raw[17];
  std::memcpy(raw + 1, &FORWARDED_VENDOR_GUID, 16);
  EXPECT_TRUE(GuidEquals(raw + 1, &FORWARDED_VENDOR_GUID));
  // The copy starts at raw[1], so raw[16] is the GUID's last byte; a comparison that stops early
  // would miss the change.
  raw[16] ^= 1;
  EXPECT_FALSE(GuidEquals(raw + 1, &FORWARDED_VENDOR_GUID));
}

TEST(ResetDriverImage, ClearsEveryModuleWideItem) {
  // A driver that ran: started on the simulated machine, published its
  // services, went through ExitBootServices.
  boottest::BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  bench.ExitBootServices();
  ASSERT_NE(nullptr, gModule.State);
  ASSERT_TRUE(gModule.AtRuntime);
  ASSERT_EQ(1u, gModule.FvbCount);
  ResetDriverImage();
  // Every byte, padding included, as the image's own zero-filled globals
  // start: a static object is zero-initialized, padding and all.
  static const ModuleGlobals zero{};
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the bytes, padding included, are the point
  EXPECT_EQ(0, std::memcmp(&zero, &gModule, sizeof zero));
}
