// The runtime layer: its set-up on the simulated platform, the AtRuntime flag,
// the configuration-table lookup, its release, and the pointer conversion at
// the switch to virtual addressing. The conversion is watched through a
// ConvertPointer of the test's own that records every address it is handed
// and moves the pointer there by a fixed distance, as a virtual map that
// shifts all runtime memory would.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "driver/startup/runtime_layer.h"
#include "driver/services/authenticated_write.h"
#include "driver/flash/fvb_table.h"
#include "driver/store/store_condition.h"
#include "sim/firmware/platform.h"

namespace {

// Large enough that a shifted address cannot be mistaken for the original: 0xFFC81000 becomes
// 0x1000FFC81000.
constexpr UINTN kShift = 0x100000000000ULL;

// Holds the locations of the converted pointers in call order, not their values. It is global
// because the firmware-style callback has no context argument, so the fixtures must clear it
// between tests.
std::vector<VOID *> gConverted;
std::vector<UINTN> gDispositions;

// Stands in for the runtime service of the same signature and reports success on every call, so
// the tests see the full sequence of conversions.
EFI_STATUS EFIAPI RecordingConvertPointer(UINTN DebugDisposition, VOID **Address) {
  gDispositions.push_back(DebugDisposition);
  // The location stays the same when the pointer in it is shifted, so a test can compare it with
  // an expression such as &gModule.State after the conversion.
  gConverted.push_back(Address);
  *Address = reinterpret_cast<VOID *>(reinterpret_cast<UINTN>(*Address) + kShift);
  return EFI_SUCCESS;
}

std::vector<EFI_EVENT> gClosed;
// Must hold the platform's own CloseEvent before RecordingCloseEvent is put into a table, because
// the recorder forwards through it without a null check.
EFI_CLOSE_EVENT gRealCloseEvent = nullptr;

// Notes the event and then really closes it, so the platform's counts of open events still fall as
// they would without the recorder.
EFI_STATUS EFIAPI RecordingCloseEvent(EFI_EVENT Event) {
  gClosed.push_back(Event);
  return gRealCloseEvent(Event);
}

// Compares pointers as integers. After the shift they no longer point at real memory and must not
// be dereferenced.
UINTN Bits(const VOID *Pointer) { return reinterpret_cast<UINTN>(Pointer); }

class RuntimeLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(sim::PlatformOptions{}); }

  // Can be called again inside a test to replace the default platform with one built from other
  // options. The driver's globals are reset and the old platform is destroyed before the new one
  // is built, so two platforms never exist side by side here.
  void Boot(sim::PlatformOptions options) {
    gModule_Reset();
    platform_.reset();
    // Violations are not printed as they occur; TearDown turns them into test failures instead.
    options.PrintViolations = false;
    platform_ = std::make_unique<sim::Platform>(options);
  }

  void TearDown() override {
    // Must run before platform_ is reset, since the list of violations belongs to the platform.
    for (const std::string &v : platform_->Violations()) ADD_FAILURE() << "violation: " << v;
    gModule_Reset();
    platform_.reset();
  }

  // Puts the driver's globals and the recorders back to their starting state. gRealCloseEvent is
  // left as it is, so a test that uses the close recorder sets it first.
  static void gModule_Reset() {
    ResetDriverImage();
    gConverted.clear();
    gDispositions.clear();
    gClosed.clear();
  }

  // Asks the platform rather than gModule, so an event that was created but whose handle was lost
  // would still be counted.
  size_t OpenExitEvents() const { return platform_->OpenEventCount(EVT_SIGNAL_EXIT_BOOT_SERVICES); }
  size_t OpenVirtualEvents() const { return platform_->OpenEventCount(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE); }

  std::unique_ptr<sim::Platform> platform_;
};

