/*
 * Builds the texts of the tool from two sources: the rows of Commands() and GlobalOptions(), and
 * the hand-written markup constants below. Blocks cuts a markup text at its empty lines, and
 * MarkupToRoff and MarkupToText pick a rendering for each block from the way its first line
 * begins. RoffInline does the escaping on the roff side, while Fill and Columns lay out the plain
 * text of UsageText and CommandHelpText. ManPageSource walks the table first and then kSections,
 * whose entries may add terms generated from the GUID aliases or the script statements.
 * BashCompletion writes small shell functions from the same table and puts the fixed script
 * kCompletionBody behind them. The functions here keep no state between calls, so they can be
 * called in any order.
 */
#include "tools/cli/manual.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "tools/cli/command_table.h"
#include "tools/formats/script.h"
#include "tools/text/value_text.h"

namespace tool {
namespace {

// ---- The markup.

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Cuts at '\n' and keeps empty lines, because Blocks needs them as separators. "a\n" gives "a" and
// "", and an empty text gives one empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The comparison is <= so that the piece behind a final '\n' is still taken: for "a\n" the
  // second round starts at 2, which equals the size, and adds "".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Behind the last line this gives size + 1, which is what ends the loop.
    start = end + 1;
  }
  return lines;
}

// The blocks of a text, each its lines; empty lines part them.
std::vector<std::vector<std::string>> Blocks(const std::string& markup) {
  // Starts with one open block so that back() is valid from the first line on.
  std::vector<std::vector<std::string>> blocks(1);
  for (const std::string& line : SplitLines(markup)) {
    // A line of blanks counts as empty too, so a literal block can't hold a line of only its two
    // indenting blanks: it would be cut in two there.
    if (line.find_first_not_of(' ') == std::string::npos) {
      // A new block is opened only behind one that has lines, so several empty lines in a row part
      // two blocks just as one does. The functions that join generated markup rely on this.
      if (!blocks.back().empty()) blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  // Drops the block left open by trailing empty lines. After this each block has at least one
  // line, which the renderers need since they read block[0] without a check; markup with no text
  // gives no blocks at all.
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

// A block is literal when each of its lines is indented by two blanks or more. One line with less
// indentation turns the whole example into an ordinary paragraph, its line breaks lost. The answer
// would also be true for a block without lines, which Blocks doesn't hand out.
bool IsLiteral(const std::vector<std::string>& block) {
  return std::all_of(block.begin(), block.end(), [](const std::string& line) { return StartsWith(line, "  "); });
}

// The items of a list ("- ") or of terms ("@"): each the first line's text
// and the lines that continue it, joined.
std::vector<std::pair<std::string, std::string>> Items(const std::vector<std::string>& block, const char* mark) {
  // First the text behind the mark, second the joined continuation lines. With "@", the lines "@0"
  // and "the command did what it was asked." become the pair "0" and that sentence.
  std::vector<std::pair<std::string, std::string>> items;
  const size_t skip = std::string(mark).size();
  for (const std::string& line : block) {
    // Any line that begins with the mark starts a new item, so a continuation line must not begin
    // with "- " in a list or "@" among terms.
    if (StartsWith(line, mark)) {
      items.push_back({line.substr(skip), ""});
    } else if (!items.empty()) {
      // Lines ahead of the first mark would be dropped by the test above; the renderers call this
      // only when block[0] begins with the mark. The reference into items is used up before the
      // next push_back could move the elements.
      std::string& body = items.back().second;
      body += (body.empty() ? "" : " ") + line;
    }
  }
  return items;
}

// Puts a paragraph's lines back on one line with a blank between them, so that the breaks in the
// source text don't show and Fill or roff can choose new ones.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : " ") + line;
  return out;
}

// Roff's escapes: '-' is a hyphen only as "\-", '\' is "\e", a line may not
// begin with a control character, and `words` are bold. A comma with no blank
// behind it ("nv,bs,rt", a JSON object) may end a line ("\:"), so that a
// long list never overruns a narrow terminal.
std::string RoffInline(const std::string& text) {
  // The result holds no newline, so a caller can put it on a single request or text line and add
  // the '\n' itself.
  std::string out;
  bool bold = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    // "nv,bs" becomes "nv,\:bs", while "a, b" and a comma at the very end stay as they are: a
    // blank is already a place to break.
    if (c == ',' && at + 1 < text.size() && text[at + 1] != ' ') {
      out += ",\\:";
    } else if (c == '`') {
      // The closing \fR goes back to roman, not to the font in use before. A caller that wraps the
      // result in \fB and \fR would see its bold end at the second backquote, which is why terms
      // go through Unquoted first.
      out += bold ? "\\fR" : "\\fB";
      bold = !bold;
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\\') {
      out += "\\e";
    } else if (c == '\n') {
      // Table texts such as Help are broken by '\n' for the terminal. Roff fills lines itself, and
      // a kept newline could put a '.' at the start of a line, where it would be read as a
      // request.
      out += ' ';
    } else {
      out += c;
    }
  }
  // A backquote without its partner would otherwise leave the rest of the page bold.
  if (bold) out += "\\fR";
  // Only the first character needs the check since the result is one line. "\&" has no width:
  // ".IMAGE.tmp" becomes "\&.IMAGE.tmp" and prints unchanged.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// Drops the backquotes where bold can't be shown (plain text) or is set by the caller (terms,
// headings), and in literal lines. An example in a literal block therefore can't show a backquote.
std::string Unquoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '`') out += c;
  }
  return out;
}

// Words filled into lines of at most `width` columns, each begun by
// `first` (the first line) or `rest` (the others).
std::string Fill(const std::string& text, const std::string& first, const std::string& rest, size_t width) {
  // `line` already holds the prefix, so its size counts towards `width`, and `empty` is needed to
  // tell a line with only a prefix from one with words.
  std::string out, line = first;
  bool empty = true;
  size_t at = 0;
  while (at < text.size()) {
    // Runs of blanks collapse to one, and leading or trailing ones vanish. Only ' ' parts words: a
    // '\n' in the text would stay inside a word and upset the count, so callers join or replace
    // newlines first.
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // The 1 is the blank ahead of the word. With width 80 and 76 columns used, a word of 3 still
    // fits (76 + 1 + 3 = 80) and one of 4 moves on. A word longer than the width gets a line of
    // its own and overruns it, since an empty line takes any word. Sizes are bytes, so a UTF-8
    // character of several bytes counts as several columns.
    if (!empty && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = rest;
      empty = true;
    }
    line += (empty ? "" : " ") + word;
    empty = false;
    at = end;
  }
  // The last line is still pending here. For a text without words this gives just `first` and a
  // newline.
  return out + line + "\n";
}

// Two columns: `left` at `indent`, `right` from `column` on (on the next line
// when `left` reaches it); each '\n' of `right` continues at `column`.
std::string Columns(const std::string& left, const std::string& right, size_t indent, size_t column) {
  std::string out = std::string(indent, ' ') + left;
  // At least two blanks must part the columns. With indent 2 and column 27 a `left` of 23
  // characters stays on the line (2 + 23 + 2 = 27), and one of 24 sends `right` to the next line.
  if (out.size() + 2 > column) {
    out += "\n" + std::string(column, ' ');
  } else {
    out += std::string(column - out.size(), ' ');
  }
  // Nothing is wrapped here: the '\n' in `right` are the only breaks, so the table's Summary and
  // Help texts must be broken by hand to fit. A '\n' at the very end would leave a line of blanks.
  for (char c : right) {
    out += c;
    if (c == '\n') out += std::string(column, ' ');
  }
  return out + "\n";
}

// Writes an option as "-g, --guid GUID": a short alias comes before the name, an alias that itself
// begins with "--" comes behind it. The second character of the alias tells them apart, so an
// alias must not be an empty string. The result is plain text; OptionRoff escapes it for the man
// page.
std::string OptionText(const OptionSpec& option) {
  std::string text = option.Alias != nullptr && option.Alias[1] != '-' ? std::string(option.Alias) + ", " : "";
  text += option.Name;
  if (option.Alias != nullptr && option.Alias[1] == '-') text += std::string(", ") + option.Alias;
  if (option.ValueName != nullptr) text += std::string(" ") + option.ValueName;
  return text;
}

// "a variable's value\n(a hex dump)" as a sentence: "A variable's value (a hex dump)."
std::string Sentence(const std::string& summary) {
  std::string out = summary;
  // Fill and the roff lines want one line, while a Summary may be broken by '\n' for the columns
  // of --help.
  std::replace(out.begin(), out.end(), '\n', ' ');
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may have for a byte above 0x7F. Since the full stop is added in any case, a Summary
  // in the table must be written without one.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out + ".";
}

// ---- What the generators share.

// The words --help and the man page share. Which commands never write comes
// from the table's Access column, so a new read-only row is named here
// without anyone remembering to.
std::string Description() {
  // The result is one line without a '\n', so both renderers see a single paragraph, however many
  // commands it names.
  std::string booting, offline;
  size_t offlineCount = 0;
  for (const CommandSpec& command : Commands()) {
    if (command.Access != ImageAccess::Reads) continue;
    // A row with an Offline function goes to the second list, since the sentence about booting a
    // private copy would be false for it.
    std::string& list = command.Offline != nullptr ? offline : booting;
    list += (list.empty() ? "" : ", ") + std::string(command.Word);
    // Counts the offline commands because the sentence below needs the singular or the plural,
    // which the joined list doesn't show.
    offlineCount += command.Offline != nullptr ? 1 : 0;
  }
  std::string text =
      "Boots the variable driver on a raw flash image (the bytes of the whole flash window), runs one command "
      "through the runtime services, and, for a command that changes variables, writes the flash back to the "
      "image. Commands that only look (" +
      booting +
      ") boot a private copy and never write the image; when their start-up changed the flash, standard error "
      "says so (varstore repair keeps the change).";
  // With no offline command neither sentence is added, so no empty list can show up in the text.
  if (offlineCount == 1) text += " The command " + offline + " reads its file and boots nothing.";
  if (offlineCount > 1) text += " The commands " + offline + " read their files and boot nothing.";
  text +=
      " A missing image is made only by init or by a command that writes; its layout is kept beside it in "
      "IMAGE.layout. A writer holds an exclusive lock on the image, a reader a shared one. An output file "
      "(get -o, map --svg, export --format) is written to what its path names, through links, into FIFOs and "
      "devices; - is standard output, and the report then goes to standard error.";
  return text;
}

