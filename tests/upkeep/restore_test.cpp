// RestoreMainFromBackup: what MainStore holds afterwards, what it never
// touches, how far it reads, its failures, and a power cut at every flash
// operation of a restore followed by the next start-up's recovery.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/upkeep/recovery.h"
#include "driver/store/store_condition.h"
#include "sim/firmware/failure_injection.h"
#include "tests/support/recovery_bench.h"

namespace {

using namespace recoverytest;

class RestoreTest : public RecoveryBench {
 protected:
  std::vector<RecordSpec> BackupRecords() const {
    return {Record(u"Boot", TestGuid(1), "first"),
            Record(u"Old", TestGuid(2), "retired").WithState(0x7D),
            Record(u"Pending", TestGuid(3), "being replaced").WithState(0x7E),
            Record(u"Gone", TestGuid(4), "deleted").WithState(0x7C),
            Sized(u"Big", 5, 1500),
            Record(u"Torn", TestGuid(6), "never completed").WithState(0xFF)};
  }
  std::vector<RecordSpec> Survivors() const {
    return {Record(u"Boot", TestGuid(1), "first"), Record(u"Pending", TestGuid(3), "being replaced"),
            Sized(u"Big", 5, 1500)};
  }
  // MainStore as an interrupted rewrite leaves it: its header marked, part
  // of the records written.
  void PutHalfWrittenMain(const StoreHeaderSpec &H = Header(0xFF)) {
    Put(MainBase(), AreaImage(H, {Record(u"Boot", TestGuid(1), "first")}));
  }
  // No flash operation of the run touched BackupArea.
  void ExpectBackupNotWritten() {
    for (const sim::FlashOperation &op : bench.flash->Operations()) {
      EXPECT_FALSE(op.Address < BackupBase() + Length() && BackupBase() < op.Address + op.Length)
          << "an operation at 0x" << std::hex << op.Address << " reached BackupArea";
    }
  }
};

// The cases of RestoreTest no geometry changes, run once.
class RestoreTestOnce : public RestoreTest {};

TEST_P(RestoreTest, RestoreMainFromBackup_LiveRecordsOfBackupArea_LandInMainStoreWithMarkCleared) {
  StoreHeaderSpec mainHeader = Header(0xFF);
  mainHeader.Size = static_cast<UINT32>(Length() - 0x40);  // kept as it is
  PutHalfWrittenMain(mainHeader);
  const Bytes backup = AreaImage(Header(), BackupRecords());
  Put(BackupBase(), backup);
  RefuseMainStoreWrites();

  ASSERT_EQ(EFI_SUCCESS, RestoreMainFromBackup());
  EXPECT_EQ(CompleteImage(Survivors(), mainHeader), Main());
  EXPECT_EQ(backup, Backup());
  ExpectBackupNotWritten();
  EXPECT_FALSE(MainStoreWritesRefused());
  ExpectMirrorInLine("after the restore");
}

TEST_P(RestoreTest, RestoreMainFromBackup_MainHeaderOfOlderVersionOrUnhealthy_EndsWithCurrentHeader) {
  const struct {
    const char *What;
    StoreHeaderSpec Main;
  } cases[] = {{"version 0", Header(0xFF, 0)}, {"damaged", [] {
                                                  StoreHeaderSpec h = Header(0xFF);
                                                  h.State = 0x00;
                                                  return h;
                                                }()}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.What);
    PutHalfWrittenMain(c.Main);
    Put(BackupBase(), AreaImage(Header(), BackupRecords()));
    ASSERT_EQ(EFI_SUCCESS, RestoreMainFromBackup());
    EXPECT_EQ(CompleteImage(Survivors(), Header()), Main());
  }
}

// No records: only the header and then its Flags byte are programmed; the
// rest of the area stays as the erase left it.
TEST_P(RestoreTest, RestoreMainFromBackup_EmptyBackupArea_WritesHeaderThenClearsMark) {
  PutHalfWrittenMain();
  Put(BackupBase(), AreaImage(Header()));
  ASSERT_EQ(EFI_SUCCESS, RestoreMainFromBackup());
  EXPECT_EQ(AreaImage(Header()), Main());

  const std::vector<sim::FvbCallRecord> writes = bench.Writes();
  ASSERT_EQ(2u, writes.size());
  EXPECT_EQ(S().MainStartOffset, writes[0].Offset);
  EXPECT_EQ(16u, writes[0].NumBytesIn);
  EXPECT_EQ(S().MainStartOffset + 10, writes[1].Offset);
  EXPECT_EQ(1u, writes[1].NumBytesIn);
}

// BackupArea full of valid records to its very last byte, its header's Size
// erased, and more valid records in the flash right behind it: the restore
// reads BackupArea alone and its buffer of NvAreaLength - 16 bytes is never
// overrun (the platform checks the red zones of every pool buffer).
TEST_P(RestoreTest, RestoreMainFromBackup_BackupFullToLastByte_ReadsNothingBeyondIt) {
  const std::vector<RecordSpec> records = FillerRecords(Length() - 16, 100);
  StoreHeaderSpec h = Header();
  h.Size = 0xFFFFFFFFu;
  Put(BackupBase(), AreaImage(h, records));
  const Bytes behind = storetest::EncodeRecord(Record(u"Outside", TestGuid(9), "not BackupArea's"));
  const UINT64 windowEnd = bench.flash->PhysicalBase() + bench.flash->Size();
  const bool room = BackupBase() + Length() + behind.size() <= windowEnd;
  if (room) bench.flash->WriteRaw(BackupBase() + Length(), behind.data(), behind.size());
  bench.RefreshMirror();
  PutHalfWrittenMain();

  ASSERT_EQ(EFI_SUCCESS, RestoreMainFromBackup());
  EXPECT_EQ(CompleteImage(records), Main());
  ExpectMirrorInLine("after the restore");
}

