// varstore: boots the variable driver on a raw flash image file in the
// simulated machine and works with its variables the way the firmware and the
// operating system would. The tool itself is varstore_tool_lib (tools/cli/app.h).
#include <csignal>
#include <string>
#include <vector>

#include "tools/cli/app.h"

int main(int argc, char** argv) {
  // A reader that goes away early (varstore dump | head) must not kill the
  // run before the flash is written back: output to it simply fails.
  std::signal(SIGPIPE, SIG_IGN);
  return tool::RunTool(std::vector<std::string>(argv + 1, argv + argc));
}
