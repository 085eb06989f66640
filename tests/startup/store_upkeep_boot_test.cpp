// What a start-up does to the flash areas it finds, seen through the whole
// driver on the simulated machine: which flash operations it spends, what it
// keeps when a header field lies, and what it keeps when its own upkeep
// fails.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/failure_injection.h"
#include "sim/components/fvb_instance.h"
#include "tests/support/boot_bench.h"
#include "tests/support/store_builder.h"
#include "driver/store/store_condition.h"

namespace {

using boottest::BootBench;
using boottest::Bytes;
using boottest::Text;
using storetest::Record;
using storetest::RecordSpec;
using storetest::StoreHeaderSpec;
using storetest::TestGuid;

const EFI_GUID kGuid = TestGuid(77);

RecordSpec Sized(const std::u16string &Name, size_t Length, UINT8 State = 0x7F) {
  RecordSpec r = Record(Name, kGuid, "");
  r.Data.assign(Length - storetest::EncodedLength(r), static_cast<char>('a' + Name.size() % 26));
  r.State = State;
  return r;
}

// An area image: Header, then Records.
Bytes AreaImage(UINT64 Length, const StoreHeaderSpec &Header, const std::vector<RecordSpec> &Records) {
  Bytes image(Length, 0xFF);
  storetest::StoreBuilder builder(image.data(), image.size(), false);
  builder.Header(Header);
  for (const RecordSpec &r : Records) builder.Add(r);
  return image;
}

size_t EncodedBytes(const std::vector<RecordSpec> &Records) {
  size_t total = 0;
  for (const RecordSpec &r : Records) total += storetest::EncodedLength(r);
  return total;
}

// Erase operations of the last boot that touched [Base, Base + Length).
size_t ErasesOf(const BootBench &Bench, UINT64 Base, UINT64 Length) {
  size_t count = 0;
  for (const sim::FlashOperation &op : Bench.machine->Flash().Operations()) {
    if (op.Kind == sim::FlashOperationKind::Erase && op.Address < Base + Length && Base < op.Address + op.Length) {
      ++count;
    }
  }
  return count;
}

class UpkeepBootTest : public ::testing::Test {
 protected:
  void Put(UINT64 Base, const Bytes &Image) { bench.Flash().WriteRaw(Base, Image.data(), Image.size()); }
  Bytes Area(UINT64 Base) { return bench.Flash().Read(Base, bench.AreaLength()); }
  void ForgetHistory() {
    bench.Flash().ResetCounters();
    bench.Flash().ClearOperations();
  }
  void ExpectValues(const std::vector<RecordSpec> &Records) {
    for (const RecordSpec &r : Records) {
      EXPECT_EQ(std::optional<Bytes>(r.Data), bench.Get(r.Name, kGuid)) << std::string(r.Name.begin(), r.Name.end());
    }
  }
  BootBench bench;
};

}  // namespace

// ---- A header Size that disagrees with the records behind it.

TEST_F(UpkeepBootTest, HeaderSizeBelowTheRecords_EveryRecordIsServedAndNothingIsRewritten) {
  const std::vector<RecordSpec> records = {Sized(u"A", 300), Sized(u"B", 300), Sized(u"C", 300), Sized(u"D", 300)};
  for (const UINT32 size : {0x200u, 0u, 0x10u, 0x11u}) {
    SCOPED_TRACE(size);
    StoreHeaderSpec header;
    header.Size = size;
    Put(bench.MainBase(), AreaImage(bench.AreaLength(), header, records));
    bench.FormatArea(bench.BackupBase());
    const Bytes before = bench.Flash().Image();
    ForgetHistory();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(0u, bench.Flash().Counters().Operations) << "no reclaim or wipe on the word of Size";
    EXPECT_TRUE(before == bench.Flash().Image());
    ExpectValues(records);
    // Appends go on behind the last record, not behind Size.
    EXPECT_EQ(16 + EncodedBytes(records), gModule.State->NvLastOffset);
    ASSERT_EQ(EFI_SUCCESS, bench.Set(u"E", kGuid, boottest::NV_ATTRIBUTES, Text("after")));
    bench.PowerCycle();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    ExpectValues(records);
    EXPECT_EQ(Text("after"), bench.Get(u"E", kGuid));
    bench.PowerCycle();
  }
}

// ---- The version upgrade: only the 16 header bytes of MainStore change.

