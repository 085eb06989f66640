// `varstore run`: the script format and every operation, with the JSON lines
// checked field by field.
#include <gtest/gtest.h>

#include <set>

#include "driver/services/runtime_reserve.h"
#include "tool_fixture.h"

namespace tooltest {
namespace {

// The keys an object carries, for checks that nothing else appears.
std::set<std::string> KeySet(const Json& object) {
  // Collecting the keys in a set makes the comparisons independent of the order in which an object
  // prints its fields. What they pin is which fields appear, so both a missing field and an extra
  // one fail.
  const std::vector<std::string> keys = object.Keys();
  return std::set<std::string>(keys.begin(), keys.end());
}

// The status each numbered line of a script's output must answer.
struct LineStatus {
  size_t Line;
  const char* Status;
};
// Uses EXPECT, so one wrong status does not hide the next, and the message names the line and its
// operation. Script lines left out of Expected are not checked here; tests often check those by
// their data instead.
void ExpectStatuses(const std::vector<Json>& Lines, const std::vector<LineStatus>& Expected) {
  for (const LineStatus& e : Expected) {
    const Json& line = LineOf(Lines, e.Line);
    EXPECT_EQ(e.Status, line["status"].Str()) << "line " << e.Line << " (" << line["op"].Str() << ")";
  }
}

// The numbers in the trailing comments are the script's own line numbers, which the tool repeats
// in the "line" field. Inserting a line in the middle shifts the numbers behind it, and the LineOf
// calls must follow.
TEST_F(ToolTest, Run_Json_BootFirstThenOneObjectPerOperationInOrder) {
  const std::vector<Json> lines = Script(
      "set A global nv,bs,rt 01020304\n"     // 1
      "\n"                                   // 2
      "# a comment line\n"                   // 3
      "get A global\n"                       // 4
      "get A global 2\n"                     // 5
      "get A global 4096 null-attributes\n"  // 6
      "get A global 0 null-data\n"           // 7
      "get Missing global\n"                 // 8
      "delete A global\n"                    // 9
      "get A global\n");                     // 10
  // Ten script lines less the blank one and the comment make eight operations, and the boot object
  // in front makes nine. The check is fatal because lines[0] and lines[1] are indexed directly
  // below.
  ASSERT_EQ(9u, lines.size());
  // The boot comes from no script line, so its object has no "line" field.
  EXPECT_EQ((std::set<std::string>{"op", "status"}), KeySet(lines[0]));
  EXPECT_EQ("boot", lines[0]["op"].Str());
  EXPECT_EQ("EFI_SUCCESS", lines[0]["status"].Str());

  const Json& set = lines[1];
  EXPECT_EQ("set", set["op"].Str());
  EXPECT_EQ(1u, set["line"].Num());
  EXPECT_EQ("EFI_SUCCESS", set["status"].Str());
  // A set reports no size, data or attributes, even on success.
  EXPECT_EQ((std::set<std::string>{"op", "line", "status"}), KeySet(set));

  const Json& get = LineOf(lines, 4);
  EXPECT_EQ("get", get["op"].Str());
  EXPECT_EQ("EFI_SUCCESS", get["status"].Str());
  EXPECT_EQ(4u, get["size"].Num());
  EXPECT_EQ("01020304", get["data"].Str());
  // In UEFI's attribute bits nv is 1, bs is 2 and rt is 4, so nv,bs,rt prints as 7.
  EXPECT_EQ(7u, get["attributes"].Num());
  EXPECT_EQ((std::set<std::string>{"op", "line", "status", "size", "data", "attributes"}), KeySet(get));

  // Too small a buffer: the size needed, no data, no attributes.
  const Json& small = LineOf(lines, 5);
  EXPECT_EQ("EFI_BUFFER_TOO_SMALL", small["status"].Str());
  EXPECT_EQ(4u, small["size"].Num());
  EXPECT_EQ((std::set<std::string>{"op", "line", "status", "size"}), KeySet(small));

  // With null-attributes the read still succeeds, and the field is left out instead of being
  // printed as 0. The 4096 is just a buffer larger than the 4 bytes stored.
  const Json& noAttributes = LineOf(lines, 6);
  EXPECT_EQ("EFI_SUCCESS", noAttributes["status"].Str());
  EXPECT_EQ("01020304", noAttributes["data"].Str());
  EXPECT_FALSE(noAttributes.Has("attributes"));

  // A size of 0 with no data buffer is how a caller asks for the length before allocating. The
  // answer must be the size needed, 4, and not a parameter error.
  const Json& nullData = LineOf(lines, 7);
  EXPECT_EQ("EFI_BUFFER_TOO_SMALL", nullData["status"].Str());
  EXPECT_EQ(4u, nullData["size"].Num());

  // No size either: without a variable there is no length to report, unlike the too-small case
  // above.
  const Json& missing = LineOf(lines, 8);
  EXPECT_EQ("EFI_NOT_FOUND", missing["status"].Str());
  EXPECT_EQ((std::set<std::string>{"op", "line", "status"}), KeySet(missing));

  EXPECT_EQ("delete", LineOf(lines, 9)["op"].Str());
  EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 9)["status"].Str());
  EXPECT_EQ("EFI_NOT_FOUND", LineOf(lines, 10)["status"].Str());
}

