// Runtime entry points for the functions behind the simulation's runtime
// interfaces (the FVB and extension protocols, the forwarding provider, the
// platform's own runtime services).
//
// On a machine those functions are code in runtime memory: at the switch to
// virtual addressing their code moves with that memory, and a function
// pointer a runtime driver forgot to convert then points at nothing. The
// simulation's functions are host code that cannot move, so each one is given
// a tiny stub in the EfiRuntimeServicesCode region,
//     movabs rax, host_function ; jmp rax
// and the interfaces hold the stub's address. The stubs move with their
// region, the host functions stay put, and a call through a stale stub
// address faults as it would on the machine. The stub passes every argument
// register and the stack through untouched (rax carries no argument in the
// Microsoft x64 convention), variadic functions included.
#pragma once

#include <cstdint>
#include <map>

namespace sim {

class Platform;

class RuntimeThunks {
 public:
  explicit RuntimeThunks(Platform& platform) : platform_(platform) {}
  RuntimeThunks(const RuntimeThunks&) = delete;
  RuntimeThunks& operator=(const RuntimeThunks&) = delete;

  // The stub that jumps to `host_function`, at its current address: one stub
  // per host function, made on first use. Aborts the process when the
  // runtime code region is exhausted (a set-up fault of the simulation).
  void* EntryFor(void* host_function);
  // The host function behind a stub at its current address, or nullptr.
  void* HostFunctionOf(const void* entry) const;

 private:
  Platform& platform_;
  std::map<void*, uint64_t> entries_;  // host function -> offset of its stub in the runtime code region
  uint64_t page_ = 0;                  // offset of the page being filled
  uint64_t next_ = 0;                  // offset of its next free stub; 0: no page yet
};

// The runtime entry of `host_function` for the live platform, as the same
// function-pointer type; the function itself when no platform is live.
void* RuntimeEntryOf(void* host_function);

template <typename Function>
Function RuntimeEntry(Function host_function) {
  return reinterpret_cast<Function>(RuntimeEntryOf(reinterpret_cast<void*>(host_function)));
}

}  // namespace sim
