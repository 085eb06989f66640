// AddressToLba and ComputeFlashRanges over simulated firmware volumes. The
// translation searches the FVB handles through the boot services, so every
// test boots a platform with its volumes installed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "driver/flash/geometry.h"
#include "driver/startup/runtime_layer.h"
#include "sim/components/fvb_instance.h"
#include "sim/flash/nor_flash.h"
#include "sim/firmware/platform.h"

namespace {

// The LBA a failed translation leaves in its output. ExpectPreset requires it together with offset
// 0.
constexpr UINT64 NONE = FLASH_POSITION_NONE_LBA;

class GeometryTest : public ::testing::Test {
 protected:
  // Two adjacent volumes by default: 16 blocks of 4 KiB at the window base,
  // then 8 blocks of 4 KiB.
  void Boot(std::vector<sim::VolumeLayout> Volumes = DefaultVolumes(), UINT64 WindowSize = 96 * 1024,
            bool Install = true) {
    ResetDriverImage();
    sim::PlatformOptions options;
    options.PrintViolations = false;
    platform = std::make_unique<sim::Platform>(options);
    sim::FlashLayout layout;
    layout.WindowSize = WindowSize;
    layout.Volumes = std::move(Volumes);
    std::string error;
    flash = sim::NorFlash::Create(layout, &error);
    ASSERT_NE(nullptr, flash) << error;
    if (Install) instances = sim::InstallFlashVolumes(*flash);
    // The runtime layer and "Allocates" of the start-up: the tables, and the
    // record preset.
    ASSERT_EQ(EFI_SUCCESS, InitRuntimeLayer(platform->SystemTable()));
    ASSERT_EQ(EFI_SUCCESS, AllocateDriverMemory());
    state = gModule.State;
  }

  // The numbers depend on each other: 16 * 4096 is 64 KiB, where the second volume starts, and its
  // 8 * 4096 bytes fill the 96 KiB window that Boot uses by default.
  static std::vector<sim::VolumeLayout> DefaultVolumes() {
    sim::VolumeLayout first;
    first.Offset = 0;
    first.BlockMap = {{16, 4096}};
    sim::VolumeLayout second;
    second.Offset = 64 * 1024;
    second.BlockMap = {{8, 4096}};
    return {first, second};
  }

  // TrueMap describes the real blocks of the volume, while Damage changes what its header claims.
  // The two may therefore disagree on block sizes and length.
  static sim::VolumeLayout Damaged(std::vector<sim::BlockRun> TrueMap, sim::HeaderDamage Damage) {
    sim::VolumeLayout volume;
    volume.BlockMap = std::move(TrueMap);
    volume.Damage = Damage;
    return volume;
  }

  // Runs after each test, and also inside tests that boot several times. The checks need a live
  // platform, so they come before the resets, and the null test makes a second call harmless.
  void TearDown() override {
    if (platform) {
      // The handle buffer of every search is released.
      EXPECT_EQ(0u, platform->LivePool(EfiBootServicesData).Count);
      for (const std::string &v : platform->Violations()) ADD_FAILURE() << v;
    }
    instances.clear();
    platform.reset();
    flash.reset();
    ResetDriverImage();
  }

  struct Position {
    EFI_STATUS Status;
    EFI_LBA Lba;
    UINTN Offset;
  };
  // The outputs start at 12345 and 678, values no test expects, so a failure path that left them
  // untouched would not pass ExpectPreset.
  static Position Translate(UINT64 Address) {
    Position p{EFI_SUCCESS, 12345, 678};
    p.Status = AddressToLba(Address, &p.Lba, &p.Offset);
    return p;
  }
  static void ExpectPreset(const Position &P, EFI_STATUS Status, const std::string &What) {
    EXPECT_EQ(Status, P.Status) << What;
    EXPECT_EQ(NONE, P.Lba) << What;
    EXPECT_EQ(0u, P.Offset) << What;
  }

  // Needs the flash that Boot creates, so it can't be called before Boot or after TearDown.
  UINT64 Base(size_t Volume) const { return flash->VolumeBase(Volume); }

