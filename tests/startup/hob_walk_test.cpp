// The HOB walk that finds the flash-map records: every HOB of the list is
// visited once, the walk always ends, and nothing is read beyond a HOB.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/base/mem.h"
#include "driver/startup/discovery.h"
#include "sim/firmware/hob_list.h"
#include "tests/support/store_builder.h"

namespace {

using List = std::vector<uint8_t>;

const UINT8 *At(const List &Hobs, size_t Offset) { return Hobs.data() + Offset; }
UINT16 TypeAt(const VOID *Hob) { return ReadUnaligned16(Hob); }
UINT16 LengthAt(const VOID *Hob) { return ReadUnaligned16(static_cast<const UINT8 *>(Hob) + 2); }

// Offsets of the HOBs of a list, the end HOB included.
std::vector<size_t> Offsets(const List &Hobs) {
  std::vector<size_t> offsets;
  size_t at = 0;
  for (;;) {
    offsets.push_back(at);
    if (TypeAt(Hobs.data() + at) == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    at += LengthAt(Hobs.data() + at);
  }
  return offsets;
}

// The walk bounded by nothing but the list's own end.
EFI_STATUS NextUnbounded(const VOID **Cursor, const UINT8 **Record, UINTN *RecordLength) {
  return NextFlashMapRecordBefore(Cursor, ~0ULL, Record, RecordLength);
}

sim::FlashMapRecord RecordAt(UINT8 Type, UINT64 Base) {
  sim::FlashMapRecord record;
  record.AreaType = Type;
  record.Entries = {{Base, 0x1000, 0}};
  return record;
}

}  // namespace

TEST(NextGuidHob, Null_IsNull) { EXPECT_EQ(nullptr, NextGuidHob(nullptr)); }

TEST(NextGuidHob, FindsTheFirstGuidHobAtOrAfterTheGivenOne) {
  const EFI_GUID other = storetest::TestGuid(1);
  const List hobs = sim::HobListBuilder()
                        .AddHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, std::vector<uint8_t>(40, 0))
                        .AddGuidHob(other, std::vector<uint8_t>(8, 1))
                        .AddHob(EFI_HOB_TYPE_CPU, std::vector<uint8_t>(8, 0))
                        .Bytes();
  const std::vector<size_t> at = Offsets(hobs);  // handoff, resource, GUID, CPU, end
  ASSERT_EQ(5u, at.size());
  EXPECT_EQ(At(hobs, at[2]), NextGuidHob(At(hobs, at[0])));
  EXPECT_EQ(At(hobs, at[2]), NextGuidHob(At(hobs, at[2]))) << "a GUID HOB is its own answer";
  // No GUID HOB before the end: the given HOB comes back.
  EXPECT_EQ(At(hobs, at[3]), NextGuidHob(At(hobs, at[3])));
  EXPECT_EQ(At(hobs, at[4]), NextGuidHob(At(hobs, at[4])));
}

TEST(NextGuidHob, HobTooShortToStepOver_EndsTheWalk) {
  const EFI_GUID other = storetest::TestGuid(2);
  List hobs = sim::HobListBuilder()
                  .AddHob(EFI_HOB_TYPE_CPU, std::vector<uint8_t>(8, 0))
                  .AddGuidHob(other, std::vector<uint8_t>(8, 1))
                  .Bytes();
  const std::vector<size_t> at = Offsets(hobs);  // handoff, CPU, GUID, end
  WriteUnaligned16(&hobs[at[1] + 2], 0);         // a length of 0 would never move on
  EXPECT_EQ(At(hobs, at[0]), NextGuidHob(At(hobs, at[0])));
  WriteUnaligned16(&hobs[at[1] + 2], 4);  // shorter than the generic header
  EXPECT_EQ(At(hobs, at[1]), NextGuidHob(At(hobs, at[1])));
}

