// The stretch around a caller's first buffer that holds none of the driver's
// memory lets the services pass the caller's other buffers without looking at
// that memory. It must never let a buffer through that the full check would
// refuse: buffers are laid on both sides of every edge of the driver's memory
// and the two answers compared.
//
// The driver is started on the simulated machine (mirror, policy provider,
// flash map) and taken through ExitBootServices and the switch to virtual
// addressing by the firmware, so its memory is where the start-up put it and
// where the switch moved it. In every test it also serves BackupArea's copy
// in MainStore's place, a buffer of runtime pool handed to the store
// condition as a failed restore hands it.
#include "driver/services/caller_buffers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/base/mem.h"
#include "driver/flash/fvb_table.h"
#include "driver/services/store_invalidate.h"
#include "driver/store/store_condition.h"
#include "tests/support/boot_bench.h"

namespace {

// One stretch of the driver's memory, [Base, Base + Length).
struct Region {
  UINT64 Base;
  UINT64 Length;
};

class CallerBuffers : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  // Boots the driver on a fresh machine; Arm is called right before the
  // entry runs.
  void Start(const std::function<void(sim::Machine &)> &Arm = nullptr) {
    bench_.reset();
    // MainStore away from the volume's first page, so that the page of the
    // volume header is a mapped range of its own.
    sim::MachineDescription description = boottest::Description();
    description.VariableBase = FLASH_WINDOW_BASE + 0x2000;
    description.VariableLength = 0xE000;
    bench_ = std::make_unique<boottest::BootBench>(description);
    bench_->FormatAreas();
    if (Arm) bench_->Edit().BeforeEntry = Arm;
    ASSERT_EQ(EFI_SUCCESS, bench_->Boot());
    state_ = gModule.State;
    ASSERT_NE(nullptr, state_);
    ASSERT_TRUE(gModule.ServicesPublished);
    // The milestones' contexts and the pages the start-up made runtime
    // memory, which the tests below look at.
    ASSERT_NE(nullptr, gModule.PolicyLockContext);
    ASSERT_NE(nullptr, gModule.PolicyExitContext);
    ASSERT_NE(0u, gModule.MappedFlash[0].Length);
    ASSERT_NE(0u, gModule.MappedFlash[1].Length);
    ASSERT_TRUE(gModule.MappedFlash[1].Base + gModule.MappedFlash[1].Length <= gModule.MappedFlash[0].Base ||
                gModule.MappedFlash[0].Base + gModule.MappedFlash[0].Length <= gModule.MappedFlash[1].Base)
        << "the two mapped ranges overlap";
    ASSERT_NE(0u, state_->MirrorBase);
    // BackupArea's copy, served in MainStore's place.
    copy_ = static_cast<UINT8 *>(
        bench_->Firmware().AllocatePool(EfiRuntimeServicesData, static_cast<size_t>(state_->NvAreaLength)));
    ASSERT_NE(nullptr, copy_);
    StopServingMainStore();
    ASSERT_TRUE(HoldBackupAreaCopy(copy_));
    ForgetClearStretches();
  }

  void TearDown() override { bench_.reset(); }

  // Through the firmware: the driver's notifications run.
  void ExitBootServices() {
    ASSERT_EQ(EFI_SUCCESS, bench_->machine->ExitBootServices());
    ASSERT_TRUE(gModule.AtRuntime);
  }
  void SwitchToVirtual() {
    ASSERT_EQ(EFI_SUCCESS, bench_->machine->SetVirtualAddressMap());
    ASSERT_TRUE(gModule.VirtualAddressing);
    ASSERT_FALSE(gModule.RuntimePointersLost);
    state_ = gModule.State;
  }

  // The memory the driver holds at this stage, as it keeps it: what the
  // start-up allocated, its items, the flash it maps, the mirror's copies
  // until ExitBootServices.
  std::vector<Region> DriverRegions() const {
    std::vector<Region> regions = {
        {AsAddress(&gModule), sizeof(gModule)},
        {AsAddress(state_), sizeof(DriverState)},
        {AsAddress(state_->VolatileBase), VOLATILE_BUFFER_SIZE},
        {AsAddress(gModule.ZeroBuffer), ZERO_BUFFER_SIZE},
        {AsAddress(gModule.FvbTable), FVB_TABLE_CAPACITY * sizeof(FvbEntry)},
        {AsAddress(StoreInvalidateInterface()), sizeof(StoreInvalidateProtocol)},
        {AsAddress(BackupAreaCopy()), state_->NvAreaLength},
        {state_->NvBase, state_->NvAreaLength},
    };
    for (const AddressRange &mapped : gModule.MappedFlash) {
      if (mapped.Length != 0) regions.push_back({mapped.Base, mapped.Length});
    }
    if (!gModule.VirtualAddressing) regions.push_back({state_->BackupBase, state_->NvAreaLength});
    if (!gModule.AtRuntime) {
      regions.push_back({AsAddress(gModule.PolicyLockContext), sizeof(PolicyPhaseContext)});
      regions.push_back({AsAddress(gModule.PolicyExitContext), sizeof(PolicyPhaseContext)});
      const UINT64 toMirror = state_->MirrorBase - FLASH_WINDOW_BASE;
      regions.push_back({state_->NvBase + toMirror, state_->NvAreaLength});
      regions.push_back({state_->BackupBase + toMirror, state_->NvAreaLength});
    }
    return regions;
  }

