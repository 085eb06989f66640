// WriteStore into flash: the split at block boundaries, the bounds, the
// statuses and the FlashMirror, over the simulated NOR part, whose FVB Write
// refuses to cross a block just as a real part does.
#include <gtest/gtest.h>

#include <numeric>
#include <tuple>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/store/store_writer.h"
#include "driver/store/store_condition.h"
#include "tests/support/flash_bench.h"

namespace {

using flashbench::Bench;
using flashbench::Geometry;

// Byte i is Seed + 7 * i modulo 256, so the values repeat only after 256 bytes and neighbours
// differ. With Seed 1 and 40 bytes it runs 1, 8, 15 ... 18 and never yields 0xFF, so a written
// byte cannot be mistaken for an erased one.
std::vector<UINT8> Pattern(size_t Length, UINT8 Seed = 1) {
  std::vector<UINT8> bytes(Length);
  for (size_t i = 0; i < Length; ++i) bytes[i] = static_cast<UINT8>(Seed + i * 7);
  return bytes;
}

// One FVB Write call reduced to where it went and how many bytes it asked for. Comparing whole
// vectors of these checks the number, order, place and size of the calls at once.
struct Piece {
  EFI_LBA Lba;
  UINTN Offset;
  UINTN Bytes;
  bool operator==(const Piece &o) const { return Lba == o.Lba && Offset == o.Offset && Bytes == o.Bytes; }
};
// Lets gtest print the pieces readably when a comparison fails; it has to stay in the namespace of
// Piece to be found.
std::ostream &operator<<(std::ostream &os, const Piece &p) {
  return os << "{lba " << p.Lba << ", offset " << p.Offset << ", " << p.Bytes << " bytes}";
}
std::vector<Piece> PiecesOf(const std::vector<sim::FvbCallRecord> &Writes) {
  std::vector<Piece> pieces;
  for (const auto &w : Writes) pieces.push_back({w.Lba, w.Offset, w.NumBytesIn});
  return pieces;
}

// The parameter is the flash geometry and whether the bench has a FlashMirror. Each test gets its
// own fixture object and so its own bench.
class FlashWriteTest : public ::testing::TestWithParam<std::tuple<Geometry, bool>> {
 protected:
  // A failed ASSERT here makes gtest skip the test's body, so no test runs on a bench that did not
  // start.
  void SetUp() override { ASSERT_TRUE(bench.Start(std::get<0>(GetParam()), std::get<1>(GetParam()))); }
  void TearDown() override { bench.Stop(); }

  UINT64 L() const { return bench.BlockLength(); }
  // The first block boundary inside MainStore behind its header.
  UINT64 FirstBlockEndInMain() const {
    // Blocks are counted from the volume's base, not from NvBase. With 4096-byte blocks and NvBase
    // 4096 behind the base, offset is 4112, the division gives 1, and the result is base + 8192.
    // It lies strictly behind NvBase + 16.
    const UINT64 offset = bench.state->NvBase + 16 - bench.VolumeBase();
    return bench.VolumeBase() + (offset / L() + 1) * L();
  }
  // Holds only while all blocks have one length; the tests of the two-entry volume write their
  // block numbers out instead.
  EFI_LBA LbaOf(UINT64 Address) const { return (Address - bench.VolumeBase()) / L(); }
  // Takes an absolute address, unlike WRITE_MAIN_STORE_AT_OFFSET, and goes through the instance
  // the bench's state names.
  EFI_STATUS Write(UINT64 Address, const std::vector<UINT8> &Data) {
    return WriteStore(bench.state, WRITE_FLASH_AT_ADDRESS, bench.state->FvbInstance, Address,
                      static_cast<UINT32>(Data.size()), Data.data());
  }

