// A record whose name field holds no 0 within its NameSize (only a foreign
// image has one) is no copy of any variable, for every reader alike: the
// lookups and listings do not serve it, and the start-up's duplicate check,
// the restore and the reclaims neither retire nor drop a served copy because
// of it. The record itself stays in MainStore, live. Seen through the whole
// driver on the simulated machine, on hand-built images.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/boot_bench.h"
#include "tests/support/store_builder.h"

namespace {

using boottest::BootBench;
using boottest::Bytes;
using storetest::Record;
using storetest::RecordSpec;
using storetest::StoreHeaderSpec;
using storetest::TestGuid;

const EFI_GUID kGuid = TestGuid(23);

// "A" with its 0 (NameSize 4).
RecordSpec NamedA(UINT8 Value, UINT8 State = 0x7F) {
  return Record(u"A", kGuid).WithData(Bytes{Value}).WithState(State);
}
// "A" without its 0 (NameSize 2), holding Data.
RecordSpec ZeroLessA(const Bytes &Data, UINT8 State = 0x7F) {
  return Record(u"A", kGuid).WithRawName({'A', 0}).WithData(Data).WithState(State);
}

// Live records of distinct variables, enough that the duplicate check keeps
// its table in pool instead of comparing pairwise.
std::vector<RecordSpec> ManyOthers() {
  std::vector<RecordSpec> records;
  for (int i = 0; i < 80; ++i) records.push_back(Record(u"O" + std::u16string(1, u'a' + i % 26), TestGuid(100 + i)));
  return records;
}

Bytes AreaImage(UINT64 Length, const StoreHeaderSpec &Header, const std::vector<RecordSpec> &Records) {
  Bytes image(Length, 0xFF);
  storetest::StoreBuilder builder(image.data(), image.size(), false);
  builder.Header(Header);
  for (const RecordSpec &r : Records) builder.Add(r);
  return image;
}

// The records of MainStore as flash holds them, in log order.
std::vector<storetest::ParsedRecord> MainRecords(const BootBench &Bench) {
  const Bytes area = Bench.Main();
  std::vector<storetest::ParsedRecord> records;
  for (size_t at = 16; at + 32 <= area.size();) {
    const storetest::ParsedRecord r = storetest::ParseRecord(area.data() + at, area.size() - at);
    if (r.StartId != 0x55AA) break;
    records.push_back(r);
    at += 32 + size_t{r.NameSize} + r.DataSize;
  }
  return records;
}

// Every way a start-up judges or rewrites records: the value A had before the
// boot (its 0x7E or first 0x7F copy with its 0) is what it reads after, the
// listing names it once, and the 0-less record is still in MainStore, live,
// with its bytes.
TEST(UnterminatedName, StartUp_NoServedCopyIsRetiredOrDroppedBecauseOfIt) {
  struct Case {
    const char *What;
    bool Mirror;
    bool MainUnfinished;              // MainStore is rebuilt from BackupArea
    std::vector<RecordSpec> Records;  // of BackupArea when MainUnfinished, else of MainStore
    bool StrayByte;                   // a byte behind the records makes the start-up reclaim
    Bytes ZeroLessData;
  };
  // With a true duplicate among them, so that the check has copies to mark.
  std::vector<RecordSpec> manyDuplicates = ManyOthers();
  manyDuplicates.insert(manyDuplicates.begin(), Record(u"D", TestGuid(99), "old"));
  manyDuplicates.push_back(NamedA(1));
  manyDuplicates.push_back(ZeroLessA({2}));
  manyDuplicates.push_back(Record(u"D", TestGuid(99), "new"));
  const std::vector<Case> cases = {
      {"restore: A in deletion beside a 0-less A", true, true, {NamedA(1, 0x7E), ZeroLessA({2})}, false, {2}},
      {"reclaim: A in deletion beside a 0-less A", false, false, {NamedA(1, 0x7E), ZeroLessA({2})}, true, {2}},
      {"duplicate check: A, then a 0-less A", true, false, {NamedA(1), ZeroLessA({2})}, false, {2}},
      {"duplicate check with many records: A, then a 0-less A", true, false, manyDuplicates, false, {2}},
      // The 0-less record's data begins with the bytes of a 0 character: still no "A".
      {"lookup: a 0-less A whose data begins with 0, then A",
       false,
       false,
       {ZeroLessA({0, 0, 9}), NamedA(1)},
       false,
       {0, 0, 9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    BootBench bench(boottest::Description(c.Mirror));
    StoreHeaderSpec unfinished;
    unfinished.Flags = 0xFF;
    const Bytes records = AreaImage(bench.AreaLength(), {}, c.Records);
    if (c.MainUnfinished) {
      const Bytes main = AreaImage(bench.AreaLength(), unfinished, {});
      bench.Flash().WriteRaw(bench.MainBase(), main.data(), main.size());
      bench.Flash().WriteRaw(bench.BackupBase(), records.data(), records.size());
    } else {
      bench.Flash().WriteRaw(bench.MainBase(), records.data(), records.size());
      bench.FormatArea(bench.BackupBase());
    }
    if (c.StrayByte) bench.Flash().FillRaw(bench.MainBase() + 0x800, 1, 0x00);

    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(std::optional<Bytes>(Bytes{1}), bench.Get(u"A", kGuid));
    size_t listedA = 0;
    for (const auto &[name, guid] : bench.List()) listedA += name == u"A" && GuidEquals(&guid, &kGuid) ? 1 : 0;
    EXPECT_EQ(1u, listedA);
    size_t zeroLess = 0;
    for (const storetest::ParsedRecord &r : MainRecords(bench)) {
      if (r.NameSize != 2 || r.NameBytes != Bytes{'A', 0}) continue;
      ++zeroLess;
      EXPECT_EQ(0x7F, r.State);
      EXPECT_EQ(c.ZeroLessData, r.Data);
    }
    EXPECT_EQ(1u, zeroLess) << "the 0-less record is kept, once";
  }
}

// A reclaim that an update of A runs drops A's copies, but not the 0-less
// record: it is no copy of A. A reads its new value.
TEST(UnterminatedName, UpdateThatReclaims_KeepsTheZeroLessRecord) {
  BootBench bench(boottest::Description(false));
  std::vector<RecordSpec> records = {NamedA(1), ZeroLessA({2})};
  // Dead records the reclaim frees, then live ones up to 1000 bytes before
  // the area's end: the start-up finds too little to free and leaves the
  // store alone, and a 1500-byte value of A does not fit without a reclaim.
  const size_t dead = 1500;
  records.push_back(Record(u"Dead", TestGuid(2)).WithData(Bytes(dead - 32 - 10, 'd')).WithState(0x7D));
  size_t used = 16;
  for (const RecordSpec &r : records) used += storetest::EncodedLength(r);
  size_t room = bench.AreaLength() - 1000 - used;
  for (int i = 0; room > 0; ++i) {
    size_t length = room > 1500 ? 1400 : room;
    RecordSpec filler = Record(u"F" + std::u16string(1, u'a' + i), TestGuid(200 + i));
    filler.Data.assign(length - storetest::EncodedLength(filler), 'f');
    records.push_back(filler);
    room -= length;
  }
  const Bytes main = AreaImage(bench.AreaLength(), {}, records);
  bench.Flash().WriteRaw(bench.MainBase(), main.data(), main.size());
  bench.FormatArea(bench.BackupBase());
  auto deadRecords = [&bench] {
    size_t count = 0;
    for (const storetest::ParsedRecord &r : MainRecords(bench)) count += r.Name() == u"Dead" ? 1 : 0;
    return count;
  };
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(1u, deadRecords()) << "the start-up reclaimed";

  const Bytes value(1500, 0x33);
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"A", kGuid, boottest::NV_ATTRIBUTES, value));
  EXPECT_EQ(std::optional<Bytes>(value), bench.Get(u"A", kGuid));
  EXPECT_EQ(0u, deadRecords()) << "the update reclaimed";
  size_t zeroLess = 0;
  for (const storetest::ParsedRecord &r : MainRecords(bench)) {
    if (r.NameSize == 2 && r.NameBytes == Bytes{'A', 0} && r.State == 0x7F && r.Data == Bytes{2}) ++zeroLess;
  }
  EXPECT_EQ(1u, zeroLess);
}

}  // namespace
