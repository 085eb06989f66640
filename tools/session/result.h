// What every command, and every line of a script, answers: one Result value
// per JSON object it prints. Commands only compute results; the renderers
// (tools/render/render.h) print them, as text for a person or as JSON, so a new
// output format is one more renderer and a new field is one line where the
// result is made.
//
// A result is:
//   Op, Line, Status, Boot   the head every JSON object begins with: "op",
//                            then "line" (script lines), "status", then "boot"
//                            (the start-up's status, on a command's answer)
//   Fields                   the command's own data, in the order printed;
//                            names of variables through NameValue
//   Stores                   the store views a format draws record by record
//                            (the text dump, the map); not printed as JSON
//   TextTitle, TextNote      words only the text form prints, before and after
//   Violations               what the platform recorded while the result was
//                            made: "violations" in JSON, warnings on standard
//                            error in text
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "tools/session/store_walk.h"

namespace tool {

// The exit statuses of a run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFile = 1;     // a file (image, script, data, directory, layout) is unusable
inline constexpr int kExitUsage = 2;    // a bad command line
inline constexpr int kExitService = 3;  // a service answered an error for the work asked (or part of it)
// check, repair: the start-up lost a variable; a command that writes: it
// refused to write back such a start-up (without --force)
inline constexpr int kExitLost = 4;

// Objects keep their fields in the order they were added.
using Json = nlohmann::ordered_json;

struct Result {
  std::string Op;
  std::optional<uint64_t> Line;
  std::string Status;
  std::optional<std::string> Boot;
  Json Fields = Json::object();
  std::vector<StoreView> Stores;
  std::string TextTitle;
  std::string TextNote;
  std::vector<std::string> Violations;
};

// What a command produced: its results, and the errors of files of its own
// (an export directory, an SVG file) that make the run exit 1; each is
// printed on standard error as "varstore: ...".
struct CommandOutcome {
  std::vector<Result> Results;
  std::vector<std::string> Errors;
  // The run's exit status when it is not simply "1 with Errors, else 0"
  // (a service's error, a lost variable).
  int Exit = kExitOk;
  // Things the user should know that are no failure (an entry passed over);
  // printed on standard error as "varstore: warning: ...", the exit status
  // unchanged.
  std::vector<std::string> Warnings = {};
};

// A UTF-16 variable name as a JSON string value: UTF-8, except that a
// surrogate that is not part of a pair keeps its code unit (as the three
// bytes ED xx xx); the JSON renderer writes that unit as its \uXXXX escape,
// so no name is changed on its way out.
Json NameValue(const std::u16string& name);
// The name back from such a value (or from any UTF-8 string).
std::u16string NameFromValue(const Json& value);

}  // namespace tool
