// SetVariable against a booted machine, through the runtime services table:
// writes after InvalidateStore, the same data under other attributes, the
// append mode and the attribute bits this driver does not provide, and a
// runtime write over a hidden boot-only variable.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "driver/store/store_format.h"
#include "tests/support/boot_bench.h"

namespace {

using boottest::BootBench;
using boottest::Bytes;
using boottest::NV_ATTRIBUTES;
using boottest::Text;
using boottest::VOLATILE_ATTRIBUTES;

// Drives SetVariable on a simulated machine that is booted, taken past ExitBootServices and
// power-cycled, so that results are judged by what a later boot still finds. Each test owns a
// BootBench, boots it, writes through the runtime services and then reads back values, attributes,
// the variable list or raw flash. Where a request must change nothing, the MainStore image is
// taken just before it and compared afterwards. Some tests place records or flag bytes straight
// into flash, which has to happen while the machine is not booted, so that the next start-up meets
// them. Later helpers fill MainStore to an exact size or push a copy into BackupArea.
constexpr EFI_GUID kVendor = {0x1B7C44E0, 0x5D2A, 0x4F61, {0x9C, 0x03, 0x7E, 0x21, 0xB8, 0x4A, 0x66, 0x0D}};
// Non-volatile but without runtime access: a variable with these attributes is hidden once boot
// services end.
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;

// Reads the variable for its attributes alone. A failed read is reported as a test failure but
// does not stop the test; the caller then compares whatever was left in the result.
UINT32 AttributesOf(BootBench &Bench, const std::u16string &Name) {
  UINT32 attributes = 0;
  EFI_STATUS status = EFI_SUCCESS;
  Bench.Get(Name, kVendor, &status, &attributes);
  EXPECT_EQ(EFI_SUCCESS, status);
  return attributes;
}

// The free space as the driver itself reports it. FillMainStoreUntil steers by this figure; the
// other two results are there because the call has to be given somewhere to put them.
UINT64 NvRemaining(BootBench &Bench) {
  UINT64 maximum = 0, remaining = 0, largest = 0;
  EXPECT_EQ(EFI_SUCCESS,
            Bench.machine->RuntimeServices()->QueryVariableInfo(NV_ATTRIBUTES, &maximum, &remaining, &largest));
  return remaining;
}

// ---- Writes after InvalidateStore.

TEST(SetVariableAfterInvalidateStore, NonVolatileWrite_WriteProtectedAndNothingChanges) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Old", kVendor, NV_ATTRIBUTES, Text("before")));
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Ram", kVendor, VOLATILE_ATTRIBUTES, Text("volatile")));
  ASSERT_EQ(EFI_SUCCESS, bench.machine->CallInvalidateStore());
  // Taken after the call, so that whatever InvalidateStore itself does to the flash is not
  // mistaken for the effect of a later write.
  const Bytes main = bench.Main();

  // A new name and an existing one are both tried, as adding and updating must be refused alike.
  EXPECT_EQ(EFI_WRITE_PROTECTED, bench.Set(u"New", kVendor, NV_ATTRIBUTES, Text("lost")));
  EXPECT_EQ(EFI_WRITE_PROTECTED, bench.Set(u"Old", kVendor, NV_ATTRIBUTES, Text("again")));
  // A volatile variable may not move into the store either; it stays.
  EXPECT_EQ(EFI_WRITE_PROTECTED, bench.Set(u"Ram", kVendor, NV_ATTRIBUTES, Text("volatile")));
  EXPECT_EQ(Text("volatile"), bench.Get(u"Ram", kVendor).value_or(Bytes{}));
  EXPECT_EQ(main, bench.Main());
  // The reported space agrees with the refusals: a caller that asks first is told there is no
  // room.
  EXPECT_EQ(0u, NvRemaining(bench));

  // The volatile store still takes writes.
  EXPECT_EQ(EFI_SUCCESS, bench.Set(u"Ram", kVendor, VOLATILE_ATTRIBUTES, Text("changed")));
  EXPECT_EQ(Text("changed"), bench.Get(u"Ram", kVendor).value_or(Bytes{}));

