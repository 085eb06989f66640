/*
 * Turns script text into a list of checked operations. ParseScript cuts the text into lines,
 * Tokenize cuts a line into tokens, and ParseOp looks the first token up in the ScriptStatements()
 * table, checks the argument count against that row and fills one ScriptOp. Get, power-cut and
 * device-error go on to helpers of their own, which rely on that count check when they index the
 * tokens. Errors travel upwards as a bare reason, and ParseScript puts the source name and line
 * number in front.
 */
#include "tools/formats/script.h"

#include "tools/text/value_text.h"
#include "tools/text/concat.h"

namespace tool {
namespace {

// ParseScript cuts at '\n' alone, so a CR LF line end leaves '\r' on the line; counting it as a
// blank keeps it out of the last token.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Splits one line into tokens. False with the reason for an unterminated
// quote or a quote glued to other characters.
bool Tokenize(const std::string& line, std::vector<std::string>* tokens, std::string* error) {
  tokens->clear();
  size_t at = 0;
  while (at < line.size()) {
    if (IsBlank(line[at])) {
      ++at;
      continue;
    }
    // This '#' is outside quotes, so the rest of the line is a comment. Bare tokens stop at '#' as
    // well: `reboot#now` gives the single token `reboot`.
    if (line[at] == '#') break;
    std::string token;
    if (line[at] == '"') {
      // The next quote closes the token; there is no escape, so a token cannot hold a quote
      // itself. For `"a b"` at 0, close is 4, the token is the 3 characters from 1, and `at` moves
      // to 5.
      const size_t close = line.find('"', at + 1);
      if (close == std::string::npos) {
        *error = "a quoted token is not closed";
        return false;
      }
      token = line.substr(at + 1, close - at - 1);
      at = close + 1;
      if (at < line.size() && !IsBlank(line[at]) && line[at] != '#') {
        *error = "a quoted token runs into \"" + line.substr(at) + "\" (put a blank after the closing quote)";
        return false;
      }
    } else {
      const size_t start = at;
      while (at < line.size() && !IsBlank(line[at]) && line[at] != '#') {
        if (line[at] == '"') {
          *error =
              "a quote inside the token \"" + line.substr(start, at - start + 1) + "\" (quote the whole token instead)";
          return false;
        }
        ++at;
      }
      token = line.substr(start, at - start);
    }
    // The quotes are gone by now, so the parsers cannot tell a quoted token from a bare one:
    // `"get"` still names the operation, and `""` is an empty string that counts as an argument.
    tokens->push_back(token);
  }
  return true;
}

// Bounds a SIZE because the runner allocates a buffer of that many bytes. The limit itself passes:
// 16777216 is accepted, 16777217 refused. `what` is the argument's name for the message.
bool ParseSize(const std::string& text, const char* what, UINT64* value, std::string* error) {
  std::string why;
  if (!ParseUnsigned(text, value, &why)) {
    *error = std::string(what) + ": " + why;
    return false;
  }
  if (*value > MAX_SCRIPT_BUFFER) {
    *error = std::string(what) + " " + text + " is larger than the " + std::to_string(MAX_SCRIPT_BUFFER) +
             " bytes a script may ask for";
    return false;
  }
  return true;
}

// N of power-cut and device-error: the flash operation, counted from 1.
bool ParseOperationNumber(const std::string& text, UINT64* at, std::string* error) {
  std::string why;
  if (!ParseUnsigned(text, at, &why)) {
    *error = "N: " + why;
    return false;
  }
  if (*at == 0) {
    *error = "N counts flash operations from 1 (the next one)";
    return false;
  }
  return true;
}

// get NAME GUID [SIZE] [null-data] [null-attributes]
bool ParseGetArguments(const std::vector<std::string>& tokens, const ScriptStatement& word, ScriptOp* op,
                       std::string* error) {
  op->Size = DEFAULT_GET_SIZE;
  // Tokens 0 to 2 are the word, NAME and GUID, so the options begin at 3. A token there that is
  // neither flag must be the SIZE: `get X global 16 null-data` sets Size to 16 and goes on at
  // token 4.
  size_t at = 3;
  if (at < tokens.size() && tokens[at] != "null-data" && tokens[at] != "null-attributes") {
    if (!ParseSize(tokens[at], "SIZE", &op->Size, error)) return false;
    ++at;
  }
  for (; at < tokens.size(); ++at) {
    // The flags may come in either order, and pointing at the op's own field lets one check find a
    // duplicate of either.
    bool* flag = tokens[at] == "null-data"         ? &op->NullData
                 : tokens[at] == "null-attributes" ? &op->NullAttributes
                                                   : nullptr;
    if (flag == nullptr) {
      *error = "\"" + tokens[at] + "\" is neither null-data nor null-attributes (the SIZE comes first): " + word.Usage;
      return false;
    }
    if (*flag) {
      *error = tokens[at] + " is given twice";
      return false;
    }
    *flag = true;
  }
  return true;
}

// power-cut N [BYTES] [MODEL [SEED]]
bool ParsePowerCutArguments(const std::vector<std::string>& tokens, ScriptOp* op, std::string* error) {
  // The arguments are positional, so a MODEL cannot be given without BYTES. ParseOp has already
  // held args to 1 to 4. What is left out keeps the defaults of ScriptOp: 0 bytes, prefix, seed 0.
  const size_t args = tokens.size() - 1;
  std::string why;
  if (!ParseOperationNumber(tokens[1], &op->CutAt, error)) return false;
  if (args >= 2 && !ParseUnsigned(tokens[2], &op->CutBytes, &why)) {
    *error = "BYTES: " + why;
    return false;
  }
  if (args >= 3 && !sim::ParseCutModel(tokens[3], &op->CutModel)) {
    *error = "MODEL \"" + tokens[3] + "\" is none of prefix, out-of-order, partial-bits, erase-garbage, erase-zero";
    return false;
  }
  if (args == 4 && !ParseUnsigned(tokens[4], &op->CutSeed, &why)) {
    *error = "SEED: " + why;
    return false;
  }
  return true;
}

// device-error N [nothing|prefix BYTES|whole] [transient|permanent]
bool ParseDeviceErrorArguments(const std::vector<std::string>& tokens, const ScriptStatement& word, ScriptOp* op,
                               std::string* error) {
  if (!ParseOperationNumber(tokens[1], &op->CutAt, error)) return false;
  // Both optional parts may be missing, so `at` walks along the tokens. `device-error 3 prefix 16
  // permanent` sets CutAt 3, Effect Prefix, CutBytes 16 and Permanent; `device-error 3 transient`
  // skips the effect and leaves it at nothing.
  size_t at = 2;
  if (at < tokens.size() && tokens[at] != "transient" && tokens[at] != "permanent") {
    if (!sim::ParseErrorEffect(tokens[at], &op->Effect)) {
      *error = "\"" + tokens[at] + "\" is none of nothing, prefix BYTES, whole, transient, permanent: " + word.Usage;
      return false;
    }
    ++at;
    if (op->Effect == sim::ErrorEffect::Prefix) {
      std::string why;
      if (at >= tokens.size() || !ParseUnsigned(tokens[at], &op->CutBytes, &why)) {
        *error = "prefix takes the number of BYTES that land: " + std::string(word.Usage);
        return false;
      }
      ++at;
    }
  }
  if (at < tokens.size()) {
    if (tokens[at] != "transient" && tokens[at] != "permanent") {
      *error = "\"" + tokens[at] + "\" is neither transient nor permanent: " + word.Usage;
      return false;
    }
    op->Permanent = tokens[at] == "permanent";
    ++at;
  }
  // The count check cannot catch this: `device-error 1 whole permanent transient` has the 4
  // arguments the table allows, but only `prefix BYTES` makes room for a fourth.
  if (at < tokens.size()) {
    *error = "\"" + tokens[at] + "\" is one argument too many: " + word.Usage;
    return false;
  }
  return true;
}

// Needs at least one token, since tokens[0] is read unchecked; ParseScript skips lines that have
// none. Fields the statement does not use keep the defaults of ScriptOp.
bool ParseOp(const std::vector<std::string>& tokens, ScriptOp* op, std::string* error) {
  const ScriptStatement* word = nullptr;
  std::string words;
  // The loop goes on after a match because it also collects the words to list for an unknown
  // operation. The pointer stays valid, as the table is a static vector.
  for (const ScriptStatement& candidate : ScriptStatements()) {
    if (tokens[0] == candidate.Word) word = &candidate;
    words += (words.empty() ? "" : ", ") + std::string(candidate.Word);
  }
  if (word == nullptr) {
    *error = "unknown operation \"" + tokens[0] + "\" (" + words + ")";
    return false;
  }
  op->Kind = word->Kind;
  op->Word = word->Word;
  // This check makes the fixed token indexes below valid: Set may read tokens[4] because its row
  // asks for exactly 4 arguments. A change to MinArgs or MaxArgs in the table has to be matched in
  // the parsing here.
  const size_t args = tokens.size() - 1;
  if (args < word->MinArgs || args > word->MaxArgs) {
    *error = op->Word + " takes " +
             (word->MinArgs == word->MaxArgs ? std::to_string(word->MinArgs)
                                             : std::to_string(word->MinArgs) + " to " + std::to_string(word->MaxArgs)) +
             " argument(s), not " + std::to_string(args) + ": " + word->Usage;
    return false;
  }
  std::string why;
  const bool named = word->Kind == ScriptOpKind::Set || word->Kind == ScriptOpKind::Delete ||
                     word->Kind == ScriptOpKind::Get || word->Kind == ScriptOpKind::Next;
  if (named) {
    op->NameText = tokens[1];
    if (!Utf8ToUtf16(tokens[1], &op->Name, &why)) {
      *error = "NAME: " + why;
      return false;
    }
    if (!ParseGuid(tokens[2], &op->Guid, &why)) {
      *error = "GUID: " + why;
      return false;
    }
  }
  switch (word->Kind) {
    case ScriptOpKind::Set:
      if (!ParseAttributes(tokens[3], &op->Attributes, &why)) {
        *error = "ATTRS: " + why;
        return false;
      }
      if (!ParseHexData(tokens[4], &op->Data, &why)) {
        *error = "DATA: " + why;
        return false;
      }
      return true;
    case ScriptOpKind::Delete:
      if (args == 3 && !ParseAttributes(tokens[3], &op->Attributes, &why)) {
        *error = "ATTRS: " + why;
        return false;
      }
      return true;
    case ScriptOpKind::Get: return ParseGetArguments(tokens, *word, op, error);
    case ScriptOpKind::Query:
      if (!ParseAttributes(tokens[1], &op->Attributes, &why)) {
        *error = "ATTRS: " + why;
        return false;
      }
      return true;
    case ScriptOpKind::Next:
      op->Size = DEFAULT_NEXT_SIZE;
      return args < 3 || ParseSize(tokens[3], "SIZE", &op->Size, error);
    case ScriptOpKind::PowerCut: return ParsePowerCutArguments(tokens, op, error);
    case ScriptOpKind::DeviceError: return ParseDeviceErrorArguments(tokens, *word, op, error);
    // The remaining statements take no arguments, and the count check has already refused any.
    default: return true;
  }
}

}  // namespace

const std::vector<ScriptStatement>& ScriptStatements() {
  // Built on the first call and shared from then on. The help texts spell out the defaults 4096
  // and 1024, so a change of DEFAULT_GET_SIZE or DEFAULT_NEXT_SIZE must be made there too.
  static const std::vector<ScriptStatement> statements = {
      {"set", ScriptOpKind::Set, 4, 4, "set NAME GUID ATTRS DATA", "`SetVariable` with DATA."},
      {"delete", ScriptOpKind::Delete, 2, 3, "delete NAME GUID [ATTRS]",
       "`SetVariable` with `DataSize` 0 and ATTRS (default 0)."},
      {"get", ScriptOpKind::Get, 2, 5, "get NAME GUID [SIZE] [null-data] [null-attributes]",
       "`GetVariable` with `*DataSize` SIZE (default 4096) and a buffer of that size; `null-data` passes NULL "
       "for the buffer, `null-attributes` for the attributes."},
      {"next", ScriptOpKind::Next, 2, 3, "next NAME GUID [SIZE]",
       "One `GetNextVariableName` from NAME (`\"\"` to start) with `*VariableNameSize` SIZE (default 1024), "
       "the buffer holding NAME."},
      {"list", ScriptOpKind::List, 0, 0, "list",
       "The whole enumeration from the empty name, as an operating system does it."},
      {"exit-boot-services", ScriptOpKind::ExitBootServices, 0, 0, "exit-boot-services", "`ExitBootServices`."},
      {"virtual-address-change", ScriptOpKind::VirtualAddressChange, 0, 0, "virtual-address-change",
       "`SetVirtualAddressMap` (after `exit-boot-services`)."},
      {"lock-milestone", ScriptOpKind::LockMilestone, 0, 0, "lock-milestone", "An installation of the lock milestone."},
      {"invalidate", ScriptOpKind::Invalidate, 0, 0, "invalidate", "`InvalidateStore`."},
      {"reboot", ScriptOpKind::Reboot, 0, 0, "reboot", "A power cycle, then a new start-up."},
      {"power-cut", ScriptOpKind::PowerCut, 1, 4, "power-cut N [BYTES] [MODEL [SEED]]",
       "The power fails during the N-th flash operation (program or erase) from now on, counted across "
       "reboots; that operation applies only its first BYTES bytes (default 0), or what MODEL (`prefix`, the "
       "default; `out-of-order`, `partial-bits`, `erase-garbage`, `erase-zero`) and SEED (default 0) make of "
       "it."},
      {"device-error", ScriptOpKind::DeviceError, 1, 4,
       "device-error N [nothing|prefix BYTES|whole] [transient|permanent]",
       "The N-th flash operation from now on, counted across reboots, answers `EFI_DEVICE_ERROR` after "
       "applying nothing (the default), its first BYTES bytes or all of itself; the power stays on. "
       "`permanent` keeps failing every later operation on the blocks it touched (a worn block), `transient` "
       "(the default) fails that one operation."},
      {"dump", ScriptOpKind::Dump, 0, 0, "dump",
       "The stores record by record as they are at that moment, the volatile store included."},
      {"query", ScriptOpKind::Query, 1, 1, "query ATTRS",
       "`QueryVariableInfo` for variables of ATTRS (`nv,bs,rt` asks about MainStore, `bs,rt` about the "
       "volatile store)."},
  };
  return statements;
}

bool ParseScript(const std::string& text, const std::string& source, std::vector<ScriptOp>* ops, std::string* error) {
  ops->clear();
  const std::string name = source == "-" ? "standard input" : source;
  size_t lineNumber = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; `start` then lands past
    // text.size() and ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Blank and comment lines count too, so the numbers match the script as an editor shows it.
    ++lineNumber;
    std::vector<std::string> tokens;
    std::string why;
    if (!Tokenize(line, &tokens, &why)) {
      *error = Concat(name, ":", std::to_string(lineNumber), ": ", why);
      return false;
    }
    if (tokens.empty()) continue;
    ScriptOp op;
    op.Line = lineNumber;
    // The first bad line ends the parse. *ops still holds the operations of the lines before it,
    // so a caller must go by the return value and not by the list.
    if (!ParseOp(tokens, &op, &why)) {
      *error = Concat(name, ":", std::to_string(lineNumber), ": ", why);
      return false;
    }
    ops->push_back(std::move(op));
  }
  return true;
}

}  // namespace tool
