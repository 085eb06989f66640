// What a runtime caller may never do to the next boot or to the policy: wipe
// the store, shadow the firmware's volatile variables, read a read-once
// variable twice, fill MainStore for good; and what a write made while
// ExitBootServices runs may not do.
#include <gtest/gtest.h>

#include "driver/services/access_rules.h"
#include "driver/services/runtime_reserve.h"
#include "hostile_fixture.h"
#include "sim/firmware/platform.h"

namespace hostiletest {
namespace {

class NextBoot : public HostileCaller {};

// ---- The "ResetNVRam" trigger.

TEST_P(NextBoot, ResetTrigger_CreatedOrDeletedAtRuntime_WriteProtectedAndNextBootKeepsEverything) {
  description_.LockMilestoneBeforeEntry = true;
  Boot();
  ASSERT_EQ(EFI_SUCCESS, Set(u"BootOnly", kVendor, kNvBs, Text("firmware")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"Shared", kVendor, kNvBsRt, Text("both")));
  EnterOs();
  const Bytes before = MainStoreBytes();

  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"ResetNVRam", RESET_TRIGGER_GUID, kNvBsRt, Text("\x01")));
  EXPECT_EQ(EFI_WRITE_PROTECTED, Delete(u"ResetNVRam", RESET_TRIGGER_GUID));
  EXPECT_EQ(before, MainStoreBytes()) << "a refused call changes nothing";

  Reboot();
  EXPECT_EQ(0u, machine_->ResetHandler()->NotifyCount());
  EXPECT_EQ(Text("firmware"), Get(u"BootOnly"));
  EXPECT_EQ(Text("both"), Get(u"Shared"));
}

TEST_P(NextBoot, ResetTrigger_OtherNameOrGuid_IsAnOrdinaryVariable) {
  Boot();
  EnterOs();
  EXPECT_EQ(EFI_SUCCESS, Set(u"ResetNVRamX", RESET_TRIGGER_GUID, kNvBsRt, Text("\x01")));
  EXPECT_EQ(EFI_SUCCESS, Set(u"ResetNVRam", kVendor, kNvBsRt, Text("\x01")));
}

TEST_P(NextBoot, ResetTrigger_WrittenAtBootTime_StillWipesAtTheNextStartUp) {
  Boot();
  ASSERT_EQ(EFI_SUCCESS, Set(u"Doomed", kVendor, kNvBsRt, Text("old")));
  ASSERT_EQ(EFI_SUCCESS, Set(u"ResetNVRam", RESET_TRIGGER_GUID, kNvBsRt, Text("\x01")));
  Reboot();
  EXPECT_EQ(1u, machine_->ResetHandler()->NotifyCount());
  EXPECT_EQ(std::nullopt, Get(u"Doomed"));
}

// ---- Volatile variables after ExitBootServices.

TEST_P(NextBoot, VolatileVariable_RewrittenOrDeletedAtRuntime_WriteProtectedAndUnchanged) {
  Boot();
  ASSERT_EQ(EFI_SUCCESS, Set(u"BootStatus", kVendor, kBsRt, Text("firmware")));
  EnterOs();
  const Bytes before = MainStoreBytes();

  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"BootStatus", kVendor, kNvBsRt, Text("from the os")));
  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"BootStatus", kVendor, kNvBsRt, Text("firmware")));
  EXPECT_EQ(EFI_WRITE_PROTECTED, Delete(u"BootStatus"));
  EXPECT_EQ(EFI_WRITE_PROTECTED, Set(u"BootStatus", kVendor, kNvBsRt, {}));
  UINT32 attributes = 0;
  EXPECT_EQ(Text("firmware"), Get(u"BootStatus", kVendor, &attributes));
  EXPECT_EQ(kBsRt, attributes);
  EXPECT_EQ(before, MainStoreBytes());

  // The next boot's firmware finds no persistent copy shadowing its own.
  Reboot();
  EXPECT_EQ(std::nullopt, Get(u"BootStatus"));
}

TEST_P(NextBoot, ReadOnceVolatileVariable_ReadAtRuntime_Stays) {
  description_.Policy->Table = OneEntryPolicy(kVendor, POLICY_READ_ONCE);
  Boot();
  ASSERT_EQ(EFI_SUCCESS, Set(u"Token", kVendor, kBsRt, Text("volatile")));
  EnterOs();
  EXPECT_EQ(Text("volatile"), Get(u"Token"));
  EXPECT_EQ(Text("volatile"), Get(u"Token"));
}

