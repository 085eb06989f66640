// The NOR part itself: program and erase semantics, the checks it makes, its
// counters, power cuts and images.
#include "sim/flash/nor_flash.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/sim/flash_fixture.h"
#include "sim/components/fvb_instance.h"
#include "sim/firmware/platform.h"

namespace {

using sim::FlashLayout;
using sim::NorFlash;

// Tests the simulated NOR device directly, then together with a Platform and the firmware volume
// block protocol. NorFlashTest creates a device for each test and addresses it relative to data;
// Program can only clear bits, Erase sets bytes to 0xFF, and misuse is kept as text in
// Violations(), which Hex and AnyViolationContains help to match. Counters, an operation log and
// an armed power cut follow the same stream of operations. One device can be mapped at a time, so
// a test that needs another must first reset the fixture's or do without the fixture.
std::string Hex(UINT64 value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIX64, value);
  return text;
}

// Matches a substring, so callers need not know the full wording of a report. An empty list gives
// false.
bool AnyViolationContains(const std::vector<std::string>& violations, const std::string& text) {
  for (const std::string& v : violations) {
    if (v.find(text) != std::string::npos) return true;
  }
  return false;
}

class NorFlashTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so the tests can use
  // flash without checking it for null.
  void SetUp() override {
    std::string error;
    flash = NorFlash::Create(FlashLayout{}, &error);
    ASSERT_NE(flash, nullptr) << error;
    // Block 1 of the default volume: well away from its header.
    data = flash->PhysicalBase() + 0x1000;
  }
  // The offset counts from data, not from the start of the device, and the bytes are read by
  // physical address instead of through the window.
  std::vector<UINT8> Bytes(UINT64 offset, UINT64 length) { return flash->Read(data + offset, length); }

  // Owns the device. Resetting it unmaps the window, which has to happen before another device can
  // be created.
  std::unique_ptr<NorFlash> flash;
  EFI_PHYSICAL_ADDRESS data = 0;
};

TEST_F(NorFlashTest, Program_ClearingBitsOnly_StoresAndOfOldAndNew) {
  const UINT8 first[] = {0xF0, 0x3C, 0x7F};
  // Each value only clears bits of the one before it: 0xF0 & 0x70 = 0x70, 0x3C & 0x0C = 0x0C and
  // 0x7F & 0x7E = 0x7E. So no violation arises, and the fourth byte read below is still erased at
  // 0xFF.
  const UINT8 second[] = {0x70, 0x0C, 0x7E};
  ASSERT_EQ(flash->Program(data, first, 3), EFI_SUCCESS);
  ASSERT_EQ(flash->Program(data, second, 3), EFI_SUCCESS);
  EXPECT_EQ(Bytes(0, 4), (std::vector<UINT8>{0x70, 0x0C, 0x7E, 0xFF}));
  EXPECT_TRUE(flash->Violations().empty());
}

TEST_F(NorFlashTest, Program_WouldSetBit_RecordsViolationAtThatByteAndStillAnds) {
  const UINT8 first[] = {0x00, 0xF0};
  // Byte 0 stays 0x00 and is legal. Byte 1 asks for 0x0F over 0xF0, which would turn four 0 bits
  // into 1, so the report must name data + 1 and the stored result is 0xF0 & 0x0F = 0x00.
  const UINT8 second[] = {0x00, 0x0F};
  ASSERT_EQ(flash->Program(data, first, 2), EFI_SUCCESS);
  // Leaves the second program as the only possible source of the single violation counted below.
  flash->ClearViolations();
  flash->Program(data, second, 2);
  EXPECT_EQ(Bytes(0, 2), (std::vector<UINT8>{0x00, 0x00}));
  ASSERT_EQ(flash->Violations().size(), 1u);
  EXPECT_NE(flash->Violations()[0].find("program would set a bit at " + Hex(data + 1)), std::string::npos)
      << flash->Violations()[0];
}

