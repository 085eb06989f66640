// Caller buffers inside the driver's own memory: every pointer argument of the
// services, aimed at each part of what the driver keeps for itself, is
// refused with EFI_INVALID_PARAMETER before anything is read or written, and
// the driver's memory and the flash stay exactly as they were.
#include <gtest/gtest.h>

#include <cstddef>

#include "driver/flash/fvb_table.h"
#include "hostile_fixture.h"
#include "sim/firmware/platform.h"
#include "sim/firmware/protocol_database.h"

namespace hostiletest {
namespace {

// Where in the driver's memory a pointer is aimed.
enum class Target {
  kVolatileHeader,
  // The name field of the record the driver last built in its ScratchRecord, so the pointer leads
  // to a well-formed name and not to random bytes.
  kScratchName,
  kNvLastOffset,
  kZeroBuffer,
  kFvbTableEnd,
  kMainStore,
  // The StoreInvalidateProtocol interface the driver installed: a caller that
  // located the protocol holds its address.
  kInvalidateInterface,
};

// Which argument of which service gets that pointer.
enum class Argument {
  kGetName,
  kGetGuid,
  kGetAttributes,
  kGetDataSize,
  kGetData,
  kNextNameSize,
  kNextName,
  kNextGuid,
  kSetName,
  kSetGuid,
  kSetData,
  kQueryMaximumStorage,
  kQueryRemaining,
  kQueryMaximumVariable,
};

// One pointer argument paired with one place in the driver's memory; Name goes into the failure
// trace.
struct OverlapCase {
  const char* Name;
  Argument Arg;
  Target Aim;
};

// Each argument and each target occurs at least once, though not each pair of them. Where an
// argument is read, the target often holds plausible input: an empty name in the zero buffer, for
// instance, is how GetNextVariableName is asked for the first variable, so only the pointer's
// location gives a reason to refuse it.
const OverlapCase kCases[] = {
    {"GetVariable_Name_InScratchRecord", Argument::kGetName, Target::kScratchName},
    {"GetVariable_Guid_InFvbTable", Argument::kGetGuid, Target::kFvbTableEnd},
    {"GetVariable_Attributes_InZeroBuffer", Argument::kGetAttributes, Target::kZeroBuffer},
    {"GetVariable_DataSize_OnNvLastOffset", Argument::kGetDataSize, Target::kNvLastOffset},
    {"GetVariable_Data_OnVolatileStoreHeader", Argument::kGetData, Target::kVolatileHeader},
    {"GetVariable_Data_OnNvLastOffset", Argument::kGetData, Target::kNvLastOffset},
    {"GetVariable_Data_InZeroBuffer", Argument::kGetData, Target::kZeroBuffer},
    {"GetVariable_Data_OnMainStoreInFlash", Argument::kGetData, Target::kMainStore},
    {"GetNextVariableName_NameSize_OnNvLastOffset", Argument::kNextNameSize, Target::kNvLastOffset},
    {"GetNextVariableName_Name_InZeroBuffer", Argument::kNextName, Target::kZeroBuffer},
    {"GetNextVariableName_Name_InFvbTable", Argument::kNextName, Target::kFvbTableEnd},
    {"GetNextVariableName_Guid_InZeroBuffer", Argument::kNextGuid, Target::kZeroBuffer},
    {"SetVariable_Name_InScratchRecord", Argument::kSetName, Target::kScratchName},
    {"SetVariable_Guid_OnNvLastOffset", Argument::kSetGuid, Target::kNvLastOffset},
    {"SetVariable_Data_OnVolatileStoreHeader", Argument::kSetData, Target::kVolatileHeader},
    {"SetVariable_Data_InMainStore", Argument::kSetData, Target::kMainStore},
    {"QueryVariableInfo_MaximumStorage_OnNvLastOffset", Argument::kQueryMaximumStorage, Target::kNvLastOffset},
    {"QueryVariableInfo_Remaining_OnVolatileStoreHeader", Argument::kQueryRemaining, Target::kVolatileHeader},
    {"QueryVariableInfo_MaximumVariable_InZeroBuffer", Argument::kQueryMaximumVariable, Target::kZeroBuffer},
    {"QueryVariableInfo_Remaining_OnMainStoreInFlash", Argument::kQueryRemaining, Target::kMainStore},
    {"GetVariable_Data_OnTheInvalidateInterface", Argument::kGetData, Target::kInvalidateInterface},
    {"GetVariable_Attributes_OnTheInvalidateInterface", Argument::kGetAttributes, Target::kInvalidateInterface},
    {"GetNextVariableName_Guid_OnTheInvalidateInterface", Argument::kNextGuid, Target::kInvalidateInterface},
    {"QueryVariableInfo_MaximumVariable_OnTheInvalidateInterface", Argument::kQueryMaximumVariable,
     Target::kInvalidateInterface},
};

// Find locates the driver's memory, Aim turns a Target into an address in it, Call passes that
// address to a service, and two Snapshots around the call show whether anything changed. The
// second half of the tests uses only Call, with addresses computed from the flash layout.
class OverlappingBuffers : public HostileCaller {
 protected:
  // Snapshots of every part of the driver's memory the cases aim at.
  struct DriverMemory {
    // Copies, not pointers, so a snapshot taken before a call keeps the old bytes for the
    // comparison afterwards.
    Bytes Volatile, State, Zero, FvbTable, MainStore, Interface;
    bool operator==(const DriverMemory& o) const {
      return Volatile == o.Volatile && State == o.State && Zero == o.Zero && FvbTable == o.FvbTable &&
             MainStore == o.MainStore && Interface == o.Interface;
    }
  };