  // What the caller was told holds after the reboot: nothing was stored.
  bench.PowerCycle();
  // This boot starts with an empty store that works again. Old is gone although it was written
  // before the call, and the last write below succeeds.
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"New", kVendor));
  EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Old", kVendor));
  EXPECT_EQ(EFI_SUCCESS, bench.Set(u"New", kVendor, NV_ATTRIBUTES, Text("kept")));
}

// The same refusal once boot services have ended, with InvalidateStore itself called at runtime.
TEST(SetVariableAfterInvalidateStore, AtRuntime_WriteProtected) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  bench.ExitBootServices();
  ASSERT_EQ(EFI_SUCCESS, bench.machine->CallInvalidateStore());
  const Bytes main = bench.Main();
  EXPECT_EQ(EFI_WRITE_PROTECTED, bench.Set(u"Late", kVendor, NV_ATTRIBUTES, Text("lost")));
  EXPECT_EQ(main, bench.Main());
}

// ---- The same data with other attributes is an update.

TEST(SetVariableAttributesChange, SameDataFromVolatileToNonVolatile_SurvivesTheReboot) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Mode", kVendor, VOLATILE_ATTRIBUTES, Text("same")));
  // Equal data alone must not count as "nothing to do". If the comparison left out the attributes,
  // this call would succeed while the value stayed in memory.
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Mode", kVendor, NV_ATTRIBUTES, Text("same")));
  EXPECT_EQ(NV_ATTRIBUTES, AttributesOf(bench, u"Mode"));
  // One entry means the volatile copy was retired and not left beside the new one.
  EXPECT_EQ(1u, bench.List().size());
  // A volatile copy would not live through this, so the reads below prove that the value is in
  // flash.
  bench.PowerCycle();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(Text("same"), bench.Get(u"Mode", kVendor).value_or(Bytes{}));
  EXPECT_EQ(NV_ATTRIBUTES, AttributesOf(bench, u"Mode"));
}

TEST(SetVariableAttributesChange, SameDataWithoutRuntimeAccess_HiddenAtRuntime) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Secret", kVendor, NV_ATTRIBUTES, Text("same")));
  // Both copies belong in MainStore here; what changes is just the runtime access bit, and the new
  // record has to carry it.
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Secret", kVendor, NV_BS, Text("same")));
  EXPECT_EQ(NV_BS, AttributesOf(bench, u"Secret"));
  bench.ExitBootServices();
  EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Secret", kVendor));
  // Enumeration is checked apart from the read, since a hidden variable must not give away its
  // name either.
  EXPECT_FALSE(bench.Listed(u"Secret", kVendor));
}

TEST(SetVariableAttributesChange, SameDataAndAttributes_WritesNothing) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Same", kVendor, NV_ATTRIBUTES, Text("value")));
  const Bytes main = bench.Main();
  // The operation count catches what the image cannot: a write that puts the same bytes back.
  const size_t operations = bench.Flash().Operations().size();
  EXPECT_EQ(EFI_SUCCESS, bench.Set(u"Same", kVendor, NV_ATTRIBUTES, Text("value")));
  EXPECT_EQ(operations, bench.Flash().Operations().size());
  EXPECT_EQ(main, bench.Main());
}

// ---- EFI_VARIABLE_APPEND_WRITE.

struct AppendCase {
  // Used as the suffix of the test name, hence letters only.
  const char *Name;
  UINT32 Attributes;  // of the existing variable and of the append
};

void PrintTo(const AppendCase &Case, std::ostream *Out) { *Out << Case.Name; }

class AppendWrite : public ::testing::TestWithParam<AppendCase> {};

// The append bit describes the request and not the variable, so the attributes read back must lack
// it. The second append starts from the result of the first: 01 02, then 03, then 04 05 gives five
// bytes in a single listed variable.
TEST_P(AppendWrite, Append_ExistingDataThenTheCallersAndNoAppendBitStored) {
  const UINT32 attributes = GetParam().Attributes;
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"db", kVendor, attributes, Bytes{0x01, 0x02}));
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"db", kVendor, attributes | APPEND, Bytes{0x03}));
  EXPECT_EQ((Bytes{0x01, 0x02, 0x03}), bench.Get(u"db", kVendor).value_or(Bytes{}));
  EXPECT_EQ(attributes, AttributesOf(bench, u"db"));
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"db", kVendor, attributes | APPEND, Bytes{0x04, 0x05}));
  EXPECT_EQ((Bytes{0x01, 0x02, 0x03, 0x04, 0x05}), bench.Get(u"db", kVendor).value_or(Bytes{}));
  EXPECT_EQ(1u, bench.List().size());
}

