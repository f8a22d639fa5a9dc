#include <algorithm>

#include "network/record_text.h"
#include "platform/sim/pipes.h"

namespace platform::sim {

namespace {

using network_text::RecordReader;
using network_text::RecordWriter;

constexpr std::string_view kStateNames[] = {"listening", "connected", "disconnected"};

std::string_view StateName(PipeInstanceState state) {
  return kStateNames[static_cast<int>(state)];
}

bool ParseState(std::string_view text, PipeInstanceState* state) {
  for (std::size_t i = 0; i < std::size(kStateNames); ++i) {
    if (text == kStateNames[i]) {
      *state = static_cast<PipeInstanceState>(i);
      return true;
    }
  }
  return false;
}

char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

bool DecodePipe(RecordReader& reader, NamedPipe* pipe, std::string* error) {
  reader.Text("name", &pipe->name);
  reader.Text("security", &pipe->security);
  reader.Number("max", &pipe->maxInstances);
  reader.Number("timeout", &pipe->defaultTimeout);
  return reader.Finish(error);
}

bool DecodeInstance(RecordReader& reader, PipeInstance* instance, std::string* error) {
  reader.Number("id", &instance->id);
  if (const std::optional<std::string> server = reader.Take("server")) {
    const std::optional<Owner> owner = ParseOwner(*server);
    if (owner) {
      instance->server = *owner;
    } else {
      reader.MarkBad("server");
    }
  }
  if (const std::optional<std::string> state = reader.Take("state")) {
    if (!ParseState(*state, &instance->state)) reader.MarkBad("state");
  }
  if (const std::optional<std::string> client = reader.Take("client")) {
    const std::optional<Owner> owner = ParseOwner(*client);
    if (owner) {
      instance->client = *owner;
    } else {
      reader.MarkBad("client");
    }
  }
  return reader.Finish(error);
}

}  // namespace

std::string NamedPipes::EncodeBody() const {
  if (pipes.empty() && nextInstanceId == 1) return "";
  std::string body = RecordWriter("next").Number("instance", nextInstanceId).Line();
  for (const NamedPipe& pipe : pipes) {
    body += RecordWriter("pipe")
                .Text("name", pipe.name)
                .Text("security", pipe.security)
                .Number("max", pipe.maxInstances)
                .Number("timeout", pipe.defaultTimeout)
                .Line();
    for (const PipeInstance& instance : pipe.instances) {
      body += RecordWriter("instance")
                  .Number("id", instance.id)
                  .Text("server", FormatOwner(instance.server))
                  .Text("state", StateName(instance.state))
                  .Text("client", FormatOwner(instance.client))
                  .Line();
    }
  }
  return body;
}

bool NamedPipes::DecodeBody(std::string_view body, std::string* error) {
  *this = NamedPipes{};
  for (const std::string_view line : network_text::Lines(body)) {
    RecordReader reader;
    if (!reader.Parse(line)) {
      *error = "malformed pipes line \"" + std::string(line) + "\"";
      return false;
    }
    if (reader.Kind() == "next") {
      reader.Number("instance", &nextInstanceId);
      if (!reader.Finish(error)) return false;
    } else if (reader.Kind() == "pipe") {
      NamedPipe pipe;
      if (!DecodePipe(reader, &pipe, error)) return false;
      pipes.push_back(std::move(pipe));
    } else if (reader.Kind() == "instance" && !pipes.empty()) {
      PipeInstance instance;
      if (!DecodeInstance(reader, &instance, error)) return false;
      pipes.back().instances.push_back(instance);
    } else {
      *error = "unexpected pipes line \"" + std::string(line) + "\"";
      return false;
    }
  }
  return true;
}

bool NamedPipes::SweepDeadOwners() {
  bool swept = false;
  for (NamedPipe& pipe : pipes) {
    swept |= std::erase_if(pipe.instances, [](const PipeInstance& instance) {
               return !IsAlive(instance.server);
             }) > 0;
  }
  swept |= std::erase_if(pipes, [](const NamedPipe& pipe) { return pipe.instances.empty(); }) > 0;
  return swept;
}

NamedPipe* NamedPipes::Find(std::string_view name) {
  for (NamedPipe& pipe : pipes) {
    if (SameName(pipe.name, name)) return &pipe;
  }
  return nullptr;
}

}  // namespace platform::sim
