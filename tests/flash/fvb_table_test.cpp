// The FVB instance table, driven through the simulated platform's real boot
// services: the protocol database with its registration notifications, the
// memory map with EFI_MEMORY_RUNTIME, events with TPL dispatch and failure
// injection. Interfaces are plain FVB records in the simulated pool; no flash
// device is needed to show which instances are entered.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/flash/fvb_table.h"
#include "driver/startup/runtime_layer.h"
#include "sim/firmware/platform.h"

namespace {

// Holds every argument of one erase call, This included, so that a test can also see which
// extension was called.
struct EraseCall {
  FvbExtensionProtocol *This;
  EFI_LBA StartLba;
  UINTN StartOffset;
  EFI_LBA LastLba;
  UINTN LastOffset;
};
std::vector<EraseCall> gEraseCalls;
// The status the recording function hands back; a test changes it to see whether the caller passes
// it on.
EFI_STATUS gEraseStatus = EFI_SUCCESS;

EFI_STATUS EFIAPI RecordingEraseCustomRange(FvbExtensionProtocol *This, EFI_LBA StartLba, UINTN StartOffset,
                                            EFI_LBA LastLba, UINTN LastOffset) {
  gEraseCalls.push_back({This, StartLba, StartOffset, LastLba, LastOffset});
  return gEraseStatus;
}

class FvbTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverImage();
    gEraseCalls.clear();
    gEraseStatus = EFI_SUCCESS;
    // The tables, as the start-up's runtime layer keeps them.
    ASSERT_EQ(EFI_SUCCESS, InitRuntimeLayer(platform_.SystemTable()));
  }

  void TearDown() override {
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(platform_.Violations().empty()) << platform_.Violations().front();
    // Every memory map the table asked for was given back.
    EXPECT_EQ(0u, platform_.LivePool(EfiBootServicesData).Count);
    // Runs while platform_ still exists, so gModule is not left pointing at service tables of a
    // destroyed platform.
    ResetDriverImage();
  }

  // An FVB interface as another driver would allocate it: pool contents are
  // undefined, so the slots are filled, but nothing here is ever called.
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *NewFvb(EFI_MEMORY_TYPE type = EfiRuntimeServicesData) {
    auto *fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *>(
        platform_.AllocatePool(type, sizeof(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL)));
    EXPECT_NE(nullptr, fvb);
    std::memset(fvb, 0, sizeof(*fvb));
    return fvb;
  }

  // The slot always leads to the recording function, so an erase that gets through to any
  // extension shows up in gEraseCalls.
  FvbExtensionProtocol *NewExtension(EFI_MEMORY_TYPE type = EfiRuntimeServicesData) {
    auto *ext = static_cast<FvbExtensionProtocol *>(platform_.AllocatePool(type, sizeof(FvbExtensionProtocol)));
    EXPECT_NE(nullptr, ext);
    ext->EraseCustomRange = RecordingEraseCustomRange;
    return ext;
  }

  // Installs on a new handle, the extension first so that the FVB
  // notification already finds it.
  EFI_HANDLE Install(EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb, FvbExtensionProtocol *ext = nullptr) {
    // A null handle asks the first installation to create one; the next installation then adds its
    // protocol to that same handle. With no extension, the FVB installation creates it.
    EFI_HANDLE handle = nullptr;
    if (ext != nullptr) EXPECT_EQ(EFI_SUCCESS, platform_.InstallProtocol(&handle, FVB_EXTENSION_PROTOCOL_GUID, ext));
    EXPECT_EQ(EFI_SUCCESS, platform_.InstallProtocol(&handle, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, fvb));
    return handle;
  }

  // ASSERT_LT keeps the reads below within the filled entries, but it leaves only this helper: the
  // calling test goes on after a failure.
  void ExpectEntry(UINTN index, EFI_HANDLE handle, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb, FvbExtensionProtocol *ext) {
    ASSERT_LT(index, gModule.FvbCount);
    EXPECT_EQ(handle, gModule.FvbTable[index].Handle) << "entry " << index;
    EXPECT_EQ(fvb, gModule.FvbTable[index].Fvb) << "entry " << index;
    EXPECT_EQ(ext, gModule.FvbTable[index].Extension) << "entry " << index;
  }

  // Compares whole entries as bytes from FvbCount to the capacity, so a half-written entry left
  // behind by a refused instance is found too.
  void ExpectUnfilledEntriesZero() {
    const FvbEntry zero = {};
    for (UINTN i = gModule.FvbCount; i < FVB_TABLE_CAPACITY; ++i) {
      EXPECT_EQ(0, std::memcmp(&zero, &gModule.FvbTable[i], sizeof(zero))) << "entry " << i;
    }
  }

  sim::Platform platform_;
};

