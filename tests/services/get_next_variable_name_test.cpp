#include "driver/services/get_next_variable_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
const UINT32 kBootOnly = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

[[maybe_unused]] constexpr EFI_GET_NEXT_VARIABLE_NAME kEntryFitsTheTable = &GetNextVariableName;

std::string Narrow(const std::u16string &Name) { return std::string(Name.begin(), Name.end()); }

class GetNextVariableNameTest : public ReadPathTest {
 protected:
  // One call from (Name, Guid) with a name buffer of BufferSize bytes; the
  // buffer holds the name on entry and whatever the service left on return.
  EFI_STATUS Next(const std::u16string &Name, const EFI_GUID &Guid, UINTN BufferSize = 256) {
    buffer.assign(BufferSize / 2 + 1, u'#');
    std::memcpy(buffer.data(), Name.c_str(), std::min<size_t>(BufferSize, 2 * (Name.size() + 1)));
    guid = Guid;
    size = BufferSize;
    return GetNextVariableName(&size, buffer.data(), &guid);
  }
  std::u16string Returned() const { return std::u16string(buffer.data()); }

  // The whole list from an empty name, as "Name" entries; stops at the first
  // status other than EFI_SUCCESS, which it keeps in last.
  std::vector<std::string> List() {
    std::vector<std::string> names;
    std::u16string name;
    EFI_GUID at{};
    while (names.size() < 64) {
      last = Next(name, at);
      if (last != EFI_SUCCESS) break;
      name = Returned();
      at = guid;
      names.push_back(Narrow(name));
    }
    return names;
  }