TEST_F(ToolTest, Run_Tokens_QuotesCommentsEmptyNamesAndRepeatedData) {
  const std::vector<Json> lines = Script(
      "set \"Two Words # not a comment\" global 7 ab*3   # a trailing comment\n"  // 1
      "get \"Two Words # not a comment\" global\n"                                // 2
      "set Plain global 0x7 \"\"\n"                                               // 3: no data
      "set \"\" global nv,bs,rt 01\n"                                             // 4: the empty name
      "  set\tTab\tglobal\t3\tFF   \r\n"                                          // 5: tabs, CRLF
      "get Tab global\n"                                                          // 6
      "set Zero global 7 00*0\n"                                                  // 7: no data either
      "list\n");                                                                  // 8
  ASSERT_EQ(9u, lines.size());
  const Json& get = LineOf(lines, 2);
  EXPECT_EQ("EFI_SUCCESS", get["status"].Str());
  // ab*3 is the byte ab three times, so three bytes print as six hex digits.
  EXPECT_EQ("ababab", get["data"].Str());
  // SetVariable with no data and no such variable: nothing to delete.
  EXPECT_EQ("EFI_NOT_FOUND", LineOf(lines, 3)["status"].Str());
  // An empty name is no variable's name.
  EXPECT_EQ("EFI_INVALID_PARAMETER", LineOf(lines, 4)["status"].Str());
  EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 5)["status"].Str());
  // Hex is accepted in upper case and printed in lower case: FF comes back as ff. The carriage
  // return before the line end did not become part of the data.
  EXPECT_EQ("ff", LineOf(lines, 6)["data"].Str());
  // 3 is nv (1) plus bs (2), without runtime access.
  EXPECT_EQ(3u, LineOf(lines, 6)["attributes"].Num());
  EXPECT_EQ("EFI_NOT_FOUND", LineOf(lines, 7)["status"].Str());
  const Json& names = LineOf(lines, 8)["variables"];
  ASSERT_EQ(2u, names.Size());
  EXPECT_EQ("Two Words # not a comment", names[0]["name"].Str());
  EXPECT_EQ("Tab", names[1]["name"].Str());
}

// First and Second have attributes 7 and are non-volatile. Third has 6, which is bs (2) plus rt
// (4) without nv, and so lands in the volatile store.
TEST_F(ToolTest, Run_List_WholeEnumerationInOrder) {
  const std::vector<Json> lines = Script(
      "set First global 7 01\n"
      "set Second 12345678-1234-1234-1234-123456789abc 7 02\n"
      "set Third global 6 03\n"  // volatile
      "list\n");
  const Json& list = LineOf(lines, 4);
  EXPECT_EQ("list", list["op"].Str());
  EXPECT_EQ("EFI_SUCCESS", list["status"].Str());  // the listing's own outcome, not its last call's
  EXPECT_EQ((std::set<std::string>{"op", "line", "status", "variables"}), KeySet(list));
  const Json& variables = list["variables"];
  // Fatal, because the entries are indexed one by one below.
  ASSERT_EQ(3u, variables.Size());
  EXPECT_EQ("First", variables[0]["name"].Str());
  EXPECT_EQ(kGlobalGuid, variables[0]["guid"].Str());
  EXPECT_EQ("Second", variables[1]["name"].Str());
  // The GUID was given in lower case and comes back in upper case, so a comparison against the
  // script's own text would fail.
  EXPECT_EQ("12345678-1234-1234-1234-123456789ABC", variables[1]["guid"].Str());
  EXPECT_EQ("Third", variables[2]["name"].Str());  // the volatile store comes after MainStore
  // A script's listing carries name and GUID alone. The list command's JSON gives more, such as
  // the attributes that the Secure Boot tests read.
  for (size_t i = 0; i < variables.Size(); ++i) {
    EXPECT_EQ((std::set<std::string>{"name", "guid"}), KeySet(variables[i]));
  }
}