TEST_F(NorFlashTest, Erase_SetsExactlyItsRangeToFF) {
  const std::vector<UINT8> zeros(16, 0x00);
  ASSERT_EQ(flash->Program(data, zeros.data(), zeros.size()), EFI_SUCCESS);
  // Covers bytes 4 to 11. The device takes a byte range far smaller than a block and must leave
  // the neighbours on both sides at zero.
  ASSERT_EQ(flash->Erase(data + 4, 8), EFI_SUCCESS);
  EXPECT_EQ(Bytes(0, 16), (std::vector<UINT8>{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
}

TEST_F(NorFlashTest, Operation_OutsideWindow_IsRefusedAndRecorded) {
  const UINT8 byte = 0;
  // Starts on the last valid byte, so the second byte lies just past the end. The erase below
  // tests the other edge, one byte before the base.
  EXPECT_EQ(flash->Program(flash->PhysicalBase() + flash->Size() - 1, &byte, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash->Erase(flash->PhysicalBase() - 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash->Violations().size(), 2u);
  // A refused request is recorded as a violation but is not counted as an operation.
  EXPECT_EQ(flash->Counters().Operations, 0u);
}

TEST_F(NorFlashTest, Window_ReadsWhatTheDeviceHolds) {
  const UINT8 bytes[] = {0x12, 0x34};
  flash->Program(data, bytes, 2);
  // Turns a physical address into a window pointer: the offset from the physical base is the same
  // in both.
  const UINT8* window = flash->Window() + (data - flash->PhysicalBase());
  EXPECT_EQ(window[0], 0x12);
  EXPECT_EQ(window[1], 0x34);
  EXPECT_EQ(flash->WindowAddress(), FLASH_WINDOW_BASE);
}

TEST_F(NorFlashTest, WindowStore_Faults) {
  // The cast away from const is there to attempt a store the mapping must refuse, and volatile
  // keeps the compiler from dropping it. The death test runs in a child process, and its empty
  // pattern accepts any output.
  volatile UINT8* window = const_cast<UINT8*>(flash->Window()) + 0x1000;
  EXPECT_DEATH(*window = 0, "");
}

TEST_F(NorFlashTest, MapWindowAt_MovesTheWindow_OldAddressFaults) {
  const UINT8 byte = 0x5A;
  flash->Program(data, &byte, 1);
  const UINT64 old = flash->WindowAddress();
  const UINT64 moved = old - 0x10000000;
  std::string error;
  ASSERT_TRUE(flash->MapWindowAt(moved, &error)) << error;
  EXPECT_EQ(flash->Window()[0x1000], 0x5A);
  // Moving the window does not move the device: physical addresses stay as they were, so data
  // would still be valid for Program and Read.
  EXPECT_EQ(flash->PhysicalBase(), old);
  EXPECT_DEATH((void)*reinterpret_cast<volatile UINT8*>(old + 0x1000), "");
}

TEST_F(NorFlashTest, Create_WhileAnotherIsMapped_FailsWithReason) {
  std::string error;
  FlashLayout elsewhere;
  // Asks for a different window address, so the refusal has to come from the rule of one device at
  // a time, as the error text confirms.
  elsewhere.WindowBase = FLASH_WINDOW_BASE - 0x1000000;
  EXPECT_EQ(NorFlash::Create(elsewhere, &error), nullptr);
  EXPECT_NE(error.find("another flash device"), std::string::npos) << error;
}

TEST(NorFlash, Create_WindowRangeTaken_FailsWithReason) {
  // MAP_FIXED_NOREPLACE puts the page at exactly this address or fails, and never replaces an
  // existing mapping. A single page inside the window range is enough to block the device.
  void* squatter = mmap(reinterpret_cast<void*>(FLASH_WINDOW_BASE + 0x2000), 0x1000, PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_NE(squatter, MAP_FAILED);
  std::string error;
  EXPECT_EQ(NorFlash::Create(FlashLayout{}, &error), nullptr);
  EXPECT_NE(error.find("already in use"), std::string::npos) << error;
  munmap(squatter, 0x1000);
  // The failed attempt left nothing behind: the window can be mapped now.
  EXPECT_NE(NorFlash::Create(FlashLayout{}, &error), nullptr) << error;
}

TEST(NorFlash, Destroy_UnmapsTheWindow) {
  auto flash = NorFlash::Create();
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(NorFlash::Current(), flash.get());
  flash.reset();
  EXPECT_EQ(NorFlash::Current(), nullptr);
  // msync answers ENOMEM for an address range that is not mapped.
  EXPECT_NE(msync(reinterpret_cast<void*>(FLASH_WINDOW_BASE), 4096, MS_ASYNC), 0);
}

// One row of the ownership tests. The same expectation is applied to a program and to an erase of
// the range.
struct OwnershipCase {
  const char* name;
  bool declareRange;  // own [data, data + 0x100)
  UINT64 offset;      // from the default volume's base
  UINT64 length;
  bool violation;
  // googletest finds this by argument lookup and prints the case name in place of the raw bytes.
  friend void PrintTo(const OwnershipCase& c, std::ostream* os) { *os << c.name; }
};

class NorFlashOwnership : public NorFlashTest, public ::testing::WithParamInterface<OwnershipCase> {};

TEST_P(NorFlashOwnership, ProgramAndErase_OutsideOwnedRanges_AreViolations) {
  const OwnershipCase& c = GetParam();
  // Declaring a range switches the rule. Without one, just the volume header is protected; with
  // one, a write anywhere outside the declared ranges is a violation, the header included.
  if (c.declareRange) flash->AddOwnedRange(data, 0x100);
  // Zeros can only clear bits, so the bit-setting check stays quiet and the count reflects
  // ownership alone.
  const std::vector<UINT8> zeros(c.length, 0);
  const EFI_PHYSICAL_ADDRESS at = flash->PhysicalBase() + c.offset;
  flash->Program(at, zeros.data(), zeros.size());
  EXPECT_EQ(flash->Violations().size(), c.violation ? 1u : 0u);
  // Lets the erase be judged by itself and not on top of the program's result.
  flash->ClearViolations();
  flash->Erase(at, c.length);
  EXPECT_EQ(flash->Violations().size(), c.violation ? 1u : 0u);
}

// The rows sit on the edges. Byte 71 is the last of the header and 72 the first after it. The
// owned range is [0x1000, 0x1100): 0x10F8 + 16 = 0x1108 runs 8 bytes past its end, and 0xFF8 + 8 =
// 0x1000 stops right before its start.
INSTANTIATE_TEST_SUITE_P(Cases, NorFlashOwnership,
                         ::testing::Values(OwnershipCase{"NoRangesHeaderByte", false, 71, 1, true},
                                           OwnershipCase{"NoRangesFirstByteAfterHeader", false, 72, 8, false},
                                           OwnershipCase{"NoRangesAnywhereElse", false, 0x3000, 8, false},
                                           OwnershipCase{"InsideOwned", true, 0x1000, 0x100, false},
                                           OwnershipCase{"StraddlesOwnedEnd", true, 0x10F8, 16, true},
                                           OwnershipCase{"BeforeOwned", true, 0xFF8, 8, true},
                                           OwnershipCase{"HeaderWithRangesDeclared", true, 0, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NorFlashTest, OwnedRanges_TouchingRangesCoverOneWrite) {
  flash->AddOwnedRange(data, 0x10);
  flash->AddOwnedRange(data + 0x10, 0x10);
  const std::vector<UINT8> zeros(0x20, 0);
  // Neither range covers these 0x20 bytes alone, so the check has to accept coverage pieced
  // together from both.
  flash->Program(data, zeros.data(), zeros.size());
  EXPECT_TRUE(flash->Violations().empty());
}

TEST_F(NorFlashTest, OwnedRangeViolation_NamesFirstStrayByte) {
  flash->AddOwnedRange(data, 0x10);
  const std::vector<UINT8> zeros(0x20, 0);
  flash->Program(data, zeros.data(), zeros.size());
  // Sixteen bytes fall outside the range, yet the write gives one report, which names the first of
  // them.
  ASSERT_EQ(flash->Violations().size(), 1u);
  EXPECT_NE(flash->Violations()[0].find("first at " + Hex(data + 0x10)), std::string::npos) << flash->Violations()[0];
}

TEST_F(NorFlashTest, Counters_CountOperationsBytesAndErasesPerBlock) {
  const std::vector<UINT8> zeros(5, 0);
  flash->Program(data, zeros.data(), 3);
  flash->Program(data + 3, zeros.data(), 5);
  // From the end of block 1 into block 2.
  flash->Erase(data + 0xFF0, 0x20);
  // Erases the whole of block 2. The erase before it took 16 bytes from block 1 and 16 from block
  // 2, and a partial erase counts for each block it touches, so block 1 ends at 1 and block 2 at
  // 2. The byte total is 0x20 + 0x1000 = 0x1020.
  flash->Erase(data + 0x1000, 0x1000);
  const sim::FlashCounters& c = flash->Counters();
  EXPECT_EQ(c.Operations, 4u);
  EXPECT_EQ(c.Programs, 2u);
  EXPECT_EQ(c.Erases, 2u);
  EXPECT_EQ(c.BytesProgrammed, 8u);
  EXPECT_EQ(c.BytesErased, 0x1020u);
  EXPECT_EQ(flash->BlockErases(0, 0), 0u);
  EXPECT_EQ(flash->BlockErases(0, 1), 1u);
  EXPECT_EQ(flash->BlockErases(0, 2), 2u);
  EXPECT_EQ(flash->BlockErases(0, 3), 0u);
  ASSERT_EQ(flash->Operations().size(), 4u);
  EXPECT_EQ(flash->Operations()[1].Kind, sim::FlashOperationKind::Program);
  EXPECT_EQ(flash->Operations()[1].Address, data + 3);
  EXPECT_EQ(flash->Operations()[2].Kind, sim::FlashOperationKind::Erase);
  EXPECT_EQ(flash->Operations()[2].Length, 0x20u);
  // Clears the per-block erase counts along with the totals.
  flash->ResetCounters();
  EXPECT_EQ(flash->Counters().Operations, 0u);
  EXPECT_EQ(flash->BlockErases(0, 2), 0u);
}

TEST_F(NorFlashTest, PowerCut_TearsTheNthProgram_ThenFreezesTheDevice) {
  // The cut strikes the second operation from now and lets its first 3 bytes through.
  flash->ArmPowerCut(2, 3);
  const std::vector<UINT8> zeros(8, 0);
  ASSERT_EQ(flash->Program(data, zeros.data(), 1), EFI_SUCCESS);
  EXPECT_FALSE(flash->PowerLost());
  // Starts at a value the call cannot produce for 8 bytes, which shows that Program reports the
  // count on failure too.
  UINT64 applied = 99;
  EXPECT_EQ(flash->Program(data + 0x10, zeros.data(), 8, &applied), EFI_DEVICE_ERROR);
  EXPECT_EQ(applied, 3u);
  EXPECT_TRUE(flash->PowerLost());
  EXPECT_EQ(Bytes(0x10, 9), (std::vector<UINT8>{0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The torn operation is logged and counted like a complete one. Requests made while the power is
  // off are not, so the counter below is still 2.
  ASSERT_EQ(flash->Operations().size(), 2u);
  EXPECT_TRUE(flash->Operations()[1].PowerFailed);
  EXPECT_EQ(flash->Operations()[1].Applied, 3u);

  // Dead: nothing changes, whatever is asked.
  const std::vector<UINT8> image = flash->Image();
  EXPECT_EQ(flash->Program(data + 0x100, zeros.data(), 8), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash->Erase(data, 0x10), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash->Image(), image);
  EXPECT_EQ(flash->Counters().Operations, 2u);

  // Restores operation without rearming the cut, so the same program that failed above now goes
  // through.
  flash->PowerUp();
  EXPECT_EQ(flash->Program(data + 0x100, zeros.data(), 8), EFI_SUCCESS);
  EXPECT_EQ(Bytes(0x100, 8), zeros);
}

TEST_F(NorFlashTest, PowerCut_DuringErase_ErasesOnlyItsFirstBytes) {
  const std::vector<UINT8> zeros(16, 0);
  flash->Program(data, zeros.data(), zeros.size());
  // Strikes the very next operation and lets 5 bytes through: bytes 0 to 4 become 0xFF and the
  // other eleven keep their zeros.
  flash->ArmPowerCut(1, 5);
  EXPECT_EQ(flash->Erase(data, 16), EFI_DEVICE_ERROR);
  std::vector<UINT8> expected(16, 0);
  std::fill(expected.begin(), expected.begin() + 5, 0xFF);
  EXPECT_EQ(Bytes(0, 16), expected);
  EXPECT_TRUE(flash->PowerLost());
}

TEST_F(NorFlashTest, PowerCut_Disarmed_NeverStrikes) {
  // Armed for the very next operation, so if disarming did nothing the program below would fail.
  flash->ArmPowerCut(1);
  flash->DisarmPowerCut();
  const UINT8 zero = 0;
  EXPECT_EQ(flash->Program(data, &zero, 1), EFI_SUCCESS);
  EXPECT_FALSE(flash->PowerLost());
}

TEST_F(NorFlashTest, Image_SaveThenLoad_GivesTheSameBytes) {
  const UINT8 pattern[] = {0x00, 0x11, 0x22, 0x33};
  flash->Program(data + 0x7FE, pattern, 4);
  flash->Raw()[0x20000] = 0x42;  // a test's corruption travels with the image
  const std::vector<UINT8> image = flash->Image();
  char path[] = "/tmp/sim_flash_imageXXXXXX";
  // mkstemp fills in the name in path and creates the file. The descriptor is closed at once
  // because SaveImage works by path.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string error;
  ASSERT_TRUE(flash->SaveImage(path, &error)) << error;
  // Copied by value before the reset below destroys the device it comes from.
  const FlashLayout layout = flash->Layout();
  flash.reset();

  flash = NorFlash::LoadImage(layout, path, &error);
  // Done ahead of the assertion so that the temporary file is removed even when loading failed.
  unlink(path);
  ASSERT_NE(flash, nullptr) << error;
  EXPECT_EQ(flash->Image(), image);
  EXPECT_EQ(std::vector<UINT8>(flash->Window(), flash->Window() + flash->Size()), image);
}

TEST_F(NorFlashTest, FromImage_WrongLength_FailsWithReason) {
  const FlashLayout layout = flash->Layout();
  // With the fixture's device still mapped, creation could be refused for that reason and the
  // length check would not be reached.
  flash.reset();
  std::string error;
  EXPECT_EQ(NorFlash::FromImage(layout, std::vector<UINT8>(layout.WindowSize - 1, 0xFF), &error), nullptr);
  EXPECT_NE(error.find("bytes but the window is"), std::string::npos) << error;
  EXPECT_EQ(NorFlash::LoadImage(layout, "/nonexistent/flash.img", &error), nullptr);
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST_F(NorFlashTest, Violation_WithPlatformAlive_ReachesThePlatformToo) {
  sim::Platform platform(simtest::QuietPlatform());
  const UINT8 zero = 0, one = 1;
  flash->Program(data, &zero, 1);
  // Programs 0x01 over 0x00, which would set bit 0. The report must appear both on the device and
  // in the live platform's log.
  flash->Program(data, &one, 1);
  EXPECT_EQ(flash->Violations().size(), 1u);
  EXPECT_TRUE(AnyViolationContains(platform.Violations(), "program would set a bit"));
}

// Between boots a violation stays on the device: the gone platform's log is
// not written, and the next boot starts with an empty one.
TEST_F(NorFlashTest, Violation_BetweenBoots_StaysOnTheDeviceOnly) {
  { sim::Platform gone(simtest::QuietPlatform()); }
  const UINT8 zero = 0, one = 1;
  flash->Program(data, &zero, 1);
  flash->Program(data, &one, 1);
  EXPECT_EQ(flash->Violations().size(), 1u);
  // Created after the violation, so its empty log shows that the device's existing report is not
  // handed on to a later platform.
  sim::Platform next(simtest::QuietPlatform());
  EXPECT_TRUE(next.Violations().empty());
}

// The power-cut count belongs to the part, so it runs on across reboots.
class PowerCutAcrossBoots : public simtest::FlashBoot {};

TEST_F(PowerCutAcrossBoots, CountRunsOnAcrossBoots) {
  StartFlash();
  // Each protocol write below amounts to one device operation. The two in the first boot use up
  // counts 1 and 2, so the third, made in the second boot, is cut after one byte.
  flash->ArmPowerCut(3, 1);
  UINT8 zeros[4] = {0, 0, 0, 0};
  StartBoot();
  for (UINTN lba = 1; lba <= 2; ++lba) {
    UINTN n = 4;
    ASSERT_EQ(Fvb()->Write(Fvb(), lba, 0, &n, zeros), EFI_SUCCESS);
  }
  EndBoot();
  StartBoot();
  UINTN n = 4;
  EXPECT_EQ(Fvb()->Write(Fvb(), 3, 0, &n, zeros), EFI_DEVICE_ERROR);
  // The protocol passes the torn length back through n: one of the four bytes was stored, so block
  // 3 begins 0x00, 0xFF.
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(flash->PowerLost());
  EXPECT_EQ(FlashBytes(flash->VolumeBase(0) + 3 * 0x1000, 2), (std::vector<UINT8>{0x00, 0xFF}));
}

}  // namespace
