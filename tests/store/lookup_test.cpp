#include "driver/store/lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/store/store_format.h"
#include "tests/support/read_path_fixture.h"

using storetest::Record;
using storetest::RecordSpec;
using storetest::TestGuid;

namespace {

const EFI_GUID kGuid = TestGuid(1);
const EFI_GUID kOtherGuid = TestGuid(2);

std::string DataOf(const UINT8 *Record) {
  return std::string(reinterpret_cast<const char *>(RecordData(Record)), RecordDataSize(Record));
}

class LookupTest : public ReadPathTest {
 protected:
  EFI_STATUS Lookup(const std::u16string &Name, const EFI_GUID *Guid = &kGuid, BOOLEAN ForWrite = FALSE) {
    cursor = RecordCursor{};
    return LookupVariable(Name.c_str(), Guid, &cursor, state, ForWrite);
  }
  // The data of the record the last lookup found, read where the cursor says
  // the bytes are.
  std::string Found() const { return cursor.Current ? DataOf(cursor.ReadCopy) : "<none>"; }

  RecordCursor cursor{};
};

}  // namespace

TEST_F(LookupTest, MainStoreRecord_FillsCursorWithItsStore) {
  nv.Add(Record(u"Other", kGuid, "x"));
  const size_t at = nv.Add(Record(u"Boot", kGuid, "nv"));
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Boot"));
  EXPECT_EQ(FlashAt(at), cursor.Current);
  EXPECT_EQ(cursor.Current, cursor.ReadCopy);
  EXPECT_EQ(FlashEnd(), cursor.End);
  EXPECT_FALSE(cursor.InVolatile);
}

TEST_F(LookupTest, VolatileRecord_FillsCursorWithVolatileStore) {
  nv.Add(Record(u"Boot", kOtherGuid, "other guid"));
  const size_t at = vol.Add(Record(u"Boot", kGuid, "vol").WithAttributes(storetest::kVolatileAttributes));
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Boot"));
  EXPECT_EQ(VolatileAt(at), cursor.Current);
  EXPECT_EQ(VolatileAt(VOLATILE_STORE_SIZE), cursor.End);
  EXPECT_TRUE(cursor.InVolatile);
  EXPECT_EQ("vol", Found());
}

TEST_F(LookupTest, NameAndGuid_MustMatchExactly) {
  nv.Add(Record(u"Boot", kGuid, "hit"));
  struct Case {
    std::u16string name;
    const EFI_GUID *guid;
    bool found;
  };
  const Case cases[] = {
      {u"Boot", &kGuid, true},  {u"Boo", &kGuid, false},       {u"Boot0", &kGuid, false},
      {u"boot", &kGuid, false}, {u"Boot", &kOtherGuid, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.found ? EFI_SUCCESS : EFI_NOT_FOUND, Lookup(c.name, c.guid))
        << std::string(c.name.begin(), c.name.end());
    if (!c.found) EXPECT_EQ(nullptr, cursor.Current);
  }
}

// The name is compared word by word, its end first: for every length from
// one character to eleven, a stored name that differs from the asked one in
// a single character, wherever it lies, is not a match; the same name is.
TEST_F(LookupTest, NameDifferingInAnyOneCharacter_IsNotFound) {
  for (size_t length = 1; length <= 11; ++length) {
    std::u16string asked;
    for (size_t i = 0; i < length; ++i) asked += static_cast<char16_t>(u'A' + i);
    for (size_t at = 0; at < length; ++at) {
      SetUp();
      std::u16string stored = asked;
      stored[at] = u'z';
      nv.Add(Record(stored, kGuid, "other"));
      EXPECT_EQ(EFI_NOT_FOUND, Lookup(asked)) << length << " characters, differing at " << at;
      nv.Add(Record(asked, kGuid, "same"));
      ASSERT_EQ(EFI_SUCCESS, Lookup(asked)) << length << " characters";
      EXPECT_EQ("same", Found());
    }
  }
}

