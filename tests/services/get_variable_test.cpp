#include "driver/services/get_variable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/services/access_rules.h"
#include "driver/store/store_format.h"
#include "tests/support/policy_table.h"
#include "tests/support/read_path_fixture.h"

using storetest::Record;
using storetest::TestGuid;

namespace {

const EFI_GUID kGuid = TestGuid(1);
const EFI_GUID kOtherGuid = TestGuid(2);

// The service entry must fit the runtime services table's slot.
[[maybe_unused]] constexpr EFI_GET_VARIABLE kEntryFitsTheTable = &GetVariable;

// A forwarding provider that records what reached it.
struct ForwardedCall {
  int calls = 0;
  // The pointers are kept as received and not followed, so a test can compare addresses and tell
  // the caller's own arguments from copies with equal contents.
  CHAR16 *name = nullptr;
  EFI_GUID *guid = nullptr;
  UINT32 *attributes = nullptr;
  UINTN *dataSize = nullptr;
  VOID *data = nullptr;
};
ForwardedCall gForwarded;
// No test expects this status from the service's own lookup, so getting it back shows that the
// provider's result was passed through.
constexpr EFI_STATUS kForwardStatus = EFIERR(0x4F);

EFI_STATUS EFIAPI FakeForwardGetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                         UINTN *DataSize, VOID *Data) {
  ++gForwarded.calls;
  gForwarded.name = VariableName;
  gForwarded.guid = VendorGuid;
  gForwarded.attributes = Attributes;
  gForwarded.dataSize = DataSize;
  gForwarded.data = Data;
  return kForwardStatus;
}

// Installed beside the fake read so that a read which wrongly takes the write path fails the test
// at once; the returned status matters to no assertion.
EFI_STATUS EFIAPI UnexpectedForwardSetVariable(CHAR16 *, EFI_GUID *, UINT32, UINTN, VOID *) {
  ADD_FAILURE() << "a read must not reach ForwardSetVariable";
  return EFI_DEVICE_ERROR;
}

class GetVariableTest : public ReadPathTest {
 protected:
  void SetUp() override {
    ReadPathTest::SetUp();
    gForwarded = ForwardedCall{};
    forwarding.ForwardSetVariable = UnexpectedForwardSetVariable;
    forwarding.ForwardGetVariable = FakeForwardGetVariable;
    // The provider on the platform, found by the start-up's own look-up.
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(EFI_SUCCESS, platform_->InstallProtocol(&handle, FORWARDING_VARIABLE_PROTOCOL_GUID, &forwarding));
    ASSERT_EQ(EFI_SUCCESS, LocateForwarding());
  }

  // Calls the service entry with a buffer of BufferSize bytes (pre-filled with
  // 0xCC) and keeps the outputs.
  EFI_STATUS Get(const std::u16string &Name, const EFI_GUID &Guid, UINTN BufferSize, bool WithAttributes = true) {
    // Name and GUID are copied into members so that their addresses stay valid after the call,
    // when the forwarding test compares them with what the provider received.
    name = Name;
    guid = Guid;
    // The 8 spare bytes keep buffer[0] and the byte behind the data readable even for BufferSize
    // 0, and a short overrun shows up as a lost 0xCC.
    buffer.assign(BufferSize + 8, 0xCC);
    attributes = 0xA5A5A5A5u;
    dataSize = BufferSize;
    return GetVariable(name.data(), &guid, WithAttributes ? &attributes : nullptr, &dataSize, buffer.data());
  }
  // Valid only after EFI_SUCCESS. After EFI_BUFFER_TOO_SMALL dataSize is the size needed: with
  // BufferSize 0 and a 10-byte variable the vector holds 8 bytes, and the range would run past its
  // end.
  std::string Data() const { return std::string(buffer.begin(), buffer.begin() + dataSize); }

  FORWARDING_VARIABLE_PROTOCOL forwarding{};
  std::u16string name;
  EFI_GUID guid{};
  std::vector<UINT8> buffer;
  UINT32 attributes = 0;
  UINTN dataSize = 0;
};

}  // namespace

