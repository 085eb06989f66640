// ExitBootServices: its notifications, then boot services as traps and
// boot-services memory poisoned.
#include <cstring>
#include <string>
#include <vector>

#include "sim/firmware/memory.h"
#include "sim/base/sanitizer.h"
#include "tests/sim/sim_fixture.h"

namespace sim_test {
namespace {

// Serves as the context of OnExit: a test sets allocate before the exit and reads runs after it.
// The event keeps a raw pointer to it, so the probe has to outlive the exit call, which it does
// here as a local of the test body.
struct ExitProbe {
  EFI_BOOT_SERVICES* bs;
  int runs = 0;
  bool allocate = false;  // misbehave: allocate inside the notification
};

VOID EFIAPI OnExit(EFI_EVENT, VOID* context) {
  auto* probe = static_cast<ExitProbe*>(context);
  probe->runs++;
  if (probe->allocate) {
    VOID* p = nullptr;
    // The status is dropped because the misbehaviour is checked through the recorded violation,
    // not through what the call answers.
    probe->bs->AllocatePool(EfiBootServicesData, 8, &p);
  }
}

class ExitBootServicesTest : public SimTest {
 protected:
  // Returns a value, so it can only use EXPECT here: gtest's ASSERT macros need a void function. A
  // failed creation hands back nullptr and the test goes on.
  EFI_EVENT CreateExitEvent(ExitProbe* probe) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(EFI_SUCCESS, bs_->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExit, probe, &event));
    return event;
  }
};

TEST_F(ExitBootServicesTest, Exit_SignalsItsEventsThenEveryBootServiceTraps) {
  ExitProbe probe{bs_};
  CreateExitEvent(&probe);
  EFI_EVENT plain = nullptr;
  // Shares the probe with the exit event but is an ordinary signal event, so runs being 1 after
  // the exit also shows that this one was not signalled.
  ASSERT_EQ(EFI_SUCCESS, bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExit, &probe, &plain));
  ASSERT_EQ(EFI_SUCCESS, platform_.ExitBootServices());
  EXPECT_EQ(1, probe.runs);
  EXPECT_TRUE(platform_.BootServicesExited());
  EXPECT_EQ(nullptr, st_->BootServices);

  // The system table's pointer is null by now, so the traps are reached through the bs_ pointer
  // the fixture still holds.
  VOID* p = nullptr;
  EXPECT_EQ(EFI_UNSUPPORTED, bs_->AllocatePool(EfiRuntimeServicesData, 8, &p));
  TakeViolation("AllocatePool called after ExitBootServices");
  EXPECT_EQ(EFI_UNSUPPORTED, bs_->SignalEvent(plain));
  TakeViolation("SignalEvent called after ExitBootServices");
  // Still the one run from the exit: the refused SignalEvent did not reach OnExit through the
  // plain event.
  EXPECT_EQ(0 + 1, probe.runs);
  EXPECT_EQ(EFI_UNSUPPORTED, platform_.DxeServices()->GetMemorySpaceDescriptor(0, nullptr));
  TakeViolation("GetMemorySpaceDescriptor called after ExitBootServices");
  EXPECT_EQ(EFI_UNSUPPORTED, platform_.ExitBootServices());
  TakeViolation("ExitBootServices called after ExitBootServices");
}

TEST_F(ExitBootServicesTest, Exit_StaleMapKey_RefusedWithoutEffect) {
  ExitProbe probe{bs_};
  CreateExitEvent(&probe);
  UINTN key = platform_.MapKey();
  // The lambda allocates and FreePool releases at once, so no memory is left over, yet the key
  // read above no longer matches the memory map.
  bs_->FreePool([&] {
    VOID* p = nullptr;
    bs_->AllocatePool(EfiBootServicesData, 8, &p);
    return p;
  }());
  EXPECT_EQ(EFI_INVALID_PARAMETER, bs_->ExitBootServices(platform_.ImageHandle(), key));
  // A refused exit must not notify anyone; the retry with the current key then succeeds.
  EXPECT_EQ(0, probe.runs);
  EXPECT_FALSE(platform_.BootServicesExited());
  EXPECT_EQ(EFI_SUCCESS, bs_->ExitBootServices(platform_.ImageHandle(), platform_.MapKey()));
}

TEST_F(ExitBootServicesTest, AllocationInsideExitNotification_IsRecorded) {
  ExitProbe probe{bs_, 0, true};
  CreateExitEvent(&probe);
  ASSERT_EQ(EFI_SUCCESS, platform_.ExitBootServices());
  TakeViolation("inside an ExitBootServices notification");
}

TEST_F(ExitBootServicesTest, Exit_PoisonsBootServicesPoolAndKeepsRuntimePool) {
  auto* boot = static_cast<UINT8*>(platform_.AllocatePool(EfiBootServicesData, 16));
  auto* runtime = static_cast<UINT8*>(platform_.AllocatePool(EfiRuntimeServicesData, 16));
  std::memset(boot, 0x11, 16);
  std::memset(runtime, 0x22, 16);
  ASSERT_EQ(EFI_SUCCESS, platform_.ExitBootServices());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0x22, runtime[i]);
  // With ASan a plain read of the poisoned bytes would abort the whole run, so that branch reads
  // in a death test's child process. The volatile access keeps the compiler from dropping the
  // unused read.
  if (!SIM_ASAN) {
    for (int i = 0; i < 16; ++i) EXPECT_EQ(sim::kFreedPoolByte, boot[i]);
  } else {
    EXPECT_DEATH((void)*reinterpret_cast<volatile UINT8*>(boot), "use-after-poison");
  }
}

}  // namespace
}  // namespace sim_test
