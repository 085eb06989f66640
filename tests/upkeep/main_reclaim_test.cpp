// ReclaimStore of MainStore through BackupArea, and WriteBlocks, over the
// simulated NOR part at several geometries, with and without a FlashMirror.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/upkeep/reclaim.h"
#include "driver/store/store_view.h"
#include "driver/store/store_writer.h"
#include "driver/store/store_condition.h"
#include "tests/support/flash_bench.h"
#include "tests/support/store_builder.h"

namespace {

using flashbench::Bench;
using flashbench::Geometry;
using storetest::Record;
using storetest::RecordSpec;
using storetest::StoreHeaderSpec;
using storetest::TestGuid;

RecordSpec Sized(const std::u16string &Name, UINT32 Seed, size_t Length, UINT8 State = 0x7F) {
  RecordSpec r = Record(Name, TestGuid(Seed), "");
  r.Data.assign(Length - storetest::EncodedLength(r), static_cast<char>('a' + Seed % 26));
  r.State = State;
  return r;
}

class MainReclaimTest : public ::testing::TestWithParam<std::tuple<Geometry, bool>> {
 protected:
  void SetUp() override { Restart(); }
  void TearDown() override { bench.Stop(); }

  void Restart(const sim::FvbOptions &Fvb = {}) {
    bench.Stop();
    ASSERT_TRUE(bench.Start(std::get<0>(GetParam()), std::get<1>(GetParam()), Fvb));
    image = bench.NewImage();
  }

  UINT64 L() const { return bench.BlockLength(); }
  DriverState &S() { return *bench.state; }

  // Records go into the MainStore image; Commit puts it into flash.
  UINT64 Add(const RecordSpec &Spec) { return S().NvBase + image->Builder.Add(Spec); }
  void Commit() {
    bench.Commit(*image, S().NvBase);
    S().NvLastOffset = image->Builder.Offset();
    bench.ForgetHistory();
  }

  EFI_STATUS Reclaim(UINT64 Drop = 0, const std::vector<UINT8> &NewRecord = {}) {
    return ReclaimStore(S().NvBase, &S().NvLastOffset, FALSE, Drop, NewRecord.empty() ? nullptr : NewRecord.data(),
                        NewRecord.size());
  }

  // An area as a completed rewrite leaves it: Header with its unfinished
  // mark clear, the records in state 0x7F, erased flash behind them.
  std::vector<UINT8> ExpectedArea(const std::vector<RecordSpec> &Records, StoreHeaderSpec Header = {}) const {
    std::vector<UINT8> bytes(bench.state->NvAreaLength, 0xFF);
    storetest::StoreBuilder b(bytes.data(), bytes.size(), false);
    Header.Flags = 0xFE;
    b.Header(Header);
    for (RecordSpec r : Records) b.Add(r.WithState(0x7F));
    return bytes;
  }

  void ExpectMirrorInLine(const std::string &When) {
    if (!bench.mirror) return;
    std::string difference;
    EXPECT_TRUE(bench.mirror->MatchesFlash(S().NvBase, S().NvAreaLength, &difference))
        << When << ": MainStore " << difference;
    EXPECT_TRUE(bench.mirror->MatchesFlash(S().BackupBase, S().NvAreaLength, &difference))
        << When << ": BackupArea " << difference;
  }

  // Live records totalling about Bytes, each at most 2048 bytes.
  std::vector<RecordSpec> LiveRecords(UINT64 Bytes, UINT32 Seed) {
    std::vector<RecordSpec> records;
    for (UINT64 total = 0; total < Bytes; total += 1000) {
      records.push_back(Sized(u"Live", Seed++, 1000));
      Add(records.back());
    }
    return records;
  }