TEST_F(GetVariableTest, ExistingVariable_ReturnsDataAttributesAndSize) {
  nv.Add(Record(u"Boot", kGuid, "payload").WithAttributes(0x80000007u));
  ASSERT_EQ(EFI_SUCCESS, Get(u"Boot", kGuid, 64));
  EXPECT_EQ(7u, dataSize);
  EXPECT_EQ("payload", Data());
  EXPECT_EQ(0x80000007u, attributes) << "the stored attributes, unused bits included";
  // "payload" fills bytes 0 to 6, so byte 7 is the first that must keep its fill value although
  // the caller offered 64.
  EXPECT_EQ(0xCC, buffer[7]) << "nothing written past the data";
}

TEST_F(GetVariableTest, BufferSize_DecidesBetweenDataAndSizeNeeded) {
  vol.Add(Record(u"Var", kGuid, "0123456789").WithAttributes(storetest::kVolatileAttributes));
  struct Case {
    UINTN size;
    EFI_STATUS status;
  };
  for (Case c :
       {Case{10, EFI_SUCCESS}, Case{11, EFI_SUCCESS}, Case{9, EFI_BUFFER_TOO_SMALL}, Case{0, EFI_BUFFER_TOO_SMALL}}) {
    EXPECT_EQ(c.status, Get(u"Var", kGuid, c.size)) << "buffer of " << c.size;
    // Both outcomes report the variable's size, not the caller's: a buffer of 11 comes back as 10,
    // and so does one of 9.
    EXPECT_EQ(10u, dataSize) << "buffer of " << c.size;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ("0123456789", Data());
      EXPECT_EQ(storetest::kVolatileAttributes, attributes);
    } else {
      EXPECT_EQ(0xCC, buffer[0]) << "data untouched";
      EXPECT_EQ(0xA5A5A5A5u, attributes) << "attributes untouched";
    }
  }
}

TEST_F(GetVariableTest, NullArguments_AreRefused) {
  nv.Add(Record(u"Var", kGuid, "data"));
  std::u16string n = u"Var";
  EFI_GUID g = kGuid;
  UINT32 a = 0;
  UINTN size = 16;
  UINT8 data[16];
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetVariable(nullptr, &g, &a, &size, data));
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetVariable(n.data(), nullptr, &a, &size, data));
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetVariable(n.data(), &g, &a, nullptr, data));
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetVariable(n.data(), &g, &a, &size, nullptr)) << "buffer large enough";
  // The size is judged before the data pointer: 2 is less than the 4 bytes stored, so a null
  // buffer gets the size needed. A caller can thus ask for the size without having a buffer.
  size = 2;
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, GetVariable(n.data(), &g, &a, &size, nullptr)) << "buffer too small";
  EXPECT_EQ(4u, size);
  EXPECT_EQ(0, gForwarded.calls);
}

TEST_F(GetVariableTest, NullAttributes_ReturnsDataOnly) {
  nv.Add(Record(u"Var", kGuid, "data"));
  ASSERT_EQ(EFI_SUCCESS, Get(u"Var", kGuid, 4, /*WithAttributes=*/false));
  EXPECT_EQ("data", Data());
}

TEST_F(GetVariableTest, EmptyOrUnknownName_IsNotFound) {
  nv.Add(Record(u"Var", kGuid, "data"));
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"", kGuid, 64)) << "an empty name names no variable";
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"Other", kGuid, 64));
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"Var", kOtherGuid, 64));
  // Covers only the last call, as each Get sets dataSize anew: a failed lookup leaves the caller's
  // 64 in place.
  EXPECT_EQ(64u, dataSize);
}

