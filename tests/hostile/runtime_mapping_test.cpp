// What the operating system's view of the machine holds after the driver has
// started: a runtime services table whose checksum is whole, only the flash
// the driver made runtime memory reachable after the switch to virtual
// addressing, and, after a failed start-up, the memory map as it was.
#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>

#include "hostile_fixture.h"
#include "sim/firmware/crc32.h"
#include "sim/firmware/platform.h"

namespace hostiletest {
namespace {

template <typename Table>
bool HeaderCrcHolds(const Table* table) {
  Table copy;
  std::memcpy(&copy, table, sizeof copy);
  copy.Hdr.CRC32 = 0;
  return sim::Crc32(&copy, sizeof copy) == table->Hdr.CRC32;
}

class RuntimeMapping : public HostileCaller {
 protected:
  // The EFI_MEMORY_RUNTIME pages of the memory map that lie in the flash
  // window, as offsets from its base.
  std::vector<std::pair<UINT64, UINT64>> RuntimeFlashPages() const {
    std::vector<std::pair<UINT64, UINT64>> pages;
    const sim::NorFlash& flash = machine_->Flash();
    for (const EFI_MEMORY_DESCRIPTOR& d : machine_->Firmware()->Memory().Descriptors()) {
      if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
      if (d.PhysicalStart < flash.PhysicalBase() || d.PhysicalStart - flash.PhysicalBase() >= flash.Size()) continue;
      pages.emplace_back(d.PhysicalStart - flash.PhysicalBase(), d.NumberOfPages * EFI_PAGE_SIZE);
    }
    return pages;
  }
};

// ---- The runtime services table's CRC32.

TEST_P(RuntimeMapping, ServicesInstalled_RuntimeServicesTableCrcHolds) {
  Boot();
  EXPECT_EQ(reinterpret_cast<void*>(Rt()->SetVariable) != nullptr, true);
  EXPECT_TRUE(HeaderCrcHolds(Rt()));
  EXPECT_TRUE(HeaderCrcHolds(machine_->SystemTable()));
  // The simulation checks both again at ExitBootServices (a violation fails
  // the test in TearDown), and once more after the switch.
  EnterOs();
  EXPECT_TRUE(HeaderCrcHolds(Rt()));
}

TEST_P(RuntimeMapping, TableChangedBehindTheFirmwaresBack_ExitBootServicesReportsIt) {
  Boot();
  Rt()->GetNextVariableName = nullptr;
  EXPECT_EQ(EFI_SUCCESS, machine_->ExitBootServices());
  const std::vector<std::string> v = machine_->Violations();
  ASSERT_EQ(1u, v.size()) << machine_->ViolationReport();
  EXPECT_NE(std::string::npos, v[0].find("runtime services table's CRC32")) << v[0];
  machine_->ClearViolations();
}

// ---- A failed start-up leaves the memory map as it found it.

TEST_P(RuntimeMapping, StartUpFails_FlashAreaLosesTheRuntimeAttributeAgain) {
  std::string error;
  description_.Policy.reset();  // no policy provider: the start-up fails late
  machine_ = sim::Machine::Create(description_, &error);
  ASSERT_NE(machine_, nullptr) << error;
  EXPECT_NE(EFI_SUCCESS, machine_->Boot(Driver()));
  EXPECT_TRUE(RuntimeFlashPages().empty()) << "flash pages still marked EFI_MEMORY_RUNTIME";
  machine_->ClearViolations();
}

TEST_P(RuntimeMapping, StartUpSucceeds_OnlyTheFlashTheDriverReadsAtRuntimeIsRuntimeMemory) {
  Boot();
  const std::vector<std::pair<UINT64, UINT64>> pages = RuntimeFlashPages();
  ASSERT_FALSE(pages.empty());
  UINT64 total = 0;
  for (const auto& p : pages) total += p.second;
  EXPECT_LT(total, machine_->Flash().Size()) << "BackupArea is never used at runtime";
}

// ---- Only runtime memory is reachable after the switch.

// MainStore in a block of its own, far from the volume header: the header's
// page is not one of MainStore's.
sim::MachineDescription AreaAwayFromTheHeader() {
  sim::MachineDescription d;
  d.Firmware.PrintViolations = false;
  d.VariableBase = FLASH_WINDOW_BASE + 0x10000;
  d.VariableLength = 0x10000;
  d.BackupBase = FLASH_WINDOW_BASE + 0x20000;
  return d;
}

TEST_P(RuntimeMapping, AreaAwayFromTheVolumeHeader_RuntimeWritesAfterTheSwitchWork) {
  description_ = AreaAwayFromTheHeader();
  Boot();
  ASSERT_EQ(EFI_SUCCESS, Set(u"Before", kVendor, kNvBsRt, Text("boot")));
  EnterOs();
  EXPECT_EQ(EFI_SUCCESS, Set(u"After", kVendor, kNvBsRt, Text("runtime")));
  EXPECT_EQ(Text("runtime"), Get(u"After"));
  EXPECT_EQ(Text("boot"), Get(u"Before"));
  EXPECT_EQ(EFI_SUCCESS, Delete(u"Before"));
  Reboot();
  EXPECT_EQ(Text("runtime"), Get(u"After"));
  EXPECT_EQ(std::nullopt, Get(u"Before"));
}

sigjmp_buf gFaultJump;
void OnFault(int) { siglongjmp(gFaultJump, 1); }

// Whether a read of `address` faults (the host's page protection answers).
bool ReadFaults(const volatile UINT8* address) {
  struct sigaction fault {
  }, oldSegv{}, oldBus{};
  fault.sa_handler = &OnFault;
  sigemptyset(&fault.sa_mask);
  sigaction(SIGSEGV, &fault, &oldSegv);
  sigaction(SIGBUS, &fault, &oldBus);
  bool faulted = false;
  if (sigsetjmp(gFaultJump, 1) == 0) {
    (void)*address;
  } else {
    faulted = true;
  }
  sigaction(SIGSEGV, &oldSegv, nullptr);
  sigaction(SIGBUS, &oldBus, nullptr);
  return faulted;
}

TEST_P(RuntimeMapping, AfterTheSwitch_FlashPagesThatAreNotRuntimeAreInaccessible) {
  if (GetParam() == Build::kImage) GTEST_SKIP() << "a property of the simulation; one build shows it";
  description_ = AreaAwayFromTheHeader();
  Boot();
  EnterOs();
  const sim::NorFlash& flash = machine_->Flash();
  const auto* window = reinterpret_cast<const volatile UINT8*>(flash.WindowAddress());
  std::vector<bool> runtime(flash.Size() / EFI_PAGE_SIZE, false);
  for (const auto& p : RuntimeFlashPages())
    for (UINT64 at = p.first; at < p.first + p.second; at += EFI_PAGE_SIZE) runtime[at / EFI_PAGE_SIZE] = true;
  for (size_t page = 0; page < runtime.size(); ++page) {
    EXPECT_EQ(!runtime[page], ReadFaults(window + page * EFI_PAGE_SIZE)) << "page " << page;
  }
  // MainStore's pages are among the runtime ones, BackupArea's are not.
  EXPECT_TRUE(runtime[0x10000 / EFI_PAGE_SIZE]);
  EXPECT_FALSE(runtime[0x20000 / EFI_PAGE_SIZE]);
}

INSTANTIATE_TEST_SUITE_P(Builds, RuntimeMapping, ::testing::Values(Build::kLinkedIn, Build::kImage), BuildName);

}  // namespace
}  // namespace hostiletest
