// Small documents the state tests keep on the simulated machine, shared by
// the tests and the child program they start.
#pragma once

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/state.h"

namespace norvane::test {

// One number.
struct Counter {
  // Name and version make up the header line of the stored form, as in "test-counter v1\n900\n".
  static constexpr char kName[] = "test-counter";
  static constexpr int kVersion = 1;
  int value = 0;

  // 900 encodes as "900\n".
  std::string EncodeBody() const { return std::to_string(value) + "\n"; }
  // from_chars reads a leading integer, and exactly one "\n" must follow it. "5\n" passes, while
  // "five\n", "5", "5\n\n" and " 5\n" fail. On failure from_chars leaves value as it was.
  bool DecodeBody(std::string_view body, std::string* error) {
    const auto [end, result] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (result == std::errc() && std::string_view(end, body.data() + body.size()) == "\n")
      return true;
    *error = "not a number";
    return false;
  }
  // Tests compare against Counter{}, which is the default.
  bool operator==(const Counter&) const = default;
};

// Named objects tied to the process that made them, one "name owner" a line.
struct Leases {
  static constexpr char kName[] = "test-leases";
  static constexpr int kVersion = 1;
  // One lease: a name and the process that took it.
  struct Lease {
    std::string name;
    platform::sim::Owner owner;
    bool operator==(const Lease&) const = default;
  };
  std::vector<Lease> leases;

  // Writes one line per lease, as the name, a space, then FormatOwner's text. A name must hold no
  // space or newline, because DecodeBody splits at the first space and at each newline.
  std::string EncodeBody() const {
    std::string body;
    for (const Lease& lease : leases) {
      body += lease.name + " " + platform::sim::FormatOwner(lease.owner) + "\n";
    }
    return body;
  }
  // Appends to leases without clearing them, so it expects an empty object. A last line with no
  // newline is still read. An empty body gives no leases. A line without a space, including an
  // empty line, fails with the line quoted.
  bool DecodeBody(std::string_view body, std::string* error) {
    while (!body.empty()) {
      const std::size_t end = body.find('\n');
      const std::string_view line = body.substr(0, end);
      body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
      const std::size_t space = line.find(' ');
      const std::optional<platform::sim::Owner> owner =
          space == std::string_view::npos ? std::nullopt
                                          : platform::sim::ParseOwner(line.substr(space + 1));
      if (!owner) {
        *error = "bad lease \"" + std::string(line) + "\"";
        return false;
      }
      leases.push_back({std::string(line.substr(0, space)), *owner});
    }
    return true;
  }
  // Drops every lease whose owner IsAlive rejects, and returns true only when at least one was
  // removed.
  bool SweepDeadOwners() {
    return std::erase_if(
               leases, [](const Lease& lease) { return !platform::sim::IsAlive(lease.owner); }) > 0;
  }
  bool operator==(const Leases&) const = default;

  // A linear search by name; duplicate names are allowed, and any one of them counts.
  bool Holds(const std::string& name) const {
    return std::any_of(leases.begin(), leases.end(),
                       [&](const Lease& lease) { return lease.name == name; });
  }
};

}  // namespace norvane::test
