// A named channel of method calls from the Dart side, answered through a
// MethodResult.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "flutter/binary_messenger.h"
#include "flutter/encodable_value.h"
#include "flutter/method_call.h"
#include "flutter/method_result.h"
#include "flutter/standard_method_codec.h"

namespace flutter {

template <typename T>
using MethodCallHandler =
    std::function<void(const MethodCall<T>& call, std::unique_ptr<MethodResult<T>> result)>;

namespace internal {

// Answers through the reply of the message that carried the call, once; a
// result dropped without an answer leaves the Dart side waiting, which is
// reported, and a second answer ends the process.
class EncodedMethodResult : public MethodResult<EncodableValue> {
 public:
  EncodedMethodResult(BinaryReply reply, const StandardMethodCodec* codec)
      : reply_(std::move(reply)), codec_(codec) {}
  ~EncodedMethodResult() override;

 protected:
  void SuccessInternal(const EncodableValue* result) override;
  void ErrorInternal(const std::string& error_code, const std::string& error_message,
                     const EncodableValue* error_details) override;
  void NotImplementedInternal() override;

 private:
  void Answer(const uint8_t* data, size_t size);
  BinaryReply reply_;
  const StandardMethodCodec* codec_;
  bool answered_ = false;
};

}  // namespace internal

template <typename T = EncodableValue>
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger* messenger, const std::string& name,
                const StandardMethodCodec* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  // The handler stays registered with the messenger after the channel goes.
  void SetMethodCallHandler(MethodCallHandler<T> handler) const {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    const StandardMethodCodec* codec = codec_;
    messenger_->SetMessageHandler(
        name_, [handler, codec](const uint8_t* message, size_t size, BinaryReply reply) {
          auto result = std::make_unique<internal::EncodedMethodResult>(std::move(reply), codec);
          std::unique_ptr<MethodCall<T>> call = codec->DecodeMethodCall(message, size);
          if (!call) {
            result->Error("DECODE_FAILED", "Unable to decode the method call");
            return;
          }
          handler(*call, std::move(result));
        });
  }

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const StandardMethodCodec* codec_;
};

}  // namespace flutter