TEST_F(RuntimeLayerTest, SetUp_KeepsTablesFindsDxeServicesAndCreatesBothEvents) {
  EFI_SYSTEM_TABLE *system = platform_->SystemTable();
  ASSERT_EQ(InitRuntimeLayer(system), EFI_SUCCESS);

  EXPECT_TRUE(gModule.RuntimeLayerReady);
  EXPECT_EQ(gModule.SystemTable, system);
  EXPECT_EQ(gModule.BootServices, system->BootServices);
  EXPECT_EQ(gModule.RuntimeServices, system->RuntimeServices);
  // Without this check, a null table on both sides would let the next comparison pass.
  ASSERT_NE(platform_->DxeServices(), nullptr);
  EXPECT_EQ(gModule.DxeServices, platform_->DxeServices());
  EXPECT_NE(gModule.ExitEvent, nullptr);
  EXPECT_NE(gModule.VirtualEvent, nullptr);
  EXPECT_EQ(OpenExitEvents(), 1u);
  EXPECT_EQ(OpenVirtualEvents(), 1u);
  EXPECT_FALSE(gModule.AtRuntime);
}

// Unchanged handles alone would not rule out a second pair of events, so the open counts are
// checked too: a repeated creation would make them 2.
TEST_F(RuntimeLayerTest, SetUpTwice_SecondRunDoesNothing) {
  ASSERT_EQ(InitRuntimeLayer(platform_->SystemTable()), EFI_SUCCESS);
  const EFI_EVENT exitEvent = gModule.ExitEvent, virtualEvent = gModule.VirtualEvent;
  EXPECT_EQ(InitRuntimeLayer(platform_->SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gModule.ExitEvent, exitEvent);
  EXPECT_EQ(gModule.VirtualEvent, virtualEvent);
  EXPECT_EQ(OpenExitEvents(), 1u);
  EXPECT_EQ(OpenVirtualEvents(), 1u);
}

TEST_F(RuntimeLayerTest, SetUpWithoutDxeServicesTable_LeavesItsPointerNull) {
  sim::PlatformOptions options;
  options.InstallDxeServices = false;
  // Replaces the platform SetUp has already booted, as the option takes effect when a platform is
  // built.
  Boot(options);
  ASSERT_EQ(InitRuntimeLayer(platform_->SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gModule.DxeServices, nullptr);
  EXPECT_EQ(OpenExitEvents(), 1u);
}

TEST_F(RuntimeLayerTest, SetUpWithNullSystemTable_InvalidParameterAndNotReady) {
  EXPECT_EQ(InitRuntimeLayer(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(gModule.RuntimeLayerReady);
  // Nothing may be taken from the tables when the parameter is refused, so the pointer keeps its
  // null from the reset.
  EXPECT_EQ(gModule.BootServices, nullptr);
}

// The parameter says which CreateEvent call fails: the first makes the exit event, the second the
// virtual-address event.
class CreateEventFailureTest : public RuntimeLayerTest, public ::testing::WithParamInterface<uint64_t> {};

INSTANTIATE_TEST_SUITE_P(FailingCall, CreateEventFailureTest, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<uint64_t> &Info) {
                           return Info.param == 1 ? "ExitEvent" : "VirtualEvent";
                         });

// The second case is the harder one: the exit event already exists when the next creation fails,
// so the set-up has to close it and clear its handle before it returns the status.
TEST_P(CreateEventFailureTest, EventCannotBeCreated_StatusReturnedAndNothingLeftOpen) {
  sim::Injection injection;
  injection.Service = sim::Service::CreateEvent;
  injection.Status = EFI_OUT_OF_RESOURCES;
  injection.Nth = GetParam();
  platform_->Inject(injection);

  EXPECT_EQ(InitRuntimeLayer(platform_->SystemTable()), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(gModule.RuntimeLayerReady);
  EXPECT_EQ(gModule.ExitEvent, nullptr);
  EXPECT_EQ(gModule.VirtualEvent, nullptr);
  EXPECT_EQ(OpenExitEvents(), 0u);
  EXPECT_EQ(OpenVirtualEvents(), 0u);
}

TEST_F(RuntimeLayerTest, AtRuntime_SetOnlyByTheExitBootServicesNotification) {
  ASSERT_EQ(InitRuntimeLayer(platform_->SystemTable()), EFI_SUCCESS);
  EFI_BOOT_SERVICES *boot = platform_->BootServices();
  // Raising and restoring the task priority gives pending notifications a chance to run; none of
  // that may set the flag before boot services end.
  const EFI_TPL old = boot->RaiseTPL(TPL_NOTIFY);
  EXPECT_FALSE(gModule.AtRuntime);
  boot->RestoreTPL(old);
  EXPECT_FALSE(gModule.AtRuntime);

  ASSERT_EQ(platform_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(gModule.AtRuntime);
}

TEST_F(RuntimeLayerTest, Release_ClosesExitEventThenVirtualEventThenBeforeExitEvent) {
  // Both tables are copied so that CloseEvent can be replaced without touching the platform's own.
  // The copied system table must then point at the copied boot services, or the driver would
  // bypass the recorder.
  EFI_SYSTEM_TABLE system = *platform_->SystemTable();
  EFI_BOOT_SERVICES boot = *platform_->BootServices();
  gRealCloseEvent = boot.CloseEvent;
  boot.CloseEvent = RecordingCloseEvent;
  system.BootServices = &boot;
  ASSERT_EQ(InitRuntimeLayer(&system), EFI_SUCCESS);
  // The handles are saved here because the release is free to clear them in gModule.
  const EFI_EVENT exitEvent = gModule.ExitEvent, virtualEvent = gModule.VirtualEvent;
  const EFI_EVENT beforeExitEvent = gModule.BeforeExitEvent;
  ASSERT_NE(beforeExitEvent, nullptr);

  ReleaseRuntimeLayer();

  EXPECT_FALSE(gModule.RuntimeLayerReady);
  ASSERT_EQ(gClosed.size(), 3u);
  EXPECT_EQ(gClosed[0], exitEvent);
  EXPECT_EQ(gClosed[1], virtualEvent);
  EXPECT_EQ(gClosed[2], beforeExitEvent);
  EXPECT_EQ(OpenExitEvents(), 0u);
  EXPECT_EQ(OpenVirtualEvents(), 0u);
  EXPECT_EQ(platform_->OpenBeforeExitEventCount(), 0u);
  // A closed event never fires.
  ASSERT_EQ(platform_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_FALSE(gModule.AtRuntime);
}

// The first release brings the layer to the not-ready state with the recorder still in place. Its
// own closes are then cleared, so whatever is left in gClosed comes from the second release.
TEST_F(RuntimeLayerTest, ReleaseWhenNotReady_ClosesNothing) {
  EFI_SYSTEM_TABLE system = *platform_->SystemTable();
  EFI_BOOT_SERVICES boot = *platform_->BootServices();
  gRealCloseEvent = boot.CloseEvent;
  boot.CloseEvent = RecordingCloseEvent;
  system.BootServices = &boot;
  ASSERT_EQ(InitRuntimeLayer(&system), EFI_SUCCESS);
  ReleaseRuntimeLayer();
  gClosed.clear();

  ReleaseRuntimeLayer();
  EXPECT_TRUE(gClosed.empty());
}

// Checks that a release leaves no stale ready state behind: if it did, the second set-up would
// return early and AtRuntime would stay false.
TEST_F(RuntimeLayerTest, SetUpAfterRelease_ArmsTheEventsAgain) {
  ASSERT_EQ(InitRuntimeLayer(platform_->SystemTable()), EFI_SUCCESS);
  ReleaseRuntimeLayer();
  ASSERT_EQ(InitRuntimeLayer(platform_->SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(OpenExitEvents(), 1u);
  ASSERT_EQ(platform_->ExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(gModule.AtRuntime);
}

// The runtime layer is handed the platform's system table with a
// configuration table of the test's own.
class FindConfigurationTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverImage();
    system_ = *platform_.SystemTable();
    entries_[0] = {kFirst, &tableA_};
    entries_[1] = {kSecond, &tableB_};
    entries_[2] = {kFirst, &tableC_};
    system_.ConfigurationTable = entries_;
    system_.NumberOfTableEntries = 3;
    ASSERT_EQ(InitRuntimeLayer(&system_), EFI_SUCCESS);
  }
  void TearDown() override {
    for (const std::string &v : platform_.Violations()) ADD_FAILURE() << "violation: " << v;
    ResetDriverImage();
  }

  static constexpr EFI_GUID kFirst = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
  static constexpr EFI_GUID kSecond = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 9}};
  static constexpr EFI_GUID kAbsent = {0x01020305, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
  sim::Platform platform_;
  EFI_SYSTEM_TABLE system_;
  EFI_CONFIGURATION_TABLE entries_[3];
  int tableA_ = 0, tableB_ = 0, tableC_ = 0;
};

TEST_F(FindConfigurationTableTest, GuidListedTwice_FirstEntryWins) {
  VOID *table = nullptr;
  ASSERT_EQ(FindConfigurationTable(&kFirst, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &tableA_);
  ASSERT_EQ(FindConfigurationTable(&kSecond, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &tableB_);
}

TEST_F(FindConfigurationTableTest, GuidAbsent_NotFoundAndTableUnchanged) {
  // A pointer that is neither null nor one of the tables shows whether a failed lookup writes its
  // output.
  int sentinel = 0;
  VOID *table = &sentinel;
  EXPECT_EQ(FindConfigurationTable(&kAbsent, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, &sentinel);
}

TEST_F(FindConfigurationTableTest, NoEntries_NotFoundAndTableUnchanged) {
  system_.NumberOfTableEntries = 0;
  int sentinel = 0;
  VOID *table = &sentinel;
  EXPECT_EQ(FindConfigurationTable(&kFirst, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, &sentinel);
  // No system table at all: the layer drops it at the switch to virtual
  // addressing.
  system_.NumberOfTableEntries = 3;
  ASSERT_EQ(platform_.ExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(platform_.SetVirtualAddressMap(), EFI_SUCCESS);
  ASSERT_EQ(gModule.SystemTable, nullptr);
  EXPECT_EQ(FindConfigurationTable(&kFirst, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, &sentinel);
}

// The conversions, on the driver's own record and module items: the runtime
// layer is handed a copy of the platform's runtime services table with the
// recording ConvertPointer, the start-up's look-up finds a forwarding
// interface of the test's, and "Allocates" makes the record, the volatile
// store and the zero buffer. The notifications are then called as the
// firmware calls them.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverImage();
    gConverted.clear();
    gDispositions.clear();
    system_ = *platform_.SystemTable();
    runtime_ = *platform_.RuntimeServices();
    runtime_.ConvertPointer = RecordingConvertPointer;
    system_.RuntimeServices = &runtime_;
    ASSERT_EQ(InitRuntimeLayer(&system_), EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(platform_.InstallProtocol(&handle, FORWARDING_VARIABLE_PROTOCOL_GUID, &forwarding_), EFI_SUCCESS);
    ASSERT_EQ(LocateForwarding(), EFI_SUCCESS);
    ASSERT_EQ(AllocateDriverMemory(), EFI_SUCCESS);
    state_ = gModule.State;
    volatileStore_ = state_->VolatileBase;
    zero_ = gModule.ZeroBuffer;
    ASSERT_EQ(ReserveAuthenticationMemory(), EFI_SUCCESS);
    reserve_ = gModule.AuthenticationReserve;
    // Where the flash-map walk and the mirror set-up would put the areas.
    state_->NvBase = 0xFFC81000ULL;
    state_->MirrorBase = 0x1234000;
    state_->MirrorStore = 0x1235000;
    state_->BackupBase = 0xFFC83000ULL;
  }
  void TearDown() override {
    for (const std::string &v : platform_.Violations()) ADD_FAILURE() << "violation: " << v;
    ResetDriverImage();
  }

  // The seven driver pointers, in the order they must be converted.
  std::vector<VOID *> DriverPointers() {
    return {&state_->NvBase,     &state_->VolatileBase,         &state_->Self, &gModule.State, &gModule.Forwarding,
            &gModule.ZeroBuffer, &gModule.AuthenticationReserve};
  }

  sim::Platform platform_;
  EFI_SYSTEM_TABLE system_;
  EFI_RUNTIME_SERVICES runtime_;
  FORWARDING_VARIABLE_PROTOCOL forwarding_{};
  // The driver's record and buffers, in runtime pool.
  DriverState *state_ = nullptr;
  UINT8 *volatileStore_ = nullptr;
  UINT8 *zero_ = nullptr;
  UINT8 *reserve_ = nullptr;
};

TEST_F(ConversionTest, ConvertDriverPointers_SevenPointersInOrderThroughTheUnconvertedRecord) {
  ConvertDriverPointers(nullptr, nullptr);

  EXPECT_EQ(gConverted, DriverPointers());
  for (const UINTN d : gDispositions) EXPECT_EQ(d, EFI_CONVERT_POINTER_DISPOSITION);
  EXPECT_EQ(state_->NvBase, 0xFFC81000ULL + kShift);
  EXPECT_EQ(Bits(state_->VolatileBase), Bits(volatileStore_) + kShift);
  EXPECT_EQ(Bits(state_->Self), Bits(state_) + kShift);
  EXPECT_EQ(Bits(gModule.State), Bits(state_) + kShift);
  EXPECT_EQ(Bits(gModule.Forwarding), Bits(&forwarding_) + kShift);
  EXPECT_EQ(Bits(gModule.ZeroBuffer), Bits(zero_) + kShift);
  EXPECT_EQ(Bits(gModule.AuthenticationReserve), Bits(reserve_) + kShift);
  // Used only before ExitBootServices: left alone.
  EXPECT_EQ(state_->MirrorBase, 0x1234000u);
  EXPECT_EQ(state_->MirrorStore, 0x1235000u);
  EXPECT_EQ(state_->BackupBase, 0xFFC83000ULL);
  EXPECT_EQ(Bits(state_->Self), Bits(gModule.State));  // once both are virtual, they agree again
  EXPECT_FALSE(gModule.RuntimePointersLost);
}

// The copy of BackupArea the services read when MainStore could not be
// brought back is runtime pool the driver reads after the switch too.
TEST_F(ConversionTest, ConvertDriverPointers_BackupViewWhenSetLast) {
  UINT8 view[16] = {};
  StopServingMainStore();
  ASSERT_TRUE(HoldBackupAreaCopy(view));
  ConvertDriverPointers(nullptr, nullptr);
  // The seven of the record, then the place the served copy's address is
  // kept: the one the services read it from.
  const std::vector<VOID *> seven = DriverPointers();
  ASSERT_EQ(seven.size() + 1, gConverted.size());
  EXPECT_TRUE(std::equal(seven.begin(), seven.end(), gConverted.begin()));
  EXPECT_EQ(BackupAreaCopy(), *static_cast<UINT8 **>(gConverted.back()));
  EXPECT_EQ(Bits(BackupAreaCopy()), Bits(view) + kShift);
}

// Before the start-up's FVB lookup there is no table to convert.
TEST_F(ConversionTest, VirtualAddressChangeWithoutFvbTable_DriverPointersThenRuntimeServices) {
  ASSERT_FALSE(gModule.FvbTableReady);
  ASSERT_EQ(gModule.FvbTable, nullptr);

  OnVirtualAddressChange(nullptr, reinterpret_cast<VOID *>(&ConvertDriverPointers));

  const std::vector<VOID *> expected = {
      &state_->NvBase,     &state_->VolatileBase,          &state_->Self,           &gModule.State, &gModule.Forwarding,
      &gModule.ZeroBuffer, &gModule.AuthenticationReserve, &gModule.RuntimeServices};
  EXPECT_EQ(gConverted, expected);
  EXPECT_EQ(gModule.FvbTable, nullptr);
  EXPECT_EQ(Bits(gModule.RuntimeServices), Bits(&runtime_) + kShift);
  EXPECT_EQ(gModule.BootServices, nullptr);
  EXPECT_EQ(gModule.SystemTable, nullptr);
}

TEST_F(ConversionTest, VirtualAddressChangeWithFvbTable_TableConvertedBeforeRuntimeServices) {
  auto *fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *>(
      platform_.AllocatePool(EfiRuntimeServicesData, sizeof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL)));
  ASSERT_NE(fvb, nullptr);
  std::memset(fvb, 0, sizeof(*fvb));
  fvb->Write = reinterpret_cast<EFI_FVB_WRITE>(static_cast<UINTN>(0x5150));
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(platform_.InstallProtocol(&handle, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, fvb), EFI_SUCCESS);
  ASSERT_EQ(InitFvbTable(), EFI_SUCCESS);
  ASSERT_EQ(gModule.FvbCount, 1u);
  FvbEntry *table = gModule.FvbTable;

  OnVirtualAddressChange(nullptr, reinterpret_cast<VOID *>(&ConvertDriverPointers));

  ASSERT_GE(gConverted.size(), 9u);
  const std::vector<VOID *> first(gConverted.begin(), gConverted.begin() + 7);
  EXPECT_EQ(first, DriverPointers());
  EXPECT_EQ(gConverted[gConverted.size() - 2], static_cast<VOID *>(&gModule.FvbTable));
  EXPECT_EQ(gConverted.back(), static_cast<VOID *>(&gModule.RuntimeServices));
  EXPECT_EQ(Bits(gModule.FvbTable), Bits(table) + kShift);
  EXPECT_EQ(Bits(table[0].Fvb), Bits(fvb) + kShift);
}

// A table the failed start-up's release gave back (FvbTable NULL, not ready)
// is not converted either. (A ready table without its pointer, which the
// notification also passes over, is a combination no path of the driver
// makes.)
TEST_F(ConversionTest, VirtualAddressChangeAfterTheTableWasReleased_NoTableConversion) {
  ASSERT_EQ(InitFvbTable(), EFI_SUCCESS);
  ASSERT_NE(gModule.FvbTable, nullptr);
  ReleaseStartup(RELEASE_LEVEL_E);
  ASSERT_EQ(gModule.FvbTable, nullptr);
  ASSERT_FALSE(gModule.FvbTableReady);
  OnVirtualAddressChange(nullptr, reinterpret_cast<VOID *>(&ConvertDriverPointers));
  // The record is gone too: its three pointers are not among them.
  EXPECT_EQ(gConverted, (std::vector<VOID *>{&gModule.State, &gModule.Forwarding, &gModule.ZeroBuffer,
                                             &gModule.AuthenticationReserve, &gModule.RuntimeServices}));
  EXPECT_EQ(gModule.FvbTable, nullptr);
}

TEST_F(ConversionTest, VirtualAddressChangeWithoutContext_OnlyRuntimeServicesConverted) {
  OnVirtualAddressChange(nullptr, nullptr);
  EXPECT_EQ(gConverted, std::vector<VOID *>{&gModule.RuntimeServices});
  EXPECT_EQ(gModule.State, state_);
}

// The set-up's virtual event, signalled by the platform, runs the whole
// conversion with ConvertDriverPointers as its context.
TEST_F(RuntimeLayerTest, VirtualEventOfTheSetUp_RunsTheConversion) {
  EFI_SYSTEM_TABLE system = *platform_->SystemTable();
  EFI_RUNTIME_SERVICES runtime = *platform_->RuntimeServices();
  runtime.ConvertPointer = RecordingConvertPointer;
  system.RuntimeServices = &runtime;
  ASSERT_EQ(InitRuntimeLayer(&system), EFI_SUCCESS);
  ASSERT_EQ(AllocateDriverMemory(), EFI_SUCCESS);
  DriverState *state = gModule.State;

  platform_->SignalEventGroup(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);

  const std::vector<VOID *> expected = {&state->NvBase,
                                        &state->VolatileBase,
                                        &state->Self,
                                        &gModule.State,
                                        &gModule.Forwarding,
                                        &gModule.ZeroBuffer,
                                        &gModule.AuthenticationReserve,
                                        &gModule.RuntimeServices};
  EXPECT_EQ(gConverted, expected);
  EXPECT_EQ(gModule.BootServices, nullptr);
  EXPECT_EQ(gModule.SystemTable, nullptr);
  EXPECT_FALSE(gModule.AtRuntime);
}

}  // namespace
