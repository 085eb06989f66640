// SetVariable on a store that is full: the reclaim that makes room, the new
// record committed by the rewrite itself, and the old copy of a variable that
// moves between the stores.
#include <gtest/gtest.h>

#include "tests/services/flash_operations.h"
#include "driver/store/record_walk.h"
#include "tests/services/update_fixture.h"
#include "driver/store/store_condition.h"

namespace updatetest {
namespace {

using storetest::TestGuid;

const Geometry kGeometries[] = {
    {"4k_blocks", 4096, 16, 0x1000, 0x3000, 0x2000, false},
    {"4k_blocks_mirror", 4096, 16, 0x1000, 0x3000, 0x2000, true},
    {"512b_blocks_unaligned_mirror", 512, 64, 0x448, 0x2448, 0x2000, true},
};

class ReclaimOnUpdateTest : public UpdateTest, public ::testing::WithParamInterface<Geometry> {
 protected:
  void SetUp() override { StartFlash(GetParam()); }

  // Every record of MainStore's log is live and complete: a compaction left
  // no stale state change behind.
  void ExpectMainStoreAllLive() {
    const UINT8 *store = NvAt(0);
    const UINT8 *end = store + geometry_.AreaLength;
    size_t records = 0;
    for (const UINT8 *r = store + 16; IsRecordWithin(r, end); r += RecordLength(r), ++records) {
      EXPECT_EQ(RecordState(r), RECORD_ADDED) << "record at offset " << (r - store);
    }
    // Where the driver's own walk of the area ends, as the next start-up's.
    EXPECT_EQ(static_cast<UINT64>(WalkEnd(AreaSpan(store, geometry_.AreaLength), store + 16) - store),
              state_->NvLastOffset);
    EXPECT_GT(records, 0u);
  }
  void ExpectAreaHeaderIdle(UINT64 Base) {
    EXPECT_EQ(ClassifyStoreHeader(AsBytes(Base)), HeaderHealthy);
    EXPECT_EQ(AsBytes(Base)[offsetof(StoreHeader, Flags)], STORE_FLAGS_IDLE);
  }
};

INSTANTIATE_TEST_SUITE_P(Geometries, ReclaimOnUpdateTest, ::testing::ValuesIn(kGeometries), GeometryName);

TEST_P(ReclaimOnUpdateTest, UpdateInFullMainStore_ReclaimCommitsNewRecordAndKeepsEveryLiveVariable) {
  const EFI_GUID guid = TestGuid(1);
  ASSERT_EQ(Set(u"Keep", guid, NV_ATTRIBUTES, Text("kept value")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, Text("old")), EFI_SUCCESS);
  FillMainStore(32 + 8 + 1500);
  const std::optional<Bytes> junk = Get(u"Junk", TestGuid(999));
  ASSERT_TRUE(junk.has_value());
  flash_->ClearOperations();

  const Bytes value = Filled(1500, 0x5C);
  ASSERT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, value), EFI_SUCCESS);

  EXPECT_GT(EraseCount(flash_->Operations()), 0u);
  EXPECT_EQ(Get(u"Var", guid), value);
  EXPECT_EQ(Get(u"Keep", guid), Text("kept value"));
  EXPECT_EQ(Get(u"Junk", TestGuid(999)), junk);
  EXPECT_EQ(ListCount(u"Var", guid), 1u);
  EXPECT_EQ(List().size(), 3u);
  // Keep, the live filler and the new record, packed from offset 16.
  EXPECT_EQ(state_->NvLastOffset, 16u + (32 + 10 + 10) + (32 + 10 + junk->size()) + (32 + 8 + 1500));
  ExpectMainStoreAllLive();
  ExpectAreaHeaderIdle(MainBase());
  ExpectAreaHeaderIdle(BackupBase());
  ExpectMirrorInLine();
  // The store takes further writes where the compaction left it.
  ASSERT_EQ(Set(u"After", guid, NV_ATTRIBUTES, Text("later")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"After", guid), Text("later"));
  ExpectMirrorInLine();
}

