/*
 * Turns method results and stream events into standard-codec envelopes sent over a binary
 * messenger. EncodedMethodResult holds one reply callback, and its success, error and
 * not-implemented paths each encode an envelope and pass it through Answer, which allows a single
 * answer. EncodedEventSink sends envelopes to its channel name and expects no reply.
 * SetStreamHandlerOn installs a messenger handler that decodes "listen" and "cancel" calls, gives
 * each listen a new sink bound to the same messenger, name and codec, and replies with a success
 * or error envelope.
 */
#include <cstdlib>
#include <iostream>

#include "flutter/event_channel.h"
#include "flutter/method_channel.h"

namespace flutter::internal {

// A result dropped unanswered only logs; its held reply is destroyed without being called.
EncodedMethodResult::~EncodedMethodResult() {
  if (!answered_) std::cerr << "flutter: a method call was never answered" << std::endl;
}

// Flutter takes one answer a call; a second is a fault of the plugin, which
// ends the host at once so that the test that caused it fails.
void EncodedMethodResult::Answer(const uint8_t* data, size_t size) {
  if (answered_) {
    std::cerr << "flutter: a method call was answered twice" << std::endl;
    std::abort();
  }
  answered_ = true;
  // answered_ is set and the reply moved out before the call, so the callback runs at most once
  // and a re-entrant second answer hits the abort above.
  BinaryReply reply = std::move(reply_);
  reply_ = nullptr;
  // An empty reply is allowed; the answer is then dropped.
  if (reply) reply(data, size);
}

void EncodedMethodResult::SuccessInternal(const EncodableValue* result) {
  const auto envelope = codec_->EncodeSuccessEnvelope(result);
  Answer(envelope->data(), envelope->size());
}

void EncodedMethodResult::ErrorInternal(const std::string& error_code,
                                        const std::string& error_message,
                                        const EncodableValue* error_details) {
  const auto envelope = codec_->EncodeErrorEnvelope(error_code, error_message, error_details);
  Answer(envelope->data(), envelope->size());
}

void EncodedMethodResult::NotImplementedInternal() {
  // An empty reply stands for not implemented; DecodeEnvelope rejects empty data as an envelope.
  Answer(nullptr, 0);
}

void EncodedEventSink::SuccessInternal(const EncodableValue* event) {
  const auto envelope = codec_->EncodeSuccessEnvelope(event);
  messenger_->Send(name_, envelope->data(), envelope->size());
}

void EncodedEventSink::ErrorInternal(const std::string& error_code,
                                     const std::string& error_message,
                                     const EncodableValue* error_details) {
  const auto envelope = codec_->EncodeErrorEnvelope(error_code, error_message, error_details);
  messenger_->Send(name_, envelope->data(), envelope->size());
}

void EncodedEventSink::EndOfStreamInternal() {
  // End of stream is an empty message on the event channel.
  messenger_->Send(name_, nullptr, 0);
}

void SetStreamHandlerOn(BinaryMessenger* messenger, const std::string& name,
                        const StandardMethodCodec* codec,
                        std::shared_ptr<StreamHandler<EncodableValue>> handler) {
  messenger->SetMessageHandler(name, [messenger, name, codec, handler](
                                         const uint8_t* message, size_t size, BinaryReply reply) {
    const std::unique_ptr<MethodCall<EncodableValue>> call = codec->DecodeMethodCall(message, size);
    // A message that is not a well-formed method call gets the same empty reply as an unknown
    // method below.
    if (!call) {
      reply(nullptr, 0);
      return;
    }
    std::unique_ptr<StreamHandlerError<EncodableValue>> error;
    if (call->method_name() == "listen") {
      // Each listen gets a fresh sink whose ownership passes to the handler.
      error = handler->OnListen(call->arguments(),
                                std::make_unique<EncodedEventSink>(messenger, name, codec));
    } else if (call->method_name() == "cancel") {
      error = handler->OnCancel(call->arguments());
    } else {
      reply(nullptr, 0);
      return;
    }
    // Without an error from the handler the reply is a success envelope with no result.
    const auto envelope = error ? codec->EncodeErrorEnvelope(
                                      error->error_code, error->error_message, error->error_details)
                                : codec->EncodeSuccessEnvelope();
    reply(envelope->data(), envelope->size());
  });
}

}  // namespace flutter::internal
