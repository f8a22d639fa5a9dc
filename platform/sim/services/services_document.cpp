/*
 * Reads and writes the services database as one text record per service, turns a state number into
 * its name and back, marks services whose owning process has gone as stopped, and adds or removes
 * a service inside a Transact transaction. State numbers are 1-based positions in kStateNames, so
 * "stopped" is 1 (kStopped) and "paused" is 7. Service names are matched by SameName, which folds
 * only ASCII letters. InstallService and RemoveService do all their reading and changing of the
 * list within the Transaction's Services, and turn the code the transaction returns into an error
 * message.
 */
#include <algorithm>

#include "machine/record_text.h"
#include "platform/sim/services.h"

namespace platform::sim {

namespace {

using record_text::RecordReader;
using record_text::RecordWriter;

// Order matters: a state's number is its position here plus one, both for decoding and for
// ServiceStateName.
constexpr std::string_view kStateNames[] = {"stopped", "start-pending",    "stop-pending",
                                            "running", "continue-pending", "pause-pending",
                                            "paused"};
constexpr std::uint32_t kStopped = 1;
// ERROR_PROCESS_ABORTED.
constexpr std::uint32_t kProcessAborted = 1067;

// Only ASCII capitals are folded; other bytes, including any UTF-8 byte, are compared exactly.
char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The four-iterator std::equal gives false when the lengths differ, so "Svc" matches "SVC" but not
// "SVC1".
bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return FoldAscii(x) == FoldAscii(y); });
}

// A field that Take does not return leaves the service's value untouched; a state name or an owner
// that cannot be parsed is reported through MarkBad.
void DecodeService(RecordReader& reader, ServiceRecord* service) {
  reader.Text("name", &service->name);
  reader.Text("display", &service->displayName);
  reader.Text("image", &service->imagePath);
  if (const std::optional<std::string> state = reader.Take("state")) {
    const auto found = std::find(std::begin(kStateNames), std::end(kStateNames), *state);
    if (found == std::end(kStateNames)) {
      reader.MarkBad("state");
    } else {
      // Example: "running" is found at index 3, so the stored state is 4.
      service->state = static_cast<std::uint32_t>(found - std::begin(kStateNames)) + 1;
    }
  }
  reader.Number("accepts", &service->controlsAccepted);
  reader.Number("exit", &service->win32ExitCode);
  reader.Number("specific", &service->serviceSpecificExitCode);
  reader.Number("checkpoint", &service->checkPoint);
  reader.Number("hint", &service->waitHint);
  if (const std::optional<std::string> process = reader.Take("process")) {
    const std::optional<Owner> owner = ParseOwner(*process);
    if (owner) {
      service->process = *owner;
    } else {
      reader.MarkBad("process");
    }
  }
  reader.Flag("dispatcher", &service->dispatcher);
}

}  // namespace

// Any state outside 1..7, such as 0, gives "unknown", which DecodeService does not find in
// kStateNames and marks bad.
std::string_view ServiceStateName(std::uint32_t state) {
  if (state < 1 || state > std::size(kStateNames)) return "unknown";
  return kStateNames[state - 1];
}

// Records are joined in the order of the services vector, each one built by a RecordWriter and
// finished with Line().
std::string Services::EncodeBody() const {
  std::string body;
  for (const ServiceRecord& service : services) {
    body += RecordWriter("service")
                .Text("name", service.name)
                .Text("display", service.displayName)
                .Text("image", service.imagePath)
                .Text("state", ServiceStateName(service.state))
                .Number("accepts", service.controlsAccepted)
                .Number("exit", service.win32ExitCode)
                .Number("specific", service.serviceSpecificExitCode)
                .Number("checkpoint", service.checkPoint)
                .Number("hint", service.waitHint)
                .Text("process", FormatOwner(service.process))
                .Flag("dispatcher", service.dispatcher)
                .Line();
  }
  return body;
}

bool Services::DecodeBody(std::string_view body, std::string* error) {
  return record_text::DecodeRecordList(body, "service", &services, DecodeService, error);
}

// A pid of 0 means no owner, so such services are skipped; the others are reset only when IsAlive
// says their owner is gone.
bool Services::SweepDeadOwners() {
  bool swept = false;
  for (ServiceRecord& service : services) {
    if (service.process.pid == 0 || IsAlive(service.process)) continue;
    // A service that was already stopped keeps the exit code it had; only one that was running or
    // pending when its owner died gets kProcessAborted.
    if (service.state != kStopped) service.win32ExitCode = kProcessAborted;
    service.state = kStopped;
    service.controlsAccepted = 0;
    service.checkPoint = 0;
    service.waitHint = 0;
    // The owner is cleared, so a second sweep skips this service and returns false unless another
    // owner has died.
    service.process = Owner{};
    service.dispatcher = false;
    swept = true;
  }
  return swept;
}

// Returns the first match; the pointer is into the vector and goes stale once the vector grows or
// shrinks.
ServiceRecord* Services::Find(std::string_view name) {
  for (ServiceRecord& service : services) {
    if (SameName(service.name, name)) return &service;
  }
  return nullptr;
}

bool InstallService(const std::string& name, const std::string& displayName,
                    const std::string& imagePath, std::string* error) {
  const std::uint32_t result = Transact([&](Transaction& transaction) -> std::uint32_t {
    Services& services = transaction.Get<Services>();
    // ERROR_SERVICE_EXISTS.
    if (services.Find(name) != nullptr) return 1073;
    ServiceRecord service;
    service.name = name;
    // An empty display name falls back to the service name.
    service.displayName = displayName.empty() ? name : displayName;
    service.imagePath = imagePath;
    services.services.push_back(std::move(service));
    return kTransactionSucceeded;
  });
  // Any code other than success and 1073 comes from Transact itself, so it is reported as a
  // failure to store the database.
  if (result == kTransactionSucceeded) return true;
  *error = result == 1073
               ? "a service named " + name + " exists"
               : "cannot store the services database (error " + std::to_string(result) + ")";
  return false;
}

bool RemoveService(const std::string& name, std::string* error) {
  const std::uint32_t result = Transact([&](Transaction& transaction) -> std::uint32_t {
    Services& services = transaction.Get<Services>();
    ServiceRecord* service = services.Find(name);
    // ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
    if (service == nullptr) return 1060;
    // Only a stopped service can be removed; kStopped is the value that SweepDeadOwners also sets.
    if (service->state != kStopped) return 1061;
    // Removes every record whose name matches case-insensitively, not only the one Find returned.
    std::erase_if(services.services,
                  [&](const ServiceRecord& entry) { return SameName(entry.name, name); });
    return kTransactionSucceeded;
  });
  if (result == kTransactionSucceeded) return true;
  *error = result == 1060   ? "no service named " + name
           : result == 1061 ? "the service " + name + " is not stopped"
                            : "cannot store the services database";
  return false;
}

}  // namespace platform::sim