// With nothing to append to, the caller's data becomes the whole value, and the append bit is
// again left out of what is stored.
TEST_P(AppendWrite, AppendToMissingVariable_CreatesIt) {
  const UINT32 attributes = GetParam().Attributes;
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"dbx", kVendor, attributes | APPEND, Bytes{0xAA, 0xBB}));
  EXPECT_EQ((Bytes{0xAA, 0xBB}), bench.Get(u"dbx", kVendor).value_or(Bytes{}));
  EXPECT_EQ(attributes, AttributesOf(bench, u"dbx"));
}

TEST_P(AppendWrite, EmptyAppend_SucceedsAndChangesNothing) {
  const UINT32 attributes = GetParam().Attributes;
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"db", kVendor, attributes, Bytes{0x01}));
  const Bytes main = bench.Main();
  // Without the append bit an empty write deletes the variable. With it, the request has nothing
  // to add and must leave the value alone.
  EXPECT_EQ(EFI_SUCCESS, bench.Set(u"db", kVendor, attributes | APPEND, Bytes{}));
  EXPECT_EQ((Bytes{0x01}), bench.Get(u"db", kVendor).value_or(Bytes{}));
  // This speaks for the non-volatile case; for the volatile one the value read back above carries
  // the proof.
  EXPECT_EQ(main, bench.Main());
  // Not a delete of a missing one either: nothing appears.
  EXPECT_EQ(EFI_SUCCESS, bench.Set(u"none", kVendor, attributes | APPEND, Bytes{}));
  EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"none", kVendor));
}

// The limit applies to the joined value and not to the caller's part. The most is 2048 - 32 - 6 =
// 2010 bytes; with 2000 stored, appending 11 would make 2011 and is refused, while appending 10
// lands exactly on 2010.
TEST_P(AppendWrite, AppendBeyondTheLargestVariable_RefusedAndTheValueStays) {
  const UINT32 attributes = GetParam().Attributes;
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  // Name "db" is 6 bytes: 2048 - 32 - 6 bytes of data at most.
  const size_t most = MAX_RECORD_SIZE - RECORD_HEADER_SIZE - 6;
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"db", kVendor, attributes, Bytes(most - 10, 0x11)));
  EXPECT_EQ(EFI_INVALID_PARAMETER, bench.Set(u"db", kVendor, attributes | APPEND, Bytes(11, 0x22)));
  // The old value must still be whole after the refusal, as the append that follows builds on it.
  EXPECT_EQ(Bytes(most - 10, 0x11), bench.Get(u"db", kVendor).value_or(Bytes{}));
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"db", kVendor, attributes | APPEND, Bytes(10, 0x22)));
  EXPECT_EQ(most, bench.Get(u"db", kVendor).value_or(Bytes{}).size());
}

TEST_P(AppendWrite, AppendedValue_SurvivesAReclaim) {
  const UINT32 attributes = GetParam().Attributes;
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"db", kVendor, attributes, Bytes{0x01}));
  // Enough appends to run through the store more than once.
  Bytes expected{0x01};
  for (int i = 0; i < 120; ++i) {
    const Bytes more(12, static_cast<UINT8>(i));
    if (expected.size() + more.size() > 1500) {
      ASSERT_EQ(EFI_SUCCESS, bench.Set(u"db", kVendor, attributes, Bytes{0x01}));
      expected = Bytes{0x01};
    }
    ASSERT_EQ(EFI_SUCCESS, bench.Set(u"db", kVendor, attributes | APPEND, more)) << i;
    expected.insert(expected.end(), more.begin(), more.end());
    // Each Churn record takes 32 + 12 + 900 = 944 bytes, so a round uses up 2832 bytes and leaves
    // mostly stale records for a reclaim to drop. The fill byte changes with every write, because
    // repeating the same data and attributes would write nothing.
    for (int j = 0; j < 3; ++j) ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Churn", kVendor, attributes, Bytes(900, j)));
  }
  // One wrong byte from any round would show here, since each append used its own round number as
  // filler and the model in expected grew in step.
  EXPECT_EQ(expected, bench.Get(u"db", kVendor).value_or(Bytes{}));
}

