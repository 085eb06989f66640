// The switch to virtual addressing on a firmware that refuses to convert one
// of the driver's pointers: the pointer keeps an address that faults once the
// switch is done. Whichever one it is, no service faults, none reports a
// success it did not have, and every stored variable survives.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/boot_bench.h"
#include "tests/support/variable_listing.h"

using boottest::BootBench;
using boottest::NV_ATTRIBUTES;
using boottest::Text;
using storetest::Record;
using storetest::TestGuid;

TEST(SetVirtualAddressMap, ConvertPointerRefusingEachPointerInTurn_NoServiceFaultsAndNothingIsLost) {
  const EFI_GUID guid = TestGuid(80);
  const UINT32 runtime = NV_ATTRIBUTES;
  uint64_t conversions = 1;  // the calls of a switch, counted on the first run
  for (uint64_t nth = 1; nth <= conversions; ++nth) {
    SCOPED_TRACE("ConvertPointer call " + std::to_string(nth) + " refused");
    BootBench bench;
    bench.PutMainRecords({Record(u"Kept", guid, "kept").WithAttributes(runtime)});
    bench.Edit().BootInjections = {sim::Injection::Fail(sim::Service::ConvertPointer, EFI_NOT_FOUND).OnCall(nth)};
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    bench.ExitBootServices();
    ASSERT_EQ(EFI_SUCCESS, bench.machine->SetVirtualAddressMap());
    if (nth == 1) conversions = bench.Firmware().CallCount(sim::Service::ConvertPointer);

    EFI_STATUS status = EFI_SUCCESS;
    const std::optional<boottest::Bytes> kept = bench.Get(u"Kept", guid, &status);
    if (status != EFI_DEVICE_ERROR) EXPECT_EQ(Text("kept"), kept);
    const EFI_STATUS set = bench.Set(u"New", guid, runtime, Text("new"));
    if (set == EFI_SUCCESS) EXPECT_EQ(Text("new"), bench.Get(u"New", guid));
    const testsupport::Listing listing =
        testsupport::ListVariables(bench.machine->RuntimeServices()->GetNextVariableName);
    EXPECT_FALSE(listing.Bounded);
    if (listing.EndStatus != EFI_DEVICE_ERROR) EXPECT_TRUE(listing.Finished());
    UINT64 maximum = 0;
    UINT64 remaining = 0;
    UINT64 largest = 0;
    (VOID) bench.machine->RuntimeServices()->QueryVariableInfo(runtime, &maximum, &remaining, &largest);

    // What the next boot finds: the stored variable, and the new one exactly
    // when its write was reported done.
    bench.PowerCycle();
    bench.Edit().BootInjections.clear();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ(Text("kept"), bench.Get(u"Kept", guid));
    if (set == EFI_SUCCESS) {
      EXPECT_EQ(Text("new"), bench.Get(u"New", guid));
    } else {
      EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"New", guid));
    }
  }
  EXPECT_GT(conversions, 10u);
}

// The stretches the buffer checks remember as clear of the driver's memory
// are forgotten wherever that memory is laid out, moves or shrinks: at a
// start-up, at ExitBootServices and at the switch to virtual addresses. Each
// event runs with every address remembered as clear, the worst a stale
// stretch could hold, and a caller's output aimed at the driver's state
// record is refused after it.
TEST(SetVirtualAddressMap, RememberedClearStretches_ForgottenAtEachChangeOfTheDriversMemory) {
  const EFI_GUID guid = TestGuid(81);
  auto rememberEverything = [] {
    for (AddressStretch &stretch : gModule.ClearStretches) stretch = {1, ~static_cast<UINT64>(0)};
  };
  auto forgotten = [] {
    for (const AddressStretch &stretch : gModule.ClearStretches) {
      if (stretch.Low <= stretch.High) return false;
    }
    return true;
  };
  BootBench bench;
  bench.PutMainRecords({Record(u"Kept", guid, "kept").WithAttributes(NV_ATTRIBUTES)});
  auto outputIntoStateRefused = [&](const char *When) {
    std::u16string name = u"Kept";
    EFI_GUID vendor = guid;
    UINTN size = 16;
    EXPECT_EQ(EFI_INVALID_PARAMETER, bench.machine->RuntimeServices()->GetVariable(name.data(), &vendor, nullptr, &size,
                                                                                   static_cast<VOID *>(gModule.State)))
        << When;
    // A read into the caller's own buffer is remembered again.
    EXPECT_EQ(Text("kept"), bench.Get(u"Kept", guid)) << When;
    EXPECT_FALSE(forgotten()) << When;
  };
  rememberEverything();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot());
  EXPECT_TRUE(gModule.ServicesPublished);
  EXPECT_TRUE(forgotten()) << "after the start-up";
  outputIntoStateRefused("after the start-up");

  rememberEverything();
  bench.ExitBootServices();
  EXPECT_TRUE(forgotten()) << "after ExitBootServices";
  outputIntoStateRefused("after ExitBootServices");

  rememberEverything();
  ASSERT_EQ(EFI_SUCCESS, bench.machine->SetVirtualAddressMap());
  EXPECT_TRUE(forgotten()) << "after the switch to virtual addresses";
  outputIntoStateRefused("after the switch to virtual addresses");
}
