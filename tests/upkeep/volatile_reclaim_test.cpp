// ReclaimStore of the volatile store: compaction in memory, with the work
// buffer from the simulated boot-services pool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/upkeep/reclaim.h"
#include "driver/store/lookup.h"
#include "driver/store/store_condition.h"
#include "tests/support/flash_bench.h"
#include "tests/support/store_builder.h"

namespace {

using storetest::Record;
using storetest::RecordSpec;
using storetest::TestGuid;

// A flash area of one block, far smaller than the volatile store.
flashbench::Geometry SmallArea() { return {"SmallArea", {{64, 4096}}, 4096, 8 * 4096, 4096}; }

class VolatileReclaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bench.Start(SmallArea(), false));
    vol = std::make_unique<storetest::StoreBuilder>(bench.state->VolatileBase, VOLATILE_BUFFER_SIZE, false);
  }
  void TearDown() override { bench.Stop(); }

  UINT64 Base() const { return AsAddress(bench.state->VolatileBase); }
  size_t Add(const RecordSpec &Spec) {
    const size_t at = vol->Add(Spec);
    bench.state->VolatileLastOffset = vol->Offset();
    return at;
  }
  EFI_STATUS Reclaim(UINT64 Drop = 0, const std::vector<UINT8> &NewRecord = {}) {
    return ReclaimStore(Base(), &bench.state->VolatileLastOffset, TRUE, Drop,
                        NewRecord.empty() ? nullptr : NewRecord.data(), NewRecord.size());
  }
  std::vector<UINT8> Store() const {
    return std::vector<UINT8>(bench.state->VolatileBase, bench.state->VolatileBase + VOLATILE_STORE_SIZE);
  }
  // The store as it must read after a reclaim that kept Records.
  static std::vector<UINT8> ExpectedStore(const std::vector<RecordSpec> &Records) {
    std::vector<UINT8> bytes(VOLATILE_STORE_SIZE, 0xFF);
    storetest::StoreBuilder b(bytes.data(), bytes.size(), false);
    storetest::StoreHeaderSpec header;
    header.Size = VOLATILE_STORE_SIZE;
    b.Header(header);
    for (RecordSpec r : Records) b.Add(r.WithState(0x7F));
    return bytes;
  }
  static RecordSpec Sized(const std::u16string &Name, UINT32 Seed, size_t Length, UINT8 State = 0x7F) {
    RecordSpec r = Record(Name, TestGuid(Seed), "");
    r.Data.assign(Length - storetest::EncodedLength(r), static_cast<char>('a' + Seed % 26));
    r.State = State;
    return r;
  }

  flashbench::Bench bench;
  std::unique_ptr<storetest::StoreBuilder> vol;
};

TEST_F(VolatileReclaimTest, ReclaimStore_Volatile_PacksSurvivorsAndErasesTheRest) {
  const RecordSpec a = Record(u"A", TestGuid(1), "alpha");
  const RecordSpec c = Record(u"C", TestGuid(1), "charlie");
  const RecordSpec e = Record(u"E", TestGuid(2), "echo");
  Add(a);
  Add(Record(u"B", TestGuid(1), "bravo").WithState(0x7D));
  Add(RecordSpec(c).WithState(0x7E));
  Add(Record(u"D", TestGuid(2), "delta").WithState(0x7C));
  Add(e);
  ASSERT_EQ(EFI_SUCCESS, Reclaim());
  EXPECT_EQ(ExpectedStore({a, c, e}), Store());
  EXPECT_EQ(16 + storetest::EncodedLength(a) + storetest::EncodedLength(c) + storetest::EncodedLength(e),
            bench.state->VolatileLastOffset);
  EXPECT_EQ((std::vector<std::string>{"begin RECLAIM", "end RECLAIM"}), bench.recorder->Sequence());
}

TEST_F(VolatileReclaimTest, ReclaimStore_OnlyDeadRecords_LeavesAnEmptyStore) {
  Add(Record(u"B", TestGuid(1), "bravo").WithState(0x7D));
  Add(Record(u"D", TestGuid(2), "delta").WithState(0x7C));
  ASSERT_EQ(EFI_SUCCESS, Reclaim());
  EXPECT_EQ(ExpectedStore({}), Store());
  EXPECT_EQ(16u, bench.state->VolatileLastOffset);
}