// The empty name starts the enumeration, and each found name is passed in to get the one behind
// it. The names come in the order in which they were set.
TEST_F(ToolTest, Run_Next_StepsThroughNamesAndReportsTheSizeNeeded) {
  const std::vector<Json> lines = Script(
      "set BootOrder global 7 0100\n"  // 1
      "set Lang global 7 00\n"         // 2
      "next \"\" global\n"             // 3
      "next BootOrder global\n"        // 4
      "next Lang global\n"             // 5
      "next \"\" global 2\n"           // 6: room for "" only
      "next Nowhere global\n");        // 7
  const Json& first = LineOf(lines, 3);
  EXPECT_EQ("EFI_SUCCESS", first["status"].Str());
  EXPECT_EQ("BootOrder", first["name"].Str());
  EXPECT_EQ(kGlobalGuid, first["guid"].Str());
  EXPECT_EQ(20u, first["size"].Num());  // 9 characters and the 0
  EXPECT_EQ((std::set<std::string>{"op", "line", "status", "name", "guid", "size"}), KeySet(first));

  EXPECT_EQ("Lang", LineOf(lines, 4)["name"].Str());
  // Sizes are in bytes of UTF-16 text with its terminator: "Lang" takes (4 + 1) * 2 = 10, as
  // "BootOrder" takes (9 + 1) * 2 = 20.
  EXPECT_EQ(10u, LineOf(lines, 4)["size"].Num());
  // Lang is the last variable, so the step behind it ends the enumeration with EFI_NOT_FOUND.
  EXPECT_EQ("EFI_NOT_FOUND", LineOf(lines, 5)["status"].Str());

  // The failed step gives the 20 bytes that "BootOrder" needs, but neither name nor GUID, so a
  // caller can retry with a larger buffer.
  const Json& small = LineOf(lines, 6);
  EXPECT_EQ("EFI_BUFFER_TOO_SMALL", small["status"].Str());
  EXPECT_EQ(20u, small["size"].Num());
  EXPECT_EQ((std::set<std::string>{"op", "line", "status", "size"}), KeySet(small));

  // A start name that is not in the store gets the same status as the end of the enumeration.
  EXPECT_EQ("EFI_NOT_FOUND", LineOf(lines, 7)["status"].Str());
}

TEST_F(ToolTest, Run_Reboot_KeepsNonVolatileAndDropsVolatileVariables) {
  const std::vector<Json> lines = Script(
      "set Kept global nv,bs,rt 11\n"  // 1
      "set Lost global bs,rt 22\n"     // 2
      "get Lost global\n"              // 3
      "reboot\n"                       // 4
      "get Kept global\n"              // 5
      "get Lost global\n");            // 6
  // Shows that Lost really existed in the first boot; otherwise EFI_NOT_FOUND after the reboot
  // would prove nothing.
  EXPECT_EQ("22", LineOf(lines, 3)["data"].Str());
  EXPECT_EQ("reboot", LineOf(lines, 4)["op"].Str());
  ExpectStatuses(lines, {{4, "EFI_SUCCESS"}, {6, "EFI_NOT_FOUND"}});
  EXPECT_EQ("11", LineOf(lines, 5)["data"].Str());
}

