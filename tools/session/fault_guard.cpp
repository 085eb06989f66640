#include "tools/session/fault_guard.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace tool {
namespace {

ImageRangeFn gRange = nullptr;

// Only async-signal-safe calls from here on: the process is in no state for
// anything else.
void Put(const char* text) {
  const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void PutHex(uintptr_t value) {
  char digits[19] = "0x";
  char reversed[16];
  int n = 0;
  do {
    reversed[n++] = "0123456789ABCDEF"[value & 15];
    value >>= 4;
  } while (value != 0 && n < 16);
  int at = 2;
  while (n > 0) digits[at++] = reversed[--n];
  digits[at] = '\0';
  Put(digits);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGILL: return "SIGILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    default: return "a signal";
  }
}

extern "C" void OnFault(int signal, siginfo_t*, void* context) {
  const uintptr_t pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
  uintptr_t base = 0;
  size_t length = 0;
  Put("varstore: the driver image faulted ");
  if (gRange != nullptr && gRange(&base, &length) && pc >= base && pc - base < length) {
    Put("at RVA ");
    PutHex(pc - base);
  } else {
    Put("(at ");
    PutHex(pc);
    Put(", outside the image: it jumped there)");
  }
  Put(" (");
  Put(SignalName(signal));
  Put("); the image was not changed\n");
  _exit(1);
}

}  // namespace

void GuardDriverFaults(ImageRangeFn range) {
  gRange = range;
  // The handler runs on a stack of its own: the fault may be a smashed one.
  static char alternate[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = sizeof alternate;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGILL, SIGSEGV, SIGBUS, SIGFPE}) sigaction(signal, &action, nullptr);
}

}  // namespace tool