  std::vector<CHAR16> buffer;
  EFI_GUID guid{};
  UINTN size = 0;
  EFI_STATUS last = EFI_SUCCESS;
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(GetNextVariableNameTest, ListsMainStoreThenVolatile_EachInAddressOrder) {
  nv.Add(Record(u"A", TestGuid(11), "a"));
  nv.Add(Record(u"Dead", TestGuid(12)).WithState(0x7D));
  nv.Add(Record(u"B", TestGuid(13)).WithState(RECORD_IN_DELETION));
  nv.Add(Record(u"Retired", TestGuid(14)).WithState(0x7C));
  nv.Add(Record(u"C", TestGuid(15)));
  vol.Add(Record(u"D", TestGuid(16)).WithAttributes(storetest::kVolatileAttributes));
  vol.Add(Record(u"Half", TestGuid(17)).WithState(0xFF));
  vol.Add(Record(u"E", TestGuid(18)).WithState(RECORD_IN_DELETION));
  EXPECT_EQ((Names{"A", "B", "C", "D", "E"}), List());
  EXPECT_EQ(EFI_NOT_FOUND, last);

  // Each answer carries its record's GUID and its NameSize.
  ASSERT_EQ(EFI_SUCCESS, Next(u"B", TestGuid(13)));
  EXPECT_EQ(u"C", Returned());
  const EFI_GUID c = TestGuid(15);
  EXPECT_TRUE(GuidEquals(&guid, &c));
  EXPECT_EQ(4u, size);
}

TEST_F(GetNextVariableNameTest, EmptyStores_IsNotFound) {
  EXPECT_EQ(EFI_NOT_FOUND, Next(u"", kGuid));
  EXPECT_EQ(Names{}, List());
}

TEST_F(GetNextVariableNameTest, OnlyVolatileRecords_ListStartsThere) {
  nv.Add(Record(u"Gone", kGuid).WithState(0x7D));
  vol.Add(Record(u"V1", kGuid));
  vol.Add(Record(u"V2", kGuid));
  EXPECT_EQ((Names{"V1", "V2"}), List());
}

TEST_F(GetNextVariableNameTest, SameNameDifferentGuids_AreListedApart) {
  nv.Add(Record(u"Same", kGuid));
  nv.Add(Record(u"Same", kOtherGuid));
  EXPECT_EQ((Names{"Same", "Same"}), List());
  ASSERT_EQ(EFI_SUCCESS, Next(u"Same", kGuid));
  EXPECT_TRUE(GuidEquals(&guid, &kOtherGuid));
  EXPECT_EQ(EFI_NOT_FOUND, Next(u"Same", kOtherGuid));
}

// A variable with an interrupted update has two live copies. The list names
// it once, at the copy GetVariable reads, whatever the order of the copies;
// naming the other copy too would, where it lies behind the current one, send
// every following call back to the current copy and never end the list.
TEST_F(GetNextVariableNameTest, TwoLiveCopies_VariableIsListedOnceAndTheListEnds) {
  enum Where { Nv, Vol };
  struct Copy {
    Where where;
    UINT8 state;
  };
  struct Case {
    const char *what;
    Copy first, second;
  };
  const Case cases[] = {
      {"7E then 7F in MainStore", {Nv, 0x7E}, {Nv, 0x7F}},
      {"7F then 7E in MainStore", {Nv, 0x7F}, {Nv, 0x7E}},
      {"7F in MainStore, 7E volatile (left by a reclaim)", {Nv, 0x7F}, {Vol, 0x7E}},
      {"7E in MainStore, 7F volatile", {Nv, 0x7E}, {Vol, 0x7F}},
      {"two 7E in MainStore", {Nv, 0x7E}, {Nv, 0x7E}},
      {"7E in MainStore, 7E volatile", {Nv, 0x7E}, {Vol, 0x7E}},
  };
  for (const Case &c : cases) {
    SetUp();
    nv.Add(Record(u"Before", kOtherGuid));
    const Copy copies[] = {c.first, c.second};
    for (int i = 0; i < 2; ++i) {
      storetest::StoreBuilder &store = copies[i].where == Nv ? nv : vol;
      store.Add(Record(u"Var", kGuid).WithState(copies[i].state));
      store.Add(Record(i == 0 ? u"After0" : u"After1", kOtherGuid));
    }
    const Names listed = List();
    EXPECT_EQ(EFI_NOT_FOUND, last) << c.what;
    EXPECT_EQ(1, std::count(listed.begin(), listed.end(), "Var")) << c.what;
    EXPECT_EQ(4u, listed.size()) << c.what;
  }
}

// A record whose name cannot be asked for again (empty, or without a
// terminator) would be answered as the empty name, and the next call would
// start the list over: it is passed over, and the list ends.
TEST_F(GetNextVariableNameTest, RecordWithoutAUsableName_IsPassedOverAndTheListEnds) {
  struct Case {
    const char *what;
    std::vector<UINT8> rawName;
  };
  const Case cases[] = {
      {"NameSize 0", {}},
      {"only a terminator", {0, 0}},
      {"first character 0", {0, 0, 'A', 0, 0, 0}},
      {"no terminator", {'A', 0, 'B', 0}},
  };
  for (const Case &c : cases) {
    SetUp();
    nv.Add(Record(u"Before", kGuid));
    nv.Add(Record(u"", kGuid).WithRawName(c.rawName));
    nv.Add(Record(u"After", kGuid));
    const Names listed = List();
    EXPECT_EQ(EFI_NOT_FOUND, last) << c.what;
    EXPECT_EQ((Names{"Before", "After"}), listed) << c.what;
  }
}

TEST_F(GetNextVariableNameTest, OnlyCopyInDeletionAtTheStart_IsListed) {
  // The first record of MainStore is the only copy of its variable, left at
  // 0x7E by an interrupted update; GetVariable reads it, so the list names it.
  nv.Add(Record(u"Interrupted", kGuid).WithState(RECORD_IN_DELETION));
  nv.Add(Record(u"Complete", kGuid));
  EXPECT_EQ((Names{"Interrupted", "Complete"}), List());
}

TEST_F(GetNextVariableNameTest, NameBufferSize_ExactFitSucceedsSmallerGivesSizeNeeded) {
  nv.Add(Record(u"First", kGuid));
  nv.Add(Record(u"Longer", kOtherGuid));  // NameSize 14
  struct Case {
    UINTN size;
    EFI_STATUS status;
  };
  for (Case c :
       {Case{14, EFI_SUCCESS}, Case{15, EFI_SUCCESS}, Case{13, EFI_BUFFER_TOO_SMALL}, Case{12, EFI_BUFFER_TOO_SMALL}}) {
    ASSERT_EQ(c.status, Next(u"First", kGuid, c.size)) << c.size;
    EXPECT_EQ(14u, size) << c.size;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(u"Longer", Returned());
      EXPECT_TRUE(GuidEquals(&guid, &kOtherGuid));
    } else {
      EXPECT_EQ(u"First", Returned()) << "name buffer untouched";
      EXPECT_TRUE(GuidEquals(&guid, &kGuid)) << "GUID untouched";
    }
  }
}

