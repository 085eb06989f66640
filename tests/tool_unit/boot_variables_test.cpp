// The decoder of the boot manager's variables on values anyone may have
// written: each malformed load option decodes as far as it is sound and
// names the byte it stopped at; no truncation or flipped bit of a good one
// reads outside the value or leaves its text unbounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/formats/boot_variables.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

using Bytes = std::vector<UINT8>;

// Emits the low byte first, so Little(0x40, 2) gives 40 00. The shift works on a 64-bit value, so
// `bytes` must not go above 8; bits of `value` beyond the requested width are dropped.
Bytes Little(uint64_t value, int bytes) {
  Bytes out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<UINT8>(value >> (8 * i)));
  return out;
}
// Each part may be written as a bare brace list, which lets the cases below splice raw bytes such
// as {0, 0} between built pieces.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// A node whose Length is that of its bytes, or `length` when given.
Bytes Node(UINT8 type, UINT8 subType, const Bytes& data, int length = -1) {
  // The 4 added to the data size is the node's own header: type, subtype and a two-byte length. An
  // explicit `length` changes only what the header claims, never the bytes emitted, so Node(1, 1,
  // {}, 2) is the four bytes 01 01 02 00. The default is -1 rather than 0 because a claimed length
  // of 0 is itself one of the malformed cases.
  return Cat({{type, subType}, Little(length >= 0 ? static_cast<uint64_t>(length) : data.size() + 4, 2), data});
}
Bytes End() { return Node(0x7f, 0xff, {}); }
// Widens each char with a zero high byte, so it suits ASCII only. It adds no terminator: callers
// append {0, 0} themselves, which lets a case leave it out or cut it in half.
Bytes Utf16(const std::string& text) {
  Bytes out;
  for (char c : text) out.insert(out.end(), {static_cast<UINT8>(c), 0});
  return out;
}
Bytes FilePath(const std::string& path) { return Node(4, 4, Cat({Utf16(path), {0, 0}})); }
// Attributes, FilePathListLength (that of `paths` unless given), the
// description with its 0, the paths, the optional data.
Bytes Option(const std::string& description, const Bytes& paths, const Bytes& optional = {}, int listLength = -1) {
  // The attributes are fixed at 1, which is why the expected texts carry the '*' of an active
  // entry. With description "X" the paths begin at byte 10: 4 bytes of attributes, 2 of list
  // length, 2 for the character and 2 for its terminator. The optional data is not counted in the
  // list length.
  return Cat({Little(1, 4),
              Little(listLength >= 0 ? static_cast<uint64_t>(listLength) : paths.size(), 2),
              Utf16(description),
              {0, 0},
              paths,
              optional});
}

const EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE_GUID;

// An unrecognised name fails the test without stopping it; the empty decoding handed back then
// keeps the caller from dereferencing an empty optional.
BootDecoding Decode(const std::u16string& name, const Bytes& value) {
  std::optional<BootDecoding> decoded = DecodeBootVariable(name, kGlobal, value);
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or(BootDecoding{});
}

TEST(BootVariables, OnlyTheBootManagersNamesOfTheGlobalGuid_AreDecoded) {
  struct Case {
    std::u16string Name;
    bool Known;
  } cases[] = {
      {u"Boot0001", true},      {u"Driver00FF", true}, {u"SysPrep1234", true}, {u"BootOrder", true},
      {u"DriverOrder", true},   {u"BootNext", true},   {u"BootCurrent", true}, {u"Timeout", true},
      {u"Boot00ff", false},     {u"Boot001", false},   {u"Boot00012", false},  {u"BootX001", false},
      {u"PlatformLang", false}, {u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Name));
    EXPECT_EQ(c.Known, IsBootVariable(c.Name, kGlobal));
    // Two bytes are too short for a load option's 6-byte header, yet a known name must still give
    // a decoding. No result means that the name is not recognised, not that the value is
    // malformed.
    EXPECT_EQ(c.Known, DecodeBootVariable(c.Name, kGlobal, {1, 0}).has_value());
  }
  const EFI_GUID other = {0x01234567, 0x89ab, 0xcdef, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_FALSE(IsBootVariable(u"Boot0001", other));
}