TEST(NextFlashMapRecordBefore, VisitsEachFlashMapHobOnceAndEndsOnTheEndHob) {
  const EFI_GUID other = storetest::TestGuid(3);
  const List hobs = sim::HobListBuilder()
                        .AddGuidHob(other, std::vector<uint8_t>(80, 0xEE))
                        .AddFlashMapRecord(RecordAt(sim::kAreaTypeVariables, 0x1000))
                        .AddHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, std::vector<uint8_t>(40, 0))
                        .AddFlashMapRecord(RecordAt(sim::kAreaTypeBackup, 0x2000))
                        .Bytes();
  const std::vector<size_t> at = Offsets(hobs);  // handoff, other, map 1, resource, map 2, end
  ASSERT_EQ(6u, at.size());

  const VOID *cursor = hobs.data();
  const UINT8 *record = nullptr;
  UINTN length = 0;
  ASSERT_EQ(EFI_SUCCESS, NextUnbounded(&cursor, &record, &length));
  EXPECT_EQ(At(hobs, at[2]) + 24, record);
  EXPECT_EQ(static_cast<UINTN>(LengthAt(At(hobs, at[2])) - 24), length);
  EXPECT_EQ(At(hobs, at[3]), cursor) << "the cursor lies just past the record's HOB";
  EXPECT_EQ(sim::kAreaTypeVariables, record[FLASH_MAP_AREA_TYPE_OFFSET]);

  ASSERT_EQ(EFI_SUCCESS, NextUnbounded(&cursor, &record, nullptr));
  EXPECT_EQ(At(hobs, at[4]) + 24, record);
  EXPECT_EQ(sim::kAreaTypeBackup, record[FLASH_MAP_AREA_TYPE_OFFSET]);

  EXPECT_EQ(EFI_NOT_FOUND, NextUnbounded(&cursor, &record, nullptr));
  EXPECT_EQ(At(hobs, at[5]), cursor);
  EXPECT_EQ(EFI_HOB_TYPE_END_OF_HOB_LIST, TypeAt(cursor));
  EXPECT_EQ(EFI_NOT_FOUND, NextUnbounded(&cursor, &record, nullptr));
  EXPECT_EQ(At(hobs, at[5]), cursor) << "the cursor stays on the end HOB";
}

TEST(NextFlashMapRecordBefore, GuidHobShorterThanItsName_IsPassedOver) {
  // A GUID-extension HOB of 16 bytes holds only the first half of a name. Its
  // first half is the flash-map GUID's, and the HOB behind it is made so that
  // its 8-byte header reads as the GUID's second half: taking the short HOB's
  // name from beyond its end would find a flash-map record that is not there.
  const UINT8 *guid = reinterpret_cast<const UINT8 *>(&FLASH_MAP_HOB_GUID);
  List hobs(8 + 16);
  WriteUnaligned16(&hobs[0], EFI_HOB_TYPE_CPU);
  WriteUnaligned16(&hobs[2], 8);
  WriteUnaligned16(&hobs[8], EFI_HOB_TYPE_GUID_EXTENSION);
  WriteUnaligned16(&hobs[10], 16);
  std::memcpy(&hobs[16], guid, 8);
  const size_t follower = hobs.size();
  hobs.resize(follower + ReadUnaligned16(guid + 10), 0);
  std::memcpy(&hobs[follower], guid + 8, 8);  // HobType, HobLength, Reserved
  ASSERT_NE(EFI_HOB_TYPE_GUID_EXTENSION, ReadUnaligned16(&hobs[follower]));
  ASSERT_NE(EFI_HOB_TYPE_END_OF_HOB_LIST, ReadUnaligned16(&hobs[follower]));
  const List tail = sim::HobListBuilder().AddFlashMapRecord(RecordAt(sim::kAreaTypeVariables, 0x3000)).Bytes();
  const size_t handoffLength = LengthAt(tail.data());
  const size_t mapAt = hobs.size();
  hobs.insert(hobs.end(), tail.begin() + handoffLength, tail.end());

  const VOID *cursor = hobs.data();
  const UINT8 *record = nullptr;
  ASSERT_EQ(EFI_SUCCESS, NextUnbounded(&cursor, &record, nullptr));
  EXPECT_EQ(At(hobs, mapAt) + 24, record);
  EXPECT_EQ(EFI_NOT_FOUND, NextUnbounded(&cursor, &record, nullptr));
}

TEST(NextFlashMapRecordBefore, MalformedHob_EndsTheWalk) {
  List hobs = sim::HobListBuilder()
                  .AddHob(EFI_HOB_TYPE_CPU, std::vector<uint8_t>(8, 0))
                  .AddFlashMapRecord(RecordAt(sim::kAreaTypeVariables, 0x3000))
                  .Bytes();
  const std::vector<size_t> at = Offsets(hobs);  // handoff, CPU, map, end
  WriteUnaligned16(&hobs[at[1] + 2], 0);
  const VOID *cursor = hobs.data();
  const UINT8 *record = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, NextUnbounded(&cursor, &record, nullptr));
  EXPECT_EQ(At(hobs, at[1]), cursor);
}

TEST(NextFlashMapRecordBefore, BadArguments) {
  const UINT8 *record = nullptr;
  const VOID *cursor = nullptr;
  EXPECT_EQ(EFI_INVALID_PARAMETER, NextUnbounded(nullptr, &record, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, NextUnbounded(&cursor, nullptr, nullptr));
  EXPECT_EQ(EFI_NOT_FOUND, NextUnbounded(&cursor, &record, nullptr));
}