// One script takes the store from boot services to runtime and back through a reboot, so the lines
// depend on their order: the two late sets must follow exit-boot-services, and the last two gets
// must follow the reboot.
TEST_F(ToolTest, Run_ExitBootServicesAndVirtualAddressChange_RuntimeView) {
  const std::vector<Json> lines = Script(
      "set BootOnly global nv,bs 01\n"      // 1
      "set Runtime global nv,bs,rt 02\n"    // 2
      "exit-boot-services\n"                // 3
      "get BootOnly global\n"               // 4
      "get Runtime global\n"                // 5
      "virtual-address-change\n"            // 6
      "get Runtime global\n"                // 7
      "set Late global nv,bs,rt 03\n"       // 8
      "set LateVolatile global bs,rt 04\n"  // 9
      "list\n"                              // 10
      "reboot\n"                            // 11
      "get Late global\n"                   // 12
      "get BootOnly global\n");             // 13
  ExpectStatuses(lines, {
                            {3, "EFI_SUCCESS"},
                            {4, "EFI_NOT_FOUND"},  // boot-services only
                            {6, "EFI_SUCCESS"},
                            {8, "EFI_SUCCESS"},
                            {9, "EFI_INVALID_PARAMETER"},  // only NV writes at runtime
                        });
  EXPECT_EQ("02", LineOf(lines, 5)["data"].Str());
  EXPECT_EQ("virtual-address-change", LineOf(lines, 6)["op"].Str());
  EXPECT_EQ("02", LineOf(lines, 7)["data"].Str());  // through the converted pointers
  const Json& list = LineOf(lines, 10)["variables"];
  // BootOnly is hidden at runtime and LateVolatile was refused, which leaves the two that runtime
  // code may see.
  ASSERT_EQ(2u, list.Size());
  EXPECT_EQ("Runtime", list[0]["name"].Str());
  EXPECT_EQ("Late", list[1]["name"].Str());
  // A write accepted at runtime is kept in the store and survives the reboot.
  EXPECT_EQ("03", LineOf(lines, 12)["data"].Str());
  // BootOnly was hidden by exit-boot-services and not deleted, so it is back once the reboot
  // brings a new boot phase.
  EXPECT_EQ("01", LineOf(lines, 13)["data"].Str());
}

TEST_F(ToolTest, Run_Invalidate_HidesTheStoreAndTheNextStartUpWipesIt) {
  const std::vector<Json> lines = Script(
      "set A global 7 01\n"  // 1
      "invalidate\n"         // 2
      "get A global\n"       // 3
      "list\n"               // 4
      "reboot\n"             // 5
      "list\n"               // 6
      "set B global 7 02\n"  // 7: the store works again
      "get B global\n");     // 8
  EXPECT_EQ("invalidate", LineOf(lines, 2)["op"].Str());
  ExpectStatuses(lines, {{2, "EFI_SUCCESS"}, {3, "EFI_NOT_FOUND"}, {5, "EFI_SUCCESS"}});
  EXPECT_EQ(0u, LineOf(lines, 4)["variables"].Size());
  // Still empty after the reboot: A was wiped and does not come back with the new boot.
  EXPECT_EQ(0u, LineOf(lines, 6)["variables"].Size());
  EXPECT_EQ("02", LineOf(lines, 8)["data"].Str());
  // And the image keeps the wiped store.
  EXPECT_EQ(1u, Run({"--json", "list"}).Lines().at(0)["variables"].Size());
}

// The same GUID is written before and after the milestone, so the change of outcome can come from
// nothing but the lock.
TEST_F(ToolTest, Run_LockMilestone_ArmsTheLockedPolicy) {
  const std::string guid = "A1B2C3D4-0000-1111-2222-333344445555";
  const std::vector<Json> lines = Script("set Locked " + guid +
                                             " 7 01\n"           // 1
                                             "lock-milestone\n"  // 2
                                             "set Locked " +
                                             guid +
                                             " 7 02\n"  // 3
                                             "get Locked " +
                                             guid +
                                             "\n"                       // 4
                                             "set Free global 7 03\n",  // 5
                                         {"--policy", guid + ":deny-when-locked"});
  EXPECT_EQ("lock-milestone", LineOf(lines, 2)["op"].Str());
  ExpectStatuses(lines, {
                            {1, "EFI_SUCCESS"},
                            {2, "EFI_SUCCESS"},
                            {3, "EFI_INVALID_PARAMETER"},
                            {4, "EFI_INVALID_PARAMETER"},
                            {5, "EFI_SUCCESS"},
                        });
}

TEST_F(ToolTest, Run_StandardInputAndFile_RunTheSameScript) {
  const std::string script = "set A global 7 0a0b\nget A global\n";
  WriteText("scenario.txt", script);
  // Each run gets its own image, so the second does not start with the variable that the first one
  // stored.
  const ToolRun fromFile = Run({"--json", "--image", "file.img", "run", "scenario.txt"});
  ASSERT_EQ(0, fromFile.ExitCode) << fromFile.Err;
  const ToolRun fromInput = Run({"--json", "--image", "input.img", "run", "-"}, script);
  ASSERT_EQ(0, fromInput.ExitCode) << fromInput.Err;
  EXPECT_EQ(fromFile.Out, fromInput.Out);
  // Equal outputs could still be equally wrong, so one value is checked as well.
  EXPECT_EQ("0a0b", LineOf(fromFile.Lines(), 2)["data"].Str());
}