  Bench bench;
  std::unique_ptr<Bench::Image> image;
};

TEST_P(MainReclaimTest, ReclaimStore_Main_BothAreasHoldSurvivorsThenTheNewRecord) {
  const EFI_GUID g = TestGuid(40);
  const RecordSpec a = Record(u"A", g, "alpha");
  const RecordSpec d = Record(u"D", g, "delta, current");
  Add(a);
  Add(Record(u"B", g, "deleted").WithState(0x7D));
  const UINT64 old = Add(Record(u"Var", g, "old value").WithState(0x7E));
  Add(Record(u"D", g, "delta, superseded").WithState(0x7E));
  Add(d);
  Add(Record(u"Torn", g, "header only").WithState(0xFF));
  Commit();
  // BackupArea keeps a header of its own.
  StoreHeaderSpec backupHeader;
  backupHeader.Reserved = 0x11223344;
  bench.FormatArea(S().BackupBase, backupHeader);
  bench.RefreshMirror();

  const RecordSpec updated = Record(u"Var", g, "new value");
  const std::vector<UINT8> incoming = storetest::EncodeRecord(RecordSpec(updated).WithState(0xFF));
  ASSERT_EQ(EFI_SUCCESS, Reclaim(old, incoming));

  EXPECT_EQ(ExpectedArea({a, d, updated}), bench.Main());
  EXPECT_EQ(ExpectedArea({a, d, updated}, backupHeader), bench.Backup());
  EXPECT_EQ(16 + storetest::EncodedLength(a) + storetest::EncodedLength(d) + incoming.size(), S().NvLastOffset);
  EXPECT_FALSE(MainStoreWritesRefused());
  ExpectMirrorInLine("after the reclaim");
  EXPECT_EQ((std::vector<std::string>{"begin RECLAIM", "end RECLAIM"}), bench.recorder->Sequence());
}

TEST_P(MainReclaimTest, ReclaimStore_Main_OnlyDeadRecords_LeavesHeaderOnlyAreas) {
  Add(Record(u"B", TestGuid(1), "deleted").WithState(0x7D));
  Add(Record(u"C", TestGuid(1), "deleted too").WithState(0x7C));
  Commit();
  ASSERT_EQ(EFI_SUCCESS, Reclaim());
  EXPECT_EQ(ExpectedArea({}), bench.Main());
  EXPECT_EQ(ExpectedArea({}), bench.Backup());
  EXPECT_EQ(16u, S().NvLastOffset);
  ExpectMirrorInLine("after the reclaim");
}

// Each area is erased in two: exactly its 16 header bytes first, then the
// rest of it, BackupArea before MainStore. A torn erase may leave any mix of
// bytes in its range; with the header erased apart, a header that came
// through whole stands above records no erase has touched yet.
TEST_P(MainReclaimTest, ReclaimStore_Main_EachAreaHeaderErasedApartBeforeTheRest) {
  Add(Record(u"A", TestGuid(1), "a"));
  Add(Record(u"B", TestGuid(1), "deleted").WithState(0x7D));
  Commit();
  ASSERT_EQ(EFI_SUCCESS, Reclaim());
  const std::vector<sim::FvbCallRecord> erases = bench.Fvb().Calls(sim::FvbSlot::EraseCustomRange);
  ASSERT_EQ(4u, erases.size());
  struct Area {
    EFI_LBA StartLba, EndLba;
    UINTN StartOffset, EndOffset;
  };
  const Area areas[2] = {{S().BackupStartLba, S().BackupEndLba, S().BackupStartOffset, S().BackupEndOffset},
                         {S().MainStartLba, S().MainEndLba, S().MainStartOffset, S().MainEndOffset}};
  for (size_t i = 0; i < 2; ++i) {
    const sim::FvbCallRecord &header = erases[2 * i];
    const sim::FvbCallRecord &rest = erases[2 * i + 1];
    EXPECT_EQ(areas[i].StartLba, header.Lba) << i;
    EXPECT_EQ(areas[i].StartOffset, header.Offset) << i;
    EXPECT_EQ(areas[i].StartLba, header.LastLba) << i;
    EXPECT_EQ(areas[i].StartOffset + 15, header.LastOffset) << i;
    // The rest begins right behind the header, in the next block when the
    // header ends its block.
    EXPECT_EQ((areas[i].StartLba * L() + areas[i].StartOffset + 16), rest.Lba * L() + rest.Offset) << i;
    EXPECT_EQ(areas[i].EndLba, rest.LastLba) << i;
    EXPECT_EQ(areas[i].EndOffset, rest.LastOffset) << i;
  }
  EXPECT_EQ(ExpectedArea({Record(u"A", TestGuid(1), "a")}), bench.Main());
}

TEST_P(MainReclaimTest, ReclaimStore_Main_RecordsGoOutBlockByBlockWithinTheArea) {
  const std::vector<RecordSpec> live = LiveRecords(std::min<UINT64>(L() + L() / 2, S().NvAreaLength / 2), 300);
  Add(Sized(u"Dead", 1, 1500, 0x7D));
  Commit();
  ASSERT_EQ(EFI_SUCCESS, Reclaim());
  EXPECT_EQ(ExpectedArea(live), bench.Main());

  // The writes of MainStore's rewrite, in order: the header, the pieces,
  // the Flags byte.
  const UINT64 volume = bench.VolumeBase();
  const UINT64 start = S().NvBase;
  const UINT64 end = start + S().NvAreaLength;
  std::vector<sim::FvbCallRecord> main;
  for (const auto &w : bench.Writes()) {
    const UINT64 at = volume + w.Lba * L() + w.Offset;
    if (at >= start && at < end) main.push_back(w);
  }
  ASSERT_GE(main.size(), 4u);
  EXPECT_EQ(S().MainStartLba, main.front().Lba);
  EXPECT_EQ(S().MainStartOffset, main.front().Offset);
  EXPECT_EQ(16u, main.front().NumBytesIn);
  EXPECT_EQ(S().MainStartOffset + 10, main.back().Offset);
  EXPECT_EQ(1u, main.back().NumBytesIn);

  // The pieces run on without gaps from behind the header; each ends at its
  // block's end but the last, which ends with the records: nothing behind
  // them is programmed (the erase left it 0xFF).
  UINT64 data = 0;
  for (const RecordSpec &r : live) data += storetest::EncodedLength(r);
  const UINT64 firstBehind = start + 16 + data;
  UINT64 next = start + 16;
  for (size_t i = 1; i + 1 < main.size(); ++i) {
    const auto &w = main[i];
    const UINT64 at = volume + w.Lba * L() + w.Offset;
    EXPECT_EQ(next, at) << "piece " << i;
    const UINT64 pieceEnd = at + w.NumBytesIn;
    const UINT64 blockEnd = volume + (w.Lba + 1) * L();
    const bool last = i + 2 == main.size();
    EXPECT_TRUE(last ? pieceEnd == firstBehind : pieceEnd == blockEnd) << "piece " << i << " ends inside its block";
    EXPECT_LE(pieceEnd, blockEnd) << "piece " << i << " passes its block's end";
    if (i > 1) EXPECT_EQ(0u, w.Offset) << "piece " << i;
    next = pieceEnd;
  }
  EXPECT_EQ(firstBehind, next);
}

TEST_P(MainReclaimTest, ReclaimStore_Main_NewRecordDoesNotFit_TouchesNoFlash) {
  // Live records leave less than 160 bytes free once the old copy is gone.
  for (UINT32 i = 0; image->Builder.Offset() + 100 + 60 <= S().NvAreaLength; ++i) Add(Sized(u"Full", i, 100));
  const UINT64 old = Add(Sized(u"Var", 5, 60, 0x7E));
  Commit();
  const std::vector<UINT8> main = bench.Main(), backup = bench.Backup();
  const UINT64 last = S().NvLastOffset;
  const std::vector<UINT8> incoming = storetest::EncodeRecord(Sized(u"Var", 5, 2048, 0xFF));
  EXPECT_FALSE(RecordFitsAfterReclaim(S().NvBase, FALSE, old, incoming.data(), incoming.size()));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Reclaim(old, incoming));
  EXPECT_EQ(0u, bench.flash->Counters().Operations);
  EXPECT_EQ(main, bench.Main());
  EXPECT_EQ(backup, bench.Backup());
  EXPECT_EQ(last, S().NvLastOffset);
  EXPECT_FALSE(MainStoreWritesRefused());
}

