// The FVB instances over the simulated flash, called through their interfaces
// as the driver calls them.
#include "sim/components/fvb_instance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/base/mem.h"
#include "tests/sim/flash_fixture.h"
#include "sim/firmware/platform.h"

namespace {

using sim::BlockRun;
using sim::FlashLayout;
using sim::FvbFault;
using sim::FvbOptions;
using sim::FvbSlot;
using sim::VolumeLayout;

// Calls simulated firmware volume block instances through their protocol interfaces, then inspects
// the flash model behind them: raw bytes, erase counts per block, operation counters and recorded
// violations. The flash has to be started before the boot, since the instances are installed over
// it. Tests prepare content with raw writes and fills that bypass the interfaces, make one or more
// protocol calls, and read the flash back. Parameterised tests repeat the block-boundary checks on
// several block maps, and the rest cover erase ranges, injected faults, write protection and
// misuse of the interfaces.
class FvbInstanceTest : public simtest::FlashBoot {
 protected:
  void SetUp() override {
    StartFlash();
    StartBoot();
  }
  // Valid for the fixture's uniform 4 KiB blocks only: LBA 2 starts 0x2000 bytes after the volume
  // base.
  EFI_PHYSICAL_ADDRESS Block(EFI_LBA lba) { return flash->VolumeBase(0) + lba * 0x1000; }
};

TEST_F(FvbInstanceTest, Install_PutsBothInterfacesOnOneHandleInRuntimePool) {
  EFI_BOOT_SERVICES* bs = platform->BootServices();
  void* fvb = nullptr;
  void* extension = nullptr;
  ASSERT_EQ(bs->HandleProtocol(instances[0]->Handle(), &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, &fvb), EFI_SUCCESS);
  ASSERT_EQ(bs->HandleProtocol(instances[0]->Handle(), &FVB_EXTENSION_PROTOCOL_GUID, &extension), EFI_SUCCESS);
  EXPECT_EQ(fvb, Fvb());
  EXPECT_EQ(extension, Extension());
  // Boot services memory is given up when the operating system takes over, so interfaces that are
  // to be called at runtime need the runtime pool.
  EXPECT_EQ(platform->MemoryTypeOf(fvb), EfiRuntimeServicesData);
  EXPECT_EQ(platform->MemoryTypeOf(extension), EfiRuntimeServicesData);
}

TEST(FvbInstanceOptions, PoolChoicesAndMissingExtension_AreHonoured) {
  auto flash = sim::NorFlash::Create();
  ASSERT_NE(flash, nullptr);
  sim::Platform platform(simtest::QuietPlatform());
  FvbOptions bootFvb;
  bootFvb.FvbPool = EfiBootServicesData;
  FvbOptions bootExtension;
  bootExtension.ExtensionPool = EfiBootServicesData;
  FvbOptions noExtension;
  noExtension.InstallExtension = false;

  // All three instances sit on volume 0 of one flash and each changes a single option, so every
  // other property must keep its default. The two pool choices are thereby shown to be
  // independent.
  auto a = sim::FvbInstance::Install(*flash, 0, bootFvb);
  auto b = sim::FvbInstance::Install(*flash, 0, bootExtension);
  auto c = sim::FvbInstance::Install(*flash, 0, noExtension);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(platform.MemoryTypeOf(a->Fvb()), EfiBootServicesData);
  EXPECT_EQ(platform.MemoryTypeOf(a->Extension()), EfiRuntimeServicesData);
  EXPECT_EQ(platform.MemoryTypeOf(b->Fvb()), EfiRuntimeServicesData);
  EXPECT_EQ(platform.MemoryTypeOf(b->Extension()), EfiBootServicesData);
  void* extension = nullptr;
  EXPECT_TRUE(
      EFI_ERROR(platform.BootServices()->HandleProtocol(c->Handle(), &FVB_EXTENSION_PROTOCOL_GUID, &extension)));
  EXPECT_EQ(c->Extension(), nullptr);
}

TEST(FvbInstanceVolumes, GetPhysicalAddress_AnswersEachVolumesBaseWithItsHeader) {
  FlashLayout layout;
  // Volume 0 covers 16 * 0x1000 = 0x10000 bytes and volume 1 covers 2 * 0x8000 = 0x10000 bytes
  // from 0x20000, which ends exactly at the window's end. The 0x10000 bytes between them belong to
  // neither volume.
  layout.WindowSize = 0x30000;
  layout.Volumes = {VolumeLayout{}, VolumeLayout{}};
  layout.Volumes[0].BlockMap = {{16, 0x1000}};
  layout.Volumes[1].Offset = 0x20000;
  layout.Volumes[1].BlockMap = {{2, 0x8000}};
  auto flash = sim::NorFlash::Create(layout);
  ASSERT_NE(flash, nullptr);
  sim::Platform platform(simtest::QuietPlatform());
  auto instances = sim::InstallFlashVolumes(*flash);
  ASSERT_EQ(instances.size(), 2u);
  const UINT64 expectedLength[] = {0x10000, 0x10000};
  for (size_t i = 0; i < 2; ++i) {
    EFI_PHYSICAL_ADDRESS address = 0;
    EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* fvb = instances[i]->Fvb();
    ASSERT_EQ(fvb->GetPhysicalAddress(fvb, &address), EFI_SUCCESS);
    EXPECT_EQ(address, FLASH_WINDOW_BASE + layout.Volumes[i].Offset);
    // The signature lies 40 bytes into a volume header, so reading it here shows that the answered
    // address is readable and is where a volume starts.
    EXPECT_EQ(ReadUnaligned32(AsBytes(address) + 40), EFI_FVH_SIGNATURE);
    EXPECT_EQ(ReadUnaligned64(AsBytes(address) + FV_HEADER_FVLENGTH_OFFSET), expectedLength[i]);
  }
}

TEST(FvbInstanceVolumes, GetBlockSize_AnswersSizeAndRemainingBlocksOfTheRun) {
  FlashLayout layout;
  // The runs take 0x20000 bytes each and fill the 0x40000 window. LBAs 0 and 1 are the large
  // blocks, 2 to 33 the small ones, and 34 is the first that does not exist.
  layout.Volumes[0].BlockMap = {{2, 0x10000}, {32, 0x1000}};
  layout.WindowSize = 0x40000;
  auto flash = sim::NorFlash::Create(layout);
  ASSERT_NE(flash, nullptr);
  sim::Platform platform(simtest::QuietPlatform());
  auto instances = sim::InstallFlashVolumes(*flash);
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* fvb = instances.at(0)->Fvb();
  struct Case {
    EFI_LBA lba;
    EFI_STATUS status;
    UINTN size, count;
  };
  // The count runs from the asked LBA to the end of its own run, not of the volume: LBA 1 has one
  // large block left, and LBA 33 has 2 + 32 - 33 = 1.
  const Case cases[] = {{0, EFI_SUCCESS, 0x10000, 2},
                        {1, EFI_SUCCESS, 0x10000, 1},
                        {2, EFI_SUCCESS, 0x1000, 32},
                        {33, EFI_SUCCESS, 0x1000, 1},
                        {34, EFI_INVALID_PARAMETER, 0, 0}};
  for (const Case& c : cases) {
    UINTN size = 0, count = 0;
    EXPECT_EQ(fvb->GetBlockSize(fvb, c.lba, &size, &count), c.status) << "LBA " << c.lba;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(size, c.size) << "LBA " << c.lba;
      EXPECT_EQ(count, c.count) << "LBA " << c.lba;
    }
  }
}

