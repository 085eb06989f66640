// What every measurement leaves for the summary `make bench` prints at the
// end: the driver's figure and its floor's, measured side by side in one run,
// and what the flash did per request.
#pragma once

#include <benchmark/benchmark.h>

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

// Registers a benchmark that times itself (manual time, in microseconds):
// once in a smoke run, Iterations times when given, else for 0.1 s.
template <class F>
void Add(const std::string &Name, F Fn, int Iterations = 0) {
  benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(Name.c_str(), Fn);
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
  if (Smoke()) {
    b->Iterations(1);
  } else if (Iterations > 0) {
    b->Iterations(Iterations);
  } else {
    b->MinTime(0.1);
  }
}

// Prints the table of ratios, the growth exponents and the notes.
void PrintSummary();

}  // namespace bench