// The runtime pool for BackupArea's copy, which the services read should
// MainStore's rewrite fail twice, is set aside before anything is erased;
// without it the reclaim changes nothing. With it, a reclaim that needs no
// copy gives it back.
TEST_P(MainReclaimTest, ReclaimStore_Main_RuntimePoolForBackupAreasCopy_SetAsideFirstAndGivenBack) {
  LiveRecords(3000, 1);
  Add(Sized(u"Dead", 9, 1000, 0x7C));
  Commit();
  const std::vector<UINT8> main = bench.Main(), backup = bench.Backup();
  const UINT64 last = S().NvLastOffset;
  const size_t runtimePool = bench.platform->LivePool(EfiRuntimeServicesData).Count;
  const auto refused =
      bench.platform->Inject(sim::Injection::Fail(sim::Service::AllocatePool).ForMemoryType(EfiRuntimeServicesData));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Reclaim());
  EXPECT_EQ(1u, bench.platform->InjectionHits(refused));
  EXPECT_EQ(0u, bench.flash->Counters().Operations);
  EXPECT_EQ(main, bench.Main());
  EXPECT_EQ(backup, bench.Backup());
  EXPECT_EQ(last, S().NvLastOffset);
  EXPECT_FALSE(MainStoreWritesRefused());
  EXPECT_EQ(runtimePool, bench.platform->LivePool(EfiRuntimeServicesData).Count);

  bench.platform->ClearInjections();
  ASSERT_EQ(EFI_SUCCESS, Reclaim());
  EXPECT_EQ(nullptr, BackupAreaCopy());
  EXPECT_EQ(runtimePool, bench.platform->LivePool(EfiRuntimeServicesData).Count);
}