TEST_F(VolatileReclaimTest, ReclaimStore_VolatileStoreLargerThanFlashArea_KeepsEveryLiveRecord) {
  // 40 KiB of live records against a 4 KiB flash area: the work buffer is
  // sized for the volatile store, not for the flash area.
  std::vector<RecordSpec> live;
  for (UINT32 i = 0; i < 20; ++i) {
    live.push_back(Sized(u"Live", 100 + i, 2048));
    Add(live.back());
    Add(Sized(u"Dead", 200 + i, 512, 0x7D));
  }
  ASSERT_EQ(EFI_SUCCESS, Reclaim());
  EXPECT_EQ(ExpectedStore(live), Store());
  EXPECT_EQ(16u + 20 * 2048, bench.state->VolatileLastOffset);
}

TEST_F(VolatileReclaimTest, ReclaimStore_WithNewRecord_CommitsItBehindTheSurvivors) {
  const EFI_GUID g = TestGuid(5);
  const RecordSpec other = Record(u"Other", g, "stays");
  const size_t old = Add(Record(u"Var", g, "old value").WithState(0x7E));
  Add(other);
  const RecordSpec updated = Record(u"Var", g, "new value");
  const std::vector<UINT8> incoming = storetest::EncodeRecord(RecordSpec(updated).WithState(0xFF));
  ASSERT_EQ(EFI_SUCCESS, Reclaim(Base() + old, incoming));
  EXPECT_EQ(ExpectedStore({other, updated}), Store());
  EXPECT_EQ(16 + storetest::EncodedLength(other) + incoming.size(), bench.state->VolatileLastOffset);
}

TEST_F(VolatileReclaimTest, ReclaimStore_InDeletionCopyBesideLiveCopy_LookupKeepsTheNewValue) {
  // An update interrupted before the old copy was retired: the old copy is
  // 0x7E, the new one 0x7F behind it. Compaction must not make the old one
  // live again in front of the new one.
  const EFI_GUID g = TestGuid(6);
  Add(Record(u"Var", g, "old").WithState(0x7E));
  Add(Record(u"Var", g, "new"));
  ASSERT_EQ(EFI_SUCCESS, Reclaim());
  RecordCursor cursor{};
  const CHAR16 name[] = u"Var";
  ASSERT_EQ(EFI_SUCCESS, LookupVariable(name, &g, &cursor, bench.state, FALSE));
  const storetest::ParsedRecord found = storetest::ParseRecord(cursor.ReadCopy, 64);
  EXPECT_EQ(std::vector<UINT8>({'n', 'e', 'w'}), found.Data);
  EXPECT_EQ(ExpectedStore({Record(u"Var", g, "new")}), Store());
}

TEST_F(VolatileReclaimTest, ReclaimStore_NewRecordDoesNotFit_ChangesNothing) {
  for (UINT32 i = 0; vol->Offset() + 2048 < VOLATILE_STORE_SIZE - 1; ++i) Add(Sized(u"Full", i, 2048));
  const size_t dead = Add(Sized(u"Var", 999, 1000, 0x7E));
  const std::vector<UINT8> before = Store();
  const UINT64 lastOffset = bench.state->VolatileLastOffset;
  const std::vector<UINT8> incoming = storetest::EncodeRecord(Sized(u"Var", 999, 2048, 0xFF));
  EXPECT_FALSE(RecordFitsAfterReclaim(Base(), TRUE, Base() + dead, incoming.data(), incoming.size()));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Reclaim(Base() + dead, incoming));
  EXPECT_EQ(before, Store()) << "the old copy must stay readable";
  EXPECT_EQ(lastOffset, bench.state->VolatileLastOffset);
}

