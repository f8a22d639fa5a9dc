// The byte the session host writes to standard error before each answer on
// standard output; the engine never prints it.
#pragma once

namespace norvane::test {

inline constexpr char kAnswerMark = '\x1e';

}  // namespace norvane::test
