// LoadedImage on a bare simulated platform: where the image lands, what its
// pages allow, how it is relocated at load and at the virtual-address change.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image_file.h"
#include "loader/pe_loader.h"
#include "sim/firmware/memory.h"
#include "sim/firmware/platform.h"

namespace {

using namespace loadertest;
using loader::LoadedImage;
using loader::PeImage;
using loader::PeSection;

// The built driver is loaded onto a simulated platform and its memory is compared with the file,
// with the parsed headers or with values saved earlier. LoaderTest gives each of its tests a new
// platform and image, and checks at the end that the platform recorded no violations, which is why
// printing them is switched off. Tests of the address change call ExitBootServices and then
// SetVirtualAddressMap; the image moves there, so whatever they need from the old address is saved
// first. Accesses that must fault run as death tests, and the last tests do without the fixture.
sim::PlatformOptions Quiet() {
  sim::PlatformOptions options;
  options.PrintViolations = false;
  return options;
}

// Copies the bytes because a slot may be unaligned, as the one at offset 21 in the last test is;
// reading it through a uint64_t pointer would be undefined.
uint64_t SlotAt(const uint8_t* at) {
  uint64_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// A missing name fails the test but still returns the first section, since a reference has to
// refer to something; the image must therefore have at least one section.
const PeSection& SectionNamed(const PeImage& image, const std::string& name) {
  for (const PeSection& s : image.Sections)
    if (s.Name == name) return s;
  ADD_FAILURE() << "no section " << name;
  return image.Sections.front();
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<sim::Platform>(Quiet());
    std::string error;
    // Starts as an error, so a Load that succeeds without setting the status is noticed below.
    EFI_STATUS status = EFI_ABORTED;
    image_ = LoadedImage::Load(*platform_, VarstoreEfi(), &error, &status);
    ASSERT_NE(nullptr, image_) << error;
    EXPECT_EQ(EFI_SUCCESS, status);
  }
  void TearDown() override {
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(platform_->Violations().empty()) << platform_->Violations().front();
    // The image goes first, while the platform it was loaded on still exists.
    image_.reset();
    platform_.reset();
  }

  const PeImage& Pe() const { return image_->Image(); }
  // Asks for Base() on each call, so after the address change the same RVA gives the new address,
  // while a pointer saved earlier keeps the old one.
  uint8_t* At(uint32_t rva) const { return image_->Base() + rva; }

  std::unique_ptr<sim::Platform> platform_;
  std::unique_ptr<LoadedImage> image_;
};

TEST_F(LoaderTest, Load_VarstoreEfi_LiesInRuntimeCodePagesWithItsBytesAtTheirRvas) {
  const std::vector<uint8_t>& file = VarstoreEfi();
  ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(image_->Base()) % EFI_PAGE_SIZE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image_->Base()), image_->LoadAddress());
  EXPECT_GE(image_->Pages() * EFI_PAGE_SIZE, Pe().SizeOfImage);
  EXPECT_EQ(EfiRuntimeServicesCode, platform_->MemoryTypeOf(image_->Base()));
  EXPECT_EQ(EfiRuntimeServicesCode, platform_->MemoryTypeOf(image_->Base() + Pe().SizeOfImage - 1));
  EXPECT_EQ(0, std::memcmp(image_->Base(), file.data(), Pe().SizeOfHeaders));
  // One flag per byte of the image. The eight bytes of a relocated slot differ from the file by
  // design, so the comparison skips them; the next test checks their values.
  std::vector<bool> relocated(Pe().SizeOfImage, false);
  for (uint32_t rva : Pe().Dir64Relocations)
    for (int i = 0; i < 8; ++i) relocated[rva + i] = true;
  for (const PeSection& s : Pe().Sections) {
    for (uint32_t i = 0; i < s.MappedSize; ++i) {
      uint8_t expected = i < s.CopySize ? file[s.PointerToRawData + i] : 0;  // zero beyond the file bytes
      if (relocated[s.VirtualAddress + i]) continue;
      ASSERT_EQ(expected, *At(s.VirtualAddress + i)) << s.Name << " + " << i;
    }
  }
  EXPECT_EQ(reinterpret_cast<uint8_t*>(image_->Entry()), At(Pe().AddressOfEntryPoint));
}

