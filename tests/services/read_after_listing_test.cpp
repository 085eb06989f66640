// A read of the name GetNextVariableName answered last may take the record the
// listing found instead of walking the stores. Its answer must be the walk's in
// every case: each read right after a listing's answer is compared with a read
// of the same name once the listing has moved on to another variable (so the
// record it remembers is not that one, and the read walks), on stores with
// duplicate copies, with volatile variables, after ExitBootServices and
// SetVirtualAddressMap, and after writes and a reclaim between the listing
// and the read. The access policy and forwarding still decide such a read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "driver/services/access_rules.h"
#include "driver/services/get_next_variable_name.h"
#include "driver/services/get_variable.h"
#include "driver/platform/protocols.h"
#include "driver/store/store_format.h"
#include "tests/support/boot_bench.h"
#include "tests/support/read_path_fixture.h"

using boottest::BootBench;
using boottest::Bytes;
using boottest::NV_ATTRIBUTES;
using boottest::Text;
using boottest::VOLATILE_ATTRIBUTES;
using storetest::Record;
using storetest::RecordSpec;
using storetest::TestGuid;

namespace {

constexpr UINT32 kBootOnly = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
const EFI_GUID kGuid = TestGuid(1);
const EFI_GUID kOther = TestGuid(2);

std::string Narrow(const std::u16string &Name) { return std::string(Name.begin(), Name.end()); }

// What a read answers: a size query (DataSize 0, no buffer) first, as an
// operating system asks, then the read with room for the data.
struct ReadAnswer {
  EFI_STATUS SizeStatus = 0;
  UINTN SizeAsked = 0;
  EFI_STATUS Status = 0;
  UINT32 Attributes = 0;
  Bytes Data;
  bool operator==(const ReadAnswer &Other) const {
    return SizeStatus == Other.SizeStatus && SizeAsked == Other.SizeAsked && Status == Other.Status &&
           Attributes == Other.Attributes && Data == Other.Data;
  }
};

std::ostream &operator<<(std::ostream &Out, const ReadAnswer &A) {
  return Out << "{size query " << A.SizeStatus << " -> " << A.SizeAsked << ", read " << A.Status << ", attributes 0x"
             << std::hex << A.Attributes << std::dec << ", \"" << std::string(A.Data.begin(), A.Data.end()) << "\"}";
}

// The two services as a caller holds them: through the runtime services
// table of a booted machine, or the driver's entries themselves.
struct Services {
  std::function<EFI_GET_NEXT_VARIABLE_NAME()> Next;
  std::function<EFI_GET_VARIABLE()> Get;