// How NAME names a variable: the words --help and the man page share.
const char kNamesText[] =
    "NAME may carry its GUID: Name-GUID as efivarfs names the variable's file (the\n"
    "GUID is the last 36 characters, so a name may hold '-'), or efivar's GUID-Name;\n"
    "a word that has both forms is read as Name-GUID. Such a NAME takes no -g. A get\n"
    "or delete that finds nothing names the variables of that name under other GUIDs.";

// Ends in a colon because the aliases follow it: UsageText appends them to the same paragraph as a
// comma-separated list, while the man page puts the terms of GuidAliasTerms behind it.
const char kGuidsText[] = "GUIDs are registry format (8BE4DF61-93CA-11D2-AA0D-00E098032B8C, either case) or an alias:";

// The exit statuses, for --help and the man page.
const char kExitStatuses[] =
    "@0\n"
    "the command did what it was asked.\n"
    "@1\n"
    "a file (image, layout, script, value, directory, driver) is unusable, the image is in use past `--wait`, "
    "an output cannot be written, or a `--driver` image faulted.\n"
    "@2\n"
    "a bad command line (also an area option that contradicts the layout file, or an output file that is the "
    "image or its layout file).\n"
    "@3\n"
    "a service answered an error status for the work asked (`get` of a missing variable, `set` on a full "
    "store, an `import` of which some files failed: \"62 of 80 imported, 18 failed: EFI_OUT_OF_RESOURCES\"); "
    "`run` only with `--strict`, since a script's statuses are its results; `sweep` when a cut left a state "
    "the sequence never has there (or a reboot failed).\n"
    "@4\n"
    "`check` or `repair`: the start-up lost a variable; or a command that writes refused to write back a "
    "start-up that lost one (the image is left as it was; `--force` writes it).\n"
    "@130, 143\n"
    "SIGINT or SIGTERM ended the run (the image is then left as it was, unless standard error says it was "
    "written).\n"
    "\n"
    "On an error the image is left exactly as it was.";

// One "@" term for each alias, its name first and then its meaning with the GUID in brackets. No
// empty line stands between them, so Blocks keeps them as a single block of terms; a Meaning with
// an empty line or with a line beginning "@" would break that.
std::string GuidAliasTerms() {
  std::string out;
  for (const GuidAlias& alias : KnownGuidAliases()) {
    out += std::string("@") + alias.Name + "\n" + alias.Meaning + " (" + FormatGuid(alias.Guid) + ").\n";
  }
  return out;
}

// The same shape for the script language, made from ScriptStatements() so that the manual lists
// the statements of that table. Usage must fit on one line since it is the term; Help may have
// several, which Items joins with blanks.
std::string ScriptStatementTerms() {
  std::string out;
  for (const ScriptStatement& statement : ScriptStatements()) {
    out += std::string("@") + statement.Usage + "\n" + statement.Help + "\n";
  }
  return out;
}

// ---- The man page's sections beside the commands and options.

struct ManualSection {
  // nullptr: the entry continues the section above it. ManPageSource then writes no heading, and
  // ManualSectionMarkup can't find it by title.
  const char* Title;
  // Must not be nullptr, unlike the three others: it is turned into a std::string without a check.
  const char* Before;          // markup
  // A function rather than a text, so the table behind it is read when a page is made and not
  // while the constants are initialized.
  std::string (*Generated)();  // markup made from a table, or nullptr
  // Rendered apart from Before and Generated in the man page, so it starts a new block there
  // without needing an empty line of its own.
  const char* After;           // markup, or nullptr
};

// Follows Description() under the same DESCRIPTION heading, in the man page only; --help leaves it
// out. It starts a new paragraph because it is rendered by a separate call.
const char kDescriptionMore[] =
    "Every invocation is one power-on: the image is mapped as the flash, the driver is started through "
    "`DriverEntry` (start-up recovery and checks included), the command runs through the runtime services "
    "table, and, for a command that changes variables, the flash is written back to the image: atomically, "
    "through a temporary file in the same directory renamed over the image, also after a power cut, and only "
    "when a byte changed (see THE IMAGE FILE). An image is the bytes of the whole flash window, exactly as a "
    "flash programmer dumps them. `--image FILE` names the image (default `varstore.img` in the current "
    "directory).\n"
    "\n"
    "`varstore help COMMAND` (or `varstore COMMAND --help`) shows one command's options and examples.";

// The numbers are written by hand and must agree with each other: 64 blocks of 4 KiB make the
// 0x40000 bytes; the 72-byte header is 0x48, where MainStore begins; 0x48 + 0xFFB8 = 0x10000,
// where the backup area begins; and its own 0x48 bytes of header put BackupArea at 0x10048. The
// empty line behind the terms is needed, or the paragraph about the options would become part of
// the last term.
const char kLayoutText[] =
    "@flash window\n"
    "256 KiB (0x40000 bytes) at 0xFFC80000 (0x7FC80000 in the sanitized build).\n"
    "@firmware volume\n"
    "one volume over the whole window, 72-byte header, 64 blocks of 4 KiB.\n"
    "@MainStore\n"
    "the flash map's variable area: image offset 0x48, 0xFFB8 bytes (0xFFC80048).\n"
    "@the backup area\n"
    "the flash map's backup area: image offset 0x10000 (0xFFC90000); BackupArea begins behind its 72-byte "
    "header, at 0x10048, and is as long as MainStore.\n"
    "@FlashMirror\n"
    "a RAM copy of the whole window, announced to the driver (`--no-mirror`: none).\n"
    "\n"
    "The area options change it: `--flash-size N`, `--block-size N`, `--variable-offset N`, `--variable-length "
    "N`, `--backup-offset N` (decimal or 0x hex; offsets from the image's first byte). The flash map is the "
    "platform's, not part of the image: the tool keeps it in the image's layout file (see FILES), so the "
    "options are needed only when the image is made. An existing image is booted with the block map its own "
    "volume header states; an image whose size is not the flash size is refused.";

// An area's offset and the image offset differ by where the area begins. With MainStore at 0x48 of
// the image, MainStore+0x10 is image offset 0x58.
const char kOffsetsText[] =
    "Text says which area an offset counts from (`MainStore+0x10`, or an area's column headed as such) and "
    "gives the image offset beside it. In JSON `offset`, `append_offset` and `first_dirty` count from the "
    "area's first byte, and `image_offset`, `append_image_offset` and `first_dirty_image_offset` beside them "
    "from the image's (dump's records, map's segments, check's areas and findings).";

// Stands behind the alias terms, as the After text of the entry without a title, so it ends the
// section on names and values. `7` is nv, bs and rt together: 1 + 2 + 4.
const char kValuesText[] =
    "Attributes are letters joined by commas, `nv`, `bs`, `rt`, `hr`, `aw`, `at`, `ap` (non-volatile, boot "
    "service access, runtime access, hardware error record, authenticated write access, time-based "
    "authenticated write access, append write), or a number (`7`, `0x7`). Hex bytes may stand apart (`'12 34'`, "
    "`12:34`), and `HEX*N` is those bytes repeated N times. Sizes and offsets are decimal or 0x hex.";

// Ends by announcing the operations, because ScriptStatementTerms supplies them as the next block.
// The syntax of the tokens is described here by hand, while the list of statements comes from the
// table.
const char kScriptsBefore[] =
    "A script, for `run` and `sweep`, holds one operation a line. Tokens are separated by blanks, `#` starts a "
    "comment, a token in double quotes may hold blanks (and `#`), and `\"\"` is the empty token. NAME is text "
    "turned into UTF-16; GUID as under VARIABLE NAMES AND VALUES; ATTRS a number (`7`, `0x7`) or letters "
    "(`nv,bs,rt`); DATA hex bytes, `\"\"` for none, or `HEX*N` for those bytes repeated N times. The "
    "operations:";

const char kScriptsAfter[] =
    "The whole script is checked before anything runs. After a power cut the machine is off until the next "
    "`reboot`: every operation but `reboot`, `power-cut` and `device-error` answers `POWER_OFF`.\n"
    "\n"
    "With `--json` every run prints one JSON object a line: first `{\"op\":\"boot\",\"status\":...}`, then one "
    "object for each operation line, in order, with `\"op\"`, `\"line\"` and `\"status\"` (the UEFI status name; "
    "`\"POWER_LOST\"` for the operation the power failed in, `\"POWER_OFF\"` while the machine is off). `get` adds "
    "`\"size\"` (on success and on `EFI_BUFFER_TOO_SMALL`) and, on success, `\"data\"` (lower-case hex) and "
    "`\"attributes\"` (absent with `null-attributes`); `next` adds `\"name\"`, `\"guid\"` and `\"size\"` on success "
    "and `\"size\"` on `EFI_BUFFER_TOO_SMALL`; `list` adds `\"variables\"`, a list of `{\"name\",\"guid\"}`, and "
    "its status is the one that ended the enumeration; `reboot` gives the start-up's status; `dump` adds "
    "`\"stores\"`; `query` adds, on success, `\"maximum_storage_size\"`, `\"remaining_storage_size\"` and "
    "`\"maximum_variable_size\"`. GUIDs are printed upper case. A misuse the platform records is added as "
    "`\"violations\"` (without `--json` it is printed on standard error).\n"
    "\n"
    "  $ varstore --json run - <<'END'\n"
    "  set Timeout global nv,bs,rt 0500\n"
    "  power-cut 3 5\n"
    "  set Timeout global nv,bs,rt 0a00\n"
    "  reboot\n"
    "  get Timeout global\n"
    "  END\n"
    "  {\"op\":\"boot\",\"status\":\"EFI_SUCCESS\"}\n"
    "  {\"op\":\"set\",\"line\":1,\"status\":\"EFI_SUCCESS\"}\n"
    "  {\"op\":\"power-cut\",\"line\":2,\"status\":\"EFI_SUCCESS\"}\n"
    "  {\"op\":\"set\",\"line\":3,\"status\":\"POWER_LOST\"}\n"
    "  {\"op\":\"reboot\",\"line\":4,\"status\":\"EFI_SUCCESS\"}\n"
    "  {\"op\":\"get\",\"line\":5,\"status\":\"EFI_SUCCESS\",\"size\":2,\"attributes\":7,\"data\":\"0500\"}";

