// The stretch around a caller's first buffer that holds none of the driver's
// memory lets the services pass the caller's other buffers without looking at
// that memory. It must never let a buffer through that the full check would
// refuse: buffers are laid on both sides of every edge of the driver's memory
// and the two answers compared.
#include "driver/services/caller_buffers.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/base/mem.h"
#include "driver/store/store_condition.h"

namespace {

// A driver layout in one host block: the state record, the volatile buffer,
// the zero buffer and "flash" areas at known offsets, with gaps between them.
class CallerBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverImage();
    block_.assign(kBlock, 0);
    base_ = AsAddress(block_.data());
    state_ = reinterpret_cast<DriverState *>(At(0x100));
    state_->VolatileBase = reinterpret_cast<UINT8 *>(At(0x1000));
    state_->NvBase = base_ + 0x20000;
    state_->NvAreaLength = 0x4000;
    state_->BackupBase = base_ + 0x28000;
    gModule.State = state_;
    gModule.ZeroBuffer = reinterpret_cast<UINT8 *>(At(0x13000));
    // BackupArea's copy, served in MainStore's place.
    StopServingMainStore();
    HoldBackupAreaCopy(At(0x14000));
    gModule.PolicyLockContext = reinterpret_cast<PolicyPhaseContext *>(At(0x18100));
    gModule.PolicyExitContext = reinterpret_cast<PolicyPhaseContext *>(At(0x18200));
    // Flash pages the start-up made runtime memory: one reaching into
    // MainStore, as the volume header's page does, and one of its own.
    gModule.MappedFlash[0] = {base_ + 0x1F000, 0x2000};
    gModule.MappedFlash[1] = {base_ + 0x1B000, 0x1000};
  }
  void TearDown() override { ResetDriverImage(); }

  UINT8 *At(UINT64 Offset) { return block_.data() + Offset; }

  // Every edge of the driver's memory inside the block, and a byte on each side.
  std::vector<UINT64> Edges() const {
    const UINT64 starts[] = {0x100, 0x1000, 0x13000, 0x14000, 0x18100, 0x18200, 0x1B000, 0x1F000, 0x20000, 0x28000};
    const UINT64 ends[] = {0x100 + sizeof(DriverState),
                           0x1000 + VOLATILE_BUFFER_SIZE,
                           0x13000 + ZERO_BUFFER_SIZE,
                           0x18000,
                           0x18100 + sizeof(PolicyPhaseContext),
                           0x18200 + sizeof(PolicyPhaseContext),
                           0x1C000,
                           0x21000,
                           0x24000,
                           0x2C000};
    std::vector<UINT64> edges = {0, kBlock - 64};
    for (UINT64 e : starts) edges.insert(edges.end(), {e - 1, e, e + 1});
    for (UINT64 e : ends) edges.insert(edges.end(), {e - 1, e, e + 1});
    return edges;
  }

  static constexpr UINT64 kBlock = 0x30000;
  std::vector<UINT8> block_;
  UINT64 base_ = 0;
  DriverState *state_ = nullptr;
};

TEST_F(CallerBuffers, BufferBesideTheFirst_SameAnswerAsTheFullCheck) {
  const UINT64 sizes[] = {1, 2, 8, 16, 0x100, 0x3000};
  int windows = 0, fast = 0;
  // Boot time, runtime in physical addressing, runtime in virtual addressing.
  for (int phase = 0; phase < 3; ++phase) {
    gModule.AtRuntime = phase >= 1 ? TRUE : FALSE;
    gModule.VirtualAddressing = phase == 2 ? TRUE : FALSE;
    for (UINT64 first : Edges()) {
      CallerWindow window;
      const BOOLEAN firstOverlaps = OverlapsDriverMemoryAround(At(first), 8, &window);
      EXPECT_EQ(OverlapsDriverMemory(At(first), 8), firstOverlaps) << "first at " << first;
      if (firstOverlaps) {
        EXPECT_GT(window.Low, window.High) << "a refused buffer opens no window";
        continue;
      }
      ++windows;
      for (UINT64 second : Edges()) {
        for (UINT64 size : sizes) {
          if (second + size > kBlock) continue;
          const BOOLEAN full = OverlapsDriverMemory(At(second), size);
          EXPECT_EQ(full, OverlapsDriverMemoryBeside(window, At(second), size))
              << "first at " << first << ", second at " << second << ", " << size << " bytes";
          const UINT64 at = base_ + second;
          if (at >= window.Low && at + size - 1 <= window.High) ++fast;
        }
      }
    }
  }
  // The comparison covered windows, and buffers that lay inside them.
  EXPECT_GT(windows, 10);
  EXPECT_GT(fast, 100);
}

