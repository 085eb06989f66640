// The ways the simulated part can fail: the fault models of the operation the
// power fails in, and device errors with the power on.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/sim/flash_fixture.h"
#include "sim/flash/nor_flash.h"

namespace {

using sim::CutModel;
using sim::DeviceError;
using sim::ErrorEffect;
using sim::FlashLayout;
using sim::NorFlash;
using sim::PowerCut;

// Gives each test a fresh part of the default layout and a working address, data, inside it.
// TornProgram and TornErase restore power and contents before they arm a cut, so one test can tear
// the same bytes many times with different seeds; both return the raw bytes for the test to judge.
class FaultModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    flash = NorFlash::Create(FlashLayout{}, &error);
    ASSERT_NE(flash, nullptr) << error;
    data = flash->PhysicalBase() + 0x2000;  // block 2, away from the header
  }
  std::vector<UINT8> Bytes(UINT64 offset, UINT64 length) { return flash->Read(data + offset, length); }
  // The power fails in the next program of `source` at data + 0 under `cut`;
  // returns what the bytes then hold.
  std::vector<UINT8> TornProgram(const PowerCut& cut, const std::vector<UINT8>& source) {
    // The previous torn operation left the part without power, so it has to come back up before
    // anything else is done.
    flash->PowerUp();
    // The 16 extra erased bytes are returned along with the range, so a caller can see whether the
    // program wrote past its end.
    flash->FillRaw(data, source.size() + 16, 0xFF);
    // Armed only after the bytes are prepared, so that the operation meant to fail is the first
    // one the cut meets.
    flash->ArmPowerCut(cut);
    EXPECT_EQ(flash->Program(data, source.data(), source.size()), EFI_DEVICE_ERROR);
    EXPECT_TRUE(flash->PowerLost());
    return Bytes(0, source.size() + 16);
  }
  // The same for an erase of `length` bytes over bytes that hold `old`.
  std::vector<UINT8> TornErase(const PowerCut& cut, const std::vector<UINT8>& old) {
    flash->PowerUp();
    // Guard bytes of 0x5A lie on both sides of the range. The value is neither 0xFF nor 0x00, so a
    // stray erase and a stray zeroing would both show.
    flash->FillRaw(data - 16, old.size() + 32, 0x5A);
    flash->WriteRaw(data, old.data(), old.size());
    flash->ArmPowerCut(cut);
    EXPECT_EQ(flash->Erase(data, old.size()), EFI_DEVICE_ERROR);
    EXPECT_TRUE(flash->PowerLost());
    // Nothing outside the range changes.
    EXPECT_EQ(flash->Read(data - 16, 16), std::vector<UINT8>(16, 0x5A));
    EXPECT_EQ(Bytes(old.size(), 16), std::vector<UINT8>(16, 0x5A));
    return Bytes(0, old.size());
  }

  std::unique_ptr<NorFlash> flash;
  EFI_PHYSICAL_ADDRESS data = 0;
};

std::vector<UINT8> Zeros(size_t n) { return std::vector<UINT8>(n, 0x00); }

// Counts the zero bytes among the first n, which equals the bytes landed when zeros were
// programmed over erased flash. After an erase of zeroed bytes it counts those not yet erased. n
// must not exceed got.size().
int Applied(const std::vector<UINT8>& got, size_t n) {
  int count = 0;
  for (size_t i = 0; i < n; ++i) count += got[i] == 0x00 ? 1 : 0;
  return count;
}

TEST(CutModelNames, EveryModelParsesBackFromItsName) {
  for (CutModel m : sim::kAllCutModels) {
    // For Prefix the comparison below would hold even if nothing were parsed; there the returned
    // true carries the check.
    CutModel parsed = CutModel::Prefix;
    ASSERT_TRUE(sim::ParseCutModel(sim::CutModelName(m), &parsed)) << sim::CutModelName(m);
    EXPECT_EQ(parsed, m);
  }
  CutModel unused;
  EXPECT_FALSE(sim::ParseCutModel("garbage", &unused));
  ErrorEffect effect;
  EXPECT_TRUE(sim::ParseErrorEffect("whole", &effect));
  EXPECT_EQ(effect, ErrorEffect::Whole);
  EXPECT_FALSE(sim::ParseErrorEffect("half", &effect));
}