// The sample's numbers hang together. Each image offset is the area offset plus 0x48, as 0x12 +
// 0x48 = 0x5A. The 32 bytes at 0x42 end at 0x62, where the next 18 begin: 16 for "Timeout" and its
// 0 in UTF-16 and 2 of data. The operations also serve as the basis of the sweep example, so the
// two texts should be changed together.
const char kTraceText[] =
    "`--trace` (any command) prints each flash operation as it reaches the part: its number, its kind "
    "(`program` or `erase`), the area it lies in with its offset there, its offset in the image, and its "
    "length. In text it goes to standard error; with `--json` each operation is an object "
    "`{\"op\":\"flash\",\"n\":N,\"kind\",\"area\",\"area_offset\",\"image_offset\",\"length\"}` on standard output, "
    "before the result of the script line that made it (plus `\"power_failed\"` and `\"applied\"` for the "
    "operation a cut struck, `\"device_error\"` for one that failed). N counts from the end of the start-up: "
    "`power-cut N` as a script's first line cuts operation N. The start-up's own work is numbered apart "
    "(`start-up #K`, `\"start_up\":K`).\n"
    "\n"
    "  $ varstore --dry-run --trace run - <<<'set Timeout global nv,bs,rt 0a00'\n"
    "  varstore: trace: #1 program MainStore+0x12 (image 0x5A), 1 bytes\n"
    "  varstore: trace: #2 program MainStore+0x42 (image 0x8A), 32 bytes\n"
    "  varstore: trace: #3 program MainStore+0x62 (image 0xAA), 18 bytes\n"
    "  varstore: trace: #4 program MainStore+0x44 (image 0x8C), 1 bytes\n"
    "  varstore: trace: #5 program MainStore+0x12 (image 0x5A), 1 bytes";

// How the example reaches 11 cuts: its five operations are 1, 32, 18, 1 and 1 bytes long, as in
// the trace. An operation of one byte can only be cut before its first byte, which gives 3 cuts.
// The two longer ones are also torn after 1, half and all but one byte (1, 16, 31 and 1, 9, 17),
// which gives 4 each: 3 + 8 = 11. Of these 10 leave the old value and 1 the new.
const char kSweepText[] =
    "`varstore sweep SCRIPT` answers \"does my sequence survive a power loss at any point\". It boots the image "
    "(a private copy: the image is never written), runs the script once to count its flash operations, to "
    "learn which line made each, and to learn the variables before the script (\"old\"), after each line and "
    "after the whole script (\"new\"), each read after a reboot. Then it cuts the power in every operation N: "
    "before its first byte, and torn after 1, half and all but one of its bytes (the `prefix` model); the "
    "sequence ends where the power failed, the machine reboots, and the variables are judged line by line: a "
    "cut in the operations of line L must leave the state before line L or the state after it. Since the "
    "reboot starts from the flash alone, each cut's flash is built from the operations of the first run (the "
    "flash before operation N, then N torn) and a flash state already judged is not booted again; with "
    "`--replay` the script runs again from the same flash for every cut, the power cut in operation N, which "
    "takes longer and leaves the same flash and outcomes.\n"
    "\n"
    "Each variable the script changes (and any other that changed) is shown as `old`, `new`, `between` (the "
    "value an earlier line left, with that line) or `other` with what it holds. A cut's outcome is `old`, "
    "`new`, `mixed` (a state the sequence passes through between the two: not atomic, but power-safe) or "
    "`other` (a state the sequence never has there). The script may not hold `power-cut` or `device-error` "
    "lines. Exit status 3 when any cut left something else (or a reboot failed); 0 otherwise.\n"
    "\n"
    "With `--json` each cut is an object `{\"op\":\"cut\",\"line\"` (the script line cut)`,\"status\"` (the "
    "reboot's start-up)`,\"n\",\"kind\",\"area\",\"area_offset\",\"image_offset\",\"length\",\"bytes\",\"outcome\","
    "\"variables\":[{\"name\",\"guid\",\"holds\"}]}` (plus `\"after_line\"` and `\"value\"` for `between`, "
    "`\"value\"` for `other`) and the last is `{\"op\":\"sweep\",...,\"operations\",\"cuts\",\"old\",\"new\","
    "\"mixed\",\"other\",\"steps\":[{\"line\",\"op\",\"first\",\"last\",\"cuts\",\"other\"}],\"variables\"}`. The text "
    "form shortens values over 16 bytes:\n"
    "\n"
    "  $ varstore sweep update.script          # set Timeout global nv,bs,rt 0b00\n"
    "  line 1: cut in #1 program MainStore+0x12 (image 0x5A), 1 bytes, before any byte: old: \"Timeout\" old\n"
    "  line 1: cut in #2 program MainStore+0x42 (image 0x8A), 32 bytes, before any byte: old: \"Timeout\" old\n"
    "  ...\n"
    "  line 1: cut in #5 program MainStore+0x12 (image 0x5A), 1 bytes, before any byte: new: \"Timeout\" new\n"
    "  sweep: 5 flash operation(s), 11 cut(s): 10 left the old values, 1 the new ones, 0 a state in between,\n"
    "         0 something else\n"
    "    line 1 (set): operations #1 to #5, 11 cut(s)\n"
    "    \"Timeout\" 8BE4DF61-93CA-11D2-AA0D-00E098032B8C: old nv,bs,rt 0a00, new nv,bs,rt 0b00";

// A heading ("### ") must be followed by an empty line, since both renderers print only the first
// line of a heading's block and would lose whatever else stood in it. The keys of the JSON
// document are terms, and the empty line behind the last one parts them from the paragraph on bad
// entries.
const char kFormatsText[] =
    "`export`, `salvage` and `import` read and write three formats.\n"
    "\n"
    "### The efivarfs directory (export DIR, import DIR)\n"
    "\n"
    "Linux's efivarfs format: one file `Name-guid` (GUID in lower case) a variable, holding 4 bytes of "
    "attributes, little-endian, then the data. `import` reads only regular files named `Name-guid` (never "
    "through a symbolic link) and warns about and skips every other entry; a file too short for its "
    "attributes refuses the whole import; a file whose attribute word the driver would refuse (0, which would "
    "delete; bits without a meaning; authenticated writes; `rt` without `bs`) is not imported and the message "
    "says why. `export` writes only `Name-guid` files (a symbolic link in a file's place is replaced, never "
    "followed), leaves every other file alone, and warns about `Name-guid` files that are no variable of the "
    "image, which `--clean` removes.\n"
    "\n"
    "### The dmpstore save file (export --format dmpstore FILE, import FILE)\n"
    "\n"
    "The UEFI Shell's `dmpstore -s` / `dmpstore -l` save file: for each variable UINT32 NameSize, UINT32 "
    "DataSize, the UTF-16 name with its 0, the GUID, UINT32 Attributes, the data and a CRC32 (IEEE, as "
    "`CalculateCrc32`) of the entry's bytes before it. A file with a bad CRC or a truncated entry is refused "
    "whole, naming the entry.\n"
    "\n"
    "### The JSON document (export --format json FILE, import FILE)\n"
    "\n"
    "One JSON object:\n"
    "\n"
    "@format\n"
    "`\"varstore-variables\"`.\n"
    "@version\n"
    "1.\n"
    "@layout\n"
    "the image's geometry (the keys of the layout file, see FILES).\n"
    "@variables\n"
    "a list, each with `name`, `guid`, `attributes` and `size` as `list --json` gives them, `attribute_names` "
    "and `data` as hex. A name that is not well-formed UTF-16 (a lone surrogate, which JSON text cannot "
    "carry) has U+FFFD in `name` and its exact code units in `name_utf16` (hex of UTF-16LE), which `import` "
    "uses.\n"
    "\n"
    "A bad entry (also `attribute_names` that disagree with `attributes`), another `format`, a later `version` "
    "or a malformed `layout` refuses the whole document; a syntax error is reported with its line and column. "
    "`data` is hex as `--hex` takes it (bytes may stand apart: `01 02`, `01:02`), and a UTF-8 byte-order mark "
    "before the document is passed over.\n"
    "\n"
    "### Importing\n"
    "\n"
    "`import` tells a JSON document, a save file and a directory apart by their content; `import -` reads a "
    "document or a save file from standard input (or a FIFO). Variables import into any layout, with a "
    "warning naming both layouts when the document's differs from the image's (with `--json`, "
    "`document_layout` in the result). A volatile variable is set for this power-on only, and a warning says "
    "so, as it does of a variable of the forwarded vendor (the forwarding provider keeps it for this power-on, "
    "never in the image). `--sync` also deletes the variables the directory or file does not hold. Export "
    "counts what happened (exported, skipped, failed, stale), import too (imported, volatile, forwarded, "
    "failed, skipped, deleted).";

