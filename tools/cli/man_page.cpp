// Prints the man page source of varstore, made from the command table, or
// with --completion its bash completion script.
#include <cstdio>
#include <cstring>

#include "tools/cli/command_table.h"

int main(int argc, char** argv) {
  const bool completion = argc > 1 && std::strcmp(argv[1], "--completion") == 0;
  std::fputs((completion ? tool::BashCompletion() : tool::ManPageSource()).c_str(), stdout);
  return 0;
}
