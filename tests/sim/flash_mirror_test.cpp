// The FlashMirror: filled from the flash when the boot starts, never updated
// by the device afterwards.
#include "sim/components/flash_mirror.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/sim/flash_fixture.h"

namespace {

// Compares the boot-time copy of the flash with the part itself, before and after writes through
// the FVB protocol. The part is created in SetUp, but a mirror needs StartBoot first because its
// bytes are boot-services memory. Each mirror is a local of its test, so it is destroyed before
// TearDown takes the platform away.
class FlashMirrorTest : public simtest::FlashBoot {
 protected:
  void SetUp() override { StartFlash(); }
};

TEST_F(FlashMirrorTest, Create_CopiesTheWholeWindowIntoBootServicesMemory) {
  const UINT8 bytes[] = {0x01, 0x02, 0x03};
  // Written before the mirror exists, so the copy has to include it, up to the last byte at
  // 0x3FFFF.
  flash->WriteRaw(flash->PhysicalBase() + 0x3FFFD, bytes, 3);  // the window's last bytes
  StartBoot();
  auto mirror = sim::FlashMirror::Create(*flash);
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(mirror->Size(), flash->Size());
  EXPECT_EQ(std::vector<UINT8>(mirror->Bytes(), mirror->Bytes() + mirror->Size()), flash->Image());
  EXPECT_EQ(platform->MemoryTypeOf(mirror->Bytes()), EfiBootServicesData);
  EXPECT_EQ(mirror->Address(), reinterpret_cast<EFI_PHYSICAL_ADDRESS>(mirror->Bytes()));
  EXPECT_EQ(*mirror->At(flash->PhysicalBase() + 0x3FFFF), 0x03);
}

TEST_F(FlashMirrorTest, FlashProgrammed_MirrorKeepsOldBytesAndTheComparisonSaysWhere) {
  StartBoot();
  auto mirror = sim::FlashMirror::Create(*flash);
  ASSERT_NE(mirror, nullptr);
  const EFI_PHYSICAL_ADDRESS at = flash->PhysicalBase() + 0x2000;
  UINT8 zeros[4] = {0, 0, 0, 0};
  UINTN n = 4;
  ASSERT_EQ(Fvb()->Write(Fvb(), 2, 0, &n, zeros), EFI_SUCCESS);
  EXPECT_EQ(*mirror->At(at), 0xFF);
  std::string difference;
  // The range starts 0x10 bytes before the write, so the message must name the first differing
  // address and not the start of the range.
  EXPECT_FALSE(mirror->MatchesFlash(at - 0x10, 0x20, &difference));
  char where[32];
  std::snprintf(where, sizeof where, "0x%" PRIX64, at);
  EXPECT_NE(difference.find(where), std::string::npos) << difference;
  EXPECT_TRUE(mirror->MatchesFlash(at + 4, 0x100));
  // Whoever writes the flash has to update the mirror too; once the same four zeros are copied in,
  // the whole window matches again.
  std::memcpy(mirror->At(at), zeros, 4);
  EXPECT_TRUE(mirror->MatchesFlash(flash->PhysicalBase(), flash->Size()));
}

TEST_F(FlashMirrorTest, NextBoot_MirrorIsFilledFromTheFlashAgain) {
  StartBoot();
  UINT8 zero = 0;
  UINTN n = 1;
  ASSERT_EQ(Fvb()->Write(Fvb(), 5, 7, &n, &zero), EFI_SUCCESS);
  // Ending the boot drops the platform but keeps the part, so the programmed byte is there for the
  // next mirror.
  EndBoot();
  StartBoot();
  auto mirror = sim::FlashMirror::Create(*flash);
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(*mirror->At(flash->PhysicalBase() + 5 * 0x1000 + 7), 0x00);
  EXPECT_TRUE(mirror->MatchesFlash(flash->PhysicalBase(), flash->Size()));
}

TEST_F(FlashMirrorTest, RangeOutsideTheWindow_DoesNotMatch) {
  StartBoot();
  auto mirror = sim::FlashMirror::Create(*flash);
  ASSERT_NE(mirror, nullptr);
  std::string difference;
  // The first byte is the window's last and the second lies outside: a range that is only partly
  // inside fails as a whole.
  EXPECT_FALSE(mirror->MatchesFlash(flash->PhysicalBase() + flash->Size() - 1, 2, &difference));
  EXPECT_NE(difference.find("leaves the mirrored window"), std::string::npos);
}

}  // namespace