// One list: each item is a single line of the string, however many source lines it takes, and
// there is no empty line between items. An empty line would cut the list into blocks, which the
// plain text would then show with gaps. The statements on exit codes here repeat parts of
// kExitStatuses, so a change to one needs a look at the other.
const char kImageFileText[] =
    "- Commands that only look never write the image. They boot a private copy (`detect` boots nothing); when "
    "their start-up changed the flash (a repair, a format), standard error says so, and `varstore repair` "
    "boots, writes the start-up's work back and reports what `check` reports. `--dry-run` runs any command "
    "without writing anything (the note names what changed the flash: the start-up, the command, or both).\n"
    "- An output file (`map --svg`, `get -o`, `export --format json|dmpstore`, `salvage --format "
    "json|dmpstore`) that is the image or its layout file, under any name, is refused (exit 2) before anything "
    "is touched.\n"
    "- Outputs go where their path points. An output file is written to what its path names: through a "
    "symbolic link to its file (a dangling link makes it), into a FIFO (waiting for its reader; SIGINT or "
    "SIGTERM end the wait) or a device as it is; `-`, `/dev/stdout` and `/dev/fd/N` are the descriptor itself "
    "(a shell's `>>` appends), and the run's own report then goes to standard error. A regular file is "
    "replaced whole (a temporary file renamed over it), so a failed write leaves the old file, never a "
    "truncated one; one of several hard links is rewritten in place. An output that cannot be written is the "
    "command's one error (exit 1; with `--json` the error object alone), never a count of what it would have "
    "held.\n"
    "- A start-up that lost variables is never written back unasked. A damaged MainStore header (formatted, or "
    "rebuilt from an older BackupArea copy), an invalidated store or a reset trigger makes the start-up lose "
    "or change variables; a command that writes (`set`, `delete`, `import`, `run`, `mount`, `repair`) then "
    "refuses with exit status 4 and the image as it was, naming the damage and its place (\"MainStore's header "
    "is damaged at image 0x00048 (MainStore+0x0000): its Signature reads 0x00000000 ...\"), how many "
    "variables the start-up lost (which, and what it made of the stores), and what to do: `salvage` saves the "
    "records that still stand, `--force` writes the start-up's result all the same. The commands that only "
    "look say the same on standard error and point to `salvage`, not to `repair`.\n"
    "- A value that never reaches the image is said to be gone: a `set` without `nv`, or of the forwarded "
    "vendor, answers `EFI_SUCCESS` and warns that the variable is gone when the command ends (as `import` "
    "does).\n"
    "- A missing image is made only by `init` or by a command that writes (`set`, `delete`, `import`, `run`); "
    "a read of a missing image fails, so a mistyped name never leaves a new empty image behind. A writer that "
    "makes one says so on standard error (where, on which layout); one that fails leaves neither image nor "
    "layout file.\n"
    "- The layout is kept beside the image, in `IMAGE.layout` (see FILES), written when the tool makes the "
    "image; `--layout FILE` names another. With a layout file no area option is needed, and an option that "
    "contradicts it is refused. An image without one is checked before the boot: when its areas do not begin "
    "with a store header but store headers lie elsewhere, the run is refused with the options that match them "
    "(`varstore detect` prints them).\n"
    "- Locks. A command that may write holds an exclusive lock on the image for its whole power-on, one that "
    "only looks a shared one; a second writer waits up to `--wait SECONDS` (default 10) and then fails naming "
    "the process that holds it.\n"
    "- Write-back goes to the file a symbolic link names, keeps its mode and owner, writes a file with several "
    "hard links in place, and refuses a read-only image (mode without write bits) before the boot.\n"
    "- Signals. SIGINT or SIGTERM end the run at the next operation (or the wait for another process's lock): "
    "the image is left as it was (standard error says whether it was written) and the exit status is 130 or "
    "143.\n"
    "- A `--driver` image that faults (a corrupted file) ends the run with \"the driver image faulted at RVA "
    "0x...\", exit status 1, the image unchanged.";

// The file layout in numbers: a Timeout of nv,bs,rt with the data 05 00 is read as 07 00 00 00 05
// 00, so `stat` gives 4 + 2 = 6 bytes. Backslashes in the loader path are doubled for C++ only;
// RoffInline escapes them once more for roff.
const char kMountText[] =
    "`varstore mount IMAGE DIR` boots the driver once on the image and serves it at DIR (FUSE 3) the way "
    "Linux's efivarfs serves `/sys/firmware/efi/efivars`, so the operating system's own tools work on the "
    "image directly (libefivar, and so `efibootmgr` and `efivar`, read the directory `EFIVARFS_PATH` names). "
    "It returns once the mount is ready (`-f`: it stays in front) and serves until `fusermount3 -u DIR`, "
    "SIGINT or SIGTERM.\n"
    "\n"
    "One file `Name-guid` (GUID in lower case) a variable: the 4 attribute bytes (little-endian), then the "
    "data; `stat` gives 4 + the data's size. One `write` of attributes and data is one `SetVariable`; fewer "
    "than 4 bytes is `EINVAL`; the 4 attribute bytes alone delete; `O_APPEND` passes "
    "`EFI_VARIABLE_APPEND_WRITE`; `unlink` deletes. A name that is not `Name-` and a GUID is refused at create "
    "(`EINVAL`); a file created and closed without a successful write leaves no variable.\n"
    "\n"
    "As on efivarfs, every file is immutable (`lsattr` shows `i`; `FS_IOC_GETFLAGS` and `FS_IOC_SETFLAGS` are "
    "answered) except those of the variables efivarfs knows to be safe to change: of the EFI global GUID "
    "every name beginning `Boot` or `Driver`, `ConIn`, `ConOut`, `ErrOut` and their `...Dev`, `Lang`, "
    "`PlatformLang`, `OsIndications` and `Timeout`, and every variable of Linux's crash-record GUID "
    "`cfc8fc79-be2e-4ddc-97f0-9f98bfe298a0`. An immutable file refuses to be opened for writing, truncated or "
    "unlinked (`EPERM`) until `chattr -i`; the flag holds while the file is there (a file made again starts "
    "immutable). libefivar, and so `efibootmgr` and `efivar -w`, clears the flag itself before a change and "
    "sets it again after. `efibootmgr -c` needs a disk to build the entry's device path from: a GPT image on a "
    "loop device (`losetup -f --show -P disk.img`, then `efibootmgr -c -d /dev/loopN -p 1 -L Name -l "
    "'\\EFI\\x.efi'`).\n"
    "\n"
    "Statuses become efivarfs's errno values: `EFI_INVALID_PARAMETER` `EINVAL`, `EFI_OUT_OF_RESOURCES` "
    "`ENOSPC`, `EFI_WRITE_PROTECTED` `EPERM`, `EFI_DEVICE_ERROR` `EIO`, `EFI_SECURITY_VIOLATION` `EACCES`, not "
    "found `ENOENT`; any other status `EINVAL` (with `--runtime`, a write of the reset trigger is `EPERM`; an "
    "authenticated write on a platform without Secure Boot, `EFI_UNSUPPORTED`, is `EINVAL`; see SECURE BOOT). A "
    "variable the driver lists but will not read (a `deny-runtime-read` "
    "policy with `--runtime`) is a file of size 0 that opens and whose reads fail with the status's errno. "
    "`df` shows the non-volatile store's size and free space as `QueryVariableInfo` answers them.\n"
    "\n"
    "Nothing is cached, and every change is in the image (atomically, under the image's exclusive lock, which "
    "the mount holds while it serves) before the system call returns: a `kill -9` of the server loses nothing "
    "a caller was told had succeeded. `--runtime` moves the driver through `ExitBootServices` and "
    "`SetVirtualAddressMap` first, so the mount shows what an operating system sees. Other varstore commands "
    "on the image wait for the mount's lock (`--wait`). `--read-only` mounts read-only: every change is "
    "`EROFS`, the image is only read (under a shared lock, so other readers run beside the mount) and never "
    "written, not even with the start-up's repairs.\n"
    "\n"
    "A write of the attribute word alone deletes the variable, and the file stays, of size 0, while other "
    "descriptors hold it open, going with the last of them (as on efivarfs since Linux 6.x). SIGINT, SIGTERM "
    "and Ctrl-C (with `-f`) unmount and end the server, whether DIR was named relative or absolute; a DIR "
    "that is a mount point already (a live mount, or one whose server is gone) is refused, naming it, instead "
    "of stacking.\n"
    "\n"
    "  varstore mount board.img /mnt/vars\n"
    "  EFIVARFS_PATH=/mnt/vars/ efibootmgr -v\n"
    "  EFIVARFS_PATH=/mnt/vars/ efibootmgr -o 0003,0001\n"
    "  EFIVARFS_PATH=/mnt/vars/ efivar -l\n"
    "  fusermount3 -u /mnt/vars";

