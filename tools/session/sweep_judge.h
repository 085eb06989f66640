// How `sweep` judges what a power cut left. A sequence is judged step by
// step: the uncut run gives the state before the script and after each of its
// lines (each read after a reboot), and a cut in the flash operations of step
// k must leave the state after step k-1 or the state after step k; any other
// state is something else. The states are plain values, so a cut's state may
// come from a rerun of the script (--replay) or from the flash built from the
// uncut run's operations (sim/machine/flash_rebuild.h), as the sweep does
// otherwise.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/flash/nor_flash.h"
#include "tools/session/result.h"

namespace tool {

using VariableKey = std::pair<std::u16string, std::string>;  // name, GUID text

// What GetVariable answers for one variable.
struct Held {
  EFI_STATUS Status = EFI_NOT_FOUND;
  UINT32 Attributes = 0;
  std::vector<UINT8> Data;
  bool operator==(const Held& other) const {
    return Status == other.Status && Attributes == other.Attributes && Data == other.Data;
  }
  bool operator!=(const Held& other) const { return !(*this == other); }
};

// The variables after a start-up.
struct State {
  EFI_STATUS Boot = EFI_SUCCESS;
  bool EnumerationEnded = true;  // the enumeration ended with EFI_NOT_FOUND, no name twice
  std::map<VariableKey, Held> Variables;
  Held Of(const VariableKey& key) const {
    auto it = Variables.find(key);
    return it == Variables.end() ? Held{} : it->second;
  }
};

// "absent", "GetVariable answers STATUS" or "ATTRS HEX" ("ATTRS (no data)").
std::string HeldText(const Held& held);

// A step of the sequence: a script line and the flash operations it made in
// the uncut run (operations First to First + Count - 1, counted from 0).
struct Step {
  size_t Line = 0;
  std::string Word;
  size_t First = 0;
  size_t Count = 0;
};

// The uncut run: the steps, and the state before the script (States[0]) and
// after each step and a reboot (States[k] after step k; the last is the state
// after the whole script). States holds Steps.size() + 1 entries.
struct Sequence {
  std::vector<Step> Steps;
  std::vector<State> States;
  std::vector<sim::FlashOperation> Operations;
  // The step whose operations hold operation `index` (counted from 0).
  size_t StepOf(size_t index) const;
  const State& Old() const { return States.front(); }
  const State& New() const { return States.back(); }
};

// The variables the script changes at any step, in the order of their keys.
std::set<VariableKey> ChangedBy(const Sequence& sequence);

// A cut's verdict: the outcome and, for each variable shown (those of
// `changed` and any other the cut changed), {"name","guid","holds"}: "old"
// (its value before the script), "new" (after it), "between" (the value a
// line left on the way, with "after_line" and "value") or "other" (with
// "value"). The outcome is "old" or "new" when every variable shown holds
// that, "mixed" for any other state the sequence passes through in that step,
// "other" for a state neither before the step nor after it (or a reboot that
// failed, or an enumeration that did not end).
struct Judged {
  std::string Outcome;
  Json Variables = Json::array();
};
Judged Judge(const Sequence& sequence, size_t step, const State& after, const std::set<VariableKey>& changed);

}  // namespace tool