  std::unique_ptr<sim::Platform> platform;
  std::unique_ptr<sim::NorFlash> flash;
  std::vector<std::unique_ptr<sim::FvbInstance>> instances;
  DriverState *state = nullptr;
};

TEST_F(GeometryTest, AddressToLba_AddressesAroundBlockEdges_GiveTheirBlockAndOffset) {
  Boot();
  struct Case {
    UINT64 Delta;
    EFI_LBA Lba;
    UINTN Offset;
  };
  // Offsets count from the volume base with the header included, so 72 stays offset 72 in block 0.
  // The last case is the volume's final byte: 65535 = 15 * 4096 + 4095.
  const Case cases[] = {
      {0, 0, 0}, {4095, 0, 4095}, {4096, 1, 0}, {4097, 1, 1}, {72, 0, 72}, {65535, 15, 4095},
  };
  for (const Case &c : cases) {
    const Position p = Translate(Base(0) + c.Delta);
    EXPECT_EQ(EFI_SUCCESS, p.Status) << c.Delta;
    EXPECT_EQ(c.Lba, p.Lba) << c.Delta;
    EXPECT_EQ(c.Offset, p.Offset) << c.Delta;
  }
  // Positions count from the volume that holds the address, not the window.
  const Position second = Translate(Base(1) + 4096 + 5);
  EXPECT_EQ(EFI_SUCCESS, second.Status);
  EXPECT_EQ(1u, second.Lba);
  EXPECT_EQ(5u, second.Offset);
}

TEST_F(GeometryTest, AddressToLba_VolumeEndAddress_BelongsToTheNextVolume) {
  Boot();
  // Base(1) is also the first volume's base + FvLength: the first byte after
  // the first volume, so the volume that starts there holds it.
  ASSERT_EQ(Base(0) + 65536, Base(1));
  const Position start = Translate(Base(1));
  EXPECT_EQ(EFI_SUCCESS, start.Status);
  EXPECT_EQ(0u, start.Lba);
  EXPECT_EQ(0u, start.Offset);
  // The last byte of the first volume is still the first volume's.
  const Position last = Translate(Base(1) - 1);
  EXPECT_EQ(EFI_SUCCESS, last.Status);
  EXPECT_EQ(15u, last.Lba);
  EXPECT_EQ(4095u, last.Offset);
}

TEST_F(GeometryTest, AddressToLba_EndOfTheLastVolume_IsNotFound) {
  Boot();
  // One past the last volume's last byte: no volume holds it.
  ExpectPreset(Translate(Base(1) + 32768), EFI_NOT_FOUND, "end of the last volume");
}

TEST_F(GeometryTest, AddressToLba_NoVolumeHoldsTheAddress_IsNotFound) {
  Boot();
  ExpectPreset(Translate(Base(0) - 1), EFI_NOT_FOUND, "below the window");
  ExpectPreset(Translate(Base(1) + 32768 + 1), EFI_NOT_FOUND, "past the last volume's end");
}

TEST_F(GeometryTest, AddressToLba_NoFvbInstalled_IsNotFound) {
  Boot(DefaultVolumes(), 96 * 1024, /*Install=*/false);
  ExpectPreset(Translate(Base(0)), EFI_NOT_FOUND, "no handle");
}

TEST_F(GeometryTest, AddressToLba_LocateHandleBufferFails_IsNotFound) {
  Boot();
  // The injected EFI_OUT_OF_RESOURCES is not passed on: a search that cannot list handles ends
  // like one that found no volume.
  sim::Injection injection;
  injection.Service = sim::Service::LocateHandleBuffer;
  injection.Status = EFI_OUT_OF_RESOURCES;
  platform->Inject(injection);
  ExpectPreset(Translate(Base(0)), EFI_NOT_FOUND, "LocateHandleBuffer failed");
}

TEST_F(GeometryTest, AddressToLba_HandleProtocolFailsDuringSearch_StopsTheSearch) {
  Boot();
  sim::Injection injection;
  injection.Service = sim::Service::HandleProtocol;
  injection.Status = EFI_DEVICE_ERROR;
  // The GUID limits the failure to requests for the FVB protocol.
  injection.Guid = EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID;
  platform->Inject(injection);
  // The address is in the second volume, which the search never reaches.
  ExpectPreset(Translate(Base(1) + 16), EFI_NOT_FOUND, "first handle refused");
}

// Unlike a refused HandleProtocol, a volume that cannot report its address is only skipped. The
// address lies in the second volume, so success proves the search went past the first.
TEST_F(GeometryTest, AddressToLba_GetPhysicalAddressFailsForOneVolume_SearchGoesOn) {
  Boot();
  sim::FvbFault fault;
  fault.Status = EFI_DEVICE_ERROR;
  instances[0]->InjectFault(sim::FvbSlot::GetPhysicalAddress, fault);
  const Position p = Translate(Base(1) + 4096 * 2 + 9);
  EXPECT_EQ(EFI_SUCCESS, p.Status);
  EXPECT_EQ(2u, p.Lba);
  EXPECT_EQ(9u, p.Offset);
}

// Translation has two stages: a search picks the volume, then the chosen handle is queried again.
// An error in the second stage reaches the caller unchanged instead of becoming EFI_NOT_FOUND. The
// address is in the first volume, so the search uses up just one call before the second look.
TEST_F(GeometryTest, AddressToLba_ChosenVolumeFailsOnSecondLook_ReturnsThatStatus) {
  Boot();
  {
    sim::Injection injection;
    injection.Service = sim::Service::HandleProtocol;
    injection.Status = EFI_ACCESS_DENIED;
    injection.Guid = EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID;
    injection.Nth = 2;  // the search's call passes, the second look fails
    const sim::InjectionId id = platform->Inject(injection);
    ExpectPreset(Translate(Base(0) + 16), EFI_ACCESS_DENIED, "second HandleProtocol");
    // Removed so that the next half meets only the GetPhysicalAddress fault.
    platform->CancelInjection(id);
  }
  sim::FvbFault fault;
  fault.Nth = 2;
  fault.Status = EFI_NOT_READY;
  instances[0]->InjectFault(sim::FvbSlot::GetPhysicalAddress, fault);
  ExpectPreset(Translate(Base(0) + 16), EFI_NOT_READY, "second GetPhysicalAddress");
}

// In each case a volume is found for the address, but its header gives no usable block, hence
// EFI_ABORTED and not EFI_NOT_FOUND.
TEST_F(GeometryTest, AddressToLba_MalformedVolumeHeaders_AreAborted) {
  struct Case {
    const char *What;
    sim::HeaderDamage Damage;
    UINT64 Delta;
  };
  std::vector<Case> cases;
  {
    // The first entry covers 2 * 16384 = 32768 bytes. Delta 32868 is 100 bytes past it, and blocks
    // of later entries are not translated.
    sim::HeaderDamage d;
    d.BlockMap = std::vector<sim::BlockRun>{{2, 16384}, {8, 4096}};
    cases.push_back({"address in the second BlockMap entry", d, 2 * 16384 + 100});
  }
  {
    sim::HeaderDamage d;
    // A block length of zero can hold no address, so both the base itself and an address further
    // in must end in an error.
    d.BlockMap = std::vector<sim::BlockRun>{{16, 0}};
    cases.push_back({"zero-length blocks, at the base", d, 0});
    cases.push_back({"zero-length blocks, inside", d, 5000});
  }
  {
    sim::HeaderDamage d;
    // Delta 16 is still below 72, so the volume holds the address, yet nothing follows its header.
    d.FvLength = 72;
    cases.push_back({"FvLength equal to HeaderLength", d, 16});
  }
  {
    sim::HeaderDamage d;
    d.BlockMap = std::vector<sim::BlockRun>{{0, 4096}};
    cases.push_back({"first entry without blocks", d, 16});
  }
  for (const Case &c : cases) {
    Boot({Damaged({{16, 4096}}, c.Damage)}, 64 * 1024);
    ExpectPreset(Translate(Base(0) + c.Delta), EFI_ABORTED, c.What);
    // Each case needs its own platform and flash, and tearing down here also checks the pool and
    // violations case by case.
    TearDown();
  }
}

TEST_F(GeometryTest, AddressToLba_FirstEntryOfTwoEntries_IsStillTranslated) {
  sim::HeaderDamage d;
  d.BlockMap = std::vector<sim::BlockRun>{{2, 16384}, {8, 4096}};
  Boot({Damaged({{16, 4096}}, d)}, 64 * 1024);
  // 16384 + 3 is in the second 16 KiB block of the first entry, giving LBA 1 and offset 3. A
  // further entry does not spoil addresses the first one covers.
  const Position p = Translate(Base(0) + 16384 + 3);
  EXPECT_EQ(EFI_SUCCESS, p.Status);
  EXPECT_EQ(1u, p.Lba);
  EXPECT_EQ(3u, p.Offset);
}

TEST_F(GeometryTest, AddressToLba_FirstEntryOfFourGiBOrMore_DoesNotWrap) {
  // Only the header is read: the header claims two 2 GiB blocks. A 32-bit
  // block end would wrap to the base at the second block and lose every
  // address in it.
  sim::HeaderDamage d;
  d.FvLength = 0x100000000ull;
  d.BlockMap = std::vector<sim::BlockRun>{{2, 0x80000000u}};
  Boot({Damaged({{16, 4096}}, d)}, 64 * 1024);
  // The address is far beyond the 64 KiB of simulated flash, but translation is only arithmetic on
  // the header: 0x80000010 - 0x80000000 leaves offset 0x10 in block 1.
  const Position p = Translate(Base(0) + 0x80000010ull);
  EXPECT_EQ(EFI_SUCCESS, p.Status);
  EXPECT_EQ(1u, p.Lba);
  EXPECT_EQ(0x10u, p.Offset);
}

TEST_F(GeometryTest, AddressToLba_NullOutputs_AreRefused) {
  Boot();
  EFI_LBA lba = 0;
  UINTN offset = 0;
  // Each pointer is null in turn while the other is valid, so both checks are exercised
  // separately.
  EXPECT_EQ(EFI_INVALID_PARAMETER, AddressToLba(Base(0), nullptr, &offset));
  EXPECT_EQ(EFI_INVALID_PARAMETER, AddressToLba(Base(0), &lba, nullptr));
}

TEST_F(GeometryTest, AddressToLba_AfterExitBootServices_TouchesNoBootService) {
  Boot();
  ASSERT_EQ(EFI_SUCCESS, platform->ExitBootServices());
  ASSERT_TRUE(gModule.AtRuntime);
  ExpectPreset(Translate(Base(0)), EFI_UNSUPPORTED, "at runtime");
  EXPECT_EQ(0u, platform->CallCount(sim::Service::LocateHandleBuffer));
}

TEST_F(GeometryTest, ComputeFlashRanges_AreasInsideVolumes_RecordFirstAndLastByte) {
  Boot();
  // MainStore: exactly block 1. BackupArea: 72 bytes into block 8, so its
  // last byte is 71 bytes into block 9.
  state->NvBase = Base(0) + 4096;
  state->NvAreaLength = 4096;
  state->BackupBase = Base(0) + 8 * 4096 + 72;
  ComputeFlashRanges();
  EXPECT_EQ(1u, state->MainStartLba);
  EXPECT_EQ(0u, state->MainStartOffset);
  EXPECT_EQ(1u, state->MainEndLba);
  EXPECT_EQ(4095u, state->MainEndOffset);
  EXPECT_EQ(8u, state->BackupStartLba);
  EXPECT_EQ(72u, state->BackupStartOffset);
  EXPECT_EQ(9u, state->BackupEndLba);
  EXPECT_EQ(71u, state->BackupEndOffset);
}

TEST_F(GeometryTest, ComputeFlashRanges_AreaEndOutsideEveryVolume_StoresThePresetForTheEnd) {
  Boot();
  state->NvBase = Base(1) + 8 * 4096 - 100;
  state->NvAreaLength = 4096;
  state->BackupBase = Base(0) + 72;
  state->MainEndLba = 1;
  state->MainEndOffset = 2;
  ComputeFlashRanges();
  EXPECT_EQ(7u, state->MainStartLba);
  EXPECT_EQ(4096u - 100, state->MainStartOffset);
  EXPECT_EQ(NONE, state->MainEndLba);
  EXPECT_EQ(0u, state->MainEndOffset);
  EXPECT_EQ(0u, state->BackupStartLba);
  EXPECT_EQ(72u, state->BackupStartOffset);
  EXPECT_EQ(1u, state->BackupEndLba);
  EXPECT_EQ(71u, state->BackupEndOffset);
}

}  // namespace
