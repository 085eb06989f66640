/*
 * Turns results into text, either one JSON line for each or a form for people, and writes it out.
 * Render picks the form; JsonText gathers a result into one object, and AppendValue walks it
 * recursively, passing each key and string through AppendString so that lone surrogates survive as
 * escapes. Reports leave through Print, whose stream is the shared gReport, so
 * ReportOnStandardError has to come before the first Print it should affect.
 */
#include "tools/render/render.h"

#include <cstdio>

#include "tools/text/hex_format.h"

namespace tool {
namespace {

// The three bytes NameValue keeps a lone surrogate in: ED A0..BF 80..BF.
// Valid UTF-8 never holds them, so nothing else is mistaken for one.
bool IsKeptSurrogate(const std::string& text, size_t at) {
  // The length test comes first, so a sequence cut short at the end of the text is not read past;
  // its bytes stay in an ordinary run.
  return at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xED &&
         (static_cast<unsigned char>(text[at + 1]) & 0xE0) == 0xA0 &&
         (static_cast<unsigned char>(text[at + 2]) & 0xC0) == 0x80;
}

void AppendEscaped(const std::string& run, std::string& out) {
  // dump puts the run between quotes, and the append below drops both, as AppendString sets its
  // own around the whole text. An empty run yields just the two quotes and so adds nothing. The
  // default error handler would throw on bytes that are not UTF-8.
  const std::string quoted = Json(run).dump(-1, ' ', false, Json::error_handler_t::replace);
  out.append(quoted, 1, quoted.size() - 2);
}

void AppendString(const std::string& text, std::string& out) {
  out += '"';
  size_t from = 0;
  for (size_t i = 0; i < text.size();) {
    if (!IsKeptSurrogate(text, i)) {
      ++i;
      continue;
    }
    AppendEscaped(text.substr(from, i - from), out);
    // Joins 4 + 6 + 6 payload bits into the 16-bit unit: ED A0 80 gives D000 | 0800 | 0, which is
    // D800.
    const char16_t unit = static_cast<char16_t>((static_cast<unsigned char>(text[i]) & 0x0F) << 12 |
                                                (static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6 |
                                                (static_cast<unsigned char>(text[i + 2]) & 0x3F));
    out += UnitEscape(unit);
    i += 3;
    from = i;
  }
  AppendEscaped(text.substr(from), out);
  out += '"';
}

void AppendValue(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      AppendString(it.key(), out);
      out += ':';
      AppendValue(it.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      AppendValue(value[i], out);
    }
    out += ']';
  } else if (value.is_string()) {
    AppendString(value.get_ref<const std::string&>(), out);
  } else {
    out += value.dump();
  }
}

std::string ValueText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return JsonText(value);
}

}  // namespace

std::string JsonText(const Json& value) {
  std::string out;
  AppendValue(value, out);
  return out;
}

std::string JsonText(const Result& result) {
  Json object = Json::object();
  object["op"] = result.Op;
  if (result.Line) object["line"] = *result.Line;
  object["status"] = result.Status;
  if (result.Boot) object["boot"] = *result.Boot;
  // A field that shares a key already set, such as status, replaces that value.
  for (auto it = result.Fields.begin(); it != result.Fields.end(); ++it) object[it.key()] = it.value();
  if (!result.Violations.empty()) object["violations"] = result.Violations;
  return JsonText(object);
}

std::string PlainText(const std::vector<Result>& results, const TextContext&) {
  std::string out;
  for (const Result& r : results) {
    out += r.TextTitle;
    out += r.Op + ": " + r.Status + "\n";
    for (auto it = r.Fields.begin(); it != r.Fields.end(); ++it)
      out += "  " + it.key() + ": " + ValueText(it.value()) + "\n";
    out += r.TextNote;
  }
  return out;
}

namespace {
FILE* gReport = nullptr;  // standard output unless the command's output goes there
}  // namespace

void ReportOnStandardError() { gReport = stderr; }

void Print(const std::string& text) {
  FILE* to = gReport != nullptr ? gReport : stdout;
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

void WarnViolations(const std::vector<std::string>& violations) {
  for (const std::string& v : violations)
    std::fprintf(stderr, "varstore: warning: platform violation: %s\n", v.c_str());
}

void Render(const std::vector<Result>& results, const RenderSettings& settings) {
  if (settings.Json) {
    for (const Result& r : results) Print(JsonText(r) + "\n");
    return;
  }
  // A command that failed before it had an answer has nothing to show: its
  // error is all there is.
  if (results.empty()) return;
  // A null Text falls back to PlainText. Print flushes, so the report is out before the warnings
  // below.
  Print((settings.Text != nullptr ? settings.Text : PlainText)(results, settings.Context));
  for (const Result& r : results) WarnViolations(r.Violations);
}

}  // namespace tool