TEST_P(MainReclaimTest, ReclaimStore_Main_UnhealthyBackupHeader_IsReplacedByAHealthyOne) {
  const RecordSpec a = Record(u"A", TestGuid(1), "a");
  Add(a);
  Commit();
  bench.FormatArea(S().BackupBase, StoreHeaderSpec::Erased());
  ASSERT_EQ(EFI_SUCCESS, Reclaim());
  // An erased header written back would hide BackupArea's complete copy
  // from the start-up recovery.
  EXPECT_EQ(ExpectedArea({a}), bench.Backup());
}

TEST_P(MainReclaimTest, ReclaimStore_Main_OldHeaderVersion_ComesBackAsCurrentVersion) {
  const RecordSpec a = Record(u"A", TestGuid(1), "a");
  StoreHeaderSpec old;
  old.Version = 0;
  old.Reserved = 0x55;
  image->Builder.Header(old);
  Add(a);
  Commit();
  ASSERT_EQ(EFI_SUCCESS, Reclaim());
  StoreHeaderSpec expected = old;
  expected.Version = 1;
  EXPECT_EQ(ExpectedArea({a}, expected), bench.Main());
}

TEST_P(MainReclaimTest, ReclaimStore_Main_FlashFailure_RefusesEveryFlashWriteAndReclaimAfterwards) {
  // A dry run to learn how many Writes each area takes, and what a complete
  // rewrite leaves.
  auto compose = [&] {
    Add(Record(u"A", TestGuid(1), "a"));
    Add(Sized(u"Dead", 2, 1200, 0x7D));
    LiveRecords(std::min<UINT64>(L(), S().NvAreaLength / 4), 50);
    Commit();
  };
  compose();
  ASSERT_EQ(EFI_SUCCESS, Reclaim());
  const size_t writesPerArea = bench.Writes().size() / 2;
  const std::vector<UINT8> compacted = bench.Main();
  const UINT64 compactedEnd = S().NvLastOffset;

  struct Case {
    const char *What;
    sim::FvbSlot Slot;
    UINT64 Nth;
    UINT64 BytesApplied;
    bool BackupComplete;
    bool MainTouched;  // MainStore no longer complete: the next start-up rebuilds it
  };
  const Case cases[] = {
      // Each area is erased in two: its 16 header bytes, then the rest.
      {"BackupArea's header erase", sim::FvbSlot::EraseCustomRange, 1, 0, false, false},
      {"BackupArea's header erase, torn", sim::FvbSlot::EraseCustomRange, 1, 5, false, false},
      {"BackupArea's erase behind its header, torn", sim::FvbSlot::EraseCustomRange, 2, 100, false, false},
      {"BackupArea's header", sim::FvbSlot::Write, 1, 3, false, false},
      {"BackupArea's Flags", sim::FvbSlot::Write, writesPerArea, 0, false, false},
      {"MainStore's header erase", sim::FvbSlot::EraseCustomRange, 3, 0, true, false},
      {"MainStore's header erase, torn", sim::FvbSlot::EraseCustomRange, 3, 5, true, true},
      {"MainStore's erase behind its header", sim::FvbSlot::EraseCustomRange, 4, 0, true, true},
      {"MainStore's erase behind its header, torn", sim::FvbSlot::EraseCustomRange, 4, 100, true, true},
      {"MainStore's header", sim::FvbSlot::Write, writesPerArea + 1, 0, true, true},
      {"MainStore's first piece", sim::FvbSlot::Write, writesPerArea + 2, 7, true, true},
      {"MainStore's Flags", sim::FvbSlot::Write, 2 * writesPerArea, 0, true, true},
  };
  for (const Case &c : cases) {
    for (const bool persistent : {false, true}) {
      // A fault that leaves MainStore complete is met once either way.
      if (!c.MainTouched && persistent) continue;
      const std::string what = std::string(c.What) + (persistent ? ", for good" : ", once");
      Restart();
      compose();
      const std::vector<UINT8> mainBefore = bench.Main();
      sim::FvbFault fault;
      fault.Nth = c.Nth;
      fault.Status = EFI_DEVICE_ERROR;
      fault.BytesApplied = c.BytesApplied;
      fault.Persistent = persistent;
      bench.Fvb().InjectFault(c.Slot, fault);
      const EFI_STATUS status = Reclaim();
      ExpectMirrorInLine(what.c_str());
      if (c.BackupComplete) EXPECT_EQ(0xFE, bench.Flash(S().BackupBase + 10, 1)[0]) << what;
      if (c.MainTouched && !persistent) {
        // BackupArea holds the compacted copy; MainStore's rewrite is tried
        // once more and completes: the reclaim is done.
        EXPECT_EQ(EFI_SUCCESS, status) << what;
        EXPECT_FALSE(MainStoreWritesRefused()) << what;
        EXPECT_EQ(compacted, bench.Main()) << what;
        EXPECT_EQ(compactedEnd, S().NvLastOffset) << what;
        continue;
      }
      if (c.MainTouched) {
        // MainStore cannot be rewritten: the records the next start-up
        // restores from BackupArea are in force, and the services read them
        // from BackupArea's copy.
        EXPECT_EQ(EFI_SUCCESS, status) << what;
        ASSERT_NE(nullptr, BackupAreaCopy()) << what;
        EXPECT_FALSE(MainStoreRecordsServed()) << what;
        EXPECT_TRUE(std::equal(compacted.begin() + 16, compacted.end(), BackupAreaCopy() + 16)) << what;
        const StoreSpan view = NvStoreSpan(&S());
        EXPECT_EQ(BackupAreaCopy(), view.Base) << what;
      } else {
        // MainStore is still the complete store it was, and the start-up
        // keeps it: the reclaim did not happen.
        EXPECT_EQ(EFI_DEVICE_ERROR, status) << what;
        EXPECT_EQ(mainBefore, bench.Main()) << what << ": MainStore must be untouched";
      }
      EXPECT_TRUE(MainStoreWritesRefused()) << what;
      EXPECT_EQ(S().NvAreaLength, S().NvLastOffset) << what << ": the store must read as full";

      // Until the next start-up nothing may land in MainStore.
      bench.Fvb().ClearFaults();
      bench.ForgetHistory();
      const UINT8 zero[4] = {0, 0, 0, 0};
      EXPECT_EQ(EFI_DEVICE_ERROR, WriteStore(&S(), WRITE_MAIN_STORE_AT_OFFSET, S().FvbInstance, 16, 4, zero)) << what;
      EXPECT_EQ(EFI_DEVICE_ERROR, Reclaim()) << what;
      EXPECT_EQ(0u, bench.flash->Counters().Operations) << what;
      EXPECT_TRUE(bench.recorder->Sequence().empty()) << what;
    }
  }
}

