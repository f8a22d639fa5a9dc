// EncodableValues as the host's script and output write them: JSON's
// syntax, with integers as 32-bit values when they fit.
#pragma once

#include <flutter/encodable_value.h>

#include <optional>
#include <string>
#include <string_view>

namespace host {

std::string ValueText(const flutter::EncodableValue& value);
// The value the text holds, or nothing for text that is not one value.
std::optional<flutter::EncodableValue> ParseValueText(std::string_view text);

}  // namespace host