// Instance 1 has no extension while 0 and 2 have one, so an extension carried over from the
// previous entry would show.
TEST_F(FvbTableTest, InitFvbTable_InstancesBeforeAndAfter_AreEnteredInArrivalOrder) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb0 = NewFvb(), *fvb1 = NewFvb(), *fvb2 = NewFvb();
  FvbExtensionProtocol *ext0 = NewExtension(), *ext2 = NewExtension();
  EFI_HANDLE h0 = Install(fvb0, ext0);
  EFI_HANDLE h1 = Install(fvb1);

  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());

  // Filled before InitFvbTable returns: the start-up picks its instance next.
  EXPECT_TRUE(gModule.FvbTableReady);
  EXPECT_NE(nullptr, gModule.FvbNotifyEvent);
  ASSERT_NE(nullptr, gModule.FvbTable);
  EXPECT_EQ(EfiRuntimeServicesData, platform_.MemoryTypeOf(gModule.FvbTable));
  ASSERT_EQ(2u, gModule.FvbCount);
  ExpectEntry(0, h0, fvb0, ext0);
  ExpectEntry(1, h1, fvb1, nullptr);
  ExpectUnfilledEntriesZero();  // fresh pool is not zero in the simulation

  EFI_HANDLE h2 = Install(fvb2, ext2);
  ASSERT_EQ(3u, gModule.FvbCount);
  ExpectEntry(2, h2, fvb2, ext2);
  // Checked a second time because an arrival must only append and leave the earlier entries alone.
  ExpectEntry(0, h0, fvb0, ext0);
  ExpectUnfilledEntriesZero();
}

TEST_F(FvbTableTest, OnFvbInstalled_InterfaceInBootServicesMemory_NeverEntered) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *early = NewFvb(EfiBootServicesData);
  // The extension does lie in runtime memory, so the type of the FVB record alone is what keeps
  // the instance out.
  Install(early, NewExtension(EfiRuntimeServicesData));
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());
  EXPECT_EQ(0u, gModule.FvbCount);

  Install(NewFvb(EfiBootServicesData), NewExtension(EfiRuntimeServicesData));
  EXPECT_EQ(0u, gModule.FvbCount);

  // A runtime instance after them still gets index 0.
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *good = NewFvb();
  EFI_HANDLE h = Install(good);
  ASSERT_EQ(1u, gModule.FvbCount);
  ExpectEntry(0, h, good, nullptr);
  ExpectUnfilledEntriesZero();
}

// The handle identifies an instance, not its interface pointer: a new interface on a known handle
// replaces the entry's contents and takes no new index. Callers can therefore keep using an index
// across a reinstallation.
TEST_F(FvbTableTest, OnFvbInstalled_ReinstalledInterface_KeepsIndexAndLooksUpExtensionAgain) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *old0 = NewFvb(), *fvb1 = NewFvb(), *new0 = NewFvb();
  EFI_HANDLE h0 = Install(old0);
  EFI_HANDLE h1 = Install(fvb1);
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());
  ExpectEntry(0, h0, old0, nullptr);

  // The extension arrives on the handle later; only the FVB reinstallation
  // makes the table look again.
  FvbExtensionProtocol *ext0 = NewExtension();
  ASSERT_EQ(EFI_SUCCESS, platform_.InstallProtocol(&h0, FVB_EXTENSION_PROTOCOL_GUID, ext0));
  // Installing the extension alone does not touch the entry; the reinstallation below is what
  // triggers the new lookup.
  EXPECT_EQ(nullptr, gModule.FvbTable[0].Extension);
  ASSERT_EQ(EFI_SUCCESS, platform_.ReinstallProtocol(h0, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, old0, new0));

  // Still two: treating the new interface as a new instance would have made it three.
  ASSERT_EQ(2u, gModule.FvbCount);
  ExpectEntry(0, h0, new0, ext0);
  ExpectEntry(1, h1, fvb1, nullptr);
}