// The transcript is literal text, so a line of it is neither filled nor joined. Where a source
// line ends without "\n" the next string continues it: the long `set db` commands are one line
// each, with `--file` and the file name on it. A "\\\n" in the source is a shell continuation that
// the reader sees as a backslash at the line's end.
const char kSecureBootText[] =
    "With `--secure-boot enforced` (or `not-enforced`) the machine is a platform with Secure Boot: the driver "
    "checks time-based authenticated writes (attribute `at`, 0x20) against the key databases PK and KEK (global "
    "GUID) and db, dbx, dbt and dbr (GUID `image-security`, D719B2CB-3D3A-4596-A3BC-DAD00E67656F), and publishes "
    "the mode variables `SetupMode`, `SecureBoot`, `AuditMode`, `DeployedMode` and `SignatureSupport` (volatile, "
    "read-only; they show in `list`, `export` and the mount, and `import` passes over them). Without the option "
    "the platform has none: an `at` write answers `EFI_UNSUPPORTED`, and what an image holds authenticated stays "
    "as it is.\n"
    "\n"
    "- `set NAME --attrs nv,bs,rt,at --file NAME.auth` hands an efitools payload (the descriptor, then the value, "
    "as `sign-efi-sig-list` writes it) to `SetVariable` unchanged; `ap` added makes it an append (`sign-efi-sig-list "
    "-a`), which for db and dbx merges the signature lists. A refusal is `EFI_SECURITY_VIOLATION`, with the "
    "possible reasons and the stored TimeStamp after it (exit status 3).\n"
    "- `list`, `get` and `dump` show the attribute `at` and the TimeStamp of the write that made the variable "
    "(and a private variable's signer digest), read from the record's header, which `GetVariable` leaves out; "
    "with `--json` the fields `timestamp` and `signer`.\n"
    "- `info` tells the mode (Setup, User, Audit, Deployed, from the mode variables) and what PK, KEK, db and "
    "dbx hold: their entries and X.509 certificates.\n"
    "- `check` warns of a plain record named PK, KEK, db, dbx, dbt or dbr (without `at`, as an older tool wrote "
    "it): no enrolled key, it leaves the platform in Setup Mode, and an authenticated write replaces it. A record "
    "with `at` too short for its 48-byte header of TimeStamp and signer digest is damaged: it names no variable.\n"
    "- `import` of a machine's keys (`/sys/firmware/efi/efivars` shows PK, KEK, db and dbx as their values, "
    "without descriptors) into an image in Setup Mode enrolls them, db, dbx, dbt and dbr first, then KEK, PK "
    "last, each behind a descriptor with an empty signature and a later TimeStamp, as `efi-updatevar` writes "
    "them in Setup Mode. Into an image in User Mode it refuses them, names the mode and imports nothing (exit "
    "status 3).\n"
    "- On a mount a write of the attribute word and the payload is an authenticated `SetVariable` (`cat` of the "
    "two into `DIR/PK-8be4df61-93ca-11d2-aa0d-00e098032b8c`), and `sbkeysync --efivars-path DIR` updates the "
    "keys from a keystore of `.auth` files (signed with `-a`); a refused payload is `EACCES`. efitools' "
    "`efi-updatevar` looks for a mount of type efivarfs and refuses the mount, which is FUSE: use `cat` or "
    "`sbkeysync` there, or `set` on the image.\n"
    "\n"
    "A platform owner's keys made with openssl and efitools, enrolled offline into a new image, the mode "
    "changing, then an update of db signed by the KEK taken and one signed by another key refused:\n"
    "\n"
    "  $ for k in PK KEK DB DB2 Other; do openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \\\n"
    "      -subj \"/CN=$k/\" -keyout $k.key -out $k.crt 2>/dev/null &&\n"
    "      cert-to-efi-sig-list -g 11111111-2222-3333-4444-555555555555 $k.crt $k.esl; done\n"
    "  $ sign-efi-sig-list -t '2027-01-04 10:00:00' -k PK.key -c PK.crt PK PK.esl PK.auth\n"
    "  $ sign-efi-sig-list -t '2027-01-04 10:01:00' -k PK.key -c PK.crt KEK KEK.esl KEK.auth\n"
    "  $ sign-efi-sig-list -t '2027-01-04 10:02:00' -k KEK.key -c KEK.crt db DB.esl db.auth\n"
    "  $ varstore --image sb.img init\n"
    "  $ varstore --image sb.img --secure-boot enforced info\n"
    "  Secure Boot: Setup Mode (SetupMode 1, SecureBoot 0, AuditMode 0, DeployedMode 0)\n"
    "    no keys enrolled\n"
    "  $ varstore --image sb.img --secure-boot enforced set PK --attrs nv,bs,rt,at --file PK.auth\n"
    "  set \"PK\" 8BE4DF61-93CA-11D2-AA0D-00E098032B8C nv,bs,rt,at, ... bytes: EFI_SUCCESS\n"
    "  $ varstore --image sb.img --secure-boot enforced set KEK --attrs nv,bs,rt,at --file KEK.auth\n"
    "  $ varstore --image sb.img --secure-boot enforced set db -g image-security --attrs nv,bs,rt,at --file db.auth\n"
    "  $ varstore --image sb.img --secure-boot enforced info\n"
    "  Secure Boot: User Mode (SetupMode 0, SecureBoot 1, AuditMode 0, DeployedMode 0)\n"
    "    PK: 1 entry (1 X.509 certificate(s))\n"
    "    KEK: 1 entry (1 X.509 certificate(s))\n"
    "    db: 1 entry (1 X.509 certificate(s))\n"
    "  $ sign-efi-sig-list -a -t '2027-01-04 11:00:00' -k KEK.key -c KEK.crt db DB2.esl db2.auth\n"
    "  $ varstore --image sb.img --secure-boot enforced set db -g image-security --attrs nv,bs,rt,at,ap --file "
    "db2.auth\n"
    "  set \"db\" D719B2CB-3D3A-4596-A3BC-DAD00E67656F nv,bs,rt,at,ap, ... bytes: EFI_SUCCESS\n"
    "  $ sign-efi-sig-list -a -t '2027-01-04 11:01:00' -k Other.key -c Other.crt db Other.esl other.auth\n"
    "  $ varstore --image sb.img --secure-boot enforced set db -g image-security --attrs nv,bs,rt,at,ap --file "
    "other.auth\n"
    "  varstore: set \"db\" D719B2CB-3D3A-4596-A3BC-DAD00E67656F: EFI_SECURITY_VIOLATION: the driver refused ...\n"
    "  $ varstore --image sb.img --secure-boot enforced list -g image-security\n"
    "  D719B2CB-3D3A-4596-A3BC-DAD00E67656F  nv,bs,rt,at ... \"db\"  (TimeStamp 2027-01-04 11:00:00)\n"
    "  $ varstore --image sb.img --secure-boot enforced info\n"
    "    db: 2 entries (2 X.509 certificate(s))\n"
    "\n"
    "The lines under a command are part of what it prints (`...` stands for what differs from one set of keys "
    "to another); the refused append leaves db as it was.";

// Two plain paragraphs. `<TAB>` is written out since a real tab would not be seen, and Fill breaks
// lines only at blanks, so the sample `Boot0001* Name<TAB>PATH` may be parted at its blank.
const char kBootVariablesText[] =
    "`get --decode` (and `list -v`) shows the boot manager's variables of the global GUID as `efibootmgr -v` "
    "does: `Boot####`, `Driver####` and `SysPrep####` as `Boot0001* Name<TAB>PATH` (`*` when active; the device "
    "path's nodes PCI, ACPI, SATA, USB, SCSI, NVMe, MAC, IPv4, IPv6, URI, HD with its GPT or MBR signature, "
    "CD-ROM, File, firmware volume and file, vendor nodes, and any other by type, subtype and bytes), then, "
    "indented, other attributes, the optional data in hex and, for a malformed option, the byte where the "
    "decoding stopped and why; `BootOrder`, `DriverOrder`, `SysPrepOrder`, `BootNext`, `BootCurrent`, "
    "`Timeout`. With `--json` it is the `decoded` object (`kind`, the fields, `nodes` with offsets, `stopped`, "
    "`text`).\n"
    "\n"
    "The text is the one `efibootmgr -v` prints on a mount of the same variables, but where efibootmgr's own "
    "text is faulty or short: IPv4 and IPv6 nodes (efibootmgr runs the two addresses together, swaps the "
    "bytes of IPv6 groups, prints the protocol in bare hex), the bytes of unknown ACPI and media nodes (it "
    "leaves them out), paths of several instances (it shows the first), a file path without its 0 (it drops a "
    "character), a node too short for its kind (it reads on into the next), and optional data (it appends it "
    "to the path as text with dots).";

// The rule that messages stay off standard output is what lets `get --raw` be piped. The JSON
// error object is the exception it names: a reader of `--json` finds the failure in the same
// stream as the results.
const char kOutputText[] =
    "`--json` works for every command: every object printed begins with `\"op\"` and `\"status\"` (and `\"boot\"`, "
    "the start-up's status); `dump` and `map` print one object for each area.\n"
    "\n"
    "Messages go to standard error, never into `get --raw` or `get -o` output. A warning (an entry `import` "
    "passed over, a volatile variable it set, a stale file `export` left) is \"varstore: warning: ...\" there "
    "and leaves the exit status as it is (`-q` hides it). With `--json` an error is also a JSON object on "
    "standard output: `{\"op\":...,\"status\":\"ERROR\",\"error\":...,\"exit\":N}`.";

// One term and its body on the next line; the term line holds nothing but the variable's name
// because it becomes the tag.
const char kEnvironmentText[] =
    "@NO_COLOR\n"
    "when set, `--color auto` (the default) draws `map` without colour even on a terminal.";

// One of the terms begins with '.', which roff would take for a request at the start of a line;
// RoffInline puts "\&" in front of it. The empty line ahead of the paragraph on `make install`
// ends the terms.
const char kFilesText[] =
    "@varstore.img\n"
    "the image when no `--image` names one: the bytes of the whole flash window.\n"
    "@IMAGE.layout\n"
    "the image's layout, beside it (`--layout FILE` names another): one `key = value` a line, the keys the "
    "area options' names without `--`: `flash-size`, `block-size`, `variable-offset`, `variable-length`, "
    "`backup-offset`; the values decimal or 0x hex. The tool writes it when it makes the image (`init`, a "
    "command that writes); `detect --write-layout` writes it for an image the tool did not make.\n"
    "@the lock\n"
    "an flock(2) on the image file itself (the file a symbolic link names): shared for a command that only "
    "looks, exclusive for one that may write (and for a mount, while it serves). A process that waits longer "
    "than `--wait` fails, naming the process that holds the lock (as /proc/locks shows it). Since a write-back "
    "replaces the file by a rename, a process that waited on the old file takes the lock again on the new "
    "one.\n"
    "@.IMAGE.tmp-XXXXXX\n"
    "the temporary file beside the image that a write-back writes, flushes and renames over the image (an "
    "image with several hard links is written in place instead); it never outlives the run.\n"
    "\n"
    "`make install PREFIX=DIR` installs the tool (`bin/varstore`), this page (`share/man/man1/varstore.1`, made "
    "from the same command table as `--help`), the bash completion "
    "(`share/bash-completion/completions/varstore`) and the driver image `varstore.efi` "
    "(`share/varstore`).";