TEST(BootVariables, MalformedLoadOptions_DecodeAsFarAsSound_AndSayWhereTheyStop) {
  // The offsets expected below follow from this size: a second node begins at byte 20, and
  // whatever follows an end node placed there begins at byte 24. A list length that is too large
  // is reported at byte 4, where the field itself lies; with this node and an end node, 10 + 4 =
  // 0xE bytes really follow the description.
  const Bytes file = FilePath("\\a");  // 10 bytes; the paths begin at byte 10
  struct Case {
    const char* What;
    Bytes Value;
    const char* Text;     // the first line
    size_t StopOffset;    // SIZE_MAX: no stop
    const char* WhyPart;  // in the reason
  } cases[] = {
      {"empty", {}, "Boot0001", 0, "6 bytes"},
      {"short header", {1, 0, 0, 0, 4}, "Boot0001", 0, "this value has 5"},
      {"description without its 0", Cat({Little(1, 4), Little(4, 2), Utf16("Abc")}), "Boot0001* Abc", 6,
       "no terminating 0"},
      {"description ending in half a character", Cat({Little(1, 4), Little(4, 2), Utf16("Ab"), {0}}), "Boot0001* Ab", 6,
       "no terminating 0"},
      {"FilePathListLength past the end", Option("X", Cat({file, End()}), {}, 0x40), "Boot0001* X\tFile(\\a)", 4,
       "only 0xE follow"},
      {"empty path list", Option("X", {}), "Boot0001* X\t", 10, "empty"},
      {"node length below 4", Option("X", Cat({file, Node(1, 1, {}, 2)})), "Boot0001* X\tFile(\\a)", 20,
       "less than its own 4-byte header"},
      {"node length 0", Option("X", Node(4, 4, {0, 0, 0, 0}, 0)), "Boot0001* X\t", 10, "as 0,"},
      {"node past the list", Option("X", Cat({file, Node(4, 4, {0, 0}, 0x30)})), "Boot0001* X\tFile(\\a)", 20,
       "past the end of the device path list at byte 0x1A"},
      {"node past the list into the optional data", Option("X", Node(4, 4, {0x41, 0}, 0x0a), {0, 0, 0, 0}, 6),
       "Boot0001* X\t", 10, "past the end"},
      {"too few bytes for a header", Option("X", Cat({file, End(), {0x7f, 0xff}})), "Boot0001* X\tFile(\\a)", 24,
       "2 byte(s) left"},
      {"no end node", Option("X", file), "Boot0001* X\tFile(\\a)", 20, "without the node that ends a path"},
      {"ends on an instance end", Option("X", Cat({file, Node(0x7f, 1, {})})), "Boot0001* X\tFile(\\a)", 24,
       "without the node that ends a path"},
      {"sound, with optional data", Option("X", Cat({file, End()}), {9, 8}), "Boot0001* X\tFile(\\a)", SIZE_MAX, ""},
      {"a known node too short for its kind", Option("X", Cat({Node(1, 1, {2}), End()})),
       "Boot0001* X\tHardwarePath(1,02)", SIZE_MAX, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const BootDecoding decoded = Decode(u"Boot0001", c.Value);
    // Only the first line is compared here, because the stop message stands on a later line of the
    // text.
    EXPECT_EQ(c.Text, decoded.Text.substr(0, decoded.Text.find('\n')));
    if (c.StopOffset == SIZE_MAX) {
      EXPECT_FALSE(decoded.Fields.contains("stopped")) << decoded.Text;
      continue;
    }
    // Fatal, because the reads below need the entry to exist; a failure here also ends the
    // remaining cases.
    ASSERT_TRUE(decoded.Fields.contains("stopped")) << decoded.Text;
    EXPECT_EQ(c.StopOffset, decoded.Fields["stopped"]["offset"].get<size_t>());
    const std::string why = decoded.Fields["stopped"]["why"].get<std::string>();
    EXPECT_NE(std::string::npos, why.find(c.WhyPart)) << why;
    // The text must give the same offset as the JSON field, in hex.
    EXPECT_NE(std::string::npos, decoded.Text.find("stops at byte " + HexNumber(c.StopOffset) + ": ")) << decoded.Text;
  }
}

// The stop is where whole data ends: three bytes of BootOrder give one entry and stop at byte 2,
// and a one-byte BootNext stops at 1, its end. An empty BootOrder is a valid empty list, whereas
// an empty Timeout stops at 0.
TEST(BootVariables, OrdersNumbersAndTimeout_OfTheWrongSize_SayWhereTheyStop) {
  struct Case {
    std::u16string Name;
    Bytes Value;
    const char* Text;
    size_t StopOffset;  // SIZE_MAX: none
  } cases[] = {
      {u"BootOrder", {1, 0, 0x0a, 0}, "BootOrder: 0001,000A", SIZE_MAX},
      {u"BootOrder", {1, 0, 2}, "BootOrder: 0001", 2},
      {u"BootOrder", {}, "BootOrder: ", SIZE_MAX},
      {u"BootNext", {0xff, 0xff}, "BootNext: FFFF", SIZE_MAX},
      {u"BootNext", {3}, "BootNext: ", 1},
      {u"BootCurrent", {3, 0, 0}, "BootCurrent: 0003", 2},
      {u"Timeout", {5, 0}, "Timeout: 5 seconds", SIZE_MAX},
      {u"Timeout", {}, "Timeout: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Name) + " " + HexString(c.Value));
    const BootDecoding decoded = Decode(c.Name, c.Value);
    EXPECT_EQ(c.Text, decoded.Text.substr(0, decoded.Text.find('\n')));
    EXPECT_EQ(c.StopOffset != SIZE_MAX, decoded.Fields.contains("stopped"));
    // The expectation above does not end the test on failure, so the field's presence is tested
    // again before it is read.
    if (c.StopOffset != SIZE_MAX && decoded.Fields.contains("stopped")) {
      EXPECT_EQ(c.StopOffset, decoded.Fields["stopped"]["offset"].get<size_t>());
    }
  }
}

TEST(BootVariables, LoadOptionAttributes_NameEveryBit) {
  // 0x10b is 0x100 + 8 + 2 + 1, one name for each part. The next value shows that an unnamed
  // category and an unnamed bit are printed as numbers rather than dropped.
  EXPECT_EQ("active, force-reconnect, hidden, category app", LoadOptionAttributeNames(0x10b));
  EXPECT_EQ("category 0x200, 0x80000000", LoadOptionAttributeNames(0x80000200));
  EXPECT_EQ("", LoadOptionAttributeNames(0));
  // Built by hand because Option always writes attributes of 1. The description is empty and the
  // list holds just the 4-byte end node.
  const BootDecoding decoded = Decode(u"Boot0001", Cat({Little(0x109, 4), Little(4, 2), {0, 0}, End()}));
  EXPECT_NE(std::string::npos, decoded.Text.find("attributes: 0x00000109 (active, hidden, category app)"))
      << decoded.Text;
}

// Every prefix of a sound option, and the option with each single bit
// flipped: the decoder reads only the bytes given (the sanitized build
// checks every access), every offset it reports lies within the value, and a
// prefix that cuts the header, the description or the paths is reported as
// stopped.
TEST(BootVariables, EveryTruncationAndBitFlip_DecodesWithinTheValue) {
  // Mixes many node kinds so that cuts and flips land in different node decoders. The instance end
  // (0x7f, 1) stands mid-list with another node after it: it separates paths and must not end the
  // walk.
  const Bytes paths =
      Cat({Node(2, 1, Cat({Little(0x0a0341d0, 4), Little(0, 4)})), Node(1, 1, {2, 0x1f}),
           Node(4, 1, Cat({Little(1, 4), Little(0x800, 8), Little(0x1000, 8), Bytes(16, 0x11), {2, 2}})),
           FilePath("\\EFI\\x.efi"), Node(3, 11, Cat({Bytes(32, 0x22), {1}})), Node(3, 12, Bytes(23, 1)),
           Node(3, 13, Bytes(56, 2)), Node(3, 24, {'h', 0x01}), Node(0x7f, 1, {}), Node(3, 10, Bytes(17, 3)), End()});
  const Bytes sound = Option("Entry", paths, {1, 2, 3});
  // The 3 bytes of optional data come last, so this is the first length at which the whole path
  // list is present.
  const size_t pathsEnd = sound.size() - 3;
  ASSERT_FALSE(Decode(u"Boot0001", sound).Fields.contains("stopped"));
  auto check = [&](const Bytes& value, const std::string& what) {
    const LoadOption option = DecodeLoadOption(value);
    // Equality is allowed, since a stop may lie just past the last byte, as when an empty value
    // stops at offset 0.
    if (option.Stop) EXPECT_LE(option.Stop->Offset, value.size()) << what;
    for (const DevicePathNode& node : option.Path.Nodes) {
      EXPECT_LE(node.Offset + node.Length, value.size()) << what;
      // A node shorter than its header must never be recorded; with length 0 a walk would not
      // advance.
      EXPECT_GE(node.Length, 4u) << what;
    }
    EXPECT_LE(option.OptionalDataOffset + option.OptionalData.size(), value.size()) << what;
    // Text from bytes: every character comes from a byte of the value, so
    // the text stays within a bound of the value's size.
    const BootDecoding decoded = Decode(u"Boot0001", value);
    // The 200 covers fixed wording, so even an empty value has room for its labels and stop
    // message.
    EXPECT_LT(decoded.Text.size(), 200 + 12 * value.size()) << what;
    return option;
  };
  for (size_t length = 0; length < sound.size(); ++length) {
    const Bytes prefix(sound.begin(), sound.begin() + static_cast<long>(length));
    const LoadOption option = check(prefix, "prefix of " + std::to_string(length));
    // Longer prefixes lose only optional data, which has no length field of its own, so no stop is
    // demanded of them.
    if (length < pathsEnd) EXPECT_TRUE(option.Stop.has_value()) << "prefix of " << length;
  }
  for (size_t bit = 0; bit < sound.size() * 8; ++bit) {
    Bytes flipped = sound;
    // Starts from a fresh copy each time, so exactly one bit differs: bit 13 is byte 1, mask 0x20.
    flipped[bit / 8] = static_cast<UINT8>(flipped[bit / 8] ^ (1u << (bit % 8)));
    // No stop is expected here, because a flip in, say, a description character can leave the
    // option sound; only the bounds are checked.
    check(flipped, "bit " + std::to_string(bit));
  }
}

}  // namespace
}  // namespace tool
