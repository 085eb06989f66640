// The one bench that stands the driver up on a simulated platform and NOR
// part, through the start-up's own pieces and in their order: the runtime
// layer (InitRuntimeLayer), "Allocates" (AllocateDriverMemory: the state
// record, an empty volatile store, the zero buffer), the FVB table
// (InitFvbTable), MainStore and BackupArea where a flash map would put them at
// a chosen geometry, the instance that holds them (FindStoreInstance), the
// FlashMirror when there is one (SetUpFlashMirror), the flash positions and
// the layout check, and MainStore's append point as the start-up's Variable
// Walk and Reclaim Check find it. The recovery and the other start-up checks
// are not run, so a test meets exactly the stores it put into flash.
//
// The part outlives a boot, as a chip outlives a reboot: Boot stands the
// driver up again over the bytes as they stand. MainStore and BackupArea are
// the part's only owned ranges, so any program or erase elsewhere fails the
// test, and so does any platform violation or a boot-services pool buffer
// left unreleased.
//
// Header-only: the store writer, geometry, reclaim, recovery and update tests
// share it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/flash/fvb_table.h"
#include "driver/flash/geometry.h"
#include "driver/startup/boot_checks.h"
#include "driver/startup/discovery.h"
#include "driver/startup/driver_entry.h"
#include "driver/startup/runtime_layer.h"
#include "sim/components/flash_mirror.h"
#include "sim/components/fvb_instance.h"
#include "sim/flash/nor_flash.h"
#include "sim/components/performance_recorder.h"
#include "sim/firmware/platform.h"
#include "sim/base/sanitizer.h"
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
  // A layout the start-up's layout check refuses (areas across block-map
  // runs, a volume header that describes too few blocks): such a bench shows
  // what the writers do when they meet one anyway.
  bool RefusedLayout = false;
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

// How a boot finds MainStore's append point.
enum class AppendPoint {
  // The start-up's "Variable Walk" and "Reclaim Check" (which may wipe an
  // invalidated store or reclaim one short of room).
  StartupChecks,
  // Where the start-up's Variable Walk ends, and nothing else: a test that
  // filled the store meets it full at the next boot, as it left it.
  WalkOnly,
  // Not found: the test runs the recovery and the start-up's checks itself,
  // as the start-up does, before anything walks the store.
  Later,
};

class Bench {
 public:
  Bench() = default;
  Bench(const Bench &) = delete;
  Bench &operator=(const Bench &) = delete;
  ~Bench() { Stop(); }

  // Makes a part of geometry G with both areas formatted as empty stores,
  // then boots over it. Fails the test (and returns false) when something of
  // the simulation cannot be built or the driver cannot be stood up.
  bool Start(const Geometry &G, bool Mirror, const sim::FvbOptions &Fvb = {},
             std::optional<sim::HeaderDamage> Damage = std::nullopt) {
    geometry = G;
    mirrored = Mirror;
    fvbOptions = Fvb;
    ResetDriverImage();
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
    FormatArea(MainAddress());
    FormatArea(BackupAddress());
    flash->AddOwnedRange(MainAddress(), G.AreaLength);
    flash->AddOwnedRange(BackupAddress(), G.AreaLength);
    if (!Boot()) return false;
    ForgetHistory();
    return true;
  }

  // A fresh boot over the part as it stands: a new platform with the part's
  // FVB instance and (when chosen) a mirror filled from its bytes, a freshly
  // loaded driver image stood up as the start-up stands it up, short of the
  // recovery and the store checks. The part's counters and an armed or fired
  // power cut are left as they are.
  bool Boot(AppendPoint Append = AppendPoint::StartupChecks) {
    EndBoot();
    sim::PlatformOptions options;
    options.PrintViolations = false;
    platform = std::make_unique<sim::Platform>(options);
    instances = sim::InstallFlashVolumes(*flash, fvbOptions);
    EXPECT_EQ(1u, instances.size());
    if (instances.size() != 1) return false;
    if (mirrored) {
      mirror = sim::FlashMirror::Create(*flash);
      EXPECT_NE(nullptr, mirror);
      if (!mirror) return false;
    }
    recorder = sim::PerformanceRecorder::Install();
    EXPECT_NE(nullptr, recorder);

    EXPECT_EQ(EFI_SUCCESS, InitRuntimeLayer(platform->SystemTable()));
    EXPECT_EQ(EFI_SUCCESS, AllocateDriverMemory());
    state = gModule.State;
    if (state == nullptr) return false;
    EXPECT_EQ(EFI_SUCCESS, InitFvbTable());
    EXPECT_EQ(1u, gModule.FvbCount);
    if (gModule.FvbCount != 1) return false;
    // What the flash-map walk (DiscoverFlashAreas) takes from the HOB list.
    state->NvBase = MainAddress();
    state->BackupBase = BackupAddress();
    state->NvAreaLength = geometry.AreaLength;
    FlashDiscovery discovery{};
    if (mirror) {
      discovery.MirrorCandidate = mirror->Address();
      discovery.MirrorWindowLength = mirror->Size();
    }
    // The first half of "Integrity Check", short of the mirror's check
    // against flash and the recovery.
    EXPECT_EQ(EFI_SUCCESS, FindStoreInstance(state));
    SetUpFlashMirror(state, &discovery);
    ComputeFlashRanges();
    const EFI_STATUS layout = CheckFlashLayout(state);
    if (geometry.RefusedLayout) {
      EXPECT_EQ(EFI_UNSUPPORTED, layout);
    } else {
      EXPECT_EQ(EFI_SUCCESS, layout);
    }
    if (Append == AppendPoint::Later) return true;
    // "Variable Walk": the append point is where the walk of MainStore ends.
    VariableWalkResult walk{};
    RunVariableWalk(&walk);
    EXPECT_EQ(EFI_SUCCESS, walk.Status);
    if (Append == AppendPoint::StartupChecks) {
      EXPECT_EQ(EFI_SUCCESS, RunReclaimCheck(&walk));
    } else {
      // What the Reclaim Check takes from the walk before it looks at room.
      state->NvLastOffset = walk.Position - walk.ViewBase;
    }
    return true;
  }

