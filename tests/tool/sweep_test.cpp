// --trace and sweep, through the binary: the trace's numbers are the ones
// power-cut N strikes and its ranges cover every byte the run changed; a
// sweep over scripts with a known outcome reports it cut by cut, variable by
// variable, and never writes the image.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "tool_fixture.h"

namespace tooltest {
namespace {

std::vector<Json> FlashLines(const std::vector<Json>& lines) {
  std::vector<Json> out;
  for (const Json& line : lines) {
    if (line["op"].Str() == "flash") out.push_back(line);
  }
  return out;
}

std::vector<Json> OpLines(const std::vector<Json>& lines, const std::string& op) {
  std::vector<Json> out;
  for (const Json& line : lines) {
    if (line["op"].Str() == op) out.push_back(line);
  }
  return out;
}

const char kTwoUpdates[] =
    "set A global 7 "
    "11*40\n"
    "set A global 7 "
    "22*40\n";

TEST_F(ToolTest, Trace_CoversEveryChangedByte_AndItsNumbersAreThoseOfPowerCut) {
  const Bytes before = FormattedImage();
  const ToolRun traced = Run({"--json", "--trace", "run", "-"}, kTwoUpdates);
  ASSERT_EQ(0, traced.ExitCode) << traced.Err;
  const std::vector<Json> lines = traced.Lines();
  const std::vector<Json> operations = FlashLines(lines);
  ASSERT_GE(operations.size(), 4u);
  // Which script line each numbered operation belongs to: the results follow
  // the operations they made.
  std::vector<uint64_t> lineOf;
  uint64_t pending = 0;
  for (const Json& line : lines) {
    if (line["op"].Str() == "flash") {
      ASSERT_TRUE(line.Has("n")) << "the formatted image needs no start-up work";
      EXPECT_EQ(++pending, line["n"].Num());
      const std::string area = line["area"].Str();
      ASSERT_TRUE(area == "MainStore" || area == "BackupArea") << area;
      const uint64_t base = area == "MainStore" ? kMainOffset : kBackupOffset;
      EXPECT_EQ(base + line["area_offset"].Num(), line["image_offset"].Num());
      EXPECT_TRUE(line["kind"].Str() == "program" || line["kind"].Str() == "erase");
      EXPECT_GT(line["length"].Num(), 0u);
    } else if (line.Has("line")) {
      lineOf.resize(pending, line["line"].Num());
    }
  }
  ASSERT_EQ(operations.size(), lineOf.size());
  // Every byte that changed lies in a traced range.
  const Bytes after = ReadFile("varstore.img");
  ASSERT_EQ(before.size(), after.size());
  std::vector<bool> covered(after.size(), false);
  for (const Json& op : operations) {
    for (uint64_t i = 0; i < op["length"].Num(); ++i) covered.at(op["image_offset"].Num() + i) = true;
  }
  size_t changed = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    if (before[i] == after[i]) continue;
    ++changed;
    EXPECT_TRUE(covered[i]) << "byte " << i << " changed outside the trace";
  }
  EXPECT_GT(changed, 0u);
  // power-cut N as the first line strikes the script line of operation N
  // (the script's lines move down by one).
  for (uint64_t n = 1; n <= operations.size(); ++n) {
    SCOPED_TRACE("power-cut " + std::to_string(n));
    WriteFile("varstore.img", before);
    const std::vector<Json> cut = Script("power-cut " + std::to_string(n) + "\n" + kTwoUpdates);
    EXPECT_EQ("POWER_LOST", LineOf(cut, lineOf[n - 1] + 1)["status"].Str());
  }
  // The text form: the same operations on standard error, the results alone on
  // standard output.
  WriteFile("varstore.img", before);
  const ToolRun text = Run({"--trace", "run", "-"}, kTwoUpdates);
  ASSERT_EQ(0, text.ExitCode) << text.Err;
  size_t traceLines = 0;
  for (size_t at = text.Err.find("varstore: trace: #"); at != std::string::npos;
       at = text.Err.find("varstore: trace: #", at + 1)) {
    ++traceLines;
  }
  EXPECT_EQ(operations.size(), traceLines) << text.Err;
  EXPECT_NE(std::string::npos, text.Err.find("program MainStore+0x")) << text.Err;
  EXPECT_EQ(std::string::npos, text.Out.find("trace")) << text.Out;
}

TEST_F(ToolTest, Trace_NumbersTheStartUpsOwnWorkApart) {
  BlankImage();  // the start-up formats both areas
  const ToolRun run = Run({"--json", "--trace", "list"});
  ASSERT_EQ(0, run.ExitCode) << run.Err;
  const std::vector<Json> operations = FlashLines(run.Lines());
  ASSERT_FALSE(operations.empty());
  for (size_t i = 0; i < operations.size(); ++i) {
    EXPECT_FALSE(operations[i].Has("n"));
    EXPECT_EQ(i + 1, operations[i]["start_up"].Num());
  }
}

struct Sweep {
  int ExitCode;
  std::vector<Json> Cuts;
  Json Summary;
};

class SweepTest : public ToolTest {
 protected:
  // `setup` run first (and kept in the image), then a sweep of `script`,
  // which must leave the image as it was.
  Sweep SweepOf(const std::string& setup, const std::string& script) {
    FormattedImage();
    if (!setup.empty()) Script(setup);
    const Bytes image = ReadFile("varstore.img");
    WriteText("sweep.script", script);
    const ToolRun run = Run({"--json", "sweep", "sweep.script"});
    EXPECT_EQ(image, ReadFile("varstore.img")) << "the sweep wrote the image";
    const std::vector<Json> lines = run.Lines();
    Sweep sweep{run.ExitCode, OpLines(lines, "cut"), Json()};
    const std::vector<Json> summaries = OpLines(lines, "sweep");
    EXPECT_EQ(1u, summaries.size()) << run.Out << run.Err;
    if (!summaries.empty()) sweep.Summary = summaries[0];
    return sweep;
  }
};

std::string Holds(const Json& cut, const std::string& name) {
  for (const Json& v : cut["variables"].Items()) {
    if (v["name"].Str() == name) return v["holds"].Str();
  }
  return "(not reported)";
}

TEST_F(SweepTest, OneUpdate_EveryCutLeavesTheOldOrTheNewValue) {
  const Sweep sweep = SweepOf("set A global 7 11*40\nset B global 7 0b\n", "set A global 7 22*40\n");
  EXPECT_EQ(0, sweep.ExitCode);
  const uint64_t operations = sweep.Summary["operations"].Num();
  ASSERT_GE(operations, 3u);
  // Each operation cut before its first byte, and torn.
  EXPECT_GT(sweep.Cuts.size(), operations);
  EXPECT_EQ(sweep.Cuts.size(), sweep.Summary["cuts"].Num());
  std::set<uint64_t> numbers;
  std::set<std::string> seen;
  for (const Json& cut : sweep.Cuts) {
    numbers.insert(cut["n"].Num());
    EXPECT_EQ("EFI_SUCCESS", cut["status"].Str());
    EXPECT_LT(cut["bytes"].Num(), cut["length"].Num());
    const std::string holds = Holds(cut, "A");
    EXPECT_TRUE(holds == "old" || holds == "new") << holds;
    EXPECT_EQ(holds, cut["outcome"].Str());
    EXPECT_EQ("(not reported)", Holds(cut, "B"));  // untouched, and it stayed so
    seen.insert(holds);
  }
  EXPECT_EQ(operations, numbers.size());
  EXPECT_EQ(*numbers.rbegin(), operations);
  EXPECT_EQ((std::set<std::string>{"old", "new"}), seen);
  EXPECT_EQ(0u, sweep.Summary["other"].Num());
  EXPECT_EQ(0u, sweep.Summary["mixed"].Num());
  EXPECT_EQ(sweep.Cuts.size(), sweep.Summary["old"].Num() + sweep.Summary["new"].Num());
}

TEST_F(SweepTest, TwoVariables_ReportedOneByOne_ASequenceThatIsNotAtomicShowsMixes) {
  const Sweep sweep = SweepOf("set A global 7 01\n", "set A global 7 02\nset B global 7 03\n");
  EXPECT_EQ(0, sweep.ExitCode);  // each variable is old or new: nothing else happened
  bool mixed = false, allOld = false;
  for (const Json& cut : sweep.Cuts) {
    const std::string a = Holds(cut, "A"), b = Holds(cut, "B");
    ASSERT_TRUE(a == "old" || a == "new") << a;
    ASSERT_TRUE(b == "old" || b == "new") << b;
    // The script sets A first: B is never new while A is old.
    EXPECT_FALSE(a == "old" && b == "new");
    if (a == "new" && b == "old") {
      mixed = true;
      EXPECT_EQ("mixed", cut["outcome"].Str());
    }
    allOld |= a == "old" && b == "old";
  }
  // (Both new only once the last operation is complete: the uncut run.)
  EXPECT_TRUE(mixed && allOld);
  EXPECT_GT(sweep.Summary["mixed"].Num(), 0u);
  ASSERT_EQ(2u, sweep.Summary["variables"].Size());
}

// A sequence is judged step by step: a cut in a line's flash operations may
// leave the state before that line or the state after it. Both scripts pass
// through a state that is neither their start nor their end.
TEST_F(SweepTest, AStateTheSequencePassesThrough_IsNoFalseAlarm) {
  struct Case {
    const char* Script;
    const char* Between;  // the value A holds after line 1, as the text shows it
  };
  const Case cases[] = {
      // A comes and goes: absent before and after, present after line 1.
      {"set A global 7 0a0b\ndelete A global\n", "nv,bs,rt 0a0b"},
      // A written twice: a cut in the second write may leave the first value.
      {"set A global 7 11*40\nset A global 7 22*40\n", "nv,bs,rt 1111111111111111...11111111 (40 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Script);
    const Sweep sweep = SweepOf("", c.Script);
    EXPECT_EQ(0, sweep.ExitCode);
    EXPECT_EQ(0u, sweep.Summary["other"].Num());
    std::map<uint64_t, uint64_t> cutsIn;  // line: cuts
    bool between = false;
    for (const Json& cut : sweep.Cuts) {
      const uint64_t line = cut["line"].Num();
      ++cutsIn[line];
      const std::string holds = Holds(cut, "A");
      EXPECT_NE("other", cut["outcome"].Str());
      // Line 1's cuts leave A absent or as line 1 left it; line 2's as line
      // 1 left it or as line 2 does.
      if (line == 1) EXPECT_TRUE(holds == "old" || holds == "between") << holds;
      if (line == 2) EXPECT_TRUE(holds == "between" || holds == "new") << holds;
      if (holds == "between") {
        EXPECT_EQ("mixed", cut["outcome"].Str());
        for (const Json& v : cut["variables"].Items()) EXPECT_EQ(1u, v["after_line"].Num());
        between |= line == 2;
      }
    }
    EXPECT_TRUE(between) << "no cut in line 2 left line 1's value";
    // The summary says which lines the cuts fell in.
    EXPECT_EQ(2u, sweep.Summary["steps"].Size());
    for (const Json& step : sweep.Summary["steps"].Items()) {
      EXPECT_EQ(cutsIn[step["line"].Num()], step["cuts"].Num());
      EXPECT_GT(step["cuts"].Num(), 0u);
      EXPECT_EQ(0u, step["other"].Num());
    }
    // The text form: each cut with its line, the long value shortened.
    WriteText("sweep.script", c.Script);
    const ToolRun text = Run({"sweep", "sweep.script"});
    EXPECT_EQ(0, text.ExitCode) << text.Out;
    EXPECT_NE(std::string::npos, text.Out.find(std::string("\"A\" as after line 1 (") + c.Between + ")")) << text.Out;
    EXPECT_NE(std::string::npos, text.Out.find("line 2: cut in #")) << text.Out;
    EXPECT_NE(std::string::npos, text.Out.find("  line 2 (")) << text.Out;
    EXPECT_EQ(std::string::npos, text.Out.find(std::string(80, '1'))) << text.Out;
  }
}

// Each cut's flash is built from the uncut run's operations; --replay runs
// the script again up to every cut, as `power-cut N` does. Both must find the
// same flash operations, the same states after the reboots and so the same
// verdicts, byte for byte, also where the cuts fall in a reclaim of
// MainStore through BackupArea, in the update that needs it or in the
// start-up of a reboot line.
TEST_F(SweepTest, RebuiltAndReplayedCuts_AnswerTheSame) {
  // Small, then 31 copies of a 1900-byte Big: room for two more copies, and
  // enough for a start-up to leave the store as it is.
  std::string fill = "set Small global 7 5a\n";
  for (int i = 1; i <= 31; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", i);
    fill += std::string("set Big global 7 ") + byte + "*1900\n";
  }
  struct Case {
    const char* What;
    std::string Setup;
    std::string Script;
    uint64_t ReclaimLine;  // the line whose cuts fall in a reclaim (0: none)
  };
  const Case cases[] = {
      {"one update", "set A global 7 11*40\nset B global 7 0b\n", "set A global 7 22*40\n", 0},
      {"a variable that comes and goes over a reboot, and a volatile one", "set B global 7 0b\n",
       "set A global 7 0a0b\nreboot\ndelete A global\nset V global 6 01\ndelete B global\n", 0},
      {"the third update reclaims", fill,
       "set Big global 7 e1*1900\nset Big global 7 e2*1900\nset Big global 7 e3*1900\n", 3},
      {"the reboot's start-up reclaims", fill,
       "set Big global 7 e1*1900\nset Big global 7 e2*1900\nreboot\nset Small global 7 5b\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FormattedImage();
    if (!c.Setup.empty()) Script(c.Setup);
    const Bytes image = ReadFile("varstore.img");
    WriteText("sweep.script", c.Script);
    const ToolRun rebuilt = Run({"--json", "sweep", "sweep.script"});
    EXPECT_EQ(image, ReadFile("varstore.img")) << "the sweep wrote the image";
    const ToolRun replayed = Run({"--json", "sweep", "--replay", "sweep.script"});
    EXPECT_EQ(image, ReadFile("varstore.img")) << "the sweep --replay wrote the image";
    EXPECT_EQ(0, replayed.ExitCode) << replayed.Err;
    EXPECT_EQ(replayed.ExitCode, rebuilt.ExitCode);
    EXPECT_EQ(replayed.Err, rebuilt.Err);
    EXPECT_EQ(replayed.Out, rebuilt.Out);
    // Line by line, to say where they part.
    const std::vector<Json> a = rebuilt.Lines(), b = replayed.Lines();
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i]["op"].Str() != "cut") continue;
      EXPECT_EQ(b[i]["n"].Num(), a[i]["n"].Num());
      EXPECT_EQ(b[i]["bytes"].Num(), a[i]["bytes"].Num());
      EXPECT_EQ(b[i]["outcome"].Str(), a[i]["outcome"].Str())
          << "cut " << a[i]["n"].Num() << ":" << a[i]["bytes"].Num();
    }
    const std::vector<Json> cuts = OpLines(a, "cut");
    ASSERT_FALSE(cuts.empty());
    std::set<std::string> outcomes;
    bool erased = false;
    for (const Json& cut : cuts) {
      outcomes.insert(cut["outcome"].Str());
      erased |= cut["line"].Num() == c.ReclaimLine && cut["kind"].Str() == "erase";
    }
    EXPECT_GE(outcomes.size(), 2u);  // the cuts leave several states to compare
    if (c.ReclaimLine != 0) EXPECT_TRUE(erased) << "no cut in an erase of line " << c.ReclaimLine;
  }
}

TEST_F(SweepTest, AScriptThatCutsThePowerItself_IsRefused) {
  FormattedImage();
  WriteText("sweep.script", "set A global 7 01\npower-cut 2\n");
  const ToolRun run = Run({"sweep", "sweep.script"});
  EXPECT_EQ(1, run.ExitCode);
  EXPECT_NE(std::string::npos, run.Err.find("sweep.script:2: power-cut has no place in a sweep")) << run.Err;
}

}  // namespace
}  // namespace tooltest