TEST_F(FaultModelTest, OutOfOrder_AppliesExactlyThatManyBytesAnywhere_ChosenBySeed) {
  const std::vector<UINT8> source = Zeros(32);
  std::set<std::vector<UINT8>> patterns;
  bool notPrefix = false;
  // Of 32 bytes: the fewest that can land, half of them, and all but one.
  for (UINT64 count : {UINT64{1}, UINT64{16}, UINT64{31}}) {
    for (UINT64 seed = 1; seed <= 6; ++seed) {
      const std::vector<UINT8> got = TornProgram(PowerCut{1, count, CutModel::OutOfOrder, seed}, source);
      EXPECT_EQ(Applied(got, 32), static_cast<int>(count)) << "count " << count << " seed " << seed;
      // Each byte is either its old value or the new one; nothing behind the range.
      for (size_t i = 0; i < 32; ++i) EXPECT_TRUE(got[i] == 0x00 || got[i] == 0xFF);
      EXPECT_EQ(std::vector<UINT8>(got.begin() + 32, got.end()), std::vector<UINT8>(16, 0xFF));
      // A prefix of count bytes would leave the first count positions all zero, so one that is not
      // zero proves the bytes landed elsewhere. With count 1, a got[0] of 0xFF is enough.
      for (UINT64 i = 0; i < count; ++i) notPrefix = notPrefix || got[i] != 0x00;
      patterns.insert(got);
    }
  }
  EXPECT_TRUE(notPrefix) << "the bytes that land are always the first ones";
  // Three counts times six seeds make 18 runs, and runs with different counts cannot match. At
  // least 13 distinct patterns are wanted, which leaves room for a few seeds that happen to agree.
  EXPECT_GT(patterns.size(), 12u) << "the seed hardly changes which bytes land";
  // The same seed tears the same way.
  EXPECT_EQ(TornProgram(PowerCut{1, 9, CutModel::OutOfOrder, 77}, source),
            TornProgram(PowerCut{1, 9, CutModel::OutOfOrder, 77}, source));
  // The operation is recorded with the bytes that landed.
  EXPECT_EQ(flash->Operations().back().Applied, 9u);
  EXPECT_TRUE(flash->Operations().back().PowerFailed);
}

TEST_F(FaultModelTest, PartialBits_BytesBeforeLand_TheByteInFlightGetsSomeOfItsBits) {
  // 0x0F clears four bits of 0xFF: the byte in flight keeps some of them set.
  const std::vector<UINT8> source = {0x00, 0x00, 0x0F, 0x00};
  std::set<int> clearedCounts;
  for (UINT64 seed = 0; seed < 24; ++seed) {
    // Two bytes land whole, so the byte at index 2 is the one in flight and index 3 is not
    // reached.
    const std::vector<UINT8> got = TornProgram(PowerCut{1, 2, CutModel::PartialBits, seed}, source);
    EXPECT_EQ(got[0], 0x00);
    EXPECT_EQ(got[1], 0x00);
    EXPECT_EQ(got[3], 0xFF) << "a byte behind the one in flight landed";
    const UINT8 inFlight = got[2];
    // The low four bits of 0x0F are ones, and programming only clears bits where the source holds
    // a zero, so they must stay set.
    EXPECT_EQ(inFlight & 0x0F, 0x0F) << "a bit the program does not clear was cleared";
    // Counts the cleared bits of the high half. For 0x5F the high half is 0101 with two bits set,
    // so 4 - 2 gives 2 cleared.
    const int cleared = 4 - __builtin_popcount(inFlight >> 4);
    // Strictly between 0 and 4: a byte left at its old value or completely programmed would not be
    // a partial one.
    EXPECT_GT(cleared, 0) << "seed " << seed;
    EXPECT_LT(cleared, 4) << "seed " << seed;
    clearedCounts.insert(cleared);
  }
  // The set over all 24 seeds must be complete, so a model that settled on one fixed number of
  // bits would fail here.
  EXPECT_EQ(clearedCounts, (std::set<int>{1, 2, 3})) << "one bit, all but one and a mix all come out";
}

