// The runtime interfaces across the switch to virtual addressing: their
// functions are entry points in runtime code that move with it. The FVB and
// extension slots are converted by the driver that uses them (here the test
// does what the driver does); the forwarding provider converts its own.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/firmware/runtime_thunks.h"
#include "tests/sim/virtual_fixture.h"

namespace simvirtual {
namespace {

constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class RuntimeInterfacesTest : public VirtualSwitchTest {
 protected:
  // What the driver's conversion does for one FVB table entry: every slot
  // through the unconverted interface pointer, then the pointer itself.
  void ConvertLikeTheDriver(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL** fvb, FVB_EXTENSION_PROTOCOL** extension) {
    auto convert = [this](void* slot) {
      rt->ConvertPointer(EFI_CONVERT_POINTER_DISPOSITION, static_cast<VOID**>(slot));
    };
    EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* f = *fvb;
    convert(&f->GetBlockSize);
    convert(&f->GetPhysicalAddress);
    convert(&f->GetAttributes);
    convert(&f->SetAttributes);
    convert(&f->Read);
    convert(&f->Write);
    convert(&f->EraseBlocks);
    convert(fvb);
    convert(&(*extension)->EraseCustomRange);
    convert(extension);
  }
};

TEST_F(RuntimeInterfacesTest, RuntimeEntry_IsCodeInRuntimeMemory_ThatCannotBeWritten) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* fvb = instances[0]->Fvb();
  EXPECT_EQ(platform->MemoryTypeOf(reinterpret_cast<VOID*>(fvb->Read)), EfiRuntimeServicesCode);
  EXPECT_EQ(platform->MemoryTypeOf(reinterpret_cast<VOID*>(forwarding->Interface()->ForwardGetVariable)),
            EfiRuntimeServicesCode);
  // One entry per function, whatever the instance.
  EXPECT_EQ(sim::RuntimeEntryOf(platform->Thunks().HostFunctionOf(reinterpret_cast<VOID*>(fvb->Read))),
            reinterpret_cast<VOID*>(fvb->Read));
  EXPECT_FAULT(Poke(reinterpret_cast<UINT64>(fvb->Read), 0xC3));
}

TEST_F(RuntimeInterfacesTest, FvbConvertedByItsUser_WorksAfterTheSwitch_OldEntryFaults) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* fvb = instances[0]->Fvb();
  FVB_EXTENSION_PROTOCOL* extension = instances[0]->Extension();
  const EFI_FVB_GET_PHYSICAL_ADDRESS oldGetPhysicalAddress = fvb->GetPhysicalAddress;
  const EFI_FVB_READ oldRead = fvb->Read;
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* userFvb = fvb;
  FVB_EXTENSION_PROTOCOL* userExtension = extension;
  OnVirtualAddressChange([&] { ConvertLikeTheDriver(&userFvb, &userExtension); });
  const UINT8 byte = 0x5C;
  ASSERT_EQ(flash->Program(AreaBase() + 0x10, &byte, 1), EFI_SUCCESS);
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);

  ASSERT_NE(userFvb, fvb);
  ASSERT_NE(userFvb->GetPhysicalAddress, oldGetPhysicalAddress);
  ASSERT_EQ(platform->MemoryTypeOf(reinterpret_cast<VOID*>(userFvb->GetPhysicalAddress)), EfiRuntimeServicesCode);
  // GetPhysicalAddress answers where the volume can be read now.
  EFI_PHYSICAL_ADDRESS volume = 0;
  ASSERT_EQ(userFvb->GetPhysicalAddress(userFvb, &volume), EFI_SUCCESS);
  EXPECT_EQ(volume, flash->WindowAddress() + flash->Layout().Volumes[0].Offset);
  EXPECT_NE(volume, flash->PhysicalBase());
  // Only the area's pages were made runtime memory: the volume header's page
  // is not mapped after the switch, as an operating system maps only the
  // runtime ranges.
  EXPECT_FAULT((void)Peek(volume + 40));
  // Reads and writes reach the part.
  UINT8 read = 0;
  UINTN count = 1;
  ASSERT_EQ(userFvb->Read(userFvb, 1, 0x10, &count, &read), EFI_SUCCESS);
  EXPECT_EQ(read, 0x5C);
  const UINT8 cleared = 0x0C;
  count = 1;
  ASSERT_EQ(userFvb->Write(userFvb, 1, 0x11, &count, const_cast<UINT8*>(&cleared)), EFI_SUCCESS);
  EXPECT_EQ(Peek(volume + 0x1011), 0x0C);
  EXPECT_EQ(userExtension->EraseCustomRange(userExtension, 1, 0x10, 1, 0x11), EFI_SUCCESS);
  EXPECT_EQ(Peek(volume + 0x1010), 0xFF);
  EXPECT_EQ(Peek(volume + 0x1011), 0xFF);

  // What a user that forgot a conversion meets: the entry, or the interface,
  // at its old address is gone.
  EXPECT_FAULT(oldGetPhysicalAddress(userFvb, &volume));
  EXPECT_FAULT(oldRead(userFvb, 1, 0, &count, &read));
  EXPECT_FAULT((void)Peek(reinterpret_cast<UINT64>(fvb)));
}