  // One GetNextVariableName from (*Name, *Guid), which hold the answer on
  // success.
  EFI_STATUS NextName(std::u16string *Name, EFI_GUID *Guid) const {
    std::vector<CHAR16> buffer(512, 0);
    std::copy(Name->begin(), Name->end(), buffer.begin());
    UINTN size = buffer.size() * sizeof(CHAR16);
    const EFI_STATUS status = Next()(&size, buffer.data(), Guid);
    if (status == EFI_SUCCESS) *Name = std::u16string(buffer.data());
    return status;
  }
  ReadAnswer Read(const std::u16string &Name, const EFI_GUID &Guid) const {
    ReadAnswer answer;
    std::u16string name = Name;
    EFI_GUID guid = Guid;
    answer.SizeStatus = Get()(name.data(), &guid, nullptr, &answer.SizeAsked, nullptr);
    Bytes data(4096);
    UINTN size = data.size();
    answer.Status = Get()(name.data(), &guid, &answer.Attributes, &size, data.data());
    if (answer.Status == EFI_SUCCESS) answer.Data.assign(data.begin(), data.begin() + static_cast<long>(size));
    return answer;
  }
  // The read as a walk answers it: the listing first answers another
  // variable (the first one, or the second when the first is this one), so
  // what it remembers is not this variable's record.
  ReadAnswer WalkedRead(const std::u16string &Name, const EFI_GUID &Guid) const {
    std::u16string other;
    EFI_GUID otherGuid{};
    if (NextName(&other, &otherGuid) == EFI_SUCCESS && other == Name && GuidEquals(&otherGuid, &Guid)) {
      EXPECT_EQ(EFI_SUCCESS, NextName(&other, &otherGuid)) << "a case needs two variables";
    }
    return Read(Name, Guid);
  }
  // The whole listing, each name read as soon as it is listed, each read
  // compared with the walk's; the names read, in order.
  std::vector<std::string> ListReadingEach(const std::string &What, std::u16string Name = u"",
                                           EFI_GUID Guid = {}) const {
    std::vector<std::string> names;
    for (int i = 0; i < 300 && NextName(&Name, &Guid) == EFI_SUCCESS; ++i) {
      const ReadAnswer listed = Read(Name, Guid);
      const ReadAnswer walked = WalkedRead(Name, Guid);
      EXPECT_EQ(walked, listed) << What << ": " << Narrow(Name);
      names.push_back(Narrow(Name));
    }
    return names;
  }
};

class ReadAfterListingTest : public ::testing::TestWithParam<bool> {
 public:
  void Boot(const std::vector<RecordSpec> &Records) {
    bench.reset();  // one machine at a time
    bench = std::make_unique<BootBench>(boottest::Description(GetParam()));
    bench->PutMainRecords(Records);
    ASSERT_EQ(EFI_SUCCESS, bench->Boot());
  }
  Services Through() const {
    sim::Machine *machine = bench->machine.get();
    return Services{[machine] { return machine->RuntimeServices()->GetNextVariableName; },
                    [machine] { return machine->RuntimeServices()->GetVariable; }};
  }

  std::unique_ptr<BootBench> bench;
};

// MainStore's records for the cases: single copies, and variables whose
// interrupted updates left several live copies (so not every live record is
// its variable's current copy).
std::vector<RecordSpec> StoreWithDuplicates() {
  return {
      Record(u"A", kGuid, "a"),
      Record(u"Twice", kGuid, "replaced").WithState(RECORD_IN_DELETION),
      Record(u"B", kGuid, "b").WithAttributes(kBootOnly),
      Record(u"Twice", kGuid, "replacement"),
      Record(u"Kept", kGuid, "kept"),
      Record(u"Kept", kGuid, "not finished").WithState(RECORD_IN_DELETION),
      Record(u"Two7E", kGuid, "first").WithState(RECORD_IN_DELETION),
      Record(u"Two7E", kGuid, "last").WithState(RECORD_IN_DELETION),
      Record(u"Hidden", kGuid, "older, runtime").WithState(RECORD_IN_DELETION),
      Record(u"Hidden", kGuid, "newer, boot only").WithAttributes(kBootOnly),
      Record(u"A", kOther, "a of another GUID"),
      Record(u"C", kGuid, "c"),
  };
}

std::vector<RecordSpec> StoreOfSingleCopies() {
  std::vector<RecordSpec> records;
  for (int i = 0; i < 80; ++i) {
    const std::string n = "V" + std::to_string(i);
    RecordSpec r = Record(std::u16string(n.begin(), n.end()), kGuid, "value " + n);
    if (i % 3 == 0) r.WithAttributes(kBootOnly);
    records.push_back(r);
  }
  return records;
}

}  // namespace

