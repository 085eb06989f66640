// varstore.efi booted by the loader on the simulated machine, beside the
// linked-in driver: every test runs against both, and what the two do must be
// the same, down to the bytes they leave in flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/startup/driver_entry.h"
#include "driver/base/driver_state.h"
#include "loader/image_driver.h"
#include "sim/components/flash_mirror.h"
#include "sim/machine/machine.h"
#include "sim/flash/nor_flash.h"
#include "tests/support/variable_listing.h"

namespace {

constexpr EFI_GUID kVendor = {0x3C2A81F4, 0x6B0E, 0x4D8A, {0x9E, 0x11, 0x52, 0x07, 0xC4, 0xB8, 0x3D, 0x61}};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kVolatileBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

enum class Build { kLinkedIn, kImage };

std::string BuildName(const ::testing::TestParamInfo<Build>& info) {
  return info.param == Build::kLinkedIn ? "LinkedIn" : "Image";
}

std::string StatusText(EFI_STATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "status 0x%llx", static_cast<unsigned long long>(status));
  return text;
}

sim::MachineDescription Quiet() {
  sim::MachineDescription description;
  description.Firmware.PrintViolations = false;
  return description;
}

// A machine and the driver of one build; the image build opens the image file
// the build made.
class DriverBench {
 public:
  explicit DriverBench(Build build, const sim::MachineDescription& description = Quiet()) : build_(build) {
    std::string error;
    if (build == Build::kImage) {
      image_ = loader::ImageDriver::Open(VARSTORE_EFI_PATH, &error);
      if (image_ == nullptr) {
        ADD_FAILURE() << error;
        return;
      }
    }
    machine_ = sim::Machine::Create(description, &error);
    if (machine_ == nullptr) ADD_FAILURE() << error;
  }
  ~DriverBench() {
    machine_.reset();
    image_.reset();
  }

  bool Ready() const { return machine_ != nullptr; }
  sim::Machine& Machine() { return *machine_; }
  loader::ImageDriver* Image() { return image_.get(); }

  sim::DriverImage Driver() const {
    if (build_ == Build::kImage) return image_->Image();
    return sim::DriverImage{&DriverEntry, &ResetDriverImage};
  }
  EFI_STATUS Boot() { return machine_->Boot(Driver()); }

  EFI_RUNTIME_SERVICES* Rt() { return machine_->RuntimeServices(); }

  EFI_STATUS Set(const char16_t* name, UINT32 attributes, const std::string& data) {
    std::u16string n(name);
    EFI_GUID guid = kVendor;
    return Rt()->SetVariable(n.data(), &guid, attributes, data.size(),
                             data.empty() ? nullptr : const_cast<char*>(data.data()));
  }
  // The data, or the status as text when the read fails.
  std::string Get(const char16_t* name, UINT32* attributes = nullptr) {
    std::u16string n(name);
    EFI_GUID guid = kVendor;
    char buffer[256];
    UINTN size = sizeof buffer;
    UINT32 attr = 0;
    EFI_STATUS status = Rt()->GetVariable(n.data(), &guid, &attr, &size, buffer);
    if (attributes) *attributes = attr;
    if (EFI_ERROR(status)) return StatusText(status);
    return std::string(buffer, size);
  }
  // Every variable name GetNextVariableName lists, in its order.
  std::vector<std::u16string> Names() {
    const testsupport::Listing listing = testsupport::ListVariables(Rt()->GetNextVariableName);
    EXPECT_EQ(EFI_NOT_FOUND, listing.EndStatus);
    EXPECT_FALSE(listing.Bounded) << "GetNextVariableName does not end";
    return listing.Names();
  }
  // QueryVariableInfo's status and three sizes, as text.
  std::string Query(UINT32 attributes) {
    UINT64 maximum = 0, remaining = 0, largest = 0;
    const EFI_STATUS status = Rt()->QueryVariableInfo(attributes, &maximum, &remaining, &largest);
    if (EFI_ERROR(status)) return StatusText(status);
    return std::to_string(maximum) + " " + std::to_string(remaining) + " " + std::to_string(largest);
  }

  std::string Violations() const { return machine_->ViolationReport(); }

 private:
  Build build_;
  std::unique_ptr<loader::ImageDriver> image_;
  std::unique_ptr<sim::Machine> machine_;
};

