// The store rules the driver and the varstore tool share: the walk and its
// read bound, the current-copy rule, the name comparison, the header writer
// and the reset trigger. Stores are built by the independent encoder of
// tests/support and read back through the driver's rules.
#include <gtest/gtest.h>

#include <vector>

#include "driver/startup/boot_checks.h"
#include "driver/store/record_walk.h"
#include "driver/store/store_format.h"
#include "tests/support/store_builder.h"

using storetest::Record;
using storetest::StoreBuilder;
using storetest::StoreHeaderSpec;
using storetest::TestGuid;

namespace {

// A store in memory together with the builder that fills it. The builder is given a raw pointer
// into bytes, so bytes must be declared first and must not be resized afterwards. Spans and record
// pointers refer to the same memory and are valid as long as the Store is.
struct Store {
  std::vector<UINT8> bytes;
  StoreBuilder builder;
  explicit Store(size_t Length = 4096, StoreHeaderSpec Header = {}) : bytes(Length), builder(bytes.data(), Length) {
    builder.Header(Header);
  }
  // Limit stands for the room the store may occupy. The span ends at the header's Size or at
  // Limit, whichever is smaller, so a test can cut a store short without rebuilding it.
  StoreSpan Span(UINT64 Limit) const { return SpanOfStore(bytes.data(), Limit); }
  StoreSpan Span() const { return Span(bytes.size()); }
  const UINT8 *At(size_t Offset) const { return bytes.data() + Offset; }
};

// Encodes the name as bytes and passes its length in bytes, not characters. RuntimeOnly is off by
// default, so boot-only records are found unless a test asks for the runtime view.
CurrentCopy Find(const StoreSpan *Stores, UINTN Count, const std::u16string &Name, const EFI_GUID &Guid,
                 BOOLEAN RuntimeOnly = FALSE) {
  const std::vector<UINT8> name = storetest::NameBytes(Name);
  return FindCurrentCopy(Stores, Count, name.data(), name.size(), &Guid, RuntimeOnly);
}

}  // namespace

TEST(StoreRules, ReadBound_IsTheHeaderSizeButNeverPastTheLimit) {
  struct Case {
    const char *What;
    UINT32 Size;
    UINT64 Limit;
    UINT64 Expected;
  };
  // The buffer is 0x1000 bytes in every row, so a Size of 0x2000 claims more than exists and the
  // limit has to win. The limit of 15 is one byte short of a header, so Size is not consulted and
  // the span is empty.
  const Case cases[] = {
      {"Size inside the limit", 0x800, 0x1000, 0x800},
      {"Size past the limit", 0x2000, 0x1000, 0x1000},
      {"erased Size", 0xFFFFFFFFu, 0x1000, 0x1000},
      {"limit that cannot hold a header", 0x800, 15, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.What);
    StoreHeaderSpec header;
    header.Size = c.Size;
    Store store(4096, header);
    const StoreSpan span = store.Span(c.Limit);
    EXPECT_EQ(c.Expected, static_cast<UINT64>(span.End - span.Base));
    // Applies to the row with the empty span: without room for a header there is no first record
    // either.
    if (c.Expected < STORE_HEADER_SIZE) EXPECT_EQ(nullptr, FirstRecord(span));
  }
}

TEST(StoreRules, Walk_EndsAtTheFirstPositionWithoutAWholeValidRecord) {
  // The first record follows the 16-byte header. It is 32 + 4 + 1 = 37 bytes long and so ends at
  // 53; the second takes 32 + 4 + 2 = 38 bytes and ends at 91. The second is deleted, yet the walk
  // steps over it like any other.
  Store store;
  const size_t a = store.builder.Add(Record(u"A", TestGuid(1), "a"));
  const size_t b = store.builder.Add(Record(u"B", TestGuid(1), "bb").WithState(0x7D));
  const size_t end = store.builder.Offset();
  const StoreSpan span = store.Span();
  EXPECT_EQ(store.At(a), FirstRecord(span));
  EXPECT_EQ(store.At(b), NextRecordIn(span, store.At(a)));
  // Stepping from the last record gives the position behind it, though no record starts there.
  // Null comes one step later, when that position itself is to be stepped over, and WalkEnd
  // reports the position and not null.
  EXPECT_EQ(store.At(end), NextRecordIn(span, store.At(b)));
  EXPECT_EQ(nullptr, NextRecordIn(span, store.At(end)));
  EXPECT_EQ(store.At(end), WalkEnd(span, FirstRecord(span)));

  // A record that would run past the span's end ends the walk where it starts.
  const StoreSpan cut = store.Span(end - 1);
  EXPECT_EQ(store.At(b), WalkEnd(cut, FirstRecord(cut)));
}

