// The command line: `varstore [OPTIONS] COMMAND ...`. Options of the machine
// and of the output may stand anywhere; options of a command only after it.
// Which words, options and arguments exist is the command table's
// (tools/cli/command_table.h); this file holds what they set and the parser that
// reads them. Everything is checked here, before any file is touched.
#pragma once

#include <string>
#include <vector>

#include "driver/platform/firmware.h"
#include "tools/image/image_file.h"
#include "tools/session/platform_choices.h"

namespace tool {

struct CommandSpec;

enum class DataSource { None, Hex, String, Utf16, File };
enum class GetFormat { HexDump, Raw, Utf16, String, Decoded };
enum class ColourChoice { Auto, Always, Never };

struct CommandLine {
  std::string ImagePath = "varstore.img";
  std::string LayoutFile;    // --layout: the image's layout from this file
  bool DryRun = false;       // --dry-run: nothing is written to the image or beside it
  bool Force = false;        // --force: write back even a start-up that lost variables
  double WaitSeconds = 10;   // --wait: how long to wait for another process's lock
  bool Strict = false;       // --strict: run exits 3 when an operation answered an error
  bool SweepReplay = false;  // sweep --replay: each cut runs the script again up to it
  bool Trace = false;        // --trace: each flash operation, numbered as power-cut N counts
  bool Json = false;
  bool Quiet = false;    // -q: only errors (and --json objects) are printed
  bool Verbose = false;  // -v: standard error also tells the image, its layout and the start-up
  FlashGeometry Geometry;
  PlatformChoices Platform;

  const CommandSpec* Command = nullptr;  // the table's row of the command given
  // get/set/delete
  std::u16string Name;
  std::string NameText;  // NAME as written (Name-GUID and GUID-Name included)
  EFI_GUID Guid{};
  bool GuidGiven = false;  // -g: list shows only this GUID's variables
  UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  DataSource Source = DataSource::None;
  std::string SourceText;  // --hex/--string/--utf16 text, or --file path
  GetFormat Format = GetFormat::HexDump;
  std::string OutputPath;  // get -o: the value's bytes into this file
  std::string Pattern;     // list: only the names this glob matches ("" for all)
  // dump/map
  bool AsFound = false;
  bool WriteLayout = false;  // detect --write-layout
  std::string SvgPath;
  ColourChoice Colour = ColourChoice::Auto;
  // export/import/run; mount: the directory
  std::string Path;
  // export: efivarfs (a directory), dmpstore or json (a file)
  std::string ExportFormat = "efivarfs";
  bool Clean = false;  // export --clean: remove the directory's Name-guid files of no variable
  bool Sync = false;   // import --sync: delete the variables the input does not hold
  // mount
  bool Foreground = false;  // -f: serve in the foreground
  bool Runtime = false;     // --runtime: the operating system's view (after ExitBootServices)
  bool ReadOnly = false;    // --read-only: the mount refuses every change, the image is only read
};

// Help: --help or `help` (line->Command is the command whose help is asked
// for, `varstore get --help` or `varstore help get`, or nullptr for the usage).
enum class ParseOutcome { Ready, Help, Version, Error };

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, CommandLine* line, std::string* error);

}  // namespace tool
