// The start-up scrub of BackupArea: the copies a reclaim left there of the
// zero-fill variables, superseded or deleted after ExitBootServices (when
// BackupArea cannot be reached), are retired and zero-filled at the next
// start-up, once MainStore is complete; never while MainStore still needs
// BackupArea to be rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/platform/protocols.h"
#include "tests/support/boot_bench.h"
#include "tests/support/store_builder.h"

namespace {

using boottest::BootBench;
using boottest::Bytes;
using boottest::NV_ATTRIBUTES;
using storetest::Record;
using storetest::RecordSpec;
using storetest::TestGuid;

const EFI_GUID kPlain = TestGuid(61);

Bytes Pattern(size_t Size, UINT8 Seed) {
  Bytes data(Size);
  for (size_t i = 0; i < Size; ++i) data[i] = static_cast<UINT8>(Seed + i * 13);
  return data;
}

bool Holds(const Bytes &Area, const Bytes &Needle) {
  return std::search(Area.begin(), Area.end(), Needle.begin(), Needle.end()) != Area.end();
}

// MainStore and BackupArea as a finished reclaim leaves them: the same
// compacted records in both, MainStore healthy and complete. MainFlags lets
// a case leave MainStore marked unfinished.
struct Scrub {
  BootBench Bench;
  const Bytes OldA = Pattern(48, 0x31);
  const Bytes OldB = Pattern(40, 0x57);
  const Bytes Plain = Pattern(64, 0x75);
  const Bytes Kept = Pattern(36, 0x19);

  std::vector<RecordSpec> Records() const {
    return {Record(u"SecretA", ZERO_FILL_GUID_A).WithData(OldA), Record(u"SecretB", ZERO_FILL_GUID_B).WithData(OldB),
            Record(u"Plain", kPlain).WithData(Plain), Record(u"SecretKept", ZERO_FILL_GUID_A).WithData(Kept)};
  }
  void WriteArea(UINT64 Base, UINT8 Flags) {
    Bytes image(Bench.AreaLength());
    storetest::StoreBuilder builder(image.data(), image.size());
    storetest::StoreHeaderSpec header;
    header.Flags = Flags;
    builder.Header(header);
    for (const RecordSpec &r : Records()) builder.Add(r);
    Bench.Flash().WriteRaw(Base, image.data(), image.size());
  }
  Bytes Backup() { return Bench.Flash().Read(Bench.BackupBase(), Bench.AreaLength()); }

  // Boot, then at runtime a new SecretA and SecretB deleted; then a reboot.
  void ChangeAtRuntimeAndReboot(const Bytes &NewA) {
    ASSERT_EQ(EFI_SUCCESS, Bench.Boot());
    Bench.ExitBootServices();
    ASSERT_EQ(EFI_SUCCESS, Bench.Set(u"SecretA", ZERO_FILL_GUID_A, NV_ATTRIBUTES, NewA));
    ASSERT_EQ(EFI_SUCCESS, Bench.Delete(u"SecretB", ZERO_FILL_GUID_B));
    // The runtime writes cannot reach BackupArea: the old secrets are there.
    ASSERT_TRUE(Holds(Backup(), OldA));
    ASSERT_TRUE(Holds(Backup(), OldB));
    Bench.PowerCycle();
    ASSERT_EQ(EFI_SUCCESS, Bench.Boot());
  }
};

TEST(BackupScrub, ZeroFillVariablesChangedAtRuntime_OldCopiesGoneFromBackupAfterReboot) {
  Scrub s;
  s.WriteArea(s.Bench.MainBase(), 0xFE);
  s.WriteArea(s.Bench.BackupBase(), 0xFE);
  const Bytes newA = Pattern(52, 0xC2);
  s.ChangeAtRuntimeAndReboot(newA);

  const Bytes backup = s.Backup();
  EXPECT_FALSE(Holds(backup, s.OldA)) << "SecretA's old value survives in BackupArea";
  EXPECT_FALSE(Holds(backup, s.OldB)) << "deleted SecretB survives in BackupArea";
  // What still is the current value stays as the reclaim left it: the copy
  // of a variable that is not zero-filled, and an unchanged secret.
  EXPECT_TRUE(Holds(backup, s.Plain));
  EXPECT_TRUE(Holds(backup, s.Kept));
  EXPECT_EQ(newA, s.Bench.Get(u"SecretA", ZERO_FILL_GUID_A));
  EXPECT_EQ(std::nullopt, s.Bench.Get(u"SecretB", ZERO_FILL_GUID_B));
  EXPECT_EQ(s.Plain, s.Bench.Get(u"Plain", kPlain));
  EXPECT_EQ(s.Kept, s.Bench.Get(u"SecretKept", ZERO_FILL_GUID_A));

  // The scrub's records are dead: another boot finds nothing more to do and
  // every value as it was.
  s.Bench.PowerCycle();
  s.Bench.Flash().ResetCounters();
  ASSERT_EQ(EFI_SUCCESS, s.Bench.Boot());
  EXPECT_EQ(0u, s.Bench.Flash().Counters().Operations);
  EXPECT_EQ(newA, s.Bench.Get(u"SecretA", ZERO_FILL_GUID_A));
}

// MainStore marked unfinished is rebuilt from BackupArea: its copies are then
// the values, and the scrub must not touch them first.
TEST(BackupScrub, MainStoreUnfinished_BackupRestoredNotScrubbed) {
  Scrub s;
  s.WriteArea(s.Bench.MainBase(), 0xFF);
  s.WriteArea(s.Bench.BackupBase(), 0xFE);
  ASSERT_EQ(EFI_SUCCESS, s.Bench.Boot());
  EXPECT_EQ(s.OldA, s.Bench.Get(u"SecretA", ZERO_FILL_GUID_A));
  EXPECT_EQ(s.OldB, s.Bench.Get(u"SecretB", ZERO_FILL_GUID_B));
  EXPECT_TRUE(Holds(s.Backup(), s.OldA));
}

}  // namespace
