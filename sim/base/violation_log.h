// The violations of one boot: every misuse the simulation catches (a double
// free, a closed event, a boot service after ExitBootServices, a flash
// program that would set a bit, ...), in the order found, so the test that
// caused them fails loudly.
//
// The platform owns the log of its boot and hands it to the parts it builds;
// the devices and components that outlive a boot (the flash part, the
// providers) record through RecordViolation, which finds the live boot's log.
// None of them needs the whole platform for it.
#pragma once

#include <string>
#include <vector>

namespace sim {

class ViolationLog {
 public:
  // `print`: each entry is also written to stderr as it happens; `abort`:
  // the process aborts at the first one (handy under a debugger).
  ViolationLog(bool print, bool abort) : print_(print), abort_(abort) {}
  ViolationLog(const ViolationLog&) = delete;
  ViolationLog& operator=(const ViolationLog&) = delete;

  void Record(std::string what);
  const std::vector<std::string>& Entries() const { return entries_; }
  void Clear() { entries_.clear(); }

  // The log of the live boot, or nullptr between boots. The platform makes
  // its own log live for as long as it lives.
  static ViolationLog* Live();
  static void SetLive(ViolationLog* log);

 private:
  bool print_;
  bool abort_;
  std::vector<std::string> entries_;
};

// Records `what` in the live boot's log; nothing when no boot is live.
void RecordViolation(std::string what);

}  // namespace sim
