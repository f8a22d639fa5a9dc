// The values that cross a channel under the standard codec.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace flutter {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

namespace internal {
using EncodableValueVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                 std::vector<int32_t>, std::vector<int64_t>, std::vector<double>, EncodableList,
                 EncodableMap, std::vector<float>>;
}  // namespace internal

// Null (std::monostate), bool, 32- and 64-bit integers, double, string,
// typed lists, a list and a map of values. A const char* is a string.
class EncodableValue : public internal::EncodableValueVariant {
 public:
  using super = internal::EncodableValueVariant;
  using super::super;
  using super::operator=;

  EncodableValue() = default;
  explicit EncodableValue(const char* string) : super(std::string(string)) {}
  EncodableValue& operator=(const char* string) {
    super::operator=(std::string(string));
    return *this;
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }

  // The value of a 32- or 64-bit integer as a 64-bit one.
  int64_t LongValue() const {
    if (const auto* small = std::get_if<int32_t>(this)) return *small;
    return std::get<int64_t>(*this);
  }

  // Values of different types order by type; lists and maps by their
  // elements.
  friend bool operator<(const EncodableValue& lhs, const EncodableValue& rhs) {
    if (lhs.index() != rhs.index()) return lhs.index() < rhs.index();
    return std::visit(
        [&rhs](const auto& left) {
          using Alternative = std::decay_t<decltype(left)>;
          const Alternative& right = std::get<Alternative>(rhs);
          if constexpr (std::is_same_v<Alternative, std::monostate>) {
            return false;
          } else if constexpr (requires { left.begin(); }) {
            return std::lexicographical_compare(left.begin(), left.end(), right.begin(),
                                                right.end());
          } else {
            return left < right;
          }
        },
        static_cast<const super&>(lhs));
  }
  friend bool operator==(const EncodableValue& lhs, const EncodableValue& rhs) {
    return !(lhs < rhs) && !(rhs < lhs);
  }
};

}  // namespace flutter
