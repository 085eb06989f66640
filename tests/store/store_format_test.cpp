#include <gtest/gtest.h>

#include <vector>

#include "driver/store/store_format.h"
#include "tests/support/store_builder.h"

using storetest::Record;
using storetest::RecordSpec;
using storetest::StoreHeaderSpec;
using storetest::TestGuid;

namespace {

// A record placed one byte into a buffer, so every field is misaligned.
struct PlacedRecord {
  // At and End point into this vector, so a PlacedRecord has to be a named object that outlives
  // the pointers taken from it.
  std::vector<UINT8> bytes;
  // Slack adds bytes of 0xFF behind the record. End counts them, so with a slack of 8 the bound
  // lies 8 bytes beyond the record's own end.
  explicit PlacedRecord(const RecordSpec &Spec, size_t Slack = 0) {
    // The vector's storage starts at an aligned address, so this one filler byte moves the record
    // to an odd one.
    bytes.push_back(0xEE);
    const std::vector<UINT8> encoded = storetest::EncodeRecord(Spec);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    bytes.resize(bytes.size() + Slack, 0xFF);
  }
  const UINT8 *At() const { return bytes.data() + 1; }
  const UINT8 *End() const { return bytes.data() + bytes.size(); }
};

}  // namespace

TEST(RecordFields, AreReadLittleEndianAtAnUnalignedAddress) {
  RecordSpec spec = Record(u"Ab", TestGuid(3), "xyz").WithState(0x7E).WithAttributes(0x80000007u);
  PlacedRecord r(spec);
  EXPECT_EQ(RECORD_START_ID, RecordStartId(r.At()));
  EXPECT_EQ(0x7E, RecordState(r.At()));
  EXPECT_EQ(0x80000007u, RecordAttributes(r.At()));
  // Name sizes are in bytes and count the terminator: "Ab" takes three characters of two bytes.
  EXPECT_EQ(6u, RecordNameSize(r.At()));
  EXPECT_EQ(3u, RecordDataSize(r.At()));
  // 32 header bytes, 6 name bytes and 3 data bytes; nothing is added for alignment.
  EXPECT_EQ(41u, RecordLength(r.At()));
  const EFI_GUID guid = TestGuid(3);
  EXPECT_TRUE(GuidEquals(RecordVendorGuid(r.At()), &guid));
  EXPECT_EQ('A', RecordName(r.At())[0]);
  EXPECT_EQ('x', RecordData(r.At())[0]);
}

TEST(IsValidRecord, FollowsStartIdAndLengthOnly) {
  struct Case {
    const char *what;
    RecordSpec spec;
    bool valid;
  };
  const EFI_GUID g = TestGuid(1);
  // The limit applies to the whole record: 32 + 16 + 2000 is exactly 2048 and passes, and one more
  // name byte makes 2049 and fails. The last two rows both have sizes that add up to 2^32, so the
  // sum must be formed in more than 32 bits for the limit to catch them. Rows with state 0x7D and
  // 0xFF are valid because a walk still has to step over such records.
  const Case cases[] = {
      {"plain live record", Record(u"A", g, "d"), true},
      {"deleted state is still a valid record", Record(u"A", g, "d").WithState(0x7D), true},
      {"incomplete state 0xFF is still a valid record", Record(u"A", g, "d").WithState(0xFF), true},
      {"wrong start id", Record(u"A", g, "d").WithStartId(0x55AB), false},
      {"erased start id", Record(u"A", g, "d").WithStartId(0xFFFF), false},
      {"sizes summing to 2016: exactly 2048 bytes", Record(u"A", g).WithNameSize(16).WithDataSize(2000), true},
      {"sizes summing to 2017", Record(u"A", g).WithNameSize(17).WithDataSize(2000), false},
      {"name size of erased flash", Record(u"A", g).WithNameSize(0xFFFFFFFFu).WithDataSize(0), false},
      // In 32 bits these sum to 0 and the record would look 32 bytes long.
      {"sizes that wrap in 32 bits", Record(u"A", g).WithNameSize(0xFFFFFFF0u).WithDataSize(0x10), false},
      {"both sizes huge", Record(u"A", g).WithNameSize(0x80000000u).WithDataSize(0x80000000u), false},
  };
  for (const Case &c : cases) {
    PlacedRecord r(c.spec);
    // Comparing with TRUE turns the BOOLEAN into a bool and also rejects a nonzero result other
    // than TRUE.
    EXPECT_EQ(c.valid, IsValidRecord(r.At()) == TRUE) << c.what;
  }
  EXPECT_FALSE(IsValidRecord(nullptr));
}