TEST_F(VolatileReclaimTest, ReclaimStore_NewRecordEndingAtTheStoreEnd_IsRefused) {
  // 31 survivors of 2048 bytes leave 2032 bytes behind them: a new record
  // of 2031 bytes ends one byte before the store's end and is accepted; one
  // of 2032 bytes would write the store's last byte and is refused.
  for (UINT32 i = 0; i < 31; ++i) Add(Sized(u"Keep", i, 2048));
  Add(Sized(u"Dead", 99, 1000, 0x7D));
  const UINT64 room = VOLATILE_STORE_SIZE - 16 - 31 * 2048 - 1;
  const std::vector<UINT8> tooLong = storetest::EncodeRecord(Sized(u"New", 8, room + 1, 0xFF));
  const std::vector<UINT8> exact = storetest::EncodeRecord(Sized(u"New", 8, room, 0xFF));

  EXPECT_FALSE(RecordFitsAfterReclaim(Base(), TRUE, 0, tooLong.data(), tooLong.size()));
  const std::vector<UINT8> before = Store();
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Reclaim(0, tooLong));
  EXPECT_EQ(before, Store());

  EXPECT_TRUE(RecordFitsAfterReclaim(Base(), TRUE, 0, exact.data(), exact.size()));
  ASSERT_EQ(EFI_SUCCESS, Reclaim(0, exact));
  EXPECT_EQ(VOLATILE_STORE_SIZE - 1, bench.state->VolatileLastOffset);
  EXPECT_EQ(0xFF, bench.state->VolatileBase[VOLATILE_STORE_SIZE - 1]);
}

TEST_F(VolatileReclaimTest, ReclaimStore_WorkBufferCannotBeHad_ReturnsTheStatusAndChangesNothing) {
  Add(Record(u"A", TestGuid(1), "a").WithState(0x7D));
  Add(Record(u"B", TestGuid(1), "b"));
  const std::vector<UINT8> before = Store();
  const UINT64 lastOffset = bench.state->VolatileLastOffset;
  sim::Injection injection;
  injection.Service = sim::Service::AllocatePool;
  injection.MemoryType = EfiBootServicesData;
  injection.Status = EFI_OUT_OF_RESOURCES;
  bench.platform->Inject(injection);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Reclaim());
  EXPECT_EQ(before, Store());
  EXPECT_EQ(lastOffset, bench.state->VolatileLastOffset);
  // The measurement is closed on this path too.
  EXPECT_EQ((std::vector<std::string>{"begin RECLAIM", "end RECLAIM"}), bench.recorder->Sequence());
}

TEST_F(VolatileReclaimTest, ReclaimStore_RefusedArguments_ChangeNothingAndMeasureNothing) {
  const size_t at = Add(Record(u"A", TestGuid(1), "a"));
  Add(Record(u"B", TestGuid(1), "b").WithState(0x7D));
  const std::vector<UINT8> before = Store();
  const std::vector<UINT8> good = storetest::EncodeRecord(Record(u"N", TestGuid(2), "n"));
  std::vector<UINT8> badStart = good;
  badStart[0] = 0;
  UINT64 last = bench.state->VolatileLastOffset;
  struct Case {
    const char *What;
    EFI_STATUS Status;
    UINT64 Base;
    UINT64 *LastOffset;
    const UINT8 *NewRecord;
    UINTN NewLength;
  };
  const Case cases[] = {
      {"no last offset", EFI_INVALID_PARAMETER, Base(), nullptr, nullptr, 0},
      {"not the volatile store", EFI_INVALID_PARAMETER, Base() + at, &last, nullptr, 0},
      {"new record shorter than it says", EFI_INVALID_PARAMETER, Base(), &last, good.data(), good.size() - 1},
      {"a length without a record", EFI_INVALID_PARAMETER, Base(), &last, nullptr, 40},
      {"not a record", EFI_INVALID_PARAMETER, Base(), &last, badStart.data(), badStart.size()},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.Status, ReclaimStore(c.Base, c.LastOffset, TRUE, 0, c.NewRecord, c.NewLength)) << c.What;
  }
  bench.ExitBootServices();
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, ReclaimStore(Base(), &last, TRUE, 0, nullptr, 0)) << "after ExitBootServices";
  EXPECT_EQ(before, Store());
  EXPECT_EQ(bench.state->VolatileLastOffset, last);
  EXPECT_TRUE(bench.recorder->Sequence().empty());
}

TEST_F(VolatileReclaimTest, ReclaimStore_VolatileAfterFailedFlashReclaim_StillWorks) {
  RefuseMainStoreWrites();
  Add(Record(u"A", TestGuid(1), "a").WithState(0x7D));
  EXPECT_EQ(EFI_SUCCESS, Reclaim());
  EXPECT_EQ(16u, bench.state->VolatileLastOffset);
}

}  // namespace
