// The two renderers of results, and the one rule for where things go:
//   - JSON (--json): one object a line on standard output for each result:
//     "op", ["line"], "status", ["boot"], the result's fields, then
//     "violations" when the platform recorded any while it was made;
//   - text: the command's text form of its results on standard output, and
//     each violation as "varstore: warning: platform violation: ..." on
//     standard error.
// Either way, errors of the command's own files go to standard error as
// "varstore: ...".
#pragma once

#include <string>
#include <vector>

#include "tools/session/result.h"

namespace tool {

struct CommandLine;

// What a text form may look at besides the results: the command line (get
// --raw, dump --as-found, ...) and whether standard output takes colour.
struct TextContext {
  const CommandLine* Line = nullptr;
  bool Colour = false;
};

// A command's text form: the text of its results, for a person.
using TextForm = std::string (*)(const std::vector<Result>& results, const TextContext& context);

// The JSON object of a result, as one line of text (no newline). Strings
// are escaped by the JSON library; a lone surrogate of a name (see
// NameValue) becomes its \uXXXX escape, and bytes that are not UTF-8 (say, of
// a file name in a message) become U+FFFD.
std::string JsonText(const Result& result);
std::string JsonText(const Json& value);

// The fallback text form, for a command that has none of its own: per result
// "op: status" and then one "  key: value" line a field.
std::string PlainText(const std::vector<Result>& results, const TextContext& context);

struct RenderSettings {
  bool Json = false;
  TextForm Text = PlainText;
  TextContext Context;
};

// Prints `results` by `settings`: with Json each as its line, else the text
// form of them all; then, in text, their violations on standard error.
void Render(const std::vector<Result>& results, const RenderSettings& settings);

// Writes text to standard output as it is, at once (to standard error after
// ReportOnStandardError: the command writes its own output, a value or a
// file's bytes, to standard output).
void Print(const std::string& text);
void ReportOnStandardError();
// "varstore: warning: platform violation: ..." on standard error, one line for each.
void WarnViolations(const std::vector<std::string>& violations);

}  // namespace tool