TEST(ClassifyStoreHeader, LooksOnlyAtTheFieldsThatDecide) {
  struct Case {
    const char *what;
    StoreHeaderSpec spec;
    StoreHeaderClass expected;
  };
  // Starts from a formatted header and applies one change to it. The parameter is auto because
  // every lambda in the table has a type of its own.
  auto healthy = [](auto change) {
    StoreHeaderSpec s;
    s.Size = 0x4000;
    change(s);
    return s;
  };
  // The counterpart for a header of erased flash: the change then clears or sets single fields in
  // it.
  auto erased = [](auto change) {
    StoreHeaderSpec s = StoreHeaderSpec::Erased();
    change(s);
    return s;
  };
  // Signature, format and state decide whether a header is healthy; Size does not, so even an
  // erased Size passes. For an erased header Size counts as well: with a Size of 0 it is damaged.
  // Version, flags and reserved change neither result.
  const Case cases[] = {
      {"formatted", healthy([](StoreHeaderSpec &) {}), HeaderHealthy},
      {"version 0", healthy([](StoreHeaderSpec &s) { s.Version = 0; }), HeaderHealthy},
      {"size of erased flash", healthy([](StoreHeaderSpec &s) { s.Size = 0xFFFFFFFFu; }), HeaderHealthy},
      {"rewrite unfinished", healthy([](StoreHeaderSpec &s) { s.Flags = 0xFF; }), HeaderHealthy},
      {"reserved set", healthy([](StoreHeaderSpec &s) { s.Reserved = 7; }), HeaderHealthy},
      {"wrong signature", healthy([](StoreHeaderSpec &s) { s.Signature = 0x53535625; }), HeaderDamaged},
      {"wrong format", healthy([](StoreHeaderSpec &s) { s.Format = 0x5B; }), HeaderDamaged},
      {"state not yet healthy", healthy([](StoreHeaderSpec &s) { s.State = 0xFF; }), HeaderDamaged},
      {"all erased", erased([](StoreHeaderSpec &) {}), HeaderErased},
      {"erased, flags cleared", erased([](StoreHeaderSpec &s) { s.Flags = 0; }), HeaderErased},
      {"erased, version and reserved cleared", erased([](StoreHeaderSpec &s) {
         s.Version = 0;
         s.Reserved = 0;
       }),
       HeaderErased},
      {"erased signature, size 0", erased([](StoreHeaderSpec &s) { s.Size = 0; }), HeaderDamaged},
      {"erased but format", erased([](StoreHeaderSpec &s) { s.Format = 0x5A; }), HeaderDamaged},
      {"erased but state", erased([](StoreHeaderSpec &s) { s.State = 0xFE; }), HeaderDamaged},
  };
  for (const Case &c : cases) {
    // One byte in front puts the header at an odd address, as PlacedRecord does for records.
    std::vector<UINT8> bytes(1, 0);
    const std::vector<UINT8> header = storetest::EncodeStoreHeader(c.spec, 0x1000);
    bytes.insert(bytes.end(), header.begin(), header.end());
    EXPECT_EQ(c.expected, ClassifyStoreHeader(bytes.data() + 1)) << c.what;
  }
}

