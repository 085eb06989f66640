// SetVariable after ExitBootServices: only non-volatile runtime variables may
// be written, deletes pass, and no reclaim runs.
#include <gtest/gtest.h>

#include "driver/services/runtime_reserve.h"
#include "tests/services/flash_operations.h"
#include "tests/services/update_fixture.h"

namespace updatetest {
namespace {

using storetest::TestGuid;

constexpr UINT32 NV_BOOT_ONLY = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

class SetVariableAtRuntimeTest : public UpdateTest {};

struct RuntimeCase {
  const char *Name;
  UINT32 Attributes;
  EFI_STATUS Expected;
};
void PrintTo(const RuntimeCase &Case, std::ostream *Out) { *Out << Case.Name; }

class RuntimeAttributeTest : public UpdateTest, public ::testing::WithParamInterface<RuntimeCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeAttributeTest,
                         ::testing::Values(RuntimeCase{"VolatileRuntime", VOLATILE_ATTRIBUTES, EFI_INVALID_PARAMETER},
                                           RuntimeCase{"VolatileBootOnly", EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                                       EFI_INVALID_PARAMETER},
                                           RuntimeCase{"NonVolatileBootOnly", NV_BOOT_ONLY, EFI_INVALID_PARAMETER},
                                           RuntimeCase{"NonVolatileRuntime", NV_ATTRIBUTES, EFI_SUCCESS}),
                         [](const ::testing::TestParamInfo<RuntimeCase> &Info) { return Info.param.Name; });

TEST_P(RuntimeAttributeTest, AddAfterExitBootServices_OnlyNonVolatileRuntimeAccepted) {
  ExitBootServices();
  ASSERT_TRUE(gModule.AtRuntime);
  const EFI_STATUS status = Set(u"Late", TestGuid(1), GetParam().Attributes, Text("v"));
  EXPECT_EQ(status, GetParam().Expected);
  EXPECT_EQ(Get(u"Late", TestGuid(1)).has_value(), GetParam().Expected == EFI_SUCCESS);
  if (GetParam().Expected != EFI_SUCCESS) EXPECT_TRUE(flash_->Operations().empty());
}

// A non-volatile variable is deleted; a volatile one is read-only once boot
// services have ended, and stays.
TEST_F(SetVariableAtRuntimeTest, DeleteWithNoAttributes_AcceptedForNonVolatileOnly) {
  ASSERT_EQ(Set(u"Nv", TestGuid(2), NV_ATTRIBUTES, Text("1")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Ram", TestGuid(2), VOLATILE_ATTRIBUTES, Text("2")), EFI_SUCCESS);
  ExitBootServices();

  EXPECT_EQ(Delete(u"Nv", TestGuid(2)), EFI_SUCCESS);
  EXPECT_EQ(Delete(u"Ram", TestGuid(2)), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Get(u"Nv", TestGuid(2)), std::nullopt);
  EXPECT_EQ(Get(u"Ram", TestGuid(2)), Text("2"));
  EXPECT_EQ(NvRecord(16).State, 0x7D);
}

TEST_F(SetVariableAtRuntimeTest, DeleteOfBootOnlyVariable_NotFoundBecauseItIsInvisible) {
  ASSERT_EQ(Set(u"BootOnly", TestGuid(3), NV_BOOT_ONLY, Text("1")), EFI_SUCCESS);
  ExitBootServices();
  EXPECT_EQ(Delete(u"BootOnly", TestGuid(3)), EFI_NOT_FOUND);
  EXPECT_EQ(NvRecord(16).State, RECORD_ADDED);
}

// A boot-only variable is invisible at runtime but still stored: a runtime
// write of its name would put a second live copy beside it, and the older
// boot-only copy would be the one read after the next start-up.
TEST_F(SetVariableAtRuntimeTest, WriteOverHiddenBootOnlyVariable_RefusedAndBothBootsAgree) {
  const EFI_GUID guid = TestGuid(40);
  ASSERT_EQ(Set(u"Hidden", guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Text("boot")),
            EFI_SUCCESS);
  ExitBootServices();
  EXPECT_EQ(Set(u"Hidden", guid, NV_ATTRIBUTES, Text("runtime")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"Hidden", guid), std::nullopt);
  StartBoot();
  EXPECT_EQ(Get(u"Hidden", guid), Text("boot"));
}

TEST_F(SetVariableAtRuntimeTest, UpdateAtRuntime_ReplacesTheFlashCopy) {
  ASSERT_EQ(Set(u"Var", TestGuid(4), NV_ATTRIBUTES, Text("boot")), EFI_SUCCESS);
  ExitBootServices();

  ASSERT_EQ(Set(u"Var", TestGuid(4), NV_ATTRIBUTES, Text("os")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var", TestGuid(4)), Text("os"));
  EXPECT_EQ(NvRecord(16).State, 0x7C);
  EXPECT_EQ(ListCount(u"Var", TestGuid(4)), 1u);
}

TEST_F(SetVariableAtRuntimeTest, UpdateThatDoesNotFit_OutOfResourcesOldValueStaysAndNoReclaim) {
  ASSERT_EQ(Set(u"Var", TestGuid(5), NV_ATTRIBUTES, Text("current")), EFI_SUCCESS);
  // Room for the 900-byte value but for the one byte of the firmware's
  // reserve it would take.
  const UINT64 free = 32 + 8 + 899 + RUNTIME_RESERVE;
  FillMainStore(free + 42 + 1042);
  const UINT64 room = geometry_.AreaLength - state_->NvLastOffset;
  ASSERT_EQ(Set(u"Pad", TestGuid(997), NV_ATTRIBUTES, Filled(room - free - 32 - 8, 0x5A)), EFI_SUCCESS);
  ASSERT_EQ(geometry_.AreaLength - state_->NvLastOffset, free);
  const Bytes before = AreaBytes(BackupBase());
  ExitBootServices();
  flash_->ClearOperations();

  EXPECT_EQ(Set(u"Var", TestGuid(5), NV_ATTRIBUTES, Filled(900, 0x01)), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(EraseCount(flash_->Operations()), 0u);
  EXPECT_EQ(AreaBytes(BackupBase()), before);
  EXPECT_EQ(Get(u"Var", TestGuid(5)), Text("current"));
  EXPECT_EQ(ListCount(u"Var", TestGuid(5)), 1u);
  // A smaller value still fits and replaces it.
  EXPECT_EQ(Set(u"Var", TestGuid(5), NV_ATTRIBUTES, Text("small")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var", TestGuid(5)), Text("small"));
}

TEST_F(SetVariableAtRuntimeTest, ZeroFillGuidUpdateThatDoesNotFit_OldValueStaysReadable) {
  ASSERT_EQ(Set(u"Key", ZERO_FILL_GUID_A, NV_ATTRIBUTES, Text("secret")), EFI_SUCCESS);
  FillMainStore(32 + 8 + 1000);
  ExitBootServices();

  EXPECT_EQ(Set(u"Key", ZERO_FILL_GUID_A, NV_ATTRIBUTES, Filled(1000, 0x33)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Get(u"Key", ZERO_FILL_GUID_A), Text("secret"));
  EXPECT_EQ(NvRecord(16).Name(), u"Key");
  EXPECT_EQ(NvRecord(16).Data, Text("secret"));
}

TEST_F(SetVariableAtRuntimeTest, HeaderSizeBeyondTheArea_AppendsStopAtTheAreaEnd) {
  // A MainStore header whose Size claims twice the area: appends must still
  // end inside the area, never in BackupArea behind it.
  EndBoot();
  const UINT32 size = static_cast<UINT32>(2 * geometry_.AreaLength);
  flash_->WriteRaw(MainBase() + offsetof(StoreHeader, Size), &size, sizeof size);
  StartBoot();
  ExitBootServices();
  const Bytes backup = AreaBytes(BackupBase());

  EFI_STATUS status = EFI_SUCCESS;
  for (int i = 0; i < 40 && status == EFI_SUCCESS; ++i) {
    status = Set(u"Fill" + std::u16string(1, static_cast<char16_t>(u'A' + i)), TestGuid(7), NV_ATTRIBUTES,
                 Filled(1000, static_cast<UINT8>(i)));
  }
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_LE(state_->NvLastOffset, geometry_.AreaLength);
  EXPECT_EQ(AreaBytes(BackupBase()), backup);
  EXPECT_EQ(Get(u"FillA", TestGuid(7)), Filled(1000, 0));
}

}  // namespace
}  // namespace updatetest
