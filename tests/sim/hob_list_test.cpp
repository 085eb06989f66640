// The HOB list builder, walked by hand the way the driver walks it.
#include <cstring>
#include <vector>

#include "driver/base/mem.h"
#include "sim/firmware/hob_list.h"
#include "tests/sim/sim_fixture.h"

namespace sim_test {
namespace {

// Checks the byte layout of HOB lists by reading the raw memory instead of asking the builder.
// Walk takes type and length from each header and steps on by that length, and the tests then read
// fields at fixed offsets from the entries it returns. Those entries point into the list itself,
// so they are valid only while the platform keeps its memory.
struct Hob {
  UINT16 type;
  UINT16 length;
  const UINT8* at;
};

// The end entry is included in the result, so an empty list yields two entries. A zero length, or
// 64 steps without an end, stops the walk, which keeps a malformed list from looping forever.
std::vector<Hob> Walk(const void* list) {
  std::vector<Hob> hobs;
  const auto* p = static_cast<const UINT8*>(list);
  for (int guard = 0; guard < 64; ++guard) {
    Hob h{ReadUnaligned16(p), ReadUnaligned16(p + 2), p};
    hobs.push_back(h);
    if (h.type == EFI_HOB_TYPE_END_OF_HOB_LIST || h.length == 0) break;
    p += h.length;
  }
  return hobs;
}

class HobListTest : public SimTest {};

TEST_F(HobListTest, Install_LayoutWalkedByHand) {
  const UINT8 payload[] = {1, 2, 3, 4, 5};
  sim::FlashMapRecord variables;
  variables.AreaType = sim::kAreaTypeVariables;
  variables.Entries = {{0xFFC80048, 0x10000, 0x12345000}, {0xFFCA0000, 0x2000, 0}};
  void* list = sim::HobListBuilder()
                   .AddGuidHob(kGuidA, payload, sizeof payload)
                   .AddHob(EFI_HOB_TYPE_CPU, std::vector<uint8_t>(8, 0x77))
                   .AddFlashMapRecord(variables)
                   .Install(platform_);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(list, platform_.FindConfigurationTable(EFI_HOB_LIST_GUID));
  EXPECT_EQ(EfiBootServicesData, platform_.MemoryTypeOf(list));

  std::vector<Hob> hobs = Walk(list);
  ASSERT_EQ(5u, hobs.size());
  EXPECT_EQ(EFI_HOB_TYPE_HANDOFF, hobs[0].type);
  EXPECT_EQ(EFI_HOB_TYPE_END_OF_HOB_LIST, hobs[4].type);
  EXPECT_EQ(8, hobs[4].length);
  EXPECT_EQ(reinterpret_cast<UINT64>(hobs[4].at), ReadUnaligned64(hobs[0].at + 48));  // EfiEndOfHobList
  for (const Hob& h : hobs) EXPECT_EQ(0, h.length % 8) << h.type;

  EXPECT_EQ(EFI_HOB_TYPE_GUID_EXTENSION, hobs[1].type);
  EXPECT_EQ(32, hobs[1].length);  // 24 + 5, rounded up
  EXPECT_TRUE(GuidEquals(hobs[1].at + 8, &kGuidA));
  EXPECT_EQ(0, std::memcmp(hobs[1].at + 24, payload, sizeof payload));

  EXPECT_EQ(EFI_HOB_TYPE_CPU, hobs[2].type);
  EXPECT_EQ(0x77, hobs[2].at[8]);

  const Hob& map = hobs[3];
  EXPECT_EQ(EFI_HOB_TYPE_GUID_EXTENSION, map.type);
  EXPECT_TRUE(GuidEquals(map.at + 8, &FLASH_MAP_HOB_GUID));
  // The parts are 24 bytes of HOB header and GUID, 24 bytes of record header and two entries of 48
  // bytes, 144 in all.
  EXPECT_EQ(24 + 24 + 2 * 48, map.length);
  const UINT8* data = map.at + 24;
  EXPECT_EQ(sim::kAreaTypeVariables, data[3]);
  EXPECT_EQ(2u, ReadUnaligned32(data + 20));
  EXPECT_EQ(0xFFC80048u, ReadUnaligned64(data + 24 + 8));
  EXPECT_EQ(0x10000u, ReadUnaligned64(data + 24 + 16));
  EXPECT_EQ(0x12345000u, ReadUnaligned64(data + 24 + 40));
  // The second entry starts at 24 + 48 = 72 within the record, with its base 8 bytes further on.
  EXPECT_EQ(0xFFCA0000u, ReadUnaligned64(data + 72 + 8));
  EXPECT_EQ(0x2000u, ReadUnaligned64(data + 72 + 16));
}

TEST_F(HobListTest, FlashMapRecord_ShortOrMiscounted_IsWrittenAsAsked) {
  sim::FlashMapRecord record;
  record.AreaType = sim::kAreaTypeBackup;
  record.Entries = {{0xFFCB0000, 0x10000, 0}};
  record.EntryCount = 2;   // claims more entries than it carries
  record.DataLength = 30;  // and ends inside its first entry
  // The 30 bytes are padded to 32, giving a HOB of 56 bytes that still claims two entries. The
  // walk reaches the end entry because the header holds the shortened length, not one worked out
  // from the count.
  std::vector<Hob> hobs = Walk(sim::HobListBuilder().AddFlashMapRecord(record).Install(platform_));
  ASSERT_EQ(3u, hobs.size());
  EXPECT_EQ(24 + 32, hobs[1].length);  // less than the 24 + 72 its fields need
  EXPECT_EQ(sim::kAreaTypeBackup, hobs[1].at[24 + 3]);
  EXPECT_EQ(2u, ReadUnaligned32(hobs[1].at + 24 + 20));
  EXPECT_EQ(EFI_HOB_TYPE_END_OF_HOB_LIST, hobs[2].type);
}

TEST_F(HobListTest, DefaultPlatform_HasAnEmptyList) {
  std::vector<Hob> hobs = Walk(platform_.FindConfigurationTable(EFI_HOB_LIST_GUID));
  ASSERT_EQ(2u, hobs.size());
  EXPECT_EQ(EFI_HOB_TYPE_HANDOFF, hobs[0].type);
  EXPECT_EQ(EFI_HOB_TYPE_END_OF_HOB_LIST, hobs[1].type);
}

}  // namespace
}  // namespace sim_test
