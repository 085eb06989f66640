// What the operating system and the platform do to a booted driver through
// the machine: ExitBootServices, the lock milestone, the store-invalidate
// call; and how the machine collects the violations of its boots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/sim/machine_fixture.h"
#include "sim/components/lock_milestone.h"
#include "sim/firmware/platform.h"
#include "sim/firmware/protocol_database.h"

namespace machinetest {
namespace {

// Drives a booted machine from outside, as an operating system or platform would, and checks both
// the returned status and the effect on the driver. The probe's action registers events or
// installs protocols during Boot(), and the test then calls the machine and reads two global
// counters that the callbacks increase. Several calls depend on the phase: the tests go from boot
// to ExitBootServices to PowerCycle and expect a different status in each. The last tests provoke
// violations on purpose and must clear them before TearDown, which fails on any that remain.
int gNotifications = 0;
// Firmware events take a plain function pointer, which can't carry captures, so the count lives in
// a global.
VOID EFIAPI CountNotification(EFI_EVENT, VOID*) { ++gNotifications; }

int gInvalidations = 0;
EFI_STATUS EFIAPI CountInvalidation() {
  ++gInvalidations;
  // A warning is neither success nor an ordinary error, so seeing it come back from the machine
  // shows that the driver's own status is passed through.
  return EFI_WARN_WRITE_FAILURE;
}
// Global because the installed pointer is still called after the action has returned, even after
// ExitBootServices.
STORE_INVALIDATE_PROTOCOL gInvalidateProtocol = {&CountInvalidation};

class MachineServices : public MachineTest {
 protected:
  // The counters outlive a single test, so they are zeroed each time. The base SetUp must still
  // run, since it clears the probe.
  void SetUp() override {
    MachineTest::SetUp();
    gNotifications = 0;
    gInvalidations = 0;
  }
};

TEST_F(MachineServices, ExitBootServices_SignalsTheDriversEventAndEndsBootServices) {
  gProbe.Action = [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    EFI_EVENT event = nullptr;
    return st->BootServices->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, &CountNotification, nullptr,
                                         &event);
  };
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // Creating the event must not signal it; the zero here ties the later count of 1 to
  // ExitBootServices.
  EXPECT_EQ(gNotifications, 0);
  EXPECT_EQ(machine_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(gNotifications, 1);
  EXPECT_TRUE(machine_->Firmware()->BootServicesExited());
  EXPECT_EQ(machine_->SystemTable()->BootServices, nullptr);
  // The runtime services stay reachable, as the operating system needs them.
  EXPECT_EQ(machine_->SystemTable()->RuntimeServices, machine_->RuntimeServices());
}

TEST_F(MachineServices, SetVirtualAddressMap_MovesTheRuntimeTablesUntilThePowerCycle) {
  gProbe.Action = [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    // As the variable driver does: the flash it reads at runtime becomes
    // runtime memory, so the window moves with the switch.
    EFI_DXE_SERVICES* dxe = nullptr;
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
      // EFI_GUID is a plain C struct without an equality operator, so the bytes are compared.
      if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &DXE_SERVICES_TABLE_GUID, sizeof(EFI_GUID)) == 0) {
        dxe = static_cast<EFI_DXE_SERVICES*>(st->ConfigurationTable[i].VendorTable);
      }
    }
    if (dxe == nullptr) return EFI_NOT_FOUND;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
    EFI_STATUS status = dxe->GetMemorySpaceDescriptor(FLASH_WINDOW_BASE, &descriptor);
    if (EFI_ERROR(status)) return status;
    // The call sets the whole attribute mask, so the current attributes are read first and
    // EFI_MEMORY_RUNTIME is added to them; passing the flag alone would drop the others.
    status = dxe->SetMemorySpaceAttributes(FLASH_WINDOW_BASE, 0x10000, descriptor.Attributes | EFI_MEMORY_RUNTIME);
    if (EFI_ERROR(status)) return status;
    EFI_EVENT event = nullptr;
    return st->BootServices->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, &CountNotification, nullptr,
                                         &event);
  };
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // Kept only to compare with the address after the switch.
  EFI_RUNTIME_SERVICES* const physical = machine_->RuntimeServices();
  EXPECT_EQ(machine_->SetVirtualAddressMap(), EFI_UNSUPPORTED) << "only after ExitBootServices";
  // The refused call also leaves a violation, which would fail the test in TearDown if it stayed.
  machine_->ClearViolations();
  ASSERT_EQ(machine_->ExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(machine_->SetVirtualAddressMap(), EFI_SUCCESS);
  // The callback is registered for the address change alone, so the ExitBootServices call before
  // it adds nothing to the count.
  EXPECT_EQ(gNotifications, 1);
  EXPECT_TRUE(machine_->Firmware()->VirtualAddressMapSet());
  EXPECT_NE(machine_->RuntimeServices(), physical);
  // Reading the signature through the moved pointer shows that the table can really be reached at
  // its new address.
  EXPECT_EQ(machine_->RuntimeServices()->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_NE(Flash().WindowAddress(), Flash().PhysicalBase());

  // The next boot finds the flash at its physical address again.
  machine_->PowerCycle();
  EXPECT_EQ(Flash().WindowAddress(), Flash().PhysicalBase());
  // This boot only has to fill the mirror; it needs neither the event nor the runtime attribute.
  gProbe.Action = nullptr;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(gProbe.MirrorCopy, Flash().Image());
  EXPECT_EQ(machine_->SetVirtualAddressMap(), EFI_UNSUPPORTED);
  machine_->ClearViolations();
  machine_->PowerCycle();
  // With nothing booted the answer is EFI_NOT_READY, not EFI_UNSUPPORTED, and unlike the refusals
  // above it needs no ClearViolations before TearDown.
  EXPECT_EQ(machine_->SetVirtualAddressMap(), EFI_NOT_READY);
}

TEST_F(MachineServices, InstallLockMilestone_SignalsTheRegistrationAtEveryInstallation) {
  gProbe.Action = [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    EFI_EVENT event = nullptr;
    EFI_STATUS status =
        st->BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &CountNotification, nullptr, &event);
    if (EFI_ERROR(status)) return status;
    VOID* registration = nullptr;
    // Ties the event to the protocol GUID, so that each later installation signals it. The
    // registration key is not needed, because the test looks the handles up in the database.
    return st->BootServices->RegisterProtocolNotify(&LOCK_MILESTONE_PROTOCOL_GUID, event, &registration);
  };
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(machine_->InstallLockMilestone(), EFI_SUCCESS);
    EXPECT_EQ(gNotifications, i) << "the notification runs before the installation returns";
  }
  const std::vector<EFI_HANDLE> handles = machine_->Firmware()->Protocols().HandlesWith(LOCK_MILESTONE_PROTOCOL_GUID);
  // Three installations give three handles, so each one uses a handle of its own and doesn't
  // replace the interface on an earlier one.
  EXPECT_EQ(handles.size(), 3u);
  EXPECT_EQ(handles, machine_->Milestone()->Handles());
  for (EFI_HANDLE handle : handles) {
    VOID* interface = nullptr;
    ASSERT_EQ(machine_->Firmware()->Protocols().HandleProtocol(handle, &LOCK_MILESTONE_PROTOCOL_GUID, &interface),
              EFI_SUCCESS);
    EXPECT_EQ(static_cast<LOCK_MILESTONE_PROTOCOL*>(interface)->Revision, sim::LockMilestone::kRevision);
  }

  ASSERT_EQ(machine_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(machine_->InstallLockMilestone(), EFI_UNSUPPORTED);
  // Still 3: the refused installation must not signal the event.
  EXPECT_EQ(gNotifications, 3);
  machine_->PowerCycle();
  EXPECT_EQ(machine_->InstallLockMilestone(), EFI_NOT_READY);
}

