// Power loss during an update: the power fails in each flash operation of the
// update in turn, cleanly between operations or tearing the one it strikes,
// and the variable must then read its old value or its new one, never
// anything else and never nothing; every other variable keeps its value.
//
// The reboot runs the start-up's own recovery and checks before it reads (see
// UpdateTest::RecoveredValue).
#include <gtest/gtest.h>

#include <functional>

#include "tests/services/update_fixture.h"

namespace updatetest {
namespace {

using storetest::TestGuid;

// How much of the struck operation happens: none of it, a little, about
// half of a record, all of it (the power fails right after).
const UINT64 kTears[] = {0, 1, 19, ~static_cast<UINT64>(0) >> 1};

// Another variable that the update must leave as it was.
struct Survivor {
  std::u16string Name;
  EFI_GUID Guid;
};

class PowerLossTest : public UpdateTest, public ::testing::WithParamInterface<Geometry> {
 protected:
  void SetUp() override { StartFlash(GetParam()); }

  // Runs Update once from the image Prepare leaves to count its flash
  // operations, then again from that image with the power failing in each of
  // them, every tear. After each, Name must read Old or New and every
  // survivor the value it had after Prepare. Returns the number of
  // operations of the update.
  UINT64 CutEverywhere(const std::function<void()> &Prepare, const std::function<void()> &Update,
                       const std::u16string &Name, const EFI_GUID &Guid, const Bytes &Old, const Bytes &New,
                       const std::vector<Survivor> &Survivors) {
    Prepare();
    std::vector<std::optional<Bytes>> kept;
    for (const Survivor &s : Survivors) {
      kept.push_back(Get(s.Name, s.Guid));
      EXPECT_TRUE(kept.back().has_value()) << "a survivor that does not exist";
    }
    EndBoot();
    const Bytes image = flash_->Image();
    StartBoot();
    const UINT64 before = flash_->Counters().Operations;
    Update();
    const UINT64 operations = flash_->Counters().Operations - before;
    EXPECT_EQ(Get(Name, Guid), New) << "the update itself did not take";

    for (UINT64 nth = 1; nth <= operations; ++nth) {
      for (const UINT64 tear : kTears) {
        SCOPED_TRACE("power fails in operation " + std::to_string(nth) + " of " + std::to_string(operations) +
                     " after " + std::to_string(tear) + " bytes");
        EndBoot();
        flash_->WriteRaw(flash_->PhysicalBase(), image.data(), image.size());
        flash_->ClearOperations();
        StartBoot();
        flash_->ArmPowerCut(nth, tear);
        Update();
        EXPECT_TRUE(flash_->PowerLost());

        const std::optional<Bytes> value = RecoveredValue(Name, Guid);
        EXPECT_TRUE(value == Old || value == New)
            << (value ? "a value of " + std::to_string(value->size()) + " bytes that is neither" : "no value");
        for (size_t i = 0; i < Survivors.size(); ++i) {
          EXPECT_EQ(Get(Survivors[i].Name, Survivors[i].Guid), kept[i]) << "survivor changed or lost";
        }
        if (HasFailure()) return operations;
      }
    }
    return operations;
  }
};

const Geometry kGeometries[] = {
    {"4k_blocks", 4096, 16, 0x1000, 0x3000, 0x2000, false},
    {"512b_blocks_unaligned_mirror", 512, 64, 0x448, 0x2448, 0x2000, true},
};

INSTANTIATE_TEST_SUITE_P(Geometries, PowerLossTest, ::testing::ValuesIn(kGeometries), GeometryName);

TEST_P(PowerLossTest, UpdateInMainStore_OldOrNewValue) {
  const EFI_GUID guid = TestGuid(1);
  const Bytes old = Text("the old value"), now = Filled(700, 0x4E);
  const UINT64 operations = CutEverywhere(
      [&] {
        ASSERT_EQ(Set(u"Other", guid, NV_ATTRIBUTES, Text("other")), EFI_SUCCESS);
        ASSERT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, old), EFI_SUCCESS);
      },
      [&] { (VOID) Set(u"Var", guid, NV_ATTRIBUTES, now); }, u"Var", guid, old, now, {{u"Other", guid}});
  EXPECT_GE(operations, 5u);
}

TEST_P(PowerLossTest, ZeroFillGuidUpdate_OldOrNewValue) {
  const Bytes old = Text("old secret"), now = Text("new secret, longer");
  CutEverywhere([&] { ASSERT_EQ(Set(u"Key", ZERO_FILL_GUID_A, NV_ATTRIBUTES, old), EFI_SUCCESS); },
                [&] { (VOID) Set(u"Key", ZERO_FILL_GUID_A, NV_ATTRIBUTES, now); }, u"Key", ZERO_FILL_GUID_A, old, now,
                {});
}

TEST_P(PowerLossTest, UpdateThatReclaimsMainStore_OldOrNewValueAndNothingElseLost) {
  const EFI_GUID guid = TestGuid(2);
  const Bytes old = Text("before the reclaim"), now = Filled(1500, 0x9A);
  CutEverywhere(
      [&] {
        ASSERT_EQ(Set(u"Keep", guid, NV_ATTRIBUTES, Text("kept")), EFI_SUCCESS);
        ASSERT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, old), EFI_SUCCESS);
        FillMainStore(32 + 8 + 1500);
      },
      [&] { (VOID) Set(u"Var", guid, NV_ATTRIBUTES, now); }, u"Var", guid, old, now,
      {{u"Keep", guid}, {u"Junk", TestGuid(999)}});
}

TEST_P(PowerLossTest, ZeroFillGuidUpdateThatReclaims_OldOrNewValue) {
  const Bytes old = Text("old key"), now = Filled(1400, 0x21);
  CutEverywhere(
      [&] {
        ASSERT_EQ(Set(u"Key", ZERO_FILL_GUID_B, NV_ATTRIBUTES, old), EFI_SUCCESS);
        FillMainStore(32 + 8 + 1400);
      },
      [&] { (VOID) Set(u"Key", ZERO_FILL_GUID_B, NV_ATTRIBUTES, now); }, u"Key", ZERO_FILL_GUID_B, old, now, {});
}

TEST_P(PowerLossTest, Delete_PresentOrGone) {
  const EFI_GUID guid = TestGuid(3);
  // The delete has one flash operation; a cut in it leaves the variable or not.
  ASSERT_EQ(Set(u"Var", guid, NV_ATTRIBUTES, Text("v")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Other", guid, NV_ATTRIBUTES, Text("o")), EFI_SUCCESS);
  flash_->ArmPowerCut(1, 0);
  (VOID) Delete(u"Var", guid);
  EXPECT_EQ(RecoveredValue(u"Var", guid), Text("v"));
  EXPECT_EQ(Get(u"Other", guid), Text("o"));
  ASSERT_EQ(Delete(u"Var", guid), EFI_SUCCESS);
  EXPECT_EQ(RecoveredValue(u"Var", guid), std::nullopt);
}

}  // namespace
}  // namespace updatetest