// Paragraphs and literal blocks take turns, each parted by an empty line. In the second example
// 0x100000 bytes in blocks of 0x10000 are 16 blocks; MainStore fills 0x10000 to 0x30000, and the
// backup area begins at 0x40000, behind it. The deeper indentation of the continued command line
// survives, because the renderers take away at most two blanks.
const char kExamplesText[] =
    "A dump of a whole flash part, laid out as under DEFAULT LAYOUT:\n"
    "\n"
    "  varstore --image board.img check            # what the start-up finds and repairs\n"
    "  varstore --image board.img salvage --format json saved.json\n"
    "  varstore --image new.img import saved.json   # the salvaged records into a new image\n"
    "  varstore --image board.img dump --as-found   # the records exactly as dumped\n"
    "  varstore --image board.img map --svg board.svg\n"
    "  varstore --image board.img set BootNext --hex 0100\n"
    "\n"
    "Another geometry, a 1 MiB part of 64 KiB blocks with MainStore in its second block:\n"
    "\n"
    "  varstore --image big.img --flash-size 0x100000 --block-size 0x10000 \\\n"
    "           --variable-offset 0x10000 --variable-length 0x20000 --backup-offset 0x40000 list\n"
    "\n"
    "Variables to and from a running Linux:\n"
    "\n"
    "  varstore --image board.img export vars      # files as /sys/firmware/efi/efivars holds them\n"
    "  varstore --image board.img import /sys/firmware/efi/efivars\n"
    "\n"
    "A boot entry added with efibootmgr on a mount, then the map of the store:\n"
    "\n"
    "  varstore init\n"
    "  varstore mount varstore.img /mnt/vars\n"
    "  EFIVARFS_PATH=/mnt/vars/ efibootmgr -c -d /dev/loop0 -p 1 -L Linux -l '\\EFI\\linux.efi'\n"
    "  fusermount3 -u /mnt/vars\n"
    "  varstore -v list 'Boot*'\n"
    "  varstore map\n"
    "\n"
    "Every invocation is a power-on; the commands that only look never write what their start-up repaired "
    "(`repair` does). In the source tree, `make demo` runs a short scripted session on a fresh image in a "
    "temporary folder (variables in both stores, list, reboot, get, a power cut during an update and the "
    "reboot that recovers it), shows the map of the store and copies the SVG map to "
    "`build/varstore-demo-map.svg`; it also builds this page (`man -l build/man/varstore.1`) and the bash "
    "completion (`source build/completion/varstore`). Each command's own examples are under COMMANDS.";

// The references are plain text: neither renderer turns a page name into a link or checks it.
const char kSeeAlsoText[] =
    "efibootmgr(8), efivar(1), fusermount3(1), chattr(1), lsattr(1), flock(2); the Linux kernel's efivarfs "
    "documentation, `Documentation/filesystems/efivarfs.rst` in its source tree.";

// The order is the order of the man page behind OPTIONS. An entry without a title belongs to the
// one above it, so the two must stay next to each other. Titles go into the .SH line unescaped,
// and other texts refer to them by name ("see FILES", "see SECURE BOOT"), so renaming one means
// changing those texts as well.
const ManualSection kSections[] = {
    {"DEFAULT LAYOUT", kLayoutText, nullptr, nullptr},
    {"OFFSETS", kOffsetsText, nullptr, nullptr},
    {"VARIABLE NAMES AND VALUES", kNamesText, nullptr, nullptr},
    {nullptr, kGuidsText, GuidAliasTerms, kValuesText},
    {"SCRIPTS", kScriptsBefore, ScriptStatementTerms, kScriptsAfter},
    {"TRACING", kTraceText, nullptr, nullptr},
    {"SWEEPING POWER CUTS", kSweepText, nullptr, nullptr},
    {"EXPORT FORMATS", kFormatsText, nullptr, nullptr},
    {"THE IMAGE FILE", kImageFileText, nullptr, nullptr},
    {"THE IMAGE AS EFIVARFS", kMountText, nullptr, nullptr},
    {"SECURE BOOT", kSecureBootText, nullptr, nullptr},
    {"BOOT MANAGER VARIABLES", kBootVariablesText, nullptr, nullptr},
    {"OUTPUT", kOutputText, nullptr, nullptr},
    {"EXIT STATUS", kExitStatuses, nullptr, nullptr},
    {"ENVIRONMENT", kEnvironmentText, nullptr, nullptr},
    {"FILES", kFilesText, nullptr, nullptr},
    {"EXAMPLES", kExamplesText, nullptr, nullptr},
    {"SEE ALSO", kSeeAlsoText, nullptr, nullptr},
};

// Each example is a tagged paragraph: the command line in bold as the tag, what it does as the
// body. An empty list gives an empty string, but the "Examples:" line is the caller's, which has
// to leave it out itself.
std::string ExamplesRoff(const std::vector<Example>& examples) {
  std::string out;
  for (const Example& example : examples) {
    out += ".TP\n\\fB" + RoffInline(example.Line) + "\\fR\n" + RoffInline(example.What) + "\n";
  }
  return out;
}

// The spelling is the bold tag and Help the body. A full stop is added behind Help, so the table's
// texts must not end in one.
std::string OptionRoff(const OptionSpec& option) {
  std::string out = ".TP\n\\fB" + RoffInline(OptionText(option)) + "\\fR\n" + RoffInline(option.Help) + ".\n";
  // .IP without a tag keeps the indentation of the .TP body, so this reads as a second paragraph
  // of the same option. RoffInline makes one paragraph of Details, with its newlines as blanks and
  // backquoted words in bold.
  if (option.Details != nullptr) out += ".IP\n" + RoffInline(option.Details) + "\n";
  return out;
}

// ---- The bash completion.

// The shell's pattern of `words`, "a|b|c", or "" for none.
std::string Alternatives(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : "|") + word;
  return out;
}

// The name and, if there is one, the alias. The completion needs both, as the shell compares the
// word as it was typed and knows nothing of aliases.
std::vector<std::string> Spellings(const OptionSpec& option) {
  std::vector<std::string> out{option.Name};
  if (option.Alias != nullptr) out.push_back(option.Alias);
  return out;
}

// What `_varstore_value` answers for an option that takes a value: "file",
// "text", or "choice WORD...".
std::string ValueReply(const OptionSpec& option) {
  // The answer is put between double quotes in a shell assignment, so neither Choices nor an alias
  // name may hold a character that is special there, such as '"', '$' or a backquote.
  switch (option.Completes) {
    case ValueKind::File: return "file";
    // Choices must be set for this kind: adding a null pointer to a string is undefined. The words
    // stay blank-separated, since the script hands them to `compgen -W`, which splits them.
    case ValueKind::Choice: return std::string("choice ") + option.Choices;
    case ValueKind::Guid: {
      std::string out = "choice";
      // Offers the aliases alone. A GUID typed out is simply not completed, which doesn't keep the
      // user from writing it.
      for (const GuidAlias& alias : KnownGuidAliases()) out += std::string(" ") + alias.Name;
      return out;
    }
    // "text" offers nothing, yet the case is still needed: it tells the script that the option
    // takes a value, so the next word is not counted as an argument or taken for the command.
    default: return "text";
  }
}

// One case of `_varstore_value`: "PATTERN) REPLY=...;;" for each spelling
// of `option`, as `prefix` (the command, or "*" for any) names it.
std::string ValueCase(const std::string& prefix, const OptionSpec& option) {
  // "get -o" for a command's option; *" --image" for any command's.
  const std::string before = prefix == "*" ? "*\" " : "\"" + prefix + " ";
  // One quoted pattern for each spelling, later joined by '|'. The quotes keep the blank between
  // command and option inside one pattern; for "*" the star stays outside them, as a quoted star
  // would match only itself.
  std::vector<std::string> patterns;
  for (const std::string& spelling : Spellings(option)) {
    std::string pattern = before;
    pattern += spelling;
    pattern += "\"";
    patterns.push_back(pattern);
  }
  // For a command's option this gives a line such as "get --guid"|"get -g") REPLY="choice ..." ;;
  // and the assignment leaves status 0, by which _varstore_value says that the option takes a
  // value.
  return "    " + Alternatives(patterns) + ") REPLY=\"" + ValueReply(option) + "\" ;;\n";
}