  // ExitBootServices through the simulated firmware: the driver's own
  // notifications run (no reclaim from then on, AtRuntime), and the boot
  // services become traps.
  void ExitBootServices() {
    ASSERT_EQ(EFI_SUCCESS, platform->ExitBootServices());
    ASSERT_TRUE(gModule.AtRuntime);
  }

  // What a start-up that failed leaves: everything it acquired released
  // (ReleaseStartup), the driver without its record.
  void ReleaseDriver() {
    ReleaseStartup(RELEASE_LEVEL_E);
    state = nullptr;
    ASSERT_EQ(nullptr, gModule.State);
  }

  // Checks that nothing the simulation watches went wrong, then tears down.
  void Stop() {
    EndBoot();
    if (flash) {
      for (const std::string &v : flash->Violations()) ADD_FAILURE() << "flash: " << v;
    }
    flash.reset();
  }

  // Checks the boot's platform and ends it; the part stays.
  void EndBoot() {
    if (platform) {
      EXPECT_EQ(0u, platform->LivePool(EfiBootServicesData).Count) << "boot-services pool left unreleased";
      for (const std::string &v : platform->Violations()) ADD_FAILURE() << "platform: " << v;
    }
    ResetDriverImage();
    state = nullptr;
    recorder.reset();
    mirror.reset();
    instances.clear();
    platform.reset();
  }

  UINT64 MainAddress() const { return flash->VolumeBase(0) + geometry.MainOffset; }
  UINT64 BackupAddress() const { return flash->VolumeBase(0) + geometry.BackupOffset; }

  // An empty store at Base: a healthy header, then erased flash.
  void FormatArea(UINT64 Base, const storetest::StoreHeaderSpec &Header = {}) {
    flash->FillRaw(Base, geometry.AreaLength, 0xFF);
    const std::vector<UINT8> bytes = storetest::EncodeStoreHeader(Header, geometry.AreaLength);
    flash->WriteRaw(Base, bytes.data(), bytes.size());
  }

  // Composes a store image in a host buffer of the area's length; Commit
  // puts it into flash (and the mirror) without any flash operation.
  struct Image {
    std::vector<UINT8> Bytes;
    storetest::StoreBuilder Builder;
    explicit Image(UINT64 Length) : Bytes(Length), Builder(Bytes.data(), Bytes.size()) { Builder.Header(); }
  };
  std::unique_ptr<Image> NewImage() const { return std::make_unique<Image>(geometry.AreaLength); }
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
  std::vector<UINT8> Main() const { return Flash(MainAddress(), geometry.AreaLength); }
  std::vector<UINT8> Backup() const { return Flash(BackupAddress(), geometry.AreaLength); }
  // The mirror's copy of flash address Address.
  UINT8 *MirrorOf(UINT64 Address) const { return mirror->At(Address); }
  std::vector<UINT8> Mirror(UINT64 Address, UINT64 Length) const {
    return std::vector<UINT8>(MirrorOf(Address), MirrorOf(Address) + Length);
  }
  // The same once ExitBootServices has poisoned the mirror's boot-services
  // pages (from then on they are nobody's to use): read past the address
  // sanitizer's marker, which is put back, so that a test can show the
  // driver left them as the firmware did.
  std::vector<UINT8> MirrorAfterExit(UINT64 Address, UINT64 Length) const {
    UINT8 *at = MirrorOf(Address);
    SIM_UNPOISON(at, Length);
    std::vector<UINT8> bytes(at, at + Length);
    SIM_POISON(at, Length);
    return bytes;
  }

  UINT64 VolumeBase() const { return flash->VolumeBase(0); }
  UINT32 BlockLength() const { return geometry.BlockMap[0].Length; }
  sim::FvbInstance &Fvb() const { return *instances[0]; }
  std::vector<sim::FvbCallRecord> Writes() const { return Fvb().Calls(sim::FvbSlot::Write); }

  Geometry geometry;
  bool mirrored = false;
  sim::FvbOptions fvbOptions;
  std::unique_ptr<sim::Platform> platform;
  std::unique_ptr<sim::NorFlash> flash;
  std::vector<std::unique_ptr<sim::FvbInstance>> instances;
  // The driver's own record, in runtime pool, as the start-up allocated it.
  DriverState *state = nullptr;
  std::unique_ptr<sim::FlashMirror> mirror;
  std::unique_ptr<sim::PerformanceRecorder> recorder;
};

}  // namespace flashbench