const AppendCase kAppendCases[] = {
    {"NonVolatile", NV_ATTRIBUTES},
    {"Volatile", VOLATILE_ATTRIBUTES},
};
INSTANTIATE_TEST_SUITE_P(Stores, AppendWrite, ::testing::ValuesIn(kAppendCases),
                         [](const ::testing::TestParamInfo<AppendCase> &Info) { return std::string(Info.param.Name); });

TEST(AppendWriteAtRuntime, Append_AppendsToTheRuntimeVariable) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"db", kVendor, NV_ATTRIBUTES, Bytes{0x01, 0x02}));
  // The existing value was stored before this point, so the append has to read it and write the
  // joined record with boot services gone.
  bench.ExitBootServices();
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"db", kVendor, NV_ATTRIBUTES | APPEND, Bytes{0x03}));
  EXPECT_EQ((Bytes{0x01, 0x02, 0x03}), bench.Get(u"db", kVendor).value_or(Bytes{}));
  // Shows that the joined value reached flash and was not just held in memory.
  bench.PowerCycle();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ((Bytes{0x01, 0x02, 0x03}), bench.Get(u"db", kVendor).value_or(Bytes{}));
  EXPECT_EQ(NV_ATTRIBUTES, AttributesOf(bench, u"db"));
}

// ---- Attribute bits.

TEST(SetVariableAttributeBits, UnprovidedAndUnknownBits_RefusedAndNothingChanges) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Var", kVendor, NV_ATTRIBUTES, Text("kept")));
  const Bytes main = bench.Main();
  // The three statuses keep the reasons apart: a scheme the driver does not offer is unsupported,
  // a signed write that fails its check is a security violation, and an undefined bit or a
  // contradictory mix is an invalid parameter. The append bit by itself falls in the last group.
  struct Case {
    UINT32 Attributes;
    EFI_STATUS Expected;
  } cases[] = {
      {NV_ATTRIBUTES | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
      // A time-based write whose data is no descriptor.
      {NV_ATTRIBUTES | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, EFI_SECURITY_VIOLATION},
      {NV_ATTRIBUTES | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | APPEND, EFI_SECURITY_VIOLATION},
      // Both schemes at once.
      {NV_ATTRIBUTES | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
       EFI_INVALID_PARAMETER},
      {NV_ATTRIBUTES | 0x80u, EFI_INVALID_PARAMETER},
      {NV_ATTRIBUTES | 0x100u, EFI_INVALID_PARAMETER},
      {NV_ATTRIBUTES | 0x80000000u, EFI_INVALID_PARAMETER},
      {APPEND, EFI_INVALID_PARAMETER},
  };
  // Each set of attributes is tried on a variable that exists and on one that does not, so neither
  // an update nor a create lets it through.
  for (const Case &c : cases) {
    EXPECT_EQ(c.Expected, bench.Set(u"Var", kVendor, c.Attributes, Text("other"))) << std::hex << c.Attributes;
    EXPECT_EQ(c.Expected, bench.Set(u"New", kVendor, c.Attributes, Text("other"))) << std::hex << c.Attributes;
  }
  EXPECT_EQ(main, bench.Main());
  EXPECT_EQ(Text("kept"), bench.Get(u"Var", kVendor).value_or(Bytes{}));
  EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"New", kVendor));
  // A hardware error record is a kind this driver stores as it is.
  EXPECT_EQ(EFI_SUCCESS,
            bench.Set(u"HwErrRec0000", kVendor, NV_ATTRIBUTES | EFI_VARIABLE_HARDWARE_ERROR_RECORD, Text("error")));
}

