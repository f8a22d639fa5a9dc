// Shared by the configuration-text tests: sample configurations, a JSON
// validity check and a capture of the engine's standard-error lines.
#pragma once

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace norvane::test {

// The sample configurations are the fuzzer's seed corpus as well.
inline std::string SampleConfig(const std::string& name) {
  std::ifstream in(std::string(NORVANE_CONFIG_SAMPLES_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// nlohmann/json stops reading at a NUL byte, which JSON allows nowhere.
inline bool IsValidJson(const std::string& text) {
  return text.find('\0') == std::string::npos && nlohmann::json::accept(text);
}

// What the code under test writes to std::cerr while this object lives.
class CerrCapture {
 public:
  CerrCapture() : previous_(std::cerr.rdbuf(captured_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(previous_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  std::string Text() const { return captured_.str(); }

 private:
  std::ostringstream captured_;
  std::streambuf* previous_;
};

}  // namespace norvane::test
