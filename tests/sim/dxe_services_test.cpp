// The memory-space services of the DXE services table.
#include "tests/sim/sim_fixture.h"

namespace sim_test {
namespace {

using sim::Injection;
using sim::Service;

// Exercises the descriptor lookup and attribute changes of the simulated memory-space map on one
// memory-mapped window. The fixture adds the window before each test, and the tests look at it
// through Describe to see whether a call split, merged or left it alone. Refused calls and
// injected failures are checked by their status and by the window's state afterwards.
constexpr EFI_PHYSICAL_ADDRESS kWindow = 0x3FC80000;
constexpr UINT64 kWindowLength = 0x40000;

class DxeServicesTest : public SimTest {
 protected:
  DxeServicesTest() { platform_.AddMemorySpace(kWindow, kWindowLength, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC); }
  // Uses EXPECT because a gtest ASSERT cannot sit in a function that returns a value; a failed
  // lookup is reported and the test goes on.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Describe(EFI_PHYSICAL_ADDRESS address) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = {};
    EXPECT_EQ(EFI_SUCCESS, ds_->GetMemorySpaceDescriptor(address, &d));
    return d;
  }
  EFI_DXE_SERVICES* ds_ = platform_.DxeServices();
};

TEST_F(DxeServicesTest, GetMemorySpaceDescriptor_AddressInARange_DescribesTheRange) {
  // Any address inside answers for the whole range: this one is 0x3FCBFFFF, the last byte, yet
  // BaseAddress is 0x3FC80000. The end is exclusive, so 0x3FCC0000 is not found.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = Describe(kWindow + kWindowLength - 1);
  EXPECT_EQ(kWindow, d.BaseAddress);
  EXPECT_EQ(kWindowLength, d.Length);
  EXPECT_EQ(EFI_MEMORY_UC, d.Attributes);
  EXPECT_EQ(EfiGcdMemoryTypeMemoryMappedIo, d.GcdMemoryType);
  EXPECT_NE(0u, d.Capabilities & EFI_MEMORY_RUNTIME);
  EXPECT_EQ(EFI_NOT_FOUND, ds_->GetMemorySpaceDescriptor(kWindow + kWindowLength, &d));
  EXPECT_EQ(EFI_NOT_FOUND, ds_->GetMemorySpaceDescriptor(kWindow - 1, &d));
  // Pool lies in system memory the map also describes.
  EXPECT_EQ(EfiGcdMemoryTypeSystemMemory, Describe(reinterpret_cast<UINT64>(st_)).GcdMemoryType);
}

TEST_F(DxeServicesTest, SetMemorySpaceAttributes_PartOfARange_SplitsItAndMergesBack) {
  const UINT64 runtime = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;
  // Marks offsets 0x1000 to 0x2FFF, which leaves three ranges of 0x1000, 0x2000 and 0x3D000 bytes.
  // The lookups at 0x2FFF and 0x3000 sit on either side of the second cut.
  ASSERT_EQ(EFI_SUCCESS, ds_->SetMemorySpaceAttributes(kWindow + 0x1000, 0x2000, runtime));
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR head = Describe(kWindow), middle = Describe(kWindow + 0x2FFF),
                                  tail = Describe(kWindow + 0x3000);
  EXPECT_EQ(kWindow, head.BaseAddress);
  EXPECT_EQ(0x1000u, head.Length);
  EXPECT_EQ(EFI_MEMORY_UC, head.Attributes);
  EXPECT_EQ(kWindow + 0x1000, middle.BaseAddress);
  EXPECT_EQ(0x2000u, middle.Length);
  EXPECT_EQ(runtime, middle.Attributes);
  EXPECT_EQ(kWindowLength - 0x3000, tail.Length);
  EXPECT_EQ(EFI_MEMORY_UC, tail.Attributes);
  // With its old attributes back, the middle matches both neighbours, and the three become one
  // range of 0x40000 again.
  ASSERT_EQ(EFI_SUCCESS, ds_->SetMemorySpaceAttributes(kWindow + 0x1000, 0x2000, EFI_MEMORY_UC));
  EXPECT_EQ(kWindowLength, Describe(kWindow + 0x1000).Length);
}

TEST_F(DxeServicesTest, SetMemorySpaceAttributes_BadRange_IsRefusedWithoutChange) {
  struct Case {
    EFI_PHYSICAL_ADDRESS base;
    UINT64 length;
    UINT64 attributes;
    EFI_STATUS status;
  };
  // In order: zero length, unaligned base, unaligned length, a range running 0x1000 past the
  // window's end, a range outside the window, and an attribute bit that is not supported.
  for (Case c :
       {Case{kWindow, 0, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
        Case{kWindow + 0x10, 0x1000, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
        Case{kWindow, 0x1010, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
        Case{kWindow + kWindowLength - 0x1000, 0x2000, EFI_MEMORY_UC, EFI_NOT_FOUND},
        Case{0x1000, 0x1000, EFI_MEMORY_UC, EFI_NOT_FOUND}, Case{kWindow, 0x1000, 1ULL << 40, EFI_UNSUPPORTED}}) {
    SCOPED_TRACE(std::to_string(c.base) + "+" + std::to_string(c.length));
    EXPECT_EQ(c.status, ds_->SetMemorySpaceAttributes(c.base, c.length, c.attributes));
    // A partly applied change would have split the window, so the full length shows that nothing
    // was altered.
    EXPECT_EQ(kWindowLength, Describe(kWindow).Length);
  }
}

TEST_F(DxeServicesTest, InjectedFailures_FailTheChosenCall) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = {};
  // OnCall(2) lets the first lookup through and fails the second. The Describe at the end
  // succeeds, so the injection does not outlast that call.
  platform_.Inject(Injection::Fail(Service::GetMemorySpaceDescriptor, EFI_DEVICE_ERROR).OnCall(2));
  EXPECT_EQ(EFI_SUCCESS, ds_->GetMemorySpaceDescriptor(kWindow, &d));
  EXPECT_EQ(EFI_DEVICE_ERROR, ds_->GetMemorySpaceDescriptor(kWindow, &d));
  platform_.Inject(Injection::Fail(Service::SetMemorySpaceAttributes, EFI_ACCESS_DENIED));
  EXPECT_EQ(EFI_ACCESS_DENIED, ds_->SetMemorySpaceAttributes(kWindow, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME));
  EXPECT_EQ(EFI_MEMORY_UC, Describe(kWindow).Attributes);
}

TEST_F(DxeServicesTest, AddMemorySpace_Overlap_IsRefused) {
  // The new range shares its first 0x1000 bytes with the window and runs 0x1000 beyond it. The
  // refusal shows as a recorded violation.
  platform_.AddMemorySpace(kWindow + kWindowLength - 0x1000, 0x2000, EfiGcdMemoryTypeMemoryMappedIo, 0);
  TakeViolation("overlaps");
  EXPECT_EQ(kWindowLength, Describe(kWindow).Length);
}

}  // namespace
}  // namespace sim_test
