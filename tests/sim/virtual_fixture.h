// One boot of the simulated platform over one flash part, with its FVB
// instance, the forwarding provider and a variable area made runtime memory
// the way the variable driver makes it, ready for the operating system's two
// transitions: ExitBootServices, then SetVirtualAddressMap.
//
// A test runs code inside the virtual-address-change notification with
// OnVirtualAddressChange, and every test ends with no violation left
// unexplained: one it provokes on purpose it takes with TakeViolation.
#pragma once

#include <gtest/gtest.h>

#include <csignal>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/flash/flash_layout.h"
#include "sim/components/forwarding_provider.h"
#include "sim/components/fvb_instance.h"
#include "sim/flash/nor_flash.h"
#include "sim/firmware/platform.h"
#include "sim/base/sanitizer.h"

namespace simvirtual {

// The variable area: sixteen pages one page into the window. The window's
// first page (the volume header) stays boot-time memory.
inline constexpr UINT64 kAreaOffset = 0x1000;
inline constexpr UINT64 kAreaLength = 0x10000;

class VirtualSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    flash = sim::NorFlash::Create({}, &error);
    ASSERT_NE(flash, nullptr) << error;
    sim::PlatformOptions options;
    options.PrintViolations = false;
    platform = std::make_unique<sim::Platform>(options);
    instances = sim::InstallFlashVolumes(*flash);
    ASSERT_EQ(instances.size(), 1u);
    EFI_STATUS status = EFI_SUCCESS;
    forwarding = sim::ForwardingProvider::Install(&status);
    ASSERT_NE(forwarding, nullptr) << status;
    ASSERT_EQ(
        platform->DxeServices()->SetMemorySpaceAttributes(AreaBase(), kAreaLength, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
        EFI_SUCCESS);
    bs = platform->BootServices();
    rt = platform->RuntimeServices();
  }

  void TearDown() override {
    if (platform != nullptr) {
      for (const std::string& v : platform->Violations()) ADD_FAILURE() << "unexpected violation: " << v;
    }
    forwarding.reset();
    instances.clear();
    platform.reset();
    flash.reset();
  }

  UINT64 AreaBase() const { return flash->PhysicalBase() + kAreaOffset; }

  // Runs `body` inside a notification of an EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE
  // event created now, at TPL_NOTIFY as a runtime driver creates it.
  void OnVirtualAddressChange(std::function<void()> body) {
    notifications_.push_back(std::make_unique<std::function<void()>>(std::move(body)));
    EFI_EVENT event = nullptr;
    ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, &RunNotification,
                              notifications_.back().get(), &event),
              EFI_SUCCESS);
  }

  // ExitBootServices, then the switch with a freshly proposed map.
  EFI_STATUS ExitAndSwitch() {
    EXPECT_EQ(platform->ExitBootServices(), EFI_SUCCESS);
    return platform->SetVirtualAddressMap();
  }

  // Calls SetVirtualAddressMap through the table with `map` laid out as
  // GetMemoryMap lays it out (48 bytes a descriptor).
  EFI_STATUS CallWith(const std::vector<EFI_MEMORY_DESCRIPTOR>& map, UINTN stride = 48, UINT32 version = 1) {
    std::vector<UINT64> buffer((map.size() * stride + 7) / 8 + 1, 0xCCCCCCCCCCCCCCCCull);
    auto* bytes = reinterpret_cast<UINT8*>(buffer.data());
    for (size_t i = 0; i < map.size(); ++i) std::memcpy(bytes + i * stride, &map[i], sizeof map[i]);
    return platform->RuntimeServices()->SetVirtualAddressMap(map.size() * stride, stride, version,
                                                             reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(bytes));
  }

  // Passes when exactly one violation was recorded since the last take and it
  // mentions `words`; clears the list.
  void TakeViolation(const std::string& words) {
    const std::vector<std::string>& v = platform->Violations();
    ASSERT_EQ(v.size(), 1u) << (v.empty() ? std::string("no violation") : v.front() + " ...");
    EXPECT_NE(v.front().find(words), std::string::npos) << v.front();
    platform->ClearViolations();
  }

  template <typename T>
  static UINT64 Address(T* pointer) {
    return reinterpret_cast<UINT64>(pointer);
  }

  std::unique_ptr<sim::NorFlash> flash;
  std::unique_ptr<sim::Platform> platform;
  std::vector<std::unique_ptr<sim::FvbInstance>> instances;
  std::unique_ptr<sim::ForwardingProvider> forwarding;
  EFI_BOOT_SERVICES* bs = nullptr;
  EFI_RUNTIME_SERVICES* rt = nullptr;  // the table at its boot-time address

 private:
  static VOID EFIAPI RunNotification(EFI_EVENT, VOID* context) { (*static_cast<std::function<void()>*>(context))(); }

  std::vector<std::unique_ptr<std::function<void()>>> notifications_;
};

// The statement dies of a memory fault: a segmentation fault, which the
// address sanitizer, where it runs, reports as such (a poisoned access would
// be reported otherwise, and does not count).
#if SIM_ASAN
#define EXPECT_FAULT(statement) EXPECT_DEATH(statement, "SEGV on unknown address")
#else
#define EXPECT_FAULT(statement) EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGSEGV), "")
#endif

// Reads one byte through a volatile pointer, so the access really happens.
inline UINT8 Peek(UINT64 address) { return *reinterpret_cast<volatile const UINT8*>(address); }
inline void Poke(UINT64 address, UINT8 value) { *reinterpret_cast<volatile UINT8*>(address) = value; }

}  // namespace simvirtual