// Every read right after the listing's answer is the walk's, and the
// variables with several live copies read their current copy.
TEST_P(ReadAfterListingTest, EachListedNameReadAtOnce_AnswersAsTheWalk) {
  struct Case {
    const char *What;
    std::vector<RecordSpec> Records;
    bool ExitBootServices;
    bool SetVirtualAddressMap;
  };
  const std::vector<Case> cases = {
      {"single copies", StoreOfSingleCopies(), false, false},
      {"single copies at runtime", StoreOfSingleCopies(), true, false},
      {"single copies after SetVirtualAddressMap", StoreOfSingleCopies(), true, true},
      {"duplicates", StoreWithDuplicates(), false, false},
      {"duplicates at runtime", StoreWithDuplicates(), true, false},
      {"duplicates after SetVirtualAddressMap", StoreWithDuplicates(), true, true},
  };
  for (const Case &c : cases) {
    Boot(c.Records);
    // Volatile variables behind MainStore's, one of them boot-only.
    ASSERT_EQ(EFI_SUCCESS, bench->Set(u"Vol1", kGuid, VOLATILE_ATTRIBUTES, Text("vol 1")));
    ASSERT_EQ(EFI_SUCCESS, bench->Set(u"Vol2", kGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Text("vol 2")));
    if (c.ExitBootServices) bench->ExitBootServices();
    if (c.SetVirtualAddressMap) ASSERT_EQ(EFI_SUCCESS, bench->machine->SetVirtualAddressMap());
    const std::vector<std::string> names = Through().ListReadingEach(c.What);
    EXPECT_FALSE(names.empty()) << c.What;
    if (c.Records.size() == StoreWithDuplicates().size()) {
      const Services s = Through();
      EXPECT_EQ(Text("replacement"), s.Read(u"Twice", kGuid).Data) << c.What;
      EXPECT_EQ(Text("kept"), s.Read(u"Kept", kGuid).Data) << c.What;
      EXPECT_EQ(Text("last"), s.Read(u"Two7E", kGuid).Data) << c.What;
      // The current copy is boot-only: at runtime the variable is hidden,
      // its older runtime copy with it.
      EXPECT_EQ(c.ExitBootServices ? EFI_NOT_FOUND : EFI_SUCCESS, s.Read(u"Hidden", kGuid).Status) << c.What;
    }
  }
}