TEST(StoreRules, CurrentCopy_LiveCopyFirstElseTheLastCopyInDeletion) {
  const EFI_GUID g = TestGuid(7);
  {
    SCOPED_TRACE("two copies in deletion: the later one wins");
    Store store;
    store.builder.Add(Record(u"A", g, "old").WithState(0x7E));
    const size_t later = store.builder.Add(Record(u"A", g, "new").WithState(0x7E));
    const StoreSpan span = store.Span();
    const CurrentCopy found = Find(&span, 1, u"A", g);
    EXPECT_EQ(store.At(later), found.Record);
    EXPECT_TRUE(IsCurrentCopyIn(&span, 1, store.At(later), FALSE));
    // Offset 16 is the first record, right behind the store header. Its state is the same as the
    // later copy's, so position alone makes it not current.
    EXPECT_FALSE(IsCurrentCopyIn(&span, 1, store.At(16), FALSE));
  }
  {
    SCOPED_TRACE("a live copy wins over any copy in deletion, wherever it lies");
    Store store;
    const size_t live = store.builder.Add(Record(u"A", g, "live"));
    store.builder.Add(Record(u"A", g, "going").WithState(0x7E));
    const StoreSpan span = store.Span();
    // The copy in deletion lies later, so a rule that simply took the last match would return the
    // wrong one.
    EXPECT_EQ(store.At(live), Find(&span, 1, u"A", g).Record);
  }
  {
    SCOPED_TRACE("retired copies and other GUIDs or names are no copies");
    Store store;
    // Each of the three records misses by one thing: the state, the GUID, or a name that merely
    // begins with the one asked for.
    store.builder.Add(Record(u"A", g, "gone").WithState(0x7D));
    store.builder.Add(Record(u"A", TestGuid(8), "other"));
    store.builder.Add(Record(u"AB", g, "longer"));
    const StoreSpan span = store.Span();
    EXPECT_EQ(nullptr, Find(&span, 1, u"A", g).Record);
  }
  {
    SCOPED_TRACE("the first store's live copy ends the search; its copy in deletion does not");
    Store main;
    Store vol;
    main.builder.Add(Record(u"A", g, "main").WithState(0x7E));
    const size_t inVolatile = vol.builder.Add(Record(u"A", g, "vol").WithState(0x7E));
    // The order of the array is part of the rule: stores are searched from index 0, and
    // found.Store is the index of the one that held the copy. Neither store has a live copy here,
    // so the later copy in deletion wins across stores just as it does within one.
    const StoreSpan both[2] = {main.Span(), vol.Span()};
    const CurrentCopy found = Find(both, 2, u"A", g);
    EXPECT_EQ(vol.At(inVolatile), found.Record);
    EXPECT_EQ(1u, found.Store);
  }
}

TEST(StoreRules, CurrentCopy_AtRuntimeAHiddenCurrentCopyHidesTheVariable) {
  const EFI_GUID g = TestGuid(2);
  Store store;
  // The current copy is chosen first and its attributes are checked afterwards. The live copy is
  // boot-only, so the runtime lookup finds nothing; filtering during the search would instead
  // return this older copy with outdated data.
  store.builder.Add(Record(u"A", g, "runtime").WithState(0x7E));
  store.builder.Add(
      Record(u"A", g, "boot only").WithAttributes(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));
  const StoreSpan span = store.Span();
  EXPECT_NE(nullptr, Find(&span, 1, u"A", g, FALSE).Record);
  EXPECT_EQ(nullptr, Find(&span, 1, u"A", g, TRUE).Record);
}

TEST(StoreRules, Names_OneComparisonForCallersNamesAndRecords) {
  const EFI_GUID g = TestGuid(3);
  Store store;
  const size_t plain = store.builder.Add(Record(u"Boot", g));
  // "Boot" without a terminator: NameSize 8.
  const size_t unterminated = store.builder.Add(Record(u"Boot", g).WithRawName({'B', 0, 'o', 0, 'o', 0, 't', 0}));
  const size_t longer = store.builder.Add(Record(u"Boot0", g));
  const std::vector<UINT8> boot = storetest::NameBytes(u"Boot");
  const UINT8 *end = store.At(store.builder.Offset());

  EXPECT_TRUE(RecordNameEquals(store.At(plain), end, boot.data(), boot.size()));
  EXPECT_FALSE(RecordNameEquals(store.At(longer), end, boot.data(), boot.size()));
  // A name that would reach past the end does not match, and is not read there.
  EXPECT_FALSE(RecordNameEquals(store.At(plain), store.At(plain) + 32 + 4, boot.data(), boot.size()));

  EXPECT_EQ(10u, TerminatedNameSize(store.At(plain)));
  EXPECT_EQ(0u, TerminatedNameSize(store.At(unterminated)));
  EXPECT_EQ(4u, RecordNameCharacters(store.At(unterminated)));
  // A name ends at its 0; a name field without one names nothing: that record
  // is no copy of "Boot", nor of itself.
  EXPECT_TRUE(IsSameVariable(store.At(plain), store.At(plain)));
  EXPECT_FALSE(IsSameVariable(store.At(plain), store.At(unterminated)));
  EXPECT_FALSE(IsSameVariable(store.At(unterminated), store.At(unterminated)));
  EXPECT_FALSE(IsSameVariable(store.At(plain), store.At(longer)));
}

