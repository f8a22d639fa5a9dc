/*
 * Parse walks the arguments once. It maps each spelling to its main name through the two maps and
 * appends values under that name. The lookups then read the last value given.
 */
#include "tests/tools/xray_adapter/flags.h"

namespace xray_adapter {

Flags::Flags(std::map<std::string, std::string> valueFlags,
             std::map<std::string, std::string> boolFlags)
    : valueFlags_(std::move(valueFlags)), boolFlags_(std::move(boolFlags)) {}

bool Flags::Parse(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // "--x" strips two dashes and "-x" one; a bare "-" or "--" leaves no name and is rejected.
    std::size_t dashes = argument.rfind("--", 0) == 0 ? 2 : (argument.rfind('-', 0) == 0 ? 1 : 0);
    if (dashes == 0 || argument.size() == dashes) {
      error_ = "unexpected argument: " + argument;
      return false;
    }
    std::string body = argument.substr(dashes);
    std::size_t equals = body.find('=');
    // Without '=' the substr takes the whole body as the name.
    std::string name = body.substr(0, equals);
    // Boolean spellings are looked up first, so a name in both maps acts as a boolean.
    if (auto flag = boolFlags_.find(name); flag != boolFlags_.end()) {
      std::string value = equals == std::string::npos ? "true" : body.substr(equals + 1);
      if (value != "true" && value != "false") {
        error_ = "invalid boolean value \"" + value + "\" for -" + name;
        return false;
      }
      // Values are kept under flag->second, the main spelling, so "-c" and "-config" share one
      // list.
      values_[flag->second].push_back(value);
      continue;
    }
    auto flag = valueFlags_.find(name);
    if (flag == valueFlags_.end()) {
      error_ = "flag provided but not defined: -" + name;
      return false;
    }
    if (equals != std::string::npos) {
      values_[flag->second].push_back(body.substr(equals + 1));
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken even if it starts with a dash: "-c -test" stores "-test".
      values_[flag->second].push_back(arguments[++i]);
    } else {
      error_ = "flag needs an argument: -" + name;
      return false;
    }
  }
  return true;
}

const std::vector<std::string>& Flags::Values(const std::string& name) const {
  // A static empty vector lets unknown names return a reference that stays valid.
  static const std::vector<std::string> kNone;
  auto found = values_.find(name);
  return found == values_.end() ? kNone : found->second;
}

bool Flags::IsSet(const std::string& name) const {
  const std::vector<std::string>& values = Values(name);
  // The last value wins, so "-test -test=false" reads as not set.
  return !values.empty() && values.back() == "true";
}

std::string Flags::Value(const std::string& name, const std::string& fallback) const {
  const std::vector<std::string>& values = Values(name);
  return values.empty() ? fallback : values.back();
}

}  // namespace xray_adapter