TEST_F(LoaderTest, Load_Dir64Slots_HoldTheirLinkTimeValueMovedToTheLoadAddress) {
  const std::vector<uint8_t>& file = VarstoreEfi();
  const Layout layout(file);
  ASSERT_FALSE(Pe().Dir64Relocations.empty());
  // Unsigned arithmetic also covers a load address below ImageBase: from 0x5000 to 0x3000 the
  // delta wraps, and 0x5010 plus it wraps back to 0x3010.
  const uint64_t delta = image_->LoadAddress() - Pe().ImageBase;
  for (uint32_t rva : Pe().Dir64Relocations) {
    // Read from the file, because the copy in memory has already been relocated.
    uint64_t linked = SlotAt(file.data() + layout.FileOffsetOf(file, rva));
    EXPECT_EQ(linked + delta, SlotAt(At(rva))) << "slot at RVA " << rva;
    // What the linker put there is an address inside the image.
    EXPECT_LT(SlotAt(At(rva)) - image_->LoadAddress(), Pe().SizeOfImage);
  }
}

TEST_F(LoaderTest, Load_DataSection_IsWritable) {
  const PeSection& data = SectionNamed(Pe(), ".data");
  // volatile makes the store and the read back really happen; otherwise the compiler could compare
  // the constant with itself.
  volatile uint8_t* p = At(data.VirtualAddress);
  *p = 0x5A;
  EXPECT_EQ(0x5A, *p);
  *p = 0;
}

using LoaderDeathTest = LoaderTest;

TEST_F(LoaderDeathTest, Load_StoreIntoCode_Faults) {
  const PeSection& text = SectionNamed(Pe(), ".text");
  // The statement runs in a child process, so the fault does not end the test program. The empty
  // pattern accepts any output.
  EXPECT_DEATH(*reinterpret_cast<volatile uint8_t*>(At(text.VirtualAddress)) = 0xC3, "");
}

TEST_F(LoaderDeathTest, Load_StoreIntoReadOnlyData_Faults) {
  const PeSection& rdata = SectionNamed(Pe(), ".rdata");
  EXPECT_DEATH(*reinterpret_cast<volatile uint8_t*>(At(rdata.VirtualAddress)) = 0, "");
}

TEST_F(LoaderDeathTest, Unload_CallIntoTheImage_Faults) {
  // Fetched before Unload so that the call goes to the address where the code used to be.
  EFI_IMAGE_ENTRY_POINT entry = image_->Entry();
  image_->Unload();
  EXPECT_DEATH(entry(platform_->ImageHandle(), platform_->SystemTable()), "");
}

TEST_F(LoaderTest, AddressChange_ImageMovesAndItsSlotsFollow) {
  const uint64_t load = image_->LoadAddress();
  std::vector<uint64_t> before;
  for (uint32_t rva : Pe().Dir64Relocations) before.push_back(SlotAt(At(rva)));
  const PeSection& text = SectionNamed(Pe(), ".text");
  // A copy, not a pointer: the old address can no longer be read after the change.
  std::vector<uint8_t> code(At(text.VirtualAddress), At(text.VirtualAddress) + text.MappedSize);

  ASSERT_EQ(EFI_SUCCESS, platform_->ExitBootServices());
  ASSERT_EQ(EFI_SUCCESS, platform_->SetVirtualAddressMap());

  const uint64_t moved = platform_->VirtualAddressOf(load);
  // If the platform left the image where it was, the comparisons below would hold without any
  // relocation.
  ASSERT_NE(load, moved);
  EXPECT_EQ(moved, reinterpret_cast<uintptr_t>(image_->Base()));
  EXPECT_EQ(0, std::memcmp(code.data(), At(text.VirtualAddress), code.size()));
  // Each slot moves by the same distance as the image, since it holds an address inside it.
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(before[i] + (moved - load), SlotAt(At(Pe().Dir64Relocations[i])));
  EXPECT_EQ(before.size(), image_->SlotsAdjusted());
  EXPECT_EQ(reinterpret_cast<uint8_t*>(image_->Entry()), At(Pe().AddressOfEntryPoint));
}