// Between the listing's answer and the read of that name something changes:
// the read answers what a walk of the stores as they are now answers.
TEST_P(ReadAfterListingTest, ChangeBetweenListingAndRead_AnswersAsTheWalk) {
  struct Case {
    const char *What;
    std::u16string Target;
    std::function<void(ReadAfterListingTest &)> Between;
    EFI_STATUS Status;
    std::string Data;
  };
  const auto set = [](const std::u16string &Name, UINT32 Attributes, const std::string &Value) {
    return [=](ReadAfterListingTest &T) { ASSERT_EQ(EFI_SUCCESS, T.bench->Set(Name, kGuid, Attributes, Text(Value))); };
  };
  const std::vector<Case> cases = {
      {"the listed variable updated", u"V40", set(u"V40", NV_ATTRIBUTES, "new 40"), EFI_SUCCESS, "new 40"},
      {"the listed variable deleted", u"V40",
       [](ReadAfterListingTest &T) { ASSERT_EQ(EFI_SUCCESS, T.bench->Delete(u"V40", kGuid)); }, EFI_NOT_FOUND, ""},
      {"the listed variable deleted and set again", u"V40",
       [](ReadAfterListingTest &T) {
         ASSERT_EQ(EFI_SUCCESS, T.bench->Delete(u"V40", kGuid));
         ASSERT_EQ(EFI_SUCCESS, T.bench->Set(u"V40", kGuid, NV_ATTRIBUTES, Text("again")));
       },
       EFI_SUCCESS, "again"},
      {"the listed variable moved to the volatile store", u"V40", set(u"V40", VOLATILE_ATTRIBUTES, "volatile 40"),
       EFI_SUCCESS, "volatile 40"},
      {"another variable updated", u"V40", set(u"V7", NV_ATTRIBUTES, "new 7"), EFI_SUCCESS, "value V40"},
      {"the store reclaimed", u"V40",
       [](ReadAfterListingTest &T) {
         for (int g = 0; g < 200; ++g) {
           ASSERT_EQ(EFI_SUCCESS, T.bench->Set(u"V5", kGuid, NV_ATTRIBUTES, Bytes(400, static_cast<UINT8>(g))));
         }
       },
       EFI_SUCCESS, "value V40"},
      {"the store reclaimed, the listed variable updated first", u"V41",
       [](ReadAfterListingTest &T) {
         ASSERT_EQ(EFI_SUCCESS, T.bench->Set(u"V41", kGuid, NV_ATTRIBUTES, Text("updated 41")));
         for (int g = 0; g < 200; ++g) {
           ASSERT_EQ(EFI_SUCCESS, T.bench->Set(u"V5", kGuid, NV_ATTRIBUTES, Bytes(400, static_cast<UINT8>(g))));
         }
       },
       EFI_SUCCESS, "updated 41"},
      {"ExitBootServices, a runtime variable listed", u"V40",
       [](ReadAfterListingTest &T) { T.bench->ExitBootServices(); }, EFI_SUCCESS, "value V40"},
      {"ExitBootServices, a boot-only variable listed", u"V39",
       [](ReadAfterListingTest &T) { T.bench->ExitBootServices(); }, EFI_NOT_FOUND, ""},
      {"SetVirtualAddressMap", u"V40",
       [](ReadAfterListingTest &T) {
         T.bench->ExitBootServices();
         ASSERT_EQ(EFI_SUCCESS, T.bench->machine->SetVirtualAddressMap());
       },
       EFI_SUCCESS, "value V40"},
      {"ExitBootServices, a volatile boot-only variable listed", u"Vol2",
       [](ReadAfterListingTest &T) { T.bench->ExitBootServices(); }, EFI_NOT_FOUND, ""},
      {"the listed volatile variable updated", u"Vol1", set(u"Vol1", VOLATILE_ATTRIBUTES, "vol 1 again"), EFI_SUCCESS,
       "vol 1 again"},
  };
  for (const Case &c : cases) {
    Boot(StoreOfSingleCopies());
    ASSERT_EQ(EFI_SUCCESS, bench->Set(u"Vol1", kGuid, VOLATILE_ATTRIBUTES, Text("vol 1")));
    ASSERT_EQ(EFI_SUCCESS, bench->Set(u"Vol2", kGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Text("vol 2")));
    const Services s = Through();
    // The listing up to the target, whose record is then the one remembered.
    std::u16string name;
    EFI_GUID guid{};
    do {
      ASSERT_EQ(EFI_SUCCESS, s.NextName(&name, &guid)) << c.What;
    } while (name != c.Target);
    c.Between(*this);
    const ReadAnswer listed = Through().Read(c.Target, kGuid);
    EXPECT_EQ(c.Status, listed.Status) << c.What;
    EXPECT_EQ(Text(c.Data), listed.Data) << c.What;
    EXPECT_EQ(Through().WalkedRead(c.Target, kGuid), listed) << c.What;
    // And every read of the rest of the listing.
    Through().ListReadingEach(c.What);
  }
}

