// The tool reads stores with the driver's walk and current-copy rule: a
// variable's value in a view is the copy the driver's lookup serves.
#include <gtest/gtest.h>

#include "tests/support/store_builder.h"
#include "tools/session/store_walk.h"

namespace tool {
namespace {

constexpr size_t kArea = 0x1000;
const EFI_GUID kGuid = storetest::TestGuid(1);

struct CopyCase {
  const char* Name;
  std::vector<std::pair<UINT8, std::string>> Copies;  // state, data, in log order
  std::string Value;                                  // "" when the variable does not exist
};

class CurrentCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CurrentCopyTest, LiveVariables_PickTheDriversCurrentCopy) {
  std::vector<UINT8> area(kArea);
  storetest::StoreBuilder store(area.data(), area.size());
  store.Header();
  for (const auto& [state, data] : GetParam().Copies) store.Add(storetest::Record(u"A", kGuid, data).WithState(state));
  store.Add(storetest::Record(u"B", kGuid, "b"));
  const StoreView view = ReadStore("MainStore", area.data(), area.size(), 0);
  const std::vector<LiveVariable> live = LiveVariables(view);
  std::string value;
  size_t copiesOfA = 0;
  for (const LiveVariable& v : live) {
    if (v.Key.Name != u"A") continue;
    ++copiesOfA;
    value.assign(v.Record->Data.begin(), v.Record->Data.end());
  }
  EXPECT_EQ(GetParam().Value.empty() ? 0u : 1u, copiesOfA);
  EXPECT_EQ(GetParam().Value, value);
  EXPECT_EQ(u"B", live.back().Key.Name);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CurrentCopyTest,
    ::testing::Values(CopyCase{"OneLive", {{0x7F, "1"}}, "1"},
                      CopyCase{"TwoLive_TheFirst", {{0x7F, "1"}, {0x7F, "2"}}, "1"},
                      CopyCase{"TwoInDeletion_TheLast", {{0x7E, "1"}, {0x7E, "2"}}, "2"},
                      CopyCase{"InDeletionThenLive_TheLive", {{0x7E, "1"}, {0x7F, "2"}}, "2"},
                      CopyCase{"LiveThenInDeletion_TheLive", {{0x7F, "1"}, {0x7E, "2"}}, "1"},
                      CopyCase{"DeletedAndUnfinished_None", {{0x7D, "1"}, {0x7C, "2"}, {0xFF, "3"}}, ""},
                      CopyCase{"DeletedThenInDeletion_TheInDeletion", {{0x7D, "1"}, {0x7E, "2"}}, "2"}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return info.param.Name; });

// A flash area is walked to its end, as the driver walks it, whatever its
// header's Size says; the volatile store only up to its Size.
TEST(StoreWalk, SmallSizeField_FlashAreaWalkedToItsEndVolatileStoreToItsSize) {
  std::vector<UINT8> area(kArea);
  storetest::StoreBuilder store(area.data(), area.size());
  storetest::StoreHeaderSpec header;
  header.Size = 16 + 2 * 37;  // room for two one-character records of one byte
  store.Header(header);
  for (const char* data : {"1", "2", "3"}) store.Add(storetest::Record(u"A", kGuid, data));
  const StoreView flash = ReadStore("MainStore", area.data(), area.size(), 0);
  EXPECT_EQ(3u, flash.Records.size());
  EXPECT_EQ(16u + 3 * 37, flash.AppendOffset);
  EXPECT_EQ(WalkEnd::Erased, flash.End);
  const StoreView memory = ReadStore("VolatileStore", area.data(), area.size(), std::nullopt, StoreKind::Volatile);
  EXPECT_EQ(2u, memory.Records.size());
  EXPECT_EQ(WalkEnd::AreaEnd, memory.End);
  EXPECT_EQ(37u, memory.DirtyBytes);  // the third record lies beyond the store
}

TEST(StoreWalk, DamagedHeader_TheWholeAreaIsShown) {
  std::vector<UINT8> area(kArea);
  storetest::StoreBuilder store(area.data(), area.size());
  storetest::StoreHeaderSpec header;
  header.Signature = 0x12345678;
  header.Size = 16;
  store.Header(header);
  store.Add(storetest::Record(u"A", kGuid, "1"));
  const StoreView view = ReadStore("MainStore", area.data(), area.size(), 0);
  EXPECT_EQ(HeaderDamaged, view.Header.Class);
  EXPECT_EQ(1u, view.Records.size());
  EXPECT_EQ(WalkEnd::Erased, view.End);
}

}  // namespace
}  // namespace tool