TEST_F(LoaderTest, AddressChange_SlotTheDriverAlreadyChanged_IsLeftAlone) {
  ASSERT_FALSE(Pe().Dir64Relocations.empty());
  const uint32_t rva = Pe().Dir64Relocations.front();
  // The driver converted this pointer itself (say with ConvertPointer in its
  // notification): whatever it holds now is final.
  uint8_t* page = image_->Base() + rva / EFI_PAGE_SIZE * EFI_PAGE_SIZE;
  // The store below needs write access to the slot's page. Only that one page is opened, so the
  // slot's eight bytes must not run into the next.
  ASSERT_TRUE(platform_->Memory().SetProtection(page, EFI_PAGE_SIZE, PROT_READ | PROT_WRITE));
  const uint64_t converted = 0x0000123456789000ull;
  std::memcpy(At(rva), &converted, sizeof converted);
  // Read-only again, so the address change meets the page without write permission.
  ASSERT_TRUE(platform_->Memory().SetProtection(page, EFI_PAGE_SIZE, PROT_READ));

  ASSERT_EQ(EFI_SUCCESS, platform_->ExitBootServices());
  ASSERT_EQ(EFI_SUCCESS, platform_->SetVirtualAddressMap());

  EXPECT_EQ(converted, SlotAt(At(rva)));
  EXPECT_EQ(1u, image_->SlotsKept());
  // The kept slot is not counted as adjusted: ten slots would give 9 here and 1 above.
  EXPECT_EQ(Pe().Dir64Relocations.size() - 1, image_->SlotsAdjusted());
}

TEST_F(LoaderDeathTest, AddressChange_OldAddressOfTheImage_IsInaccessible) {
  const uint8_t* old_entry = reinterpret_cast<const uint8_t*>(image_->Entry());
  ASSERT_EQ(EFI_SUCCESS, platform_->ExitBootServices());
  ASSERT_EQ(EFI_SUCCESS, platform_->SetVirtualAddressMap());
  EXPECT_DEATH((void)*reinterpret_cast<const volatile uint8_t*>(old_entry), "");
}

TEST_F(LoaderDeathTest, AddressChange_CodeAtTheNewAddress_IsStillNotWritable) {
  ASSERT_EQ(EFI_SUCCESS, platform_->ExitBootServices());
  ASSERT_EQ(EFI_SUCCESS, platform_->SetVirtualAddressMap());
  EXPECT_DEATH(*reinterpret_cast<volatile uint8_t*>(image_->Entry()) = 0xC3, "");
}

TEST(LoadedImage, Load_BrokenImage_IsRefusedWithLoadError) {
  sim::Platform platform(Quiet());
  std::vector<uint8_t> file = VarstoreEfi();
  Put16(file, Layout(file).coff, 0x14C);
  std::string error;
  // Starts as success, so a refusal that forgets to set the status is caught.
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(nullptr, LoadedImage::Load(platform, file, &error, &status));
  EXPECT_EQ(EFI_LOAD_ERROR, status);
  EXPECT_NE(std::string::npos, error.find("not x86-64")) << error;
}

TEST(LoadedImage, Load_NoRuntimeCodeRoom_IsOutOfResources) {
  sim::PlatformOptions options = Quiet();
  options.OtherRegionBytes = 4 * EFI_PAGE_SIZE;  // the smallest region, below the image's size
  sim::Platform platform(options);
  std::string error;
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(nullptr, LoadedImage::Load(platform, VarstoreEfi(), &error, &status));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, status);
  EXPECT_NE(std::string::npos, error.find("EfiRuntimeServicesCode")) << error;
}

TEST(RelocateForAddressChange, SlotsHoldingTheirLoadValue_AreMovedAndOthersKept) {
  std::vector<uint8_t> image(64, 0);
  // The slots cover bytes 0 to 7, 8 to 15 and 21 to 28, so the untouched tail begins at 29.
  const std::vector<uint32_t> slots = {0, 8, 21};  // an unaligned slot too
  const std::vector<uint64_t> load = {0x1000, 0x2000, 0x3000};
  for (size_t i = 0; i < slots.size(); ++i) std::memcpy(&image[slots[i]], &load[i], 8);
  // Differs from the 0x2000 recorded for this slot at load, which marks it as already changed; the
  // other two still match and move, 0x1000 to 0x501000 and 0x3000 to 0x503000.
  const uint64_t changed = 0xFFFF800000002000ull;
  std::memcpy(&image[8], &changed, 8);

  EXPECT_EQ(2u, loader::RelocateForAddressChange(image.data(), slots, load, 0x500000));
  EXPECT_EQ(0x501000u, SlotAt(&image[0]));
  EXPECT_EQ(changed, SlotAt(&image[8]));
  EXPECT_EQ(0x503000u, SlotAt(&image[21]));
  // Bytes no slot names are untouched.
  for (size_t i = 29; i < image.size(); ++i) EXPECT_EQ(0, image[i]) << i;
}

}  // namespace
