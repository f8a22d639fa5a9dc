#include "engine/process/output_pumps.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "engine/tunnel_log.h"
#include "platform/pipe.h"

namespace {

constexpr std::uint32_t kChunkBytes = 4096;

// Reads until the pipe breaks, handing each chunk as a C string: a NUL byte
// inside a chunk ends it there.
template <typename ChunkHandler>
void PumpChunks(platform::Handle readEnd, ChunkHandler handleChunk) {
  const platform::UniqueHandle owned(readEnd);
  if (!owned.Holds()) return;
  std::vector<char> buffer(kChunkBytes + 1, '\0');
  std::uint32_t bytesRead = 0;
  while (platform::ReadFile(readEnd, buffer.data(), kChunkBytes, &bytesRead) && bytesRead > 0) {
    buffer[bytesRead] = '\0';
    handleChunk(buffer.data());
  }
}

}  // namespace

void PumpXrayOutput(platform::Handle readEnd, const char* streamName) {
  PumpChunks(readEnd, [streamName](const char* chunk) {
    std::cerr << "[Xray " << streamName << "] " << chunk;
    std::cerr.flush();
  });
}

void PumpTun2SocksOutput(platform::Handle readEnd, const char* streamName) {
  PumpChunks(readEnd, [streamName](const char* chunk) {
    std::string text(chunk);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    std::cerr << "[Tun2Socks " << streamName << "] " << text << std::endl;
    WriteTunnelLog(std::string("[tun2socks ") + streamName + "] " + text);
  });
}
