#include "tools/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tools/command_table.h"
#include "tools/image_file.h"
#include "tools/platform_choices.h"
#include "tools/render.h"
#include "tools/session.h"
#include "tools/status_names.h"

namespace tool {
namespace {

int Error(int code, const std::string& message) {
  std::fprintf(stderr, "varstore: %s\n", message.c_str());
  if (code == kExitUsage) std::fprintf(stderr, "(varstore --help shows the commands and options)\n");
  return code;
}

bool ColourWanted(ColourChoice choice) {
  switch (choice) {
    case ColourChoice::Always: return true;
    case ColourChoice::Never: return false;
    default: return isatty(STDOUT_FILENO) != 0 && std::getenv("NO_COLOR") == nullptr;
  }
}

// Runs the command on the booted session and prints what it answered; the
// command's own exit status.
int RunAndRender(CommandContext& context) {
  const CommandSpec& command = *context.Line.Command;
  if (context.BootStatus != EFI_SUCCESS && !context.Line.Json && !command.ReportsBoot) {
    std::fprintf(stderr, "varstore: warning: the driver's start-up answered %s\n",
                 StatusName(context.BootStatus).c_str());
  }
  RenderSettings settings;
  settings.Json = context.Line.Json;
  settings.Text = command.Text != nullptr ? command.Text : PlainText;
  settings.Context.Line = &context.Line;
  settings.Context.Colour = !context.Line.Json && ColourWanted(context.Line.Colour);
  if (command.OneByOne) context.Emit = [&settings](Result&& result) { Render({result}, settings); };
  CommandOutcome outcome = command.Run(context);
  // What the platform recorded during the command (and its start-up) goes
  // with the command's last result.
  const std::vector<std::string> late = context.Live.NewViolations();
  if (!outcome.Results.empty()) {
    std::vector<std::string>& last = outcome.Results.back().Violations;
    last.insert(last.end(), late.begin(), late.end());
  } else {
    WarnViolations(late);
  }
  if (command.OneByOne) {
    for (const Result& result : outcome.Results) Render({result}, settings);
  } else {
    Render(outcome.Results, settings);
  }
  for (const std::string& error : outcome.Errors) std::fprintf(stderr, "varstore: %s\n", error.c_str());
  return outcome.Errors.empty() ? kExitOk : kExitFile;
}

}  // namespace

int RunTool(const std::vector<std::string>& args) {
  CommandLine line;
  std::string error;
  switch (ParseCommandLine(args, &line, &error)) {
    case ParseOutcome::Help:
      std::fputs(UsageText().c_str(), stdout);
      return kExitOk;
    case ParseOutcome::Error:
      return Error(kExitUsage, error);
    case ParseOutcome::Ready:
      break;
  }
  const CommandSpec& command = *line.Command;

  // ---- Inputs, before anything is touched.
  Inputs inputs;
  InputError inputError;
  if (command.Prepare != nullptr && !command.Prepare(line, &inputs, &inputError)) {
    return Error(inputError.ExitCode, inputError.Message);
  }

  // ---- The image and the machine.
  ImageFile image;
  if (!OpenImageFile(line.ImagePath, line.Geometry, &image, &error)) return Error(kExitFile, error);
  const sim::MachineDescription description = DescribeMachine(line.Geometry, image, line.Platform);
  std::unique_ptr<Session> session = Session::Open(image, description, line.Platform.DriverFile, &error);
  if (session == nullptr) return Error(kExitFile, error);

  // ---- The power-on.
  AreaPlacement placement;
  placement.MainOffset = line.Geometry.VariableOffset;
  placement.BackupOffset = line.Geometry.BackupAreaOffset();
  placement.Length = line.Geometry.VariableLength;
  std::vector<UINT8> flashBefore = session->FlashBytes();
  session->Machine().Flash().ClearOperations();
  const EFI_STATUS bootStatus = session->Boot();
  CommandContext context{*session, line, bootStatus, placement, std::move(flashBefore), inputs, {}};
  const int exitCode = RunAndRender(context);
  WarnViolations(session->NewViolations());

  // ---- The flash back into the image.
  const std::vector<UINT8> flashAfter = session->FlashBytes();
  if (!image.Existed || flashAfter != image.Bytes) {
    if (!WriteFileAtomically(line.ImagePath, flashAfter, &error)) return Error(kExitFile, error);
  }
  return exitCode;
}

}  // namespace tool