TEST_F(GetVariableTest, InterruptedUpdate_ReturnsTheRightCopy) {
  nv.Add(Record(u"Only7E", kGuid, "old").WithState(RECORD_IN_DELETION));
  // The copy in deletion lies in MainStore and the complete one in the volatile store, so a search
  // that settled for the first match would return "old". "Only7E" has no other copy and must still
  // be readable.
  nv.Add(Record(u"Both", kGuid, "old").WithState(RECORD_IN_DELETION));
  vol.Add(Record(u"Both", kGuid, "new"));
  ASSERT_EQ(EFI_SUCCESS, Get(u"Only7E", kGuid, 16));
  EXPECT_EQ("old", Data());
  ASSERT_EQ(EFI_SUCCESS, Get(u"Both", kGuid, 16));
  EXPECT_EQ("new", Data());
}

TEST_F(GetVariableTest, Mirror_ServesReadsUntilExitBootServices) {
  const size_t at = nv.Add(Record(u"Var", kGuid, "flash"));
  mir.Seek(at);
  mir.Add(Record(u"Var", kGuid, "mirror"));
  UseMirror();
  ASSERT_EQ(EFI_SUCCESS, Get(u"Var", kGuid, 16));
  EXPECT_EQ("mirror", Data());
  ExitBootServices();
  ASSERT_EQ(EFI_SUCCESS, Get(u"Var", kGuid, 16));
  EXPECT_EQ("flash", Data());
}

TEST_F(GetVariableTest, AtRuntime_BootServicesOnlyVariableIsNotFound) {
  nv.Add(Record(u"Boot", kGuid, "b").WithAttributes(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));
  EXPECT_EQ(EFI_SUCCESS, Get(u"Boot", kGuid, 16));
  ExitBootServices();
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"Boot", kGuid, 16));
}

TEST_F(GetVariableTest, RecordRunningPastTheArea_IsNotReturned) {
  // Its DataSize would have the copy read beyond the end of the flash area.
  nv.PadTo(kAreaLength - 64);
  // The name takes 10 bytes with its terminator and the data 22, so with the other 32 the record
  // really ends at the area's end. The claimed 600 bytes would run 578 past it. The 1024-byte
  // buffer rules out a refusal for size.
  nv.Add(Record(u"Tail", kGuid, std::string(64 - 32 - 10, 't')).WithDataSize(600));
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"Tail", kGuid, 1024));
}

TEST_F(GetVariableTest, ServiceEntry_UsesTheModuleStateRecord) {
  nv.Add(Record(u"Var", kGuid, "data"));
  ReleaseDriver();
  EXPECT_EQ(EFI_NOT_READY, Get(u"Var", kGuid, 16));
  StandUp();
  EXPECT_EQ(EFI_SUCCESS, Get(u"Var", kGuid, 16));
}

TEST_F(GetVariableTest, ForwardedGuid_PassesArgumentsUnchangedAndReturnsItsStatus) {
  // The stores hold a record of that GUID, and the policy would refuse it;
  // neither is consulted.
  nv.Add(Record(u"Fwd", FORWARDED_VENDOR_GUID, "store copy"));
  SetPolicy(*state, {{FORWARDED_VENDOR_GUID, POLICY_DENY_WHEN_LOCKED | POLICY_DENY_RUNTIME_READ}});
  state->PolicyPhase = PHASE_LOCKED | PHASE_RUNTIME;

  EXPECT_EQ(kForwardStatus, Get(u"Fwd", FORWARDED_VENDOR_GUID, 3));
  ASSERT_EQ(1, gForwarded.calls);
  EXPECT_EQ(name.data(), gForwarded.name);
  EXPECT_EQ(&guid, gForwarded.guid);
  EXPECT_EQ(&attributes, gForwarded.attributes);
  EXPECT_EQ(&dataSize, gForwarded.dataSize);
  EXPECT_EQ(buffer.data(), gForwarded.data);
  EXPECT_EQ(3u, dataSize) << "the outputs are the provider's to fill";
  EXPECT_EQ(0xCC, buffer[0]);

  // NULL attributes and data pass unchanged as well, and an empty name too.
  name = u"";
  EXPECT_EQ(kForwardStatus, GetVariable(name.data(), &guid, nullptr, &dataSize, nullptr));
  EXPECT_EQ(2, gForwarded.calls);
  EXPECT_EQ(nullptr, gForwarded.attributes);
  EXPECT_EQ(nullptr, gForwarded.data);
}

