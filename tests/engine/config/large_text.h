// Texts of the largest size a frame carries, for the tests that show the
// configuration-text code stays linear and within its stack on them.
#pragma once

#include <cstddef>
#include <string>

namespace norvane::test {

inline constexpr std::size_t k16MiB = 16u << 20;

// `unit` repeated until the text holds at least `bytes` bytes.
inline std::string Repeat(const std::string& unit, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  return text;
}

}  // namespace norvane::test
