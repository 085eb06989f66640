// One invocation of varstore, which is one power-on. In order:
//   1. the command line, and every input file the command needs (its
//      table row's PrepareFn), are read and checked; a mistake ends the run
//      here, before the image is touched;
//   2. the image is read (or prepared erased when it does not exist) and the
//      machine built over it;
//   3. the driver is booted through its entry point and the command's run
//      function answers its results, which the renderers print;
//   4. the flash is written back to the image atomically, whatever happened
//      to the machine (a power cut included), when it differs from the file.
#pragma once

#include <string>
#include <vector>

#include "tools/session/result.h"

namespace tool {

// The whole run for the arguments after the program's name; the exit status.
int RunTool(const std::vector<std::string>& args);

}  // namespace tool
