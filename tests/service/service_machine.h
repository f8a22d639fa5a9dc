// The tunnel service on a simulated machine ready for VPN sessions:
// tunnel_service.exe installed as the service "NorvaneTunnel" beside the
// application in C:\Program Files\Norvane, the test client
// norvane_ipc_client.exe beside it and in folders the service must refuse,
// and the service started and stopped through the Service Control Manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/engine/session/session_machine.h"
#include "tests/support/child_run.h"

namespace norvane::test {

inline constexpr wchar_t kServicePath[] = L"C:\\Program Files\\Norvane\\tunnel_service.exe";
inline constexpr wchar_t kClientPath[] = L"C:\\Program Files\\Norvane\\norvane_ipc_client.exe";
inline constexpr wchar_t kOutsideClientPath[] = L"C:\\Users\\me\\Downloads\\norvane_ipc_client.exe";
inline constexpr wchar_t kSubfolderClientPath[] =
    L"C:\\Program Files\\Norvane\\xray\\norvane_ipc_client.exe";

// How often part occurs in text.
int Occurrences(const std::string& text, const std::string& part);

// Whether a live client has taken an instance of the service's pipe,
// waiting up to 30 s: a client program starts slowly on a busy machine.
bool AClientTookThePipe();

class ServiceMachine : public SessionMachine {
 public:
  // The service installed, stopped, with the clients in place.
  ServiceMachine();
  // Stops the service if it runs.
  ~ServiceMachine();

  // Puts in the service's place, while it is stopped, a program that
  // takes a request on the service's pipe and never answers.
  void ReplaceServiceWithASilentOne() const;
  // Starts the service as an administrator would and waits until it runs;
  // false when it does not.
  bool StartService() const;
  // Sends the stop control and waits until it has stopped: the time from
  // the control to STOPPED, or nothing when it does not stop within 30 s.
  std::optional<std::chrono::milliseconds> StopService() const;
  // The service's state (SERVICE_RUNNING, ...), 0 when it cannot be asked.
  std::uint32_t ServiceState() const;

  // Runs the client at the path with the arguments and waits for it.
  Finished Client(const std::string& arguments, const std::wstring& path = kClientPath) const;
};

}  // namespace norvane::test
