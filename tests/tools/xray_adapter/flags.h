// Command-line flags read the way Go's flag package reads them, which is how
// Xray reads its own: "-name", "--name", "-name=value", "-name value".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace xray_adapter {

class Flags {
 public:
  // Flags that take a value, and flags that stand alone (set to "true" unless
  // given "=value"). Each may have several spellings, such as "config" and "c".
  Flags(std::map<std::string, std::string> valueFlags,
        std::map<std::string, std::string> boolFlags);

  // Reads the arguments; on failure `error()` tells why.
  bool Parse(const std::vector<std::string>& arguments);

  // Every value given for the flag, by its main spelling, in order.
  const std::vector<std::string>& Values(const std::string& name) const;
  bool IsSet(const std::string& name) const;
  std::string Value(const std::string& name, const std::string& fallback) const;

  const std::string& error() const { return error_; }

 private:
  std::map<std::string, std::string> valueFlags_;
  std::map<std::string, std::string> boolFlags_;
  std::map<std::string, std::vector<std::string>> values_;
  std::string error_;
};

}  // namespace xray_adapter