  // Every edge of the driver's memory, and a byte on each side.
  std::vector<UINT64> Edges() const {
    std::vector<UINT64> edges;
    for (const Region &r : DriverRegions()) {
      for (UINT64 e : {r.Base, r.Base + r.Length}) edges.insert(edges.end(), {e - 1, e, e + 1});
    }
    return edges;
  }

  static const VOID *At(UINT64 Address) { return reinterpret_cast<const VOID *>(static_cast<UINTN>(Address)); }

  std::unique_ptr<boottest::BootBench> bench_;
  DriverState *state_ = nullptr;
  UINT8 *copy_ = nullptr;
};

// The window of each first buffer against the full check, for every later
// buffer near an edge: at boot time, at runtime in physical addressing, at
// runtime in virtual addressing.
TEST_F(CallerBuffers, BufferBesideTheFirst_SameAnswerAsTheFullCheck) {
  const UINT64 sizes[] = {1, 2, 8, 16, 0x100, 0x3000};
  int windows = 0, fast = 0;
  for (int phase = 0; phase < 3; ++phase) {
    if (phase == 1) ExitBootServices();
    if (phase == 2) SwitchToVirtual();
    const std::vector<UINT64> edges = Edges();
    for (UINT64 first : edges) {
      CallerWindow window;
      ForgetClearStretches();
      const BOOLEAN firstOverlaps = OverlapsDriverMemoryAround(At(first), 8, &window);
      ForgetClearStretches();
      EXPECT_EQ(OverlapsDriverMemory(At(first), 8), firstOverlaps) << "first at " << first << ", phase " << phase;
      if (firstOverlaps) {
        EXPECT_GT(window.Low, window.High) << "a refused buffer opens no window";
        continue;
      }
      ++windows;
      for (UINT64 second : edges) {
        for (UINT64 size : sizes) {
          ForgetClearStretches();
          const BOOLEAN full = OverlapsDriverMemory(At(second), size);
          EXPECT_EQ(full, OverlapsDriverMemoryBeside(window, At(second), size))
              << "first at " << first << ", second at " << second << ", " << size << " bytes, phase " << phase;
          if (second >= window.Low && second + size - 1 <= window.High) ++fast;
        }
      }
    }
  }
  // The comparison covered windows, and buffers that lay inside them.
  EXPECT_GT(windows, 10);
  EXPECT_GT(fast, 100);
}

TEST_F(CallerBuffers, Window_ReachesTheNeighboursOfTheBufferExactly) {
  // A buffer right behind the state record, up to the next of the driver's
  // regions above it, whichever that is.
  const UINT64 record = AsAddress(state_);
  const UINT64 gap = record + sizeof(DriverState);
  UINT64 next = ~static_cast<UINT64>(0);
  for (const Region &r : DriverRegions()) {
    if (r.Base >= gap && r.Base < next) next = r.Base;
  }
  ASSERT_GT(next, gap + 16) << "no gap behind the record";
  CallerWindow window;
  ASSERT_FALSE(OverlapsDriverMemoryAround(At(gap), 16, &window));
  EXPECT_EQ(gap, window.Low);
  EXPECT_EQ(next - 1, window.High);
  // A buffer on the state record opens none, and neither does an empty one.
  EXPECT_TRUE(OverlapsDriverMemoryAround(At(gap - 1), 2, &window));
  EXPECT_GT(window.Low, window.High);
  EXPECT_FALSE(OverlapsDriverMemoryAround(nullptr, 16, &window));
  EXPECT_GT(window.Low, window.High);
  EXPECT_FALSE(OverlapsDriverMemoryBeside(window, At(gap), 16));
  EXPECT_TRUE(OverlapsDriverMemoryBeside(window, At(record), 1));
}

