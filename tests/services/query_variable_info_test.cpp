// QueryVariableInfo through the runtime services table of a booted machine,
// as an operating system calls it, and held against what SetVariable then
// accepts: a store filled to exactly the reported remaining space takes every
// one of those writes and not one byte more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/services/runtime_reserve.h"
#include "driver/store/store_format.h"
#include "sim/firmware/platform.h"
#include "tests/support/boot_bench.h"

namespace {

using boottest::BootBench;
using boottest::Bytes;
using boottest::NV_ATTRIBUTES;
using boottest::VOLATILE_ATTRIBUTES;

constexpr EFI_GUID kVendor = {0x6F1D20A4, 0x93C2, 0x4B7E, {0x8A, 0x51, 0x0C, 0x3E, 0x77, 0xD2, 0x19, 0xB5}};
constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;

struct Info {
  EFI_STATUS Status = EFI_ABORTED;
  UINT64 Maximum = 0;
  UINT64 Remaining = 0;
  UINT64 MaximumVariable = 0;
};

Info Query(BootBench &Bench, UINT32 Attributes) {
  Info info;
  info.Status = Bench.machine->RuntimeServices()->QueryVariableInfo(Attributes, &info.Maximum, &info.Remaining,
                                                                    &info.MaximumVariable);
  return info;
}

// Names of 5 characters: NameSize 12, so a record is 44 bytes and its data.
std::u16string FillerName(int Index) {
  std::u16string name = u"F0000";
  for (int i = 4; i > 0 && Index > 0; --i, Index /= 10) name[i] = static_cast<char16_t>(u'0' + Index % 10);
  return name;
}
constexpr UINT64 FILLER_OVERHEAD = RECORD_HEADER_SIZE + 12;

// Writes new variables whose records are Total bytes long altogether, each
// at most a maximum-size record. Every write must succeed.
void FillExactly(BootBench &Bench, UINT32 Attributes, UINT64 Total, int FirstIndex = 0) {
  ASSERT_GE(Total, FILLER_OVERHEAD + 1);
  const UINT64 pieces = (Total + MAX_RECORD_SIZE - 1) / MAX_RECORD_SIZE;
  UINT64 left = Total;
  for (UINT64 i = 0; i < pieces; ++i) {
    const UINT64 length = i + 1 == pieces ? left : Total / pieces;
    ASSERT_GT(length, FILLER_OVERHEAD);
    ASSERT_LE(length, MAX_RECORD_SIZE);
    const std::u16string name = FillerName(FirstIndex + static_cast<int>(i));
    ASSERT_EQ(EFI_SUCCESS, Bench.Set(name, kVendor, Attributes, Bytes(length - FILLER_OVERHEAD, 0x5A)))
        << "record " << i << " of " << pieces << ", " << length << " bytes";
    left -= length;
  }
}

// A variable rewritten until the store holds that many bytes of retired
// copies behind the live one: what only a reclaim can give back.
void LeaveRetiredCopies(BootBench &Bench, UINT32 Attributes, int Copies) {
  for (int i = 0; i < Copies; ++i) {
    ASSERT_EQ(EFI_SUCCESS, Bench.Set(u"Churn", kVendor, Attributes, Bytes(1000, static_cast<UINT8>(i))));
  }
}

TEST(QueryVariableInfo, ArgumentsAndAttributeKinds) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  struct Case {
    UINT32 Attributes;
    EFI_STATUS Expected;
  } cases[] = {
      {BS, EFI_SUCCESS},
      {VOLATILE_ATTRIBUTES, EFI_SUCCESS},
      {NV_BS, EFI_SUCCESS},
      {NV_ATTRIBUTES, EFI_SUCCESS},
      {NV_ATTRIBUTES | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_SUCCESS},
      {0, EFI_INVALID_PARAMETER},
      {EFI_VARIABLE_NON_VOLATILE, EFI_INVALID_PARAMETER},
      {EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER},
      {EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER},
      {NV_BS | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_INVALID_PARAMETER},
      {BS | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_INVALID_PARAMETER},
      {NV_ATTRIBUTES | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, EFI_INVALID_PARAMETER},
      {NV_ATTRIBUTES | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, EFI_INVALID_PARAMETER},
      {NV_ATTRIBUTES | EFI_VARIABLE_APPEND_WRITE, EFI_INVALID_PARAMETER},
      {NV_ATTRIBUTES | 0x80u, EFI_INVALID_PARAMETER},
      {NV_ATTRIBUTES | 0x80000000u, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.Expected, Query(bench, c.Attributes).Status) << "attributes 0x" << std::hex << c.Attributes;
  }

