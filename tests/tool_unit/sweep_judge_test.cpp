// The sweep's judge: a cut in a line may leave the state before that line or
// after it, read whole. States a correct driver never leaves are made by hand
// here, since the tool cannot bring one about: a state whose variables each
// hold a value the sequence reaches, but in a combination it never passes
// through, is something else.
#include <gtest/gtest.h>

#include "tools/session/sweep_judge.h"

namespace tool {
namespace {

State With(std::map<std::string, UINT8> values) {
  State state;
  for (const auto& [name, value] : values) {
    Held held;
    held.Status = EFI_SUCCESS;
    held.Attributes = 7;
    held.Data = {value};
    state.Variables[{std::u16string(name.begin(), name.end()), "G"}] = held;
  }
  return state;
}

TEST(SweepJudge, ACutInALine_LeavesTheStateBeforeItOrAfterIt_AnyOtherIsSomethingElse) {
  // set A 02 (line 1), set B 03 (line 3), from A = 01.
  Sequence sequence;
  sequence.Steps = {{1, "set", 0, 4}, {3, "set", 4, 4}};
  sequence.States = {With({{"A", 1}}), With({{"A", 2}}), With({{"A", 2}, {"B", 3}})};
  const std::set<VariableKey> changed = ChangedBy(sequence);
  ASSERT_EQ(2u, changed.size());
  State failed = With({{"A", 1}});
  failed.Boot = EFI_DEVICE_ERROR;
  State unended = With({{"A", 2}});
  unended.EnumerationEnded = false;
  struct Case {
    const char* What;
    size_t Step;
    State After;
    const char* Outcome;
    const char* HoldsA;
    const char* HoldsB;
  };
  const Case cases[] = {
      {"line 1 undone", 0, With({{"A", 1}}), "old", "old", "old"},
      {"line 1 done", 0, With({{"A", 2}}), "mixed", "new", "old"},
      {"line 3 undone", 1, With({{"A", 2}}), "mixed", "new", "old"},
      {"line 3 done", 1, With({{"A", 2}, {"B", 3}}), "new", "new", "new"},
      // Each value one the sequence reaches, the whole a state it never has.
      {"line 3 done, line 1 lost", 1, With({{"A", 1}, {"B", 3}}), "other", "old", "new"},
      {"a cut in line 1 that did line 3's work", 0, With({{"A", 2}, {"B", 3}}), "other", "new", "new"},
      {"a value never written", 1, With({{"A", 9}}), "other", "other", "old"},
      {"the reboot failed", 0, failed, "other", "old", "old"},
      {"the enumeration did not end", 1, unended, "other", "new", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const Judged judged = Judge(sequence, c.Step, c.After, changed);
    EXPECT_EQ(c.Outcome, judged.Outcome);
    ASSERT_EQ(2u, judged.Variables.size());
    EXPECT_EQ(c.HoldsA, judged.Variables[0]["holds"].get<std::string>());
    EXPECT_EQ(c.HoldsB, judged.Variables[1]["holds"].get<std::string>());
  }
}

TEST(SweepJudge, AValueALineLeftOnTheWay_IsBetween_WithThatLine) {
  // set A 02 (line 2), set A 03 (line 5), from A absent.
  Sequence sequence;
  sequence.Steps = {{2, "set", 0, 3}, {5, "set", 3, 3}};
  sequence.States = {With({}), With({{"A", 2}}), With({{"A", 3}})};
  const std::set<VariableKey> changed = ChangedBy(sequence);
  for (size_t step : {0u, 1u}) {
    const Judged judged = Judge(sequence, step, With({{"A", 2}}), changed);
    EXPECT_EQ("mixed", judged.Outcome) << step;
    EXPECT_EQ("between", judged.Variables[0]["holds"].get<std::string>());
    EXPECT_EQ(2u, judged.Variables[0]["after_line"].get<size_t>());
    EXPECT_EQ("nv,bs,rt 02", judged.Variables[0]["value"].get<std::string>());
  }
}

}  // namespace
}  // namespace tool
