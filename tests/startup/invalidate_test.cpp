// StoreInvalidateProtocol: its installation, InvalidateStore hiding MainStore
// at once, and the next start-up over the same flash wiping both areas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/failure_injection.h"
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

TEST_P(InvalidateTest, InvalidateStore_WriteFails_StillSucceeds) {
  PutVariables();
  const Bytes main = Main();
  bench.Fvb().InjectFault(sim::FvbSlot::Write, {1, EFI_DEVICE_ERROR, 0, false});
  EXPECT_EQ(EFI_SUCCESS, InvalidateStore());
  EXPECT_EQ(main, Main());
}

TEST_P(InvalidateTestOnce, InvalidateStore_NoDriverState_Succeeds) {
  DriverState *saved = gModule.State;
  gModule.State = nullptr;
  EXPECT_EQ(EFI_SUCCESS, InvalidateStore());
  gModule.State = saved;
  EXPECT_EQ(0u, Operations());
}

INSTANTIATE_TEST_SUITE_P(Geometries, InvalidateTest, AllBenches(), ParamName);
INSTANTIATE_TEST_SUITE_P(DefaultGeometry, InvalidateTestOnce, flashbench::OneGeometry(), ParamName);

}  // namespace