TEST_F(FvbTableTest, OnFvbInstalled_ReinstalledAfterExtensionRemoved_EntryLosesExtension) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *old0 = NewFvb(), *new0 = NewFvb();
  FvbExtensionProtocol *ext0 = NewExtension();
  EFI_HANDLE h0 = Install(old0, ext0);
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());
  ExpectEntry(0, h0, old0, ext0);

  ASSERT_EQ(EFI_SUCCESS, platform_.UninstallProtocol(h0, FVB_EXTENSION_PROTOCOL_GUID, ext0));
  ASSERT_EQ(EFI_SUCCESS, platform_.ReinstallProtocol(h0, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, old0, new0));

  // A failed extension lookup must clear the field. Keeping the old value would leave the entry
  // pointing at an extension that is no longer installed on the handle.
  ExpectEntry(0, h0, new0, nullptr);
  EXPECT_EQ(EFI_UNSUPPORTED, EraseFlashRange(0, 0, 0, 0, 0));
  EXPECT_TRUE(gEraseCalls.empty());
}

// The replacement fails the runtime memory test, so the entry is left whole: neither the interface
// nor the extension changes, although old0 is no longer what the handle carries.
TEST_F(FvbTableTest, OnFvbInstalled_ReinstalledOutsideRuntimeMemory_OldEntryStays) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *old0 = NewFvb();
  FvbExtensionProtocol *ext0 = NewExtension();
  EFI_HANDLE h0 = Install(old0, ext0);
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());

  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *bootOnly = NewFvb(EfiBootServicesData);
  ASSERT_EQ(EFI_SUCCESS, platform_.ReinstallProtocol(h0, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, old0, bootOnly));

  ASSERT_EQ(1u, gModule.FvbCount);
  ExpectEntry(0, h0, old0, ext0);
}

TEST_F(FvbTableTest, EraseFlashRange_ExtensionOutsideRuntimeMemory_Unsupported) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = NewFvb();
  // The reverse of the boot services case above: here the FVB record is in runtime memory and the
  // extension is not, so the entry is made without the extension.
  EFI_HANDLE h = Install(fvb, NewExtension(EfiBootServicesData));
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());

  ExpectEntry(0, h, fvb, nullptr);  // the instance itself is usable for Write
  EXPECT_EQ(EFI_UNSUPPORTED, EraseFlashRange(0, 0, 0, 0, 15));
  EXPECT_TRUE(gEraseCalls.empty());
}

TEST_F(FvbTableTest, EraseFlashRange_PassesTheRangeAndReturnsItsStatus) {
  Install(NewFvb());
  FvbExtensionProtocol *ext = NewExtension();
  // The extension sits on the second instance, so a call that ignored the index and used entry 0
  // would not reach it.
  Install(NewFvb(), ext);
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());

  gEraseStatus = EFI_DEVICE_ERROR;
  // The four range values all differ, so swapped arguments would show, and the error status shows
  // that the result is passed through.
  EXPECT_EQ(EFI_DEVICE_ERROR, EraseFlashRange(1, 2, 0x10, 5, 0xFFF));
  ASSERT_EQ(1u, gEraseCalls.size());
  EXPECT_EQ(ext, gEraseCalls[0].This);
  EXPECT_EQ(2u, gEraseCalls[0].StartLba);
  EXPECT_EQ(0x10u, gEraseCalls[0].StartOffset);
  EXPECT_EQ(5u, gEraseCalls[0].LastLba);
  EXPECT_EQ(0xFFFu, gEraseCalls[0].LastOffset);

  // Instance 0 has no extension at all; a NULL slot counts as none.
  EXPECT_EQ(EFI_UNSUPPORTED, EraseFlashRange(0, 0, 0, 0, 0));
  // The extension stays in the entry and only its slot is cleared, after the table was filled; the
  // slot must therefore be examined at the time of the call.
  ext->EraseCustomRange = nullptr;
  EXPECT_EQ(EFI_UNSUPPORTED, EraseFlashRange(1, 0, 0, 0, 0));
  EXPECT_EQ(1u, gEraseCalls.size());
}

