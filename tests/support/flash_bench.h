// A bench for the flash write path: one simulated platform and NOR part with
// its FVB instance entered in FvbTable the way the start-up does it
// (InitFvbTable), a DriverState whose MainStore and BackupArea lie in that
// part at a chosen geometry, an empty volatile store, and optionally a
// FlashMirror copy of the window. MainStore and BackupArea are the part's only
// owned ranges, so any program or erase elsewhere fails the test, and so does
// any platform violation or a boot-services pool buffer left unreleased.
//
// Header-only: the store writer, geometry and reclaim tests share it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/flash/fvb_table.h"
#include "driver/flash/geometry.h"
#include "sim/flash_mirror.h"
#include "sim/fvb_instance.h"
#include "sim/nor_flash.h"
#include "sim/performance_recorder.h"
#include "sim/platform.h"
#include "tests/support/store_builder.h"

namespace flashbench {

// Where the two areas lie. Offsets are from the volume's first byte; the
// volume's own header takes its first 72 bytes.
struct Geometry {
  std::string Name;
  std::vector<sim::BlockRun> BlockMap;
  UINT64 MainOffset;
  UINT64 BackupOffset;
  UINT64 AreaLength;
};

inline UINT64 VolumeLength(const std::vector<sim::BlockRun> &Map) {
  UINT64 total = 0;
  for (const sim::BlockRun &run : Map) total += static_cast<UINT64>(run.NumBlocks) * run.Length;
  return total;
}

// The geometries every flash test runs over: block sizes of 4 KiB, 64 KiB and
// 512 bytes; areas starting at a block's first byte and 72 bytes into a block
// (right behind the volume header), and an area whose end falls inside a block.
inline std::vector<Geometry> StandardGeometries() {
  return {
      {"Block4K_AtBlockStart", {{64, 4096}}, 1 * 4096, 8 * 4096, 4 * 4096},
      {"Block4K_Offset72", {{64, 4096}}, 72, 8 * 4096 + 72, 4 * 4096},
      {"Block64K_AtBlockStart", {{8, 65536}}, 1 * 65536, 5 * 65536, 3 * 65536},
      {"Block512_Offset72", {{512, 512}}, 72, 32 * 512 + 72, 8 * 1024},
  };
}

// For a test whose outcome no geometry changes (a refused argument, a flag
// that stops every write, a failing allocation): the first geometry without a
// mirror, so one fault reads as one failure and not as eight.
inline auto OneGeometry() { return ::testing::Values(std::make_tuple(StandardGeometries().front(), false)); }

// Test names and failure messages show a geometry by its name.
inline void PrintTo(const Geometry &G, std::ostream *Out) { *Out << G.Name; }

inline std::string GeometryName(const Geometry &G, bool Mirror) { return G.Name + (Mirror ? "_Mirror" : "_NoMirror"); }

class Bench {
 public:
  Bench() = default;
  Bench(const Bench &) = delete;
  Bench &operator=(const Bench &) = delete;
  ~Bench() { Stop(); }

  // Brings the platform, the part and the driver state up. Fails the test
  // (and returns false) when something of the simulation cannot be built.
  bool Start(const Geometry &G, bool Mirror, const sim::FvbOptions &Fvb = {},
             std::optional<sim::HeaderDamage> Damage = std::nullopt) {
    geometry = G;
    ResetDriverImage();
    sim::PlatformOptions options;
    options.PrintViolations = false;
    platform = std::make_unique<sim::Platform>(options);

    sim::FlashLayout layout;
    layout.WindowBase = FLASH_WINDOW_BASE;
    sim::VolumeLayout volume;
    volume.BlockMap = G.BlockMap;
    volume.Damage = Damage;
    layout.Volumes = {volume};
    layout.WindowSize = (VolumeLength(G.BlockMap) + 0xFFF) & ~0xFFFull;
    std::string error;
    flash = sim::NorFlash::Create(layout, &error);
    EXPECT_NE(nullptr, flash) << error;
    if (!flash) return false;
    instances = sim::InstallFlashVolumes(*flash, Fvb);
    EXPECT_EQ(1u, instances.size());
    if (instances.size() != 1) return false;

    gModule.SystemTable = platform->SystemTable();
    gModule.BootServices = platform->BootServices();
    gModule.RuntimeServices = platform->RuntimeServices();
    EXPECT_EQ(EFI_SUCCESS, InitFvbTable());
    EXPECT_EQ(1u, gModule.FvbCount);
    if (gModule.FvbCount != 1) return false;

    volatileBuffer = static_cast<UINT8 *>(platform->AllocatePool(EfiRuntimeServicesData, VOLATILE_BUFFER_SIZE));
    EXPECT_NE(nullptr, volatileBuffer);
    if (volatileBuffer == nullptr) return false;
    storetest::FormatVolatileBuffer(volatileBuffer);

    PresetDriverState(&state, volatileBuffer);
    state.NvBase = flash->VolumeBase(0) + G.MainOffset;
    state.BackupBase = flash->VolumeBase(0) + G.BackupOffset;
    state.NvAreaLength = G.AreaLength;
    state.NvLastOffset = 16;
    state.FvbInstance = 0;
    state.BlockSize = G.BlockMap[0].Length;
    gModule.State = &state;

    FormatArea(state.NvBase);
    FormatArea(state.BackupBase);
    flash->AddOwnedRange(state.NvBase, state.NvAreaLength);
    flash->AddOwnedRange(state.BackupBase, state.NvAreaLength);
    ComputeFlashRanges();

    if (Mirror) {
      mirror = sim::FlashMirror::Create(*flash);
      EXPECT_NE(nullptr, mirror);
      if (!mirror) return false;
      state.MirrorBase = mirror->Address();
      state.MirrorStore = state.MirrorBase + (state.NvBase - FLASH_WINDOW_BASE);
    }
    recorder = sim::PerformanceRecorder::Install();
    EXPECT_NE(nullptr, recorder);
    ForgetHistory();
    return true;
  }