  // Every output is required; nothing is written through the others.
  UINT64 a = 7, b = 7, c = 7;
  EFI_RUNTIME_SERVICES *rt = bench.machine->RuntimeServices();
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->QueryVariableInfo(NV_ATTRIBUTES, nullptr, &b, &c));
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->QueryVariableInfo(NV_ATTRIBUTES, &a, nullptr, &c));
  EXPECT_EQ(EFI_INVALID_PARAMETER, rt->QueryVariableInfo(NV_ATTRIBUTES, &a, &b, nullptr));
  EXPECT_EQ(7u, a);
  EXPECT_EQ(7u, b);
  EXPECT_EQ(7u, c);
}

TEST(QueryVariableInfo, EmptyStores_ReportTheirWholeRoomAndTheLargestRecord) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  const Info nv = Query(bench, NV_ATTRIBUTES);
  ASSERT_EQ(EFI_SUCCESS, nv.Status);
  EXPECT_EQ(bench.AreaLength() - STORE_HEADER_SIZE, nv.Maximum);
  EXPECT_EQ(nv.Maximum, nv.Remaining);
  EXPECT_EQ(MAX_RECORD_SIZE - RECORD_HEADER_SIZE, nv.MaximumVariable);

  // The volatile store's last byte is never written.
  const Info vol = Query(bench, VOLATILE_ATTRIBUTES);
  ASSERT_EQ(EFI_SUCCESS, vol.Status);
  EXPECT_EQ(0x10000u - STORE_HEADER_SIZE - 1, vol.Maximum);
  // The platform's mode variables are there from the start-up on.
  EXPECT_EQ(vol.Maximum - testsupport::kModeVariableRecordBytes, vol.Remaining);
  EXPECT_EQ(MAX_RECORD_SIZE - RECORD_HEADER_SIZE, vol.MaximumVariable);

  // The largest variable is name and data: a one-character name (4 bytes)
  // leaves the rest for data, and one byte more is refused.
  const UINT64 data = nv.MaximumVariable - 4;
  EXPECT_EQ(EFI_INVALID_PARAMETER, bench.Set(u"A", kVendor, NV_ATTRIBUTES, Bytes(data + 1, 1)));
  EXPECT_EQ(EFI_SUCCESS, bench.Set(u"A", kVendor, NV_ATTRIBUTES, Bytes(data, 1)));
  EXPECT_EQ(EFI_SUCCESS, bench.Set(u"B", kVendor, VOLATILE_ATTRIBUTES, Bytes(data, 1)));
}

// The fill test of each store before ExitBootServices, with retired copies a
// reclaim gives back, with a mirror and without.
struct FillCase {
  const char *Name;
  UINT32 Attributes;
  bool Mirror;
};

class FillToRemaining : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillToRemaining, BeforeExitBootServices_EveryReportedByteIsAcceptedAndNoMore) {
  const FillCase &param = GetParam();
  BootBench bench(boottest::Description(param.Mirror));
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Kept", kVendor, param.Attributes, Bytes(300, 0x11)));
  LeaveRetiredCopies(bench, param.Attributes, 40);