TEST_F(LookupTest, RetiredOrIncompleteCopies_AreSkipped) {
  for (UINT8 dead : {UINT8{0xFF}, UINT8{0x7D}, UINT8{0x7C}, UINT8{0x3F}, UINT8{0x00}}) {
    SetUp();
    nv.Add(Record(u"Gone", kGuid, "dead").WithState(dead));
    nv.Add(Record(u"Behind", kGuid, "alive"));
    EXPECT_EQ(EFI_NOT_FOUND, Lookup(u"Gone")) << "state " << int(dead);
    EXPECT_EQ(EFI_SUCCESS, Lookup(u"Behind")) << "state " << int(dead);
  }
}

TEST_F(LookupTest, ZeroSevenEOnlyCopy_IsReturned) {
  nv.Add(Record(u"Var", kGuid, "interrupted").WithState(RECORD_IN_DELETION));
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Var"));
  EXPECT_EQ("interrupted", Found());
}

TEST_F(LookupTest, ZeroSevenEAndZeroSevenF_CompleteCopyWinsWhereverItLies) {
  enum Where { Nv, Vol };
  struct Place {
    Where where;
    UINT8 state;
  };
  struct Case {
    const char *what;
    Place first, second;
  };
  const Case cases[] = {
      {"7E then 7F in MainStore", {Nv, 0x7E}, {Nv, 0x7F}},
      {"7F then 7E in MainStore", {Nv, 0x7F}, {Nv, 0x7E}},
      {"7E in MainStore, 7F volatile", {Nv, 0x7E}, {Vol, 0x7F}},
      {"7F in MainStore, 7E volatile", {Nv, 0x7F}, {Vol, 0x7E}},
      {"7E then 7F volatile", {Vol, 0x7E}, {Vol, 0x7F}},
  };
  for (const Case &c : cases) {
    SetUp();
    for (const Place &p : {c.first, c.second}) {
      RecordSpec r = Record(u"Var", kGuid, p.state == 0x7F ? "complete" : "old").WithState(p.state);
      (p.where == Nv ? nv : vol).Add(r);
    }
    ASSERT_EQ(EFI_SUCCESS, Lookup(u"Var")) << c.what;
    EXPECT_EQ("complete", Found()) << c.what;
  }
}

TEST_F(LookupTest, TwoZeroSevenECopies_VolatileElseLaterWins) {
  nv.Add(Record(u"Var", kGuid, "nv first").WithState(0x7E));
  nv.Add(Record(u"Var", kGuid, "nv second").WithState(0x7E));
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Var"));
  EXPECT_EQ("nv second", Found());

  vol.Add(Record(u"Var", kGuid, "volatile").WithState(0x7E));
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Var"));
  EXPECT_EQ("volatile", Found());
  EXPECT_TRUE(cursor.InVolatile);
}

TEST_F(LookupTest, EmptyName_FirstCompleteRecordElseLastInDeletion) {
  // The GUID is not read for an empty name.
  nv.Add(Record(u"Old", kGuid, "nv 7E").WithState(0x7E));
  nv.Add(Record(u"Gone", kGuid, "deleted").WithState(0x7D));
  vol.Add(Record(u"Vol", kOtherGuid, "vol 7E").WithState(0x7E));
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"", nullptr));
  EXPECT_EQ("vol 7E", Found());

  vol.Add(Record(u"Live", kOtherGuid, "vol 7F"));
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"", nullptr));
  EXPECT_EQ("vol 7F", Found());

  nv.Add(Record(u"NvLive", kGuid, "nv 7F"));
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"", nullptr));
  EXPECT_EQ("nv 7F", Found());
}

TEST_F(LookupTest, EmptyName_EmptyStores_IsNotFound) {
  EXPECT_EQ(EFI_NOT_FOUND, Lookup(u"", nullptr));
  EXPECT_EQ(nullptr, cursor.Current);
}

