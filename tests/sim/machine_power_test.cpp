// A run is a sequence of boots over one flash: a power cycle keeps the flash
// bytes and loses everything else, a power cut armed on the flash counts its
// operations across reboots, and a machine can start from a saved image.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/sim/machine_fixture.h"
#include "sim/components/flash_mirror.h"
#include "sim/components/policy_provider.h"

namespace machinetest {
namespace {

// Runs small write sequences inside a booting machine and checks what the flash holds afterwards.
// Each test that boots stores a lambda in gProbe.Action, which runs during Boot() and reports
// through captured locals, so the action must be set before the boot it is meant for. Writes go
// through WriteMainStore, and the tests read the result back from Flash() or from the probe's
// MirrorCopy. Flash contents and an armed cut carry over from one boot to the next, so the order
// of boots and power cycles is part of what is tested.
constexpr EFI_GUID kScratchProtocolGuid = {0x5C4A7C11, 0x0001, 0x0002, {9, 8, 7, 6, 5, 4, 3, 2}};

// Programs `bytes` into MainStore at `offset` through the first FVB instance,
// as a driver does, and answers the Write status.
EFI_STATUS WriteMainStore(EFI_SYSTEM_TABLE* st, UINT64 offset, std::vector<UINT8> bytes) {
  VOID* interface = nullptr;
  if (st->BootServices->LocateProtocol(&EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  auto* fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL*>(interface);
  // Write takes the count by pointer and the data as a mutable buffer, hence the local variable
  // and the vector passed by value.
  UINTN count = bytes.size();
  // The store begins 0x48 bytes into block 0, so offset 0 lands at 0x48 and offset 4 at 0x4C.
  // Tests see the same bytes at NvBase() + offset.
  return fvb->Write(fvb, 0, static_cast<UINTN>(0x48 + offset), &count, bytes.data());
}

using MachinePower = MachineTest;

TEST_F(MachinePower, PowerCycle_KeepsTheFlashAndLosesEverythingElse) {
  std::vector<EFI_STATUS> seen;
  gProbe.Action = [&seen](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    // The same action runs in both boots. Without the clear, seen[0] would still hold the first
    // boot's answer and the check after the second boot would prove nothing.
    seen.clear();
    VOID* interface = nullptr;
    // The lookup has to come before the installation below, so that EFI_NOT_FOUND in the second
    // boot shows the first boot's protocol is gone.
    seen.push_back(st->BootServices->LocateProtocol(&kScratchProtocolGuid, nullptr, &interface));
    EFI_HANDLE handle = nullptr;
    // Static because the protocol database keeps this pointer after the action has returned.
    static UINT64 scratch = 0;
    seen.push_back(
        st->BootServices->InstallProtocolInterface(&handle, &kScratchProtocolGuid, EFI_NATIVE_INTERFACE, &scratch));
    seen.push_back(WriteMainStore(st, 0, {0x12, 0x34, 0x56, 0x78}));
    return EFI_SUCCESS;
  };
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(seen, (std::vector<EFI_STATUS>{EFI_NOT_FOUND, EFI_SUCCESS, EFI_SUCCESS}));
  POLICY_PROVIDER_PROTOCOL* policy = machine_->Policy()->Interface();
  UINT8 table[64];
  UINT32 offered = 64;
  ASSERT_EQ(policy->GetPolicyData(policy, &VARIABLE_POLICY_DATA_GUID, table, &offered), EFI_SUCCESS);
  // One recorded call is needed here, so that the empty list after the next boot points to a new
  // provider and not to one that was never asked.
  ASSERT_EQ(machine_->Policy()->Calls().size(), 1u);

  machine_->PowerCycle();
  EXPECT_FALSE(machine_->Booted());
  EXPECT_EQ(machine_->Firmware(), nullptr);
  EXPECT_EQ(machine_->SystemTable(), nullptr);
  EXPECT_EQ(machine_->Mirror(), nullptr);
  EXPECT_EQ(machine_->Policy(), nullptr);
  EXPECT_TRUE(machine_->FvbInstances().empty());
  EXPECT_EQ(machine_->ExitBootServices(), EFI_NOT_READY);
  // The flash is read while nothing is booted, so these bytes can't come from a repeated write by
  // the action.
  EXPECT_EQ(Flash().Read(machine_->NvBase(), 4), (std::vector<UINT8>{0x12, 0x34, 0x56, 0x78}));

  // The next boot starts from the flash: the protocol installed last time is
  // gone, the providers are new, the mirror copies the programmed bytes.
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(seen[0], EFI_NOT_FOUND);
  EXPECT_TRUE(machine_->Policy()->Calls().empty());
  // The size is asserted first because the iterators below would otherwise run past the end of a
  // short copy.
  ASSERT_EQ(gProbe.MirrorCopy.size(), Flash().Size());
  EXPECT_EQ(std::vector<UINT8>(gProbe.MirrorCopy.begin() + 0x48, gProbe.MirrorCopy.begin() + 0x4C),
            (std::vector<UINT8>{0x12, 0x34, 0x56, 0x78}));
}

TEST_F(MachinePower, PowerCut_ArmedInOneBootStrikesInTheNext) {
  // Built by hand because the cut is armed before Boot(), which would otherwise create the machine
  // too late.
  Build();
  std::vector<EFI_STATUS> writes;
  int boot = 0;
  gProbe.Action = [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    writes.clear();
    ++boot;
    // Boot 1 uses up two operations. Later boots take the other branch, so the third boot repeats
    // exactly the writes that failed in the second.
    if (boot == 1) {
      writes.push_back(WriteMainStore(st, 0, {0x00, 0x00, 0x00, 0x00}));
      writes.push_back(WriteMainStore(st, 4, {0x00, 0x00, 0x00, 0x00}));
    } else {
      writes.push_back(WriteMainStore(st, 8, {0x11, 0x22, 0x33, 0x44}));
      writes.push_back(WriteMainStore(st, 12, {0x55}));
    }
    return EFI_SUCCESS;
  };
  // The third operation is cut after two bytes. An operation is a whole write, not a byte: the two
  // four-byte writes of boot 1 succeed as operations 1 and 2, and the write at offset 8 in boot 2
  // is the third.
  machine_->ArmPowerCut(3, 2);

  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(writes, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS}));
  EXPECT_FALSE(machine_->PowerLost());
  machine_->PowerCycle();

  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // The first write is torn and the second finds the power already gone, so both fail. The action
  // still returns EFI_SUCCESS, which is why Boot() can be asserted separately.
  EXPECT_EQ(writes, (std::vector<EFI_STATUS>{EFI_DEVICE_ERROR, EFI_DEVICE_ERROR}));
  EXPECT_TRUE(machine_->PowerLost());
  machine_->PowerCycle();
  EXPECT_TRUE(machine_->PowerLost()) << "the loss stays visible until the machine is powered again";
  // The torn program kept its first two bytes; nothing after it happened.
  EXPECT_EQ(Flash().Read(machine_->NvBase() + 8, 5), (std::vector<UINT8>{0x11, 0x22, 0xFF, 0xFF, 0xFF}));

  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_FALSE(machine_->PowerLost());
  // The cut strikes once, so the repeated writes pass. Programming 11 22 33 44 over 11 22 FF FF
  // only clears bits, which NOR flash allows without an erase.
  EXPECT_EQ(writes, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS}));
  EXPECT_EQ(Flash().Read(machine_->NvBase() + 8, 5), (std::vector<UINT8>{0x11, 0x22, 0x33, 0x44, 0x55}));
}

