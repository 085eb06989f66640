// The checks SetVariableCore makes before it writes anything: arguments,
// forwarding, the access policy's write rule, sizes and attributes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "driver/services/access_rules.h"
#include "sim/components/forwarding_provider.h"
#include "tests/services/update_fixture.h"

namespace updatetest {
namespace {

using storetest::TestGuid;

// Sends requests to SetVariable that must be refused, forwarded or accepted right at the size
// limit, and judges the outcome by the stores themselves as well as the status. A test prepares
// its variables, calls Snapshot to record both append points and the volatile store's bytes, makes
// the request, then calls ExpectStoresUntouched to compare. Snapshot has to follow the
// preparation, since it also empties the flash operation log. The forwarding tests add a provider
// on top and check what reached it. Refusals and forwards run from case tables, while the policy
// and start-up tests alter the driver's state by hand.
class SetVariableChecksTest : public UpdateTest {
 protected:
  // Nothing of either store changed.
  void ExpectStoresUntouched() {
    EXPECT_TRUE(flash_->Operations().empty());
    EXPECT_EQ(state_->NvLastOffset, nvLast_);
    EXPECT_EQ(state_->VolatileLastOffset, volatileLast_);
    // The whole volatile store is compared, so a byte changed in place is caught even when the
    // append point did not move.
    EXPECT_EQ(Bytes(VolatileAt(0), VolatileAt(VOLATILE_STORE_SIZE)), volatileImage_);
  }
  void Snapshot() {
    // Drops the writes made while preparing; left in the log, they would fail the emptiness check.
    flash_->ClearOperations();
    nvLast_ = state_->NvLastOffset;
    volatileLast_ = state_->VolatileLastOffset;
    volatileImage_.assign(VolatileAt(0), VolatileAt(VOLATILE_STORE_SIZE));
  }

  UINT64 nvLast_ = 0;
  UINT64 volatileLast_ = 0;
  Bytes volatileImage_;
};

// One request to be refused. NullName and NullGuid win over the values beside them; NullData
// passes a null pointer while DataSize still goes through as given.
struct RefusalCase {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits.
  const char *Name;
  bool NullName;
  std::u16string VariableName;
  bool NullGuid;
  UINT32 Attributes;
  UINTN DataSize;
  bool NullData;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const RefusalCase &Case, std::ostream *Out) { *Out << Case.Name; }

// A name of `Characters` characters.
std::u16string NameOf(size_t Characters) { return std::u16string(Characters, u'n'); }

// The 32-byte header, the name with its terminator and the data count together against 2048. The
// 1000-character name gives 32 + 2002 + 15 = 2049, one byte too many.
// NullDataWithSizeAndNoAttributes shows that zero attributes do not excuse a null pointer with a
// nonzero size.
const RefusalCase kRefusals[] = {
    {"NullName", true, u"", false, NV_ATTRIBUTES, 4, false},
    {"EmptyName", false, u"", false, NV_ATTRIBUTES, 4, false},
    {"NullGuid", false, u"Var", true, NV_ATTRIBUTES, 4, false},
    {"NullDataWithSize", false, u"Var", false, NV_ATTRIBUTES, 4, true},
    {"NullDataWithSizeAndNoAttributes", false, u"Var", false, 0, 4, true},
    {"DataAboveMaxRecord", false, u"V", false, NV_ATTRIBUTES, MAX_RECORD_SIZE + 1, false},
    {"HugeDataSize", false, u"V", false, NV_ATTRIBUTES, ~static_cast<UINTN>(0) / 2, false},
    // NameSize 4: 2048 - 32 - 4 = 2012 bytes of data fill the largest record.
    {"RecordOneByteTooLong", false, u"A", false, NV_ATTRIBUTES, 2013, false},
    {"LongNameRecordTooLong", false, NameOf(1000), false, NV_ATTRIBUTES, 15, false},
    {"RuntimeWithoutBootService", false, u"Var", false, EFI_VARIABLE_RUNTIME_ACCESS, 4, false},
    {"NonVolatileRuntimeWithoutBootService", false, u"Var", false,
     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, 4, false},
    // The attribute check comes before the delete branch.
    {"DeleteWithRuntimeOnly", false, u"Var", false, EFI_VARIABLE_RUNTIME_ACCESS, 0, true},
};

class SetVariableRefusalTest : public SetVariableChecksTest, public ::testing::WithParamInterface<RefusalCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, SetVariableRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase> &Info) { return Info.param.Name; });

TEST_P(SetVariableRefusalTest, Request_InvalidParameterAndNothingChanges) {
  const RefusalCase &c = GetParam();
  // An existing copy, so that a refused update or delete would have something
  // to change.
  ASSERT_EQ(Set(u"Var", TestGuid(1), NV_ATTRIBUTES, Text("keep")), EFI_SUCCESS);
  Snapshot();

  std::u16string name = c.VariableName;
  // The same GUID as the stored copy, so the cases that name Var aim at that very variable.
  EFI_GUID guid = TestGuid(1);
  // The buffer stops at 4096 bytes although the full DataSize is passed on, so HugeDataSize
  // depends on the refusal coming before the data is read.
  Bytes data(c.NullData ? 0 : std::min<UINTN>(c.DataSize, 4096), 0x5A);
  const EFI_STATUS status = SetVariable(c.NullName ? nullptr : name.data(), c.NullGuid ? nullptr : &guid, c.Attributes,
                                        c.DataSize, c.NullData ? nullptr : data.data());

  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  ExpectStoresUntouched();
  EXPECT_EQ(Get(u"Var", TestGuid(1)), Text("keep"));
}