  const Info before = Query(bench, param.Attributes);
  ASSERT_EQ(EFI_SUCCESS, before.Status);
  // Only "Kept" and the last "Churn" copy are worth keeping.
  // In the volatile store, the platform's mode variables too.
  const UINT64 live = (RECORD_HEADER_SIZE + 10 + 300) + (RECORD_HEADER_SIZE + 12 + 1000) +
                      ((param.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? 0 : testsupport::kModeVariableRecordBytes);
  EXPECT_EQ(before.Maximum - live, before.Remaining);

  // One byte short of the room: every write goes in, one of them through a
  // reclaim, and one byte more is then refused.
  FillExactly(bench, param.Attributes, before.Remaining - 1);
  const Info almost = Query(bench, param.Attributes);
  ASSERT_EQ(EFI_SUCCESS, almost.Status);
  EXPECT_EQ(1u, almost.Remaining);
  EXPECT_EQ(0u, almost.MaximumVariable);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bench.Set(u"X", kVendor, param.Attributes, Bytes(1, 1)));

  // The values survive, and the last byte is taken by a longer copy of a
  // filler (its old copy counts as free space for its own update).
  EXPECT_EQ(Bytes(300, 0x11), bench.Get(u"Kept", kVendor).value_or(Bytes{}));
  EXPECT_EQ(EFI_SUCCESS, bench.Set(FillerName(0), kVendor, param.Attributes,
                                   Bytes(bench.Get(FillerName(0), kVendor).value_or(Bytes{}).size() + 1, 0x5A)));
  const Info full = Query(bench, param.Attributes);
  ASSERT_EQ(EFI_SUCCESS, full.Status);
  EXPECT_EQ(0u, full.Remaining);
  EXPECT_EQ(0u, full.MaximumVariable);
  EXPECT_EQ(before.Maximum, full.Maximum);
}

const FillCase kFillCases[] = {
    {"NonVolatile_Mirror", NV_ATTRIBUTES, true},
    {"NonVolatile_NoMirror", NV_ATTRIBUTES, false},
    {"NonVolatileBootOnly", NV_BS, true},
    {"Volatile", VOLATILE_ATTRIBUTES, true},
    {"VolatileBootOnly", BS, false},
};
INSTANTIATE_TEST_SUITE_P(Stores, FillToRemaining, ::testing::ValuesIn(kFillCases),
                         [](const ::testing::TestParamInfo<FillCase> &Info) { return std::string(Info.param.Name); });

TEST(QueryVariableInfo, AfterExitBootServices_OnlyTheAppendRoomCountsAndIsTakenToTheByte) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  LeaveRetiredCopies(bench, NV_ATTRIBUTES, 20);
  const Info boot = Query(bench, NV_ATTRIBUTES);
  bench.ExitBootServices();

  const Info runtime = Query(bench, NV_ATTRIBUTES);
  ASSERT_EQ(EFI_SUCCESS, runtime.Status);
  EXPECT_EQ(boot.Maximum, runtime.Maximum);
  // The 19 retired copies are not free at runtime: no reclaim runs; and the
  // firmware's reserve is not the operating system's.
  EXPECT_EQ(boot.Remaining - 19 * (RECORD_HEADER_SIZE + 12 + 1000) - RUNTIME_RESERVE, runtime.Remaining);

  FillExactly(bench, NV_ATTRIBUTES, runtime.Remaining - 100);
  const Info small = Query(bench, NV_ATTRIBUTES);
  ASSERT_EQ(EFI_SUCCESS, small.Status);
  EXPECT_EQ(100u, small.Remaining);
  EXPECT_EQ(100u - RECORD_HEADER_SIZE, small.MaximumVariable);
  // The largest variable reported fits, one byte more does not.
  const UINT64 data = small.MaximumVariable - 4;
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, bench.Set(u"Z", kVendor, NV_ATTRIBUTES, Bytes(data + 1, 2)));
  EXPECT_EQ(EFI_SUCCESS, bench.Set(u"Z", kVendor, NV_ATTRIBUTES, Bytes(data, 2)));
  const Info full = Query(bench, NV_ATTRIBUTES);
  EXPECT_EQ(0u, full.Remaining);
  EXPECT_EQ(0u, full.MaximumVariable);

  // Only runtime kinds may be asked about; the volatile store takes no
  // writes now.
  EXPECT_EQ(EFI_INVALID_PARAMETER, Query(bench, NV_BS).Status);
  EXPECT_EQ(EFI_INVALID_PARAMETER, Query(bench, BS).Status);
  const Info vol = Query(bench, VOLATILE_ATTRIBUTES);
  ASSERT_EQ(EFI_SUCCESS, vol.Status);
  EXPECT_EQ(0u, vol.Remaining);
  EXPECT_EQ(0u, vol.MaximumVariable);
  EXPECT_EQ(EFI_INVALID_PARAMETER, bench.Set(u"V", kVendor, VOLATILE_ATTRIBUTES, Bytes(1, 1)));
}

