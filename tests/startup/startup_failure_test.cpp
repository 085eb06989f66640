// A failing start-up: each failure gives its status, leaves the measurement of
// the phase it failed in open, releases everything it acquired and publishes
// nothing, so the firmware can unload the image.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/base/mem.h"
#include "driver/startup/discovery.h"
#include "driver/store/store_format.h"
#include "sim/firmware/failure_injection.h"
#include "sim/firmware/protocol_database.h"
#include "tests/support/boot_bench.h"

using boottest::BootBench;
using boottest::Bytes;
using storetest::Record;
using storetest::TestGuid;

namespace {

// The start-up phase whose measurement began last, when it was not ended (a
// reclaim's own measurement inside a phase does not count); "" when no phase
// began or the last one ended.
std::string OpenPhase(const BootBench &Bench) {
  const std::vector<std::string> sequence = Bench.Measurements();
  for (auto it = sequence.rbegin(); it != sequence.rend(); ++it) {
    if (*it == "begin RECLAIM" || *it == "end RECLAIM") continue;
    return it->rfind("begin ", 0) == 0 ? it->substr(6) : "";
  }
  return "";
}

// After a failed start-up nothing of the driver is left: no pool, no event,
// no published service, no installed protocol, and no flag that would make a
// later notification use released memory.
void ExpectNothingHeld(BootBench &Bench) {
  sim::Platform &p = *Bench.machine->Firmware();
  EXPECT_EQ(0u, p.LivePool(EfiBootServicesData).Count) << "boot-services pool left";
  EXPECT_EQ(0u, p.LivePool(EfiRuntimeServicesData).Count) << "runtime pool left";
  EXPECT_EQ(0u, p.OpenEventCount(EVT_SIGNAL_EXIT_BOOT_SERVICES));
  EXPECT_EQ(0u, p.OpenEventCount(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE));
  EXPECT_EQ(0u, p.OpenEventCount(EVT_NOTIFY_SIGNAL));
  EXPECT_EQ(0u, p.OpenBeforeExitEventCount());
  EXPECT_FALSE(gModule.RuntimeLayerReady);
  EXPECT_FALSE(gModule.FvbTableReady);
  EXPECT_EQ(nullptr, gModule.State);
  EXPECT_EQ(nullptr, gModule.FvbTable);
  EXPECT_EQ(nullptr, gModule.PolicyLockContext);
  EXPECT_EQ(nullptr, gModule.PolicyExitContext);
  EXPECT_EQ(0, std::memcmp(&Bench.RuntimeServicesBefore(), p.RuntimeServices(), sizeof(EFI_RUNTIME_SERVICES)))
      << "the runtime services table was written";
  EXPECT_TRUE(p.Protocols().HandlesWith(EFI_VARIABLE_ARCH_PROTOCOL_GUID).empty());
  EXPECT_TRUE(p.Protocols().HandlesWith(EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID).empty());
  EXPECT_TRUE(p.Protocols().HandlesWith(STORE_INVALIDATE_PROTOCOL_GUID).empty());
}

// A MainStore with less than 2048 bytes behind its last record; every copy but
// the last is retired, so a reclaim has room to make.
void FillMainStoreNearlyFull(BootBench &Bench) {
  const UINT64 length = Bench.AreaLength();
  Bytes image(length);
  storetest::StoreBuilder builder(image.data(), image.size());
  builder.Header();
  const EFI_GUID guid = TestGuid(50);
  while (length - builder.Offset() >= 2048 + 1100) {
    builder.Add(Record(u"Filler", guid, std::string(1000, 'f')).WithState(0x7C));
  }
  builder.Add(Record(u"Filler", guid, std::string(1000, 'F')));
  ASSERT_LT(length - builder.Offset(), 2048u);
  Bench.Flash().WriteRaw(Bench.MainBase(), image.data(), image.size());
  Bench.FormatArea(Bench.BackupBase());
}

struct FailureCase {
  const char *Name;
  // The flash contents and the machine, on top of two empty healthy areas.
  std::function<void(BootBench &, sim::MachineDescription &)> Prepare;
  EFI_STATUS Expected;
  // The phase the start-up failed in, whose measurement stays open ("" when no
  // phase began).
  std::string OpenPhase;
  // MainStore's flash stays exactly as it was.
  bool FlashUntouched;
};

// The driver's Nth call of Service fails (counted from the image's entry).
std::function<void(BootBench &, sim::MachineDescription &)> FailService(
    sim::Service Service, uint64_t Nth, EFI_STATUS Status, std::optional<EFI_MEMORY_TYPE> Type = std::nullopt,
    std::optional<EFI_GUID> Guid = std::nullopt) {
  return [=](BootBench &, sim::MachineDescription &d) {
    sim::Injection injection = sim::Injection::Fail(Service, Status).OnCall(Nth);
    injection.MemoryType = Type;
    injection.Guid = Guid;
    d.BootInjections.push_back(injection);
  };
}

// Every call of one slot of the FVB instance fails.
void FailFvb(sim::MachineDescription &d, sim::FvbSlot Slot) {
  d.BeforeEntry = [Slot](sim::Machine &m) {
    m.FvbInstances()[0]->InjectFault(Slot, sim::FvbFault{1, EFI_DEVICE_ERROR, 0, true});
  };
}

std::vector<FailureCase> FailureCases() {
  using D = sim::MachineDescription;
  const EFI_STATUS OOR = EFI_OUT_OF_RESOURCES;
  return {
      {"NoForwardingProtocol", [](BootBench &, D &d) { d.Forwarding = sim::ProviderChoice::Absent(); }, EFI_NOT_FOUND,
       "", true},
      {"ExitEventNotCreated", FailService(sim::Service::CreateEvent, 1, OOR), OOR, "", true},
      {"VirtualEventNotCreated", FailService(sim::Service::CreateEvent, 2, OOR), OOR, "", true},
      {"DriverStateNotAllocated", FailService(sim::Service::AllocatePool, 1, OOR, EfiRuntimeServicesData), OOR,
       "Allocates", true},
      {"VolatileBufferNotAllocated", FailService(sim::Service::AllocatePool, 2, OOR, EfiRuntimeServicesData), OOR,
       "Allocates", true},
      {"ZeroBufferNotAllocated", FailService(sim::Service::AllocatePool, 3, OOR, EfiRuntimeServicesData), OOR,
       "Allocates", true},
      {"FvbTableNotAllocated", FailService(sim::Service::AllocatePool, 4, OOR, EfiRuntimeServicesData), OOR,
       "FVB lookup", true},
      {"NoHobList", [](BootBench &, D &d) { d.HobList = false; }, EFI_NOT_FOUND, "FVB lookup", true},
      {"NoVariableAreaRecord", [](BootBench &, D &d) { d.AnnounceVariableArea = false; }, EFI_NOT_FOUND, "FVB lookup",
       true},
      {"NoBackupAreaRecord", [](BootBench &, D &d) { d.BackupBase.reset(); }, EFI_NOT_FOUND, "FVB lookup", true},
      {"VariableRecordWithTwoEntries",
       [](BootBench &, D &d) {
         d.AnnounceVariableArea = false;
         sim::FlashMapRecordSpec variables;
         variables.Record.AreaType = sim::kAreaTypeVariables;
         variables.Record.Entries = {{d.VariableBase, d.VariableLength, 0}, {d.VariableBase, d.VariableLength, 0}};
         d.RecordsBefore = {variables};
       },
       EFI_UNSUPPORTED, "FVB lookup", true},
      {"NoDxeServices", [](BootBench &, D &d) { d.DxeServices = false; }, EFI_UNSUPPORTED, "FVB lookup", true},
      {"MemorySpaceDescriptorRefused", FailService(sim::Service::GetMemorySpaceDescriptor, 1, EFI_NOT_FOUND),
       EFI_UNSUPPORTED, "FVB lookup", true},
      {"MemorySpaceAttributesRefused", FailService(sim::Service::SetMemorySpaceAttributes, 1, EFI_ACCESS_DENIED),
       EFI_UNSUPPORTED, "FVB lookup", true},
      // A refused FVB registration and an FVB interface outside runtime
      // memory leave no instance for MainStore, which is no failure: the
      // start-up goes on read-only (layout_boot_test.cpp, NoInstanceForMainStore).
      {"BlankFlashWithoutCustomRangeErase",
       [](BootBench &b, D &d) {
         b.Flash().FillRaw(b.MainBase(), b.AreaLength(), 0xFF);
         b.Flash().FillRaw(b.BackupBase(), b.AreaLength(), 0xFF);
         d.Fvb.InstallExtension = false;
       },
       EFI_UNSUPPORTED, "Integrity Check", true},
      {"SizeRepairWriteFails",
       [](BootBench &b, D &d) {
         const UINT32 erased = 0xFFFFFFFFu;
         b.Flash().WriteRaw(b.MainBase() + 4, &erased, 4);
         FailFvb(d, sim::FvbSlot::Write);
       },
       EFI_DEVICE_ERROR, "Integrity Check", true},
      {"SizeRepairOfBackupFails",
       [](BootBench &b, D &d) {
         const UINT32 erased = 0xFFFFFFFFu;
         b.Flash().WriteRaw(b.MainBase() + 4, &erased, 4);
         b.Flash().WriteRaw(b.BackupBase() + 4, &erased, 4);
         d.BeforeEntry = [](sim::Machine &m) {
           m.FvbInstances()[0]->InjectFault(sim::FvbSlot::Write, sim::FvbFault{2, EFI_DEVICE_ERROR, 0, false});
         };
       },
       EFI_DEVICE_ERROR, "Integrity Check", false},
      {"ResetHandlerFails",
       [](BootBench &b, D &d) {
         b.PutMainRecords({Record(u"ResetNVRam", RESET_TRIGGER_GUID, "")});
         d.StoreResetAnswer = EFI_ACCESS_DENIED;
       },
       EFI_ACCESS_DENIED, "Reclaim Check", false},
      {"NoPolicyProvider", [](BootBench &, D &d) { d.Policy.reset(); }, EFI_NOT_FOUND, "Policy Setup", true},
      // The lock-milestone event is the fourth event the start-up creates and
      // the policy's ExitBootServices event the fifth.
      {"PolicyExitEventNotCreated", FailService(sim::Service::CreateEvent, 5, OOR), OOR, "Policy Setup", true},
      {"StoreInvalidateNotInstalled",
       FailService(sim::Service::InstallProtocolInterface, 1, OOR, std::nullopt, STORE_INVALIDATE_PROTOCOL_GUID), OOR,
       "Protocol Installation", true},
  };
}

void PrintTo(const FailureCase &Case, std::ostream *Out) { *Out << Case.Name; }

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

}  // namespace

