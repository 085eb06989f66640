// The recovery bench plus what the boot-time checks meet at start-up: a
// StoreResetHandlerProtocol that counts its calls and answers a chosen status,
// the checks as the start-up itself runs them, and the listing a caller of
// GetNextVariableName would see.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/base/driver_state.h"
#include "driver/startup/boot_checks.h"
#include "driver/startup/discovery.h"
#include "driver/startup/driver_entry.h"
#include "driver/upkeep/recovery.h"
#include "driver/platform/protocols.h"
#include "driver/services/get_next_variable_name.h"
#include "sim/components/performance_recorder.h"
#include "sim/firmware/platform.h"
#include "tests/support/recovery_bench.h"
#include "tests/support/variable_listing.h"

namespace bootcheckstest {

using namespace recoverytest;

// The store-reset handler the platform may install. Only its fourth slot is
// ever called; the others trap.
struct ResetHandler {
  static inline int Calls = 0;
  static inline int WrongSlotCalls = 0;
  static inline STORE_RESET_HANDLER_PROTOCOL *Installed = nullptr;
  static inline STORE_RESET_HANDLER_PROTOCOL *SeenThis = nullptr;
  static inline EFI_STATUS Answer = EFI_SUCCESS;

  static EFI_STATUS EFIAPI Notify(STORE_RESET_HANDLER_PROTOCOL *This) {
    ++Calls;
    SeenThis = This;
    return Answer;
  }
  static EFI_STATUS EFIAPI Wrong(STORE_RESET_HANDLER_PROTOCOL *) {
    ++WrongSlotCalls;
    return EFI_UNSUPPORTED;
  }
  static void Reset() {
    Calls = 0;
    WrongSlotCalls = 0;
    Installed = nullptr;
    SeenThis = nullptr;
    Answer = EFI_SUCCESS;
  }
  static void Install(sim::Platform &Platform, EFI_STATUS Status) {
    auto *iface = static_cast<STORE_RESET_HANDLER_PROTOCOL *>(
        Platform.AllocatePool(EfiBootServicesData, sizeof(STORE_RESET_HANDLER_PROTOCOL)));
    ASSERT_NE(nullptr, iface);
    iface->Reserved0 = Wrong;
    iface->Reserved1 = Wrong;
    iface->Reserved2 = Wrong;
    iface->NotifyStoreReset = Notify;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(EFI_SUCCESS, Platform.InstallProtocol(&handle, STORE_RESET_HANDLER_PROTOCOL_GUID, iface));
    Installed = iface;
    Answer = Status;
  }
};

class BootChecksBench : public RecoveryBench {
 protected:
  void SetUp() override {
    ResetHandler::Reset();
    RecoveryBench::SetUp();
  }
  void TearDown() override {
    EXPECT_EQ(0, ResetHandler::WrongSlotCalls);
    RecoveryBench::TearDown();
  }

  // The second half of "Integrity Check" and the three phases after it: the
  // start-up's own sequence of them.
  EFI_STATUS RunChecks() { return RunStoreChecks(); }
  // What the next start-up does over the flash: the recovery (with its
  // fallback to two empty stores), then the checks.
  EFI_STATUS RunNextStartUp() {
    const EFI_STATUS status = RecoverFlashAreas();
    if (EFI_ERROR(status)) return status;
    return RunChecks();
  }

  // Runs of ReclaimStore, counted by their "RECLAIM" measurements.
  size_t Reclaims() const {
    size_t n = 0;
    for (const std::string &entry : bench.recorder->Sequence()) n += entry == "begin RECLAIM" ? 1 : 0;
    return n;
  }

  // Every (name, GUID) GetNextVariableName lists from an empty name.
  std::vector<std::pair<std::u16string, EFI_GUID>> List() {
    const testsupport::Listing listing = testsupport::ListVariables(&GetNextVariableName);
    EXPECT_EQ(EFI_NOT_FOUND, listing.EndStatus);
    EXPECT_FALSE(listing.Bounded) << "GetNextVariableName does not end";
    return listing.Pairs();
  }

  // The state byte of the record at Offset of MainStore in flash.
  UINT8 StateAt(UINT64 Offset) const { return AsBytes(MainBase() + Offset)[2]; }
};

}  // namespace bootcheckstest
