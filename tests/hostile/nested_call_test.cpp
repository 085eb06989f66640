// No service call runs inside another. A call reaches the firmware while it
// is in progress (the measurement around a reclaim at boot time, an FVB write
// at runtime), and the firmware may run a notification there that calls a
// service again. The nested call changes nothing and answers
// EFI_ACCESS_DENIED; the outer call completes as if it had been alone.
#include <gtest/gtest.h>

#include "hostile_fixture.h"
#include "sim/components/fvb_instance.h"
#include "sim/firmware/platform.h"

namespace hostiletest {
namespace {

// The service a notification calls while the driver is inside another call.
enum class Nested { kSet, kGet, kGetNext, kQuery, kInvalidate };

EFI_RUNTIME_SERVICES* gRt = nullptr;
sim::Machine* gMachine = nullptr;
Nested gNested = Nested::kSet;
bool gArmed = false;
std::vector<EFI_STATUS> gNestedStatuses;

void CallNested() {
  if (!gArmed) return;
  gArmed = false;
  std::u16string name = u"Nested";
  EFI_GUID guid = kVendor;
  switch (gNested) {
    case Nested::kSet: {
      Bytes data(1800, 0x4E);
      gNestedStatuses.push_back(gRt->SetVariable(name.data(), &guid, kNvBsRt, data.size(), data.data()));
      break;
    }
    case Nested::kGet: {
      std::u16string outer = u"Outer";
      UINT8 data[16];
      UINTN size = sizeof data;
      gNestedStatuses.push_back(gRt->GetVariable(outer.data(), &guid, nullptr, &size, data));
      break;
    }
    case Nested::kGetNext: {
      CHAR16 next[64] = {0};
      UINTN size = sizeof next;
      gNestedStatuses.push_back(gRt->GetNextVariableName(&size, next, &guid));
      break;
    }
    case Nested::kQuery: {
      UINT64 maximum = 0, remaining = 0, largest = 0;
      gNestedStatuses.push_back(gRt->QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest));
      break;
    }
    case Nested::kInvalidate: gNestedStatuses.push_back(gMachine->CallInvalidateStore()); break;
  }
}

// A performance protocol whose measurements run the nested call, as a
// notification dispatched from inside the firmware's service would.
EFI_STATUS EFIAPI MeasureAndNest(PERFORMANCE_PROTOCOL*, EFI_HANDLE, const CHAR16*, const CHAR16*, UINT64) {
  CallNested();
  return EFI_SUCCESS;
}
PERFORMANCE_PROTOCOL gNestingRecorder = {&MeasureAndNest, &MeasureAndNest};

// An FVB write that runs the nested call first.
EFI_FVB_WRITE gRealWrite = nullptr;
EFI_STATUS EFIAPI WriteAndNest(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* This, EFI_LBA Lba, UINTN Offset, UINTN* NumBytes,
                               UINT8* Buffer) {
  CallNested();
  return gRealWrite(This, Lba, Offset, NumBytes, Buffer);
}

const Nested kEveryService[] = {Nested::kSet, Nested::kGet, Nested::kGetNext, Nested::kQuery, Nested::kInvalidate};

class NestedCall : public HostileCaller {
 protected:
  void SetUp() override {
    HostileCaller::SetUp();
    gArmed = false;
    gNestedStatuses.clear();
  }
  void TearDown() override {
    gArmed = false;
    HostileCaller::TearDown();
  }
};

// The reclaim an 1800-byte update needs is bracketed by measurements; a
// SetVariable from there once overwrote the ScratchRecord, so the outer write
// reported success and was never stored.
TEST_P(NestedCall, InsideAReclaimAtBootTime_NestedCallRefusedAndOuterWriteStored) {
  for (const Nested nested : kEveryService) {
    SCOPED_TRACE(static_cast<int>(nested));
    gNestedStatuses.clear();
    Rebuild();
    description_.Performance = sim::ProviderChoice::Absent();
    description_.BeforeEntry = [](sim::Machine& m) {
      EFI_HANDLE handle = nullptr;
      ASSERT_EQ(EFI_SUCCESS, m.Firmware()->InstallProtocol(&handle, PERFORMANCE_PROTOCOL_GUID, &gNestingRecorder));
    };
    Boot();
    gRt = Rt();
    gMachine = machine_.get();
    gNested = nested;
    ASSERT_EQ(EFI_SUCCESS, Set(u"Outer", kVendor, kNvBsRt, Text("old")));
    // Superseded records up to the end, so the next update must reclaim.
    for (int i = 0; machine_->NvAreaLength() - MainStoreAppendPoint() >= 1900; ++i) {
      ASSERT_EQ(EFI_SUCCESS, Set(u"Churn", kVendor, kNvBsRt, Filled(1000, static_cast<UINT8>(i))));
    }
    const UINT64 erasesBefore = machine_->Flash().Counters().Erases;

    gArmed = true;
    ASSERT_EQ(EFI_SUCCESS, Set(u"Outer", kVendor, kNvBsRt, Filled(1800, 0x0A)));
    ASSERT_FALSE(gArmed) << "the update ran no reclaim";
    EXPECT_GT(machine_->Flash().Counters().Erases, erasesBefore);
    ASSERT_EQ(1u, gNestedStatuses.size());
    EXPECT_EQ(EFI_ACCESS_DENIED, gNestedStatuses[0]);

    EXPECT_EQ(Filled(1800, 0x0A), Get(u"Outer"));
    EXPECT_EQ(std::nullopt, Get(u"Nested"));
    // The log ends where the next write goes: it is stored and survives.
    ASSERT_EQ(EFI_SUCCESS, Set(u"Later", kVendor, kNvBsRt, Text("after")));
    Reboot();
    EXPECT_EQ(Filled(1800, 0x0A), Get(u"Outer"));
    EXPECT_EQ(Text("after"), Get(u"Later"));
    EXPECT_EQ(std::nullopt, Get(u"Nested"));
  }
}

// At runtime the driver's one outside call is the FVB write.
TEST_P(NestedCall, InsideAnFvbWriteAtRuntime_NestedCallRefusedAndOuterWriteStored) {
  for (const Nested nested : kEveryService) {
    SCOPED_TRACE(static_cast<int>(nested));
    gNestedStatuses.clear();
    Rebuild();
    Boot();
    ASSERT_EQ(EFI_SUCCESS, Set(u"Outer", kVendor, kNvBsRt, Text("old")));
    EnterOs();
    gRt = Rt();
    gMachine = machine_.get();
    gNested = nested;
    // The slot the driver calls, at its address after the switch.
    auto* fvb = reinterpret_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL*>(static_cast<uintptr_t>(
        machine_->Firmware()->VirtualAddressOf(reinterpret_cast<uintptr_t>(machine_->FvbInstances()[0]->Fvb()))));
    gRealWrite = fvb->Write;
    fvb->Write = &WriteAndNest;

    gArmed = true;
    const EFI_STATUS outer = Set(u"Outer", kVendor, kNvBsRt, Text("new"));
    fvb->Write = gRealWrite;
    EXPECT_EQ(EFI_SUCCESS, outer);
    ASSERT_EQ(1u, gNestedStatuses.size());
    EXPECT_EQ(EFI_ACCESS_DENIED, gNestedStatuses[0]);
    gNestedStatuses.clear();
    EXPECT_EQ(Text("new"), Get(u"Outer"));
    EXPECT_EQ(std::nullopt, Get(u"Nested"));
    Reboot();
    EXPECT_EQ(Text("new"), Get(u"Outer"));
    EXPECT_EQ(std::nullopt, Get(u"Nested"));
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, NestedCall, ::testing::Values(Build::kLinkedIn, Build::kImage), BuildName);

}  // namespace
}  // namespace hostiletest