TEST_P(StartupFailure, ReturnsItsStatusAndReleasesEverything) {
  const FailureCase &c = GetParam();
  BootBench bench;
  bench.FormatAreas();
  c.Prepare(bench, bench.Edit());
  const Bytes mainBefore = bench.Main();

  EXPECT_EQ(c.Expected, bench.Boot());
  EXPECT_EQ(c.OpenPhase, OpenPhase(bench));
  ExpectNothingHeld(bench);
  if (c.FlashUntouched) EXPECT_EQ(mainBefore, bench.Main());
  // No event of the driver is left armed: the milestones it would have
  // listened to reach nothing of it.
  EXPECT_EQ(EFI_SUCCESS, bench.machine->InstallLockMilestone());
  EXPECT_EQ(EFI_SUCCESS, bench.machine->ExitBootServices());
}

INSTANTIATE_TEST_SUITE_P(EachFailure, StartupFailure, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase> &Info) { return Info.param.Name; });

TEST(StartVariableServices, NoForwardingProtocol_AllocatesNothing) {
  BootBench bench;
  bench.Edit().Forwarding = sim::ProviderChoice::Absent();
  EXPECT_EQ(EFI_NOT_FOUND, bench.Boot());
  EXPECT_EQ(0u, bench.Firmware().CallCount(sim::Service::AllocatePool));
  // Both runtime-layer events were made, and the member of the
  // before-ExitBootServices group, and all three closed again.
  EXPECT_EQ(2u, bench.Firmware().CallCount(sim::Service::CreateEvent));
  EXPECT_EQ(1u, bench.Firmware().CallCount(sim::Service::CreateEventEx));
  EXPECT_EQ(3u, bench.Firmware().CallCount(sim::Service::CloseEvent));
  ExpectNothingHeld(bench);
}