// A workload that touches start-up, both stores, a replacement, a delete, a
// reboot, the store-invalidate protocol and the recovery after it,
// ExitBootServices and the virtual-address change; the returned text
// records every answer, so two builds can be compared.
std::string RunWorkload(DriverBench& bench) {
  std::string log;
  auto note = [&](const std::string& what) { log += what + "\n"; };
  note("boot " + std::to_string(bench.Boot()));
  note("set A " + std::to_string(bench.Set(u"Alpha", kNvBsRt, "first")));
  note("set B " + std::to_string(bench.Set(u"Beta", kNvBsRt, "second")));
  note("set V " + std::to_string(bench.Set(u"Vol", kVolatileBs, "volatile")));
  note("set A' " + std::to_string(bench.Set(u"Alpha", kNvBsRt, "replaced")));
  note("delete B " + std::to_string(bench.Set(u"Beta", kNvBsRt, "")));
  note("get A " + bench.Get(u"Alpha"));
  note("get V " + bench.Get(u"Vol"));
  note("query nv " + bench.Query(kNvBsRt));
  note("query volatile " + bench.Query(kVolatileBs));
  bench.Machine().PowerCycle();
  note("reboot " + std::to_string(bench.Boot()));
  note("get A " + bench.Get(u"Alpha"));
  note("get B " + bench.Get(u"Beta"));
  note("get V " + bench.Get(u"Vol"));
  // The store-invalidate protocol's function is reached through the image's
  // one relocated pointer.
  note("invalidate " + std::to_string(bench.Machine().CallInvalidateStore()));
  note("get A " + bench.Get(u"Alpha"));
  bench.Machine().PowerCycle();
  note("reboot " + std::to_string(bench.Boot()));
  note("get A " + bench.Get(u"Alpha"));
  note("set A'' " + std::to_string(bench.Set(u"Alpha", kNvBsRt, "after invalidation")));
  note("exit " + std::to_string(bench.Machine().ExitBootServices()));
  note("set R " + std::to_string(bench.Set(u"Runtime", kNvBsRt, "at runtime")));
  note("query nv " + bench.Query(kNvBsRt));
  note("virtual " + std::to_string(bench.Machine().Firmware()->SetVirtualAddressMap()));
  note("get R " + bench.Get(u"Runtime"));
  note("set R' " + std::to_string(bench.Set(u"Runtime", kNvBsRt, "virtual")));
  note("get R' " + bench.Get(u"Runtime"));
  note("query nv " + bench.Query(kNvBsRt));
  note("get A " + bench.Get(u"Alpha"));
  return log;
}

class ImageBoot : public ::testing::TestWithParam<Build> {};

TEST_P(ImageBoot, Boot_DefaultMachine_PublishesServicesThatStoreAndReadVariables) {
  DriverBench bench(GetParam());
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(EFI_SUCCESS, bench.Boot()) << bench.Violations();
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Boot0001", kNvBsRt, "load option"));
  UINT32 attributes = 0;
  EXPECT_EQ("load option", bench.Get(u"Boot0001", &attributes));
  EXPECT_EQ(kNvBsRt, attributes);
  EXPECT_EQ(std::vector<std::u16string>{u"Boot0001"}, bench.Names());
  EXPECT_EQ("", bench.Violations());
}

TEST_P(ImageBoot, Boot_Image_ServicesAreTheImagesOwnCode) {
  DriverBench bench(GetParam());
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(EFI_SUCCESS, bench.Boot()) << bench.Violations();
  auto inside = [&](const void* p) {
    if (bench.Image() == nullptr || bench.Image()->Loaded() == nullptr) return false;
    const uint8_t* base = bench.Image()->Loaded()->Base();
    auto* q = static_cast<const uint8_t*>(p);
    return q >= base && q < base + bench.Image()->Loaded()->Pages() * EFI_PAGE_SIZE;
  };
  const bool image = GetParam() == Build::kImage;
  EXPECT_EQ(image, inside(reinterpret_cast<void*>(bench.Rt()->GetVariable)));
  EXPECT_EQ(image, inside(reinterpret_cast<void*>(bench.Rt()->GetNextVariableName)));
  EXPECT_EQ(image, inside(reinterpret_cast<void*>(bench.Rt()->SetVariable)));
  EXPECT_EQ(image, inside(reinterpret_cast<void*>(bench.Rt()->QueryVariableInfo)));
  if (image) {
    EXPECT_EQ(EfiRuntimeServicesCode, bench.Machine().Firmware()->MemoryTypeOf(bench.Image()->Loaded()->Base()));
  }
}

