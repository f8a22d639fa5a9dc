/*
 * Turns the named-pipe state into text records and back, removes instances whose server process
 * has died, and finds pipes by name. Encoding writes a "next" record with the instance counter,
 * then each pipe followed by its own instances. Decoding depends on that order: each instance
 * record is attached to the pipe read most recently, and an instance before any pipe is refused.
 * Names match ignoring ASCII case. Sweeping removes dead servers' instances and then any pipe left
 * empty, as a server end's destructor does for its own instance.
 */
#include <algorithm>

#include "machine/record_text.h"
#include "platform/sim/pipes.h"

namespace platform::sim {

namespace {

using record_text::RecordReader;
using record_text::RecordWriter;

// The order follows the values of PipeInstanceState, since both StateName and ParseState use the
// value as the index.
constexpr std::string_view kStateNames[] = {"listening", "connected", "disconnected"};

std::string_view StateName(PipeInstanceState state) {
  return kStateNames[static_cast<int>(state)];
}

// Unknown text leaves the state as it was and returns false, and the caller marks the key bad.
bool ParseState(std::string_view text, PipeInstanceState* state) {
  for (std::size_t i = 0; i < std::size(kStateNames); ++i) {
    if (text == kStateNames[i]) {
      *state = static_cast<PipeInstanceState>(i);
      return true;
    }
  }
  return false;
}

// Only A to Z are folded, so bytes outside ASCII must match exactly.
char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names of different lengths never match.
bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

void ReadOwner(RecordReader& reader, std::string_view key, Owner* owner) {
  // A missing key leaves the owner as it was, while text that does not parse marks the key bad.
  const std::optional<std::string> text = reader.Take(key);
  if (!text) return;
  if (const std::optional<Owner> parsed = ParseOwner(*text)) {
    *owner = *parsed;
  } else {
    reader.MarkBad(key);
  }
}

void DecodePipe(RecordReader& reader, NamedPipe* pipe) {
  reader.Text("name", &pipe->name);
  reader.Text("security", &pipe->security);
  reader.Number("max", &pipe->maxInstances);
  reader.Number("timeout", &pipe->defaultTimeout);
}

void DecodeInstance(RecordReader& reader, PipeInstance* instance) {
  reader.Number("id", &instance->id);
  ReadOwner(reader, "server", &instance->server);
  if (const std::optional<std::string> state = reader.Take("state")) {
    if (!ParseState(*state, &instance->state)) reader.MarkBad("state");
  }
  ReadOwner(reader, "client", &instance->client);
}

}  // namespace

std::string NamedPipes::EncodeBody() const {
  // The initial state, with no pipes and a counter of 1, encodes as an empty body.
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
  return record_text::DecodeRecords(
      body,
      [&](RecordReader& reader) {
        if (reader.Kind() == "next") {
          reader.Number("instance", &nextInstanceId);
          return true;
        }
        if (reader.Kind() == "pipe") return record_text::AppendRecord(reader, &pipes, DecodePipe);
        if (reader.Kind() == "instance" && !pipes.empty()) {
          return record_text::AppendRecord(reader, &pipes.back().instances, DecodeInstance);
        }
        // Any other record kind makes decoding fail.
        return false;
      },
      error);
}

bool NamedPipes::SweepDeadOwners() {
  bool swept = false;
  for (NamedPipe& pipe : pipes) {
    // A pipe whose instances all belong to dead servers ends up empty and is removed by the next
    // step. Returns whether anything was removed.
    swept |= std::erase_if(pipe.instances, [](const PipeInstance& instance) {
               return !IsAlive(instance.server);
             }) > 0;
  }
  swept |= std::erase_if(pipes, [](const NamedPipe& pipe) { return pipe.instances.empty(); }) > 0;
  return swept;
}

NamedPipe* NamedPipes::Find(std::string_view name) {
  // Returns the first pipe whose name matches ignoring ASCII case.
  for (NamedPipe& pipe : pipes) {
    if (SameName(pipe.name, name)) return &pipe;
  }
  return nullptr;
}

}  // namespace platform::sim
