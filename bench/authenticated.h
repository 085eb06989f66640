// The benchmarks of authenticated variables (authenticated.cpp): a signed db
// write against the library's verification of its payload and a plain write,
// and GetVariable of db against a plain variable of its size.
#pragma once

namespace bench {

// Registers their benchmarks with the others (RegisterAll).
void RegisterAuthenticated();
// Makes their calls for bench/callgrind.sh to count (RunCounted).
void RunCountedAuthenticated();

}  // namespace bench