// A start-up reclaim whose every erase fails (a worn part) never erased
// MainStore, which stays the complete store the next start-up keeps: the
// boot goes on with it as it is, taking no write, instead of going without
// variable services.
TEST(StartVariableServices, StartUpReclaimEraseFails_ServesMainStoreAsItWas) {
  const EFI_GUID guid = TestGuid(51);
  const struct {
    const char *What;
    void (*Prepare)(BootBench &);
    const char16_t *Name;
    EFI_GUID Guid;
    std::string Value;
  } cases[] = {
      {"low space", FillMainStoreNearlyFull, u"Filler", TestGuid(50), std::string(1000, 'F')},
      {"dirty free space",
       [](BootBench &b) {
         b.PutMainRecords({Record(u"Var", TestGuid(51), "value")});
         const UINT8 stray = 0x00;
         b.Flash().WriteRaw(b.MainBase() + 0x2000, &stray, 1);
       },
       u"Var", TestGuid(51), "value"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.What);
    BootBench bench;
    bench.FormatAreas();
    c.Prepare(bench);
    FailFvb(bench.Edit(), sim::FvbSlot::EraseCustomRange);
    const Bytes mainBefore = bench.Main();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot());
    EXPECT_EQ("", OpenPhase(bench));
    EXPECT_EQ(mainBefore, bench.Main());
    const Bytes value(c.Value.begin(), c.Value.end());
    EXPECT_EQ(value, bench.Get(c.Name, c.Guid));
    EXPECT_TRUE(EFI_ERROR(bench.Set(u"After", guid, boottest::NV_ATTRIBUTES, boottest::Text("x"))));
    EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"After", guid));
  }
}