// ---- Read-once follows the record, not the caller's buffers.

TEST_P(NextBoot, ReadOnce_OutputBuffersOverlapNameAndGuid_VariableIsStillDeleted) {
  description_.Policy->Table = OneEntryPolicy(kVendor, POLICY_READ_ONCE);
  Boot();
  ASSERT_EQ(EFI_SUCCESS, Set(u"Secret", kVendor, kNvBsRt, Filled(40, 0x5A)));
  EnterOs();

  // One caller buffer: the GUID, then the name; Data starts on the GUID and
  // covers the name, and DataSize and Attributes lie in the name too.
  alignas(8) UINT8 buffer[128] = {};
  std::memcpy(buffer, &kVendor, sizeof kVendor);
  const std::u16string name = u"Secret";
  std::memcpy(buffer + 16, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  auto* guid = reinterpret_cast<EFI_GUID*>(buffer);
  auto* namePointer = reinterpret_cast<CHAR16*>(buffer + 16);
  UINTN size = 40;
  EXPECT_EQ(EFI_SUCCESS, Rt()->GetVariable(namePointer, guid, reinterpret_cast<UINT32*>(buffer + 24), &size, buffer));
  EXPECT_EQ(0x5A, buffer[0]);

  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(std::nullopt, Get(u"Secret", kVendor, nullptr, &status)) << "read once, and only once";
  EXPECT_EQ(EFI_NOT_FOUND, status);
  Reboot();
  EXPECT_EQ(std::nullopt, Get(u"Secret"));
}

// A record whose stored attributes carry EFI_VARIABLE_APPEND_WRITE (flash
// written by other firmware): the deletion a read-once read is due is still a
// delete, not an append of nothing that leaves the variable to be read again.
TEST_P(NextBoot, ReadOnce_RecordCarryingTheAppendBit_DeletedAfterItsFirstRead) {
  description_.Policy->Table = OneEntryPolicy(kVendor, POLICY_READ_ONCE);
  Boot();
  ASSERT_EQ(EFI_SUCCESS, Set(u"Secret", kVendor, kNvBsRt, Filled(40, 0x5A)));
  machine_->PowerCycle();
  const UINT32 stored = kNvBsRt | EFI_VARIABLE_APPEND_WRITE;
  machine_->Flash().WriteRaw(machine_->NvBase() + 16 + offsetof(RecordHeader, Attributes), &stored, sizeof stored);
  Boot();
  EnterOs();

  EXPECT_EQ(Filled(40, 0x5A), Get(u"Secret"));
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(std::nullopt, Get(u"Secret", kVendor, nullptr, &status)) << "read once, and only once";
  EXPECT_EQ(EFI_NOT_FOUND, status);
  Reboot();
  EXPECT_EQ(std::nullopt, Get(u"Secret"));
}

// ---- The firmware's reserve in MainStore.

TEST_P(NextBoot, RuntimeWrites_UntilRefused_LeaveTheReserveAndTheNextBootWritesWithoutAReclaim) {
  Boot();
  EnterOs();
  EFI_STATUS status = EFI_SUCCESS;
  int written = 0;
  for (; written < 64; ++written) {
    status = Set(u"Junk" + std::u16string(1, static_cast<char16_t>(u'A' + written)), kVendor, kNvBsRt,
                 Filled(1900, static_cast<UINT8>(written)));
    if (status != EFI_SUCCESS) break;
  }
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, status);
  EXPECT_GT(written, 10);
  const UINT64 free = machine_->NvAreaLength() - MainStoreAppendPoint();
  EXPECT_GE(free, RUNTIME_RESERVE);
  // Smaller runtime writes still go in, up to the reserve and never into it.
  for (int i = 0; i < 64 && Set(u"Small" + std::u16string(1, static_cast<char16_t>(u'A' + i)), kVendor, kNvBsRt,
                                Filled(100, 1)) == EFI_SUCCESS;
       ++i) {
  }
  EXPECT_GE(machine_->NvAreaLength() - MainStoreAppendPoint(), RUNTIME_RESERVE);
  EXPECT_LT(machine_->NvAreaLength() - MainStoreAppendPoint(), RUNTIME_RESERVE + 32 + 14 + 100);

  // The next start-up finds room enough not to reclaim, and the firmware's
  // own boot-time write of the largest record fits without one, in the
  // reserve.
  machine_->PowerCycle();
  machine_->Flash().ResetCounters();
  Boot();
  EXPECT_EQ(0u, machine_->Flash().Counters().Erases) << "the start-up reclaimed a store the OS filled";
  EXPECT_EQ(EFI_SUCCESS, Set(u"Fw", kVendor, kNvBs, Filled(2048 - 32 - 6, 0x11)));
  EXPECT_EQ(0u, machine_->Flash().Counters().Erases);
  EXPECT_EQ(Filled(2048 - 32 - 6, 0x11), Get(u"Fw"));
}

