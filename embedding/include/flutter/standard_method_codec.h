// The standard method codec: a call is its name and its arguments as two
// standard values; a success envelope is the byte 0 and the result, an
// error envelope the byte 1, the code, the message and the details.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flutter/encodable_value.h"
#include "flutter/method_call.h"
#include "flutter/standard_message_codec.h"

namespace flutter {

class StandardMethodCodec {
 public:
  static const StandardMethodCodec& GetInstance();

  std::unique_ptr<MethodCall<EncodableValue>> DecodeMethodCall(const uint8_t* message,
                                                               size_t message_size) const;
  std::unique_ptr<std::vector<uint8_t>> EncodeMethodCall(
      const MethodCall<EncodableValue>& method_call) const;
  std::unique_ptr<std::vector<uint8_t>> EncodeSuccessEnvelope(
      const EncodableValue* result = nullptr) const;
  std::unique_ptr<std::vector<uint8_t>> EncodeErrorEnvelope(
      const std::string& error_code, const std::string& error_message = "",
      const EncodableValue* error_details = nullptr) const;

  // An envelope read back: success with its value, or an error with its
  // parts; false for bytes that are no envelope.
  struct Envelope {
    bool success = false;
    EncodableValue result;
    std::string error_code;
    EncodableValue error_message;
    EncodableValue error_details;
  };
  bool DecodeEnvelope(const uint8_t* data, size_t size, Envelope* envelope) const;

 private:
  StandardMethodCodec() = default;
};

}  // namespace flutter