// BackupArea is mapped at its physical address until the switch to virtual
// addressing, ExitBootServices or not; after the switch its old address is
// no longer the driver's.
TEST_F(CallerBuffers, BackupAreaCountsUntilTheSwitchToVirtualAddressing) {
  const UINT64 backup = state_->BackupBase;
  // The bytes just below BackupArea (its volume's header) are no flash the
  // driver maps.
  CallerWindow window;
  ASSERT_FALSE(OverlapsDriverMemoryAround(At(backup - 16), 16, &window));
  EXPECT_TRUE(OverlapsDriverMemoryBeside(window, At(backup), 16));
  EXPECT_EQ(backup - 1, window.High);
  ExitBootServices();
  ForgetClearStretches();
  ASSERT_FALSE(OverlapsDriverMemoryAround(At(backup - 16), 16, &window));
  EXPECT_TRUE(OverlapsDriverMemoryBeside(window, At(backup), 16));
  EXPECT_EQ(backup - 1, window.High);
  EXPECT_TRUE(OverlapsDriverMemory(At(backup), 16));
  SwitchToVirtual();
  ASSERT_EQ(backup, state_->BackupBase) << "BackupArea's address is not converted";
  ASSERT_FALSE(OverlapsDriverMemoryAround(At(backup - 16), 16, &window));
  EXPECT_FALSE(OverlapsDriverMemoryBeside(window, At(backup), 16));
  EXPECT_GE(window.High, backup + state_->NvAreaLength - 1);
  EXPECT_FALSE(OverlapsDriverMemory(At(backup), 16));
}

// The flash pages the start-up made runtime memory are the driver's at every
// stage, to the byte, wherever the switch moved them.
TEST_F(CallerBuffers, MappedFlashPages_RefusedAtEveryStage) {
  for (int phase = 0; phase < 3; ++phase) {
    if (phase == 1) ExitBootServices();
    if (phase == 2) SwitchToVirtual();
    for (const AddressRange &mapped : gModule.MappedFlash) {
      if (mapped.Length == 0) continue;
      const UINT64 first = mapped.Base, end = mapped.Base + mapped.Length;
      SCOPED_TRACE(::testing::Message() << "pages at 0x" << std::hex << first << ", phase " << phase);
      EXPECT_TRUE(OverlapsDriverMemory(At(first), 1));
      EXPECT_TRUE(OverlapsDriverMemory(At(first - 8), 0x10));
      EXPECT_TRUE(OverlapsDriverMemory(At(end - 1), 1));
      EXPECT_TRUE(OverlapsDriverMemory(At(end - 0x100), 0x101));
      // Below each range lies nothing of the driver's: the flash window's
      // start below the header's page, the flash between that page and
      // MainStore's below MainStore's, the same moved by the switch after it.
      EXPECT_FALSE(OverlapsDriverMemory(At(first - 1), 1));
      EXPECT_FALSE(OverlapsDriverMemory(At(first - 0x100), 0x100));
    }
  }
}

// A range the switch could not convert is forgotten: its old address, no
// longer the driver's once the switch is made, is a caller's to use. Each
// ConvertPointer call of the switch is refused in turn until one was the
// conversion of a mapped range's base.
TEST_F(CallerBuffers, MappedFlashPageTheSwitchCouldNotConvert_IsForgotten) {
  const AddressRange before = gModule.MappedFlash[0];
  bool forgotten = false;
  for (uint64_t nth = 1; nth <= 64 && !forgotten; ++nth) {
    Start();
    ExitBootServices();
    bench_->Firmware().Inject(sim::Injection::Fail(sim::Service::ConvertPointer, EFI_NOT_FOUND).OnCall(nth));
    ASSERT_EQ(EFI_SUCCESS, bench_->machine->SetVirtualAddressMap());
    if (gModule.MappedFlash[0].Length != 0) continue;
    forgotten = true;
    SCOPED_TRACE("ConvertPointer call " + std::to_string(nth) + " refused");
    EXPECT_EQ(0u, gModule.MappedFlash[0].Base);
    EXPECT_FALSE(OverlapsDriverMemory(At(before.Base), 8));
    EXPECT_FALSE(OverlapsDriverMemory(At(before.Base + before.Length - 8), 8));
  }
  EXPECT_TRUE(forgotten) << "no ConvertPointer call converted the first mapped range";
}