// The accepting side of RecordOneByteTooLong: 32 + 4 + 2012 = 2048 bytes, tried in both stores.
TEST_F(SetVariableChecksTest, LargestRecord_IsAccepted) {
  const Bytes data = Filled(2012, 0xC3);
  ASSERT_EQ(Set(u"A", TestGuid(2), NV_ATTRIBUTES, data), EFI_SUCCESS);
  // Records start at offset 16, so the append point lands on 16 + 2048 = 2064.
  EXPECT_EQ(state_->NvLastOffset, 16u + MAX_RECORD_SIZE);
  EXPECT_EQ(Get(u"A", TestGuid(2)), data);
  ASSERT_EQ(Set(u"B", TestGuid(2), VOLATILE_ATTRIBUTES, data), EFI_SUCCESS);
  EXPECT_EQ(Get(u"B", TestGuid(2)), data);
}

TEST_F(SetVariableChecksTest, EntryBeforeTheDriverHasItsState_NotReady) {
  // What a start-up that failed leaves: no record.
  bench_.ReleaseDriver();
  state_ = nullptr;
  std::u16string name = u"Var";
  EFI_GUID guid = TestGuid(3);
  UINT8 byte = 1;
  // All arguments are valid here, so the status can come from the missing state and not from an
  // argument check.
  EXPECT_EQ(SetVariable(name.data(), &guid, NV_ATTRIBUTES, 1, &byte), EFI_NOT_READY);
}