TEST_F(FvbTableTest, InstanceRule_IndexAtOrBeyondCount_InvalidParameterAndNothingCalled) {
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());
  // A marker that is only compared, not followed. It shows that a refused lookup leaves the output
  // parameter untouched.
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *sentinel = reinterpret_cast<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *>(0x1);
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *out = sentinel;
  // Empty table: every index is refused.
  for (UINTN index : {UINTN{0}, UINTN{1}, UINTN{15}, UINTN{16}, ~UINTN{0}}) {
    EXPECT_EQ(EFI_INVALID_PARAMETER, EraseFlashRange(index, 0, 0, 0, 0)) << index;
    EXPECT_EQ(EFI_INVALID_PARAMETER, GetFvbInstance(index, &out)) << index;
  }

  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb0 = NewFvb(), *fvb1 = NewFvb();
  Install(fvb0, NewExtension());
  Install(fvb1, NewExtension());
  ASSERT_EQ(2u, gModule.FvbCount);
  // The bound is now the count, 2, not the capacity. The index 1 << 63 times an even entry size
  // wraps to 0 in 64 bits, so without the check it would land on entry 0, which is filled here.
  for (UINTN index : {UINTN{2}, UINTN{3}, UINTN{16}, ~UINTN{0}, UINTN{1} << 63}) {
    EXPECT_EQ(EFI_INVALID_PARAMETER, EraseFlashRange(index, 0, 0, 0, 0)) << index;
    EXPECT_EQ(EFI_INVALID_PARAMETER, GetFvbInstance(index, &out)) << index;
  }
  EXPECT_EQ(sentinel, out);
  EXPECT_TRUE(gEraseCalls.empty());

  ASSERT_EQ(EFI_SUCCESS, GetFvbInstance(1, &out));
  EXPECT_EQ(fvb1, out);
  ASSERT_EQ(EFI_SUCCESS, GetFvbInstance(0, &out));
  EXPECT_EQ(fvb0, out);
}

TEST_F(FvbTableTest, OnFvbInstalled_SeventeenthInstance_RefusedAndTableNotOverrun) {
  std::vector<EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *> fvbs;
  std::vector<EFI_HANDLE> handles;
  // All of them exist before InitFvbTable, so the table overflows while it is being filled at
  // start-up; the installation further down meets the full table in a notification.
  for (int i = 0; i < 17; ++i) {
    fvbs.push_back(NewFvb());
    handles.push_back(Install(fvbs.back()));
  }
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());

  ASSERT_EQ(FVB_TABLE_CAPACITY, gModule.FvbCount);
  for (UINTN i = 0; i < FVB_TABLE_CAPACITY; ++i) ExpectEntry(i, handles[i], fvbs[i], nullptr);

  // One more after the table is full is refused too; a full table still
  // takes a reinstallation of an instance it holds.
  Install(NewFvb());
  EXPECT_EQ(FVB_TABLE_CAPACITY, gModule.FvbCount);
  // An entry from the middle of the table: the handle has to be looked up among the existing
  // entries before a full table is a reason to refuse.
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *replacement = NewFvb();
  ASSERT_EQ(EFI_SUCCESS,
            platform_.ReinstallProtocol(handles[7], EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, fvbs[7], replacement));
  EXPECT_EQ(FVB_TABLE_CAPACITY, gModule.FvbCount);
  ExpectEntry(7, handles[7], replacement, nullptr);
  // The simulation's red zones behind the table report any write past it
  // (checked in TearDown).
}