  // Must run after EnterOs, because the addresses it stores are those valid after the switch to
  // virtual addressing, and again after each Rebuild. It reports problems with EXPECT only, so a
  // pointer may still be null when it returns; the caller has to check for failures before using
  // them.
  void Find() {
    // DriverBuffer identifies a buffer by its exact size alone. These four sizes must therefore
    // differ from one another and from any other live runtime-data pool allocation, or the lookup
    // fails the test as ambiguous.
    volatile_ = DriverBuffer(VOLATILE_BUFFER_SIZE);
    state_ = DriverBuffer(sizeof(DriverState));
    zero_ = DriverBuffer(ZERO_BUFFER_SIZE);
    fvbTable_ = DriverBuffer(FVB_TABLE_CAPACITY * sizeof(FvbEntry));
    // MainStore lies in flash and is no pool allocation, so its address is translated from the
    // physical base instead of looked up by size.
    mainStore_ =
        reinterpret_cast<UINT8*>(static_cast<uintptr_t>(machine_->Firmware()->VirtualAddressOf(machine_->NvBase())));
    VOID* interface = nullptr;
    EXPECT_EQ(EFI_SUCCESS,
              machine_->Firmware()->Protocols().LocateProtocol(&STORE_INVALIDATE_PROTOCOL_GUID, nullptr, &interface));
    // The protocol database still hands out the address from before the switch; it has to be
    // translated before it can be dereferenced or passed to a service.
    interface_ = machine_->Firmware()->VirtualAddressOf(static_cast<UINT8*>(interface));
  }
  // Reads through the pointers Find stored, except for MainStore, which is taken from the
  // simulated flash itself and so shows what is really stored there.
  DriverMemory Snapshot() const {
    return DriverMemory{Bytes(volatile_, volatile_ + VOLATILE_BUFFER_SIZE),
                        Bytes(state_, state_ + sizeof(DriverState)),
                        Bytes(zero_, zero_ + ZERO_BUFFER_SIZE),
                        Bytes(fvbTable_, fvbTable_ + FVB_TABLE_CAPACITY * sizeof(FvbEntry)),
                        MainStoreBytes(),
                        Bytes(interface_, interface_ + sizeof(StoreInvalidateProtocol))};
  }
  UINT8* Aim(Target target) const {
    switch (target) {
      case Target::kVolatileHeader: return volatile_;
      // The ScratchRecord follows the volatile store in the same allocation; 32 more bytes skip
      // its record header and land on the name.
      case Target::kScratchName: return volatile_ + VOLATILE_STORE_SIZE + 32;
      case Target::kNvLastOffset: return state_ + offsetof(DriverState, NvLastOffset);
      case Target::kZeroBuffer: return zero_;
      // The last entry is unused and zero: an empty name, an unused GUID.
      case Target::kFvbTableEnd: return fvbTable_ + (FVB_TABLE_CAPACITY - 1) * sizeof(FvbEntry);
      // Behind the 16-byte store header, where the first record starts.
      case Target::kMainStore: return mainStore_ + 16;
      case Target::kInvalidateInterface: return interface_;
    }
    return nullptr;
  }

