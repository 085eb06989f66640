// Secure Boot through the tool, as a process on an image file: the manual's
// story of a platform owner's keys run as written, signed payloads passed by
// set, what list, get, dump and info show of them, check's word on plain key
// records and damaged authenticated ones, and import of a machine's keys.
// Payloads are made at test time with openssl and efitools; skipped where
// the machine has neither.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "secure_boot_keys.h"
#include "tests/support/store_builder.h"
#include "tool_fixture.h"
#include "tools/cli/manual.h"

namespace tooltest {
namespace {

// Options of the platform and not of one command, which is why they go in front of the command's
// name.
const std::vector<std::string> kEnforced = {"--secure-boot", "enforced"};
// Lower case, as efivarfs spells the GUID in its file names; MakeTree appends it to the variable
// names.
const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// Takes the arguments by value and puts the platform options in front: {"list"} becomes
// {"--secure-boot", "enforced", "list"}. A test that wants the default platform passes its
// arguments to Run directly.
std::vector<std::string> Enforced(std::vector<std::string> args) {
  args.insert(args.begin(), kEnforced.begin(), kEnforced.end());
  return args;
}

// Adds key making and enrolment to the tool fixture. Keys and payloads are written to the test's
// own folder, so a bare file name such as "PK.auth" serves both the signing programs and the
// tool's --file option.
class SecureBootToolTest : public ToolTest {
 protected:
  void SetUp() override {
    // The check comes before the base SetUp, so a machine without the programs prepares nothing.
    // GoogleTest does not run the test body after a skip, but it still calls TearDown.
    if (!HaveSecureBootTools()) GTEST_SKIP() << "no openssl or efitools on this machine";
    ToolTest::SetUp();
  }
  // The returned object holds just the folder's path, and the keys themselves are files in it. A
  // fresh object per call therefore finds what an earlier one made.
  SecureBootKeys Keys() const { return SecureBootKeys(Dir()); }
  // PK, KEK and db enrolled from efitools payloads (db signed by the KEK).
  void Enroll() {
    // The ASSERTs here end this helper and not the test that called it, so callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE. DB2 is made here but not enrolled; the Info test appends it
    // later.
    ASSERT_TRUE(Keys().Make({"PK", "KEK", "DB", "DB2", "Other"}));
    // PK signs itself, PK signs KEK, and KEK signs db. The times are one minute apart, so a test
    // can tell from a TimeStamp which record it is looking at.
    ASSERT_TRUE(Keys().Sign("PK", "PK.esl", "PK", "2027-01-04 10:00:00", "PK.auth"));
    ASSERT_TRUE(Keys().Sign("KEK", "KEK.esl", "PK", "2027-01-04 10:01:00", "KEK.auth"));
    ASSERT_TRUE(Keys().Sign("db", "DB.esl", "KEK", "2027-01-04 10:02:00", "db.auth"));
    // PK goes first: once it is enrolled the platform is in User Mode, and the payloads for KEK
    // and db must then prove themselves against the keys before them.
    for (const auto& [name, file] : {std::pair<std::string, std::string>{"PK", "PK.auth"}, {"KEK", "KEK.auth"}}) {
      const ToolRun run = Run(Enforced({"set", name, "--attrs", "nv,bs,rt,at", "--file", file}));
      ASSERT_EQ(0, run.ExitCode) << run.Err;
    }
    // db belongs to the image-security GUID and not to the global one, so it needs the -g option
    // and its own call.
    const ToolRun db =
        Run(Enforced({"set", "db", "-g", "image-security", "--attrs", "nv,bs,rt,at", "--file", "db.auth"}));
    ASSERT_EQ(0, db.ExitCode) << db.Err;
  }
  // Returns the "secure_boot" object of info. An empty list asks about the tool's default
  // platform. When the tool prints nothing, an empty Json comes back, so the caller's checks fail
  // instead of reading past the end of the vector.
  Json Info(const std::vector<std::string>& platform = kEnforced) {
    std::vector<std::string> args = platform;
    args.insert(args.end(), {"--json", "info"});
    const ToolRun run = Run(args);
    EXPECT_EQ(0, run.ExitCode) << run.Err;
    const std::vector<Json> lines = run.Lines();
    return lines.empty() ? Json() : lines[0]["secure_boot"];
  }
};

// ---- The manual's story, run as the manual writes it.

struct StoryStep {
  // One command as the shell gets it; it can span several lines, joined by newlines.
  std::string Command;
  std::vector<std::string> Expected;  // lines it prints, "..." standing for anything
};

// Reads the steps by indentation. Two spaces and "$ " begin a step, six spaces continue its
// command, two spaces are a line of its output, and any other line closes the step. So "  $
// varstore init" followed by "  done" would give the command "varstore init" expecting "done".
std::vector<StoryStep> StorySteps(const std::string& markup) {
  std::vector<StoryStep> steps;
  // False until a "$" line is seen and after each line that closes a step, so indented prose
  // elsewhere in the section is not taken for output.
  bool open = false;
  size_t at = 0;
  // The <= lets a last line without a newline through, after which `at` is size + 1 and the loop
  // ends. Markup that does end in a newline yields one more empty line, which closes the step and
  // adds nothing.
  while (at <= markup.size()) {
    size_t end = markup.find('\n', at);
    if (end == std::string::npos) end = markup.size();
    const std::string line = markup.substr(at, end - at);
    at = end + 1;
    if (line.rfind("  $ ", 0) == 0) {
      steps.push_back({line.substr(4), {}});
      open = true;
    } else if (open && line.rfind("      ", 0) == 0) {
      // Must be tested before the two-space case, since a line with six leading spaces also begins
      // with two. The line keeps its indentation.
      steps.back().Command += "\n" + line;
    } else if (open && line.rfind("  ", 0) == 0) {
      steps.back().Expected.push_back(line.substr(2));
    } else {
      open = false;
    }
  }
  return steps;
}

// Whether `line` holds the pieces of `expected` between its "..." in order.
bool Matches(const std::string& line, const std::string& expected) {
  // `from` moves along the line and `piece` along the pattern. Each piece is searched behind the
  // previous match, so "a...c" matches "xabcx" but "c...a" does not. Neither end is anchored: text
  // before the first piece or after the last is accepted.
  size_t from = 0;
  size_t piece = 0;
  // With <=, a pattern that ends in "..." gets one last empty piece, which is found anywhere.
  // Behind the final piece the step of 3 takes `piece` past the end and stops the loop.
  while (piece <= expected.size()) {
    size_t dots = expected.find("...", piece);
    if (dots == std::string::npos) dots = expected.size();
    const std::string part = expected.substr(piece, dots - piece);
    const size_t found = line.find(part, from);
    if (found == std::string::npos) return false;
    from = found + part.size();
    piece = dots + 3;
  }
  return true;
}

// The steps run in order in one folder, so each finds the keys, payloads and image that the
// earlier ones left. A failing step can therefore make later ones fail too; look at the first
// failure.
TEST_F(SecureBootToolTest, ManualStory_RunsAsWritten) {
  const std::string markup = tool::ManualSectionMarkup("SECURE BOOT");
  const std::vector<StoryStep> steps = StorySteps(markup);
  // If the manual's indentation changed, StorySteps would find few steps or none, and the loop
  // below would have little to check.
  ASSERT_GE(steps.size(), 15u) << "the manual's SECURE BOOT section lost its story";
  std::string tools = VARSTORE_TOOL_PATH;
  // The folder of the tool under test, put first on PATH below so that the manual's bare command
  // names find this build before an installed one.
  tools = tools.substr(0, tools.rfind('/'));
  size_t refused = 0;
  for (const StoryStep& step : steps) {
    // Going through a script file keeps the command's quotes and line breaks as they are; inside
    // the popen string they would need escaping.
    WriteText("step.sh", step.Command + "\n");
    // Standard error is joined to standard output, because the lines the manual shows include the
    // tool's error messages.
    FILE* pipe = popen(("cd '" + Dir() + "' && PATH='" + tools + "':\"$PATH\" bash step.sh 2>&1").c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    // The output has been read to its end by now, so the shell cannot be stuck on a full pipe
    // while pclose waits for it.
    const int status = pclose(pipe);
    // A shell ended by a signal has no exit code; -1 keeps that case from passing as 0.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A step the manual shows failing prints the tool's error.
    bool fails = false;
    // One shown line that begins with "varstore: " is enough to mark the whole step as one that
    // must fail.
    for (const std::string& e : step.Expected) fails = fails || (e.rfind("varstore: ", 0) == 0);
    refused += fails ? 1 : 0;
    if (fails) {
      EXPECT_NE(0, code) << step.Command << "\n" << out;
    } else {
      EXPECT_EQ(0, code) << step.Command << "\n" << out;
    }
    // Each line shown under it, in order.
    std::vector<std::string> lines;
    // Splits at newlines; min turns "not found" into the end of the text, so an unfinished last
    // line is kept. "a\nb\n" gives "a", "b" and an empty line.
    for (size_t i = 0; i <= out.size();) {
      const size_t end = std::min(out.find('\n', i), out.size());
      lines.push_back(out.substr(i, end - i));
      i = end + 1;
    }
    // The search for each shown line starts behind the previous match. Lines the manual leaves out
    // may come between, but two shown lines in swapped order fail.
    size_t next = 0;
    for (const std::string& expected : step.Expected) {
      size_t i = next;
      while (i < lines.size() && !Matches(lines[i], expected)) ++i;
      EXPECT_LT(i, lines.size()) << step.Command << "\n  does not print: " << expected << "\n  it printed:\n" << out;
      // After a miss the position stays, so the lines that follow are still looked for and
      // reported on their own.
      next = i < lines.size() ? i + 1 : next;
    }
  }
  // Guards the detection above: were the refused step dropped from the manual, the others could
  // pass without a refusal having been tried.
  EXPECT_EQ(1u, refused) << "the story shows one refused update";
}

// ---- Signed payloads through set; what the views show of them.

TEST_F(SecureBootToolTest, SignedPayloads_TimeStampsInListGetAndDump_AReplayRefused) {
  // Without the wrapper a failed ASSERT inside Enroll would return to this test, which would go on
  // with an image that lacks the keys.
  ASSERT_NO_FATAL_FAILURE(Enroll());
  const ToolRun list = Run(Enforced({"--json", "list", "-g", "global"}));
  ASSERT_EQ(0, list.ExitCode) << list.Err;
  // The loop skips the variables it does not look for, so without this flag a listing that lacks
  // PK would pass with nothing checked.
  bool sawPk = false;
  const std::vector<Json> listed = list.Lines();
  for (const Json& v : listed.at(0)["variables"].Items()) {
    if (v["name"].Str() != "PK") continue;
    sawPk = true;
    // nv (1), bs (2), rt (4) and at (0x20), the time-based authenticated write, add up to 0x27.
    EXPECT_EQ(0x27u, v["attributes"].Num());
    EXPECT_EQ("2027-01-04 10:00:00", v["timestamp"].Str());
    EXPECT_FALSE(v.Has("signer")) << "a key database is bound to no one signer";
  }
  EXPECT_TRUE(sawPk);
  // Runs without --secure-boot: the TimeStamp is read from the stored record, so the views show it
  // whatever platform the tool is told to be.
  const ToolRun text = Run({"list"});
  EXPECT_NE(std::string::npos, text.Out.find("nv,bs,rt,at")) << text.Out;
  EXPECT_NE(std::string::npos, text.Out.find("\"KEK\"  (TimeStamp 2027-01-04 10:01:00)")) << text.Out;

  const ToolRun get = Run({"--json", "get", "db", "-g", "image-security"});
  ASSERT_EQ(0, get.ExitCode) << get.Err;
  EXPECT_EQ("2027-01-04 10:02:00", get.Lines()[0]["timestamp"].Str());
  // The value, without the header the record keeps in front of it.
  EXPECT_EQ(Hex(ReadFile("DB.esl")), get.Lines()[0]["data"].Str());
  EXPECT_NE(std::string::npos, Run({"get", "db", "-g", "image-security"}).Out.find("TimeStamp 2027-01-04 10:02:00"));

  const ToolRun dump = Run({"--json", "dump"});
  ASSERT_EQ(0, dump.ExitCode) << dump.Err;
  const std::vector<Json> dumped = dump.Lines();
  const Json& records = dumped.at(0)["records"];
  // The records stand in the order of enrolment, PK, KEK and db, so records[1] below is the KEK.
  ASSERT_EQ(3u, records.Size());
  EXPECT_EQ("2027-01-04 10:01:00", records[1]["timestamp"].Str());
  EXPECT_EQ(ReadFile("KEK.esl").size() + 48, records[1]["size"].Num()) << "DataSize counts the 48-byte header";
  EXPECT_NE(std::string::npos, Run({"dump"}).Out.find("\"PK\"  TimeStamp 2027-01-04 10:00:00"));

  // The same payload again: its TimeStamp is not later than the stored one.
  const Bytes before = ReadFile("varstore.img");
  const ToolRun replay = Run(Enforced({"set", "PK", "--attrs", "nv,bs,rt,at", "--file", "PK.auth"}));
  EXPECT_EQ(3, replay.ExitCode);
  EXPECT_NE(std::string::npos, replay.Err.find("EFI_SECURITY_VIOLATION")) << replay.Err;
  EXPECT_NE(std::string::npos, replay.Err.find("(2027-01-04 10:00:00)")) << replay.Err;
  // The whole image is compared, not just the variable: a refused write must not leave even an
  // unfinished record behind.
  EXPECT_EQ(before, ReadFile("varstore.img"));
  // A key database keeps nv,bs,rt,at: other attributes are no update.
  const ToolRun shape =
      Run(Enforced({"set", "db", "-g", "image-security", "--attrs", "nv,bs,at", "--file", "db.auth"}));
  // The attributes given lack rt, so the refusal is for their shape and differs from the replay's
  // EFI_SECURITY_VIOLATION.
  EXPECT_EQ(3, shape.ExitCode);
  EXPECT_NE(std::string::npos, shape.Err.find("EFI_INVALID_PARAMETER: an authenticated variable keeps")) << shape.Err;
  // Nor does a plain write or a delete touch a key.
  const ToolRun plain = Run(Enforced({"delete", "KEK"}));
  EXPECT_EQ(3, plain.ExitCode);
  EXPECT_NE(std::string::npos, plain.Err.find("only by an authenticated write")) << plain.Err;
  EXPECT_EQ(before, ReadFile("varstore.img"));
}

// Vault belongs to a vendor's GUID and no key database vouches for it. The first signed write is
// accepted with no PK enrolled, and the record then carries a digest that stands for its signer.
TEST_F(SecureBootToolTest, PrivateVariable_ShowsItsSignerDigest) {
  const std::string vendor = "12345678-1234-1234-1234-123456789abc";
  ASSERT_TRUE(Keys().Make({"Vendor"}));
  WriteText("value.bin", "kept");
  // The GUID has to be the one given to set below, because the signature covers it together with
  // the name, attributes and time.
  ASSERT_TRUE(Keys().Sign("Vault", "value.bin", "Vendor", "2027-01-04 10:00:00", "vault.auth", false, vendor));
  const ToolRun set = Run(Enforced({"set", "Vault", "-g", vendor, "--attrs", "nv,bs,rt,at", "--file", "vault.auth"}));
  ASSERT_EQ(0, set.ExitCode) << set.Err;
  const ToolRun get = Run({"--json", "get", "Vault", "-g", vendor});
  ASSERT_EQ(0, get.ExitCode) << get.Err;
  EXPECT_EQ(Hex(TextBytes("kept")), get.Lines()[0]["data"].Str());
  // 32 bytes of digest print as 64 hex digits.
  EXPECT_EQ(64u, get.Lines()[0]["signer"].Str().size()) << "a SHA-256 digest in hex";
  const ToolRun dump = Run({"--json", "dump"});
  // get and dump must agree on the digest, though one shows the variable and the other the raw
  // record.
  EXPECT_EQ(get.Lines()[0]["signer"].Str(), dump.Lines()[0]["records"][0]["signer"].Str());
}

TEST_F(SecureBootToolTest, PlatformWithoutSecureBoot_TheDefault_AuthenticatedSetUnsupportedAndSaysWhy) {
  ASSERT_TRUE(Keys().Make({"PK"}));
  ASSERT_TRUE(Keys().Sign("PK", "PK.esl", "PK", "2027-01-04 10:00:00", "PK.auth"));
  ASSERT_EQ(0, Run({"init"}).ExitCode);
  const ToolRun set = Run({"set", "PK", "--attrs", "nv,bs,rt,at", "--file", "PK.auth"});
  EXPECT_EQ(3, set.ExitCode);
  EXPECT_NE(std::string::npos, set.Err.find("EFI_UNSUPPORTED")) << set.Err;
  EXPECT_NE(std::string::npos, set.Err.find("--secure-boot enforced")) << set.Err;
  // The empty list replaces the default argument, so info runs without the --secure-boot option.
  EXPECT_EQ("none", Info({})["mode"].Str());
  const ToolRun listing = Run({"list"});
  EXPECT_EQ(std::string::npos, listing.Out.find("SetupMode")) << "no mode variables without Secure Boot";
}

TEST_F(SecureBootToolTest, Info_TellsTheModeAndWhatEachKeyDatabaseHolds) {
  ASSERT_EQ(0, Run({"init"}).ExitCode);
  // Taken before Enroll, while no PK exists: that absence is what Setup Mode means. Info returns
  // its own object, so later commands do not change it.
  const Json setup = Info();
  EXPECT_EQ("Setup", setup["mode"].Str());
  EXPECT_EQ(1u, setup["SetupMode"].Num());
  EXPECT_EQ(0u, setup["keys"].Size());
  ASSERT_NO_FATAL_FAILURE(Enroll());
  // A second list appended to db: two entries.
  ASSERT_TRUE(Keys().Sign("db", "DB2.esl", "KEK", "2027-01-04 11:00:00", "db2.auth", true));
  // The ap attribute here goes with the append flag given to Sign. The signature covers the
  // attributes, so a payload signed without the flag would not verify for an append.
  ASSERT_EQ(
      0,
      Run(Enforced({"set", "db", "-g", "image-security", "--attrs", "nv,bs,rt,at,ap", "--file", "db2.auth"})).ExitCode);
  const Json user = Info();
  EXPECT_EQ("User", user["mode"].Str());
  EXPECT_EQ(0u, user["SetupMode"].Num());
  EXPECT_EQ(1u, user["SecureBoot"].Num());
  // Just the enrolled databases are listed; dbx was not written and is absent.
  ASSERT_EQ(3u, user["keys"].Size());
  EXPECT_EQ("PK", user["keys"][0]["name"].Str());
  EXPECT_TRUE(user["keys"][0]["enrolled"].Bool());
  EXPECT_EQ(1u, user["keys"][1]["certificates"].Num());
  EXPECT_EQ("db", user["keys"][2]["name"].Str());
  // One certificate from DB.esl and one from DB2.esl: the append added to the value instead of
  // replacing it.
  EXPECT_EQ(2u, user["keys"][2]["entries"].Num());
  // Not enforced: the same keys, SecureBoot 0.
  const Json relaxed = Info({"--secure-boot", "not-enforced"});
  // The mode follows from the enrolled PK and stays User; SecureBoot also depends on whether the
  // platform enforces it.
  EXPECT_EQ("User", relaxed["mode"].Str());
  EXPECT_EQ(0u, relaxed["SecureBoot"].Num());
}

// ---- check on images an older tool, or a damaged flash, left.

TEST_F(SecureBootToolTest, Check_PlainKeyRecordIsNoEnrolledKey_AWarningNotDamage) {
  // The tool without Secure Boot writes PK as any variable.
  ASSERT_EQ(0, Run({"set", "PK", "--hex", "0102"}).ExitCode);
  const ToolRun check = Run({"--json", "check"});
  // A warning leaves the exit code at 0 and "found" empty, so scripts that look for damage are not
  // alarmed by it.
  EXPECT_EQ(0, check.ExitCode) << check.Err;
  const std::vector<Json> lines = check.Lines();
  const Json& fields = lines.at(0);
  EXPECT_EQ(0u, fields["found"].Size()) << "no damage";
  ASSERT_EQ(1u, fields["warnings"].Size());
  EXPECT_EQ("not-an-enrolled-key", fields["warnings"][0]["code"].Str());
  // 0x10 is the first place behind the 16-byte store header, where the single record of this image
  // lies.
  EXPECT_EQ(0x10u, fields["warnings"][0]["offset"].Num());
  EXPECT_NE(std::string::npos, check.Err.find("not an enrolled key")) << check.Err;
  // It leaves the platform in Setup Mode, and a signed write replaces it.
  EXPECT_EQ("Setup", Info()["mode"].Str());
  ASSERT_TRUE(Keys().Make({"PK"}));
  ASSERT_TRUE(Keys().Sign("PK", "PK.esl", "PK", "2027-01-04 10:00:00", "PK.auth"));
  // The plain record does not count as an older key, so the self-signed PK is accepted as a first
  // enrolment although its attributes differ from the stored ones.
  ASSERT_EQ(0, Run(Enforced({"set", "PK", "--attrs", "nv,bs,rt,at", "--file", "PK.auth"})).ExitCode);
  EXPECT_EQ("User", Info()["mode"].Str());
  EXPECT_EQ(0u, Run({"--json", "check"}).Lines()[0]["warnings"].Size());
}

// Built on ToolTest and not on SecureBootToolTest: the record is laid out by hand, so the test
// runs without openssl too. Its 47 bytes of data are one short of the 48-byte header that
// attributes 0x27 call for.
TEST_F(ToolTest, Check_AuthenticatedRecordTooShortForItsHeader_IsDamagedAndNamesNoVariable) {
  Bytes image = FormattedImage();
  // The builder writes straight into the bytes of `image`, so both records must be added before
  // the image goes to the file.
  storetest::StoreBuilder main(image.data() + kMainOffset, kAreaLength, false);
  main.Seek(16);  // behind the store header
  const size_t damaged =
      main.Add(storetest::Record(u"Vault", storetest::TestGuid(1), std::string(47, 'x')).WithAttributes(0x27));
  // An intact record behind the damaged one shows that the scan goes on: it is the one variable
  // counted below.
  main.Add(storetest::Record(u"Kept", storetest::TestGuid(2), "ok"));
  WriteFile("varstore.img", image);
  const ToolRun check = Run({"--json", "check"});
  ASSERT_EQ(0, check.ExitCode) << check.Err;
  const std::vector<Json> lines = check.Lines();
  const Json& found = lines.at(0)["found"];
  ASSERT_EQ(1u, found.Size());
  EXPECT_EQ("damaged-authenticated-records", found[0]["code"].Str());
  EXPECT_EQ(damaged, found[0]["offset"].Num());
  EXPECT_EQ(1u, lines.at(0)["variables_before"].Num()) << "the damaged record names no variable";
  const ToolRun dump = Run({"--json", "dump"});
  // dump still shows the damaged record and marks it, so it can be inspected after the check.
  EXPECT_EQ("damaged", dump.Lines()[0]["records"][0]["authentication"].Str());
  EXPECT_NE(std::string::npos, Run({"dump"}).Out.find("too short for its 48-byte header"));
}

// ---- import of a machine's keys.

class KeyTreeImportTest : public SecureBootToolTest {
 protected:
  // A machine's efivarfs tree: PK, KEK, db and dbx as their values (no
  // descriptors), the platform's mode variables, and a boot variable.
  void MakeTree() {
    ASSERT_TRUE(Keys().Make({"PK", "KEK", "DB", "Other"}));
    ASSERT_EQ(0, std::system(("mkdir -p '" + Path("tree") + "'").c_str()));
    // An efivarfs file holds four bytes of attributes, little-endian, and then the value; the name
    // and GUID are in the file's name.
    auto file = [&](const std::string& name, const Bytes& attributes, const Bytes& value) {
      Bytes content = attributes;
      content.insert(content.end(), value.begin(), value.end());
      WriteFile("tree/" + name, content);
    };
    const Bytes key = {0x27, 0, 0, 0};
    file("PK-" + kGlobal, key, ReadFile("PK.esl"));
    file("KEK-" + kGlobal, key, ReadFile("KEK.esl"));
    file("db-" + std::string(kImageSecurityGuid), key, ReadFile("DB.esl"));
    // Any valid signature list will do as dbx's value. Taking Other's keeps it different from
    // db's, so a mix-up of the two would change the data.
    file("dbx-" + std::string(kImageSecurityGuid), key, ReadFile("Other.esl"));
    // 0x06 is bs and rt without nv. The values 0 and 1 describe a machine in User Mode with Secure
    // Boot on, and import must not take them over as state.
    file("SetupMode-" + kGlobal, {0x06, 0, 0, 0}, {0});
    file("SecureBoot-" + kGlobal, {0x06, 0, 0, 0}, {1});
    file("Timeout-" + kGlobal, {0x07, 0, 0, 0}, {5, 0});
  }
};

// The order matters because PK ends Setup Mode: the databases and KEK have to be in place before
// it, or they would need signatures that the tree does not have.
TEST_F(KeyTreeImportTest, SetupMode_EnrollsDbAndDbxThenKekThenPk_WithLaterTimeStamps) {
  ASSERT_NO_FATAL_FAILURE(MakeTree());
  ASSERT_EQ(0, Run({"init"}).ExitCode);
  const ToolRun import = Run(Enforced({"--json", "import", "tree"}));
  ASSERT_EQ(0, import.ExitCode) << import.Err;
  const std::vector<Json> imported = import.Lines();
  const Json& files = imported.at(0)["files"];
  std::vector<std::string> order;
  for (const Json& f : files.Items()) order.push_back(f["name"].Str());
  // The ordinary variable comes first and PK last; files[4] below is therefore the PK.
  EXPECT_EQ((std::vector<std::string>{"Timeout", "db", "dbx", "KEK", "PK"}), order);
  EXPECT_TRUE(files[4]["enrolled"].Bool());
  EXPECT_EQ(2u, imported.at(0)["skipped"].Size()) << "the mode variables are the platform's";
  EXPECT_NE(std::string::npos, import.Err.find("the platform publishes itself")) << import.Err;

  const Json mode = Info();
  EXPECT_EQ("User", mode["mode"].Str());
  ASSERT_EQ(4u, mode["keys"].Size());
  // Each the value it had, each later than the one before it.
  std::vector<std::string> stamps;
  // Listed in the order of the import, so the collected stamps must rise from one entry to the
  // next.
  for (const auto& [name, guid] : {std::pair<std::string, std::string>{"db", "image-security"},
                                   {"dbx", "image-security"},
                                   {"KEK", "global"},
                                   {"PK", "global"}}) {
    const ToolRun get = Run({"--json", "get", name, "-g", guid});
    ASSERT_EQ(0, get.ExitCode) << get.Err;
    EXPECT_EQ(0x27u, get.Lines()[0]["attributes"].Num());
    stamps.push_back(get.Lines()[0]["timestamp"].Str());
  }
  // The imported value is the tree's signature list byte for byte, without the header kept in the
  // record.
  EXPECT_EQ(Hex(ReadFile("PK.esl")), Run({"--json", "get", "PK"}).Lines()[0]["data"].Str());
  // The stamps are year first and of fixed width, so comparing them as text compares the times.
  // Equal stamps fail.
  for (size_t i = 1; i < stamps.size(); ++i) EXPECT_LT(stamps[i - 1], stamps[i]);
}

// The first import enrols the PK and so closes Setup Mode; the second meets the same keys as
// unsigned writes in User Mode.
TEST_F(KeyTreeImportTest, UserMode_RefusesTheKeysSaysWhyAndLeavesTheImage) {
  ASSERT_NO_FATAL_FAILURE(MakeTree());
  ASSERT_EQ(0, Run({"init"}).ExitCode);
  ASSERT_EQ(0, Run(Enforced({"import", "tree"})).ExitCode);
  // Taken after the successful import, so the comparison below covers the refused one alone. The
  // tree also holds the ordinary Timeout, and not even that may be written again.
  const Bytes before = ReadFile("varstore.img");
  const ToolRun again = Run(Enforced({"import", "tree"}));
  EXPECT_EQ(3, again.ExitCode);
  EXPECT_NE(std::string::npos, again.Err.find("User Mode")) << again.Err;
  EXPECT_NE(std::string::npos, again.Err.find("Nothing was imported")) << again.Err;
  EXPECT_EQ(before, ReadFile("varstore.img"));
  // A platform without Secure Boot cannot take them either: it says so.
  ASSERT_EQ(0, std::system(("rm -f '" + ImagePath() + "' '" + ImagePath() + ".layout'").c_str()));
  ASSERT_EQ(0, Run({"init"}).ExitCode);
  // The image is new here, so the refusal comes from the platform without Secure Boot and not from
  // keys already enrolled.
  const ToolRun absent = Run({"import", "tree"});
  EXPECT_EQ(3, absent.ExitCode);
  EXPECT_NE(std::string::npos, absent.Err.find("need a platform with Secure Boot")) << absent.Err;
}

}  // namespace
}  // namespace tooltest
