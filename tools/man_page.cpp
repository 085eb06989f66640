// Prints the man page source of varstore, made from the command table.
#include <cstdio>

#include "tools/command_table.h"

int main() {
  std::fputs(tool::ManPageSource().c_str(), stdout);
  return 0;
}
