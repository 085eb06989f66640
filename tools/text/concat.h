// One string made of several pieces of text, appended in order into a single
// buffer: the form for messages built inside a loop, where a chain of `+`
// would make a temporary string at every step.
#pragma once

#include <string>
#include <string_view>

namespace tool {

template <typename... Pieces>
std::string Concat(const Pieces&... pieces) {
  std::string out;
  out.reserve((std::string_view(pieces).size() + ...));
  (out.append(std::string_view(pieces)), ...);
  return out;
}

}  // namespace tool