// Write never crosses a block, on every geometry.
struct Geometry {
  const char* name;
  std::vector<BlockRun> map;
  // Lets the test framework print the name of a geometry instead of its raw bytes.
  friend void PrintTo(const Geometry& g, std::ostream* os) { *os << g.name; }
};

class FvbWriteGeometry : public simtest::FlashBoot, public ::testing::WithParamInterface<Geometry> {
 protected:
  void SetUp() override {
    FlashLayout layout;
    layout.Volumes[0].BlockMap = GetParam().map;
    // Rounds the window up to a multiple of 4 KiB. A volume of 128 * 512 = 0x10000 bytes is
    // already aligned and stays as it is, while a length such as 0x10200 would become 0x11000.
    layout.WindowSize = (layout.Volumes[0].Length() + 0xFFF) & ~0xFFFull;
    StartFlash(layout);
    StartBoot();
  }
  // The LBA of the last block and its start address and length.
  void LastBlock(EFI_LBA* lba, EFI_PHYSICAL_ADDRESS* start, UINT64* length) {
    const VolumeLayout& v = flash->Layout().Volumes[0];
    *lba = v.BlockCount() - 1;
    // LocateBlock gives an offset within the volume, so the volume base is added to it. With
    // TwoRuns the last LBA is 17, at 2 * 0x8000 + 15 * 0x1000 = 0x1F000.
    UINT64 offset = 0;
    v.LocateBlock(*lba, &offset, length);
    *start = flash->VolumeBase(0) + offset;
  }
};