TEST_P(MainReclaimTest, ReclaimStore_Main_UnusableLayout_IsRefusedBeforeAnyErase) {
  Add(Record(u"A", TestGuid(1), "a"));
  Add(Record(u"B", TestGuid(1), "b").WithState(0x7D));
  Commit();
  struct Case {
    const char *What;
    EFI_STATUS Status;
    void (*Break)(DriverState &);
  };
  const Case cases[] = {
      {"instance equal to FvbCount", EFI_INVALID_PARAMETER, [](DriverState &s) { s.FvbInstance = 1; }},
      {"BlockSize 0", EFI_UNSUPPORTED, [](DriverState &s) { s.BlockSize = 0; }},
      {"area shorter than a header", EFI_UNSUPPORTED, [](DriverState &s) { s.NvAreaLength = 8; }},
      {"areas overlap", EFI_UNSUPPORTED, [](DriverState &s) { s.BackupBase = s.NvBase + s.NvAreaLength - 16; }},
      {"no position for BackupArea", EFI_UNSUPPORTED,
       [](DriverState &s) {
         s.BackupEndLba = FLASH_POSITION_NONE_LBA;
         s.BackupEndOffset = 0;
       }},
      {"header crossing its first block", EFI_UNSUPPORTED, [](DriverState &s) { s.MainStartOffset = s.BlockSize - 8; }},
      {"BackupArea outside the volume", EFI_UNSUPPORTED,
       [](DriverState &s) { s.BackupBase = FLASH_WINDOW_BASE - s.NvAreaLength - 4096; }},
  };
  for (const Case &c : cases) {
    const DriverState saved = S();
    c.Break(S());
    const UINT64 last = S().NvLastOffset;
    EXPECT_EQ(c.Status, Reclaim()) << c.What;
    EXPECT_EQ(0u, bench.flash->Counters().Operations) << c.What;
    EXPECT_EQ(last, S().NvLastOffset) << c.What;
    EXPECT_FALSE(MainStoreWritesRefused()) << c.What << ": nothing was touched, appends may go on";
    S() = saved;
  }
}

