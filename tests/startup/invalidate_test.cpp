// StoreInvalidateProtocol: its installation, InvalidateStore hiding MainStore
// at once, and the next start-up over the same flash wiping both areas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/firmware/failure_injection.h"
#include "driver/services/set_variable.h"
#include "tests/startup/boot_checks_bench.h"

namespace {

using namespace bootcheckstest;

class InvalidateTest : public BootChecksBench {
 protected:
  // The interface other components find.
  StoreInvalidateProtocol *Located() {
    VOID *iface = nullptr;
    EXPECT_EQ(EFI_SUCCESS,
              bench.platform->BootServices()->LocateProtocol(&STORE_INVALIDATE_PROTOCOL_GUID, nullptr, &iface));
    return static_cast<StoreInvalidateProtocol *>(iface);
  }
  void PutVariables() {
    Put(MainBase(), AreaImage(Header(), {Record(u"Boot0000", TestGuid(1), "entry"), Record(u"Lang", TestGuid(2), "en"),
                                         Record(u"Timeout", TestGuid(3), "5")}));
    // An old copy from an earlier reclaim: the wipe must not let it return.
    Put(BackupBase(), AreaImage(Header(), {Record(u"Boot0000", TestGuid(1), "older entry")}));
  }
};

// The cases of InvalidateTest no geometry changes, run once.
class InvalidateTestOnce : public InvalidateTest {};

TEST_P(InvalidateTestOnce, InstallStoreInvalidateProtocol_Installed_OffersInvalidateStore) {
  ASSERT_EQ(EFI_SUCCESS, InstallStoreInvalidateProtocol());
  StoreInvalidateProtocol *iface = Located();
  ASSERT_NE(nullptr, iface);
  EXPECT_EQ(&InvalidateStore, iface->InvalidateStore);
}

TEST_P(InvalidateTestOnce, InstallStoreInvalidateProtocol_InstallationFails_ReturnsItsStatus) {
  bench.platform->Inject(sim::Injection::Fail(sim::Service::InstallProtocolInterface, EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, InstallStoreInvalidateProtocol());
}

TEST_P(InvalidateTest, InvalidateStore_BeforeExitBootServices_HidesMainStoreNowAndNextStartUpWipes) {
  PutVariables();
  ASSERT_EQ(EFI_SUCCESS, RunChecks());
  ASSERT_EQ(3u, List().size());
  ASSERT_EQ(EFI_SUCCESS, InstallStoreInvalidateProtocol());

  EXPECT_EQ(EFI_SUCCESS, Located()->InvalidateStore());
  EXPECT_EQ((Bytes{0, 0, 0, 0}), bench.Flash(MainBase() + 16, 4));
  EXPECT_TRUE(List().empty()) << "MainStore's variables still listed after the invalidation";
  ExpectMirrorInLine("after InvalidateStore");

  // The next boot over the same flash.
  Reboot();
  ASSERT_EQ(EFI_SUCCESS, RunNextStartUp());
  EXPECT_EQ(AreaImage(Header()), Main());
  EXPECT_EQ(AreaImage(Header()), Backup());
  EXPECT_EQ(16u, S().NvLastOffset);
  EXPECT_TRUE(List().empty());
  ExpectMirrorInLine("after the next start-up");

  // And the boot after that finds nothing to do.
  Reboot();
  ASSERT_EQ(EFI_SUCCESS, RunNextStartUp());
  EXPECT_EQ(0u, Operations());
}

TEST_P(InvalidateTest, InvalidateStore_EmptyStore_NextStartUpWipesToo) {
  ASSERT_EQ(EFI_SUCCESS, InvalidateStore());
  Reboot();
  ASSERT_EQ(EFI_SUCCESS, RunNextStartUp());
  EXPECT_EQ(AreaImage(Header()), Main());
  EXPECT_EQ(16u, S().NvLastOffset);
}

// A program that fails is judged by what it left in flash. One that left the
// first record whole changed nothing: the caller hears the error, MainStore
// is served and written as before, and the next start-up wipes nothing (the
// call used to answer success here, with no wipe to come). One that landed
// far enough to end the first record is the invalidation, error or not.
TEST_P(InvalidateTest, InvalidateStore_WriteFails_AnsweredByWhatFlashHolds) {
  struct Case {
    const char *What;
    UINT64 BytesApplied;
    bool Invalidated;
  };
  const Case cases[] = {
      {"nothing applied", 0, false},
      {"the first byte applied", 1, true},
      {"all four applied", 4, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    PutVariables();
    ASSERT_EQ(EFI_SUCCESS, RunChecks());
    const Bytes main = Main();
    bench.Fvb().InjectFault(sim::FvbSlot::Write, {1, EFI_DEVICE_ERROR, c.BytesApplied, false});
    const EFI_STATUS status = InvalidateStore();
    ExpectMirrorInLine("after the failed program");
    if (c.Invalidated) {
      EXPECT_EQ(EFI_SUCCESS, status);
      EXPECT_TRUE(List().empty());
    } else {
      EXPECT_EQ(EFI_DEVICE_ERROR, status);
      EXPECT_EQ(main, Main());
      EXPECT_EQ(3u, List().size()) << "MainStore's variables hidden by an invalidation that did not happen";
    }
    std::u16string name = u"After";
    EFI_GUID guid = TestGuid(4);
    UINT8 data[2] = {1, 2};
    const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    EXPECT_EQ(c.Invalidated ? EFI_WRITE_PROTECTED : EFI_SUCCESS,
              SetVariable(name.data(), &guid, attributes, sizeof data, data));
    Reboot();
    ASSERT_EQ(EFI_SUCCESS, RunNextStartUp());
    EXPECT_EQ(c.Invalidated ? 0u : 4u, List().size());
    if (c.Invalidated) EXPECT_EQ(AreaImage(Header()), Main());
    Reboot();
  }
}

TEST_P(InvalidateTestOnce, InvalidateStore_NoDriverState_Succeeds) {
  bench.ReleaseDriver();
  EXPECT_EQ(EFI_SUCCESS, InvalidateStore());
  EXPECT_EQ(0u, Operations());
}

INSTANTIATE_TEST_SUITE_P(Geometries, InvalidateTest, AllBenches(), ParamName);
INSTANTIATE_TEST_SUITE_P(DefaultGeometry, InvalidateTestOnce, flashbench::OneGeometry(), ParamName);

}  // namespace