TEST(SetVariableAttributeBits, RecordsInFlashWithSuchBits_ReadAsTheyAreAndDeletable) {
  BootBench bench;
  const UINT32 stored = NV_ATTRIBUTES | 0x80u;
  storetest::RecordSpec record;
  record.Name = u"PK";
  record.VendorGuid = kVendor;
  record.Attributes = stored;
  record.Data = Text("platform key");
  // Put into flash before the boot because SetVariable would refuse bit 0x80, as the test above
  // shows. Reading must not apply that rule: the record is served with its attributes unchanged.
  bench.PutMainRecords({record});
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(Text("platform key"), bench.Get(u"PK", kVendor).value_or(Bytes{}));
  EXPECT_EQ(stored, AttributesOf(bench, u"PK"));
  // A delete stores nothing, so such bits never refuse one.
  EXPECT_EQ(EFI_SUCCESS, bench.Set(u"PK", kVendor, stored, Bytes{}));
  EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"PK", kVendor));
}

// A record with the time-based authenticated bit holds its 48-byte header
// (TimeStamp, signer digest) in front of the value: the value alone is read,
// and only a signed write changes it. One too short for the header names no
// variable at all.
TEST(SetVariableAttributeBits, AuthenticatedRecordsInFlash_ValueBehindTheHeaderAndNoUnsignedDelete) {
  BootBench bench;
  const UINT32 stored = NV_ATTRIBUTES | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  storetest::RecordSpec whole;
  whole.Name = u"Owned";
  whole.VendorGuid = kVendor;
  whole.Attributes = stored;
  // Filler for the 48 header bytes. The value goes behind them, and a read must return it without
  // any of the 0x5A bytes.
  whole.Data = Bytes(48, 0x5A);
  const Bytes value = Text("private value");
  whole.Data.insert(whole.Data.end(), value.begin(), value.end());
  storetest::RecordSpec damaged = whole;
  damaged.Name = u"Short";
  // One byte short of the header, so there is no point at which a value could begin.
  damaged.Data = Bytes(47, 0x5A);
  bench.PutMainRecords({whole, damaged});
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(value, bench.Get(u"Owned", kVendor).value_or(Bytes{}));
  EXPECT_EQ(stored, AttributesOf(bench, u"Owned"));
  // Neither request carries the authenticated bit itself. The refusal comes from the attributes of
  // the stored record, so leaving the bit out does not get a caller past it.
  EXPECT_EQ(EFI_SECURITY_VIOLATION, bench.Set(u"Owned", kVendor, 0, Bytes{}));
  EXPECT_EQ(EFI_SECURITY_VIOLATION, bench.Set(u"Owned", kVendor, NV_ATTRIBUTES, Text("other")));
  EXPECT_EQ(value, bench.Get(u"Owned", kVendor).value_or(Bytes{}));
  EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Short", kVendor));
  // The short record must be missing from the enumeration as well as from the direct read.
  const auto listed = bench.List();
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(u"Owned", listed[0].first);
}

// ---- A runtime write over a hidden boot-only variable.

TEST(SetVariableOverHiddenCopy, HiddenVolatileCopy_RuntimeWriteGoesAheadAndWins) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  // Without the non-volatile bit this copy lives in memory and will not outlast a reset, so it
  // need not stand in the way of a runtime write.
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Status", kVendor, BS, Text("boot")));
  bench.ExitBootServices();
  EXPECT_EQ(EFI_SUCCESS, bench.Set(u"Status", kVendor, NV_ATTRIBUTES, Text("os")));
  EXPECT_EQ(Text("os"), bench.Get(u"Status", kVendor).value_or(Bytes{}));
  // The new record must also be listed at runtime and not be masked by the hidden copy of the same
  // name.
  EXPECT_TRUE(bench.Listed(u"Status", kVendor));
  bench.PowerCycle();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(Text("os"), bench.Get(u"Status", kVendor).value_or(Bytes{}));
}

// The counterpart to the test above: the hidden copy lies in MainStore and would still be there at
// the next boot. The runtime write is refused, and the reboot shows the boot-time value unharmed.
TEST(SetVariableOverHiddenCopy, HiddenNonVolatileCopy_StillRefused) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Status", kVendor, NV_BS, Text("boot")));
  bench.ExitBootServices();
  EXPECT_EQ(EFI_INVALID_PARAMETER, bench.Set(u"Status", kVendor, NV_ATTRIBUTES, Text("os")));
  bench.PowerCycle();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(Text("boot"), bench.Get(u"Status", kVendor).value_or(Bytes{}));
}

