/*
 * Implements the standard binary codec: each value is a type byte followed by its payload, sizes
 * take one, three or five bytes, and doubles and numeric lists are padded to their element size
 * measured from the buffer start. Writing visits the EncodableValue variant and appends to one
 * vector; reading walks a shared position with bounds checks and fails on any short, unknown or
 * too deeply nested input. The method codec builds on both: a call is a name string then an
 * arguments value, and an envelope is a 0 byte then the result, or a 1 byte then code, message and
 * details.
 */
#include <cstring>

#include "flutter/standard_message_codec.h"
#include "flutter/standard_method_codec.h"

namespace flutter {

namespace {

// No type byte 5 is listed, so the reader rejects it as unknown.
enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Bytes are copied in the machine's own order; no byte-order conversion happens.
template <typename N>
void WriteRaw(N number, std::vector<uint8_t>* out) {
  uint8_t bytes[sizeof(N)];
  std::memcpy(bytes, &number, sizeof(N));
  out->insert(out->end(), bytes, bytes + sizeof(N));
}

// For example 10 is the single byte 10, 300 is 254 then two bytes, and 70000 is 255 then four
// bytes.
void WriteSize(size_t size, std::vector<uint8_t>* out) {
  if (size < 254) {
    out->push_back(static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    out->push_back(254);
    WriteRaw(static_cast<uint16_t>(size), out);
  } else {
    out->push_back(255);
    WriteRaw(static_cast<uint32_t>(size), out);
  }
}

// Alignment is measured by the vector's length, so the offset counts from the message start; an
// int64 list whose size byte ends at offset 2 gets six zero bytes and its data starts at 8.
void Align(size_t alignment, std::vector<uint8_t>* out) {
  while (out->size() % alignment != 0) out->push_back(0);
}

template <typename E>
void WriteTyped(uint8_t type, const std::vector<E>& list, std::vector<uint8_t>* out) {
  out->push_back(type);
  WriteSize(list.size(), out);
  // The padding comes after the size even when no element follows.
  Align(sizeof(E), out);
  const auto* bytes = reinterpret_cast<const uint8_t*>(list.data());
  out->insert(out->end(), bytes, bytes + list.size() * sizeof(E));
}

// Position is shared through a pointer so the caller sees how far reading got; each step keeps it
// at or below size_, so size_ - *position_ cannot underflow.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size, size_t* position)
      : data_(data), size_(size), position_(position) {}

  bool Byte(uint8_t* value) { return Raw(value); }

  template <typename N>
  bool Raw(N* value) {
    // Comparing the remaining bytes avoids overflowing position plus sizeof(N).
    if (size_ - *position_ < sizeof(N)) return false;
    std::memcpy(value, data_ + *position_, sizeof(N));
    *position_ += sizeof(N);
    return true;
  }

  // Mirrors WriteSize; any first byte of 255 reads a four-byte size.
  bool Size(size_t* size) {
    uint8_t first = 0;
    if (!Byte(&first)) return false;
    if (first < 254) {
      *size = first;
      return true;
    }
    if (first == 254) {
      uint16_t value = 0;
      if (!Raw(&value)) return false;
      *size = value;
      return true;
    }
    uint32_t value = 0;
    if (!Raw(&value)) return false;
    *size = value;
    return true;
  }

  bool Align(size_t alignment) {
    // At position 5 with alignment 8 the padding is 3; at position 8 it is 0.
    const size_t padding = (alignment - *position_ % alignment) % alignment;
    if (size_ - *position_ < padding) return false;
    *position_ += padding;
    return true;
  }

  template <typename E>
  bool Typed(std::vector<E>* list) {
    size_t count = 0;
    if (!Size(&count)) return false;
    list->clear();
    // Padding is skipped even for an empty list, matching the writer; for bytes and strings the
    // alignment of 1 adds none.
    if (!Align(sizeof(E))) return false;
    if (count == 0) return true;
    // Dividing the remaining bytes avoids overflowing count * sizeof(E) for a huge count.
    if ((size_ - *position_) / sizeof(E) < count) return false;
    list->resize(count);
    std::memcpy(list->data(), data_ + *position_, count * sizeof(E));
    *position_ += count * sizeof(E);
    return true;
  }

  bool Value(EncodableValue* value, int depth);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t* position_;
};

// Nesting deeper than this is refused rather than followed down the stack.
constexpr int kMaxDepth = 256;

bool Reader::Value(EncodableValue* value, int depth) {
  // The top value is at depth 0, so depths 0 through 256 are read.
  if (depth > kMaxDepth) return false;
  uint8_t type = 0;
  if (!Byte(&type)) return false;
  switch (type) {
    case kNull:
      *value = EncodableValue();
      return true;
    case kTrue:
    case kFalse:
      *value = EncodableValue(type == kTrue);
      return true;
    case kInt32: {
      int32_t number = 0;
      if (!Raw(&number)) return false;
      *value = EncodableValue(number);
      return true;
    }
    case kInt64: {
      int64_t number = 0;
      if (!Raw(&number)) return false;
      *value = EncodableValue(number);
      return true;
    }
    case kFloat64: {
      double number = 0;
      if (!Align(8) || !Raw(&number)) return false;
      *value = EncodableValue(number);
      return true;
    }
    case kString: {
      std::vector<uint8_t> bytes;
      if (!Typed(&bytes)) return false;
      *value = EncodableValue(std::string(bytes.begin(), bytes.end()));
      return true;
    }
    case kUint8List:
      return Typed(&value->emplace<std::vector<uint8_t>>());
    case kInt32List:
      return Typed(&value->emplace<std::vector<int32_t>>());
    case kInt64List:
      return Typed(&value->emplace<std::vector<int64_t>>());
    case kFloat64List:
      return Typed(&value->emplace<std::vector<double>>());
    case kFloat32List:
      return Typed(&value->emplace<std::vector<float>>());
    case kList: {
      size_t count = 0;
      // Every element takes at least one byte, so a count above the remaining bytes cannot be met
      // and is refused before the list is allocated.
      if (!Size(&count) || count > size_ - *position_) return false;
      EncodableList list(count);
      for (EncodableValue& element : list) {
        if (!Value(&element, depth + 1)) return false;
      }
      *value = EncodableValue(std::move(list));
      return true;
    }
    case kMap: {
      size_t count = 0;
      if (!Size(&count) || count > size_ - *position_) return false;
      EncodableMap map;
      for (size_t i = 0; i < count; ++i) {
        EncodableValue key;
        EncodableValue entry;
        if (!Value(&key, depth + 1) || !Value(&entry, depth + 1)) return false;
        // A repeated key keeps the entry read last.
        map[std::move(key)] = std::move(entry);
      }
      *value = EncodableValue(std::move(map));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

const StandardMessageCodec& StandardMessageCodec::GetInstance() {
  static const StandardMessageCodec codec;
  return codec;
}

void StandardMessageCodec::WriteValue(const EncodableValue& value, std::vector<uint8_t>* out) {
  struct Writer {
    std::vector<uint8_t>* out;
    void operator()(std::monostate) const { out->push_back(kNull); }
    void operator()(bool flag) const { out->push_back(flag ? kTrue : kFalse); }
    void operator()(int32_t number) const {
      out->push_back(kInt32);
      WriteRaw(number, out);
    }
    void operator()(int64_t number) const {
      out->push_back(kInt64);
      WriteRaw(number, out);
    }
    void operator()(double number) const {
      out->push_back(kFloat64);
      Align(8, out);
      WriteRaw(number, out);
    }
    void operator()(const std::string& text) const {
      out->push_back(kString);
      WriteSize(text.size(), out);
      out->insert(out->end(), text.begin(), text.end());
    }
    void operator()(const std::vector<uint8_t>& list) const { WriteTyped(kUint8List, list, out); }
    void operator()(const std::vector<int32_t>& list) const { WriteTyped(kInt32List, list, out); }
    void operator()(const std::vector<int64_t>& list) const { WriteTyped(kInt64List, list, out); }
    void operator()(const std::vector<double>& list) const { WriteTyped(kFloat64List, list, out); }
    void operator()(const std::vector<float>& list) const { WriteTyped(kFloat32List, list, out); }
    void operator()(const EncodableList& list) const {
      out->push_back(kList);
      WriteSize(list.size(), out);
      for (const EncodableValue& element : list) WriteValue(element, out);
    }
    void operator()(const EncodableMap& map) const {
      out->push_back(kMap);
      WriteSize(map.size(), out);
      for (const auto& [key, entry] : map) {
        WriteValue(key, out);
        WriteValue(entry, out);
      }
    }
  };
  // Casting to the base variant lets std::visit choose the Writer overload for the held
  // alternative.
  std::visit(Writer{out}, static_cast<const EncodableValue::super&>(value));
}

bool StandardMessageCodec::ReadValue(const uint8_t* data, size_t size, size_t* position,
                                     EncodableValue* value) {
  return Reader(data, size, position).Value(value, 0);
}

std::unique_ptr<std::vector<uint8_t>> StandardMessageCodec::EncodeMessage(
    const EncodableValue& message) const {
  auto out = std::make_unique<std::vector<uint8_t>>();
  WriteValue(message, out.get());
  return out;
}

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessage(const uint8_t* data,
                                                                    size_t size) const {
  auto value = std::make_unique<EncodableValue>();
  size_t position = 0;
  // Trailing bytes after the value make the message invalid.
  if (!ReadValue(data, size, &position, value.get()) || position != size) return nullptr;
  return value;
}

const StandardMethodCodec& StandardMethodCodec::GetInstance() {
  static const StandardMethodCodec codec;
  return codec;
}

std::unique_ptr<MethodCall<EncodableValue>> StandardMethodCodec::DecodeMethodCall(
    const uint8_t* message, size_t message_size) const {
  size_t position = 0;
  EncodableValue name;
  auto arguments = std::make_unique<EncodableValue>();
  // A null message, a name that is not a string or trailing bytes all yield nullptr.
  if (message == nullptr ||
      !StandardMessageCodec::ReadValue(message, message_size, &position, &name) ||
      !std::holds_alternative<std::string>(name) ||
      !StandardMessageCodec::ReadValue(message, message_size, &position, arguments.get()) ||
      position != message_size) {
    return nullptr;
  }
  return std::make_unique<MethodCall<EncodableValue>>(std::get<std::string>(name),
                                                      std::move(arguments));
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeMethodCall(
    const MethodCall<EncodableValue>& method_call) const {
  auto out = std::make_unique<std::vector<uint8_t>>();
  StandardMessageCodec::WriteValue(EncodableValue(method_call.method_name()), out.get());
  StandardMessageCodec::WriteValue(
      method_call.arguments() != nullptr ? *method_call.arguments() : EncodableValue(), out.get());
  return out;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeSuccessEnvelope(
    const EncodableValue* result) const {
  auto out = std::make_unique<std::vector<uint8_t>>();
  out->push_back(0);
  StandardMessageCodec::WriteValue(result != nullptr ? *result : EncodableValue(), out.get());
  return out;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeErrorEnvelope(
    const std::string& error_code, const std::string& error_message,
    const EncodableValue* error_details) const {
  auto out = std::make_unique<std::vector<uint8_t>>();
  out->push_back(1);
  StandardMessageCodec::WriteValue(EncodableValue(error_code), out.get());
  StandardMessageCodec::WriteValue(
      error_message.empty() ? EncodableValue() : EncodableValue(error_message), out.get());
  StandardMessageCodec::WriteValue(error_details != nullptr ? *error_details : EncodableValue(),
                                   out.get());
  return out;
}

bool StandardMethodCodec::DecodeEnvelope(const uint8_t* data, size_t size,
                                         Envelope* envelope) const {
  // Empty data, as sent for not implemented, is not an envelope.
  if (data == nullptr || size == 0) return false;
  size_t position = 1;
  if (data[0] == 0) {
    envelope->success = true;
    return StandardMessageCodec::ReadValue(data, size, &position, &envelope->result) &&
           position == size;
  }
  // Any first byte other than 0 or 1 is refused.
  if (data[0] != 1) return false;
  envelope->success = false;
  EncodableValue code;
  if (!StandardMessageCodec::ReadValue(data, size, &position, &code) ||
      !std::holds_alternative<std::string>(code) ||
      !StandardMessageCodec::ReadValue(data, size, &position, &envelope->error_message) ||
      !StandardMessageCodec::ReadValue(data, size, &position, &envelope->error_details) ||
      position != size) {
    return false;
  }
  envelope->error_code = std::get<std::string>(code);
  return true;
}

}  // namespace flutter