TEST_P(ImageBoot, Reboot_NonVolatileVariable_SurvivesAndVolatileOneIsGone) {
  DriverBench bench(GetParam());
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(EFI_SUCCESS, bench.Boot()) << bench.Violations();
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Kept", kNvBsRt, "on flash"));
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Lost", kVolatileBs, "in RAM"));
  bench.Machine().PowerCycle();
  ASSERT_EQ(EFI_SUCCESS, bench.Boot()) << bench.Violations();
  EXPECT_EQ("on flash", bench.Get(u"Kept"));
  EXPECT_EQ(StatusText(EFI_NOT_FOUND), bench.Get(u"Lost"));
  EXPECT_EQ("", bench.Violations());
}

TEST_P(ImageBoot, SetVirtualAddressMap_AfterExitBootServices_ServicesWorkAtTheNewAddresses) {
  DriverBench bench(GetParam());
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(EFI_SUCCESS, bench.Boot()) << bench.Violations();
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Before", kNvBsRt, "physical"));
  ASSERT_EQ(EFI_SUCCESS, bench.Machine().ExitBootServices());
  void* physical_entry = reinterpret_cast<void*>(bench.Rt()->GetVariable);
  ASSERT_EQ(EFI_SUCCESS, bench.Machine().Firmware()->SetVirtualAddressMap()) << bench.Violations();
  EXPECT_EQ("physical", bench.Get(u"Before"));
  EXPECT_EQ(EFI_SUCCESS, bench.Set(u"After", kNvBsRt, "virtual"));
  EXPECT_EQ("virtual", bench.Get(u"After"));
  EXPECT_EQ("", bench.Violations());
  if (GetParam() == Build::kImage) {
    const loader::LoadedImage* loaded = bench.Image()->Loaded();
    ASSERT_NE(nullptr, loaded);
    // The services moved with the image: the runtime services table now
    // names them at the image's new address.
    EXPECT_NE(physical_entry, reinterpret_cast<void*>(bench.Rt()->GetVariable));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(physical_entry) - loaded->LoadAddress(),
              reinterpret_cast<uintptr_t>(bench.Rt()->GetVariable) - reinterpret_cast<uintptr_t>(loaded->Base()));
    EXPECT_NE(loaded->LoadAddress(), reinterpret_cast<uintptr_t>(loaded->Base()));
    EXPECT_EQ(bench.Machine().Firmware()->VirtualAddressOf(loaded->LoadAddress()),
              reinterpret_cast<uintptr_t>(loaded->Base()));
    // The one slot of the image (the store-invalidate interface's function)
    // still held its load-time value and moved with the image.
    EXPECT_EQ(loaded->Image().Dir64Relocations.size(), loaded->SlotsAdjusted());
    EXPECT_EQ(0u, loaded->SlotsKept());
  }
}

TEST_P(ImageBoot, SetVariable_BeforeExitBootServices_KeepsTheMirrorAndReadsThroughIt) {
  DriverBench bench(GetParam());
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(EFI_SUCCESS, bench.Boot()) << bench.Violations();
  ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Mirrored", kNvBsRt, "from flash"));
  sim::FlashMirror* mirror = bench.Machine().Mirror();
  ASSERT_NE(nullptr, mirror);
  std::string difference;
  EXPECT_TRUE(mirror->MatchesFlash(bench.Machine().NvBase(), bench.Machine().NvAreaLength(), &difference))
      << difference;
  // Reads before ExitBootServices come from the mirror: a change made only
  // there is what GetVariable answers.
  UINT8* store = mirror->At(bench.Machine().NvBase());
  const std::string data = "from flash";
  UINT8* found = std::search(store, store + bench.Machine().NvAreaLength(), data.begin(), data.end());
  ASSERT_NE(store + bench.Machine().NvAreaLength(), found);
  std::memcpy(found, "FROM", 4);
  EXPECT_EQ("FROM flash", bench.Get(u"Mirrored"));
}

TEST_P(ImageBoot, Boot_ForwardingProviderAbsent_EntryFailsAndPublishesNothing) {
  sim::MachineDescription description = Quiet();
  description.Forwarding = sim::ProviderChoice::Absent();
  DriverBench bench(GetParam(), description);
  ASSERT_TRUE(bench.Ready());
  EXPECT_EQ(EFI_NOT_FOUND, bench.Boot());
  std::u16string name = u"X";
  EFI_GUID guid = kVendor;
  UINTN size = 0;
  EXPECT_EQ(EFI_UNSUPPORTED, bench.Rt()->GetVariable(name.data(), &guid, nullptr, &size, nullptr));
  if (GetParam() == Build::kImage) EXPECT_EQ(nullptr, bench.Image()->Loaded());
  // Nothing of the failed driver may stay armed: the transitions must not
  // reach the unloaded image.
  EXPECT_EQ(EFI_SUCCESS, bench.Machine().ExitBootServices());
  EXPECT_EQ("", bench.Violations());
}

