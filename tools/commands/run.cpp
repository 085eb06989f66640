// run: a scripted scenario (tools/formats/script.h), the start-up's result first.
#include <cstdio>

#include "tools/commands/commands.h"
#include "tools/image/image_file.h"
#include "tools/formats/script_runner.h"

namespace tool {
namespace {

bool ReadScriptText(const std::string& path, std::string* text, std::string* error) {
  if (path != "-") {
    std::vector<UINT8> bytes;
    if (!ReadWholeFile(path, &bytes, error)) {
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

// What --strict counts as a failed operation: an error status of a service
// or a transition. The EFI_NOT_FOUND that ends a `next` is its normal end (a
// `list` that ended so answers EFI_SUCCESS), and a cut power is what the
// script asked for.
bool IsScriptFailure(const Result& line) {
  if (line.Status.compare(0, 4, "EFI_") != 0 || line.Status == "EFI_SUCCESS") return false;
  return !(line.Op == "next" && line.Status == "EFI_NOT_FOUND");
}

}  // namespace

bool ReadScriptInput(const CommandLine& line, Inputs* inputs, InputError* error) {
  std::string text;
  std::string why;
  if (!ReadScriptText(line.Path, &text, &why) || !ParseScript(text, line.Path, &inputs->Script, &why)) {
    *error = InputError{1, why};
    return false;
  }
  return true;
}

CommandOutcome RunCommand(CommandContext& context) {
  CommandOutcome outcome;
  auto emit = [&](Result&& result) {
    if (context.Line.Strict && IsScriptFailure(result)) outcome.Exit = kExitService;
    if (context.Emit) context.Emit(std::move(result));
    else outcome.Results.push_back(std::move(result));
  };
  emit(BootResult(context.BootStatus, context.Live.NewViolations()));
  RunScript(context.Live, context.In.Script, context.Placement, emit);
  return outcome;
}

}  // namespace tool
