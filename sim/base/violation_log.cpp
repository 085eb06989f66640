#include "sim/base/violation_log.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sim {

namespace {

ViolationLog* g_live = nullptr;

}  // namespace

void ViolationLog::Record(std::string what) {
  if (print_) std::fprintf(stderr, "sim violation: %s\n", what.c_str());
  entries_.push_back(std::move(what));
  if (abort_) std::abort();
}

ViolationLog* ViolationLog::Live() { return g_live; }

void ViolationLog::SetLive(ViolationLog* log) { g_live = log; }

void RecordViolation(std::string what) {
  if (g_live != nullptr) g_live->Record(std::move(what));
}

}  // namespace sim