// ---- A MainStore that ends with its volume: records may end on its last byte.

sim::MachineDescription MainStoreAtTheVolumeEnd() {
  sim::MachineDescription description = boottest::Description();
  // Offset 0x30048 plus length 0xFFB8 is 0x40000, which puts the end of the variable region on the
  // end of the flash. The test checks this against the real flash size before it relies on it.
  description.VariableBase = FLASH_WINDOW_BASE + 0x30048;
  description.VariableLength = 0xFFB8;
  return description;
}

// Fills MainStore with new variables until exactly Left bytes remain.
void FillMainStoreUntil(BootBench &Bench, UINT64 Left) {
  for (int i = 0;; ++i) {
    const UINT64 remaining = NvRemaining(Bench);
    ASSERT_GE(remaining, Left);
    // Stops on an exact match, which is why the steps below are sized so as not to leave a
    // remainder too small for a record.
    if (remaining == Left) return;
    // Names "Fill" plus two letters: NameSize 14, 46 bytes before the data.
    const UINT64 gap = remaining - Left;
    // Here take is the size of a whole record. Above 2248 bytes it is 2000, which leaves at least
    // 249 for the next step. From 2049 to 2248 the gap is halved, for instance 2100 into 1050 and
    // 1050. At 2048 or less a single record closes it.
    const UINT64 take = gap > MAX_RECORD_SIZE + 200 ? 2000 : (gap > MAX_RECORD_SIZE ? gap / 2 : gap);
    // At least one byte of data has to remain after the 46 of header and name, since a write
    // without data would be a delete.
    ASSERT_GT(take, 46u);
    std::u16string name = u"Fill";
    // Two letters counted in base 26, so 0 gives AA and 27 gives BB. Each name is new, so no older
    // record is replaced and the free space shrinks by exactly the record's size.
    name += static_cast<char16_t>(u'A' + i / 26);
    name += static_cast<char16_t>(u'A' + i % 26);
    ASSERT_EQ(EFI_SUCCESS, Bench.Set(name, kVendor, NV_ATTRIBUTES, Bytes(take - 46, 0x5A)));
  }
}

TEST(SetVariableAtTheVolumeEnd, ExactFitAppendAndZeroFillDelete_BothReachTheLastByte) {
  BootBench bench(MainStoreAtTheVolumeEnd());
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  // The whole test rests on this: unless MainStore ends with the flash, the last byte of the
  // record is not the last byte of the volume.
  ASSERT_EQ(bench.MainBase() + bench.AreaLength(), FLASH_WINDOW_BASE + bench.Flash().Size());
  FillMainStoreUntil(bench, 100);
  // "Key" is 8 bytes of name: a 100-byte record ends on the volume's last byte.
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Key", ZERO_FILL_GUID_A, NV_ATTRIBUTES, Bytes(60, 0xC3)));
  EXPECT_EQ(Bytes(60, 0xC3), bench.Get(u"Key", ZERO_FILL_GUID_A).value_or(Bytes{}));
  // Read from raw flash, because a correct value from Get would not show where the record lies.
  const Bytes tail = bench.Flash().Read(bench.MainBase() + bench.AreaLength() - 60, 60);
  EXPECT_EQ(Bytes(60, 0xC3), tail);

  // Deleting it retires the record and wipes its name and data, the last
  // byte included.
  EXPECT_EQ(EFI_SUCCESS, bench.Delete(u"Key", ZERO_FILL_GUID_A));
  // 8 bytes of name and 60 of data make up the 68 that must be zero. The record's header lies in
  // front of them and is not part of the check.
  EXPECT_EQ(Bytes(68, 0x00), bench.Flash().Read(bench.MainBase() + bench.AreaLength() - 68, 68));
  bench.PowerCycle();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"Key", ZERO_FILL_GUID_A));
}

// ---- Zero-fill copies in BackupArea.

