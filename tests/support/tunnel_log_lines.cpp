/*
 * Splits a log at CRLF and tests the first twenty characters of each line against a
 * digit-and-separator pattern. TunnelLogLines applies this to the machine's tunnel log.
 */
#include "tests/support/tunnel_log_lines.h"

namespace norvane::test {

std::string Unstamped(const std::string& log) {
  const std::string shape = "dddd-dd-dd dd:dd:dd ";
  std::string out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find("\r\n", start);
    // The last line may lack CRLF and runs to the end; every other line keeps its CRLF.
    end = end == std::string::npos ? log.size() : end + 2;
    const std::string line = log.substr(start, end - start);
    bool stamped = line.size() >= shape.size();
    for (std::size_t i = 0; stamped && i < shape.size(); ++i) {
      // Each 'd' accepts any digit, so only the shape is checked, not whether the stamp is a real
      // time.
      stamped = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    }
    out += stamped ? "@ " + line.substr(shape.size()) : "?" + line;
    start = end;
  }
  return out;
}

std::string TunnelLogLines(const TestMachine& machine) {
  return Unstamped(machine.ReadFile(L"C:\\ProgramData\\Norvane\\logs\\tunnel.log"));
}

}  // namespace norvane::test