// The access policy and forwarding decide a read of the listed name as they
// decide any read: a read-once read deletes the variable, a refused read is
// refused, a forwarded GUID is served by its provider, not by the record.
TEST_P(ReadAfterListingTest, PolicyAndForwarding_StillDecideTheRead) {
  const EFI_GUID readOnce = TestGuid(30);
  const EFI_GUID refused = TestGuid(31);
  bench = std::make_unique<BootBench>(boottest::Description(GetParam()));
  bench->PutMainRecords({Record(u"A", kGuid, "a"), Record(u"Once", readOnce, "once"), Record(u"B", kGuid, "b"),
                         Record(u"No", refused, "no"), Record(u"Fwd", FORWARDED_VENDOR_GUID, "the record"),
                         Record(u"C", kGuid, "c")});
  sim::PolicyProviderBehaviour behaviour;
  behaviour.Table = boottest::PolicyTable({{readOnce, POLICY_READ_ONCE}, {refused, POLICY_DENY_RUNTIME_READ}});
  bench->Edit().Policy = behaviour;
  ASSERT_EQ(EFI_SUCCESS, bench->Boot());
  bench->machine->Forwarding()->Put(u"Fwd", FORWARDED_VENDOR_GUID, NV_ATTRIBUTES, Text("the provider's"));
  bench->ExitBootServices();
  const Services s = Through();

  std::u16string name;
  EFI_GUID guid{};
  std::vector<std::string> answers;
  while (s.NextName(&name, &guid) == EFI_SUCCESS) {
    answers.push_back(Narrow(name));
    if (name == u"Once") {
      const ReadAnswer first = s.Read(name, guid);
      EXPECT_EQ(EFI_SUCCESS, first.Status);
      EXPECT_EQ(Text("once"), first.Data);
      // The read deleted it: nothing is left to read, nor to list from.
      EXPECT_EQ(EFI_NOT_FOUND, s.Read(name, guid).Status);
      EXPECT_EQ(EFI_NOT_FOUND, s.NextName(&name, &guid));
      name = u"A";
      guid = kGuid;
    } else if (name == u"No") {
      EXPECT_EQ(EFI_INVALID_PARAMETER, s.Read(name, guid).Status);
    } else if (name == u"Fwd") {
      EXPECT_EQ(Text("the provider's"), s.Read(name, guid).Data);
    } else {
      EXPECT_EQ(s.WalkedRead(name, guid), s.Read(name, guid)) << Narrow(name);
    }
  }
  // The platform's mode variables, in the volatile store since the start-up,
  // are listed and read the same way.
  EXPECT_EQ((std::vector<std::string>{"A", "Once", "B", "No", "Fwd", "C", "SetupMode", "SecureBoot", "AuditMode",
                                      "DeployedMode", "SignatureSupport"}),
            answers);
  EXPECT_FALSE(bench->Listed(u"Once", readOnce));
}

INSTANTIATE_TEST_SUITE_P(Mirror, ReadAfterListingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Mirror" : "NoMirror"; });

// Copies of one variable in both stores (composed by hand: the services never
// leave them so) in every order of states: each listed name's read is the
// walk's, and it reads the current copy.
class ReadAfterListingBothStoresTest : public ReadPathTest {};

TEST_F(ReadAfterListingBothStoresTest, CopiesInBothStores_ReadAsTheWalk) {
  struct Case {
    const char *What;
    UINT8 MainState, VolatileState;
    std::string Current;
  };
  const std::vector<Case> cases = {
      {"0x7F in MainStore, 0x7E in the volatile store", RECORD_ADDED, RECORD_IN_DELETION, "main"},
      {"0x7E in MainStore, 0x7F in the volatile store", RECORD_IN_DELETION, RECORD_ADDED, "volatile"},
      {"0x7E in both", RECORD_IN_DELETION, RECORD_IN_DELETION, "volatile"},
      {"0x7F in both", RECORD_ADDED, RECORD_ADDED, "main"},
  };
  const Services direct{[] { return &GetNextVariableName; }, [] { return &GetVariable; }};
  for (const Case &c : cases) {
    SetUp();
    nv.Add(Record(u"First", kGuid, "first"));
    nv.Add(Record(u"Both", kGuid, "main").WithState(c.MainState));
    vol.Add(
        Record(u"Both", kGuid, "volatile").WithState(c.VolatileState).WithAttributes(storetest::kVolatileAttributes));
    vol.Add(Record(u"Last", kGuid, "last").WithAttributes(storetest::kVolatileAttributes));
    EXPECT_EQ((std::vector<std::string>{"First", "Both", "Last"}), direct.ListReadingEach(c.What));
    std::u16string name = u"First";
    EFI_GUID guid = kGuid;
    ASSERT_EQ(EFI_SUCCESS, direct.NextName(&name, &guid));
    EXPECT_EQ(Text(c.Current), direct.Read(u"Both", kGuid).Data) << c.What;
  }
}
