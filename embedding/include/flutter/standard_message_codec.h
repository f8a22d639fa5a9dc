// The standard message codec: EncodableValues as bytes, one type byte and
// the value's bytes, little-endian, typed data aligned to its element size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "flutter/encodable_value.h"

namespace flutter {

class StandardMessageCodec {
 public:
  static const StandardMessageCodec& GetInstance();

  std::unique_ptr<std::vector<uint8_t>> EncodeMessage(const EncodableValue& message) const;
  // Null for bytes that are no complete value.
  std::unique_ptr<EncodableValue> DecodeMessage(const uint8_t* data, size_t size) const;

  // The parts the method codec builds on: one value appended to, or read
  // from, a buffer at *position.
  static void WriteValue(const EncodableValue& value, std::vector<uint8_t>* out);
  static bool ReadValue(const uint8_t* data, size_t size, size_t* position, EncodableValue* value);

 private:
  StandardMessageCodec() = default;
};

}  // namespace flutter
