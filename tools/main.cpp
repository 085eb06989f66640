// varstore: boots the variable driver on a raw flash image file in the
// simulated machine and works with its variables the way the firmware and the
// operating system would.
//
// Every invocation is one power-on. In order:
//   1. the command line, and every input file the command needs (the value of
//      set --file, the files of import, the script of run), are read and
//      checked; a mistake ends the run here, before the image is touched;
//   2. the image is read (or prepared erased when it does not exist) and the
//      machine built over it;
//   3. the driver is booted through its entry point and the command runs
//      through the runtime services table;
//   4. the flash is written back to the image atomically, whatever happened
//      to the machine (a power cut included), when it differs from the file.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/command_line.h"
#include "tools/commands.h"
#include "tools/efivarfs.h"
#include "tools/image_file.h"
#include "tools/platform_choices.h"
#include "tools/script.h"
#include "tools/script_runner.h"
#include "tools/session.h"
#include "tools/status_names.h"
#include "tools/value_text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFile = 1;
constexpr int kExitUsage = 2;

int Error(int code, const std::string& message) {
  std::fprintf(stderr, "varstore: %s\n", message.c_str());
  if (code == kExitUsage) std::fprintf(stderr, "(varstore --help shows the commands and options)\n");
  return code;
}

bool ReadScript(const std::string& path, std::string* text, std::string* error) {
  if (path != "-") {
    std::vector<UINT8> bytes;
    if (!tool::ReadWholeFile(path, &bytes, error)) {
      *error = "the script: " + *error;
      return false;
    }
    text->assign(bytes.begin(), bytes.end());
    return true;
  }
  text->clear();
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) text->append(chunk, got);
  if (std::ferror(stdin)) {
    *error = "cannot read the script from standard input";
    return false;
  }
  return true;
}

// The value of `set`, from whichever option gave it.
bool SetValue(const tool::CommandLine& line, std::vector<UINT8>* data, std::string* error) {
  switch (line.Source) {
    case tool::DataSource::Hex:
      if (!tool::ParseHexData(line.SourceText, data, error)) {
        *error = "--hex: " + *error;
        return false;
      }
      return true;
    case tool::DataSource::String:
      data->assign(line.SourceText.begin(), line.SourceText.end());
      return true;
    case tool::DataSource::Utf16: {
      std::u16string text;
      if (!tool::Utf8ToUtf16(line.SourceText, &text, error)) {
        *error = "--utf16: " + *error;
        return false;
      }
      *data = tool::Utf16Bytes(text, true);
      return true;
    }
    case tool::DataSource::File:
      if (!tool::ReadWholeFile(line.SourceText, data, error)) {
        *error = "--file: " + *error;
        return false;
      }
      return true;
    default:
      *error = "set needs a value";
      return false;
  }
}

int Run(const std::vector<std::string>& args) {
  tool::CommandLine line;
  std::string error;
  switch (tool::ParseCommandLine(args, &line, &error)) {
    case tool::ParseOutcome::Help:
      std::fputs(tool::UsageText().c_str(), stdout);
      return kExitOk;
    case tool::ParseOutcome::Error:
      return Error(kExitUsage, error);
    case tool::ParseOutcome::Ready:
      break;
  }

  // ---- Inputs, before anything is touched.
  std::vector<UINT8> setData;
  std::vector<tool::EfivarfsFile> imports;
  std::vector<tool::ScriptOp> script;
  switch (line.Command) {
    case tool::CommandKind::Set:
      if (!SetValue(line, &setData, &error)) {
        return Error(line.Source == tool::DataSource::File ? kExitFile : kExitUsage, error);
      }
      break;
    case tool::CommandKind::Export:
      if (!tool::CheckExportDirectory(line.Path, &error)) return Error(kExitFile, "export: " + error);
      break;
    case tool::CommandKind::Import:
      if (!tool::ReadEfivarfsDirectory(line.Path, &imports, &error)) return Error(kExitFile, "import: " + error);
      break;
    case tool::CommandKind::Run: {
      std::string text;
      if (!ReadScript(line.Path, &text, &error)) return Error(kExitFile, error);
      if (!tool::ParseScript(text, line.Path, &script, &error)) return Error(kExitFile, error);
      break;
    }
    default:
      break;
  }

  // ---- The image and the machine.
  tool::ImageFile image;
  if (!tool::OpenImageFile(line.ImagePath, line.Geometry, &image, &error)) return Error(kExitFile, error);
  const sim::MachineDescription description = tool::DescribeMachine(line.Geometry, image, line.Platform);
  std::unique_ptr<tool::Session> session = tool::Session::Open(image, description, line.Platform.DriverFile, &error);
  if (session == nullptr) return Error(kExitFile, error);

  // ---- The power-on.
  tool::AreaPlacement placement;
  placement.MainOffset = line.Geometry.VariableOffset;
  placement.BackupOffset = line.Geometry.BackupAreaOffset();
  placement.Length = line.Geometry.VariableLength;
  const std::vector<UINT8> flashBefore = session->FlashBytes();
  session->Machine().Flash().ClearOperations();
  const EFI_STATUS bootStatus = session->Boot();

  int exitCode = kExitOk;
  if (line.Command == tool::CommandKind::Run) {
    tool::RunSettings settings;
    settings.Json = line.Json;
    settings.Placement = placement;
    tool::PrintBoot(bootStatus, session->NewViolations(), settings);
    tool::RunScript(*session, script, settings);
  } else {
    if (bootStatus != EFI_SUCCESS && !line.Json && line.Command != tool::CommandKind::Check) {
      std::fprintf(stderr, "varstore: warning: the driver's start-up answered %s\n",
                   tool::StatusName(bootStatus).c_str());
    }
    tool::CommandContext context{*session, line, bootStatus, placement, flashBefore, std::move(setData),
                                 std::move(imports)};
    switch (line.Command) {
      case tool::CommandKind::List: exitCode = tool::ListCommand(context); break;
      case tool::CommandKind::Get: exitCode = tool::GetCommand(context); break;
      case tool::CommandKind::Set: exitCode = tool::SetCommand(context); break;
      case tool::CommandKind::Delete: exitCode = tool::DeleteCommand(context); break;
      case tool::CommandKind::Dump: exitCode = tool::DumpCommand(context); break;
      case tool::CommandKind::Map: exitCode = tool::MapCommand(context); break;
      case tool::CommandKind::Check: exitCode = tool::CheckCommand(context); break;
      case tool::CommandKind::Export: exitCode = tool::ExportCommand(context); break;
      case tool::CommandKind::Import: exitCode = tool::ImportCommand(context); break;
      case tool::CommandKind::Run: break;
    }
  }
  tool::WarnViolations(session->NewViolations());

  // ---- The flash back into the image.
  const std::vector<UINT8> flashAfter = session->FlashBytes();
  if (!image.Existed || flashAfter != image.Bytes) {
    if (!tool::WriteFileAtomically(line.ImagePath, flashAfter, &error)) return Error(kExitFile, error);
  }
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away early (varstore dump | head) must not kill the
  // run before the flash is written back: output to it simply fails.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args);
}
