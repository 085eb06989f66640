// SIGINT and SIGTERM during a run. The run does not die where it stands:
// the handler only notes the signal, long work (a script) stops at the next
// operation, and the run then leaves the image as it was (or, when the
// signal came while the image was being written, finishes that write), says
// which on standard error, and exits 128 + the signal's number.
#pragma once

namespace tool {

// Installs the handlers (once for the process).
void CatchInterrupts();
// The signal that asked the run to end, or 0.
int InterruptSignal();
inline bool InterruptRequested() { return InterruptSignal() != 0; }

// While one lives, SIGINT and SIGTERM wait: the write of the image is never
// cut short.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

}  // namespace tool
