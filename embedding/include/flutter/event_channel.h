// A named channel of events to the Dart side: the Dart side's "listen" and
// "cancel" calls reach the stream handler; events go out as success or
// error envelopes, the end of the stream as an empty message.
#pragma once

#include <memory>
#include <string>

#include "flutter/binary_messenger.h"
#include "flutter/encodable_value.h"
#include "flutter/event_sink.h"
#include "flutter/event_stream_handler.h"
#include "flutter/standard_method_codec.h"

namespace flutter {

namespace internal {

class EncodedEventSink : public EventSink<EncodableValue> {
 public:
  EncodedEventSink(const BinaryMessenger* messenger, std::string name,
                   const StandardMethodCodec* codec)
      : messenger_(messenger), name_(std::move(name)), codec_(codec) {}

 protected:
  void SuccessInternal(const EncodableValue* event) override;
  void ErrorInternal(const std::string& error_code, const std::string& error_message,
                     const EncodableValue* error_details) override;
  void EndOfStreamInternal() override;

 private:
  const BinaryMessenger* messenger_;
  std::string name_;
  const StandardMethodCodec* codec_;
};

// Installs the handler's message handler on the channel; the handler is
// shared by the messenger's registration.
void SetStreamHandlerOn(BinaryMessenger* messenger, const std::string& name,
                        const StandardMethodCodec* codec,
                        std::shared_ptr<StreamHandler<EncodableValue>> handler);

}  // namespace internal

template <typename T = EncodableValue>
class EventChannel {
 public:
  EventChannel(BinaryMessenger* messenger, const std::string& name,
               const StandardMethodCodec* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  void SetStreamHandler(std::unique_ptr<StreamHandler<T>> handler) {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    internal::SetStreamHandlerOn(messenger_, name_, codec_, std::move(handler));
  }

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const StandardMethodCodec* codec_;
};

}  // namespace flutter
