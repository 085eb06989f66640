// A driver image given with --driver is code the tool did not build: a
// corrupted or hostile file can execute anything. When it faults (an illegal
// instruction, a bad access), the run must end with a message that says so,
// not with a signal that looks like the tool's own crash, and without writing
// the image back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tool {

// Where the running driver image lies now (it moves at every boot and at the
// virtual-address change); the guard asks at the moment of a fault.
using ImageRangeFn = bool (*)(uintptr_t* base, size_t* length);

// From now on, a fault of the process is reported as the driver image's,
// "varstore: the driver image faulted at RVA 0x... (SIGILL); the image was
// not changed", and the process exits 1. Only for runs with --driver.
void GuardDriverFaults(ImageRangeFn range);

}  // namespace tool