TEST_P(MainReclaimTest, ReclaimStore_Main_NoCustomRangeErase_IsUnsupportedAndTouchesNothing) {
  sim::FvbOptions options;
  options.InstallExtension = false;
  Restart(options);
  Add(Record(u"A", TestGuid(1), "a"));
  Commit();
  EXPECT_EQ(EFI_UNSUPPORTED, Reclaim());
  EXPECT_EQ(0u, bench.flash->Counters().Operations);
  EXPECT_FALSE(MainStoreWritesRefused());
}

TEST_P(MainReclaimTest, ReclaimStore_Main_AtRuntime_IsRefused) {
  Add(Record(u"A", TestGuid(1), "a").WithState(0x7D));
  Commit();
  bench.ExitBootServices();
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Reclaim());
  EXPECT_EQ(0u, bench.flash->Counters().Operations);
}

// WriteBlocks straight, with the data behind MainStore's header.
// Only the data is programmed, one piece per block: the area was erased
// before, so nothing behind the data needs writing.
TEST_P(MainReclaimTest, WriteBlocks_ProgramsTheDataOnlyInOnePiecePerBlock) {
  const UINT64 first = L() - S().MainStartOffset - 16;  // BlockSize - 16 at a block start
  struct Case {
    const char *What;
    UINT64 Length;
  };
  const Case cases[] = {{"ending at a block end", first}, {"ending 10 bytes into the next block", first + 10}};
  for (const Case &c : cases) {
    const size_t earlier = bench.Writes().size();
    std::vector<UINT8> buffer(S().NvAreaLength - 16, 0xFF);
    std::fill(buffer.begin(), buffer.begin() + c.Length, 0x5A);
    ASSERT_EQ(EFI_SUCCESS, WriteBlocks(S().MainStartLba, S().MainStartOffset + 16, buffer.data(), c.Length)) << c.What;
    const auto all = bench.Writes();
    const std::vector<sim::FvbCallRecord> writes(all.begin() + earlier, all.end());
    ASSERT_EQ(c.Length > first ? 2u : 1u, writes.size()) << c.What;
    EXPECT_EQ(S().MainStartLba, writes[0].Lba) << c.What;
    EXPECT_EQ(S().MainStartOffset + 16, writes[0].Offset) << c.What;
    EXPECT_EQ(first, writes[0].NumBytesIn) << c.What;
    if (writes.size() == 2) {
      EXPECT_EQ(S().MainStartLba + 1, writes[1].Lba) << c.What;
      EXPECT_EQ(0u, writes[1].Offset) << c.What;
      EXPECT_EQ(c.Length - first, writes[1].NumBytesIn) << c.What;
    }
    EXPECT_EQ(std::vector<UINT8>(c.Length, 0x5A), bench.Flash(S().NvBase + 16, c.Length)) << c.What;
  }
}