// 0x7F clears only the top bit of 0xFF. With a single bit to change there is no state between old
// and new, and the model settles on the old value for every seed tried.
TEST_F(FaultModelTest, PartialBits_ByteThatClearsOneBit_KeepsItsOldValue) {
  const std::vector<UINT8> source = {0x7F};  // a state byte: one bit
  for (UINT64 seed = 0; seed < 8; ++seed) {
    EXPECT_EQ(TornProgram(PowerCut{1, 0, CutModel::PartialBits, seed}, source)[0], 0xFF);
  }
}

TEST_F(FaultModelTest, PartialBits_Erase_TheByteInFlightGetsSomeOfItsBitsSet) {
  const std::vector<UINT8> old = {0x00, 0x00, 0x00};
  for (UINT64 seed = 0; seed < 8; ++seed) {
    // One byte is erased whole, the byte at index 1 is in flight and must end strictly between
    // 0x00 and 0xFF, and index 2 keeps its old zero.
    const std::vector<UINT8> got = TornErase(PowerCut{1, 1, CutModel::PartialBits, seed}, old);
    EXPECT_EQ(got[0], 0xFF);
    EXPECT_NE(got[1], 0x00);
    EXPECT_NE(got[1], 0xFF);
    EXPECT_EQ(got[2], 0x00);
  }
}

TEST_F(FaultModelTest, EraseGarbage_EachByteErasedUnchangedOrZero_AllThreeComeOut) {
  std::vector<UINT8> old(4096);
  // The values run from 0x11 to 0xD8 (0x11 + 199), never 0x00 or 0xFF, so an unchanged byte cannot
  // be mistaken for an erased or a zeroed one.
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<UINT8>(0x11 + i % 200);
  bool erased = false, unchanged = false, zero = false, wholeHeaderKept = false;
  for (UINT64 seed = 1; seed <= 16; ++seed) {
    const std::vector<UINT8> got = TornErase(PowerCut{1, 0, CutModel::EraseGarbage, seed}, old);
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(got[i] == 0xFF || got[i] == 0x00 || got[i] == old[i]) << "byte " << i << " seed " << seed;
      erased = erased || got[i] == 0xFF;
      zero = zero || got[i] == 0x00;
      unchanged = unchanged || got[i] == old[i];
    }
    // Sixteen neighbours surviving together would be very unlikely if every byte drew its outcome
    // alone, so this asks for whole stretches that share one. It matters because a stale header
    // can then still look intact after a torn erase.
    wholeHeaderKept = wholeHeaderKept || std::equal(old.begin(), old.begin() + 16, got.begin());
  }
  EXPECT_TRUE(erased && unchanged && zero);
  EXPECT_TRUE(wholeHeaderKept) << "no seed keeps a whole 16-byte header while the rest is torn";
}

