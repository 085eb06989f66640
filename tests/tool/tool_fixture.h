// Runs the varstore binary as a process, as a person or a script would: in a
// fresh temporary directory of its own, with the arguments given, standard
// input from a string, and standard output and error captured. Files of the
// directory (the image above all) are read and written as plain bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json_reader.h"

namespace tooltest {

using Bytes = std::vector<uint8_t>;

// The default layout of an image.
inline constexpr size_t kImageSize = 0x40000;
inline constexpr size_t kMainOffset = 0x48;
inline constexpr size_t kBackupOffset = 0x10048;
inline constexpr size_t kAreaLength = 0xFFB8;
inline constexpr char kGlobalGuid[] = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";

struct ToolRun {
  int ExitCode = -1;  // the process's exit status; 128 + signal when it was killed
  std::string Out;
  std::string Err;
  std::vector<Json> Lines() const { return JsonLines(Out); }
};

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The tool with `args`, in the test's directory.
  ToolRun Run(const std::vector<std::string>& args, const std::string& input = "");
  // When not 0, the address space (RLIMIT_AS) each later Run's tool may take.
  uint64_t ToolAddressSpaceLimit = 0;
  // `run -` of `script` with --json and any further options; the run must
  // exit 0, and its lines are returned.
  std::vector<Json> Script(const std::string& script, const std::vector<std::string>& options = {});

  std::string Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string ImagePath() const { return Path("varstore.img"); }
  bool Exists(const std::string& name) const;
  Bytes ReadFile(const std::string& name) const;
  void WriteFile(const std::string& name, const Bytes& bytes) const;
  void WriteText(const std::string& name, const std::string& text) const;
  // The names in the test's directory (or a subdirectory of it), sorted.
  std::vector<std::string> Listing(const std::string& sub = "") const;

  // An image formatted by a first start-up, with nothing in it.
  Bytes FormattedImage();
  // An image (and its layout file) whose volume header is in place and whose
  // two areas are erased, as a flash programmer leaves a new part; returned.
  Bytes BlankImage();

 private:
  std::string dir_;
};

// "0a0b" for {0x0a, 0x0b}, and back.
std::string Hex(const Bytes& bytes);
Bytes FromHex(const std::string& hex);
Bytes TextBytes(const std::string& text);

// The line of `lines` whose "line" field is `line`; fails the test when there
// is none.
const Json& LineOf(const std::vector<Json>& lines, uint64_t line);

}  // namespace tooltest