// An ExitBootServices the firmware refuses for a stale map key has begun all
// the same: no reclaim runs from then on, while the boot stays at boot time
// (no runtime reserve, boot-only kinds still asked about). What
// QueryVariableInfo reports is then the append room alone, taken to the byte.
TEST(QueryVariableInfo, AfterARefusedExitBootServices_OnlyTheAppendRoomCountsAndIsTakenToTheByte) {
  for (const UINT32 attributes : {NV_ATTRIBUTES, VOLATILE_ATTRIBUTES}) {
    SCOPED_TRACE(attributes == NV_ATTRIBUTES ? "MainStore" : "the volatile store");
    BootBench bench;
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    LeaveRetiredCopies(bench, attributes, 20);
    const Info boot = Query(bench, attributes);
    sim::Platform &firmware = bench.Firmware();
    ASSERT_EQ(EFI_INVALID_PARAMETER,
              firmware.BootServices()->ExitBootServices(firmware.ImageHandle(), firmware.MapKey() + 1));

    const Info refused = Query(bench, attributes);
    ASSERT_EQ(EFI_SUCCESS, refused.Status);
    EXPECT_EQ(boot.Maximum, refused.Maximum);
    EXPECT_EQ(boot.Remaining - 19 * (RECORD_HEADER_SIZE + 12 + 1000), refused.Remaining)
        << "the retired copies are free only to a reclaim";

    FillExactly(bench, attributes, refused.Remaining - 100);
    const Info small = Query(bench, attributes);
    ASSERT_EQ(EFI_SUCCESS, small.Status);
    EXPECT_EQ(100u, small.Remaining);
    EXPECT_EQ(100u - RECORD_HEADER_SIZE, small.MaximumVariable);
    const UINT64 data = small.MaximumVariable - 4;
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, bench.Set(u"Z", kVendor, attributes, Bytes(data + 1, 2)));
    EXPECT_EQ(EFI_SUCCESS, bench.Set(u"Z", kVendor, attributes, Bytes(data, 2)));
    const Info full = Query(bench, attributes);
    EXPECT_EQ(0u, full.Remaining);
    EXPECT_EQ(0u, full.MaximumVariable);
  }
}

TEST(QueryVariableInfo, AfterTheVirtualSwitch_StillAnswers) {
  BootBench bench;
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Before", kVendor, NV_ATTRIBUTES, Bytes(100, 3)));
  const Info boot = Query(bench, NV_ATTRIBUTES);
  bench.ExitBootServices();
  ASSERT_EQ(EFI_SUCCESS, bench.machine->SetVirtualAddressMap());
  const Info virt = Query(bench, NV_ATTRIBUTES);
  ASSERT_EQ(EFI_SUCCESS, virt.Status);
  EXPECT_EQ(boot.Remaining - RUNTIME_RESERVE, virt.Remaining);
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"After", kVendor, NV_ATTRIBUTES, Bytes(100, 4)));
  EXPECT_EQ(virt.Remaining - (RECORD_HEADER_SIZE + 12 + 100), Query(bench, NV_ATTRIBUTES).Remaining);
}

}  // namespace