TEST_F(LookupTest, AtRuntime_OnlyRuntimeAccessRecordsAreVisible) {
  const UINT32 bootOnly = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  nv.Add(Record(u"BootOnly", kGuid, "b").WithAttributes(bootOnly));
  nv.Add(Record(u"Both", kGuid, "hidden complete").WithAttributes(bootOnly));
  vol.Add(Record(u"Both", kGuid, "visible old").WithState(0x7E).WithAttributes(storetest::kVolatileAttributes));
  nv.Add(Record(u"Runtime", kGuid, "r"));

  EXPECT_EQ(EFI_SUCCESS, Lookup(u"BootOnly"));
  ExitBootServices();
  EXPECT_EQ(EFI_NOT_FOUND, Lookup(u"BootOnly"));
  EXPECT_EQ(EFI_SUCCESS, Lookup(u"Runtime"));
  // The complete copy is the current one; that it is hidden hides the
  // variable, and the older copy it superseded is never served in its place.
  EXPECT_EQ(EFI_NOT_FOUND, Lookup(u"Both"));
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"", nullptr));
  EXPECT_EQ("r", Found()) << "the first visible complete record";
}

TEST_F(LookupTest, Mirror_IsReadBeforeExitBootServicesOnly) {
  const size_t at = nv.Add(Record(u"Var", kGuid, "flash"));
  mir.Seek(at);
  mir.Add(Record(u"Var", kGuid, "mirror"));
  mir.Add(Record(u"OnlyInMirror", kGuid, "m"));

  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Var"));
  EXPECT_EQ("flash", Found()) << "no mirror yet";

  UseMirror();
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Var"));
  EXPECT_EQ("mirror", Found());
  EXPECT_EQ(MirrorAt(at), cursor.Current);
  EXPECT_EQ(MirrorEnd(), cursor.End);
  EXPECT_EQ(EFI_SUCCESS, Lookup(u"OnlyInMirror"));

  ExitBootServices();
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Var"));
  EXPECT_EQ("flash", Found());
  EXPECT_EQ(FlashAt(at), cursor.Current);
  EXPECT_EQ(EFI_NOT_FOUND, Lookup(u"OnlyInMirror"));
}

TEST_F(LookupTest, ForWriteThroughMirror_GivesFlashAddressesAndMirrorReadCopy) {
  const size_t at = AddToBoth(Record(u"Var", kGuid, "same"));
  UseMirror();
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Var", &kGuid, TRUE));
  EXPECT_EQ(FlashAt(at), cursor.Current);
  EXPECT_EQ(FlashEnd(), cursor.End);
  EXPECT_EQ(MirrorAt(at), cursor.ReadCopy);
  EXPECT_FALSE(cursor.InVolatile);

  // A read lookup is not translated.
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Var", &kGuid, FALSE));
  EXPECT_EQ(MirrorAt(at), cursor.Current);
  EXPECT_EQ(MirrorAt(at), cursor.ReadCopy);
}

TEST_F(LookupTest, ForWriteWithoutMirrorOrAtRuntime_AllAddressesAreFlash) {
  const size_t at = AddToBoth(Record(u"Var", kGuid, "same"));
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Var", &kGuid, TRUE));
  EXPECT_EQ(FlashAt(at), cursor.Current);
  EXPECT_EQ(FlashAt(at), cursor.ReadCopy);
  EXPECT_EQ(FlashEnd(), cursor.End);

  UseMirror();
  ExitBootServices();
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Var", &kGuid, TRUE));
  EXPECT_EQ(FlashAt(at), cursor.Current);
  EXPECT_EQ(FlashAt(at), cursor.ReadCopy);
  EXPECT_EQ(FlashEnd(), cursor.End);
}

TEST_F(LookupTest, ForWriteVolatileRecord_IsNotTranslated) {
  UseMirror();
  const size_t at = vol.Add(Record(u"Var", kGuid, "v").WithAttributes(storetest::kVolatileAttributes));
  ASSERT_EQ(EFI_SUCCESS, Lookup(u"Var", &kGuid, TRUE));
  EXPECT_EQ(VolatileAt(at), cursor.Current);
  EXPECT_EQ(VolatileAt(at), cursor.ReadCopy);
  EXPECT_EQ(VolatileAt(VOLATILE_STORE_SIZE), cursor.End);
}