TEST_P(RestoreTestOnce, RestoreMainFromBackup_BufferNotAvailable_OutOfResourcesAndNothingChanged) {
  PutHalfWrittenMain();
  Put(BackupBase(), AreaImage(Header(), BackupRecords()));
  const Bytes main = Main();
  bench.platform->Inject(
      sim::Injection::Fail(sim::Service::AllocatePool, EFI_NOT_FOUND).ForMemoryType(EfiBootServicesData));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, RestoreMainFromBackup());
  EXPECT_EQ(main, Main());
  EXPECT_EQ(0u, Operations());
}

TEST_P(RestoreTest, RestoreMainFromBackup_EraseOrWriteFails_ReturnsStatusBackupIntactBufferReleased) {
  const struct {
    const char *What;
    sim::FvbSlot Slot;
    UINT64 Nth;
  } cases[] = {{"erase", sim::FvbSlot::EraseCustomRange, 1},
               {"header write", sim::FvbSlot::Write, 1},
               {"records write", sim::FvbSlot::Write, 2},
               {"mark clear", sim::FvbSlot::Write, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.What);
    PutHalfWrittenMain();
    const Bytes backup = AreaImage(Header(), BackupRecords());
    Put(BackupBase(), backup);
    // The mark is cleared by the last Write: count them in an uncut run.
    UINT64 nth = c.Nth;
    if (nth == 0) {
      ASSERT_EQ(EFI_SUCCESS, RestoreMainFromBackup());
      nth = bench.Fvb().CallCount(sim::FvbSlot::Write);
      PutHalfWrittenMain();
    }
    bench.Fvb().InjectFault(c.Slot, {nth, EFI_DEVICE_ERROR, 0, false});
    EXPECT_EQ(EFI_DEVICE_ERROR, RestoreMainFromBackup());
    EXPECT_EQ(backup, Backup());
    EXPECT_EQ(0u, bench.platform->LivePool(EfiBootServicesData).Count);
    EXPECT_FALSE(MainStoreWritesRefused());
    ExpectMirrorInLine("after a failed restore");
    // Whatever the failure left, the next recovery restores the copy.
    bench.Fvb().ClearFaults();
    ASSERT_EQ(EFI_SUCCESS, CheckAndRecoverStores());
    EXPECT_EQ(CompleteImage(Survivors()), Main());
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, RestoreTest, AllBenches(), ParamName);
INSTANTIATE_TEST_SUITE_P(DefaultGeometry, RestoreTestOnce, flashbench::OneGeometry(), ParamName);

// A power cut at every flash operation of the recovery's restore, torn after
// 0 or 9 bytes, from the two states that lead to a restore: MainStore marked
// unfinished, and MainStore's header destroyed. Each time, the next start-up's
// recovery ends with the complete copy in MainStore and BackupArea untouched.
class RestorePowerCutTest : public RecoveryBench {};

TEST_P(RestorePowerCutTest, CheckAndRecoverStores_PowerCutAtEveryRestoreOperation_NextRecoveryCompletesCopy) {
  const std::vector<RecordSpec> backupRecords = {
      Sized(u"One", 1, 700), Record(u"Old", TestGuid(2), "x").WithState(0x7D), Sized(u"Two", 3, 1900),
      Sized(u"Three", 4, 1200, 0x7E), Sized(u"Four", 5, 600)};
  const Bytes complete =
      CompleteImage({Sized(u"One", 1, 700), Sized(u"Two", 3, 1900), Sized(u"Three", 4, 1200), Sized(u"Four", 5, 600)});
  const Bytes backup = AreaImage(Header(), backupRecords);
  StoreHeaderSpec destroyed = Header();
  destroyed.Signature = 0;
  const std::vector<std::pair<const char *, Bytes>> starts = {
      {"marked", AreaImage(Header(0xFF), {Sized(u"One", 1, 700)})},
      {"header destroyed", AreaImage(destroyed, {Sized(u"One", 1, 700)})}};

  for (const auto &start : starts) {
    for (const UINT64 torn : {UINT64{0}, UINT64{9}}) {
      bool finished = false;
      UINT64 cuts = 0;
      for (UINT64 n = 1; n < 400 && !finished; ++n) {
        SCOPED_TRACE(std::string(start.first) + ": cut at operation " + std::to_string(n) + ", torn after " +
                     std::to_string(torn));
        Put(MainBase(), start.second);
        Put(BackupBase(), backup);
        bench.flash->ArmPowerCut(n, torn);
        const EFI_STATUS first = CheckAndRecoverStores();
        if (!bench.flash->PowerLost()) {
          bench.flash->DisarmPowerCut();
          ASSERT_EQ(EFI_SUCCESS, first);
          finished = true;
        } else {
          ++cuts;
          // A cut whose operation landed whole before the power failed: the
          // last one, clearing the mark, leaves the restore done, and read
          // back, it says so.
          if (Main() == complete) {
            EXPECT_EQ(EFI_SUCCESS, first);
          } else {
            EXPECT_TRUE(EFI_ERROR(first));
          }
          bench.flash->PowerUp();
          EXPECT_EQ(backup, Backup()) << "BackupArea changed";
          Reboot();
          ASSERT_EQ(EFI_SUCCESS, CheckAndRecoverStores());
        }
        EXPECT_EQ(complete, Main());
        EXPECT_EQ(backup, Backup());
        ExpectMirrorInLine("after the recovery");
      }
      EXPECT_TRUE(finished);
      EXPECT_GT(cuts, 2u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, RestorePowerCutTest, AllBenches(), ParamName);

}  // namespace
