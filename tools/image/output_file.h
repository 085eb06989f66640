// The files a command writes its answer into (get -o, map --svg, export
// --format json|dmpstore) and the one a command reads its input from
// (import FILE), as opposed to the image: they go to, and come from, what
// their path names.
//
//   - "-" is standard output for an output and standard input for an input;
//     /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N are the open
//     descriptor itself, written where it stands (a shell's `>>` appends);
//   - a symbolic link is followed to the file it names (a dangling one makes
//     that file);
//   - a regular file is replaced whole, as the image is (a temporary file
//     beside it renamed over it), so a failure leaves the old file and never
//     a truncated one; one of several hard links is rewritten in place, so
//     every name sees the new bytes;
//   - anything else (a FIFO, a device) is opened and written as it is. A
//     wait for a FIFO's reader ends at SIGINT or SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "driver/platform/firmware.h"

namespace tool {

// Writes `bytes` to what `path` names; false, with the reason, when not all
// of them got there.
bool WriteOutput(const std::string& path, const std::vector<UINT8>& bytes, std::string* error);

// Whether `path`, as an output, is standard output: the run's own report then
// goes to standard error, so the two never mix.
bool OutputIsStandardOutput(const std::string& path);

// The whole of an input: "-" is standard input; a FIFO or a device is read to
// its end, refused once it holds more than `limit` bytes; a regular file
// whole. False, with the reason, for what cannot be read (a directory).
bool ReadInput(const std::string& path, size_t limit, std::vector<UINT8>* bytes, std::string* error);

// How `path` is named in messages ("standard output" for "-").
std::string OutputName(const std::string& path);

}  // namespace tool
