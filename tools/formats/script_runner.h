// Runs a parsed script on a session, one operation after the other, and
// answers one Result a line of the script (tools/session/result.h), after the
// start-up's own {"op":"boot"}.
//
// A power cut makes the operation it strikes answer POWER_LOST; until the
// next reboot the machine is off, and every other operation answers
// POWER_OFF without reaching the machine (power-cut itself still arms the
// next cut, so a script can cut the power during the reboot's start-up).
#pragma once

#include <functional>
#include <vector>

#include "tools/render/render.h"
#include "tools/session/result.h"
#include "tools/formats/script.h"
#include "tools/session/session.h"
#include "tools/session/store_walk.h"

namespace tool {

// The start-up's result: "boot" and its status.
Result BootResult(EFI_STATUS status, const std::vector<std::string>& violations);
// One result for each operation, in order, each with the violations of its
// own operation, handed to `emit` as soon as the operation is done.
void RunScript(Session& session, const std::vector<ScriptOp>& ops, const AreaPlacement& placement,
               const std::function<void(Result&&)>& emit);
// One line a result, for a person: "line N: what was done: STATUS, ...".
std::string ScriptText(const std::vector<Result>& results, const TextContext& context);

}  // namespace tool
