// The commands for people (and, with --json, for scripts): each runs on a
// session whose start-up has happened, prints its result, and answers the
// process's exit status (0 unless a file of its own could not be written).
#pragma once

#include <vector>

#include "tools/command_line.h"
#include "tools/efivarfs.h"
#include "tools/session.h"
#include "tools/store_walk.h"

namespace tool {

struct CommandContext {
  Session& Live;  // the power-on the command runs in
  const CommandLine& Line;
  EFI_STATUS BootStatus;
  AreaPlacement Placement;
  std::vector<UINT8> FlashBefore;  // the flash as the start-up found it
  std::vector<UINT8> SetData;      // set: the value, read before the boot
  std::vector<EfivarfsFile> Imports;  // import: the files, read before the boot
};

int ListCommand(CommandContext& context);
int GetCommand(CommandContext& context);
int SetCommand(CommandContext& context);
int DeleteCommand(CommandContext& context);
int DumpCommand(CommandContext& context);
int MapCommand(CommandContext& context);
int CheckCommand(CommandContext& context);
int ExportCommand(CommandContext& context);
int ImportCommand(CommandContext& context);

}  // namespace tool