  Bench bench;
};

// The cases of FlashWriteTest no geometry changes, run once.
class FlashWriteTestOnce : public FlashWriteTest {};

TEST_P(FlashWriteTest, WriteStore_EightBytesBeforeBlockEnd_SplitsIntoTwoPieces) {
  const UINT64 blockEnd = FirstBlockEndInMain();
  const std::vector<UINT8> data = Pattern(40);
  ASSERT_EQ(EFI_SUCCESS, Write(blockEnd - 8, data));
  // Of the 40 bytes, 8 fill the end of the first block and the other 32 start at offset 0 of the
  // next one.
  const std::vector<Piece> expected = {{LbaOf(blockEnd) - 1, L() - 8, 8}, {LbaOf(blockEnd), 0, 32}};
  EXPECT_EQ(expected, PiecesOf(bench.Writes()));
  EXPECT_EQ(data, bench.Flash(blockEnd - 8, 40));
}

TEST_P(FlashWriteTest, WriteStore_CoveringAWholeMiddleBlock_WritesItInOnePiece) {
  const UINT64 blockEnd = FirstBlockEndInMain();
  const std::vector<UINT8> data = Pattern(8 + L() + 8, 3);
  // The write ends 8 bytes into the block after the middle one. A geometry whose MainStore is too
  // short for that must stop here, before the expectations below lose their meaning.
  ASSERT_LE(blockEnd + L() + 8, bench.state->NvBase + bench.state->NvAreaLength);
  ASSERT_EQ(EFI_SUCCESS, Write(blockEnd - 8, data));
  const EFI_LBA middle = LbaOf(blockEnd);
  // With 4096-byte blocks the 4112 bytes split into 8, 4096 and 8: a full block is neither divided
  // further nor merged with its neighbours.
  const std::vector<Piece> expected = {{middle - 1, L() - 8, 8}, {middle, 0, L()}, {middle + 1, 0, 8}};
  EXPECT_EQ(expected, PiecesOf(bench.Writes()));
  EXPECT_EQ(data, bench.Flash(blockEnd - 8, data.size()));
}

// The last byte written is the last of its block, so no second piece, not even an empty one, may
// follow at the next block.
TEST_P(FlashWriteTest, WriteStore_EndingExactlyAtBlockEnd_IsOnePiece) {
  const UINT64 blockEnd = FirstBlockEndInMain();
  ASSERT_EQ(EFI_SUCCESS, Write(blockEnd - 12, Pattern(12)));
  const std::vector<Piece> expected = {{LbaOf(blockEnd) - 1, L() - 12, 12}};
  EXPECT_EQ(expected, PiecesOf(bench.Writes()));
}

TEST_P(FlashWriteTest, WriteStore_ByOffset_CountsFromNvBase) {
  const std::vector<UINT8> data = Pattern(32);
  // The fourth argument is an offset here: 16 must land at NvBase + 16, the first byte behind the
  // store's header.
  ASSERT_EQ(EFI_SUCCESS, WriteStore(bench.state, WRITE_MAIN_STORE_AT_OFFSET, 0, 16, 32, data.data()));
  EXPECT_EQ(data, bench.Flash(bench.state->NvBase + 16, 32));
}

// The same bench, always with a FlashMirror.
using FlashMirrorWriteTest = FlashWriteTest;

TEST_P(FlashMirrorWriteTest, WriteStore_WithMirrorBeforeExitBootServices_MirrorFollowsFlash) {
  const UINT64 at = FirstBlockEndInMain() - 8;
  ASSERT_EQ(EFI_SUCCESS, Write(at, Pattern(40)));
  std::string difference;
  // Compares the whole of MainStore rather than the 40 bytes, so a mirror copy that lands in a
  // wrong place within it shows up as well.
  EXPECT_TRUE(bench.mirror->MatchesFlash(bench.state->NvBase, bench.state->NvAreaLength, &difference)) << difference;
}

TEST_P(FlashMirrorWriteTest, WriteStore_FailingWrite_MirrorTakesTheReportedCountOnly) {
  const UINT64 at = FirstBlockEndInMain() - 8;
  sim::FvbFault fault;
  fault.Status = EFI_DEVICE_ERROR;
  // The first piece is the 8 bytes before the block's end. The part applies 3 of them and then
  // reports the error.
  fault.BytesApplied = 3;
  bench.Fvb().InjectFault(sim::FvbSlot::Write, fault);
  const std::vector<UINT8> data = Pattern(40);
  EXPECT_EQ(EFI_DEVICE_ERROR, Write(at, data));
  // The crossing piece failed: nothing after it was attempted.
  EXPECT_EQ(1u, bench.Writes().size());
  const std::vector<UINT8> mirrored = bench.Mirror(at, 40);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(data[i], mirrored[i]) << i;
  // The remaining 37 bytes must still read as erased: 5 from the failed piece and 32 from the
  // piece never attempted.
  for (size_t i = 3; i < 40; ++i) EXPECT_EQ(0xFF, mirrored[i]) << i;
  std::string difference;
  EXPECT_TRUE(bench.mirror->MatchesFlash(at, 40, &difference)) << difference;
}

TEST_P(FlashMirrorWriteTest, WriteStore_AtRuntime_NeverTouchesTheMirror) {
  // Has to come before the snapshot and the write: from here on the mirror is read through
  // MirrorAfterExit, and WriteStore must take its runtime path.
  bench.ExitBootServices();
  const UINT64 at = bench.state->NvBase + 16;
  // A write into the poisoned pages would also stop the sanitized build.
  const std::vector<UINT8> before = bench.MirrorAfterExit(bench.state->NvBase, bench.state->NvAreaLength);
  const std::vector<UINT8> data = Pattern(40);
  ASSERT_EQ(EFI_SUCCESS, Write(at, data));
  EXPECT_EQ(data, bench.Flash(at, 40));
  // Flash has changed by now and the mirror has not, so the two are meant to differ, the opposite
  // of the tests before ExitBootServices.
  EXPECT_EQ(before, bench.MirrorAfterExit(bench.state->NvBase, bench.state->NvAreaLength));
}

TEST_P(FlashMirrorWriteTest, WriteStore_RunningPastMainStore_MirrorsOnlyTheAreaBytes) {
  // Flash behind MainStore that is neither area: a write may reach it, the
  // mirror copy may not (it may lie outside the mirror altogether).
  const UINT64 mainEnd = bench.state->NvBase + bench.state->NvAreaLength;
  // Adds the 64 bytes behind the area to the ranges the test owns, since 16 of the 24 bytes
  // written below fall there.
  bench.flash->AddOwnedRange(mainEnd, 64);
  const std::vector<UINT8> data = Pattern(24);
  ASSERT_EQ(EFI_SUCCESS, Write(mainEnd - 8, data));
  EXPECT_EQ(data, bench.Flash(mainEnd - 8, 24));
  const std::vector<UINT8> mirrored = bench.Mirror(mainEnd - 8, 24);
  // The copy is clipped, not dropped: the 8 bytes inside MainStore are mirrored although the same
  // write runs on past its end.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(data[i], mirrored[i]) << i;
  for (size_t i = 8; i < 24; ++i) EXPECT_EQ(0xFF, mirrored[i]) << "mirror byte outside the areas changed at " << i;
}

// The backup area is the second range the mirror follows; a copy limited to MainStore would leave
// these 16 bytes different from flash.
TEST_P(FlashMirrorWriteTest, WriteStore_IntoBackupArea_IsMirroredToo) {
  const UINT64 at = bench.state->BackupBase + 16;
  ASSERT_EQ(EFI_SUCCESS, Write(at, Pattern(16)));
  std::string difference;
  EXPECT_TRUE(bench.mirror->MatchesFlash(at, 16, &difference)) << difference;
}

TEST_P(FlashWriteTest, WriteStore_Bounds_RefusedWritesTouchNothing) {
  const UINT64 volumeEnd = bench.VolumeBase() + flashbench::VolumeLength(bench.geometry.BlockMap);
  struct Case {
    const char *What;
    UINT64 Address;
    UINT32 Size;
    UINTN Instance;
  };
  // Each row breaks one rule. The first ends 8 bytes past the volume, the second asks for the
  // smallest write behind it, and the third ends before the volume begins. The last instance has
  // 32 zero low bits, so cutting it to 32 bits would turn it into the valid instance 0.
  const Case cases[] = {
      {"runs past the volume's end", volumeEnd - 8, 16, 0},
      {"starts at the volume's end", volumeEnd, 1, 0},
      {"starts before the volume", bench.VolumeBase() - 16, 8, 0},
      {"instance equal to FvbCount", bench.state->NvBase + 16, 8, 1},
      {"instance far beyond FvbCount", bench.state->NvBase + 16, 8, 0x100000000ull},
  };
  const std::vector<UINT8> data = Pattern(16);
  for (const Case &c : cases) {
    // Taken anew for each case and covering the whole image, so that a stray write anywhere in it
    // is noticed, not just one at the refused address.
    const std::vector<UINT8> window = bench.flash->Image();
    const std::vector<UINT8> mirror =
        bench.mirror ? bench.Mirror(bench.VolumeBase(), bench.flash->Size()) : std::vector<UINT8>();
    EXPECT_EQ(EFI_INVALID_PARAMETER,
              WriteStore(bench.state, WRITE_FLASH_AT_ADDRESS, c.Instance, c.Address, c.Size, data.data()))
        << c.What;
    EXPECT_EQ(0u, bench.Writes().size()) << c.What;
    EXPECT_EQ(window, bench.flash->Image()) << c.What;
    if (bench.mirror) EXPECT_EQ(mirror, bench.Mirror(bench.VolumeBase(), bench.flash->Size())) << c.What;
  }
  // One byte short of the volume's end is writable, and so is a write that
  // ends on the volume's last byte: an area that ends with its volume has
  // records that end there.
  bench.flash->AddOwnedRange(volumeEnd - 16, 16);
  // The 15 bytes end at volumeEnd - 2, which leaves the last byte erased for the one-byte write
  // that follows.
  EXPECT_EQ(EFI_SUCCESS, WriteStore(bench.state, WRITE_FLASH_AT_ADDRESS, 0, volumeEnd - 16, 15, data.data()));
  EXPECT_EQ(0xFF, bench.Flash(volumeEnd - 1, 1)[0]);
  const std::vector<UINT8> last = {0x00};
  EXPECT_EQ(EFI_SUCCESS, WriteStore(bench.state, WRITE_FLASH_AT_ADDRESS, 0, volumeEnd - 1, 1, last.data()));
  EXPECT_EQ(0x00, bench.Flash(volumeEnd - 1, 1)[0]);
}

TEST_P(FlashWriteTestOnce, WriteStore_GetPhysicalAddressFails_ReturnsItsStatusAndWritesNothing) {
  sim::FvbFault fault;
  // WriteStore returns this status in no other test here, so seeing it come back shows that it was
  // passed on and not replaced.
  fault.Status = EFI_NOT_READY;
  bench.Fvb().InjectFault(sim::FvbSlot::GetPhysicalAddress, fault);
  EXPECT_EQ(EFI_NOT_READY, Write(bench.state->NvBase + 16, Pattern(8)));
  EXPECT_EQ(0u, bench.Writes().size());
}

TEST_P(FlashWriteTest, WriteStore_WriteReportsSuccessForFewerBytes_FailsWithoutMisplacingTheRest) {
  const UINT64 at = FirstBlockEndInMain() - 8;
  sim::FvbFault fault;
  fault.Status = EFI_SUCCESS;
  // The part claims success but applies 4 of the 8 bytes. WriteStore has to compare the count as
  // well as the status, and answers with EFI_DEVICE_ERROR.
  fault.BytesApplied = 4;
  bench.Fvb().InjectFault(sim::FvbSlot::Write, fault);
  const std::vector<UINT8> data = Pattern(40);
  EXPECT_EQ(EFI_DEVICE_ERROR, Write(at, data));
  // Carrying on would put data[4..] at the next block's start.
  EXPECT_EQ(1u, bench.Writes().size());
  EXPECT_EQ(std::vector<UINT8>(32, 0xFF), bench.Flash(at + 8, 32));
}

TEST_P(FlashWriteTestOnce, WriteStore_AfterFailedReclaim_RefusesEveryFlashWrite) {
  // Sets the condition directly instead of provoking a failed reclaim. Both ways of addressing
  // flash must then be refused.
  RefuseMainStoreWrites();
  EXPECT_EQ(EFI_DEVICE_ERROR, Write(bench.state->NvBase + 16, Pattern(8)));
  const UINT8 state = 0x7E;
  // Offset 18 is byte 2, the state byte, of the first record behind the 16-byte header: even
  // marking a record as in deletion is refused.
  EXPECT_EQ(EFI_DEVICE_ERROR, WriteStore(bench.state, WRITE_MAIN_STORE_AT_OFFSET, 0, 18, 1, &state));
  EXPECT_EQ(0u, bench.Writes().size());
  EXPECT_EQ(0u, bench.flash->Counters().Operations);
}

TEST_P(FlashWriteTestOnce, WriteStore_ZeroLength_CallsNoWrite) {
  // With a length of zero the data pointer may be null, and the call still succeeds.
  EXPECT_EQ(EFI_SUCCESS, WriteStore(bench.state, WRITE_MAIN_STORE_AT_OFFSET, 0, 16, 0, nullptr));
  EXPECT_EQ(0u, bench.Writes().size());
}

// Every standard geometry runs twice, without and with a mirror. The suite derived from this
// fixture needs its own instantiation below.
INSTANTIATE_TEST_SUITE_P(Geometries, FlashWriteTest,
                         ::testing::Combine(::testing::ValuesIn(flashbench::StandardGeometries()), ::testing::Bool()),
                         [](const auto &info) {
                           return flashbench::GeometryName(std::get<0>(info.param), std::get<1>(info.param));
                         });
INSTANTIATE_TEST_SUITE_P(DefaultGeometry, FlashWriteTestOnce, flashbench::OneGeometry(), [](const auto &info) {
  return flashbench::GeometryName(std::get<0>(info.param), std::get<1>(info.param));
});
// The mirror flag is fixed to true because these tests use bench.mirror unchecked. The geometry's
// name alone is therefore enough to keep the test names unique.
INSTANTIATE_TEST_SUITE_P(Geometries, FlashMirrorWriteTest,
                         ::testing::Combine(::testing::ValuesIn(flashbench::StandardGeometries()),
                                            ::testing::Values(true)),
                         [](const auto &info) { return std::get<0>(info.param).Name; });

// A volume of two BlockMap entries: two 16 KiB blocks, then 4 KiB blocks.
// Block numbers run on through both entries.
Geometry TwoEntryGeometry() { return {"TwoEntries", {{2, 16384}, {32, 4096}}, 16384, 65536, 32768, true}; }

class TwoEntryWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bench.Start(TwoEntryGeometry(), true)); }
  void TearDown() override { bench.Stop(); }
  Bench bench;
};