// BackupArea's copy, served in MainStore's place, is the driver's at every
// stage of the boot; the milestones' contexts only until ExitBootServices.
TEST_F(CallerBuffers, ServedBackupCopyAndPolicyContexts) {
  const UINT64 copy = AsAddress(BackupAreaCopy()), length = state_->NvAreaLength;
  const UINT64 lock = AsAddress(gModule.PolicyLockContext), exit = AsAddress(gModule.PolicyExitContext);
  struct Case {
    UINT64 Address;
    UINT64 Size;
    BOOLEAN Overlaps;
  };
  const Case bootTime[] = {
      {copy, 1, TRUE},
      {copy + length - 1, 1, TRUE},
      {copy - 0x10, 0x20, TRUE},
      {lock, 1, TRUE},
      {lock + sizeof(PolicyPhaseContext) - 1, 1, TRUE},
      {exit, 1, TRUE},
      {exit + sizeof(PolicyPhaseContext) - 1, 1, TRUE},
  };
  for (const Case &c : bootTime) {
    EXPECT_EQ(c.Overlaps, OverlapsDriverMemory(At(c.Address), c.Size))
        << "0x" << std::hex << c.Address << ", " << c.Size << " bytes, at boot time";
  }
  // ExitBootServices frees the contexts' boot-services pool.
  ExitBootServices();
  const Case runtime[] = {
      {copy, 1, TRUE},
      {copy + length - 1, 1, TRUE},
      {copy - 0x10, 0x20, TRUE},
      {lock, 1, FALSE},
      {exit + sizeof(PolicyPhaseContext) - 1, 1, FALSE},
  };
  for (const Case &c : runtime) {
    EXPECT_EQ(c.Overlaps, OverlapsDriverMemory(At(c.Address), c.Size))
        << "0x" << std::hex << c.Address << ", " << c.Size << " bytes, at runtime";
  }
  // Without a copy served, its place is the caller's.
  ReleaseBackupAreaCopy();
  ForgetClearStretches();
  EXPECT_FALSE(OverlapsDriverMemory(At(copy), length));
}

// Once the services are published, a stretch a check found clear is
// remembered and later buffers inside it pass without a look. The answers
// must stay those of the full check, whatever buffers came before.
TEST_F(CallerBuffers, RememberedStretches_SameAnswersAsTheFullCheck) {
  const UINT64 sizes[] = {1, 8, 0x100, 0x3000};
  std::vector<std::pair<UINT64, UINT64>> buffers;
  for (UINT64 at : Edges()) {
    for (UINT64 size : sizes) buffers.emplace_back(at, size);
  }
  // The answer of the full check: nothing remembered before it.
  auto full = [&](UINT64 Address, UINT64 Size) {
    ForgetClearStretches();
    return OverlapsDriverMemory(At(Address), Size);
  };
  std::vector<BOOLEAN> expected;
  for (const auto &b : buffers) expected.push_back(full(b.first, b.second));
  ForgetClearStretches();
  int remembered = 0;
  // Each buffer as a call's first, then every buffer as a later one and as a
  // buffer checked alone, so the stretches are left by every earlier pair.
  for (size_t i = 0; i < buffers.size(); ++i) {
    CallerWindow window;
    const BOOLEAN first = OverlapsDriverMemoryAround(At(buffers[i].first), buffers[i].second, &window);
    ASSERT_EQ(expected[i], first) << "first at " << buffers[i].first << ", " << buffers[i].second << " bytes";
    for (size_t j = 0; j < buffers.size(); ++j) {
      const VOID *at = At(buffers[j].first);
      for (const AddressStretch &stretch : gModule.ClearStretches) {
        if (InsideWindow(stretch, at, buffers[j].second)) ++remembered;
      }
      if (!first) {
        EXPECT_EQ(expected[j], OverlapsDriverMemoryBeside(window, at, buffers[j].second))
            << "after " << buffers[i].first << ": beside at " << buffers[j].first << ", " << buffers[j].second;
      }
      EXPECT_EQ(expected[j], OverlapsDriverMemory(at, buffers[j].second))
          << "after " << buffers[i].first << ": alone at " << buffers[j].first << ", " << buffers[j].second;
      ASSERT_TRUE(RememberedStretchesAreClear());
    }
  }
  // The remembered stretches did hold buffers that then passed unseen.
  EXPECT_GT(remembered, 1000);
}

// Driver memory that appears inside a remembered stretch is found by the
// tests' look after each call, and refused again once the stretch is
// forgotten, as every place that adds or moves driver memory does.
TEST_F(CallerBuffers, MemoryGrowingIntoARememberedStretch_IsRefusedOnceForgotten) {
  ReleaseBackupAreaCopy();
  ForgetClearStretches();
  const VOID *inside = At(AsAddress(copy_) + 0x100);
  EXPECT_FALSE(OverlapsDriverMemory(inside, 16));
  EXPECT_TRUE(RememberedStretchesAreClear());
  StopServingMainStore();
  ASSERT_TRUE(HoldBackupAreaCopy(copy_));
  EXPECT_FALSE(RememberedStretchesAreClear());
  ForgetClearStretches();
  EXPECT_TRUE(RememberedStretchesAreClear());
  EXPECT_TRUE(OverlapsDriverMemory(inside, 16));
}

}  // namespace
