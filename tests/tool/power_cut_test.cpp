// Power cuts in scripts: the operation the cut strikes answers POWER_LOST,
// the machine stays off until the next reboot, the torn flash is what the
// image keeps, and the reboot that follows recovers either the old value or
// the new one, never anything else.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tool_fixture.h"

namespace tooltest {
namespace {

std::string Repeat(const std::string& hexByte, size_t count) { return hexByte + "*" + std::to_string(count); }

std::string HexRepeat(const std::string& hexByte, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += hexByte;
  return out;
}

TEST_F(ToolTest, PowerCut_EachOperationOfAnUpdate_RebootFindsTheOldOrTheNewValue) {
  const std::string oldValue = HexRepeat("01", 40);
  const std::string newValue = HexRepeat("02", 40);
  for (uint64_t bytes : {0, 1, 17, 33}) {
    bool completed = false;
    for (uint64_t n = 1; n <= 30 && !completed; ++n) {
      SCOPED_TRACE("power-cut " + std::to_string(n) + " " + std::to_string(bytes));
      const std::string image = "cut.img";
      std::remove(Path(image).c_str());
      const std::vector<Json> lines = Script("set A global 7 " + Repeat("01", 40) +
                                                 "\n"                   // 1
                                                 "set B global 7 0b\n"  // 2
                                                 "power-cut " +
                                                 std::to_string(n) + " " + std::to_string(bytes) +
                                                 "\n"  // 3
                                                 "set A global 7 " +
                                                 Repeat("02", 40) +
                                                 "\n"               // 4
                                                 "get A global\n"   // 5
                                                 "reboot\n"         // 6
                                                 "get A global\n"   // 7
                                                 "get B global\n",  // 8
                                             {"--image", image});
      ASSERT_EQ(9u, lines.size());
      EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 3)["status"].Str());
      const std::string update = LineOf(lines, 4)["status"].Str();
      if (update == "EFI_SUCCESS") {
        // The update needed fewer operations: the cut never struck it.
        completed = true;
        EXPECT_EQ(newValue, LineOf(lines, 5)["data"].Str());
        EXPECT_EQ(newValue, LineOf(lines, 7)["data"].Str());
        continue;
      }
      ASSERT_EQ("POWER_LOST", update);
      EXPECT_EQ("POWER_OFF", LineOf(lines, 5)["status"].Str());
      EXPECT_FALSE(LineOf(lines, 5).Has("data"));
      EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 6)["status"].Str());
      const Json& after = LineOf(lines, 7);
      ASSERT_EQ("EFI_SUCCESS", after["status"].Str());
      const std::string value = after["data"].Str();
      EXPECT_TRUE(value == oldValue || value == newValue) << value;
      EXPECT_EQ("0b", LineOf(lines, 8)["data"].Str());
      // The image holds what the recovered machine held.
      const ToolRun again = Run({"--image", image, "--json", "get", "A"});
      ASSERT_EQ(0, again.ExitCode) << again.Err;
      EXPECT_EQ(value, again.Lines().at(0)["data"].Str());
    }
    EXPECT_TRUE(completed) << "the update never outran the cut";
  }
}

TEST_F(ToolTest, PowerCut_ImageKeepsTheTornFlash_TheNextInvocationRecovers) {
  const Bytes before = FormattedImage();
  const std::vector<Json> lines = Script("set A global 7 " + Repeat("aa", 64) +
                                         "\n"
                                         "power-cut 2 9\n"
                                         "set A global 7 " +
                                         Repeat("bb", 64) + "\n");
  EXPECT_EQ("POWER_LOST", LineOf(lines, 3)["status"].Str());
  // Written back atomically: the whole image, no temporary file beside it.
  const Bytes torn = ReadFile("varstore.img");
  EXPECT_EQ(kImageSize, torn.size());
  EXPECT_NE(before, torn);
  EXPECT_EQ((std::vector<std::string>{"varstore.img", "varstore.img.layout"}), Listing());

  const ToolRun get = Run({"--json", "get", "A"});
  ASSERT_EQ(0, get.ExitCode) << get.Err;
  const std::string value = get.Lines().at(0)["data"].Str();
  EXPECT_TRUE(value == HexRepeat("aa", 64) || value == HexRepeat("bb", 64)) << value;
}

