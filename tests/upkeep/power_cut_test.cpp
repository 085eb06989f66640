// A reclaim of MainStore with the power cut during each of its flash
// operations in turn, the operation torn part-way. Whatever the point, one
// complete copy must survive: MainStore as it was (the old copy of the
// variable being written stands), or BackupArea complete with the compacted
// records and the new record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/upkeep/reclaim.h"
#include "driver/store/store_condition.h"
#include "tests/support/flash_bench.h"
#include "tests/support/store_builder.h"

namespace {

using flashbench::Bench;
using flashbench::Geometry;
using storetest::Record;
using storetest::RecordSpec;
using storetest::TestGuid;

class ReclaimPowerCutTest : public ::testing::TestWithParam<std::tuple<Geometry, bool, UINT64>> {
 protected:
  void SetUp() override { ASSERT_TRUE(bench.Start(std::get<0>(GetParam()), std::get<1>(GetParam()))); }
  void TearDown() override { bench.Stop(); }
  Bench bench;
};

TEST_P(ReclaimPowerCutTest, ReclaimStore_PowerCutAtAnyOperation_LeavesOneCompleteCopy) {
  DriverState &s = *bench.state;
  const UINT64 tornBytes = std::get<2>(GetParam());
  const EFI_GUID g = TestGuid(77);

  auto image = bench.NewImage();
  std::vector<RecordSpec> survivors;
  for (UINT32 i = 0; i < 6; ++i) {
    RecordSpec r = Record(u"Keep", TestGuid(i), "");
    r.Data.assign(std::min<UINT64>(bench.BlockLength() / 3, 1500), static_cast<char>('k' + i));
    image->Builder.Add(r);
    survivors.push_back(r);
    image->Builder.Add(Record(u"Gone", TestGuid(i), "deleted").WithState(0x7D));
  }
  const UINT64 old = s.NvBase + image->Builder.Add(Record(u"Var", g, "old value").WithState(0x7E));
  bench.Commit(*image, s.NvBase);
  const UINT64 lastBefore = image->Builder.Offset();

  const RecordSpec updated = Record(u"Var", g, "new value");
  const std::vector<UINT8> incoming = storetest::EncodeRecord(RecordSpec(updated).WithState(0xFF));
  survivors.push_back(updated);
  std::vector<UINT8> complete(s.NvAreaLength, 0xFF);
  {
    storetest::StoreBuilder b(complete.data(), complete.size(), false);
    b.Header();
    for (RecordSpec r : survivors) b.Add(r.WithState(0x7F));
  }

  const std::vector<UINT8> window = bench.flash->Image();
  const std::vector<UINT8> mainBefore = bench.Main();
  UINT64 cutBetweenBackupAndMain = 0;
  UINT64 mainMarkedUnfinished = 0;
  bool finished = false;
  for (UINT64 n = 1; n < 500 && !finished; ++n) {
    bench.flash->WriteRaw(bench.flash->PhysicalBase(), window.data(), window.size());
    bench.RefreshMirror();
    bench.ForgetHistory();
    // Each cut is a fresh attempt from the same flash: the copy of BackupArea
    // an earlier attempt left served is given back first.
    if (UINT8 *copy = ReleaseBackupAreaCopy()) gModule.BootServices->FreePool(copy);
    StartStoreConditionAfresh();
    s.NvLastOffset = lastBefore;
    bench.flash->ArmPowerCut(n, tornBytes);

    const EFI_STATUS status = ReclaimStore(s.NvBase, &s.NvLastOffset, FALSE, old, incoming.data(), incoming.size());
    if (!bench.flash->PowerLost()) {
      // The cut would fall behind the reclaim's last operation.
      bench.flash->DisarmPowerCut();
      ASSERT_EQ(EFI_SUCCESS, status) << "uncut run";
      EXPECT_EQ(complete, bench.Main());
      EXPECT_EQ(complete, bench.Backup());
      finished = true;
      break;
    }
    bench.flash->PowerUp();
    const std::vector<UINT8> main = bench.Main();
    const std::vector<UINT8> backup = bench.Backup();
    const bool mainIntact = main == mainBefore;
    const bool backupComplete = backup == complete;
    // To the driver a part without power is one whose every operation fails.
    // Before BackupArea's copy is complete the reclaim did not happen; once
    // it is, and MainStore can no longer be rewritten, its records are in
    // force (the next start-up restores them) and the services read them
    // from BackupArea's copy.
    // MainStore's last program, clearing its mark, landed whole before the
    // power failed: the reclaim is done, and read back, says so.
    if (main == complete) {
      EXPECT_EQ(EFI_SUCCESS, status) << "operation " << n;
      EXPECT_FALSE(MainStoreWritesRefused()) << "operation " << n;
    } else {
      if (backupComplete && !mainIntact) {
        EXPECT_EQ(EFI_SUCCESS, status) << "operation " << n;
        EXPECT_FALSE(MainStoreRecordsServed()) << "operation " << n;
      } else {
        EXPECT_TRUE(EFI_ERROR(status)) << "operation " << n;
      }
      EXPECT_TRUE(MainStoreWritesRefused()) << "operation " << n;
      EXPECT_EQ(s.NvAreaLength, s.NvLastOffset) << "operation " << n;
    }

    EXPECT_TRUE(mainIntact || backupComplete) << "cut at operation " << n << " left no complete copy";
    if (!mainIntact && backupComplete) {
      ++cutBetweenBackupAndMain;
      // MainStore's header is in place with its unfinished mark set.
      if (std::equal(main.begin(), main.begin() + 10, complete.begin()) && main[10] == 0xFF) ++mainMarkedUnfinished;
    }
    if (bench.mirror) {
      std::string difference;
      EXPECT_TRUE(bench.mirror->MatchesFlash(s.NvBase, s.NvAreaLength, &difference)) << n << ": " << difference;
      EXPECT_TRUE(bench.mirror->MatchesFlash(s.BackupBase, s.NvAreaLength, &difference)) << n << ": " << difference;
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(cutBetweenBackupAndMain, 0u) << "no cut fell between BackupArea's completion and MainStore's";
  EXPECT_GT(mainMarkedUnfinished, 0u) << "no cut left MainStore marked unfinished";
}

INSTANTIATE_TEST_SUITE_P(Geometries, ReclaimPowerCutTest,
                         ::testing::Combine(::testing::ValuesIn(flashbench::StandardGeometries()), ::testing::Bool(),
                                            ::testing::Values<UINT64>(0, 9)),
                         [](const auto &info) {
                           return flashbench::GeometryName(std::get<0>(info.param), std::get<1>(info.param)) + "_Torn" +
                                  std::to_string(std::get<2>(info.param));
                         });

}  // namespace