// The fixed half of the script. It relies on names that BashCompletion generates ahead of it:
// _varstore_words, _varstore_value, _varstore_options and _varstore_argument. The helpers read
// `cur` and set REPLY, which are locals of _varstore that bash makes visible to the functions it
// calls. In _varstore_names each round removes what it matched from `json`, which is how the loop
// comes to an end; a doubled backslash is parked as \001 first, so that its second half isn't read
// as the start of an escaped quote.
const char kCompletionBody[] = R"BASH(
# The Name-GUID of each variable of the image the line names (its layout
# too), matching $cur: `list --json` on it, quietly, briefly, and never
# waiting on another process's lock for long.
_varstore_names() {
  local tool=$1 image=$2 layout=$3 json re name guid candidate
  local -a run=("$tool" --wait 1 --dry-run --json)
  [[ -n $image ]] && run+=(--image "$image")
  [[ -n $layout ]] && run+=(--layout "$layout")
  if command -v timeout >/dev/null 2>&1; then
    json=$(timeout 3 "${run[@]}" list 2>/dev/null </dev/null)
  else
    json=$("${run[@]}" list 2>/dev/null </dev/null)
  fi
  re='"name":"((\\.|[^"\\])*)","guid":"([0-9A-Fa-f-]{36})"'
  while [[ $json =~ $re ]]; do
    name=${BASH_REMATCH[1]} guid=${BASH_REMATCH[3]}
    json=${json#*"${BASH_REMATCH[0]}"}
    name=${name//\\\\/$'\001'}
    name=${name//\\\"/\"}
    name=${name//$'\001'/\\}
    candidate="$name-${guid,,}"
    [[ $candidate == "$cur"* ]] && COMPREPLY+=("$candidate")
  done
}

_varstore_files() {  # file or dir
  compopt -o filenames 2>/dev/null
  if [[ $1 == dir ]]; then
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}

_varstore() {
  local cur=${COMP_WORDS[COMP_CWORD]} command= image= layout= word value i argn=0 opt= REPLY
  COMPREPLY=()
  # The option whose value is being written: "--opt VALUE", or "--opt =VALUE"
  # as bash splits "--opt=VALUE".
  if [[ $cur == = ]]; then
    opt=${COMP_WORDS[COMP_CWORD-1]} cur=
  elif ((COMP_CWORD >= 2)) && [[ ${COMP_WORDS[COMP_CWORD-1]} == = ]]; then
    opt=${COMP_WORDS[COMP_CWORD-2]}
  elif ((COMP_CWORD >= 1)); then
    opt=${COMP_WORDS[COMP_CWORD-1]}
  fi
  # The words before: the command, the image and layout named, and how many
  # arguments the command has so far. An option's value is no argument.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == --*=* ]]; then
      value=${word#*=} word=${word%%=*}
    elif [[ $word == -?* ]] && _varstore_value "$command" "$word"; then
      [[ ${COMP_WORDS[i+1]} == = ]] && ((i++))
      ((i + 1 < COMP_CWORD)) || break
      value=${COMP_WORDS[i+1]}
      ((i++))
    elif [[ $word == -?* ]]; then
      continue
    elif [[ -z $command ]]; then
      command=$word
      continue
    else
      ((argn++))
      continue
    fi
    case $word in
      --image) image=$value ;;
      --layout) layout=$value ;;
    esac
  done
  [[ $image == "~/"* ]] && image=$HOME/${image#"~/"}
  if [[ $opt == -?* ]] && _varstore_value "$command" "$opt"; then
    case $REPLY in
      file) _varstore_files file ;;
      choice\ *) mapfile -t COMPREPLY < <(compgen -W "${REPLY#choice }" -- "$cur") ;;
    esac
    return 0
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_varstore_options "$command")" -- "$cur")
  elif [[ -z $command || ($command == help && $argn == 0) ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$_varstore_words" -- "$cur")
  else
    _varstore_argument "$command" "$argn"
    case $REPLY in
      name)
        local tool=${COMP_WORDS[0]}
        [[ $tool == "~/"* ]] && tool=$HOME/${tool#"~/"}
        _varstore_names "$tool" "$image" "$layout" ;;
      file | dir) _varstore_files "$REPLY" ;;
    esac
  fi
  return 0
}
complete -F _varstore varstore
)BASH";

// The word for argument `position`, counted from 0, or "" when there is nothing to offer;
// BashCompletion then writes no case. "name", "file" and "dir" are the words that _varstore in
// kCompletionBody tests for, so a new one needs a branch there too.
std::string ArgumentReply(ArgumentKind kind, size_t position) {
  switch (kind) {
    case ArgumentKind::Name: return position == 0 ? "name" : "";
    case ArgumentKind::Path: return position == 0 ? "file" : "";
    // The one kind with two arguments: the image file at 0, the directory at 1. Its length is also
    // the limit of the loop over positions in BashCompletion.
    case ArgumentKind::ImageAndPath: return position == 0 ? "file" : position == 1 ? "dir" : "";
    // None and Pattern end here, so a glob is not completed.
    default: return "";
  }
}

}  // namespace

// ---- The markup's renderers.

std::string MarkupToRoff(const std::string& markup) {
  // Blocks are told apart by how they begin: "### " a heading, two blanks on each line a literal,
  // "- " a list, "@" terms, and a paragraph for the rest. MarkupToText makes the same choices, so
  // a new kind of block has to be added to both.
  std::string out;
  for (const std::vector<std::string>& block : Blocks(markup)) {
    if (StartsWith(block[0], "### ")) {
      // The title is an argument in double quotes, so a '"' in a heading would end it early.
      // Backquotes are dropped since the heading has a font of its own.
      out += ".SS \"" + RoffInline(Unquoted(block[0].substr(4))) + "\"\n";
      continue;
    }
    if (IsLiteral(block)) {
      // .nf stops the filling so that the lines keep their breaks, and .RS indents them. Both have
      // to be undone below, in reverse order, or the rest of the page would stay unfilled or
      // indented.
      out += ".PP\n.RS 4\n.nf\n";
      // The two blanks that mark the block go, since .RS 4 already indents, and deeper indentation
      // stays. IsLiteral has made sure that each line has those two characters to cut.
      for (const std::string& line : block) out += RoffInline(Unquoted(line.substr(2))) + "\n";
      out += ".fi\n.RE\n";
    } else if (StartsWith(block[0], "- ")) {
      for (const auto& [first, rest] : Items(block, "- ")) {
        std::string item = first;
        // An item written on one line has no rest, and a blank added for it would trail at the end
        // of the roff line.
        if (!rest.empty()) item += " " + rest;
        out += ".IP \\(bu 2\n" + RoffInline(item) + "\n";
      }
    } else if (StartsWith(block[0], "@")) {
      for (const auto& [term, body] : Items(block, "@")) {
        // The tag is set in bold as a whole, so its backquotes are taken out first; in the body
        // they still switch to bold and back.
        out += ".TP\n\\fB" + RoffInline(Unquoted(term)) + "\\fR\n" + RoffInline(body) + "\n";
      }
    } else {
      out += ".PP\n" + RoffInline(Joined(block)) + "\n";
    }
  }
  return out;
}

std::string MarkupToText(const std::string& markup, size_t indent, size_t width) {
  // Indents each line of the result. `width` is the full line including this indentation, not the
  // room left behind it.
  const std::string pad(indent, ' ');
  std::string out;
  for (const std::vector<std::string>& block : Blocks(markup)) {
    // The empty line goes between blocks, so the text begins and ends without one and the callers
    // add their own around it.
    if (!out.empty()) out += "\n";
    if (StartsWith(block[0], "### ")) {
      out += pad + Unquoted(block[0].substr(4)) + "\n";
    } else if (IsLiteral(block)) {
      // Unlike the roff, the line keeps its two blanks here, since they are what sets the example
      // off. It isn't filled either, so a long one runs past `width`.
      for (const std::string& line : block) out += pad + Unquoted(line) + "\n";
    } else if (StartsWith(block[0], "- ")) {
      for (const auto& [first, rest] : Items(block, "- ")) {
        std::string item = first;
        // The blank is added even when there is no rest; Fill drops it again.
        item += " " + rest;
        // The later lines of an item start under its text, not under the dash: "- " and the two
        // blanks have the same length.
        out += Fill(Unquoted(item), pad + "- ", pad + "  ", width);
      }
    } else if (StartsWith(block[0], "@")) {
      for (const auto& [term, body] : Items(block, "@")) {
        const std::string left = pad + Unquoted(term);
        // Bodies start 8 columns behind the indentation, with at least two blanks ahead of them.
        // With indent 2 the term "0" makes 3 columns, so 7 blanks lead to column 10 and the body
        // follows on the same line. "130, 143" makes 10 columns, 10 + 2 is more than 10, and its
        // body starts on the next line.
        if (left.size() + 2 <= indent + 8) {
          out +=
              Fill(Unquoted(body), left + std::string(indent + 8 - left.size(), ' '), pad + std::string(8, ' '), width);
        } else {
          out += left + "\n" + Fill(Unquoted(body), pad + std::string(8, ' '), pad + std::string(8, ' '), width);
        }
      }
    } else {
      out += Fill(Unquoted(Joined(block)), pad, pad, width);
    }
  }
  return out;
}

// ---- The texts.

std::string UsageText() {
  std::string out =
      std::string("usage: varstore [OPTIONS] COMMAND ...\n\n") + MarkupToText(Description(), 0, 80) + "\nCommands:\n";
  // The columns begin at 36 here and at 27 for options, since the usages are longer. A usage of
  // more than 32 characters (2 + 32 + 2 = 36) pushes its summary to the next line.
  for (const CommandSpec& command : Commands()) out += Columns(command.Usage, command.Summary, 2, 36);
  // `help` has no row in the table, so its line is written here; the man page's synopsis and the
  // completion's word list name it by hand as well.
  out += Columns("help [COMMAND]", "this text, or a command's options and examples", 2, 36);
  out += "\nOptions of the commands (after the command's word; varstore help COMMAND tells more):\n";
  // Each option once, with the commands that take it.
  std::vector<std::pair<const OptionSpec*, std::string>> options;
  // Keeps the order in which the options first turn up in the table, which a map ordered by key
  // would lose.
  for (const CommandSpec& command : Commands()) {
    for (const OptionSpec* option : command.Options) {
      // Compares the addresses and not the names. Commands that share one OptionSpec are gathered
      // on one line, while two specs with the same name but different help stay apart, each with
      // its own commands.
      auto same = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.first == option; });
      if (same == options.end()) options.push_back({option, command.Word});
      else same->second += std::string(", ") + command.Word;
    }
  }
  for (const auto& [option, words] : options) {
    // The commands are appended to the last line of Help, as in "... (get, set)". Columns doesn't
    // wrap, so an option shared by many commands makes a long line.
    out += Columns(OptionText(*option), std::string(option->Help) + " (" + words + ")", 2, 27);
  }
  out += "\nOptions:\n";
  for (const OptionSpec& option : GlobalOptions()) out += Columns(OptionText(option), option.Help, 2, 27);
  // These two are added by hand here, in ManPageSource and in BashCompletion, so a change to their
  // spelling has to be made in all three.
  out += Columns("-h, --help", "this text", 2, 27);
  out += Columns("--version", "the tool's version", 2, 27);
  std::string aliases;
  for (const GuidAlias& alias : KnownGuidAliases()) {
    // The first alias gets a blank because kGuidsText ends in a colon; the others get ", ".
    aliases += (aliases.empty() ? " " : ", ") + std::string(alias.Name);
    // The default is found by comparing GUIDs, so the note follows the alias whose value is
    // DEFAULT_VENDOR_GUID, whatever it is called.
    if (GuidsEqual(alias.Guid, DEFAULT_VENDOR_GUID)) aliases += " (the default)";
  }
  out += "\n" + Fill(std::string(kGuidsText) + aliases + ".", "", "", 80);
  // Printed with its own line breaks and not filled, so kNamesText must be kept within 80 columns
  // by hand. The man page joins the same lines into a paragraph.
  out += "\n" + std::string(kNamesText) + "\n";
  // Indent 2 puts the bodies of the statuses at column 10, as MarkupToText gives terms 8 columns.
  out += "\nExit status:\n" + MarkupToText(kExitStatuses, 2, 80);
  out +=
      "\nThe man page (man varstore) tells the rest: the script language, the export\n"
      "formats, the image file, the mount, the files.\n";
  return out;
}