TEST_F(FaultModelTest, EraseZero_WholeRangeZero_AProgramTearsAsPrefix) {
  const std::vector<UINT8> old(64, 0xA5);
  // The byte count in the cut is 0, yet the whole range reads zero: for an erase this model does
  // not go by the count.
  EXPECT_EQ(TornErase(PowerCut{1, 0, CutModel::EraseZero, 3}, old), Zeros(64));
  // For a program the count does apply: five bytes land and the rest stay erased. The comparison
  // takes nine bytes, one more than the source, to include the first byte behind it.
  const std::vector<UINT8> got = TornProgram(PowerCut{1, 5, CutModel::EraseZero, 3}, Zeros(8));
  EXPECT_EQ(std::vector<UINT8>(got.begin(), got.begin() + 9),
            (std::vector<UINT8>{0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(FaultModelTest, Prefix_IsTheDefaultModel) {
  // Checked three ways: before any cut is armed, through the two-argument ArmPowerCut, and through
  // a PowerCut that leaves its model out.
  EXPECT_EQ(flash->ArmedCut().Model, CutModel::Prefix);
  flash->ArmPowerCut(1, 3);
  EXPECT_EQ(flash->ArmedCut().Model, CutModel::Prefix);
  const std::vector<UINT8> got = TornProgram(PowerCut{1, 3}, Zeros(6));
  EXPECT_EQ(std::vector<UINT8>(got.begin(), got.begin() + 6), (std::vector<UINT8>{0, 0, 0, 0xFF, 0xFF, 0xFF}));
}

// Device errors: the operation fails, the power stays on.
struct ErrorCase {
  const char* Name;
  ErrorEffect Effect;
  // Matters for the prefix cases only; the nothing and whole cases pass 0 and still land 0 and 8
  // bytes.
  UINT64 Bytes;
  size_t Landed;  // of 8 bytes programmed
};

// Runs the two tests below once for each ErrorCase in the Effects list, each time on a new part
// from the inherited SetUp.
class DeviceErrorTest : public FaultModelTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(DeviceErrorTest, NthProgramFails_AppliesItsShare_TheNextOneWorks) {
  const ErrorCase& c = GetParam();
  const std::vector<UINT8> zeros = Zeros(8);
  // The 2 lets one program through and fails the next. The first goes to data + 0x100, clear of
  // the eight bytes examined afterwards.
  flash->ArmDeviceError(DeviceError{2, c.Effect, c.Bytes, false});
  ASSERT_EQ(flash->Program(data + 0x100, zeros.data(), 1), EFI_SUCCESS);
  // No case expects 99, so a Program that failed without reporting its count would be caught.
  UINT64 applied = 99;
  EXPECT_EQ(flash->Program(data, zeros.data(), 8, &applied), EFI_DEVICE_ERROR);
  EXPECT_EQ(applied, c.Landed);
  EXPECT_FALSE(flash->PowerLost());
  EXPECT_EQ(Applied(Bytes(0, 8), 8), static_cast<int>(c.Landed));
  // Together with the total above this pins the position: for Landed 3 there are three zeros in
  // all eight bytes and three in the first three, so none lies further back.
  EXPECT_EQ(Applied(Bytes(0, c.Landed), c.Landed), static_cast<int>(c.Landed)) << "the bytes that land are a prefix";
  EXPECT_TRUE(flash->Operations().back().DeviceFailed);
  // The count is still 1 after the retry below, so a success does not add to it.
  EXPECT_EQ(flash->DeviceErrors(), 1u);
  // Transient: the same operation again works.
  EXPECT_EQ(flash->Program(data, zeros.data(), 8), EFI_SUCCESS);
  EXPECT_EQ(Bytes(0, 8), zeros);
  EXPECT_EQ(flash->DeviceErrors(), 1u);
}

TEST_P(DeviceErrorTest, NthEraseFails_AppliesItsShare) {
  const ErrorCase& c = GetParam();
  // The bytes start at zero, so each one that the failed erase did reach turns to 0xFF and can be
  // counted.
  flash->FillRaw(data, 8, 0x00);
  flash->ArmDeviceError(DeviceError{1, c.Effect, c.Bytes, false});
  EXPECT_EQ(flash->Erase(data, 8), EFI_DEVICE_ERROR);
  EXPECT_FALSE(flash->PowerLost());
  // Applied counts the zeros that remain. When a prefix of 3 was erased, five are left and 8 - 5
  // gives the 3 that landed.
  EXPECT_EQ(8 - Applied(Bytes(0, 8), 8), static_cast<int>(c.Landed));
  EXPECT_EQ(flash->Erase(data, 8), EFI_SUCCESS);
  EXPECT_EQ(Bytes(0, 8), std::vector<UINT8>(8, 0xFF));
}

// The prefix of 50 is cut to the eight bytes of the operation. The names become part of the test
// names, where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Effects, DeviceErrorTest,
                         ::testing::Values(ErrorCase{"nothing", ErrorEffect::Nothing, 0, 0},
                                           ErrorCase{"prefix", ErrorEffect::Prefix, 3, 3},
                                           ErrorCase{"prefix_longer_than_the_operation", ErrorEffect::Prefix, 50, 8},
                                           ErrorCase{"whole", ErrorEffect::Whole, 0, 8}),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.Name; });

TEST_F(FaultModelTest, PermanentError_KeepsFailingOnItsBlock_OtherBlocksWork) {
  const std::vector<UINT8> zeros = Zeros(4);
  // The last field makes the error permanent. The first failing program, at data + 0x10, settles
  // which block is worn, and programs and erases there fail from then on.
  flash->ArmDeviceError(DeviceError{1, ErrorEffect::Nothing, 0, true});
  EXPECT_EQ(flash->Program(data + 0x10, zeros.data(), 4), EFI_DEVICE_ERROR);
  // The same 4 KiB block, elsewhere in it: still worn.
  EXPECT_EQ(flash->Program(data + 0xF00, zeros.data(), 4), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash->Erase(data, 0x1000), EFI_DEVICE_ERROR);
  // The next block works.
  EXPECT_EQ(flash->Program(data + 0x1000, zeros.data(), 4), EFI_SUCCESS);
  EXPECT_EQ(Bytes(0x10, 4), std::vector<UINT8>(4, 0xFF));
  EXPECT_EQ(Bytes(0xF00, 4), std::vector<UINT8>(4, 0xFF));
  // Two programs and one erase failed; the program into the next block did not count.
  EXPECT_EQ(flash->DeviceErrors(), 3u);
  EXPECT_FALSE(flash->PowerLost());
  // Disarming also lifts the wear: the same program that failed first now succeeds on bytes that
  // were never changed.
  flash->DisarmDeviceError();
  EXPECT_EQ(flash->Program(data + 0x10, zeros.data(), 4), EFI_SUCCESS);
}

TEST_F(FaultModelTest, PowerCutAndDeviceErrorOnOneOperation_ThePowerCutWins) {
  const std::vector<UINT8> zeros = Zeros(4);
  // Both faults are set for the first operation. The device error alone would land all four bytes,
  // so a result of one zero and three 0xFF can only come from the power cut.
  flash->ArmDeviceError(DeviceError{1, ErrorEffect::Whole, 0, false});
  flash->ArmPowerCut(PowerCut{1, 1, CutModel::Prefix, 0});
  EXPECT_EQ(flash->Program(data, zeros.data(), 4), EFI_DEVICE_ERROR);
  EXPECT_TRUE(flash->PowerLost());
  EXPECT_EQ(Bytes(0, 4), (std::vector<UINT8>{0x00, 0xFF, 0xFF, 0xFF}));
}

// Through the FVB protocol the driver uses, and across a reboot.
class DeviceErrorThroughFvb : public simtest::FlashBoot {};

TEST_F(DeviceErrorThroughFvb, WriteAnswersDeviceErrorWithTheBytesThatLanded_CountRunsAcrossBoots) {
  StartFlash();
  // Set on the part before any boot, and the part outlives the boots. The first boot's write is
  // program one and passes; the second boot's first write is program two and fails, so neither
  // EndBoot nor StartBoot may restart the count.
  flash->ArmDeviceError(DeviceError{2, ErrorEffect::Prefix, 2, false});
  UINT8 zeros[4] = {0, 0, 0, 0};
  StartBoot();
  UINTN n = 4;
  // The writes go to blocks 1, 2 and 3, which leaves the volume header in block 0 alone and gives
  // each write erased bytes.
  ASSERT_EQ(Fvb()->Write(Fvb(), 1, 0, &n, zeros), EFI_SUCCESS);
  EndBoot();
  StartBoot();
  // Write takes the length in n and puts the number of bytes written back into it, so n is set
  // again before each call; after the failure it holds 2.
  n = 4;
  EXPECT_EQ(Fvb()->Write(Fvb(), 2, 0, &n, zeros), EFI_DEVICE_ERROR);
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(flash->PowerLost());
  EXPECT_EQ(FlashBytes(flash->VolumeBase(0) + 2 * 0x1000, 4), (std::vector<UINT8>{0x00, 0x00, 0xFF, 0xFF}));
  n = 4;
  EXPECT_EQ(Fvb()->Write(Fvb(), 3, 0, &n, zeros), EFI_SUCCESS);
}

}  // namespace