TEST_F(ToolTest, Run_WithoutJson_PrintsEachResultForAPerson) {
  const ToolRun run = Run({"run", "-"}, "set A global 7 0a0b\nget A global\nget A global 1\n");
  // The exit code is 0 although the last get answers EFI_BUFFER_TOO_SMALL: an operation's status
  // is a result of the script, not a failure of the run.
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  EXPECT_NE(std::string::npos, run.Out.find("boot: EFI_SUCCESS")) << run.Out;
  EXPECT_NE(std::string::npos, run.Out.find("line 2: get \"A\"")) << run.Out;
  EXPECT_NE(std::string::npos, run.Out.find("data 0a0b")) << run.Out;
  EXPECT_NE(std::string::npos, run.Out.find("EFI_BUFFER_TOO_SMALL, size 2")) << run.Out;
}

// The dump has to be an operation of the script itself, because a volatile variable such as V is
// gone after a reboot.
TEST_F(ToolTest, Run_Dump_ShowsTheVolatileStoreOfTheRunningBoot) {
  const std::vector<Json> lines = Script("set V global bs,rt 0102\ndump\n");
  const Json& dump = LineOf(lines, 2);
  EXPECT_EQ("dump", dump["op"].Str());
  // Fatal, since the volatile store is picked by its position, the third of three.
  ASSERT_EQ(3u, dump["stores"].Size());
  const Json& volatileStore = dump["stores"][2];
  EXPECT_EQ("VolatileStore", volatileStore["area"].Str());
  ASSERT_EQ(1u, volatileStore["records"].Size());
  EXPECT_EQ("V", volatileStore["records"][0]["name"].Str());
  EXPECT_EQ("added", volatileStore["records"][0]["state"].Str());
  EXPECT_EQ("0102", volatileStore["records"][0]["data"].Str());
}

TEST_F(ToolTest, Run_Query_ReportsTheRoomOfEachStore) {
  const std::vector<Json> lines = Script(
      "query nv,bs,rt\n"                    // 1
      "set Timeout global nv,bs,rt 0500\n"  // 2
      "query nv,bs,rt\n"                    // 3
      "query bs,rt\n"                       // 4
      "query rt\n"                          // 5: no boot-service access
      "exit-boot-services\n"                // 6
      "query nv,bs\n"                       // 7: not runtime-accessible
      "query 0x7\n");                       // 8
  const Json& first = LineOf(lines, 1);
  EXPECT_EQ("EFI_SUCCESS", first["status"].Str());
  EXPECT_EQ((std::set<std::string>{"op", "line", "status", "maximum_storage_size", "remaining_storage_size",
                                   "maximum_variable_size"}),
            KeySet(first));
  // The default MainStore: 0xFFB8 bytes less its 16-byte header.
  EXPECT_EQ(0xFFB8u - 16, first["maximum_storage_size"].Num());
  // Nothing is stored yet, so the remaining size equals the maximum: 65464 - 16 = 65448.
  EXPECT_EQ(0xFFB8u - 16, first["remaining_storage_size"].Num());
  // The 32 bytes are a record's header, so name and data together may take 2016. The same header
  // explains the 50-byte record below: 32 + 16 + 2.
  EXPECT_EQ(2048u - 32, first["maximum_variable_size"].Num());
  // "Timeout" (16 bytes of name) with 2 bytes of data is a 50-byte record.
  EXPECT_EQ(0xFFB8u - 16 - 50, LineOf(lines, 3)["remaining_storage_size"].Num());
  // Without nv the query is about the volatile store, which has its own size: 65536 - 16 - 1 =
  // 65519. The Timeout record in MainStore does not count against it.
  EXPECT_EQ(0x10000u - 16 - 1, LineOf(lines, 4)["maximum_storage_size"].Num());
  EXPECT_EQ("EFI_INVALID_PARAMETER", LineOf(lines, 5)["status"].Str());
  EXPECT_EQ((std::set<std::string>{"op", "line", "status"}), KeySet(LineOf(lines, 5)));
  // The same attributes would be valid during boot; it is the exit-boot-services before this line
  // that makes a query without rt invalid.
  EXPECT_EQ("EFI_INVALID_PARAMETER", LineOf(lines, 7)["status"].Str());
  // At runtime only the append room counts, less the reserve kept for the
  // firmware's own writes.
  EXPECT_EQ(0xFFB8u - 16 - 50 - RUNTIME_RESERVE, LineOf(lines, 8)["remaining_storage_size"].Num());
}

}  // namespace
}  // namespace tooltest