  // Every argument other than the aimed one is valid: the name and GUID are those of the stored
  // Probe, and the 64-byte buffer is larger than its 16 bytes. A refusal can then come only from
  // the aimed pointer.
  EFI_STATUS Call(Argument arg, UINT8* aim) {
    std::u16string name = u"Probe";
    EFI_GUID guid = kVendor;
    UINT32 attributes = 0;
    UINT8 data[64] = {};
    UINTN size = sizeof data;
    // An empty name asks for the first variable, so the enumeration needs no earlier call.
    CHAR16 next[64] = {0};
    UINTN nextSize = sizeof next;
    UINT64 sizes[3] = {};
    auto* aimName = reinterpret_cast<CHAR16*>(aim);
    auto* aimGuid = reinterpret_cast<EFI_GUID*>(aim);
    switch (arg) {
      case Argument::kGetName: return Rt()->GetVariable(aimName, &guid, &attributes, &size, data);
      case Argument::kGetGuid: return Rt()->GetVariable(name.data(), aimGuid, &attributes, &size, data);
      case Argument::kGetAttributes:
        return Rt()->GetVariable(name.data(), &guid, reinterpret_cast<UINT32*>(aim), &size, data);
      case Argument::kGetDataSize:
        return Rt()->GetVariable(name.data(), &guid, &attributes, reinterpret_cast<UINTN*>(aim), data);
      case Argument::kGetData: return Rt()->GetVariable(name.data(), &guid, &attributes, &size, aim);
      case Argument::kNextNameSize: return Rt()->GetNextVariableName(reinterpret_cast<UINTN*>(aim), next, &guid);
      case Argument::kNextName: return Rt()->GetNextVariableName(&nextSize, aimName, &guid);
      case Argument::kNextGuid: return Rt()->GetNextVariableName(&nextSize, next, aimGuid);
      case Argument::kSetName: return Rt()->SetVariable(aimName, &guid, kNvBsRt, 8, data);
      case Argument::kSetGuid: return Rt()->SetVariable(name.data(), aimGuid, kNvBsRt, 8, data);
      case Argument::kSetData: return Rt()->SetVariable(name.data(), &guid, kNvBsRt, 16, aim);
      case Argument::kQueryMaximumStorage:
        return Rt()->QueryVariableInfo(kNvBsRt, reinterpret_cast<UINT64*>(aim), &sizes[1], &sizes[2]);
      case Argument::kQueryRemaining:
        return Rt()->QueryVariableInfo(kNvBsRt, &sizes[0], reinterpret_cast<UINT64*>(aim), &sizes[2]);
      case Argument::kQueryMaximumVariable:
        return Rt()->QueryVariableInfo(kNvBsRt, &sizes[0], &sizes[1], reinterpret_cast<UINT64*>(aim));
    }
    // No test expects this status, so an Argument added without a case here makes its test fail
    // instead of passing unnoticed.
    return EFI_ABORTED;
  }

