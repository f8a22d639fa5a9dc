// The values that cross a channel under the standard codec.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace flutter {

class EncodableValue;
// Orders values: by type first, then by content (lists and maps element by
// element). A comparator of its own rather than operator<, whose C++20
// rewrites through std::variant's operator<=> recurse into the alternatives.
struct EncodableValueLess {
  bool operator()(const EncodableValue& lhs, const EncodableValue& rhs) const;
};
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue, EncodableValueLess>;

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

  friend bool operator==(const EncodableValue& lhs, const EncodableValue& rhs) {
    const EncodableValueLess less;
    return !less(lhs, rhs) && !less(rhs, lhs);
  }
};

inline bool EncodableValueLess::operator()(const EncodableValue& lhs,
                                           const EncodableValue& rhs) const {
  if (lhs.index() != rhs.index()) return lhs.index() < rhs.index();
  return std::visit(
      [&rhs, this](const auto& left) {
        using Alternative = std::decay_t<decltype(left)>;
        const Alternative& right = std::get<Alternative>(rhs);
        if constexpr (std::is_same_v<Alternative, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<Alternative, EncodableList>) {
          return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                              *this);
        } else if constexpr (std::is_same_v<Alternative, EncodableMap>) {
          return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                              [this](const auto& a, const auto& b) {
                                                if ((*this)(a.first, b.first)) return true;
                                                if ((*this)(b.first, a.first)) return false;
                                                return (*this)(a.second, b.second);
                                              });
        } else {
          return left < right;
        }
      },
      static_cast<const EncodableValue::super&>(lhs));
}

}  // namespace flutter
