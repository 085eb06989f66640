#include "tools/cli/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "tools/cli/command_table.h"
#include "tools/session/flash_trace.h"
#include "tools/text/hex_format.h"
#include "tools/image/image_file.h"
#include "tools/image/image_hold.h"
#include "tools/image/image_layout.h"
#include "tools/image/interrupt.h"
#include "tools/image/output_file.h"
#include "tools/session/platform_choices.h"
#include "tools/render/render.h"
#include "tools/session/session.h"
#include "tools/session/startup_check.h"
#include "tools/text/status_names.h"

namespace tool {
namespace {

// Whether the run was asked for JSON, and by which command, for its errors.
bool gJsonErrors = false;
std::string gOp;

// An error that is the run's answer: on standard error, and in --json mode
// a JSON object on standard output too, so a program reading the objects
// sees why there is no answer.
void StateError(int code, const std::string& message) {
  if (gJsonErrors) {
    Json object = Json::object();
    object["op"] = gOp.empty() ? Json(nullptr) : Json(gOp);
    object["status"] = "ERROR";
    object["error"] = message;
    object["exit"] = code;
    Print(JsonText(object) + "\n");
  }
  std::fprintf(stderr, "varstore: %s\n", message.c_str());
}

int Error(int code, const std::string& message) {
  StateError(code, message);
  if (code == kExitUsage) std::fprintf(stderr, "(varstore --help shows the commands and options)\n");
  return code;
}

// The exit status of an outcome, and its errors stated: a command that
// failed before it had an answer (no result) states each as the run's error.
int FinishOutcome(const CommandOutcome& outcome) {
  const int code = outcome.Exit != kExitOk ? outcome.Exit : (outcome.Errors.empty() ? kExitOk : kExitFile);
  for (const std::string& error : outcome.Errors) {
    if (outcome.Results.empty()) StateError(code, error);
    else std::fprintf(stderr, "varstore: %s\n", error.c_str());
  }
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
  const bool shown = !(context.Line.Quiet && !context.Line.Json);
  // --trace: the flash operations made so far and not yet shown, before the
  // result they belong to (the start-up's first).
  const sim::NorFlash& flash = context.Live.Machine().Flash();
  const size_t startUpOperations = flash.Operations().size();
  size_t traced = 0;
  auto showTrace = [&]() {
    if (!context.Line.Trace) return;
    const std::vector<sim::FlashOperation>& operations = flash.Operations();
    for (; traced < operations.size(); ++traced) {
      const bool startUp = traced < startUpOperations;
      const UINT64 number = startUp ? traced + 1 : traced - startUpOperations + 1;
      const Json fields =
          FlashOperationFields(operations[traced], number, startUp, flash.PhysicalBase(), context.Placement);
      if (context.Line.Json) Print(JsonText(fields) + "\n");
      else std::fprintf(stderr, "varstore: trace: %s\n", FlashOperationText(fields).c_str());
    }
  };
  showTrace();
  if (command.OneByOne) {
    context.Emit = [&settings, shown, &showTrace](Result&& result) {
      showTrace();
      if (shown) Render({result}, settings);
    };
  }
  CommandOutcome outcome = command.Run(context);
  showTrace();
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
    for (const Result& result : outcome.Results) {
      if (shown) Render({result}, settings);
    }
  } else if (shown) {
    Render(outcome.Results, settings);
  }
  if (!context.Line.Quiet) {
    for (const std::string& warning : outcome.Warnings)
      std::fprintf(stderr, "varstore: warning: %s\n", warning.c_str());
  }
  return FinishOutcome(outcome);
}

// The offline commands read the file and answer without a boot.
int RunOffline(const CommandLine& line) {
  std::vector<UINT8> bytes;
  std::string error;
  if (!ReadWholeFile(line.Path, &bytes, &error)) return Error(kExitFile, error);
  const CommandSpec& command = *line.Command;
  const CommandOutcome outcome = command.Offline(line, bytes);
  RenderSettings settings;
  settings.Json = line.Json;
  settings.Text = command.Text != nullptr ? command.Text : PlainText;
  settings.Context.Line = &line;
  if (!(line.Quiet && !line.Json)) Render(outcome.Results, settings);
  return FinishOutcome(outcome);
}

// How the run takes the image: a command that only looks, or any command
// under --dry-run, holds it shared and never writes it.
HoldMode ModeFor(const CommandLine& line, bool exists) {
  const ImageAccess access = line.Command->Access;
  if (access == ImageAccess::Reads || (line.DryRun && exists) || line.ReadOnly) return HoldMode::Read;
  if (access == ImageAccess::Writes) return HoldMode::Write;
  return HoldMode::Create;
}

int Interrupted(bool written) {
  const int signal = InterruptSignal();
  std::fprintf(stderr, "varstore: interrupted by %s; %s\n", signal == SIGINT ? "SIGINT" : "SIGTERM",
               written ? "the image was written before the run ended" : "the image was not changed");
  return 128 + signal;
}

// What the run works on once the image is held: the hold (none for a new
// image under --dry-run, which only lives in memory), the image's bytes, the
// layout file it came with and the machine built over it.
struct PowerOn {
  std::unique_ptr<ImageHold> Hold;
  bool IsNew = false;
  std::string ImagePath;   // the file the image is (symlinks resolved)
  std::string LayoutUsed;  // the layout file the geometry came from, if any
  ImageFile Image;
  std::unique_ptr<Session> Live;
  std::vector<UINT8> AfterStartUp;  // the flash as the start-up left it
  // What the start-up threw away of the image's variables, in words ("" when
  // nothing: LossText), and whether the run refused to write it back.
  std::string Loss;
  bool Refused = false;
};

// A step of the run either goes on (nothing) or ends it with an exit status.
using Stop = std::optional<int>;

// Inputs, layout and driver file, before anything is touched.
Stop CheckBeforeTouching(CommandLine& line, Inputs* inputs, std::string* layoutUsed) {
  const CommandSpec& command = *line.Command;
  InputError inputError;
  if (command.Prepare != nullptr && !command.Prepare(line, inputs, &inputError)) {
    return Error(inputError.ExitCode, inputError.Message);
  }
  // The layout: the image's layout file, then the options.
  std::string contradiction;
  std::string error;
  if (!ApplyLayoutFile(line.ImagePath, line.LayoutFile, &line.Geometry, layoutUsed, &contradiction, &error)) {
    return Error(kExitFile, error);
  }
  const std::string problem = line.Geometry.Validate();
  if (!problem.empty()) return Error(kExitUsage, problem);
  if (!contradiction.empty()) return Error(kExitUsage, contradiction);
  if (!line.Platform.DriverFile.empty() && access(line.Platform.DriverFile.c_str(), R_OK) != 0) {
    return Error(kExitFile, "--driver " + line.Platform.DriverFile + ": " + std::strerror(errno));
  }
  return std::nullopt;
}

// The image, held for the whole power-on, and the machine over it.
Stop HoldImage(const CommandLine& line, PowerOn* on) {
  const CommandSpec& command = *line.Command;
  std::string error;
  struct stat found;
  const bool exists = stat(line.ImagePath.c_str(), &found) == 0;
  if (command.Access == ImageAccess::Makes && exists) {
    return Error(kExitFile, "the image " + line.ImagePath + " already exists; init makes only new images");
  }
  if (line.DryRun && !exists && command.Access != ImageAccess::Reads) {
    on->IsNew = true;  // a new image that only lives in memory
  } else {
    on->Hold = ImageHold::Take(line.ImagePath, ModeFor(line, exists), line.WaitSeconds, &error);
    // A signal that ended the wait for another process's lock ends the run
    // as a signal does, with its own exit status.
    if (on->Hold == nullptr) return InterruptRequested() ? Interrupted(false) : Error(kExitFile, error);
    on->IsNew = on->Hold->Created();
  }
  if (InterruptRequested()) return Interrupted(false);
  on->ImagePath = on->Hold != nullptr ? on->Hold->Target() : line.ImagePath;
  if (!OpenImageFile(on->ImagePath, on->IsNew, line.Geometry, &on->Image, &error)) return Error(kExitFile, error);
  if (on->Image.Existed && on->LayoutUsed.empty()) {
    const std::string contradiction = CheckLayoutAgainstImage(on->Image.Bytes, line.Geometry);
    if (!contradiction.empty()) return Error(kExitFile, contradiction);
  }
  const sim::MachineDescription description = DescribeMachine(line.Geometry, on->Image, line.Platform);
  on->Live = Session::Open(on->Image, description, line.Platform.DriverFile, &error);
  if (on->Live == nullptr) return Error(kExitFile, error);
  return std::nullopt;
}

// The start-up and the command, with what they answered printed; the
// command's exit status.
int BootAndRun(const CommandLine& line, Inputs& inputs, PowerOn& on) {
  AreaPlacement placement;
  placement.MainOffset = line.Geometry.VariableOffset;
  placement.BackupOffset = line.Geometry.BackupAreaOffset();
  placement.Length = line.Geometry.VariableLength;
  Session& session = *on.Live;
  std::vector<UINT8> flashBefore = session.FlashBytes();
  session.Machine().Flash().ClearOperations();
  const EFI_STATUS bootStatus = session.Boot();
  on.AfterStartUp = session.FlashBytes();
  if (line.Verbose) {
    std::fprintf(stderr, "varstore: image %s%s; MainStore at %s, BackupArea at %s, %s bytes each (%s); start-up: %s\n",
                 on.ImagePath.c_str(), on.IsNew ? " (new)" : "", HexNumber(placement.MainOffset).c_str(),
                 HexNumber(placement.BackupOffset).c_str(), HexNumber(placement.Length).c_str(),
                 on.LayoutUsed.empty() ? "from the options" : ("layout from " + on.LayoutUsed).c_str(),
                 StatusName(bootStatus).c_str());
  }
  // A start-up that wrote nothing lost nothing; one that wrote is compared
  // with what the image held, as check compares them.
  const sim::NorFlash& flash = session.Machine().Flash();
  if (on.Image.Existed && !flash.Operations().empty()) {
    on.Loss = LossText(BuildCheckReport(flashBefore, session.FlashBytes(), placement, flash.Operations(),
                                        flash.PhysicalBase(), bootStatus, line.Platform.Mirror));
  }
  // A command that writes would make the loss the image's for good: it is
  // refused, with the image as it was, unless the user asked for it.
  if (!on.Loss.empty() && line.Command->Access != ImageAccess::Reads && !line.DryRun && !line.Force) {
    on.Refused = true;
    const std::string word = line.Command->Word;
    return Error(kExitLost, word + ": refused to write " + line.ImagePath + ": " + on.Loss +
                                ".\n  The image was left as it was. varstore salvage --format json FILE saves the "
                                "records that still stand, for an import into a new image; varstore check shows the "
                                "whole report; with --force, " +
                                word + " writes the start-up's result all the same.");
  }
  CommandContext context{session, line, bootStatus, placement, std::move(flashBefore), inputs, {}, {}};
  if (on.Hold != nullptr && !line.DryRun && !line.ReadOnly && line.Command->Access != ImageAccess::Reads) {
    ImageHold& hold = *on.Hold;
    context.Save = [&hold, &session](std::string* why) {
      InterruptsHeld held;
      return hold.WriteBack(session.FlashBytes(), why);
    };
  }
  const int exitCode = RunAndRender(context);
  WarnViolations(session.NewViolations());
  return exitCode;
}

// The flash back into the image, by a command that may write; the run's exit
// status.
int WriteBack(const CommandLine& line, PowerOn& on, int exitCode) {
  const std::vector<UINT8> flashAfter = on.Live->FlashBytes();
  const bool changed = !on.Image.Existed || flashAfter != on.Image.Bytes;
  const bool writes = line.Command->Access != ImageAccess::Reads && !line.ReadOnly;
  if (!writes || line.DryRun) {
    if (changed && on.Image.Existed && !line.Quiet) {
      // Name only what did change: a healthy image's start-up changes nothing.
      const bool startUp = on.AfterStartUp != on.Image.Bytes;
      const bool command = flashAfter != on.AfterStartUp;
      const char* who = startUp && command ? "the start-up and the command" : startUp ? "the start-up" : "the command";
      // A start-up that lost variables is not one to keep: the note points to
      // what saves them instead of to repair (salvage, which reads the image
      // as found, is what saves them).
      const bool salvage = std::string(line.Command->Word) == "salvage";
      const std::string why = salvage ? "salvage reads the records as the image holds them"
                              : !on.Loss.empty()
                                  ? on.Loss + ". varstore salvage --format json FILE saves the records that still stand"
                              : writes ? "--dry-run"
                                       : "varstore repair writes the start-up's repairs back";
      std::fprintf(stderr, "varstore: note: %s changed the flash; the image %s was left as it was (%s)\n", who,
                   line.ImagePath.c_str(), why.c_str());
    }
    return exitCode;
  }
  // A command that failed leaves no new image (nor layout file) behind: the
  // hold takes back the empty file it made.
  if (on.IsNew && exitCode != kExitOk) {
    if (!line.Quiet) std::fprintf(stderr, "varstore: note: the image %s was not made\n", line.ImagePath.c_str());
    return exitCode;
  }
  if (changed) {
    InterruptsHeld held;
    std::string error;
    if (!on.Hold->WriteBack(flashAfter, &error)) return Error(kExitFile, error);
    if (on.IsNew && on.LayoutUsed.empty()) {
      const std::string text = LayoutFileText(line.Geometry);
      if (!WriteFileAtomically(LayoutFilePath(line.ImagePath), std::vector<UINT8>(text.begin(), text.end()), &error)) {
        return Error(kExitFile, "the image was written, but its layout file was not: " + error);
      }
    }
    // A new file where the user may have meant an old one (a mistyped
    // --image): say what was made, where, on which layout. init is asked
    // for exactly that, and its answer says so.
    if (on.IsNew && !line.Quiet && line.Command->Access != ImageAccess::Makes) {
      const FlashGeometry& g = line.Geometry;
      std::fprintf(stderr,
                   "varstore: note: made the new image %s: flash %s in blocks of %s, MainStore at %s and BackupArea "
                   "at %s, %s bytes each (%s)\n",
                   on.ImagePath.c_str(), HexNumber(g.FlashSize).c_str(), HexNumber(g.BlockSize).c_str(),
                   HexNumber(g.VariableOffset).c_str(), HexNumber(g.BackupAreaOffset()).c_str(),
                   HexNumber(g.VariableLength).c_str(),
                   on.LayoutUsed.empty() ? ("its layout in " + LayoutFilePath(line.ImagePath)).c_str()
                                         : ("the layout of " + on.LayoutUsed).c_str());
    }
  }
  if (InterruptRequested()) return Interrupted(true);
  return exitCode;
}

// The files a command writes its answer into besides the image.
std::vector<std::string> OutputsOf(const CommandLine& line) {
  std::vector<std::string> outputs = {line.OutputPath, line.SvgPath};
  if (line.Command->Word == std::string("export") && line.ExportFormat != "efivarfs") outputs.push_back(line.Path);
  return outputs;
}

int RunUnguarded(const std::vector<std::string>& args) {
  CatchInterrupts();
  CommandLine line;
  std::string error;
  const ParseOutcome parsed = ParseCommandLine(args, &line, &error);
  gJsonErrors = line.Json;
  gOp = line.Command != nullptr ? line.Command->Word : "";
  switch (parsed) {
    case ParseOutcome::Help:
      std::fputs((line.Command != nullptr ? CommandHelpText(*line.Command) : UsageText()).c_str(), stdout);
      return kExitOk;
    case ParseOutcome::Version: std::fputs(VersionText().c_str(), stdout); return kExitOk;
    case ParseOutcome::Error: return Error(kExitUsage, error);
    case ParseOutcome::Ready: break;
  }
  // A value or a file's bytes on standard output: the report goes beside it.
  for (const std::string& output : OutputsOf(line)) {
    if (!output.empty() && OutputIsStandardOutput(output)) ReportOnStandardError();
  }
  if (line.Command->Offline != nullptr) return RunOffline(line);
  Inputs inputs;
  PowerOn on;
  if (const Stop stop = CheckBeforeTouching(line, &inputs, &on.LayoutUsed)) return *stop;
  if (const Stop stop = HoldImage(line, &on)) return *stop;
  const int exitCode = BootAndRun(line, inputs, on);
  if (on.Refused) return exitCode;
  if (InterruptRequested()) return Interrupted(false);
  return WriteBack(line, on, exitCode);
}

}  // namespace

int RunTool(const std::vector<std::string>& args) {
  // Nothing the run throws ends it unexplained: it is one error, stated as
  // every other is.
  try {
    return RunUnguarded(args);
  } catch (const std::bad_alloc&) {
    return Error(kExitFile, "out of memory");
  } catch (const std::exception& e) {
    return Error(kExitFile, std::string("internal error: ") + e.what());
  }
}

}  // namespace tool