// The walks are bounded by the store: what follows here would be found (and
// read past the store's end) by a walk that trusts the header's Size or
// examines a record that starts at the end.

TEST_F(LookupTest, MainStoreSizeBeyondArea_RecordsPastTheAreaAreNotSeen) {
  // The area is the first half of a larger image; the header claims the whole
  // image and a record chain runs across the area's end.
  std::vector<UINT8> image(0x2000);
  storetest::StoreBuilder b(image.data(), image.size());
  storetest::StoreHeaderSpec header;
  header.Size = 0x2000;
  b.Header(header);
  const size_t area = 0x1000;
  // One record up to exactly the area's end, then one just past it.
  b.PadTo(area - 100);
  b.Add(Record(u"Last", kGuid, std::string(100 - 32 - 10, 'l')));
  ASSERT_EQ(area, b.Offset());
  b.Add(Record(u"Outside", kGuid, "beyond"));
  state->NvBase = AsAddress(image.data());
  state->NvAreaLength = area;

  EXPECT_EQ(EFI_SUCCESS, Lookup(u"Last")) << "a record ending exactly at the end counts";
  EXPECT_EQ(EFI_NOT_FOUND, Lookup(u"Outside"));
}

TEST_F(LookupTest, RecordStartingExactlyAtStoreEnd_IsNotExamined) {
  vol.Add(Record(u"First", kGuid, "in").WithState(0x7D));
  const size_t end = vol.Offset();
  vol.Add(Record(u"AtEnd", kGuid, "at the end"));
  vol.SetSize(static_cast<UINT32>(end));
  EXPECT_EQ(EFI_NOT_FOUND, Lookup(u"AtEnd"));
}

TEST_F(LookupTest, RecordStraddlingStoreEnd_IsNotCounted) {
  // The last record claims more data than the area holds; the flash buffer
  // ends with the area, so reading it would leave the buffer.
  nv.PadTo(kAreaLength - 100);
  nv.Add(Record(u"Tail", kGuid, std::string(100 - 32 - 10, 't')).WithDataSize(1000));
  EXPECT_EQ(EFI_NOT_FOUND, Lookup(u"Tail"));
}

TEST_F(LookupTest, VolatileSizeReachingIntoScratch_ScratchIsNotWalked) {
  // Fill the volatile store to its last byte with deleted records, then plant
  // a live record in the ScratchRecord right behind it and let the header
  // claim the whole buffer.
  vol.PadTo(VOLATILE_STORE_SIZE);
  vol.Add(Record(u"Scratch", kGuid, "composed, not stored"));
  vol.SetSize(VOLATILE_BUFFER_SIZE);
  EXPECT_EQ(EFI_NOT_FOUND, Lookup(u"Scratch"));
}

TEST_F(LookupTest, NameComparison_StopsAtTheStoreEnd) {
  // The last record of the area holds the name bytes "AB" without a terminator;
  // past the area's end the image happens to continue with "CD" and a 0, so a
  // comparison that runs on beyond the store would match "ABCD".
  std::vector<UINT8> image(0x200);
  storetest::StoreBuilder b(image.data(), image.size());
  b.Header();
  const size_t area = 0x100;
  b.PadTo(area - 36);
  b.Add(Record(u"", kGuid).WithRawName({'A', 0, 'B', 0}));
  ASSERT_EQ(area, b.Offset());
  b.Put({'C', 0, 'D', 0, 0, 0});
  state->NvBase = AsAddress(image.data());
  state->NvAreaLength = area;

  EXPECT_EQ(EFI_NOT_FOUND, Lookup(u"ABCD"));
}

TEST_F(LookupTest, AreaTooShortForAHeader_HasNoRecords) {
  // Four bytes: not even the header's Size field may be read.
  std::vector<UINT8> tiny(4, 0xFF);
  state->NvBase = AsAddress(tiny.data());
  state->NvAreaLength = tiny.size();
  vol.Add(Record(u"Var", kGuid, "v"));
  EXPECT_EQ(EFI_SUCCESS, Lookup(u"Var"));
  EXPECT_TRUE(cursor.InVolatile);
}