TEST_P(FvbWriteGeometry, Write_PastBlockEnd_ProgramsToTheEndAndReportsBadBufferSize) {
  const VolumeLayout& v = flash->Layout().Volumes[0];
  UINT64 start = 0, length = 0;
  ASSERT_TRUE(v.LocateBlock(1, &start, &length));
  const EFI_PHYSICAL_ADDRESS blockEnd = flash->VolumeBase(0) + start + length;
  std::vector<UINT8> data(40, 0x00);
  UINTN n = data.size();
  // Only 8 of the 40 bytes fit before the block ends, so n comes back as 8 and the other 32 must
  // not spill over. With TwoRuns, LBA 1 also closes its run, so the same write meets a change of
  // block size.
  EXPECT_EQ(Fvb()->Write(Fvb(), 1, length - 8, &n, data.data()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(FlashBytes(blockEnd - 8, 8), std::vector<UINT8>(8, 0x00));
  EXPECT_EQ(FlashBytes(blockEnd, 32), std::vector<UINT8>(32, 0xFF));  // the next block is untouched
}

TEST_P(FvbWriteGeometry, Write_EndingExactlyAtBlockEnd_IsOneWholeWrite) {
  const VolumeLayout& v = flash->Layout().Volumes[0];
  UINT64 start = 0, length = 0;
  ASSERT_TRUE(v.LocateBlock(1, &start, &length));
  std::vector<UINT8> data(length, 0x5A);
  UINTN n = data.size();
  // Offset plus size equals the block length here, which still counts as inside the block. A
  // boundary check that is one too strict would fail this test.
  EXPECT_EQ(Fvb()->Write(Fvb(), 1, 0, &n, data.data()), EFI_SUCCESS);
  EXPECT_EQ(n, length);
  EXPECT_EQ(FlashBytes(flash->VolumeBase(0) + start, length), data);
}

TEST_P(FvbWriteGeometry, Write_BadLbaOrOffset_IsInvalidParameterAndWritesNothing) {
  EFI_LBA last = 0;
  EFI_PHYSICAL_ADDRESS lastStart = 0;
  UINT64 lastLength = 0;
  LastBlock(&last, &lastStart, &lastLength);
  struct Case {
    EFI_LBA lba;
    UINTN offset;
  };
  // The cases are one LBA too many, an offset just behind the last block, an offset whose sum with
  // the one byte wraps round to 0, and the list terminator used as an LBA. The wrapping case
  // catches a check that only compares offset + size with the block length.
  const Case cases[] = {{last + 1, 0}, {last, lastLength}, {0, ~0ull}, {EFI_LBA_LIST_TERMINATOR, 0}};
  const std::vector<UINT8> image = flash->Image();
  for (const Case& c : cases) {
    UINT8 byte = 0;
    UINTN n = 1;
    EXPECT_EQ(Fvb()->Write(Fvb(), c.lba, c.offset, &n, &byte), EFI_INVALID_PARAMETER)
        << "LBA " << c.lba << " offset " << c.offset;
  }
  EXPECT_EQ(flash->Image(), image);
  // The last byte of the last block is writable.
  UINT8 byte = 0;
  UINTN n = 1;
  EXPECT_EQ(Fvb()->Write(Fvb(), last, lastLength - 1, &n, &byte), EFI_SUCCESS);
  EXPECT_EQ(FlashBytes(lastStart + lastLength - 1, 1), std::vector<UINT8>{0});
}

TEST_P(FvbWriteGeometry, Read_PastBlockEnd_ReadsToTheEndAndReportsBadBufferSize) {
  const VolumeLayout& v = flash->Layout().Volumes[0];
  UINT64 start = 0, length = 0;
  ASSERT_TRUE(v.LocateBlock(1, &start, &length));
  const std::vector<UINT8> data = {0x11, 0x22, 0x33, 0x44};
  // Four known bytes are placed at the very end of LBA 1, so a 16-byte read from there can deliver
  // exactly those. The byte at out[4] must keep its filler.
  flash->WriteRaw(flash->VolumeBase(0) + start + length - 4, data.data(), data.size());
  std::vector<UINT8> out(16, 0xEE);
  UINTN n = out.size();
  EXPECT_EQ(Fvb()->Read(Fvb(), 1, length - 4, &n, out.data()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::vector<UINT8>(out.begin(), out.begin() + 4), data);
  EXPECT_EQ(out[4], 0xEE);
}

// The tests use LBA 1 and also look at the 32 bytes behind it, so every geometry needs at least
// three blocks. The lambda turns the name into the test's suffix, which is why names are unique
// and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(Geometries, FvbWriteGeometry,
                         ::testing::Values(Geometry{"Blocks512", {{128, 512}}}, Geometry{"Blocks4K", {{64, 0x1000}}},
                                           Geometry{"Blocks64K", {{4, 0x10000}}},
                                           Geometry{"TwoRuns", {{2, 0x8000}, {16, 0x1000}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FvbInstanceTest, EraseBlocks_ErasesTheListedBlocksOnly) {
  for (EFI_LBA lba = 1; lba <= 5; ++lba) flash->FillRaw(Block(lba), 0x1000, 0x00);
  // The arguments are variadic pairs of first LBA and block count, closed by the terminator. The
  // casts matter because the callee reads each argument with a fixed width and the compiler cannot
  // convert a plain int for it.
  EXPECT_EQ(Fvb()->EraseBlocks(Fvb(), EFI_LBA(1), UINTN(2), EFI_LBA(4), UINTN(1), EFI_LBA_LIST_TERMINATOR),
            EFI_SUCCESS);
  // The pairs (1, 2) and (4, 1) name blocks 1, 2 and 4, leaving 3 and 5 at zero. The array is
  // indexed by lba - 1.
  const UINT8 expected[] = {0xFF, 0xFF, 0x00, 0xFF, 0x00};
  for (EFI_LBA lba = 1; lba <= 5; ++lba) {
    EXPECT_EQ(FlashBytes(Block(lba), 0x1000), std::vector<UINT8>(0x1000, expected[lba - 1])) << "LBA " << lba;
  }
  EXPECT_EQ(flash->BlockErases(0, 1), 1u);
  EXPECT_EQ(flash->BlockErases(0, 3), 0u);
  EXPECT_EQ(flash->Counters().Erases, 3u);  // one operation per block
}

TEST_F(FvbInstanceTest, EraseBlocks_OneBadPair_ErasesNothing) {
  flash->FillRaw(Block(1), 0x1000, 0x00);
  const std::vector<UINT8> image = flash->Image();
  // The first pair is valid, but the second reaches LBA 64 in a volume whose last LBA is 63. An
  // unchanged image shows that the whole list is checked before the first block is erased.
  EXPECT_EQ(Fvb()->EraseBlocks(Fvb(), EFI_LBA(1), UINTN(1), EFI_LBA(60), UINTN(5), EFI_LBA_LIST_TERMINATOR),
            EFI_INVALID_PARAMETER);
  // A count of zero is refused as well; it is not treated as an empty request.
  EXPECT_EQ(Fvb()->EraseBlocks(Fvb(), EFI_LBA(1), UINTN(0), EFI_LBA_LIST_TERMINATOR), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash->Image(), image);
}

TEST_F(FvbInstanceTest, EraseCustomRange_ErasesTheInclusiveRangeAndKeepsTheRestOfItsBlocks) {
  for (EFI_LBA lba = 1; lba <= 3; ++lba) flash->FillRaw(Block(lba), 0x1000, 0x00);
  // From 16 bytes before the end of block 1 through byte 9 of block 3.
  ASSERT_EQ(Extension()->EraseCustomRange(Extension(), 1, 0xFF0, 3, 9), EFI_SUCCESS);
  EXPECT_EQ(FlashBytes(Block(1), 0xFF0), std::vector<UINT8>(0xFF0, 0x00));
  // The range is 0x10 bytes of block 1, all of block 2 and 10 bytes of block 3, since the last
  // offset 9 is included: 0x10 + 0x1000 + 10 = 0x101A.
  EXPECT_EQ(FlashBytes(Block(1) + 0xFF0, 0x1000 + 0x10 + 10), std::vector<UINT8>(0x101A, 0xFF));
  EXPECT_EQ(FlashBytes(Block(3) + 10, 0x1000 - 10), std::vector<UINT8>(0x1000 - 10, 0x00));
  // Blocks 1 and 3 are erased too although only part of each is in the range, so the zero bytes
  // outside it had to be put back afterwards.
  EXPECT_EQ(flash->BlockErases(0, 1), 1u);
  EXPECT_EQ(flash->BlockErases(0, 2), 1u);
  EXPECT_EQ(flash->BlockErases(0, 3), 1u);
}

TEST_F(FvbInstanceTest, EraseCustomRange_SixteenBytes_KeepsTheBytesBehind) {
  flash->FillRaw(Block(1), 0x40, 0x00);
  // Offsets 0 to 15 inclusive are 16 bytes, which leaves 0x40 - 16 = 0x30 of the zeroed bytes
  // behind them.
  ASSERT_EQ(Extension()->EraseCustomRange(Extension(), 1, 0, 1, 15), EFI_SUCCESS);
  EXPECT_EQ(FlashBytes(Block(1), 16), std::vector<UINT8>(16, 0xFF));
  EXPECT_EQ(FlashBytes(Block(1) + 16, 0x30), std::vector<UINT8>(0x30, 0x00));
}

TEST_F(FvbInstanceTest, EraseCustomRange_BadRange_IsInvalidParameterAndErasesNothing) {
  flash->FillRaw(Block(1), 0x3000, 0x00);
  const std::vector<UINT8> image = flash->Image();
  struct Case {
    const char* name;
    EFI_LBA startLba;
    UINTN startOffset;
    EFI_LBA lastLba;
    UINTN lastOffset;
  };
  const Case cases[] = {
      {"last before start, same block", 1, 10, 1, 9},
      {"last block before start block", 2, 0, 1, 0xFFF},
      {"start offset at block end", 1, 0x1000, 2, 0},
      {"last offset at block end", 1, 0, 2, 0x1000},
      {"last LBA beyond the volume", 1, 0, 64, 0},
      {"the geometry's failure value", EFI_LBA_LIST_TERMINATOR, 0, EFI_LBA_LIST_TERMINATOR, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Extension()->EraseCustomRange(Extension(), c.startLba, c.startOffset, c.lastLba, c.lastOffset),
              EFI_INVALID_PARAMETER)
        << c.name;
  }
  EXPECT_EQ(flash->Image(), image);
  // An equal image alone could hide an erase followed by a restore, so the counter must be zero
  // too. The raw fill at the start is not counted as an operation.
  EXPECT_EQ(flash->Counters().Operations, 0u);
}

TEST_F(FvbInstanceTest, WriteFault_NthCallAppliesItsBytesAndReturnsTheStatus) {
  // The fault strikes the second Write, lets 3 bytes through, returns the device error and, not
  // being persistent, is then used up.
  instances[0]->InjectFault(FvbSlot::Write, FvbFault{2, EFI_DEVICE_ERROR, 3, false});
  std::vector<UINT8> zeros(8, 0);
  UINTN n = 8;
  ASSERT_EQ(Fvb()->Write(Fvb(), 1, 0, &n, zeros.data()), EFI_SUCCESS);
  n = 8;
  EXPECT_EQ(Fvb()->Write(Fvb(), 2, 0, &n, zeros.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(n, 3u);
  // The fourth byte is still erased, so the faulty call stopped after exactly 3 of its 8 bytes.
  EXPECT_EQ(FlashBytes(Block(2), 4), (std::vector<UINT8>{0, 0, 0, 0xFF}));
  n = 8;
  EXPECT_EQ(Fvb()->Write(Fvb(), 3, 0, &n, zeros.data()), EFI_SUCCESS);  // once only
  // The call log includes the failed call, and keeps the size as passed in apart from the size
  // handed back.
  const auto writes = instances[0]->Calls(FvbSlot::Write);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].Lba, 2u);
  EXPECT_EQ(writes[1].NumBytesIn, 8u);
  EXPECT_EQ(writes[1].NumBytesOut, 3u);
  EXPECT_EQ(writes[1].Status, EFI_DEVICE_ERROR);
}

TEST_F(FvbInstanceTest, PersistentFaults_HitEveryCallFromTheNth) {
  instances[0]->InjectFault(FvbSlot::GetPhysicalAddress, FvbFault{2, EFI_NOT_READY, 0, true});
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(Fvb()->GetPhysicalAddress(Fvb(), &address), EFI_SUCCESS);
  // Cleared again so that the check below can tell that the failing calls wrote no address.
  address = 0;
  EXPECT_EQ(Fvb()->GetPhysicalAddress(Fvb(), &address), EFI_NOT_READY);
  EXPECT_EQ(Fvb()->GetPhysicalAddress(Fvb(), &address), EFI_NOT_READY);
  EXPECT_EQ(address, 0u);
  instances[0]->ClearFaults();
  EXPECT_EQ(Fvb()->GetPhysicalAddress(Fvb(), &address), EFI_SUCCESS);
}

TEST_F(FvbInstanceTest, EraseFault_ErasesItsFirstBytesOfTheRange) {
  flash->FillRaw(Block(1), 0x2000, 0x00);
  // 0x1004 bytes cover all of block 1 and the first 4 bytes of block 2. The other 0xFFC bytes of
  // block 2 must stay zero, so the simulated failure can leave a block partly erased.
  instances[0]->InjectFault(FvbSlot::EraseCustomRange, FvbFault{1, EFI_DEVICE_ERROR, 0x1004, false});
  EXPECT_EQ(Extension()->EraseCustomRange(Extension(), 1, 0, 2, 0xFFF), EFI_DEVICE_ERROR);
  EXPECT_EQ(FlashBytes(Block(1), 0x1004), std::vector<UINT8>(0x1004, 0xFF));
  EXPECT_EQ(FlashBytes(Block(2) + 4, 0xFFC), std::vector<UINT8>(0xFFC, 0x00));
}

TEST_F(FvbInstanceTest, WriteDisabled_RefusesWritesAndErases) {
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  ASSERT_EQ(Fvb()->GetAttributes(Fvb(), &attributes), EFI_SUCCESS);
  EXPECT_NE(attributes & sim::EFI_FVB2_MEMORY_MAPPED, 0u);
  EXPECT_NE(attributes & sim::EFI_FVB2_ERASE_POLARITY, 0u);
  // Only the write-status bit is cleared and the others are passed back as read, because a request
  // that alters a capability bit is refused, as the end of this test shows.
  attributes &= ~sim::EFI_FVB2_WRITE_STATUS;
  ASSERT_EQ(Fvb()->SetAttributes(Fvb(), &attributes), EFI_SUCCESS);
  UINT8 zero = 0;
  UINTN n = 1;
  EXPECT_EQ(Fvb()->Write(Fvb(), 1, 0, &n, &zero), EFI_ACCESS_DENIED);
  // The attribute was set through the block interface, yet the extension must obey it too: both
  // act on the same instance.
  EXPECT_EQ(Extension()->EraseCustomRange(Extension(), 1, 0, 1, 0), EFI_ACCESS_DENIED);
  EXPECT_EQ(flash->Counters().Operations, 0u);
  // A capability bit cannot be changed.
  EFI_FVB_ATTRIBUTES_2 changed = attributes ^ sim::EFI_FVB2_ERASE_POLARITY;
  EXPECT_EQ(Fvb()->SetAttributes(Fvb(), &changed), EFI_INVALID_PARAMETER);
}

TEST_F(FvbInstanceTest, WindowAnnouncedAsMemoryMappedIo_AcceptsTheRuntimeAttribute) {
  const auto descriptor = platform->MemorySpaceDescriptor(FLASH_WINDOW_BASE);
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(descriptor->GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(descriptor->BaseAddress, FLASH_WINDOW_BASE);
  EXPECT_EQ(descriptor->Length, flash->Size());
  EFI_DXE_SERVICES* dxe = platform->DxeServices();
  ASSERT_NE(dxe, nullptr);
  // The call sets the complete attribute set of the range, so the existing attributes are combined
  // with the runtime bit instead of being dropped.
  EXPECT_EQ(dxe->SetMemorySpaceAttributes(FLASH_WINDOW_BASE, 0x1000, descriptor->Attributes | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
}

TEST_F(FvbInstanceTest, CallAfterInstanceRemoved_IsViolationAndFails) {
  // The interface pointer has to be fetched before the instances are removed. It then plays the
  // part of a caller holding on to a stale pointer.
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* fvb = Fvb();
  instances.clear();
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_TRUE(EFI_ERROR(fvb->GetPhysicalAddress(fvb, &address)));
  EXPECT_FALSE(flash->Violations().empty());
}

TEST_F(FvbInstanceTest, ExtensionCalledWithTheFvbInterface_IsViolationAndFails) {
  auto* wrong = reinterpret_cast<FVB_EXTENSION_PROTOCOL*>(Fvb());
  // The function comes from the extension but receives the block interface as its own object, so
  // it must recognise the foreign pointer before using it.
  EXPECT_EQ(Extension()->EraseCustomRange(wrong, 1, 0, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(flash->Violations().empty());
}

TEST_F(FvbInstanceTest, GetPhysicalAddress_FollowsTheWindowWhenItMoves) {
  const UINT64 moved = FLASH_WINDOW_BASE - 0x10000000;
  std::string error;
  ASSERT_TRUE(flash->MapWindowAt(moved, &error)) << error;
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(Fvb()->GetPhysicalAddress(Fvb(), &address), EFI_SUCCESS);
  // The address follows a window moved 0x10000000 bytes down after installation, so it cannot be a
  // value fixed when the instance was installed.
  EXPECT_EQ(address, moved);
  EXPECT_EQ(ReadUnaligned32(AsBytes(address) + 40), EFI_FVH_SIGNATURE);
}

}  // namespace
