// The start-up's table of live records by variable (driver/store/live_copies):
// with the table in pool and without any (the pairwise judgement), the same
// copies are found, in the same order.
#include "driver/store/live_copies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/startup/runtime_layer.h"
#include "sim/firmware/platform.h"
#include "tests/support/store_builder.h"

using storetest::Record;
using storetest::TestGuid;

namespace {

// Filled by RecordMark in call order, which lets the tests compare the order of the marks and not
// just the set.
std::vector<const UINT8 *> gMarked;
size_t gFailAt = 0;  // the n-th mark fails (0: none)

// The record is logged before the failure is decided, so a failing mark counts too: with gFailAt 2
// the log ends at two entries and the second record keeps its state.
EFI_STATUS RecordMark(const UINT8 *Record) {
  gMarked.push_back(Record);
  if (gFailAt != 0 && gMarked.size() == gFailAt) return EFI_DEVICE_ERROR;
  // The caller's mark really clears the state bits, as a flash program does.
  const_cast<UINT8 *>(Record)[2] &= 0xFD;
  return EFI_SUCCESS;
}

// How the table is got: from the platform's pool, refused by the pool (every
// allocation fails), or no boot services at all (the image as loaded, before
// its runtime layer keeps the tables).
enum class Pool { Table, Refused, None };

class LiveCopiesTest : public ::testing::TestWithParam<Pool> {
 protected:
  void SetUp() override {
    // Table-driven tests start each case afresh from here.
    ResetDriverImage();
    platform_.reset();
    if (GetParam() != Pool::None) {
      sim::PlatformOptions options;
      options.PrintViolations = false;
      platform_ = std::make_unique<sim::Platform>(options);
      ASSERT_EQ(EFI_SUCCESS, InitRuntimeLayer(platform_->SystemTable()));
      if (GetParam() == Pool::Refused) platform_->Inject(sim::Injection::Fail(sim::Service::AllocatePool).AndAfter());
    }
    store_.assign(0x10000, 0xFF);
    builder_ = storetest::StoreBuilder(store_.data(), store_.size());
    builder_.Header();
    gMarked.clear();
    gFailAt = 0;
  }
  void TearDown() override {
    if (platform_) {
      // The table went back to the pool.
      EXPECT_EQ(0u, platform_->LivePool(EfiBootServicesData).Count);
      for (const std::string &v : platform_->Violations()) ADD_FAILURE() << "platform: " << v;
    }
    ResetDriverImage();
    platform_.reset();
  }

  // Count distinct variables V0, V1, ...; their offsets.
  std::vector<size_t> AddDistinct(size_t Count) {
    std::vector<size_t> at;
    for (size_t i = 0; i < Count; ++i) at.push_back(builder_.Add(Record(u"V" + Number(i), TestGuid(7), "d")));
    return at;
  }
  static std::u16string Number(size_t I) {
    const std::string s = std::to_string(I);
    return std::u16string(s.begin(), s.end());
  }
  // Covers the whole buffer, including the erased bytes behind the last record, so the walk has to
  // find the end by itself.
  StoreSpan Span() const { return StoreSpan{store_.data(), store_.data() + store_.size()}; }
  const UINT8 *At(size_t Offset) const { return store_.data() + Offset; }

  std::unique_ptr<sim::Platform> platform_;
  std::vector<UINT8> store_ = std::vector<UINT8>(0x10000, 0xFF);
  // Declared after store_ because its initializer takes the address and size of that buffer.
  storetest::StoreBuilder builder_{store_.data(), store_.size()};
};

}  // namespace

