// What an event channel asks when the Dart side starts and stops listening.
#pragma once

#include <memory>
#include <string>

#include "flutter/event_sink.h"

namespace flutter {

template <typename T>
struct StreamHandlerError {
  StreamHandlerError(const std::string& error_code, const std::string& error_message,
                     const T* error_details)
      : error_code(error_code), error_message(error_message), error_details(error_details) {}
  const std::string error_code;
  const std::string error_message;
  const T* error_details;
};

template <typename T>
class StreamHandler {
 public:
  StreamHandler() = default;
  virtual ~StreamHandler() = default;
  StreamHandler(const StreamHandler&) = delete;
  StreamHandler& operator=(const StreamHandler&) = delete;

  std::unique_ptr<StreamHandlerError<T>> OnListen(const T* arguments,
                                                  std::unique_ptr<EventSink<T>>&& events) {
    return OnListenInternal(arguments, std::move(events));
  }
  std::unique_ptr<StreamHandlerError<T>> OnCancel(const T* arguments) {
    return OnCancelInternal(arguments);
  }

 protected:
  virtual std::unique_ptr<StreamHandlerError<T>> OnListenInternal(
      const T* arguments, std::unique_ptr<EventSink<T>>&& events) = 0;
  virtual std::unique_ptr<StreamHandlerError<T>> OnCancelInternal(const T* arguments) = 0;
};

}  // namespace flutter