// A driver that holds no forwarding interface: stood up again without the
// look-up having found one (after the switch to virtual addressing, one the
// firmware would not convert leaves it the same way).
TEST_F(GetVariableTest, ForwardedGuidWithoutProvider_IsNotFound) {
  StandUp();
  ASSERT_EQ(nullptr, gModule.Forwarding);
  EXPECT_EQ(EFI_NOT_FOUND, Get(u"Fwd", FORWARDED_VENDOR_GUID, 16));
}

TEST_F(GetVariableTest, ReadRule_RefusesByGuidInEachPhase) {
  nv.Add(Record(u"Var", kGuid, "data"));
  struct Case {
    UINT32 phase;
    UINT8 flags;
    bool refused;
  };
  const Case cases[] = {
      {0, POLICY_DENY_WHEN_LOCKED | POLICY_DENY_RUNTIME_READ, false},
      {PHASE_RUNTIME, POLICY_DENY_RUNTIME_READ, true},
      {PHASE_RUNTIME, POLICY_DENY_WHEN_LOCKED, false},
      {PHASE_LOCKED, POLICY_DENY_WHEN_LOCKED, true},
      {PHASE_LOCKED, POLICY_DENY_RUNTIME_READ, false},
      {PHASE_LOCKED | PHASE_RUNTIME, POLICY_DENY_RUNTIME_READ, false},
      {PHASE_LOCKED | PHASE_RUNTIME, POLICY_DENY_WHEN_LOCKED, true},
  };
  for (const Case &c : cases) {
    SetPolicy(*state, {{kGuid, c.flags}});
    state->PolicyPhase = c.phase;
    const EFI_STATUS existing = Get(u"Var", kGuid, 16);
    const EFI_STATUS missing = Get(u"Missing", kGuid, 16);
    const EFI_STATUS empty = Get(u"", kGuid, 16);
    const EFI_STATUS tooSmall = Get(u"Var", kGuid, 1);
    const UINTN tooSmallSize = dataSize;
    const EFI_STATUS otherGuid = Get(u"Var", kOtherGuid, 16);
    SCOPED_TRACE(testing::Message() << "phase " << std::hex << c.phase << " flags " << int(c.flags));
    if (c.refused) {
      // Refused before the stores are looked at: existence is not revealed.
      EXPECT_EQ(EFI_INVALID_PARAMETER, existing);
      EXPECT_EQ(EFI_INVALID_PARAMETER, missing);
      EXPECT_EQ(EFI_INVALID_PARAMETER, empty);
      EXPECT_EQ(EFI_INVALID_PARAMETER, tooSmall);
      EXPECT_EQ(1u, tooSmallSize) << "size untouched";
    } else {
      EXPECT_EQ(EFI_SUCCESS, existing);
      EXPECT_EQ(EFI_NOT_FOUND, missing);
      EXPECT_EQ(EFI_NOT_FOUND, empty);
      EXPECT_EQ(EFI_BUFFER_TOO_SMALL, tooSmall);
      EXPECT_EQ(4u, tooSmallSize);
    }
    EXPECT_EQ(EFI_NOT_FOUND, otherGuid);
  }
}

TEST_F(GetVariableTest, ReadOnceVariable_IsStillReturnedInFull) {
  // The deletion that follows the read never changes what the caller gets.
  nv.Add(Record(u"Once", kGuid, "secret"));
  SetPolicy(*state, {{kGuid, POLICY_READ_ONCE}});
  for (UINT32 phase : {0u, PHASE_RUNTIME, PHASE_RUNTIME | PHASE_LOCKED}) {
    state->PolicyPhase = phase;
    ASSERT_EQ(EFI_SUCCESS, Get(u"Once", kGuid, 16)) << std::hex << phase;
    EXPECT_EQ("secret", Data());
    EXPECT_EQ(storetest::kDefaultAttributes, attributes);
  }
}