bool Contains(const Bytes &Haystack, const Bytes &Needle) {
  // Looks at raw bytes, whatever the state of the record around them. Needle must not be empty, as
  // an empty one is found in anything.
  return std::search(Haystack.begin(), Haystack.end(), Needle.begin(), Needle.end()) != Haystack.end();
}

// A zero-fill variable whose copy a reclaim has put into BackupArea.
void PutSecretIntoBackupArea(BootBench &Bench, const Bytes &Secret) {
  ASSERT_EQ(EFI_SUCCESS, Bench.Set(u"Key", ZERO_FILL_GUID_B, NV_ATTRIBUTES, Secret));
  // Every write replaces the last one with another fill byte, so none is skipped as unchanged.
  // Together they append 80 records of 1044 bytes, about 83 KB, which has to overrun MainStore and
  // force reclaims while Key stays live and is copied along.
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(EFI_SUCCESS, Bench.Set(u"Churn", kVendor, NV_ATTRIBUTES, Bytes(1000, static_cast<UINT8>(i))));
  }
  const Bytes backup = Bench.Flash().Read(Bench.BackupBase(), Bench.AreaLength());
  // Guards against an empty proof: if the copy had not reached BackupArea, the later check that it
  // is gone would pass without showing anything.
  ASSERT_TRUE(Contains(backup, Secret)) << "no reclaim copied the secret into BackupArea";
}

// One way of retiring the secret. When Delete is set, the variable is deleted and NewAttributes is
// not looked at.
struct SecretCase {
  const char *Name;
  bool Delete;
  UINT32 NewAttributes;
};
void PrintTo(const SecretCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ZeroFillBackupCopy : public ::testing::TestWithParam<SecretCase> {};

// Retiring a zero-fill variable has to reach both copies. The secret is placed in MainStore and
// BackupArea, retired once, and then searched for in the raw bytes of each. The second half forces
// a start-up with MainStore marked unfinished, to show that recovery does not bring the value back
// either.
TEST_P(ZeroFillBackupCopy, RetiringTheMainStoreCopy_RetiresAndZeroFillsTheBackupCopy) {
  const Bytes secret = Text("a secret of forty bytes, not to be kept");
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  PutSecretIntoBackupArea(bench, secret);

  if (GetParam().Delete) {
    ASSERT_EQ(EFI_SUCCESS, bench.Delete(u"Key", ZERO_FILL_GUID_B));
  } else {
    ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Key", ZERO_FILL_GUID_B, GetParam().NewAttributes, Text("replaced")));
  }
  // Both areas are searched at once, with no reboot or further write in between, so the wipe must
  // be part of the request itself.
  EXPECT_FALSE(Contains(bench.Main(), secret));
  EXPECT_FALSE(Contains(bench.Flash().Read(bench.BackupBase(), bench.AreaLength()), secret));

  // Even a restore from BackupArea cannot bring it back: mark MainStore's
  // records unfinished, as an interrupted rewrite leaves them.
  bench.PowerCycle();
  const UINT8 unfinished = 0xFF;
  // Written with the power off, so that the next start-up finds the flag byte already changed and
  // treats it as it would a real interruption.
  bench.Flash().WriteRaw(bench.MainBase() + offsetof(StoreHeader, Flags), &unfinished, 1);
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  const std::optional<Bytes> after = bench.Get(u"Key", ZERO_FILL_GUID_B);
  // What remains differs by case, a new value or none at all, so the test rules out just the
  // secret.
  EXPECT_NE(std::optional<Bytes>(secret), after);
  EXPECT_FALSE(Contains(bench.Main(), secret));
}

// Covers the three ways a MainStore copy can be retired: replaced in the same store, replaced by a
// copy in the volatile store, or deleted with no successor.
const SecretCase kSecretCases[] = {
    {"Update", false, NV_ATTRIBUTES},
    {"MoveToVolatile", false, VOLATILE_ATTRIBUTES},
    {"Delete", true, 0},
};
INSTANTIATE_TEST_SUITE_P(Retirements, ZeroFillBackupCopy, ::testing::ValuesIn(kSecretCases),
                         [](const ::testing::TestParamInfo<SecretCase> &Info) { return std::string(Info.param.Name); });

}  // namespace