TEST_F(TwoEntryWriteTest, WriteStore_IntoSecondEntry_NumbersBlocksAcrossEntries) {
  const UINT64 at = bench.VolumeBase() + 2 * 16384 + 256;
  const std::vector<UINT8> data = Pattern(16);
  ASSERT_EQ(EFI_SUCCESS, WriteStore(bench.state, WRITE_FLASH_AT_ADDRESS, 0, at, 16, data.data()));
  // The address is 256 bytes behind the two 16 KiB blocks, so the block is number 2; a count
  // restarted for the second entry would give 0.
  const std::vector<Piece> expected = {{2, 256, 16}};
  EXPECT_EQ(expected, PiecesOf(bench.Writes()));
  EXPECT_EQ(data, bench.Flash(at, 16));
}

TEST_F(TwoEntryWriteTest, WriteStore_CrossingIntoSecondEntry_SplitsAtTheEntryBoundary) {
  const UINT64 boundary = bench.VolumeBase() + 2 * 16384;
  const std::vector<UINT8> data = Pattern(8 + 4096 + 8);
  ASSERT_EQ(EFI_SUCCESS, WriteStore(bench.state, WRITE_FLASH_AT_ADDRESS, 0, boundary - 8,
                                    static_cast<UINT32>(data.size()), data.data()));
  // Block 1 is still 16 KiB long and gives up its last 8 bytes, block 2 is a full 4 KiB, and block
  // 3 takes the rest. Using the first entry's length throughout would put the last 8 bytes in
  // block 2 at offset 4096.
  const std::vector<Piece> expected = {{1, 16384 - 8, 8}, {2, 0, 4096}, {3, 0, 8}};
  EXPECT_EQ(expected, PiecesOf(bench.Writes()));
  EXPECT_EQ(data, bench.Flash(boundary - 8, data.size()));
  std::string difference;
  EXPECT_TRUE(bench.mirror->MatchesFlash(bench.state->NvBase, bench.state->NvAreaLength, &difference)) << difference;
}