TEST_F(UpkeepBootTest, VersionZeroHeader_GetsVersionOneAndTheAreasSizeAndKeepsEveryByteBehindIt) {
  const std::vector<RecordSpec> records = {Sized(u"A", 400), Sized(u"Gone", 200, 0x7D), Sized(u"B", 500)};
  for (const UINT32 size : {0x8000u, 0x200u, 0u}) {
    SCOPED_TRACE(size);
    StoreHeaderSpec old;
    old.Version = 0;
    old.Size = size;
    const Bytes main = AreaImage(bench.AreaLength(), old, records);
    Put(bench.MainBase(), main);
    bench.FormatArea(bench.BackupBase());
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());

    StoreHeaderSpec upgraded;
    upgraded.Size = static_cast<UINT32>(bench.AreaLength());
    Bytes expected = main;
    const Bytes header = storetest::EncodeStoreHeader(upgraded, bench.AreaLength());
    std::copy(header.begin(), header.end(), expected.begin());
    EXPECT_TRUE(expected == Area(bench.MainBase())) << "MainStore: only its header may change";
    ExpectValues({records[0], records[2]});
    // The whole area is usable: MainStore takes records up to its end.
    EXPECT_EQ(16 + EncodedBytes(records), gModule.State->NvLastOffset);
    bench.PowerCycle();
  }
}

TEST_F(UpkeepBootTest, VersionZeroHeader_ADeletedResetTriggerStillWipesTheStoreAndIsNotified) {
  StoreHeaderSpec old;
  old.Version = 0;
  Put(bench.MainBase(), AreaImage(bench.AreaLength(), old,
                                  {Sized(u"A", 100), Record(u"ResetNVRam", RESET_TRIGGER_GUID, "").WithState(0x7C)}));
  bench.FormatArea(bench.BackupBase());
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_NE(nullptr, bench.machine->ResetHandler());
  EXPECT_EQ(1u, bench.machine->ResetHandler()->NotifyCount());
  EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"A", kGuid));
}

TEST_F(UpkeepBootTest, VersionZeroHeader_AllocationFailures_NeverCostTheRecords) {
  // Whichever allocation of the start-up fails, the records survive: at
  // worst the start-up fails or leaves the old header for the next one.
  const std::vector<RecordSpec> records = {Sized(u"A", 400), Sized(u"B", 500)};
  StoreHeaderSpec old;
  old.Version = 0;
  for (UINT64 nth = 1; nth <= 40; ++nth) {
    SCOPED_TRACE(nth);
    Put(bench.MainBase(), AreaImage(bench.AreaLength(), old, records));
    bench.FormatArea(bench.BackupBase());
    bench.Edit().BootInjections = {
        sim::Injection::Fail(sim::Service::AllocatePool).ForMemoryType(EfiBootServicesData).OnCall(nth)};
    bench.Boot();
    bench.PowerCycle();
    bench.Edit().BootInjections.clear();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    ExpectValues(records);
    bench.PowerCycle();
  }
}

// ---- A full store with nothing to compact is left alone.

TEST_F(UpkeepBootTest, FullStoreWithNothingToCompact_IsNotRewrittenAtEachBoot) {
  std::vector<RecordSpec> records;
  // Live records up to less than 2048 bytes before the area's end.
  size_t used = 16;
  for (int i = 0; bench.AreaLength() - used - 1000 > 2000; ++i) {
    records.push_back(Sized(u"V" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                std::u16string(1, static_cast<char16_t>(u'a' + i / 26)),
                            2000));
    used += 2000;
  }
  records.push_back(Sized(u"Last", bench.AreaLength() - used - 1000));
  Put(bench.MainBase(), AreaImage(bench.AreaLength(), {}, records));
  bench.FormatArea(bench.BackupBase());
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    const Bytes before = bench.Flash().Image();
    ForgetHistory();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(0u, bench.Flash().Counters().Erases);
    EXPECT_EQ(0u, bench.Flash().Counters().Programs);
    EXPECT_TRUE(before == bench.Flash().Image());
    bench.PowerCycle();
  }
}

TEST_F(UpkeepBootTest, FullStoreThatCompactionFreesAMaximumSizeRecordIn_IsReclaimed) {
  std::vector<RecordSpec> records;
  size_t used = 16;
  for (int i = 0; bench.AreaLength() - used - 1000 > 2000; ++i) {
    records.push_back(Sized(u"V" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                std::u16string(1, static_cast<char16_t>(u'a' + i / 26)),
                            2000, i < 2 ? 0x7D : 0x7F));
    used += 2000;
  }
  records.push_back(Sized(u"Last", bench.AreaLength() - used - 1000));
  Put(bench.MainBase(), AreaImage(bench.AreaLength(), {}, records));
  bench.FormatArea(bench.BackupBase());
  ForgetHistory();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(16 + EncodedBytes(records) - 2 * 2000, gModule.State->NvLastOffset);
}