  // Checks that nothing the simulation watches went wrong, then tears down.
  void Stop() {
    if (platform) {
      EXPECT_EQ(0u, platform->LivePool(EfiBootServicesData).Count) << "boot-services pool left unreleased";
      for (const std::string &v : platform->Violations()) ADD_FAILURE() << "platform: " << v;
    }
    if (flash) {
      for (const std::string &v : flash->Violations()) ADD_FAILURE() << "flash: " << v;
    }
    recorder.reset();
    mirror.reset();
    instances.clear();
    if (platform && volatileBuffer) platform->FreePool(volatileBuffer);
    volatileBuffer = nullptr;
    platform.reset();
    flash.reset();
    ResetDriverImage();
  }

  // An empty store at Base: a healthy header, then erased flash.
  void FormatArea(UINT64 Base, const storetest::StoreHeaderSpec &Header = {}) {
    flash->FillRaw(Base, state.NvAreaLength, 0xFF);
    const std::vector<UINT8> bytes = storetest::EncodeStoreHeader(Header, state.NvAreaLength);
    flash->WriteRaw(Base, bytes.data(), bytes.size());
  }

  // Composes a store image in a host buffer of the area's length; Commit
  // puts it into flash (and the mirror) without any flash operation.
  struct Image {
    std::vector<UINT8> Bytes;
    storetest::StoreBuilder Builder;
    explicit Image(UINT64 Length) : Bytes(Length), Builder(Bytes.data(), Bytes.size()) { Builder.Header(); }
  };
  std::unique_ptr<Image> NewImage() const { return std::make_unique<Image>(state.NvAreaLength); }
  void Commit(const Image &I, UINT64 Base) {
    flash->WriteRaw(Base, I.Bytes.data(), I.Bytes.size());
    RefreshMirror();
  }

  void RefreshMirror() {
    if (mirror) mirror->Refill();
  }
  void ForgetHistory() {
    flash->ResetCounters();
    flash->ClearOperations();
    for (auto &instance : instances) instance->ClearCalls();
    if (recorder) recorder->Clear();
  }

  std::vector<UINT8> Flash(UINT64 Address, UINT64 Length) const { return flash->Read(Address, Length); }
  std::vector<UINT8> Main() const { return Flash(state.NvBase, state.NvAreaLength); }
  std::vector<UINT8> Backup() const { return Flash(state.BackupBase, state.NvAreaLength); }
  // The mirror's copy of flash address Address.
  UINT8 *MirrorOf(UINT64 Address) const { return mirror->At(Address); }
  std::vector<UINT8> Mirror(UINT64 Address, UINT64 Length) const {
    return std::vector<UINT8>(MirrorOf(Address), MirrorOf(Address) + Length);
  }

  UINT64 VolumeBase() const { return flash->VolumeBase(0); }
  UINT32 BlockLength() const { return geometry.BlockMap[0].Length; }
  sim::FvbInstance &Fvb() const { return *instances[0]; }
  std::vector<sim::FvbCallRecord> Writes() const { return Fvb().Calls(sim::FvbSlot::Write); }

  Geometry geometry;
  std::unique_ptr<sim::Platform> platform;
  std::unique_ptr<sim::NorFlash> flash;
  std::vector<std::unique_ptr<sim::FvbInstance>> instances;
  DriverState state{};
  UINT8 *volatileBuffer = nullptr;
  std::unique_ptr<sim::FlashMirror> mirror;
  std::unique_ptr<sim::PerformanceRecorder> recorder;
};

}  // namespace flashbench