TEST_F(ToolTest, PowerCut_MachineOff_EveryOperationButRebootAnswersPowerOff) {
  const std::vector<Json> lines = Script(
      "set A global 7 01\n"       // 1
      "power-cut 1\n"             // 2
      "set A global 7 02\n"       // 3: struck
      "get A global\n"            // 4
      "next \"\" global\n"        // 5
      "list\n"                    // 6
      "delete A global\n"         // 7
      "set C global 7 03\n"       // 8
      "lock-milestone\n"          // 9
      "invalidate\n"              // 10
      "exit-boot-services\n"      // 11
      "virtual-address-change\n"  // 12
      "power-cut 100\n"           // 13: arming still works with the power off
      "reboot\n"                  // 14
      "get A global\n"            // 15
      "get C global\n");          // 16
  EXPECT_EQ("POWER_LOST", LineOf(lines, 3)["status"].Str());
  for (uint64_t line = 4; line <= 12; ++line) {
    const Json& op = LineOf(lines, line);
    EXPECT_EQ("POWER_OFF", op["status"].Str()) << "line " << line << " " << op["op"].Str();
    EXPECT_FALSE(op.Has("data") || op.Has("variables") || op.Has("name")) << "line " << line;
  }
  EXPECT_EQ("list", LineOf(lines, 6)["op"].Str());
  EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 13)["status"].Str());
  EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 14)["status"].Str());
  EXPECT_EQ("01", LineOf(lines, 15)["data"].Str());  // a cut before any byte changed: the old value
  EXPECT_EQ("EFI_NOT_FOUND", LineOf(lines, 16)["status"].Str());
}

// A store filled so that the next update must compact it: a small variable,
// then 33 copies of a 1940-byte record leave less room than one more copy
// needs. A start-up would compact such a store at once (it keeps room for
// one largest record), so the fill and the cut run in one script.
class ReclaimCutTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    fill_ = "set Small global 7 5a\n";
    for (int i = 1; i <= 33; ++i) {
      char byte[3];
      std::snprintf(byte, sizeof byte, "%02x", i);
      fill_ += "set Big global 7 " + Repeat(byte, 1900) + "\n";
    }
    // The fill itself never compacts: every copy is still in MainStore and
    // too little room is left for one more.
    const std::vector<Json> lines = Script(fill_ + "dump\n");
    ASSERT_EQ(36u, lines.size());
    for (const Json& line : lines) ASSERT_EQ("EFI_SUCCESS", line["status"].Str()) << line["line"].Num();
    const Json& main = lines.back()["stores"][0];
    ASSERT_EQ(34u, main["records"].Size());
    ASSERT_LT(main["free_bytes"].Num(), 1940u);
    std::remove(ImagePath().c_str());
  }
  // The fill, then `script` whose line numbers start at 1.
  std::vector<Json> Scenario(const std::string& script) {
    std::remove(ImagePath().c_str());
    std::vector<Json> lines = Script(fill_ + script);
    // Renumber from the end of the fill.
    std::vector<Json> tail;
    for (Json& line : lines) {
      if (line["line"].IsNumber() && line["line"].Num() > kFillLines) tail.push_back(line);
    }
    return tail;
  }
  const Json& At(const std::vector<Json>& tail, uint64_t line) { return LineOf(tail, kFillLines + line); }

  static constexpr uint64_t kFillLines = 34;
  std::string fill_;
  const std::string oldValue_ = HexRepeat("21", 1900);  // the 33rd copy
  const std::string newValue_ = HexRepeat("ee", 1900);
};

TEST_F(ReclaimCutTest, PowerCut_EachOperationOfAReclaim_RebootFindsTheOldOrTheNewValue) {
  for (uint64_t bytes : {0, 700}) {
    bool completed = false;
    uint64_t struck = 0;
    for (uint64_t n = 1; n <= 400 && !completed; ++n) {
      SCOPED_TRACE("power-cut " + std::to_string(n) + " " + std::to_string(bytes));
      const std::vector<Json> lines = Scenario("power-cut " + std::to_string(n) + " " + std::to_string(bytes) +
                                               "\n"  // 1
                                               "set Big global 7 " +
                                               Repeat("ee", 1900) +
                                               "\n"                    // 2
                                               "reboot\n"              // 3
                                               "get Big global\n"      // 4
                                               "get Small global\n");  // 5
      ASSERT_EQ(5u, lines.size());
      const std::string update = At(lines, 2)["status"].Str();
      if (update == "EFI_SUCCESS") {
        completed = true;
      } else {
        ASSERT_EQ("POWER_LOST", update);
        ++struck;
      }
      EXPECT_EQ("EFI_SUCCESS", At(lines, 3)["status"].Str());
      const std::string value = At(lines, 4)["data"].Str();
      EXPECT_TRUE(value == oldValue_ || value == newValue_) << value.substr(0, 16);
      EXPECT_EQ("5a", At(lines, 5)["data"].Str());
    }
    EXPECT_TRUE(completed) << "the reclaim never outran the cut";
    // A compaction through BackupArea is dozens of erases and writes.
    EXPECT_GT(struck, 20u);
  }
}

