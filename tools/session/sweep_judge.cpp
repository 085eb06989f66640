/*
 * Compares the variables found after a power cut with the states of the uncut run. ChangedBy
 * collects the keys that differ between neighbouring states; Judge takes that set, adds what the
 * cut itself disturbed, labels each variable and derives one outcome from the labels and from a
 * comparison of the whole state.
 */
#include "tools/session/sweep_judge.h"

#include "tools/text/hex_format.h"
#include "tools/text/status_names.h"
#include "tools/text/value_text.h"

namespace tool {

std::string HeldText(const Held& held) {
  if (held.Status == EFI_NOT_FOUND) return "absent";
  if (held.Status != EFI_SUCCESS) return "GetVariable answers " + StatusName(held.Status);
  return AttributeNames(held.Attributes) + " " +
         (held.Data.empty() ? std::string("(no data)") : HexString(held.Data.data(), held.Data.size()));
}

size_t Sequence::StepOf(size_t index) const {
  for (size_t k = 0; k < Steps.size(); ++k) {
    // A step without operations matches no index. With steps {First 0, Count 3}, {3, 0} and {3,
    // 4}, index 3 gives step 2; index 9 lies past them all and falls back to the last step.
    if (index >= Steps[k].First && index - Steps[k].First < Steps[k].Count) return k;
  }
  return Steps.empty() ? 0 : Steps.size() - 1;
}

std::set<VariableKey> ChangedBy(const Sequence& sequence) {
  std::set<VariableKey> changed;
  for (size_t k = 1; k < sequence.States.size(); ++k) {
    const State& before = sequence.States[k - 1];
    const State& after = sequence.States[k];
    // Both directions are needed: this loop finds changed and removed variables, the next one
    // those that were added. A value changed and later restored is still in the set.
    for (const auto& [key, held] : before.Variables) {
      if (after.Of(key) != held) changed.insert(key);
    }
    for (const auto& [key, held] : after.Variables) {
      if (before.Of(key) != held) changed.insert(key);
    }
  }
  return changed;
}

Judged Judge(const Sequence& sequence, size_t step, const State& after, const std::set<VariableKey>& changed) {
  const State& old = sequence.Old();
  const State& fresh = sequence.New();
  // The step must have a state after it; at() throws for one out of range.
  const State& before = sequence.States.at(step);
  const State& done = sequence.States.at(step + 1);
  std::set<VariableKey> shown = changed;
  // A variable the script does not touch that the cut changed is shown too.
  for (const auto& [key, held] : after.Variables) {
    if (before.Of(key) != held && done.Of(key) != held) shown.insert(key);
  }
  for (const auto& [key, held] : before.Variables) {
    if (after.Of(key) != held && done.Of(key) != after.Of(key)) shown.insert(key);
  }
  Judged judged;
  size_t olds = 0, news = 0, betweens = 0, others = 0;
  for (const VariableKey& key : shown) {
    const Held now = after.Of(key);
    Json entry = {{"name", NameValue(key.first)}, {"guid", key.second}};
    // The old value is tested first, so a variable that ends the script with its first value
    // counts as "old".
    if (now == old.Of(key)) {
      entry["holds"] = "old";
      ++olds;
    } else if (now == fresh.Of(key)) {
      entry["holds"] = "new";
      ++news;
    } else if (now == done.Of(key) || (step > 0 && now == before.Of(key))) {
      // A value the sequence holds on its way: the one a line left.
      entry["holds"] = "between";
      // States[step + 1] is what Steps[step] left and States[step] what the step before it left,
      // hence the two indexes.
      entry["after_line"] = sequence.Steps[now == done.Of(key) ? step : step - 1].Line;
      entry["value"] = HeldText(now);
      ++betweens;
    } else {
      entry["holds"] = "other";
      entry["value"] = HeldText(now);
      ++others;
    }
    judged.Variables.push_back(entry);
  }
  // Whole: each variable may hold a value the sequence reaches, and the state
  // still be one it never passes through.
  const bool reached = after.Variables == before.Variables || after.Variables == done.Variables;
  const bool broken = after.Boot != EFI_SUCCESS || !after.EnumerationEnded;
  if (broken || !reached || others != 0) {
    judged.Outcome = "other";
  } else if (betweens == 0 && news == 0) {
    // Also the outcome when no variable is shown at all.
    judged.Outcome = "old";
  } else if (betweens == 0 && olds == 0) {
    judged.Outcome = "new";
  } else {
    judged.Outcome = "mixed";
  }
  return judged;
}

}  // namespace tool
