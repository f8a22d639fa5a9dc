// libFuzzer target over what the service and its client read from the
// pipe: a request (command code and payload frame) through a real pipe, the
// start payload within it, and the status reply as the client parses it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/handle.h"
#include "platform/pipe.h"
#include "service/ipc/pipe_protocol.h"

namespace {

// Fed inputs fit the pipe's buffer (-max_len), so one thread writes them
// whole before it reads.
void ReadRequest(const std::uint8_t* data, std::size_t size) {
  platform::Handle readEnd = nullptr;
  platform::Handle writeEnd = nullptr;
  if (!platform::CreatePipe(&readEnd, &writeEnd, false)) std::abort();
  if (size > 0 && !norvane::ipc::WriteExact(writeEnd, data, static_cast<std::uint32_t>(size))) {
    std::abort();
  }
  platform::CloseHandle(writeEnd);
  std::uint32_t code = 0;
  std::string payload = "before";
  const bool codeRead = norvane::ipc::ReadNumber(readEnd, &code);
  const bool frameRead = codeRead && norvane::ipc::ReadFrame(readEnd, &payload);
  platform::CloseHandle(readEnd);
  if (codeRead) norvane::ipc::CommandWord(code);
  if (!frameRead) {
    // A frame that failed leaves the destination alone.
    if (payload != "before") std::abort();
    return;
  }
  std::uint32_t length = 0;
  std::memcpy(&length, data + 4, sizeof length);
  if (payload.size() != length || std::memcmp(payload.data(), data + 8, length) != 0) {
    std::abort();
  }
  if (payload.empty()) return;
  const norvane::ipc::StartRequest start = norvane::ipc::ParseStartPayload(payload);
  if (start.proxyOnly != (payload[0] == '1')) std::abort();
  if (start.config.size() != (payload.size() > 2 ? payload.size() - 2 : 0)) std::abort();
}

void ParseReply(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  norvane::ipc::StatusPayload status;
  if (!norvane::ipc::ParseStatusReply(reply, &status)) {
    if (reply.starts_with("OK")) std::abort();
    return;
  }
  // What the service writes reads back as it was.
  norvane::ipc::StatusPayload again;
  if (!norvane::ipc::ParseStatusReply(norvane::ipc::FormatStatusReply(status), &again) ||
      again != status) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReadRequest(data, size);
  ParseReply(data, size);
  return 0;
}