TEST_F(FvbTableTest, OnFvbInstalled_HandleProtocolFails_HandlePassedOver) {
  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb0 = NewFvb();
  EFI_HANDLE h0 = Install(fvb0);
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());

  sim::Injection fail;
  fail.Service = sim::Service::HandleProtocol;
  fail.Status = EFI_DEVICE_ERROR;
  // The filter on the FVB protocol's GUID leaves HandleProtocol calls for other protocols alone.
  fail.Guid = EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID;
  sim::InjectionId id = platform_.Inject(fail);
  Install(NewFvb());
  EXPECT_EQ(1u, platform_.InjectionHits(id));
  EXPECT_EQ(1u, gModule.FvbCount);

  // Injected again under a new id, so the hit count below belongs to the reinstallation alone.
  id = platform_.Inject(fail);
  ASSERT_EQ(EFI_SUCCESS, platform_.ReinstallProtocol(h0, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, fvb0, NewFvb()));
  EXPECT_EQ(1u, platform_.InjectionHits(id));
  ASSERT_EQ(1u, gModule.FvbCount);
  // The new interface could not be read, so the entry keeps fvb0 instead of being emptied.
  ExpectEntry(0, h0, fvb0, nullptr);
}

// A firmware that fails HandleProtocol yet leaves a plausible pointer behind:
// the table must not take it. The firmware's HandleProtocol answers as it
// should until gStaleInterface is set.
EFI_HANDLE_PROTOCOL gRealHandleProtocol;
VOID *gStaleInterface;
EFI_STATUS EFIAPI FailingHandleProtocolWithStaleOutput(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  if (gStaleInterface != nullptr &&
      std::memcmp(Protocol, &EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0) {
    *Interface = gStaleInterface;
    return EFI_NOT_FOUND;
  }
  return gRealHandleProtocol(Handle, Protocol, Interface);
}

TEST_F(FvbTableTest, OnFvbInstalled_HandleProtocolFailsWithStaleOutput_NoEntryTakesIt) {
  // The driver is handed a boot services table with that HandleProtocol.
  EFI_SYSTEM_TABLE system = *platform_.SystemTable();
  EFI_BOOT_SERVICES wrapped = *platform_.BootServices();
  gRealHandleProtocol = wrapped.HandleProtocol;
  gStaleInterface = nullptr;
  wrapped.HandleProtocol = FailingHandleProtocolWithStaleOutput;
  system.BootServices = &wrapped;
  ReleaseRuntimeLayer();
  ASSERT_EQ(EFI_SUCCESS, InitRuntimeLayer(&system));
  ASSERT_EQ(&wrapped, gModule.BootServices);

  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb0 = NewFvb();
  EFI_HANDLE h0 = Install(fvb0);
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());
  ASSERT_EQ(1u, gModule.FvbCount);

  gStaleInterface = NewFvb();  // runtime memory, but never delivered
  Install(NewFvb());
  ASSERT_EQ(EFI_SUCCESS, platform_.ReinstallProtocol(h0, EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL_GUID, fvb0, NewFvb()));
  gStaleInterface = nullptr;

  ASSERT_EQ(1u, gModule.FvbCount);
  ExpectEntry(0, h0, fvb0, nullptr);
}

// Without a memory map nothing shows whether the interface lies in runtime memory, and the
// instance is left out rather than entered unproven. The injection comes after InitFvbTable, so
// start-up is not affected.
TEST_F(FvbTableTest, OnFvbInstalled_MemoryMapUnavailable_InstancePassedOver) {
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());
  sim::Injection fail;
  fail.Service = sim::Service::GetMemoryMap;
  fail.Status = EFI_DEVICE_ERROR;
  const sim::InjectionId id = platform_.Inject(fail);

  Install(NewFvb(), NewExtension());
  EXPECT_EQ(1u, platform_.InjectionHits(id));
  EXPECT_EQ(0u, gModule.FvbCount);
  ExpectUnfilledEntriesZero();
}

TEST_F(FvbTableTest, OnFvbInstalled_ExtensionLookupWarns_EntryWithoutExtension) {
  ASSERT_EQ(EFI_SUCCESS, InitFvbTable());
  sim::Injection warn;
  warn.Service = sim::Service::HandleProtocol;
  // A warning is not an error to EFI_ERROR, which looks at the top bit. The lookup must therefore
  // accept EFI_SUCCESS alone, or the extension would be entered here.
  warn.Status = EFI_WARN_STALE_DATA;
  warn.Guid = FVB_EXTENSION_PROTOCOL_GUID;
  const sim::InjectionId id = platform_.Inject(warn);

  EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL *fvb = NewFvb();
  EFI_HANDLE h = Install(fvb, NewExtension());
  EXPECT_EQ(1u, platform_.InjectionHits(id));
  ExpectEntry(0, h, fvb, nullptr);
  EXPECT_EQ(EFI_UNSUPPORTED, EraseFlashRange(0, 0, 0, 0, 0));
}

