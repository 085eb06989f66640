// `varstore_bench`: every measurement of bench/ and, at the end, the table of
// the driver's figures against their floors. `--smoke` runs each measurement
// once, so CI keeps them working without timing anything; Google Benchmark's
// own flags (--benchmark_filter=...) work as usual. `--counted` makes the
// calls bench/callgrind.sh counts instructions of, instead of timing anything.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/results.h"

namespace bench {
void RegisterAll();
void RunCounted();
namespace {
bool gSmoke = false;
}
bool Smoke() { return gSmoke; }
}  // namespace bench

int main(int argc, char **argv) {
  std::vector<char *> args;
  bool counted = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      bench::gSmoke = true;
    } else if (std::strcmp(argv[i], "--counted") == 0) {
      counted = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (counted) {
    bench::RunCounted();
    return 0;
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  bench::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::PrintSummary();
  return 0;
}