TEST(StartVariableServices, FailureAfterFormatting_LeavesTheAreasFormatted) {
  // Both areas are blank: the recovery formats them, then the policy phase
  // fails. What was written to flash stays; everything else is released.
  BootBench bench;
  bench.Edit().Policy.reset();
  EXPECT_EQ(EFI_NOT_FOUND, bench.Boot());
  ExpectNothingHeld(bench);
  for (UINT64 base : {bench.MainBase(), bench.BackupBase()}) {
    const Bytes header = bench.Flash().Read(base, 16);
    EXPECT_EQ(HeaderHealthy, ClassifyStoreHeader(header.data()));
  }
}

TEST(StartVariableServices, AllocationFailure_AtEachAllocationInTurn_FailsCleanlyOrSucceeds) {
  // A store with duplicates and a mirror, so the start-up makes every kind of
  // allocation it can: the duplicate check's name copies included.
  const EFI_GUID guid = TestGuid(60);
  size_t failures = 0;
  bool pastTheLast = false;
  for (uint64_t nth = 1; nth < 500 && !pastTheLast; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    BootBench bench;
    bench.PutMainRecords({Record(u"One", guid, "1"), Record(u"Two", guid, "2"), Record(u"One", guid, "dup")});
    bench.Edit().BootInjections = {sim::Injection::Fail(sim::Service::AllocatePool, EFI_OUT_OF_RESOURCES).OnCall(nth)};
    const EFI_STATUS status = bench.Boot();
    if (bench.Firmware().CallCount(sim::Service::AllocatePool) < nth) {
      // Past the last allocation: the start-up ran as it always does.
      EXPECT_EQ(EFI_SUCCESS, status);
      EXPECT_GT(nth, 4u);
      pastTheLast = true;
    } else if (status == EFI_SUCCESS && gModule.State->FvbInstance == FVB_INSTANCE_NONE) {
      // The memory map that tells whether the FVB interface is runtime memory
      // could not be had, so no instance was entered: MainStore is served
      // read-only, and a non-volatile write is refused without a trace.
      EXPECT_EQ(boottest::Text("2"), bench.Get(u"Two", guid));
      EXPECT_TRUE(EFI_ERROR(bench.Set(u"After", guid, boottest::NV_ATTRIBUTES, boottest::Text("ok"))));
      EXPECT_EQ(EFI_NOT_FOUND, bench.GetStatus(u"After", guid));
    } else if (status == EFI_SUCCESS) {
      // An allocation whose failure the start-up survives (a name copy of the
      // duplicate check, a memory map): the services work.
      EXPECT_EQ(EFI_SUCCESS, bench.Set(u"After", guid, boottest::NV_ATTRIBUTES, boottest::Text("ok")));
      EXPECT_EQ(boottest::Text("ok"), bench.Get(u"After", guid));
    } else {
      ++failures;
      ExpectNothingHeld(bench);
    }
  }
  EXPECT_TRUE(pastTheLast);
  EXPECT_GE(failures, 5u);
}

TEST(StartVariableServices, WithoutPerformanceProtocol_BehavesIdentically) {
  struct Run {
    EFI_STATUS Status;
    Bytes Flash;
    std::vector<uint64_t> Calls;
  };
  const auto run = [](bool Performance, bool PolicyProvider) {
    BootBench bench;
    bench.PutMainRecords({Record(u"Var", TestGuid(70), "value"), Record(u"Var", TestGuid(70), "again")});
    if (!Performance) bench.Edit().Performance = sim::ProviderChoice::Absent();
    if (!PolicyProvider) bench.Edit().Policy.reset();
    Run result{bench.Boot(), bench.Flash().Image(), {}};
    for (size_t s = 0; s < static_cast<size_t>(sim::Service::Count); ++s) {
      result.Calls.push_back(bench.Firmware().CallCount(static_cast<sim::Service>(s)));
    }
    return result;
  };
  for (bool policy : {true, false}) {
    SCOPED_TRACE(policy ? "successful start-up" : "failing start-up");
    const Run with = run(true, policy);
    const Run without = run(false, policy);
    EXPECT_EQ(policy ? EFI_SUCCESS : EFI_NOT_FOUND, with.Status);
    EXPECT_EQ(with.Status, without.Status);
    EXPECT_EQ(with.Flash, without.Flash);
    EXPECT_EQ(with.Calls, without.Calls) << "the same firmware calls, in number, with and without the recorder";
  }
}