// ---- The restore from BackupArea.

TEST_F(UpkeepBootTest, MainStoreNotHealthy_IsErasedOnceAndRebuiltFromBackupArea) {
  const std::vector<RecordSpec> records = {Sized(u"A", 300), Sized(u"B", 700)};
  Bytes damaged = AreaImage(bench.AreaLength(), {}, records);
  damaged[0] = 0x00;  // the signature
  Put(bench.MainBase(), damaged);
  const Bytes backup = AreaImage(bench.AreaLength(), {}, records);
  Put(bench.BackupBase(), backup);
  ForgetHistory();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  // MainStore erased once, not a format first and the rebuild's erase then:
  // the rebuild erases its header on its own and then the rest.
  const auto erases = bench.machine->FvbInstances()[0]->Calls(sim::FvbSlot::EraseCustomRange);
  ASSERT_EQ(2u, erases.size());
  EXPECT_EQ(gModule.State->MainStartLba, erases[0].Lba);
  EXPECT_EQ(gModule.State->MainStartOffset, erases[0].Offset);
  EXPECT_EQ(gModule.State->MainStartLba, erases[0].LastLba);
  EXPECT_EQ(gModule.State->MainStartOffset + 15, erases[0].LastOffset);
  EXPECT_EQ(gModule.State->MainEndLba, erases[1].LastLba);
  EXPECT_EQ(gModule.State->MainEndOffset, erases[1].LastOffset);
  EXPECT_EQ(0u, ErasesOf(bench, bench.BackupBase(), bench.AreaLength()));
  EXPECT_TRUE(backup == Area(bench.BackupBase()));
  EXPECT_TRUE(backup == Area(bench.MainBase()));
  ExpectValues(records);
}

TEST_F(UpkeepBootTest, RestoreFails_BackupAreaIsKeptAndTheNextStartUpRestores) {
  const std::vector<RecordSpec> records = {Sized(u"A", 300), Sized(u"B", 700)};
  const Bytes backup = AreaImage(bench.AreaLength(), {}, records);
  struct Case {
    const char *What;
    sim::FvbSlot Slot;
    UINT64 Nth;
  };
  const Case cases[] = {
      {"the erase of MainStore fails", sim::FvbSlot::EraseCustomRange, 1},
      {"the header write fails", sim::FvbSlot::Write, 1},
      {"a record write fails", sim::FvbSlot::Write, 2},
      {"the final flags write fails", sim::FvbSlot::Write, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    Bytes damaged = AreaImage(bench.AreaLength(), {}, records);
    damaged[0] = 0x00;
    Put(bench.MainBase(), damaged);
    Put(bench.BackupBase(), backup);
    bench.Edit().BeforeEntry = [&c](sim::Machine &m) {
      sim::FvbFault fault;
      fault.Nth = c.Nth;
      fault.Persistent = true;
      m.FvbInstances()[0]->InjectFault(c.Slot, fault);
    };
    const EFI_STATUS status = bench.Boot();
    EXPECT_TRUE(backup == Area(bench.BackupBase())) << "BackupArea holds the only complete copy";
    EXPECT_EQ(EFI_SUCCESS, status);
    if (status == EFI_SUCCESS) {
      // The services read the variables the next start-up will restore, from
      // BackupArea's copy, and refuse to write a non-volatile one.
      ExpectValues(records);
      EXPECT_TRUE(EFI_ERROR(bench.Set(u"New", kGuid, boottest::NV_ATTRIBUTES, Text("x"))));
      EXPECT_TRUE(EFI_ERROR(bench.Set(u"A", kGuid, boottest::NV_ATTRIBUTES, Text("changed"))));
      EXPECT_TRUE(EFI_ERROR(bench.Set(u"A", kGuid, boottest::NV_ATTRIBUTES | EFI_VARIABLE_APPEND_WRITE, Text("more"))));
      EXPECT_TRUE(EFI_ERROR(bench.Set(u"B", kGuid, 0, Bytes())));
      ExpectValues(records);
      EXPECT_EQ(EFI_SUCCESS, bench.Set(u"Ram", kGuid, boottest::VOLATILE_ATTRIBUTES, Text("volatile")));
      EXPECT_EQ(Text("volatile"), bench.Get(u"Ram", kGuid));
      EXPECT_TRUE(backup == Area(bench.BackupBase()));
      // The copy is the driver's own: a caller's output aimed into it is
      // refused, and the variables it serves stay as they were.
      ASSERT_NE(nullptr, BackupAreaCopy());
      const Bytes view(BackupAreaCopy(), BackupAreaCopy() + bench.AreaLength());
      std::u16string name = u"B";
      EFI_GUID guid = kGuid;
      UINTN size = 700;
      EXPECT_EQ(EFI_INVALID_PARAMETER, bench.machine->RuntimeServices()->GetVariable(name.data(), &guid, nullptr, &size,
                                                                                     BackupAreaCopy() + 16));
      EXPECT_TRUE(view == Bytes(BackupAreaCopy(), BackupAreaCopy() + bench.AreaLength()));
      ExpectValues(records);
      // The copy is runtime memory: the operating system reads the same.
      bench.ExitBootServices();
      ASSERT_EQ(EFI_SUCCESS, bench.machine->SetVirtualAddressMap());
      ExpectValues(records);
    }
    bench.PowerCycle();
    bench.Edit().BeforeEntry = nullptr;
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    ExpectValues(records);
    EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"New", kGuid));
    bench.PowerCycle();
  }
}