TEST_P(NextBoot, QueryVariableInfoAtRuntime_RoomWithoutTheReserve_SetVariableTakesExactlyThat) {
  Boot();
  ASSERT_EQ(EFI_SUCCESS, Set(u"Some", kVendor, kNvBsRt, Filled(500, 1)));
  EnterOs();
  UINT64 maximum = 0, remaining = 0, largest = 0;
  ASSERT_EQ(EFI_SUCCESS, Rt()->QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest));
  EXPECT_EQ(machine_->NvAreaLength() - MainStoreAppendPoint() - RUNTIME_RESERVE, remaining);

  // The largest variable it reports fits, every time, until no room is left.
  const UINT64 nameSize = 3 * sizeof(char16_t);
  for (int i = 0; i < 64 && largest > nameSize; ++i) {
    const std::u16string name = std::u16string(u"F") + static_cast<char16_t>(u'A' + i);
    ASSERT_EQ(EFI_SUCCESS, Set(name, kVendor, kNvBsRt, Filled(largest - nameSize, 2))) << i;
    ASSERT_EQ(EFI_SUCCESS, Rt()->QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest));
  }
  EXPECT_EQ(machine_->NvAreaLength() - MainStoreAppendPoint(), RUNTIME_RESERVE + remaining);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Set(u"Over", kVendor, kNvBsRt, Filled(remaining + 1, 3)));
}

// ---- No reclaim once ExitBootServices has begun.

EFI_RUNTIME_SERVICES* gNotifyRt = nullptr;
EFI_STATUS gNotifyStatus = EFI_SUCCESS;
VOID EFIAPI WriteDuringExitBootServices(EFI_EVENT, VOID*) {
  std::u16string name = u"LastWord";
  EFI_GUID guid = kVendor;
  Bytes data(1500, 0x42);
  gNotifyStatus = gNotifyRt->SetVariable(name.data(), &guid, kNvBsRt, data.size(), data.data());
}

TEST_P(NextBoot, WriteFromAnEarlierExitBootServicesNotification_NoReclaimNoAllocationNoErase) {
  gNotifyStatus = EFI_SUCCESS;
  // A component that was loaded before the driver: its notification runs
  // first.
  description_.BeforeEntry = [](sim::Machine& m) {
    gNotifyRt = m.RuntimeServices();
    EFI_EVENT event = nullptr;
    ASSERT_EQ(EFI_SUCCESS, m.Firmware()->BootServices()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY,
                                                                     &WriteDuringExitBootServices, nullptr, &event));
  };
  Boot();
  // MainStore full of superseded records: a reclaim would make room.
  for (int i = 0; machine_->NvAreaLength() - MainStoreAppendPoint() >= 1200; ++i) {
    ASSERT_EQ(EFI_SUCCESS, Set(u"Churn", kVendor, kNvBsRt, Filled(1000, static_cast<UINT8>(i))));
  }
  const Bytes before = MainStoreBytes();
  const sim::FlashCounters counters = machine_->Flash().Counters();
  const UINT64 pools = machine_->Firmware()->CallCount(sim::Service::AllocatePool);

  ASSERT_EQ(EFI_SUCCESS, machine_->ExitBootServices());
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, gNotifyStatus);
  EXPECT_EQ(pools, machine_->Firmware()->CallCount(sim::Service::AllocatePool));
  EXPECT_EQ(counters.Erases, machine_->Flash().Counters().Erases);
  EXPECT_EQ(before, MainStoreBytes());
  // The simulation records an allocation inside the notifications as a
  // violation; TearDown fails on any.
}

INSTANTIATE_TEST_SUITE_P(Builds, NextBoot, ::testing::Values(Build::kLinkedIn, Build::kImage), BuildName);

}  // namespace
}  // namespace hostiletest