TEST_F(SetVariableChecksTest, EntryPassesTheStateItsAppendPointsAndInstance) {
  // The entry works on gModule.State's own append points: a record set
  // through it moves them, and a second state record is never looked at.
  ASSERT_EQ(Set(u"One", TestGuid(4), NV_ATTRIBUTES, Text("1")), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Two", TestGuid(4), VOLATILE_ATTRIBUTES, Text("2")), EFI_SUCCESS);
  // Header 32, "One" with its terminator 8, data 1: the append point moves from 16 to 57. The
  // volatile store gets a record of the same size and ends at the same offset.
  EXPECT_EQ(state_->NvLastOffset, 16u + 32 + 8 + 1);
  EXPECT_EQ(state_->VolatileLastOffset, 16u + 32 + 8 + 1);
  // An instance beyond the table makes every flash write fail.
  state_->FvbInstance = 1;
  EXPECT_EQ(Set(u"Three", TestGuid(4), NV_ATTRIBUTES, Text("3")), EFI_INVALID_PARAMETER);
  state_->FvbInstance = 0;
  // The same request succeeds once the instance is restored, so the failed write left the driver
  // usable.
  EXPECT_EQ(Set(u"Three", TestGuid(4), NV_ATTRIBUTES, Text("3")), EFI_SUCCESS);
}

class ForwardingTest : public SetVariableChecksTest {
 protected:
  // Returns void because the ASSERT_ macros require it. Call it before the request under test,
  // since it is the look-up here that fills gModule.Forwarding.
  void InstallProvider() {
    EFI_STATUS status = EFI_SUCCESS;
    provider_ = sim::ForwardingProvider::Install(&status);
    ASSERT_NE(provider_, nullptr) << status;
    // Found by the start-up's own look-up.
    ASSERT_EQ(EFI_SUCCESS, LocateForwarding());
    ASSERT_EQ(provider_->Interface(), gModule.Forwarding);
  }
  // Releases the provider before the base fixture is torn down; as a plain member it would outlive
  // that step.
  void TearDown() override {
    provider_.reset();
    SetVariableChecksTest::TearDown();
  }
  std::unique_ptr<sim::ForwardingProvider> provider_;
};

struct ForwardCase {
  const char *Name;
  UINT32 Attributes;
  UINTN DataSize;
  bool AfterExitBootServices;
};
void PrintTo(const ForwardCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ForwardingCaseTest : public ForwardingTest, public ::testing::WithParamInterface<ForwardCase> {};

// RuntimeOnly and Oversized carry attributes and a size that the refusal table shows being
// rejected for other GUIDs. Here they must reach the provider, which proves that forwarding comes
// before those checks.
INSTANTIATE_TEST_SUITE_P(Cases, ForwardingCaseTest,
                         ::testing::Values(ForwardCase{"NonVolatile", NV_ATTRIBUTES, 3, false},
                                           ForwardCase{"RuntimeOnly", EFI_VARIABLE_RUNTIME_ACCESS, 3, false},
                                           ForwardCase{"Oversized", NV_ATTRIBUTES, 5000, false},
                                           ForwardCase{"Delete", 0, 0, false},
                                           ForwardCase{"VolatileAtRuntime", VOLATILE_ATTRIBUTES, 3, true}),
                         [](const ::testing::TestParamInfo<ForwardCase> &Info) { return Info.param.Name; });

TEST_P(ForwardingCaseTest, ForwardedGuid_ReachesProviderUnchangedAndNoStoreIsTouched) {
  const ForwardCase &c = GetParam();
  InstallProvider();
  if (c.AfterExitBootServices) ExitBootServices();
  provider_->AnswerWith(EFI_WRITE_PROTECTED);  // a status of the provider's own
  // Taken after the provider is installed and boot services have ended, so changes made by those
  // steps do not count.
  Snapshot();

  std::u16string name = u"Fwd";
  EFI_GUID guid = FORWARDED_VENDOR_GUID;
  // At least one byte, because data() of an empty vector may be null and the Delete case needs a
  // real address to compare.
  Bytes data(std::max<UINTN>(c.DataSize, 1), 0x11);
  const EFI_STATUS status = SetVariable(name.data(), &guid, c.Attributes, c.DataSize, data.data());

  EXPECT_EQ(status, EFI_WRITE_PROTECTED);
  ASSERT_EQ(provider_->Calls().size(), 1u);
  const sim::ForwardingCall &call = provider_->Calls()[0];
  EXPECT_TRUE(call.IsSet);
  EXPECT_EQ(call.VariableName, name.data());
  // The GUID and the data are compared by address: the provider must get the caller's own
  // pointers, not copies.
  EXPECT_EQ(call.VendorGuid, &guid);
  EXPECT_EQ(call.Attributes, c.Attributes);
  EXPECT_EQ(call.DataSize, c.DataSize);
  EXPECT_EQ(call.Data, data.data());
  ExpectStoresUntouched();
}

TEST_F(ForwardingTest, ForwardedGuid_ProviderKeepsTheVariable) {
  InstallProvider();
  ASSERT_EQ(Set(u"Fwd", FORWARDED_VENDOR_GUID, NV_ATTRIBUTES, Text("elsewhere")), EFI_SUCCESS);
  const sim::ForwardingProvider::Variable *kept = provider_->Find(u"Fwd", FORWARDED_VENDOR_GUID);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Data, Text("elsewhere"));
  // Still the offset of an empty store, so no record was appended to MainStore.
  EXPECT_EQ(state_->NvLastOffset, 16u);
}

// InstallProvider is left out on purpose: a forwarded GUID without a provider must fail, not fall
// back to the driver's own stores.
TEST_F(ForwardingTest, ForwardedGuidWithoutProvider_NotFound) {
  Snapshot();
  EXPECT_EQ(Set(u"Fwd", FORWARDED_VENDOR_GUID, NV_ATTRIBUTES, Text("x")), EFI_NOT_FOUND);
  ExpectStoresUntouched();
}

TEST_F(ForwardingTest, ForwardedGuidWithNullData_RefusedBeforeForwarding) {
  InstallProvider();
  std::u16string name = u"Fwd";
  EFI_GUID guid = FORWARDED_VENDOR_GUID;
  EXPECT_EQ(SetVariable(name.data(), &guid, NV_ATTRIBUTES, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(provider_->Calls().empty());
}

// The write rule sits between the lookup and the size checks; it never
// refuses a delete.
TEST_F(SetVariableChecksTest, PolicyDeniesNonVolatileWrite_VolatileWriteAndDeletePass) {
  const EFI_GUID guarded = TestGuid(20);
  ASSERT_EQ(Set(u"Old", guarded, NV_ATTRIBUTES, Text("before")), EFI_SUCCESS);
  // The table starts with a 32-bit entry count, followed by the entry: 16 bytes of GUID at offset
  // 4 and its rule byte at offset 20.
  UINT8 *table = state_->PolicyTable;
  WriteUnaligned32(table, 1);
  std::memcpy(table + 4, &guarded, sizeof guarded);
  table[4 + 16] = POLICY_DENY_NV_WRITE;
  Snapshot();

  EXPECT_EQ(Set(u"Old", guarded, NV_ATTRIBUTES, Text("after")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"New", guarded, NV_ATTRIBUTES, Text("x")), EFI_INVALID_PARAMETER);
  // The rule comes before the size checks: an oversized write is refused by it too.
  EXPECT_EQ(Set(u"New", guarded, NV_ATTRIBUTES, Filled(3000, 1)), EFI_INVALID_PARAMETER);
  // Has to stand before the writes below, which do change both stores.
  ExpectStoresUntouched();
  EXPECT_EQ(Get(u"Old", guarded), Text("before"));

  EXPECT_EQ(Set(u"Ram", guarded, VOLATILE_ATTRIBUTES, Text("ok")), EFI_SUCCESS);
  EXPECT_EQ(Delete(u"Old", guarded, NV_ATTRIBUTES), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Old", guarded), std::nullopt);
  // The rule binds the GUID in its entry; a non-volatile write under another one goes through.
  EXPECT_EQ(Set(u"Free", TestGuid(21), NV_ATTRIBUTES, Text("other guid")), EFI_SUCCESS);
}

}  // namespace
}  // namespace updatetest