TEST(BoundedStoreSize, IsTheSmallerOfHeaderSizeAndLimit) {
  std::vector<UINT8> store(64);
  storetest::StoreBuilder b(store.data(), store.size());
  StoreHeaderSpec h;
  struct Case {
    UINT32 size;
    UINT64 limit;
    UINT64 expected;
  };
  // The last row has a limit of 16, exactly one header, which is the smallest limit at which Size
  // can be read at all. A Size of 0 is passed on as it is and not replaced by the limit.
  for (Case c : {Case{0x40, 0x40, 0x40}, Case{0x30, 0x40, 0x30}, Case{0xFFFFFFFFu, 0x40, 0x40}, Case{0, 0x40, 0},
                 Case{0x40, 16, 16}}) {
    h.Size = c.size;
    b.Header(h);
    EXPECT_EQ(c.expected, BoundedStoreSize(store.data(), c.limit)) << c.size << " / " << c.limit;
  }
}

TEST(BoundedStoreSize, LimitBelowAHeader_ReadsNothing) {
  // Only 8 bytes exist: the header's Size field must not be read.
  std::vector<UINT8> tiny(8, 0xFF);
  // The bytes are all 0xFF, so a Size read from them would be huge and the result would be the
  // limit, 8, instead of 0.
  EXPECT_EQ(0u, BoundedStoreSize(tiny.data(), tiny.size()));
  EXPECT_EQ(0u, BoundedStoreSize(nullptr, 0x1000));
}

TEST(IsRecordWithin, CountsOnlyRecordsWhollyBeforeTheEnd) {
  PlacedRecord r(Record(u"Nm", TestGuid(1), "data"));  // 32 + 6 + 4 = 42 bytes
  // The ends tried below fall in different parts of the record. At 33 the header is complete and
  // its sizes can be read, but the name does not fit; at 31 not even the sizes may be used.
  const UINT8 *at = r.At();
  EXPECT_TRUE(IsRecordWithin(at, at + 42)) << "ends exactly at the end";
  EXPECT_TRUE(IsRecordWithin(at, at + 43));
  EXPECT_FALSE(IsRecordWithin(at, at + 41)) << "last data byte beyond the end";
  EXPECT_FALSE(IsRecordWithin(at, at + 33)) << "name beyond the end";
  EXPECT_FALSE(IsRecordWithin(at, at + 31)) << "header beyond the end";
  EXPECT_FALSE(IsRecordWithin(at, at)) << "starts exactly at the end";
  // With the start behind the end, an unsigned difference of the two would wrap to a huge length,
  // so their order matters as well as their distance.
  EXPECT_FALSE(IsRecordWithin(at + 1, at)) << "starts behind the end";
  EXPECT_FALSE(IsRecordWithin(nullptr, at + 42));
}

TEST(IsRecordWithin, HeaderStraddlingTheEnd_IsNotRead) {
  // The last 31 bytes of a buffer: the header does not fit, so none of it may
  // be read (the sanitizer build catches a read of the 32nd byte).
  std::vector<UINT8> tail(31, 0xAA);
  EXPECT_FALSE(IsRecordWithin(tail.data(), tail.data() + tail.size()));
  EXPECT_EQ(nullptr, NextRecordWithin(tail.data(), tail.data() + tail.size()));
}

TEST(NextRecordWithin, StepsLikeNextRecordInsideTheBound) {
  PlacedRecord r(Record(u"Nm", TestGuid(1), "data"), 8);
  // The next address is returned although the slack of 0xFF bytes there is no record. The bound
  // and validity checks apply to the record being stepped over, not to the one that would follow.
  EXPECT_EQ(r.At() + 42, NextRecordWithin(r.At(), r.End()));
  // The bound is one byte short of the 42-byte record, so there is no step to take.
  EXPECT_EQ(nullptr, NextRecordWithin(r.At(), r.At() + 41));
}