TEST_F(FvbTableTest, InitFvbTable_RegistrationFails_EventClosedTableReadyAndEmpty) {
  Install(NewFvb());
  // Taken before the call, so the later comparison shows that InitFvbTable left no notification
  // event of its own open.
  const size_t openBefore = platform_.OpenEventCount(EVT_NOTIFY_SIGNAL);
  sim::Injection fail;
  fail.Service = sim::Service::RegisterProtocolNotify;
  fail.Status = EFI_OUT_OF_RESOURCES;
  const sim::InjectionId id = platform_.Inject(fail);

  // Failing to register is not a failure of start-up: the table exists and is ready, but the
  // instance installed above is not entered and none will follow.
  EXPECT_EQ(EFI_SUCCESS, InitFvbTable());
  EXPECT_EQ(1u, platform_.InjectionHits(id));
  EXPECT_EQ(1u, platform_.CallCount(sim::Service::CloseEvent));
  EXPECT_EQ(openBefore, platform_.OpenEventCount(EVT_NOTIFY_SIGNAL));
  EXPECT_EQ(nullptr, gModule.FvbNotifyEvent);
  EXPECT_TRUE(gModule.FvbTableReady);
  ASSERT_NE(nullptr, gModule.FvbTable);
  EXPECT_EQ(0u, gModule.FvbCount);
  ExpectUnfilledEntriesZero();

  Install(NewFvb());  // nothing listens any more
  EXPECT_EQ(0u, gModule.FvbCount);
}

// The same end state as after a failed registration, reached one step earlier, so the counts of
// the later services must all be 0.
TEST_F(FvbTableTest, InitFvbTable_CreateEventFails_NoRegistrationTableReadyAndEmpty) {
  Install(NewFvb());
  sim::Injection fail;
  fail.Service = sim::Service::CreateEvent;
  fail.Status = EFI_OUT_OF_RESOURCES;
  const sim::InjectionId id = platform_.Inject(fail);

  EXPECT_EQ(EFI_SUCCESS, InitFvbTable());
  EXPECT_EQ(1u, platform_.InjectionHits(id));
  // No registration or signal with an event that does not exist, and
  // nothing to close.
  EXPECT_EQ(0u, platform_.CallCount(sim::Service::RegisterProtocolNotify));
  EXPECT_EQ(0u, platform_.CallCount(sim::Service::SignalEvent));
  EXPECT_EQ(0u, platform_.CallCount(sim::Service::CloseEvent));
  EXPECT_EQ(nullptr, gModule.FvbNotifyEvent);
  EXPECT_TRUE(gModule.FvbTableReady);
  ASSERT_NE(nullptr, gModule.FvbTable);
  EXPECT_EQ(0u, gModule.FvbCount);
  ExpectUnfilledEntriesZero();
}

TEST_F(FvbTableTest, InitFvbTable_TableAllocationFails_ReturnsItsStatusAndDoesNothingElse) {
  Install(NewFvb());
  sim::Injection fail;
  fail.Service = sim::Service::AllocatePool;
  fail.Status = EFI_OUT_OF_RESOURCES;
  fail.MemoryType = EfiRuntimeServicesData;
  platform_.Inject(fail);
  // The runtime layer's own events came before.
  const uint64_t events = platform_.CallCount(sim::Service::CreateEvent);

  EXPECT_EQ(EFI_OUT_OF_RESOURCES, InitFvbTable());
  EXPECT_FALSE(gModule.FvbTableReady);
  EXPECT_EQ(nullptr, gModule.FvbTable);
  EXPECT_EQ(0u, gModule.FvbCount);
  EXPECT_EQ(nullptr, gModule.FvbNotifyEvent);
  EXPECT_EQ(events, platform_.CallCount(sim::Service::CreateEvent));
  EXPECT_EQ(0u, platform_.LivePool(EfiRuntimeServicesData).Count);
}

}  // namespace
