// What every measurement leaves for the summary `make bench` prints at the
// end: the driver's figure and its floor's, measured side by side in one run,
// and what the flash did per request.
#pragma once

#include <map>
#include <string>

namespace bench {

struct Row {
  std::string Group;  // measurements of one kind that differ only in N
  double N = 0;       // the varying size (0: none)
  std::string Unit;   // of Driver and Floor: "ns", "us", "ms", "bytes"
  double Driver = 0;
  double Floor = 0;
  std::string FloorIs;                            // what the floor is
  double Target = 0;                              // the ratio aimed at (0: none)
  double Ops = -1, Programmed = -1, Erases = -1;  // per request; -1: not counted
  std::string Note;
};

// Keyed by the benchmark's name; a later run of the same name replaces it.
std::map<std::string, Row> &Results();
bool Smoke();

// Prints the table of ratios, the growth exponents and the notes.
void PrintSummary();

}  // namespace bench