TEST_F(GetNextVariableNameTest, NullArguments_AreRefused) {
  nv.Add(Record(u"Var", kGuid));
  CHAR16 name[8] = {0};
  EFI_GUID g{};
  UINTN n = sizeof(name);
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetNextVariableName(nullptr, name, &g));
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetNextVariableName(&n, nullptr, &g));
  EXPECT_EQ(EFI_INVALID_PARAMETER, GetNextVariableName(&n, name, nullptr));
  EXPECT_EQ(sizeof(name), n);
}

TEST_F(GetNextVariableNameTest, IncomingNameWithoutTerminatorInBuffer_IsRefused) {
  nv.Add(Record(u"ABCD", kGuid));
  nv.Add(Record(u"Next", kGuid));
  struct Case {
    std::vector<CHAR16> bytes;  // the caller's buffer, exactly this long
    UINTN size;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {{u'A', u'B', u'C', u'D'}, 8, EFI_INVALID_PARAMETER},
      // The terminator lies in the buffer but beyond the size the caller gave.
      {{u'A', u'B', u'C', u'D', 0}, 8, EFI_INVALID_PARAMETER},
      {{u'A', u'B', u'C', u'D', 0}, 9, EFI_INVALID_PARAMETER},
      {{u'A', u'B', u'C', u'D', 0}, 10, EFI_SUCCESS},
      {{0}, 0, EFI_INVALID_PARAMETER},
      {{0}, 1, EFI_INVALID_PARAMETER},
      {{0}, 2, EFI_BUFFER_TOO_SMALL},  // accepted; "ABCD" needs 10 bytes
  };
  for (const Case &c : cases) {
    // A heap buffer of exactly the caller's bytes: a read past it is caught by
    // the sanitizer build.
    std::vector<CHAR16> name(c.bytes);
    EFI_GUID g = kGuid;
    UINTN n = c.size;
    EXPECT_EQ(c.status, GetNextVariableName(&n, name.data(), &g)) << "size " << c.size;
    if (c.status == EFI_INVALID_PARAMETER) EXPECT_EQ(c.size, n);
  }
}

TEST_F(GetNextVariableNameTest, UnknownPreviousName_IsNotFound) {
  nv.Add(Record(u"Var", kGuid));
  EXPECT_EQ(EFI_NOT_FOUND, Next(u"Other", kGuid));
  EXPECT_EQ(EFI_NOT_FOUND, Next(u"Var", kOtherGuid));
  EXPECT_EQ(EFI_NOT_FOUND, Next(u"Var", kGuid)) << "the last variable";
}

TEST_F(GetNextVariableNameTest, AtRuntime_BootServicesOnlyVariablesAreNotListed) {
  nv.Add(Record(u"R1", kGuid));
  nv.Add(Record(u"BootOnly", kGuid).WithAttributes(kBootOnly));
  nv.Add(Record(u"R2", kGuid));
  vol.Add(Record(u"VolBoot", kGuid).WithAttributes(EFI_VARIABLE_BOOTSERVICE_ACCESS));
  vol.Add(Record(u"R3", kGuid).WithAttributes(storetest::kVolatileAttributes));
  EXPECT_EQ((Names{"R1", "BootOnly", "R2", "VolBoot", "R3"}), List());
  ExitBootServices();
  EXPECT_EQ((Names{"R1", "R2", "R3"}), List());
  EXPECT_EQ(EFI_NOT_FOUND, Next(u"BootOnly", kGuid)) << "an invisible previous name";
}

