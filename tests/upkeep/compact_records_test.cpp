// CompactRecords and the measuring helpers, over stores composed in host
// buffers exactly as long as the store, so a walk that left its store would
// be caught by the address sanitizer.
#include <gtest/gtest.h>

#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/upkeep/reclaim.h"
#include "tests/support/driver_record.h"
#include "tests/support/store_builder.h"

namespace {

using storetest::Record;
using storetest::RecordSpec;
using storetest::TestGuid;

class CompactRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverImage();
    DriverState *state = driver.Start(volatileBuffer.data());
    ASSERT_NE(nullptr, state);
    state->NvBase = AsAddress(area.data());
    state->NvAreaLength = area.size();
  }
  void TearDown() override { driver.Stop(); }

  // Compacts the volatile store and returns the packed bytes.
  std::vector<UINT8> CompactVolatile(UINT64 Drop = 0) {
    // Room for all the store's records without its 16-byte header. The 0xFF fill lets the loop
    // below notice bytes written behind the reported count.
    std::vector<UINT8> out(VOLATILE_STORE_SIZE - 16, 0xFF);
    // An arbitrary nonzero start value, so a call that leaves the count unset does not look like
    // an empty result.
    UINTN count = 12345;
    CompactRecords(AsAddress(volatileBuffer.data()), out.data(), &count, Drop);
    // Measuring and copying must agree for the same store and drop address, so each test that
    // compacts through this helper checks both functions.
    EXPECT_EQ(count, CompactedLength(AsAddress(volatileBuffer.data()), Drop, nullptr));
    for (size_t i = count; i < out.size(); ++i) {
      if (out[i] != 0xFF) {
        ADD_FAILURE() << "byte " << i << " behind the compacted records was written";
        // One report is enough; without the break an overrun could add thousands of failures.
        break;
      }
    }
    out.resize(count);
    return out;
  }

  // The state defaults to 0x7F because a kept record comes out live, even if its source was in
  // deletion. Spec is taken by value, so the caller's record keeps its own state.
  static std::vector<UINT8> Encode(RecordSpec Spec, UINT8 State = 0x7F) {
    Spec.State = State;
    return storetest::EncodeRecord(Spec);
  }
  static std::vector<UINT8> Concat(std::initializer_list<std::vector<UINT8>> Parts) {
    std::vector<UINT8> out;
    for (const auto &p : Parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  std::vector<UINT8> volatileBuffer = std::vector<UINT8>(VOLATILE_BUFFER_SIZE);
  std::vector<UINT8> area = std::vector<UINT8>(1024);
  storetest::StoreBuilder vol = storetest::FormatVolatileBuffer(volatileBuffer.data());
  testsupport::DriverRecord driver;
};

TEST_F(CompactRecordsTest, CompactRecords_MixedStates_KeepsLiveRecordsPackedAsAdded) {
  const RecordSpec a = Record(u"A", TestGuid(1), "alpha");
  const RecordSpec b = Record(u"B", TestGuid(1), "deleted");
  const RecordSpec c = Record(u"C", TestGuid(2), "in deletion");
  const RecordSpec d = Record(u"D", TestGuid(2), "replaced");
  const RecordSpec e = Record(u"E", TestGuid(3), "header only");
  const RecordSpec f = Record(u"F", TestGuid(3), "last");
  vol.Add(a);
  vol.Add(RecordSpec(b).WithState(0x7D));
  vol.Add(RecordSpec(c).WithState(0x7E));
  vol.Add(RecordSpec(d).WithState(0x7C));
  // A record whose state is still 0xFF is not kept, but the walk has to step over it instead of
  // taking it for the end, since f behind it is expected.
  vol.Add(RecordSpec(e).WithState(0xFF));
  vol.Add(f);
  EXPECT_EQ(Concat({Encode(a), Encode(c), Encode(f)}), CompactVolatile());
}

TEST_F(CompactRecordsTest, CompactRecords_RecordToDrop_OnlyAnInDeletionCopyIsDropped) {
  const RecordSpec x = Record(u"X", TestGuid(7), "x");
  const RecordSpec y = Record(u"Y", TestGuid(7), "y");
  struct Case {
    const char *What;
    UINT8 XState;
    bool DropX;
    std::vector<UINT8> Expected;
  };
  const Case cases[] = {
      {"0x7E at the address to drop is dropped", 0x7E, true, Encode(y)},
      {"0x7F at the address to drop survives", 0x7F, true, Concat({Encode(x), Encode(y)})},
      {"0x7E elsewhere survives as 0x7F", 0x7E, false, Concat({Encode(x), Encode(y)})},
  };
  for (const Case &c : cases) {
    SetUp();
    vol = storetest::FormatVolatileBuffer(volatileBuffer.data());
    // Add returns the record's offset in the store, from which the address to drop is built.
    const size_t at = vol.Add(RecordSpec(x).WithState(c.XState));
    vol.Add(y);
    // When X is not to be dropped, the address points one byte into the store header. It is
    // nonzero but matches no record, so it must have no effect.
    const UINT64 drop = c.DropX ? AsAddress(volatileBuffer.data() + at) : AsAddress(volatileBuffer.data() + 1);
    EXPECT_EQ(c.Expected, CompactVolatile(drop)) << c.What;
  }
}

// Copies belong together when both name and GUID match. A copy in deletion gives way to a live
// copy on either side of it, or to a later copy in deletion, so a variable does not come back
// twice.
TEST_F(CompactRecordsTest, CompactRecords_InDeletionCopyWithNewerCopyOfSameVariable_IsLeftBehind) {
  const EFI_GUID g = TestGuid(9);
  struct Case {
    const char *What;
    std::vector<RecordSpec> Records;
    std::vector<size_t> Kept;  // indexes into Records, all coming back as 0x7F
  };
  const std::vector<Case> cases = {
      {"0x7E before the 0x7F copy", {Record(u"Var", g, "old").WithState(0x7E), Record(u"Var", g, "new")}, {1}},
      {"0x7E behind the 0x7F copy", {Record(u"Var", g, "new"), Record(u"Var", g, "old").WithState(0x7E)}, {0}},
      {"two 0x7E copies: the later one is the value",
       {Record(u"Var", g, "older").WithState(0x7E), Record(u"Var", g, "newer").WithState(0x7E)},
       {1}},
      {"same name, other GUID: another variable",
       {Record(u"Var", TestGuid(10), "a").WithState(0x7E), Record(u"Var", g, "b")},
       {0, 1}},
      {"same GUID, a longer name: another variable",
       {Record(u"Var", g, "a").WithState(0x7E), Record(u"Var2", g, "b")},
       {0, 1}},
      {"same GUID, a shorter name: another variable",
       {Record(u"Var2", g, "a").WithState(0x7E), Record(u"Var", g, "b")},
       {0, 1}},
      {"a deleted newer copy does not supersede",
       {Record(u"Var", g, "kept").WithState(0x7E), Record(u"Var", g, "gone").WithState(0x7C)},
       {0}},
  };
  for (const Case &c : cases) {
    SetUp();
    vol = storetest::FormatVolatileBuffer(volatileBuffer.data());
    for (const RecordSpec &r : c.Records) vol.Add(r);
    std::vector<UINT8> expected;
    for (size_t k : c.Kept) {
      const std::vector<UINT8> bytes = Encode(c.Records[k]);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(expected, CompactVolatile()) << c.What;
  }
}

TEST_F(CompactRecordsTest, CompactRecords_RecordCrossingTheStoreEnd_IsNotCopied) {
  // Dead 2048-byte records carry the walk to the volatile store's end, where
  // a record's sizes take it past the store's last byte into the scratch
  // area. The header claims more than the store has: the 65536 bytes bound.
  vol.SetSize(0x11000);
  const RecordSpec live = Record(u"Live", TestGuid(4), "ok");
  vol.Add(live);
  // The header and the live record end at 16 + 44 = 60. Dead records of 2048 bytes follow while at
  // least 100 bytes stay free behind them: 31 fit, and the offset becomes 63548.
  while (vol.Offset() + 2048 <= VOLATILE_STORE_SIZE - 100) {
    RecordSpec dead = Record(u"D", TestGuid(5), "");
    dead.Data.assign(2048 - storetest::EncodedLength(dead), 'd');
    vol.Add(dead.WithState(0x7D));
  }
  RecordSpec crossing = Record(u"X", TestGuid(6), "");
  // Sized to end 50 bytes past the store: from 63548 the record takes 1988 + 50 = 2038 bytes and
  // ends at 65586.
  crossing.Data.assign(VOLATILE_STORE_SIZE - vol.Offset() + 50 - storetest::EncodedLength(crossing), 'x');
  vol.Add(crossing);
  // Without a real crossing the comparison below would prove nothing about the bound.
  ASSERT_GT(vol.Offset(), VOLATILE_STORE_SIZE);
  EXPECT_EQ(Encode(live), CompactVolatile());
}

TEST_F(CompactRecordsTest, CompactRecords_RecordCrossingTheHeaderSize_IsNotCopied) {
  const RecordSpec live = Record(u"Live", TestGuid(4), "ok");
  vol.Add(live);
  // Offset 60 plus 20 gives a Size of 80, which cuts the next record inside its own 32-byte
  // header. Here the header's Size is the tighter bound, so it ends the walk of the volatile
  // store.
  const size_t end = vol.Offset() + 20;
  vol.Add(Record(u"Crossing", TestGuid(4), "0123456789"));
  vol.SetSize(static_cast<UINT32>(end));
  EXPECT_EQ(Encode(live), CompactVolatile());
}

TEST_F(CompactRecordsTest, CompactRecords_AreaFullToItsLastByte_StopsAtItsEnd) {
  // An area image filled with valid records up to its very last byte: the
  // walk must end at the area's end instead of reading the byte behind it.
  storetest::StoreBuilder nv(area.data(), area.size());
  nv.Header();
  std::vector<UINT8> expected;
  // From offset 16, 14 records of 64 bytes leave 112 bytes, which the last record fills exactly.
  // Stopping while less than 128 bytes remain keeps that rest large enough for a record's header
  // and name.
  while (area.size() - nv.Offset() >= 2 * 64) {
    // 36 bytes are the 32-byte record header and the name N with its terminator, so 28 bytes of
    // data make 64. The offset as GUID seed makes each record a variable of its own.
    const RecordSpec r = Record(u"N", TestGuid(static_cast<UINT32>(nv.Offset())), std::string(64 - 36, 'n'));
    nv.Add(r);
    const std::vector<UINT8> bytes = Encode(r);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  RecordSpec last = Record(u"L", TestGuid(99), "");
  last.Data.assign(area.size() - nv.Offset() - storetest::EncodedLength(last), 'l');
  nv.Add(last);
  ASSERT_EQ(area.size(), nv.Offset());
  const std::vector<UINT8> lastBytes = Encode(last);
  expected.insert(expected.end(), lastBytes.begin(), lastBytes.end());

  // Exactly as long as the records of the full area, 1008 bytes, so one byte copied too many would
  // leave the buffer.
  std::vector<UINT8> out(area.size() - 16, 0xFF);
  UINTN count = 0;
  CompactRecords(AsAddress(area.data()), out.data(), &count, 0);
  out.resize(count);
  EXPECT_EQ(expected, out);
}

TEST_F(CompactRecordsTest, CompactRecords_HeaderSizeBelowTheRecords_KeepsEveryRecordOfTheArea) {
  // A flash area is walked to its end whatever its header's Size says: the
  // records are the truth, and a damaged Size must not make a compaction
  // drop the records behind it.
  storetest::StoreBuilder nv(area.data(), area.size());
  nv.Header();
  const RecordSpec inside = Record(u"In", TestGuid(1), "x");
  const RecordSpec behind = Record(u"Out", TestGuid(1), "y");
  nv.Add(inside);
  const size_t end = nv.Offset();
  nv.Add(behind);
  // The sizes tried end right behind the first record, at zero, and right behind the store header.
  // Both records must come out each time.
  for (const UINT32 size : {static_cast<UINT32>(end), 0u, 0x10u}) {
    SCOPED_TRACE(size);
    nv.SetSize(size);
    std::vector<UINT8> out(area.size() - 16, 0xFF);
    UINTN count = 0;
    CompactRecords(AsAddress(area.data()), out.data(), &count, 0);
    out.resize(count);
    std::vector<UINT8> expected = Encode(inside);
    const std::vector<UINT8> second = Encode(behind);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, out);
  }
}

TEST_F(CompactRecordsTest, CompactedLength_WithNewRecord_LeavesItsVariableBehind) {
  const EFI_GUID g = TestGuid(3);
  const RecordSpec keep = Record(u"Other", g, "1");
  vol.Add(Record(u"Var", g, "live duplicate"));
  vol.Add(keep);
  vol.Add(Record(u"Var", g, "in deletion").WithState(0x7E));
  // The incoming record is not yet marked live, so its state is 0xFF; its name and GUID alone
  // decide which stored copies it replaces.
  const std::vector<UINT8> incoming = Encode(Record(u"Var", g, "new"), 0xFF);
  // Both copies of Var are left out, the live one too, and the incoming record's own length is not
  // added: what remains is the length of Other.
  EXPECT_EQ(storetest::EncodedLength(keep), CompactedLength(AsAddress(volatileBuffer.data()), 0, incoming.data()));
}

TEST_F(CompactRecordsTest, RecordFitsAfterReclaim_VolatileStore_LastByteStaysFree) {
  // One dead record of 2048 bytes and live records filling the rest exactly,
  // so the room after a compaction is known to the byte.
  RecordSpec dead = Record(u"D", TestGuid(1), "");
  dead.Data.assign(2048 - storetest::EncodedLength(dead), 'd');
  dead.State = 0x7D;
  vol.Add(dead);
  UINT64 kept = 0;
  // Adds 39 records of 1024 bytes, 39936 in all, each with its own GUID so that none supersedes
  // another.
  for (UINT32 i = 0; kept + 1024 <= 40000; ++i) {
    RecordSpec r = Record(u"K", TestGuid(100 + i), "");
    r.Data.assign(1024 - storetest::EncodedLength(r), 'k');
    vol.Add(r);
    kept += 1024;
  }
  const UINT64 base = AsAddress(volatileBuffer.data());
  const UINT64 room = VOLATILE_STORE_SIZE - 16 - 1 - kept;  // the last byte is never written
  // The limit is 65536 - 16 - 1 - 39936 = 25583 bytes. It includes the 2048 bytes of the dead
  // record, which a reclaim would free; one byte more must be refused.
  EXPECT_TRUE(RecordFitsAfterReclaim(base, TRUE, 0, nullptr, room));
  EXPECT_FALSE(RecordFitsAfterReclaim(base, TRUE, 0, nullptr, room + 1));
}

TEST_F(CompactRecordsTest, CompactRecords_NullArguments_CopyNothing) {
  vol.Add(Record(u"A", TestGuid(1), "a"));
  // Nonzero, so the zero expected below must have been written by the call.
  UINTN count = 77;
  CompactRecords(AsAddress(volatileBuffer.data()), nullptr, &count, 0);
  EXPECT_EQ(0u, count);
  // Shorter than the 37-byte record in the store, so a copy made in spite of the null count would
  // overrun it.
  std::vector<UINT8> out(16, 0xFF);
  CompactRecords(AsAddress(volatileBuffer.data()), out.data(), nullptr, 0);  // must not crash
  CompactRecords(0, out.data(), &count, 0);
  EXPECT_EQ(0u, count);
}

}  // namespace