TEST_F(CallerBuffers, Window_ReachesTheNeighboursOfTheBufferExactly) {
  // A buffer in the gap between the state record and the volatile buffer.
  CallerWindow window;
  ASSERT_FALSE(OverlapsDriverMemoryAround(At(0x800), 16, &window));
  EXPECT_EQ(base_ + 0x100 + sizeof(DriverState), window.Low);
  EXPECT_EQ(base_ + 0x1000 - 1, window.High);
  // A buffer on the state record opens none, and neither does an empty one.
  EXPECT_TRUE(OverlapsDriverMemoryAround(At(0x100 + sizeof(DriverState) - 1), 2, &window));
  EXPECT_GT(window.Low, window.High);
  EXPECT_FALSE(OverlapsDriverMemoryAround(nullptr, 16, &window));
  EXPECT_GT(window.Low, window.High);
  EXPECT_FALSE(OverlapsDriverMemoryBeside(window, At(0x800), 16));
  EXPECT_TRUE(OverlapsDriverMemoryBeside(window, At(0x1000), 1));
}

// BackupArea is mapped at its physical address until the switch to virtual
// addressing, ExitBootServices or not; after the switch its old address is
// no longer the driver's.
TEST_F(CallerBuffers, BackupAreaCountsUntilTheSwitchToVirtualAddressing) {
  CallerWindow window;
  ASSERT_FALSE(OverlapsDriverMemoryAround(At(0x26000), 16, &window));
  EXPECT_TRUE(OverlapsDriverMemoryBeside(window, At(0x28000), 16));
  gModule.AtRuntime = TRUE;
  ASSERT_FALSE(OverlapsDriverMemoryAround(At(0x26000), 16, &window));
  EXPECT_TRUE(OverlapsDriverMemoryBeside(window, At(0x28000), 16));
  EXPECT_EQ(base_ + 0x28000 - 1, window.High);
  gModule.VirtualAddressing = TRUE;
  ASSERT_FALSE(OverlapsDriverMemoryAround(At(0x26000), 16, &window));
  EXPECT_FALSE(OverlapsDriverMemoryBeside(window, At(0x28000), 16));
  EXPECT_EQ(base_ + 0x24000, window.Low);
}

// The flash pages the start-up made runtime memory are the driver's at every
// stage, around MainStore and on their own, to the byte.
TEST_F(CallerBuffers, MappedFlashPages_RefusedAtEveryStage) {
  struct Case {
    UINT64 Offset;
    UINT64 Size;
    BOOLEAN Overlaps;
  };
  const Case cases[] = {
      {0x1F000, 1, TRUE}, {0x1EFFF, 1, FALSE},     {0x1EFF8, 0x10, TRUE},   {0x1FFFF, 1, TRUE},     {0x1B000, 8, TRUE},
      {0x1BFFF, 1, TRUE}, {0x1C000, 0x100, FALSE}, {0x1AF00, 0x100, FALSE}, {0x1AF00, 0x101, TRUE},
  };
  for (int phase = 0; phase < 3; ++phase) {
    gModule.AtRuntime = phase >= 1 ? TRUE : FALSE;
    gModule.VirtualAddressing = phase == 2 ? TRUE : FALSE;
    for (const Case &c : cases) {
      EXPECT_EQ(c.Overlaps, OverlapsDriverMemory(At(c.Offset), c.Size))
          << "0x" << std::hex << c.Offset << ", " << c.Size << " bytes, phase " << phase;
    }
  }
  // A range the switch could not convert is forgotten.
  gModule.MappedFlash[1] = {0, 0};
  EXPECT_FALSE(OverlapsDriverMemory(At(0x1B000), 8));
}

