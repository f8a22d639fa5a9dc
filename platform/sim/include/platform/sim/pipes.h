// The simulated machine's named pipes, as the "pipes" document: every pipe
// name that has instances, with the security descriptor its first instance
// gave it, and each instance with the process that serves it. An instance's
// connection is a Linux stream socket in the abstract namespace, named by
// the machine and the instance's id: a listening socket while the instance
// waits for a client, the accepted connection while it serves one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/state.h"

namespace platform::sim {

enum class PipeInstanceState { kListening, kConnected, kDisconnected };

struct PipeInstance {
  std::uint64_t id = 0;
  Owner server;
  PipeInstanceState state = PipeInstanceState::kListening;
  // The process that took the instance, while it is connected.
  Owner client;
  bool operator==(const PipeInstance&) const = default;
};

struct NamedPipe {
  // As the first instance wrote it: "\\.\pipe\NorvaneTunnel" (UTF-8).
  std::string name;
  // SDDL.
  std::string security;
  std::uint32_t maxInstances = 0;
  std::uint32_t defaultTimeout = 0;
  std::vector<PipeInstance> instances;
  bool operator==(const NamedPipe&) const = default;
};

struct NamedPipes {
  static constexpr char kName[] = "pipes";
  static constexpr int kVersion = 1;
  std::uint64_t nextInstanceId = 1;
  std::vector<NamedPipe> pipes;
  // A line with the next instance id, then a line per pipe followed by its
  // instances:
  //   next instance=8
  //   pipe name=\\.\pipe\NorvaneTunnel security=O:BAG:BAD:(A;;0x1f01ff;;;SY)
  //     max=255 timeout=0
  //   instance id=7 server=1234/5678 state=connected client=2345/6789
  std::string EncodeBody() const;
  bool DecodeBody(std::string_view body, std::string* error);
  // Instances whose serving process has ended go, and a pipe with them.
  bool SweepDeadOwners();
  // The pipe of that name, ignoring letter case; null when there is none.
  NamedPipe* Find(std::string_view name);
  bool operator==(const NamedPipes&) const = default;
};

}  // namespace platform::sim