// Many records (the table's case) and few (always pairwise).
TEST_P(LiveCopiesTest, MarkOlderLiveCopies_MarksEveryOlderAddedCopyInWalkOrder) {
  for (size_t count : {size_t(3), size_t(100)}) {
    // Each count needs an empty store and an empty log; the marks of the previous round would
    // otherwise remain.
    SetUp();
    const std::vector<size_t> v = AddDistinct(count);
    const size_t second = builder_.Add(Record(u"V1", TestGuid(7), "second"));
    builder_.Add(Record(u"V2", TestGuid(7), "in deletion").WithState(0x7E));  // never marked: not 0x7F
    builder_.Add(Record(u"V1", TestGuid(8), "other GUID"));                   // another variable
    builder_.Add(Record(u"V0", TestGuid(7), "newest V0"));
    const size_t third = builder_.Add(Record(u"V1", TestGuid(7), "third"));
    builder_.Add(Record(u"V1", TestGuid(7), "dead").WithState(0x7D));  // dead copies count for nothing
    EXPECT_EQ(EFI_SUCCESS, MarkOlderLiveCopies(Span(), RecordMark)) << count;
    // The order is that of the older copies in the store, not of the newer ones that replace them:
    // V0 comes first although its newer copy is added after the second V1. The first V2 is absent,
    // since a later copy in deletion does not make it older.
    EXPECT_EQ((std::vector<const UINT8 *>{At(v[0]), At(v[1]), At(second)}), gMarked) << count;
    EXPECT_EQ(0x7F, At(third)[2]) << count;
  }
}

// The newer copies are added as V5, V9, V7, but marking follows the older ones: V5 succeeds, V7
// fails as the second mark, and V9 is never tried.
TEST_P(LiveCopiesTest, MarkOlderLiveCopies_FailingMark_EndsTheWorkWithItsStatus) {
  AddDistinct(100);
  builder_.Add(Record(u"V5", TestGuid(7), "newer"));
  builder_.Add(Record(u"V9", TestGuid(7), "newer"));
  builder_.Add(Record(u"V7", TestGuid(7), "newer"));
  gFailAt = 2;
  EXPECT_EQ(EFI_DEVICE_ERROR, MarkOlderLiveCopies(Span(), RecordMark));
  EXPECT_EQ(2u, gMarked.size());
}

TEST_P(LiveCopiesTest, HoldsSingleLiveCopies_TableOfCases) {
  struct Case {
    const char *What;
    std::vector<storetest::RecordSpec> Extra;
    bool Single;
  };
  // A copy in deletion (0x7E) counts as a second one here, although MarkOlderLiveCopies does not
  // mark for it. Malformed names make the answer false even without a duplicate, unless the record
  // is dead.
  const std::vector<Case> cases = {
      {"distinct variables", {}, true},
      {"a second copy in deletion", {Record(u"V1", TestGuid(7)).WithState(0x7E)}, false},
      {"a second added copy", {Record(u"V1", TestGuid(7), "again")}, false},
      {"a dead second copy", {Record(u"V1", TestGuid(7)).WithState(0x7D)}, true},
      {"the same name, another GUID", {Record(u"V1", TestGuid(9))}, true},
      {"a name without its 0", {Record(u"X", TestGuid(7)).WithRawName({'X', 0, 'Y', 0})}, false},
      {"a 0 inside the name", {Record(u"X", TestGuid(7)).WithRawName({'X', 0, 0, 0, 'Y', 0, 0, 0})}, false},
      {"an empty name", {Record(u"", TestGuid(7))}, false},
      {"an unterminated name of a dead record",
       {Record(u"X", TestGuid(7)).WithRawName({'X', 0}).WithState(0x7C)},
       true},
  };
  for (size_t count : {size_t(3), size_t(100)}) {
    for (const Case &c : cases) {
      SetUp();
      AddDistinct(count);
      for (const auto &extra : c.Extra) builder_.Add(extra);
      // Without a table a large store cannot be told single.
      const bool expected = c.Single && (count <= 64 || GetParam() == Pool::Table);
      EXPECT_EQ(expected, HoldsSingleLiveCopies(Span()) == TRUE) << c.What << ", " << count << " records";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pools, LiveCopiesTest, ::testing::Values(Pool::Table, Pool::Refused, Pool::None),
                         [](const ::testing::TestParamInfo<Pool> &Info) {
                           return Info.param == Pool::Table     ? "Table"
                                  : Info.param == Pool::Refused ? "Refused"
                                                                : "NoBootServices";
                         });