// A volume header whose block map describes only its first two blocks while
// FvLength covers all 64.
class ShortBlockMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::HeaderDamage damage;
    // Replaces only the map in the header; the geometry passed to Start keeps its 64 blocks.
    damage.BlockMap = std::vector<sim::BlockRun>{{2, 4096}};
    ASSERT_TRUE(bench.Start({"ShortMap", {{64, 4096}}, 4096, 8 * 4096, 4 * 4096, true}, false, {}, damage));
  }
  void TearDown() override { bench.Stop(); }
  Bench bench;
};

TEST_F(ShortBlockMapTest, WriteStore_PartlyBeyondTheBlockMap_WritesNothingAndFails) {
  // 8 bytes in block 1 (described), 32 in block 2 (not described): writing
  // the first piece alone would leave half a record and report success.
  const UINT64 at = bench.VolumeBase() + 2 * 4096 - 8;
  const std::vector<UINT8> data = Pattern(40);
  EXPECT_EQ(EFI_INVALID_PARAMETER, WriteStore(bench.state, WRITE_FLASH_AT_ADDRESS, 0, at, 40, data.data()));
  EXPECT_EQ(0u, bench.Writes().size());
  // Also covers the 8 bytes in the described block: the whole range must be checked against the
  // map before the first piece is written.
  EXPECT_EQ(std::vector<UINT8>(40, 0xFF), bench.Flash(at, 40));
}

TEST_F(ShortBlockMapTest, WriteStore_WhollyBeyondTheBlockMap_Fails) {
  // Block 3 lies behind the 8192 bytes the map describes but inside FvLength, so a check against
  // the volume's length alone would let it through.
  const UINT64 at = bench.VolumeBase() + 3 * 4096 + 16;
  const std::vector<UINT8> data = Pattern(8);
  EXPECT_EQ(EFI_INVALID_PARAMETER, WriteStore(bench.state, WRITE_FLASH_AT_ADDRESS, 0, at, 8, data.data()));
  EXPECT_EQ(0u, bench.Writes().size());
}

// The counterpart of the two refusals: a short map blocks only what it leaves out, and described
// blocks stay writable.
TEST_F(ShortBlockMapTest, WriteStore_InsideTheBlockMap_Works) {
  const UINT64 at = bench.state->NvBase + 16;
  const std::vector<UINT8> data = Pattern(8);
  EXPECT_EQ(EFI_SUCCESS, WriteStore(bench.state, WRITE_FLASH_AT_ADDRESS, 0, at, 8, data.data()));
  EXPECT_EQ(data, bench.Flash(at, 8));
}

}  // namespace
