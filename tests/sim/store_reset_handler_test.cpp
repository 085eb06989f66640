// The store-reset handler answers NotifyStoreReset, its fourth slot, with the
// chosen status and counts the calls; the other slots are not the driver's.
#include "sim/components/store_reset_handler.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/firmware/platform.h"

namespace machinetest {
namespace {

sim::PlatformOptions Quiet() {
  sim::PlatformOptions options;
  options.PrintViolations = false;
  return options;
}

TEST(StoreResetHandler, NotifyStoreReset_AnswersTheChosenStatusAndCounts) {
  sim::Platform platform(Quiet());
  auto handler = sim::StoreResetHandler::Install(EFI_WARN_STALE_DATA);
  ASSERT_NE(handler, nullptr);
  VOID* interface = nullptr;
  ASSERT_EQ(platform.BootServices()->LocateProtocol(&STORE_RESET_HANDLER_PROTOCOL_GUID, nullptr, &interface),
            EFI_SUCCESS);
  auto* protocol = static_cast<STORE_RESET_HANDLER_PROTOCOL*>(interface);
  // The driver reaches the function through the fourth pointer of the table.
  STORE_RESET_HANDLER_FUNCTION slots[4];
  static_assert(sizeof slots == sizeof(STORE_RESET_HANDLER_PROTOCOL), "four slots");
  std::memcpy(slots, protocol, sizeof slots);
  EXPECT_EQ(slots[3](protocol), EFI_WARN_STALE_DATA);
  handler->AnswerWith(EFI_DEVICE_ERROR);
  EXPECT_EQ(protocol->NotifyStoreReset(protocol), EFI_DEVICE_ERROR);
  EXPECT_EQ(handler->NotifyCount(), 2u);
  EXPECT_TRUE(platform.Violations().empty());
}

TEST(StoreResetHandler, OtherSlotsOrAForeignThis_AreViolations) {
  sim::Platform platform(Quiet());
  auto handler = sim::StoreResetHandler::Install();
  ASSERT_NE(handler, nullptr);
  STORE_RESET_HANDLER_PROTOCOL* protocol = handler->Interface();
  EXPECT_EQ(protocol->Reserved0(protocol), EFI_UNSUPPORTED);
  EXPECT_EQ(protocol->Reserved1(protocol), EFI_UNSUPPORTED);
  EXPECT_EQ(protocol->Reserved2(protocol), EFI_UNSUPPORTED);
  STORE_RESET_HANDLER_PROTOCOL copy = *protocol;
  EXPECT_EQ(protocol->NotifyStoreReset(&copy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.Violations().size(), 4u);
  EXPECT_EQ(handler->NotifyCount(), 0u);
}

TEST(StoreResetHandler, RemovedHandler_IsViolation) {
  sim::Platform platform(Quiet());
  auto handler = sim::StoreResetHandler::Install();
  ASSERT_NE(handler, nullptr);
  STORE_RESET_HANDLER_PROTOCOL* protocol = handler->Interface();
  handler.reset();
  EXPECT_EQ(protocol->NotifyStoreReset(protocol), EFI_UNSUPPORTED);
  EXPECT_EQ(platform.Violations().size(), 1u);
  // And a new one may be installed once the old one is gone.
  EXPECT_NE(sim::StoreResetHandler::Install(), nullptr);
}

}  // namespace
}  // namespace machinetest