// BackupArea's copy, served in MainStore's place, is the driver's at every
// stage of the boot; the milestones' contexts only until ExitBootServices.
TEST_F(CallerBuffers, ServedBackupCopyAndPolicyContexts) {
  struct Case {
    UINT64 Offset;
    UINT64 Size;
    BOOLEAN AtRuntime;
    BOOLEAN Overlaps;
  };
  const Case cases[] = {
      {0x14000, 1, FALSE, TRUE},
      {0x17FFF, 1, TRUE, TRUE},
      {0x13FF0, 0x20, TRUE, TRUE},
      {0x18000, 0x100, TRUE, FALSE},
      {0x18100, 1, FALSE, TRUE},
      {0x18100, 1, TRUE, FALSE},
      {0x18200 + sizeof(PolicyPhaseContext) - 1, 1, FALSE, TRUE},
      {0x18200 + sizeof(PolicyPhaseContext), 0x100, FALSE, FALSE},
  };
  for (const Case &c : cases) {
    gModule.AtRuntime = c.AtRuntime;
    EXPECT_EQ(c.Overlaps, OverlapsDriverMemory(At(c.Offset), c.Size))
        << "0x" << std::hex << c.Offset << ", " << c.Size << " bytes, at runtime " << int(c.AtRuntime);
  }
  // Without a copy served, its place is the caller's.
  ReleaseBackupAreaCopy();
  EXPECT_FALSE(OverlapsDriverMemory(At(0x14000), 0x4000));
}

// Once the services are published, a stretch a check found clear is
// remembered and later buffers inside it pass without a look. The answers
// must stay those of the full check, whatever buffers came before.
TEST_F(CallerBuffers, RememberedStretches_SameAnswersAsTheFullCheck) {
  const UINT64 sizes[] = {1, 8, 0x100, 0x3000};
  std::vector<std::pair<UINT64, UINT64>> buffers;
  for (UINT64 at : Edges()) {
    for (UINT64 size : sizes) {
      if (at + size <= kBlock) buffers.emplace_back(at, size);
    }
  }
  // The answer of the full check: nothing remembered, nothing kept.
  auto full = [&](UINT64 Offset, UINT64 Size) {
    gModule.ServicesPublished = FALSE;
    ForgetClearStretches();
    return OverlapsDriverMemory(At(Offset), Size);
  };
  std::vector<BOOLEAN> expected;
  for (const auto &b : buffers) expected.push_back(full(b.first, b.second));
  gModule.ServicesPublished = TRUE;
  ForgetClearStretches();
  int remembered = 0;
  // Each buffer as a call's first, then every buffer as a later one and as a
  // buffer checked alone, so the stretches are left by every earlier pair.
  for (size_t i = 0; i < buffers.size(); ++i) {
    CallerWindow window;
    const BOOLEAN first = OverlapsDriverMemoryAround(At(buffers[i].first), buffers[i].second, &window);
    ASSERT_EQ(expected[i], first) << "first at " << buffers[i].first << ", " << buffers[i].second << " bytes";
    for (size_t j = 0; j < buffers.size(); ++j) {
      const UINT8 *at = At(buffers[j].first);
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
  gModule.ServicesPublished = TRUE;
  ForgetClearStretches();
  EXPECT_FALSE(OverlapsDriverMemory(At(0x15000), 16));
  EXPECT_TRUE(RememberedStretchesAreClear());
  StopServingMainStore();
  HoldBackupAreaCopy(At(0x14000));
  EXPECT_FALSE(RememberedStretchesAreClear());
  ForgetClearStretches();
  EXPECT_TRUE(RememberedStretchesAreClear());
  EXPECT_TRUE(OverlapsDriverMemory(At(0x15000), 16));
}

}  // namespace