TEST_F(MachineServices, CallInvalidateStore_CallsWhatTheDriverInstalled) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // The first boot has no action, so nothing has installed the protocol yet.
  EXPECT_EQ(machine_->CallInvalidateStore(), EFI_NOT_FOUND);

  gProbe.Action = [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    EFI_HANDLE handle = nullptr;
    return st->BootServices->InstallProtocolInterface(&handle, &STORE_INVALIDATE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                      &gInvalidateProtocol);
  };
  // An action only runs during a boot, so the machine must boot again for the protocol to be
  // installed.
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(machine_->CallInvalidateStore(), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(gInvalidations, 1);
  // A runtime caller can still reach it after ExitBootServices.
  ASSERT_EQ(machine_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(machine_->CallInvalidateStore(), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(gInvalidations, 2);
}

TEST_F(MachineServices, PlatformViolation_OutlivesThePowerCycle) {
  gProbe.Action = [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    // An address that never came from AllocatePool, which makes the FreePool call below a
    // violation.
    static UINT64 notPool = 0;
    st->BootServices->FreePool(&notPool);
    return EFI_SUCCESS;
  };
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(machine_->Violations().size(), 1u);
  machine_->PowerCycle();
  // Taken only after the power cycle, to show that the list survives it. This also empties the
  // list for TearDown.
  TakeViolation("FreePool");
}

TEST_F(MachineServices, FlashViolation_IsCollectedOnce) {
  // A write to the volume header, which the driver does not own.
  gProbe.Action = [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    VOID* interface = nullptr;
    st->BootServices->LocateProtocol(&EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, nullptr, &interface);
    auto* fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL*>(interface);
    UINT8 zero = 0;
    UINTN count = 1;
    // Offset 0x10 of block 0 lies below 0x48, where the store used by the driver's writes begins.
    return fvb->Write(fvb, 0, 0x10, &count, &zero);
  };
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(machine_->Violations().size(), 1u) << machine_->ViolationReport();
  machine_->PowerCycle();
  // The count must stay at 1: a violation already collected during the boot must not be added
  // again by the power cycle.
  EXPECT_EQ(machine_->Violations().size(), 1u) << machine_->ViolationReport();
  // A flash violation between boots is collected too.
  const UINT8 zero = 0;
  // Programs the flash directly, without firmware or driver, at another header offset. The list
  // grows from 1 to 2 although no boot is running.
  Flash().Program(FLASH_WINDOW_BASE + 0x20, &zero, 1);
  EXPECT_EQ(machine_->Violations().size(), 2u) << machine_->ViolationReport();
  // TakeViolation accepts exactly one entry, so the two collected here are cleared directly.
  machine_->ClearViolations();
  EXPECT_TRUE(machine_->Violations().empty());
  EXPECT_EQ(machine_->ViolationReport(), "");
}

}  // namespace
}  // namespace machinetest