TEST(ImageBootDeathTest, SetVirtualAddressMap_ServiceCalledAtItsOldAddress_Faults) {
  DriverBench bench(Build::kImage);
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(EFI_SUCCESS, bench.Boot()) << bench.Violations();
  ASSERT_EQ(EFI_SUCCESS, bench.Machine().ExitBootServices());
  EFI_GET_VARIABLE stale = bench.Rt()->GetVariable;
  ASSERT_EQ(EFI_SUCCESS, bench.Machine().Firmware()->SetVirtualAddressMap()) << bench.Violations();
  std::u16string name = u"Any";
  EFI_GUID guid = kVendor;
  UINTN size = 0;
  EXPECT_DEATH(stale(name.data(), &guid, nullptr, &size, nullptr), "");
}

// A power-loss sample: the power fails during each flash operation in turn of
// an update that needs a reclaim of MainStore (so the cut falls in record
// writes, erases and the rewrite of both areas), and the next boot of the
// same build must read the old value or the new one.
TEST_P(ImageBoot, PowerCutDuringAReclaimingUpdate_RebootReadsOldOrNew) {
  const std::string padding(1500, 'p');
  const std::string newValue(600, 'n');
  UINT64 operations = 0;
  for (UINT64 cut = 1;; ++cut) {
    DriverBench bench(GetParam());
    ASSERT_TRUE(bench.Ready());
    ASSERT_EQ(EFI_SUCCESS, bench.Boot()) << bench.Violations();
    ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Kept", kNvBsRt, "unrelated"));
    ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Alpha", kNvBsRt, "old"));
    // Rewrite a filler until MainStore (0xFFB8 bytes) is nearly full, so
    // Alpha's update must reclaim it: 42 filler copies of 1547 bytes leave
    // 376 bytes free, less than Alpha's new 644-byte record.
    for (int i = 0; i < 42; ++i) ASSERT_EQ(EFI_SUCCESS, bench.Set(u"Filler", kNvBsRt, padding + char('a' + i % 26)));
    const UINT64 before = bench.Machine().Flash().Counters().Operations;
    bench.Machine().ArmPowerCut(cut, 3);
    bench.Set(u"Alpha", kNvBsRt, newValue);
    const bool lost = bench.Machine().PowerLost();
    if (!lost) {
      operations = bench.Machine().Flash().Counters().Operations - before;
      ASSERT_GT(operations, 10u) << "the update should have reclaimed MainStore";
      break;
    }
    bench.Machine().PowerCycle();
    ASSERT_EQ(EFI_SUCCESS, bench.Boot()) << "cut " << cut << ": " << bench.Violations();
    std::u16string name = u"Alpha";
    EFI_GUID guid = kVendor;
    std::string alpha(1024, '\0');
    UINTN size = alpha.size();
    ASSERT_EQ(EFI_SUCCESS, bench.Rt()->GetVariable(name.data(), &guid, nullptr, &size, alpha.data())) << "cut " << cut;
    alpha.resize(size);
    EXPECT_TRUE(alpha == "old" || alpha == newValue) << "cut " << cut << ": Alpha reads " << alpha.substr(0, 40);
    EXPECT_EQ("unrelated", bench.Get(u"Kept")) << "cut " << cut;
    EXPECT_EQ("", bench.Violations()) << "cut " << cut;
    ASSERT_LT(cut, 10000u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, ImageBoot, ::testing::Values(Build::kLinkedIn, Build::kImage), BuildName);

TEST(ImageBoot, Workload_BothBuilds_GiveTheSameAnswersAndTheSameFlashBytes) {
  std::string answers[2];
  std::vector<UINT8> flash[2];
  const Build builds[2] = {Build::kLinkedIn, Build::kImage};
  for (int i = 0; i < 2; ++i) {
    DriverBench bench(builds[i]);
    ASSERT_TRUE(bench.Ready());
    answers[i] = RunWorkload(bench);
    flash[i] = bench.Machine().Flash().Image();
    EXPECT_EQ("", bench.Violations()) << BuildName({builds[i], 0});
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_NE(std::string::npos, answers[1].find("get R' virtual")) << answers[1];
  // The image publishes QueryVariableInfo too: every query was answered.
  EXPECT_EQ(std::string::npos, answers[1].find("query nv status")) << answers[1];
  EXPECT_TRUE(flash[0] == flash[1]) << "the two builds left different flash contents";
}

}  // namespace