TEST_P(ReclaimOnUpdateTest, AddToFullMainStore_ReclaimMakesRoom) {
  const EFI_GUID guid = TestGuid(2);
  FillMainStore(32 + 8 + 1200);
  ASSERT_EQ(Set(u"New", guid, NV_ATTRIBUTES, Filled(1200, 0x42)), EFI_SUCCESS);
  EXPECT_EQ(Get(u"New", guid), Filled(1200, 0x42));
  ExpectMainStoreAllLive();
  ExpectMirrorInLine();
}

TEST_P(ReclaimOnUpdateTest, UpdateInFullVolatileStore_ReclaimInMemoryWithoutFlash) {
  const EFI_GUID guid = TestGuid(3);
  ASSERT_EQ(Set(u"Var", guid, VOLATILE_ATTRIBUTES, Text("old")), EFI_SUCCESS);
  FillVolatileStore(32 + 8 + 2000);
  const std::optional<Bytes> junk = Get(u"Junk", TestGuid(998));
  flash_->ClearOperations();

  ASSERT_EQ(Set(u"Var", guid, VOLATILE_ATTRIBUTES, Filled(2000, 0x77)), EFI_SUCCESS);

  EXPECT_TRUE(flash_->Operations().empty());
  EXPECT_EQ(Get(u"Var", guid), Filled(2000, 0x77));
  EXPECT_EQ(Get(u"Junk", TestGuid(998)), junk);
  EXPECT_EQ(ListCount(u"Var", guid), 1u);
  EXPECT_EQ(state_->VolatileLastOffset, 16u + (32 + 10 + junk->size()) + (32 + 8 + 2000));
  for (UINT64 i = state_->VolatileLastOffset; i < VOLATILE_STORE_SIZE; ++i) {
    ASSERT_EQ(*VolatileAt(i), 0xFF) << "offset " << i;
  }
}

TEST_P(ReclaimOnUpdateTest, RecordTooLargeEvenAfterReclaim_OutOfResourcesAndNothingLost) {
  const EFI_GUID guid = TestGuid(4);
  ASSERT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, Filled(100, 0x01)), EFI_SUCCESS);
  // Seven live variables of 1044 bytes each: nothing for a compaction to drop
  // but Var's own old copy.
  for (char16_t c = u'0'; c < u'7'; ++c) {
    ASSERT_EQ(Set(std::u16string(u"L") + c, guid, NV_ATTRIBUTES, Filled(1000, static_cast<UINT8>(c))), EFI_SUCCESS);
  }
  const Bytes backup = AreaBytes(BackupBase());
  flash_->ClearOperations();

  EXPECT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, Filled(900, 0x02)), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(EraseCount(flash_->Operations()), 0u);
  EXPECT_EQ(AreaBytes(BackupBase()), backup);
  EXPECT_EQ(Get(u"Var", guid), Filled(100, 0x01));
  for (char16_t c = u'0'; c < u'7'; ++c) {
    EXPECT_EQ(Get(std::u16string(u"L") + c, guid), Filled(1000, static_cast<UINT8>(c)));
  }
  EXPECT_FALSE(MainStoreWritesRefused());
  ExpectMirrorInLine();
}

// A variable moves into a store that has to be reclaimed for it. Its old copy
// lies in the other store, which the reclaim does not touch: it is retired
// there, or it would come back live at that store's next compaction.
TEST_P(ReclaimOnUpdateTest, MoveIntoFullMainStore_VolatileCopyRetiredAndNeverComesBack) {
  const EFI_GUID guid = TestGuid(5);
  ASSERT_EQ(Set(u"Mover", guid, VOLATILE_ATTRIBUTES, Text("ram")), EFI_SUCCESS);
  FillMainStore(32 + 12 + 1500);

  ASSERT_EQ(Set(u"Mover", guid, NV_ATTRIBUTES, Filled(1500, 0x0F)), EFI_SUCCESS);
  EXPECT_GT(EraseCount(flash_->Operations()), 0u);
  EXPECT_EQ(VolatileRecord(16).State, 0x7C);
  EXPECT_EQ(ListCount(u"Mover", guid), 1u);

  // Now compact the volatile store.
  FillVolatileStore(32 + 10 + 2000);
  ASSERT_EQ(Set(u"Junk", TestGuid(998), VOLATILE_ATTRIBUTES, Filled(2000, 0xEE)), EFI_SUCCESS);
  EXPECT_EQ(ListCount(u"Mover", guid), 1u);
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Mover", guid, &attributes), Filled(1500, 0x0F));
  EXPECT_EQ(attributes, NV_ATTRIBUTES);
}

