// Runs a parsed script on a session, one operation after the other, and
// prints one result a line: for a person, or with --json one JSON object a
// line, beginning with the start-up's {"op":"boot","status":...}.
//
// A power cut makes the operation it strikes answer POWER_LOST; until the
// next reboot the machine is off, and every other operation answers
// POWER_OFF without reaching the machine (power-cut itself still arms the
// next cut, so a script can cut the power during the reboot's start-up).
#pragma once

#include <cstdio>
#include <vector>

#include "tools/script.h"
#include "tools/session.h"
#include "tools/store_walk.h"

namespace tool {

struct RunSettings {
  bool Json = false;
  AreaPlacement Placement;
};

void PrintBoot(EFI_STATUS status, const std::vector<std::string>& violations, const RunSettings& settings);
void RunScript(Session& session, const std::vector<ScriptOp>& ops, const RunSettings& settings);

// The stores as they are now: MainStore and BackupArea from the flash, and
// the volatile store when the tool can see it.
std::vector<StoreView> CurrentStores(Session& session, const AreaPlacement& placement, bool withVolatile);

// Writes text to standard output as it is.
void Print(const std::string& text);
// "varstore: warning: ..." on standard error, one line for each.
void WarnViolations(const std::vector<std::string>& violations);

}  // namespace tool