TEST_F(MachinePower, DisarmPowerCut_LetsEveryOperationThrough) {
  Build();
  // A count of 1 would hit the very first operation, which is the only write this test makes.
  machine_->ArmPowerCut(1);
  machine_->DisarmPowerCut();
  // Starts as an error so that an action that never ran can't pass for a successful write.
  EFI_STATUS status = EFI_ABORTED;
  gProbe.Action = [&status](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    status = WriteMainStore(st, 0, {0x01});
    return EFI_SUCCESS;
  };
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_FALSE(machine_->PowerLost());
}

TEST_F(MachinePower, SavedImage_BootsAnotherMachineOnTheSameBytes) {
  Build();
  gProbe.Action = [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) { return WriteMainStore(st, 0, {0xA1, 0xB2}); };
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const std::vector<UINT8> image = Flash().Image();
  const std::string path = ::testing::TempDir() + "machine_power_test.img";
  std::string error;
  ASSERT_TRUE(Flash().SaveImage(path, &error)) << error;
  // TearDown only checks the machine that machine_ holds at the end, so this one is checked before
  // it is dropped.
  ExpectNoViolations(*machine_);
  machine_.reset();
  // The boots below must not write, or the mirror could differ from the saved image for reasons
  // unrelated to loading.
  gProbe.Action = nullptr;

  for (int loaded = 0; loaded < 2; ++loaded) {
    SCOPED_TRACE(loaded ? "from the file" : "from the bytes");
    machine_ = loaded ? sim::Machine::LoadImage(QuietDescription(), path, &error)
                      : sim::Machine::FromImage(QuietDescription(), image, &error);
    // This must stop the test on failure: with machine_ null, Boot() would quietly build a default
    // machine instead of using the image.
    ASSERT_NE(machine_, nullptr) << error;
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(gProbe.MirrorCopy, image);
    ExpectNoViolations(*machine_);
    machine_.reset();
  }
  std::remove(path.c_str());
}

TEST_F(MachinePower, ImageOfTheWrongLength_IsRefused) {
  std::string error;
  // The bytes are all 0xFF, as in erased flash, so the length is what sets this image apart. The
  // result is not kept in machine_, which leaves TearDown nothing to check.
  EXPECT_EQ(sim::Machine::FromImage(QuietDescription(), std::vector<UINT8>(4096, 0xFF), &error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace machinetest