TEST_P(ReclaimOnUpdateTest, MoveIntoFullVolatileStore_FlashCopyRetiredAndNeverComesBack) {
  const EFI_GUID guid = TestGuid(6);
  ASSERT_EQ(Set(u"Mover", guid, NV_ATTRIBUTES, Text("flash")), EFI_SUCCESS);
  FillVolatileStore(32 + 12 + 2000);

  ASSERT_EQ(Set(u"Mover", guid, VOLATILE_ATTRIBUTES, Filled(2000, 0x1E)), EFI_SUCCESS);
  EXPECT_EQ(NvRecord(16).State, 0x7C);
  EXPECT_EQ(ListCount(u"Mover", guid), 1u);
  ExpectMirrorInLine();

  // Now compact MainStore: the old flash value must not return.
  FillMainStore(32 + 10 + 1000);
  ASSERT_EQ(Set(u"Junk", TestGuid(999), NV_ATTRIBUTES, Filled(1000, 0xDD)), EFI_SUCCESS);
  ASSERT_GT(EraseCount(flash_->Operations()), 0u);
  EXPECT_EQ(ListCount(u"Mover", guid), 1u);
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Mover", guid, &attributes), Filled(2000, 0x1E));
  EXPECT_EQ(attributes, VOLATILE_ATTRIBUTES);
}

TEST_P(ReclaimOnUpdateTest, ZeroFillGuidMoveWithReclaim_OldCopyZeroFilled) {
  ASSERT_EQ(Set(u"Key", ZERO_FILL_GUID_B, VOLATILE_ATTRIBUTES, Text("ram-secret")), EFI_SUCCESS);
  FillMainStore(32 + 8 + 1500);
  ASSERT_EQ(Set(u"Key", ZERO_FILL_GUID_B, NV_ATTRIBUTES, Filled(1500, 0x3C)), EFI_SUCCESS);
  const storetest::ParsedRecord old = VolatileRecord(16);
  EXPECT_EQ(old.State, 0x7C);
  EXPECT_EQ(old.NameBytes, Bytes(8, 0));
  EXPECT_EQ(old.Data, Bytes(10, 0));
  EXPECT_EQ(Get(u"Key", ZERO_FILL_GUID_B), Filled(1500, 0x3C));
}

TEST_F(UpdateTest, VolatileRecordEndingAtTheStoreEnd_ReclaimsInsteadOfFailing) {
  // The store's last byte is never written, so a record that would end on it
  // does not fit: the store is compacted and the record then goes in.
  const EFI_GUID guid = TestGuid(7);
  ASSERT_EQ(Set(u"Var", guid, VOLATILE_ATTRIBUTES, Text("old")), EFI_SUCCESS);
  FillVolatileStore(32 + 8 + 2000 + 1);
  const UINT64 room = VOLATILE_STORE_SIZE - state_->VolatileLastOffset;  // the last byte included
  ASSERT_GE(room, 32u + 8 + 1);
  ASSERT_LE(room, 32u + 8 + 2000);
  const Bytes value = Filled(room - 32 - 8, 0x6D);  // would end exactly at the store's end

  ASSERT_EQ(Set(u"Var", guid, VOLATILE_ATTRIBUTES, value), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var", guid), value);
  EXPECT_LT(state_->VolatileLastOffset, VOLATILE_STORE_SIZE);
  EXPECT_EQ(*VolatileAt(VOLATILE_STORE_SIZE - 1), 0xFF);
}

}  // namespace
}  // namespace updatetest