// Uses the same row as the man page does, so both say the same about a command. Details may be
// nullptr, and the options and examples may be empty; the heading of an empty part is left out
// with it.
std::string CommandHelpText(const CommandSpec& command) {
  std::string out = std::string("usage: varstore [OPTIONS] ") + command.Usage + "\n\n";
  // The summary is broken by hand for the narrow column of --help; Sentence undoes those breaks so
  // that Fill can use the full 80 columns here.
  out += Fill(Sentence(command.Summary), "", "", 80);
  if (command.Details != nullptr) out += "\n" + MarkupToText(command.Details, 0, 80);
  if (!command.Options.empty()) {
    out += "\nOptions:\n";
    for (const OptionSpec* option : command.Options) out += Columns(OptionText(*option), option->Help, 2, 27);
  }
  out += "\nThe options of the image, the machine and the output (varstore --help) go\nanywhere on the line.\n";
  if (!command.Examples.empty()) {
    out += "\nExamples:\n";
    for (const Example& example : command.Examples) {
      // The command line is printed as it stands, so that it can be copied whole, and its
      // explanation is filled below it, indented by four columns more.
      out += "  " + std::string(example.Line) + "\n" + Fill(example.What, "      ", "      ", 80);
    }
  }
  return out;
}

std::string ManPageSource() {
  // The version is cut out of VersionText(): 9 is the length of "varstore ", and 10 is that plus
  // the final newline. "varstore 0.5.0\n" has 15 characters, so 5 are taken from position 9,
  // "0.5.0". A text of another shape would need other numbers here. The date of .TH is left empty.
  // .ad l and .nh turn off justified margins and hyphenation, so long option names and paths are
  // not stretched or split.
  std::string out =
      ".TH VARSTORE 1 \"\" \"varstore " + std::string(VersionText().substr(9, VersionText().size() - 10)) +
      "\" \"User Commands\"\n.ad l\n.nh\n.SH NAME\nvarstore \\- boot the variable driver on a raw flash image\n"
      ".SH SYNOPSIS\n.B varstore\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR ...\n"
      ".br\n.B varstore help\n[\\fICOMMAND\\fR]\n"
      ".SH DESCRIPTION\n" +
      MarkupToRoff(Description()) + MarkupToRoff(kDescriptionMore) + ".SH COMMANDS\n";
  for (const CommandSpec& command : Commands()) {
    // The usage is a quoted argument of .SS, so it must not hold a '"'.
    out += ".SS \"" + RoffInline(command.Usage) + "\"\n";
    out += ".PP\n" + RoffInline(Sentence(command.Summary)) + "\n";
    // Details can bring its own blocks and headings, so it goes through MarkupToRoff; a "### " in
    // it would stand at the same level as the commands, as both become .SS.
    if (command.Details != nullptr) out += MarkupToRoff(command.Details);
    for (const OptionSpec* option : command.Options) out += OptionRoff(*option);
    if (!command.Examples.empty()) out += ".PP\nExamples:\n" + ExamplesRoff(command.Examples);
  }
  out += ".SH OPTIONS\n.PP\nThese options go anywhere on the line, before or after the command.\n";
  for (const OptionSpec& option : GlobalOptions()) out += OptionRoff(option);
  // Written as finished roff, so each '-' is escaped by hand, unlike the lines that pass through
  // RoffInline.
  out += ".TP\n\\fB\\-h, \\-\\-help\\fR\nThe commands and options; after a command, its own help.\n";
  out += ".TP\n\\fB\\-\\-version\\fR\nThe tool's version.\n";
  for (const ManualSection& section : kSections) {
    // Without a title the text runs on under the previous heading: the GUID aliases thus follow
    // the rules for NAME in one section.
    if (section.Title != nullptr) out += std::string(".SH ") + section.Title + "\n";
    // The three parts are rendered one by one, so blocks can't run together across them and no
    // empty lines have to be put between.
    out += MarkupToRoff(section.Before);
    if (section.Generated != nullptr) out += MarkupToRoff(section.Generated());
    if (section.After != nullptr) out += MarkupToRoff(section.After);
  }
  return out;
}

// Gives one section as markup, not rendered, so the caller can choose between MarkupToText and
// MarkupToRoff. The title must match exactly, capitals included, and an unknown one gives "".
std::string ManualSectionMarkup(const std::string& title) {
  for (const ManualSection& section : kSections) {
    // The test for nullptr has to come first: comparing a string with a null pointer is undefined.
    // It also means that an entry without a title is passed over, so the text for "VARIABLE NAMES
    // AND VALUES" ends before the list of aliases.
    if (section.Title == nullptr || title != section.Title) continue;
    std::string markup = section.Before;
    // The parts are joined before Blocks sees them, so the empty line is needed. Without it the
    // first "@" line would be taken into the paragraph ahead of it and the terms would not be
    // recognized.
    if (section.Generated != nullptr) markup += "\n\n" + section.Generated();
    if (section.After != nullptr) markup += std::string("\n\n") + section.After;
    return markup;
  }
  return "";
}

std::string BashCompletion() {
  std::string words;
  // The result stands between double quotes in the script and is split at blanks by `compgen -W`,
  // so a command's word must be free of blanks and quotes.
  for (const CommandSpec& command : Commands()) words += std::string(words.empty() ? "" : " ") + command.Word;
  words += " help";
  std::string globals;
  for (const OptionSpec& option : GlobalOptions()) {
    for (const std::string& spelling : Spellings(option)) globals += (globals.empty() ? "" : " ") + spelling;
  }
  globals += " --help -h --version";
  std::string values, options, arguments;
  for (const CommandSpec& command : Commands()) {
    std::string own;
    for (const OptionSpec* option : command.Options) {
      for (const std::string& spelling : Spellings(*option)) own += " " + spelling;
      // Only options with a ValueName get a case. A flag falls through to `*) return 1`, by which
      // the script knows that the word behind it is not its value.
      if (option->ValueName != nullptr) values += ValueCase(command.Word, *option);
    }
    // `own` begins with a blank for each spelling, so it can follow $globals directly, and a
    // command without options simply offers the global ones. $globals is left for the shell to
    // expand, so the list is written once and not repeated for each command.
    options += std::string("    ") + command.Word + ") echo \"$globals" + own + "\" ;;\n";
    // Two positions are enough because ImageAndPath, the longest kind, has two arguments.
    for (size_t position = 0; position < 2; ++position) {
      const std::string reply = ArgumentReply(command.Argument, position);
      if (!reply.empty()) {
        // Each line is keyed by the command and the position, as in "WORD 0") REPLY=name ;; which
        // matches the "$1 $2" of _varstore_argument.
        arguments +=
            std::string("    \"") + command.Word + " " + std::to_string(position) + "\") REPLY=" + reply + " ;;\n";
      }
    }
  }
  // Global options are matched for any command, also for the empty one while no command has been
  // typed yet. Their cases come behind those of the commands because the shell takes the first
  // match: where a command has an option of the same spelling, its own answer wins.
  for (const OptionSpec& option : GlobalOptions()) {
    if (option.ValueName != nullptr) values += ValueCase("*", option);
  }
  // Puts the pieces together. The `*)` case must stay behind `values`, or it would hide them.
  // _varstore_argument clears REPLY first, since _varstore may still hold the answer to an earlier
  // option there and would take it for the argument's kind. kCompletionBody comes last and begins
  // with a newline of its own, which leaves the empty line in front of it.
  return "# bash completion for varstore, made from its command table\n"
         "_varstore_words=\"" +
         words +
         "\"\n"
         "\n"
         "# Whether option $2 of command $1 takes a value; REPLY says what it is:\n"
         "# file, text, or choice and the words it may be.\n"
         "_varstore_value() {\n"
         "  case \"$1 $2\" in\n" +
         values +
         "    *) return 1 ;;\n"
         "  esac\n"
         "}\n"
         "\n"
         "# The options command $1 takes (any command's before the command word).\n"
         "_varstore_options() {\n"
         "  local globals=\"" +
         globals +
         "\"\n"
         "  case $1 in\n" +
         options +
         "    *) echo \"$globals\" ;;\n"
         "  esac\n"
         "}\n"
         "\n"
         "# What argument $2 (from 0) of command $1 is: REPLY is name, file, dir or empty.\n"
         "_varstore_argument() {\n"
         "  REPLY=\n"
         "  case \"$1 $2\" in\n" +
         arguments +
         "  esac\n"
         "}\n" +
         kCompletionBody;
}

}  // namespace tool
