// The script format of `varstore run` and `varstore sweep`: one operation a
// line, for scripted scenarios. Its statements are the rows of
// ScriptStatements(), which the parser reads and the manual shows.
//
// Tokens are separated by blanks; '#' outside quotes starts a comment; a token
// in double quotes may hold blanks and '#', and "" is the empty token. NAME is
// text (UTF-8) turned into UTF-16; GUID is registry format or an alias such as
// global; ATTRS is a number or letters (nv,bs,rt); DATA is hex bytes, "" for
// none, or HEX*N for those bytes repeated N times. power-cut's MODEL is one of
// sim/flash/nor_flash.h's cut models.
//
// The whole script is read and checked before anything runs, so a malformed
// line changes nothing.
#pragma once

#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "sim/flash/nor_flash.h"

namespace tool {

enum class ScriptOpKind {
  Set,
  Delete,
  Get,
  Next,
  List,
  ExitBootServices,
  VirtualAddressChange,
  LockMilestone,
  Invalidate,
  Reboot,
  PowerCut,
  DeviceError,
  Dump,
  Query,
};

struct ScriptOp {
  ScriptOpKind Kind = ScriptOpKind::List;
  std::string Word;  // the operation's word as written
  size_t Line = 0;
  std::u16string Name;
  std::string NameText;  // NAME as written, for messages
  EFI_GUID Guid{};
  UINT32 Attributes = 0;
  std::vector<UINT8> Data;
  UINT64 Size = 0;  // get: *DataSize; next: *VariableNameSize
  bool NullData = false;
  bool NullAttributes = false;
  UINT64 CutAt = 0;                                     // power-cut N
  UINT64 CutBytes = 0;                                  // power-cut BYTES; device-error prefix BYTES
  sim::CutModel CutModel = sim::CutModel::Prefix;       // power-cut MODEL
  UINT64 CutSeed = 0;                                   // power-cut SEED
  sim::ErrorEffect Effect = sim::ErrorEffect::Nothing;  // device-error
  bool Permanent = false;                               // device-error
};

// One statement: its word, how many arguments it takes, its form for
// messages and the manual, and what it does (the manual's markup,
// tools/cli/manual.h).
struct ScriptStatement {
  const char* Word;
  ScriptOpKind Kind;
  size_t MinArgs;
  size_t MaxArgs;
  const char* Usage;
  const char* Help;
};
const std::vector<ScriptStatement>& ScriptStatements();

// `source` names the script in messages ("-" is standard input). False with
// "SOURCE:LINE: what is wrong" for the first malformed line.
bool ParseScript(const std::string& text, const std::string& source, std::vector<ScriptOp>* ops, std::string* error);

// The defaults and the largest buffers a script may ask for.
inline constexpr UINT64 DEFAULT_GET_SIZE = 4096;
inline constexpr UINT64 DEFAULT_NEXT_SIZE = 1024;
inline constexpr UINT64 MAX_SCRIPT_BUFFER = UINT64{16} << 20;

}  // namespace tool