TEST_P(MainReclaimTest, WriteBlocks_NoData_WritesNothing) {
  std::vector<UINT8> buffer(S().NvAreaLength - 16, 0xFF);
  ASSERT_EQ(EFI_SUCCESS, WriteBlocks(S().MainStartLba, S().MainStartOffset + 16, buffer.data(), 0));
  EXPECT_TRUE(bench.Writes().empty());
}

TEST_P(MainReclaimTest, WriteBlocks_DataUpToTheAreaEnd_LastPieceEndsExactlyThere) {
  std::vector<UINT8> buffer(S().NvAreaLength - 16);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<UINT8>(i * 13);
  ASSERT_EQ(EFI_SUCCESS, WriteBlocks(S().MainStartLba, S().MainStartOffset + 16, buffer.data(), buffer.size()));
  const auto writes = bench.Writes();
  ASSERT_FALSE(writes.empty());
  const auto &last = writes.back();
  EXPECT_EQ(S().NvBase + S().NvAreaLength, bench.VolumeBase() + last.Lba * L() + last.Offset + last.NumBytesIn);
  EXPECT_EQ(buffer, bench.Flash(S().NvBase + 16, buffer.size()));
  // The flash's owned-range check (checked at tear-down) proves nothing
  // behind the area was programmed.
}

TEST_P(MainReclaimTest, WriteBlocks_UnusableArguments_FailWithoutWriting) {
  std::vector<UINT8> buffer(S().NvAreaLength, 0xFF);
  struct Case {
    const char *What;
    void (*Break)(DriverState &);
    UINTN Length;  // ~0: one byte more than the area holds behind its header
    bool NullBuffer;
  };
  const Case cases[] = {
      {"BlockSize 0", [](DriverState &s) { s.BlockSize = 0; }, 10, false},
      {"area shorter than a header", [](DriverState &s) { s.NvAreaLength = 15; }, 0, false},
      {"no area at all", [](DriverState &s) { s.NvAreaLength = 0; }, 0, false},
      {"more data than the area holds", [](DriverState &) {}, ~0ull, false},
      {"instance equal to FvbCount", [](DriverState &s) { s.FvbInstance = 1; }, 10, false},
      {"no buffer", [](DriverState &) {}, 10, true},
  };
  for (const Case &c : cases) {
    const DriverState saved = S();
    c.Break(S());
    const UINTN length = c.Length == ~0ull ? S().NvAreaLength - 16 + 1 : c.Length;
    EXPECT_EQ(EFI_INVALID_PARAMETER,
              WriteBlocks(S().MainStartLba, S().MainStartOffset + 16, c.NullBuffer ? nullptr : buffer.data(), length))
        << c.What;
    EXPECT_TRUE(bench.Writes().empty()) << c.What;
    S() = saved;
  }
}

TEST_P(MainReclaimTest, WriteBlocks_WriteReportsSuccessForFewerBytes_IsADeviceError) {
  std::vector<UINT8> buffer(S().NvAreaLength - 16, 0x11);
  sim::FvbFault fault;
  fault.Status = EFI_SUCCESS;
  fault.BytesApplied = 5;
  bench.Fvb().InjectFault(sim::FvbSlot::Write, fault);
  EXPECT_EQ(EFI_DEVICE_ERROR, WriteBlocks(S().MainStartLba, S().MainStartOffset + 16, buffer.data(), 2 * L()));
  EXPECT_EQ(1u, bench.Writes().size());
}

INSTANTIATE_TEST_SUITE_P(Geometries, MainReclaimTest,
                         ::testing::Combine(::testing::ValuesIn(flashbench::StandardGeometries()), ::testing::Bool()),
                         [](const auto &info) {
                           return flashbench::GeometryName(std::get<0>(info.param), std::get<1>(info.param));
                         });

}  // namespace
