// Volume headers as the device writes them, layouts it refuses, and the
// layout recovered from a raw image.
#include "sim/flash/flash_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/base/mem.h"
#include "sim/flash/nor_flash.h"

namespace {

using sim::BlockRun;
using sim::FlashLayout;
using sim::HeaderDamage;
using sim::NorFlash;
using sim::VolumeLayout;

// Adds the header up as 16-bit words, modulo 0x10000. A header with a correct checksum field sums
// to 0, so callers compare with 0 instead of computing the field. length must be even, or the last
// read would take in a byte behind the header.
UINT16 HeaderSum(const UINT8* header, size_t length) {
  UINT16 sum = 0;
  for (size_t i = 0; i < length; i += 2) sum = static_cast<UINT16>(sum + ReadUnaligned16(header + i));
  return sum;
}

// The 72 bytes are 56 of fixed fields, 8 for the single block map entry and 8 for the zero pair
// that ends the map. The volume length must agree with the map: 64 blocks of 4096 bytes are 256
// KiB.
TEST(VolumeHeader, OneMapEntry_Is72BytesWithFieldsAndZeroChecksum) {
  auto flash = NorFlash::Create();
  ASSERT_NE(flash, nullptr);
  const UINT8* h = flash->Window();
  EXPECT_EQ(ReadUnaligned32(h + 40), EFI_FVH_SIGNATURE);
  EXPECT_EQ(ReadUnaligned64(h + FV_HEADER_FVLENGTH_OFFSET), 256 * 1024u);
  EXPECT_EQ(ReadUnaligned16(h + FV_HEADER_HEADERLENGTH_OFFSET), 72u);
  EXPECT_EQ(ReadUnaligned32(h + 56), 64u);    // NumBlocks
  EXPECT_EQ(ReadUnaligned32(h + 60), 4096u);  // Length
  EXPECT_EQ(ReadUnaligned64(h + 64), 0u);     // the zero pair
  EXPECT_TRUE(GuidEquals(h + 16, &sim::EFI_SYSTEM_NV_DATA_FV_GUID));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(h[i], 0) << "ZeroVector byte " << i;
  EXPECT_EQ(HeaderSum(h, 72), 0u);
  // Everything behind the header is erased.
  for (UINT64 i = 72; i < flash->Size(); ++i) ASSERT_EQ(h[i], 0xFF) << "byte " << i;
}

TEST(VolumeHeader, TwoMapEntries_HeaderHoldsBothAndTheZeroPair) {
  VolumeLayout v;
  // A second entry adds 8 bytes to the header, 56 + 3 * 8 = 80, and moves the zero pair to offset
  // 72. The length is the sum over both runs: 2 * 0x10000 + 8 * 0x1000 = 0x28000.
  v.BlockMap = {{2, 0x10000}, {8, 0x1000}};
  const std::vector<UINT8> h = sim::BuildVolumeHeader(v);
  ASSERT_EQ(h.size(), 80u);
  EXPECT_EQ(ReadUnaligned16(&h[FV_HEADER_HEADERLENGTH_OFFSET]), 80u);
  EXPECT_EQ(ReadUnaligned64(&h[FV_HEADER_FVLENGTH_OFFSET]), 0x28000u);
  EXPECT_EQ(ReadUnaligned32(&h[64]), 8u);
  EXPECT_EQ(ReadUnaligned32(&h[68]), 0x1000u);
  EXPECT_EQ(ReadUnaligned64(&h[72]), 0u);
  EXPECT_EQ(HeaderSum(h.data(), h.size()), 0u);
}

TEST(VolumeHeader, Damage_ReplacesOnlyTheNamedFields) {
  VolumeLayout v;
  HeaderDamage damage;
  // The header will claim a length of just its own 72 bytes and a run of no blocks, while
  // v.BlockMap keeps its default.
  damage.FvLength = 72;
  damage.BlockMap = std::vector<BlockRun>{{0, 0x1000}};
  damage.BadChecksum = true;
  v.Damage = damage;
  const std::vector<UINT8> h = sim::BuildVolumeHeader(v);
  EXPECT_EQ(ReadUnaligned64(&h[FV_HEADER_FVLENGTH_OFFSET]), 72u);
  EXPECT_EQ(ReadUnaligned32(&h[56]), 0u);
  EXPECT_EQ(ReadUnaligned32(&h[60]), 0x1000u);
  // The signature was not named in the damage and so must come out intact.
  EXPECT_EQ(ReadUnaligned32(&h[40]), EFI_FVH_SIGNATURE);
  EXPECT_NE(HeaderSum(h.data(), h.size()), 0u);
  // The device still uses the true geometry.
  EXPECT_EQ(v.BlockCount(), 64u);
}

// Each layout breaks one rule, and the reason is matched as a part of Validate's message, so a
// layout refused for some other cause fails the test.
TEST(FlashLayoutValidate, RefusesLayoutsThatCannotBeBuilt) {
  struct Case {
    const char* name;
    FlashLayout layout;
    const char* reason;
  };
  FlashLayout unaligned;
  unaligned.WindowBase += 0x100;
  FlashLayout outside;
  // Moving the default volume up by 0x1000 pushes its end past the window.
  outside.Volumes[0].Offset = 0x1000;
  FlashLayout overlap = FlashLayout::SingleVolume(0x1000, 4);
  // The window is widened to 0x8000 so that the second volume, 0x2000 to 0x6000, fits in it. What
  // remains wrong is its overlap with the first, which ends at 0x4000.
  overlap.WindowSize = 0x8000;
  overlap.Volumes.push_back(overlap.Volumes[0]);
  overlap.Volumes[1].Offset = 0x2000;
  // A 64-byte block is smaller than the 72-byte header of a volume with one map entry.
  FlashLayout tinyBlock = FlashLayout::SingleVolume(64, 64);
  FlashLayout emptyRun;
  emptyRun.Volumes[0].BlockMap = {{0, 0x1000}};
  const Case cases[] = {
      {"unaligned base", unaligned, "not page aligned"},
      {"volume past the window", outside, "does not fit"},
      {"overlapping volumes", overlap, "overlaps volume 0"},
      {"first block smaller than the header", tinyBlock, "cannot hold its header"},
      {"empty run", emptyRun, "no blocks"},
  };
  for (const Case& c : cases) {
    const std::string why = c.layout.Validate();
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    std::string error;
    // Create has to refuse whatever Validate refuses, so no part can exist with such a layout.
    EXPECT_EQ(NorFlash::Create(c.layout, &error), nullptr) << c.name;
  }
  // The unchanged default gives an empty message, which is how Validate reports a valid layout.
  EXPECT_EQ(FlashLayout{}.Validate(), "");
}

TEST(FlashLayoutFromImage, FindsEveryWellFormedVolumeWithItsMap) {
  FlashLayout layout;
  layout.WindowSize = 0x40000;
  layout.Volumes = {VolumeLayout{}, VolumeLayout{}, VolumeLayout{}};
  layout.Volumes[0].BlockMap = {{2, 0x8000}, {4, 0x1000}};  // 0x14000 bytes
  // The first volume ends at 0x14000, so the search has to get across an erased gap to find this
  // one.
  layout.Volumes[1].Offset = 0x20000;
  layout.Volumes[1].BlockMap = {{16, 0x1000}};
  layout.Volumes[2].Offset = 0x30000;
  layout.Volumes[2].BlockMap = {{16, 0x1000}};
  // Damage is empty until assigned, so a default HeaderDamage goes in first and the next line sets
  // its one flag. The part can still be created, because damage changes the header bytes and not
  // the layout the device works with.
  layout.Volumes[2].Damage = HeaderDamage{};
  layout.Volumes[2].Damage->BadChecksum = true;
  auto flash = NorFlash::Create(layout);
  ASSERT_NE(flash, nullptr);
  std::string error;
  const auto found = FlashLayout::FromImage(flash->Image(), layout.WindowBase, &error);
  ASSERT_TRUE(found.has_value()) << error;
  ASSERT_EQ(found->Volumes.size(), 2u);  // the damaged header is not taken
  // Taken from the size of the image: the two volumes that were found end at 0x30000, well short
  // of it.
  EXPECT_EQ(found->WindowSize, 0x40000u);
  EXPECT_EQ(found->Volumes[0].Offset, 0u);
  ASSERT_EQ(found->Volumes[0].BlockMap.size(), 2u);
  EXPECT_EQ(found->Volumes[0].BlockMap[0].NumBlocks, 2u);
  EXPECT_EQ(found->Volumes[0].BlockMap[1].Length, 0x1000u);
  EXPECT_EQ(found->Volumes[1].Offset, 0x20000u);
  EXPECT_EQ(found->Volumes[1].Length(), 0x10000u);
}

TEST(FlashLayoutFromImage, BlankImage_HasNoVolume) {
  std::string error;
  // An image without a single usable header yields no layout at all, not one with an empty volume
  // list, and the reason is left in error.
  EXPECT_FALSE(FlashLayout::FromImage(std::vector<UINT8>(0x10000, 0xFF), FLASH_WINDOW_BASE, &error).has_value());
  EXPECT_NE(error.find("no well-formed"), std::string::npos) << error;
}

}  // namespace
