// The run functions, input readers and text forms the command table names.
// A run function only computes results (tools/session/result.h); it never prints.
#pragma once

#include <vector>

#include "tools/cli/command_table.h"
#include "tools/formats/script_runner.h"

namespace tool {

// A command's answer: op, the status, and the start-up's status as "boot".
Result Answer(const CommandContext& context, const std::string& op, EFI_STATUS status);

// variables.cpp
CommandOutcome ListCommand(CommandContext& context);
CommandOutcome GetCommand(CommandContext& context);
CommandOutcome SetCommand(CommandContext& context);
CommandOutcome DeleteCommand(CommandContext& context);
std::string ListText(const std::vector<Result>& results, const TextContext& context);
std::string GetText(const std::vector<Result>& results, const TextContext& context);
std::string SetText(const std::vector<Result>& results, const TextContext& context);
std::string DeleteText(const std::vector<Result>& results, const TextContext& context);
// Has the PrepareFn form, so it runs before the image is touched; the value goes into
// Inputs::SetData for the run function.
bool ReadSetValue(const CommandLine& line, Inputs* inputs, InputError* error);

// inspection.cpp
CommandOutcome DumpCommand(CommandContext& context);
CommandOutcome MapCommand(CommandContext& context);
CommandOutcome CheckCommand(CommandContext& context);
std::string DumpTextForm(const std::vector<Result>& results, const TextContext& context);
std::string MapText(const std::vector<Result>& results, const TextContext& context);
std::string CheckTextForm(const std::vector<Result>& results, const TextContext& context);

// efivarfs_commands.cpp
CommandOutcome ExportCommand(CommandContext& context);
// Nothing is written if the input holds key databases and the platform has Secure Boot but is
// outside Setup Mode. Otherwise a failing file does not stop the rest, and the first failure
// becomes the result's status. The --sync deletes come after all imports.
CommandOutcome ImportCommand(CommandContext& context);
// Needs at least one result. Of 5 variables with 1 skipped and 1 failed, the last line counts 3,
// "1 skipped" and "1 not exported".
std::string ExportText(const std::vector<Result>& results, const TextContext& context);
// Mode variables passed over count as skipped, not as files: 6 inputs with one of these and one
// failure give "4 of 5".
std::string ImportText(const std::vector<Result>& results, const TextContext& context);
// Only checks, leaving the inputs unfilled: clashing options exit with 2, an unusable path with 1.
bool CheckExportInput(const CommandLine& line, Inputs* inputs, InputError* error);
// Only a directory fills Skipped, and only JSON can fill ImportLayout. A path that stat fails on
// also goes to the directory reader.
bool ReadImportInput(const CommandLine& line, Inputs* inputs, InputError* error);

// salvage.cpp
CommandOutcome SalvageCommand(CommandContext& context);
std::string SalvageText(const std::vector<Result>& results, const TextContext& context);
bool CheckSalvageInput(const CommandLine& line, Inputs* inputs, InputError* error);

// image_commands.cpp
CommandOutcome InitCommand(CommandContext& context);
CommandOutcome RepairCommand(CommandContext& context);
// Has the OfflineFn form: it works from the image's bytes, with no session or boot status.
CommandOutcome DetectCommand(const CommandLine& line, const std::vector<UINT8>& bytes);
std::string DetectText(const std::vector<Result>& results, const TextContext& context);

// info.cpp
CommandOutcome InfoCommand(CommandContext& context);
std::string InfoText(const std::vector<Result>& results, const TextContext& context);

// mount.cpp
CommandOutcome MountCommand(CommandContext& context);
bool CheckMountInput(const CommandLine& line, Inputs* inputs, InputError* error);

// run.cpp
CommandOutcome RunCommand(CommandContext& context);
// Fills Inputs::Script before the boot, so a script that cannot be read is reported with the image
// untouched.
bool ReadScriptInput(const CommandLine& line, Inputs* inputs, InputError* error);

// sweep.cpp
CommandOutcome SweepCommand(CommandContext& context);
bool ReadSweepScript(const CommandLine& line, Inputs* inputs, InputError* error);
std::string SweepText(const std::vector<Result>& results, const TextContext& context);

}  // namespace tool
