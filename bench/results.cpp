#include "bench/results.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace bench {

// Built on first use and returned by reference, so writers and PrintSummary share one map.
std::map<std::string, Row> &Results() {
  static std::map<std::string, Row> results;
  return results;
}

namespace {

// Least-squares slope of log(y) over log(x).
double Exponent(const std::vector<std::pair<double, double>> &Points) {
  // Both coordinates must be above zero for the logarithm. Points (10, 100) and (100, 1000) give
  // 1, growth in step with N; a cost that does not depend on N gives 0.
  if (Points.size() < 2) return NAN;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto &p : Points) {
    const double x = std::log(p.first), y = std::log(p.second);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double n = static_cast<double>(Points.size());
  const double d = n * sxx - sx * sx;
  // The divisor is zero when every point has the same N, which leaves no slope to fit.
  return d == 0 ? NAN : (n * sxy - sx * sy) / d;
}

// Only nanoseconds are scaled: 9000 prints as 9000 ns, 12345 as 12.3 us and 2500000 as 2.50 ms.
// Other units print as whole numbers.
std::string Figure(double Value, const std::string &Unit) {
  char text[64];
  if (Unit == "ns" && Value >= 1e6) {
    std::snprintf(text, sizeof text, "%.2f ms", Value / 1e6);
  } else if (Unit == "ns" && Value >= 1e4) {
    std::snprintf(text, sizeof text, "%.1f us", Value / 1e3);
  } else if (Unit == "ns") {
    std::snprintf(text, sizeof text, "%.0f ns", Value);
  } else {
    std::snprintf(text, sizeof text, "%.0f %s", Value, Unit.c_str());
  }
  return text;
}

}  // namespace

void PrintSummary() {
  const auto &results = Results();
  std::printf("\n%-58s %12s %12s %7s %6s %8s %9s %7s  %s\n", "measurement", "driver", "floor", "ratio", "target",
              "ops/req", "prog/req", "erases", "floor is");
  std::map<std::string, std::vector<std::pair<double, double>>> driverCurves, floorCurves;
  for (const auto &[name, row] : results) {
    const double ratio = row.Floor > 0 ? row.Driver / row.Floor : NAN;
    char target[16] = "";
    if (row.Target > 0) std::snprintf(target, sizeof target, "%.1f", row.Target);
    char ops[16] = "", prog[16] = "", erases[16] = "";
    if (row.Ops >= 0) std::snprintf(ops, sizeof ops, "%.1f", row.Ops);
    if (row.Programmed >= 0) std::snprintf(prog, sizeof prog, "%.0f", row.Programmed);
    if (row.Erases >= 0) std::snprintf(erases, sizeof erases, "%.1f", row.Erases);
    std::printf("%-58s %12s %12s %7.2f %6s %8s %9s %7s  %s\n", name.c_str(), Figure(row.Driver, row.Unit).c_str(),
                row.Floor > 0 ? Figure(row.Floor, row.Unit).c_str() : "-", ratio, target, ops, prog, erases,
                row.FloorIs.c_str());
    if (row.N > 0 && !row.Group.empty() && row.Driver > 0) {
      driverCurves[row.Group].push_back({row.N, row.Driver});
      if (row.Floor > 0) floorCurves[row.Group].push_back({row.N, row.Floor});
    }
  }
  std::printf("\n%-58s %8s %8s  %s\n", "growth in N (log-log slope)", "driver", "floor", "N");
  for (const auto &[group, points] : driverCurves) {
    if (points.size() < 2) continue;
    std::string ns;
    for (const auto &p : points) ns += (ns.empty() ? "" : ", ") + std::to_string(static_cast<long>(p.first));
    const auto floors = floorCurves.find(group);
    const double f = floors == floorCurves.end() ? NAN : Exponent(floors->second);
    std::printf("%-58s %8.2f %8.2f  %s\n", group.c_str(), Exponent(points), f, ns.c_str());
  }
  bool notes = false;
  for (const auto &[name, row] : results) {
    if (row.Note.empty()) continue;
    if (!notes) std::printf("\n");
    notes = true;
    std::printf("%s: %s\n", name.c_str(), row.Note.c_str());
  }
}

}  // namespace bench