// A lookup's comparison: the caller's name, its 0 included, inside the
// record's name field. A 0-less "A" whose data begins with a 0 character
// spells "A" and its 0 in its bytes, but is not named "A".
TEST(StoreRules, Names_TheCallersZeroMustLieInsideTheNameField) {
  const EFI_GUID g = TestGuid(3);
  Store store;
  const size_t zeroLess = store.builder.Add(Record(u"A", g).WithRawName({'A', 0}).WithData(std::vector<UINT8>{0, 0}));
  const size_t plain = store.builder.Add(Record(u"A", g));
  const size_t padded = store.builder.Add(Record(u"A", g).WithRawName({'A', 0, 0, 0, 'B', 0}));
  const std::vector<UINT8> a = storetest::NameBytes(u"A");
  const UINT8 *end = store.At(store.builder.Offset());
  EXPECT_TRUE(RecordNameEquals(store.At(zeroLess), end, a.data(), a.size()));
  EXPECT_FALSE(RecordHasName(store.At(zeroLess), end, a.data(), a.size()));
  EXPECT_TRUE(RecordHasName(store.At(plain), end, a.data(), a.size()));
  EXPECT_TRUE(RecordHasName(store.At(padded), end, a.data(), a.size()));
  const StoreSpan span = store.Span();
  EXPECT_EQ(store.At(plain), Find(&span, 1, u"A", g).Record);
  EXPECT_FALSE(IsCurrentCopyIn(&span, 1, store.At(zeroLess), FALSE));
  EXPECT_TRUE(IsCurrentCopyIn(&span, 1, store.At(plain), FALSE));
  EXPECT_FALSE(IsCurrentCopyIn(&span, 1, store.At(padded), FALSE));
}

TEST(StoreRules, HeaderWriter_WritesEveryFieldOfAFreshHeader) {
  // Filled with 0xAA so that a byte the writer leaves alone differs from the encoder's header and
  // fails the comparison below.
  std::vector<UINT8> header(16, 0xAA);
  BuildStoreHeader(header.data(), 0x12345, 0xFF);
  StoreHeaderSpec spec;
  spec.Size = 0x12345;
  spec.Flags = 0xFF;
  EXPECT_EQ(storetest::EncodeStoreHeader(spec, 0), header);
  // The flags were written as 0xFF, and the header still counts as healthy because flags play no
  // part in the classification.
  EXPECT_EQ(HeaderHealthy, ClassifyStoreHeader(header.data()));
}

TEST(StoreRules, ResetTrigger_GuidAndTheNamePrefixWhateverTheState) {
  Store store;
  // State 0x7C marks a retired copy that a lookup would skip; the trigger check ignores the state
  // and accepts it.
  const size_t deleted = store.builder.Add(Record(u"ResetNVRam", RESET_TRIGGER_GUID).WithState(0x7C));
  std::vector<UINT8> longerName = storetest::NameBytes(u"ResetNVRam");
  // Adds two bytes to the encoded name. The check compares the first 22 bytes, ten characters and
  // a terminator, so whatever follows them does not matter.
  longerName.insert(longerName.end(), {'X', 0});
  const size_t longer = store.builder.Add(Record(u"ResetNVRam", RESET_TRIGGER_GUID).WithRawName(longerName));
  const size_t otherGuid = store.builder.Add(Record(u"ResetNVRam", TestGuid(1)));
  // Differs from the trigger name in the case of its last letter, which shows that the comparison
  // is exact and runs to the end of the name.
  const size_t otherName = store.builder.Add(Record(u"ResetNVRaM", RESET_TRIGGER_GUID));
  const UINT8 *end = store.At(store.builder.Offset());
  EXPECT_TRUE(IsResetTrigger(store.At(deleted), end));
  EXPECT_TRUE(IsResetTrigger(store.At(longer), end));
  EXPECT_FALSE(IsResetTrigger(store.At(otherGuid), end));
  EXPECT_FALSE(IsResetTrigger(store.At(otherName), end));
  // The 22 name bytes must lie before the end.
  EXPECT_FALSE(IsResetTrigger(store.At(deleted), store.At(deleted) + 32 + 21));
}