TEST_F(RuntimeInterfacesTest, FvbNotConverted_FaultsAfterTheSwitch) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* fvb = instances[0]->Fvb();
  // Only the interface pointer converted, not its slots: the slots still
  // hold the old entry addresses.
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL* userFvb = fvb;
  OnVirtualAddressChange(
      [&] { rt->ConvertPointer(EFI_CONVERT_POINTER_DISPOSITION, reinterpret_cast<VOID**>(&userFvb)); });
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS volume = 0;
  EXPECT_FAULT(userFvb->GetPhysicalAddress(userFvb, &volume));
}

TEST_F(RuntimeInterfacesTest, ForwardingProvider_ConvertsItsOwnSlots_AndServesAfterTheSwitch) {
  FORWARDING_VARIABLE_PROTOCOL* interface = forwarding->Interface();
  const EFI_SET_VARIABLE oldSet = interface->ForwardSetVariable;
  const EFI_GET_VARIABLE oldGet = interface->ForwardGetVariable;
  // The caller converts only its pointer to the interface.
  FORWARDING_VARIABLE_PROTOCOL* user = interface;
  OnVirtualAddressChange([&] { rt->ConvertPointer(EFI_CONVERT_POINTER_DISPOSITION, reinterpret_cast<VOID**>(&user)); });
  ASSERT_EQ(ExitAndSwitch(), EFI_SUCCESS);

  ASSERT_NE(user, interface);
  EXPECT_EQ(forwarding->Interface(), user);
  EXPECT_EQ(platform->MemoryTypeOf(user), EfiRuntimeServicesData);
  // The slots hold the entries' new addresses (checked before calling them,
  // so a stale slot fails the test instead of ending it).
  ASSERT_NE(user->ForwardSetVariable, oldSet);
  ASSERT_NE(user->ForwardGetVariable, oldGet);
  ASSERT_EQ(platform->MemoryTypeOf(reinterpret_cast<VOID*>(user->ForwardSetVariable)), EfiRuntimeServicesCode);
  ASSERT_EQ(platform->MemoryTypeOf(reinterpret_cast<VOID*>(user->ForwardGetVariable)), EfiRuntimeServicesCode);

  CHAR16 name[] = u"Fwd";
  EFI_GUID guid = FORWARDED_VENDOR_GUID;
  UINT8 data[] = {1, 2, 3};
  ASSERT_EQ(user->ForwardSetVariable(name, &guid, NV_BS_RT, sizeof data, data), EFI_SUCCESS);
  UINT8 back[8] = {};
  UINTN size = sizeof back;
  UINT32 attributes = 0;
  ASSERT_EQ(user->ForwardGetVariable(name, &guid, &attributes, &size, back), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof data);
  EXPECT_EQ(0, std::memcmp(back, data, sizeof data));
  EXPECT_EQ(attributes, NV_BS_RT);
  ASSERT_EQ(forwarding->Calls().size(), 2u);

  EXPECT_FAULT(oldSet(name, &guid, NV_BS_RT, sizeof data, data));
  EXPECT_FAULT((void)Peek(reinterpret_cast<UINT64>(interface)));
}

TEST_F(RuntimeInterfacesTest, ForwardingProviderGone_ItsNotificationDoesNothing) {
  FORWARDING_VARIABLE_PROTOCOL* interface = forwarding->Interface();
  const EFI_SET_VARIABLE oldSet = interface->ForwardSetVariable;
  forwarding.reset();
  ASSERT_EQ(platform->ExitBootServices(), EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> map = platform->ProposeVirtualAddressMap();
  // Keep the pool where it is, so the abandoned interface can be looked at.
  for (EFI_MEMORY_DESCRIPTOR& d : map)
    if (d.Type == EfiRuntimeServicesData) d.VirtualStart = d.PhysicalStart;
  ASSERT_EQ(CallWith(map), EFI_SUCCESS);
  EXPECT_EQ(interface->ForwardSetVariable, oldSet);
}

}  // namespace
}  // namespace simvirtual