TEST_F(ReclaimCutTest, PowerCut_AgainDuringTheRecoveringStartUp_TheNextStartUpStillRecovers) {
  for (uint64_t first : {3, 12, 25, 40, 55}) {
    for (uint64_t second = 1; second <= 12; second += 1) {
      SCOPED_TRACE("power-cut " + std::to_string(first) + " then " + std::to_string(second));
      const std::vector<Json> lines = Scenario("power-cut " + std::to_string(first) +
                                               " 300\n"  // 1
                                               "set Big global 7 " +
                                               Repeat("ee", 1900) +
                                               "\n"  // 2
                                               "power-cut " +
                                               std::to_string(second) +
                                               " 5\n"                  // 3
                                               "reboot\n"              // 4
                                               "reboot\n"              // 5
                                               "get Big global\n"      // 6
                                               "get Small global\n");  // 7
      ASSERT_EQ(7u, lines.size());
      const std::string firstBoot = At(lines, 4)["status"].Str();
      EXPECT_TRUE(firstBoot == "POWER_LOST" || firstBoot == "EFI_SUCCESS") << firstBoot;
      EXPECT_EQ("EFI_SUCCESS", At(lines, 5)["status"].Str());
      const std::string value = At(lines, 6)["data"].Str();
      EXPECT_TRUE(value == oldValue_ || value == newValue_) << value.substr(0, 16);
      EXPECT_EQ("5a", At(lines, 7)["data"].Str());
    }
  }
}

}  // namespace
}  // namespace tooltest

namespace tooltest {
namespace {

// The fault models reach the scripts: the same cut under another model tears
// the operation otherwise, and the next start-up recovers either way.
TEST_F(ToolTest, PowerCut_UnderEachModel_TearsItsWayAndTheRebootRecovers) {
  for (const char* model : {"prefix", "out-of-order", "partial-bits", "erase-garbage", "erase-zero"}) {
    SCOPED_TRACE(model);
    std::remove("varstore.img");
    const std::vector<Json> lines = Script("set A global 7 " + Repeat("aa", 64) +
                                           "\n"  // 1
                                           "power-cut 2 40 " +
                                           std::string(model) +
                                           " 7\n"  // 2
                                           "set A global 7 " +
                                           Repeat("bb", 64) +
                                           "\n"                // 3
                                           "reboot\n"          // 4
                                           "get A global\n");  // 5
    EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 2)["status"].Str());
    EXPECT_EQ("POWER_LOST", LineOf(lines, 3)["status"].Str());
    EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 4)["status"].Str());
    const std::string value = LineOf(lines, 5)["data"].Str();
    EXPECT_TRUE(value == HexRepeat("aa", 64) || value == HexRepeat("bb", 64)) << value;
  }
}

// A device error: the call answers EFI_DEVICE_ERROR, the machine stays on.
TEST_F(ToolTest, DeviceError_TheCallFailsThePowerStaysOn) {
  const std::vector<Json> lines = Script(
      "set A global 7 01\n"                  // 1
      "device-error 1 nothing\n"             // 2
      "set B global 7 02\n"                  // 3: its first program fails
      "get A global\n"                       // 4
      "get B global\n"                       // 5
      "device-error 1 prefix 3 permanent\n"  // 6
      "reboot\n"                             // 7
      "get A global\n");                     // 8
  EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 2)["status"].Str());
  EXPECT_EQ("EFI_DEVICE_ERROR", LineOf(lines, 3)["status"].Str());
  EXPECT_EQ("01", LineOf(lines, 4)["data"].Str());
  EXPECT_EQ("EFI_NOT_FOUND", LineOf(lines, 5)["status"].Str());
  EXPECT_EQ("EFI_SUCCESS", LineOf(lines, 6)["status"].Str());
  EXPECT_EQ("01", LineOf(lines, 8)["data"].Str());
}

}  // namespace
}  // namespace tooltest