  // Set by Find and stale once the machine is rebuilt or rebooted.
  UINT8* volatile_ = nullptr;
  UINT8* state_ = nullptr;
  UINT8* zero_ = nullptr;
  UINT8* fvbTable_ = nullptr;
  UINT8* mainStore_ = nullptr;
  UINT8* interface_ = nullptr;
};

TEST_P(OverlappingBuffers, EveryPointerArgumentInDriverMemory_InvalidParameterAndNothingChanges) {
  // A fresh machine per case keeps damage done by one case from showing up in, or hiding behind,
  // another.
  for (const OverlapCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    Rebuild();
    Boot();
    ASSERT_EQ(EFI_SUCCESS, Set(u"Probe", kVendor, kNvBsRt, Filled(16, 0x61)));
    EnterOs();
    // A runtime write leaves its record, name included, in the ScratchRecord.
    ASSERT_EQ(EFI_SUCCESS, Set(u"Runtime", kVendor, kNvBsRt, Filled(8, 0x62)));
    Find();
    // Stops before Snapshot could read through a null pointer. HasFailure covers the whole test,
    // so a failed expectation in an earlier case also ends the loop here.
    ASSERT_FALSE(HasFailure());
    const DriverMemory before = Snapshot();

    EXPECT_EQ(EFI_INVALID_PARAMETER, Call(c.Arg, Aim(c.Aim)));

    EXPECT_TRUE(before == Snapshot()) << "the driver's memory or MainStore changed";
    EXPECT_EQ(Filled(16, 0x61), Get(u"Probe"));
    // After a power cycle the driver has only the flash to go by, so both values must come from
    // intact records. The pointers from Find are not used past this point.
    Reboot();
    EXPECT_EQ(Filled(16, 0x61), Get(u"Probe"));
    EXPECT_EQ(Filled(8, 0x62), Get(u"Runtime"));
  }
}

// A caller buffer that merely lies beside the driver's memory is the caller's.
TEST_P(OverlappingBuffers, BuffersOfTheCaller_Served) {
  // The counterpart to the refusals: the same four services with ordinary buffers, so a check that
  // refused too much would fail here.
  Boot();
  ASSERT_EQ(EFI_SUCCESS, Set(u"Probe", kVendor, kNvBsRt, Filled(16, 0x61)));
  EnterOs();
  std::u16string name = u"Probe";
  EFI_GUID guid = kVendor;
  UINT8 data[16];
  UINTN size = sizeof data;
  EXPECT_EQ(EFI_SUCCESS, Rt()->GetVariable(name.data(), &guid, nullptr, &size, data));
  CHAR16 next[64] = {0};
  UINTN nextSize = sizeof next;
  // This call also writes guid, so the SetVariable below uses the vendor GUID it returned.
  EXPECT_EQ(EFI_SUCCESS, Rt()->GetNextVariableName(&nextSize, next, &guid));
  EXPECT_EQ(EFI_SUCCESS, Rt()->SetVariable(name.data(), &guid, kNvBsRt, sizeof data, data));
  UINT64 sizes[3] = {};
  EXPECT_EQ(EFI_SUCCESS, Rt()->QueryVariableInfo(kNvBsRt, &sizes[0], &sizes[1], &sizes[2]));
}

// ---- Outputs aimed at the read-only flash the driver maps.

enum class Stage { kBootTime, kAfterExitBootServices, kVirtualAddressing };
// Places in flash outside MainStore's own bytes, which a check covering only the store's range
// would let through.
enum class FlashAim {
  // The firmware volume header, whose page the driver made runtime memory
  // (in the default layout MainStore's first page).
  kVolumeHeader,
  kBackupArea,
  // The bytes behind MainStore's end on its last page.
  kBehindMainStore,
};

struct FlashCase {
  const char* Name;
  // Selects the layout that moves MainStore away from the volume header. kBehindMainStore is used
  // only with it, since that layout leaves a gap on the store's last page.
  bool AwayFromTheHeader;
  Stage When;
  FlashAim Aim;
};

const FlashCase kFlashCases[] = {
    {"VolumeHeader_BootTime", false, Stage::kBootTime, FlashAim::kVolumeHeader},
    {"VolumeHeader_AfterExitBootServices", false, Stage::kAfterExitBootServices, FlashAim::kVolumeHeader},
    {"VolumeHeader_Virtual", false, Stage::kVirtualAddressing, FlashAim::kVolumeHeader},
    {"BackupArea_BootTime", false, Stage::kBootTime, FlashAim::kBackupArea},
    {"BackupArea_AfterExitBootServices", false, Stage::kAfterExitBootServices, FlashAim::kBackupArea},
    {"VolumeHeaderOnItsOwnPage_AfterExitBootServices", true, Stage::kAfterExitBootServices, FlashAim::kVolumeHeader},
    {"VolumeHeaderOnItsOwnPage_Virtual", true, Stage::kVirtualAddressing, FlashAim::kVolumeHeader},
    {"BehindMainStore_BootTime", true, Stage::kBootTime, FlashAim::kBehindMainStore},
    {"BehindMainStore_Virtual", true, Stage::kVirtualAddressing, FlashAim::kBehindMainStore},
};

// Every argument a service writes through.
const Argument kOutputs[] = {
    Argument::kGetAttributes,       Argument::kGetDataSize,    Argument::kGetData,
    Argument::kNextNameSize,        Argument::kNextName,       Argument::kNextGuid,
    Argument::kQueryMaximumStorage, Argument::kQueryRemaining, Argument::kQueryMaximumVariable,
};

TEST_P(OverlappingBuffers, OutputsInTheFlashTheDriverMaps_InvalidParameterAndNothingFaults) {
  for (const FlashCase& c : kFlashCases) {
    SCOPED_TRACE(c.Name);
    // Rebuild comes first, as it checks and drops the old machine. The description is then reset
    // so that a moved layout doesn't carry over into the next case, which also undoes the
    // PrintViolations setting made in SetUp.
    Rebuild();
    description_ = sim::MachineDescription{};
    description_.Firmware.PrintViolations = false;
    if (c.AwayFromTheHeader) {
      // MainStore on pages of its own, ending 2 KiB short of its last page's end.
      description_.VariableBase = FLASH_WINDOW_BASE + 0x10000;
      // The store ends at offset 0x10000 + 0xF800 = 0x1F800, which leaves 0x800 bytes up to the
      // page end at 0x20000, where the backup area begins.
      description_.VariableLength = 0xF800;
      description_.BackupBase = FLASH_WINDOW_BASE + 0x20000;
    }
    Boot();
    ASSERT_EQ(EFI_SUCCESS, Set(u"Probe", kVendor, kNvBsRt, Filled(16, 0x61)));
    // The two steps of EnterOs taken one at a time, because kAfterExitBootServices needs the state
    // between them, with addresses still physical.
    if (c.When != Stage::kBootTime) ASSERT_EQ(EFI_SUCCESS, machine_->ExitBootServices());
    if (c.When == Stage::kVirtualAddressing) ASSERT_EQ(EFI_SUCCESS, machine_->SetVirtualAddressMap());
    UINT64 physical = 0;
    switch (c.Aim) {
      case FlashAim::kVolumeHeader: physical = FLASH_WINDOW_BASE + 16; break;
      case FlashAim::kBackupArea: physical = machine_->BackupAreaBase().value_or(0) + 16; break;
      case FlashAim::kBehindMainStore: physical = machine_->NvBase() + machine_->NvAreaLength() + 8; break;
    }
    // Without a backup area, value_or(0) + 16 gives 16; the case then fails here instead of aiming
    // at a meaningless low address.
    ASSERT_NE(16u, physical);
    const UINT64 aim =
        c.When == Stage::kVirtualAddressing ? machine_->Firmware()->VirtualAddressOf(physical) : physical;
    // All nine outputs share one machine, since a refused call must leave nothing behind that
    // could affect the next.
    for (const Argument arg : kOutputs) {
      EXPECT_EQ(EFI_INVALID_PARAMETER, Call(arg, reinterpret_cast<UINT8*>(static_cast<uintptr_t>(aim))))
          << "argument " << static_cast<int>(arg);
    }
    EXPECT_EQ(Filled(16, 0x61), Get(u"Probe"));
  }
}

// Runs each test twice, against the linked-in driver and against the loaded image.
INSTANTIATE_TEST_SUITE_P(Builds, OverlappingBuffers, ::testing::Values(Build::kLinkedIn, Build::kImage), BuildName);

}  // namespace
}  // namespace hostiletest