TEST_F(GetNextVariableNameTest, ContinuingFromVolatileVariable_ListsOnlyVolatileRecordsBehindIt) {
  nv.Add(Record(u"N1", kGuid));
  vol.Add(Record(u"V1", kGuid));
  vol.Add(Record(u"V2", kGuid));
  vol.Add(Record(u"V3", kGuid));
  ASSERT_EQ(EFI_SUCCESS, Next(u"V2", kGuid));
  EXPECT_EQ(u"V3", Returned());
  EXPECT_EQ(EFI_NOT_FOUND, Next(u"V3", kGuid));
}

TEST_F(GetNextVariableNameTest, ContinuingFromCopyInDeletion_ListsRestOfMainStoreThenVolatile) {
  nv.Add(Record(u"N1", kGuid));
  nv.Add(Record(u"Old", kGuid).WithState(RECORD_IN_DELETION));
  nv.Add(Record(u"N2", kGuid));
  vol.Add(Record(u"V1", kGuid));
  ASSERT_EQ(EFI_SUCCESS, Next(u"Old", kGuid));
  EXPECT_EQ(u"N2", Returned());
  ASSERT_EQ(EFI_SUCCESS, Next(u"N2", kGuid));
  EXPECT_EQ(u"V1", Returned());
}

TEST_F(GetNextVariableNameTest, Mirror_IsListedBeforeExitBootServices) {
  AddToBoth(Record(u"Both", kGuid));
  mir.Add(Record(u"MirrorOnly", kGuid));
  nv.Add(Record(u"FlashOnly", kGuid));
  EXPECT_EQ((Names{"Both", "FlashOnly"}), List());
  UseMirror();
  EXPECT_EQ((Names{"Both", "MirrorOnly"}), List());
  ExitBootServices();
  EXPECT_EQ((Names{"Both", "FlashOnly"}), List());
}

TEST_F(GetNextVariableNameTest, PolicyAndForwarding_DoNotHideAnything) {
  nv.Add(Record(u"Locked", kGuid));
  nv.Add(Record(u"Forwarded", FORWARDED_VENDOR_GUID));
  SetPolicy(*state, {{kGuid, POLICY_DENY_WHEN_LOCKED | POLICY_DENY_RUNTIME_READ}});
  state->PolicyPhase = PHASE_LOCKED | PHASE_RUNTIME;
  EXPECT_EQ((Names{"Locked", "Forwarded"}), List());
}

TEST_F(GetNextVariableNameTest, RecordsBeyondMainStore_AreNotListedAndTheListGoesOn) {
  // The last record of the area claims more data than the area holds, and the
  // header claims more than the area; the buffer ends with the area.
  nv.SetSize(0x8000);
  nv.Add(Record(u"Inside", kGuid));
  nv.PadTo(kAreaLength - 100);
  nv.Add(Record(u"Straddling", kGuid, std::string(100 - 32 - 22, 's')).WithDataSize(900));
  vol.Add(Record(u"Volatile", kGuid));
  EXPECT_EQ((Names{"Inside", "Volatile"}), List());
}

TEST_F(GetNextVariableNameTest, RecordStartingAtStoreEnd_IsNotListed) {
  vol.Add(Record(u"V1", kGuid));
  vol.SetSize(static_cast<UINT32>(vol.Offset()));
  vol.Add(Record(u"AtEnd", kGuid));
  EXPECT_EQ((Names{"V1"}), List());
}

TEST_F(GetNextVariableNameTest, BeforeTheDriverHasItsState_IsNotReady) {
  ReleaseDriver();
  EXPECT_EQ(EFI_NOT_READY, Next(u"", kGuid));
}