TEST_F(UpkeepBootTest, RestoreBufferCannotBeHad_BackupAreaIsKept) {
  const std::vector<RecordSpec> records = {Sized(u"A", 300), Sized(u"B", 700)};
  const Bytes backup = AreaImage(bench.AreaLength(), {}, records);
  for (UINT64 nth = 1; nth <= 40; ++nth) {
    SCOPED_TRACE(nth);
    Bytes damaged = AreaImage(bench.AreaLength(), {}, records);
    damaged[0] = 0x00;
    Put(bench.MainBase(), damaged);
    Put(bench.BackupBase(), backup);
    bench.Edit().BootInjections = {
        sim::Injection::Fail(sim::Service::AllocatePool).ForMemoryType(EfiBootServicesData).OnCall(nth)};
    bench.Boot();
    EXPECT_TRUE(backup == Area(bench.BackupBase()));
    bench.PowerCycle();
    bench.Edit().BootInjections.clear();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    ExpectValues(records);
    bench.PowerCycle();
  }
}

// ---- "ResetNVRam": the platform is told once per wipe, whatever the cuts.

TEST_F(UpkeepBootTest, ResetTrigger_PowerCutAnywhereInTheWipe_ThePlatformIsToldExactlyOnce) {
  const std::vector<RecordSpec> records = {Sized(u"A", 300), Record(u"ResetNVRam", RESET_TRIGGER_GUID, ""),
                                           Sized(u"B", 700)};
  for (const UINT64 torn : {UINT64{0}, UINT64{1}, UINT64{7}}) {
    bool finished = false;
    for (UINT64 n = 1; n < 100 && !finished; ++n) {
      SCOPED_TRACE("cut in operation " + std::to_string(n) + " after " + std::to_string(torn) + " bytes");
      Put(bench.MainBase(), AreaImage(bench.AreaLength(), {}, records));
      bench.FormatArea(bench.BackupBase());
      UINT64 told = 0;
      bench.Flash().ClearOperations();
      bench.Flash().ArmPowerCut(n, torn);
      bench.Boot();
      finished = !bench.Flash().PowerLost();
      // The simulation runs the driver on after the cut, but a machine
      // without power tells nobody anything: every flash operation of the
      // wipe comes before the notification, so a boot that lost its power
      // never got that far.
      if (finished && bench.machine->ResetHandler() != nullptr) told += bench.machine->ResetHandler()->NotifyCount();
      // A cut that struck once every byte of its operation was applied leaves
      // the flash exactly as no cut would: nothing after the operation can
      // tell whether the notification that follows it happened. The wipe makes
      // its last flash operation and tells the platform with nothing between.
      bool complete = false;
      for (const sim::FlashOperation &op : bench.Flash().Operations()) {
        if (op.PowerFailed) complete = op.Applied >= op.Length;
      }
      bench.Flash().DisarmPowerCut();
      bench.PowerCycle();
      // The boots after the cut finish the wipe; only one of them, if any,
      // tells the platform.
      for (int boot = 0; boot < 2; ++boot) {
        ASSERT_EQ(EFI_SUCCESS, bench.Boot());
        ASSERT_NE(nullptr, bench.machine->ResetHandler());
        told += bench.machine->ResetHandler()->NotifyCount();
        EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"A", kGuid));
        EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"B", kGuid));
        bench.PowerCycle();
      }
      if (!complete) EXPECT_EQ(1u, told);
    }
    EXPECT_TRUE(finished);
  }
}
