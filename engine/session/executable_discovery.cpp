// Where VPN mode finds xray.exe and tun2socks.exe: both live in an "xray"
// folder, beside the current directory or beside the program.
#include <iomanip>
#include <iostream>
#include <vector>

#include "engine/vpn_service.h"
#include "engine/windows_paths.h"
#include "platform/text.h"

namespace norvane {

namespace {

// Builds up to nine paths in priority order. First come four under the current directory: itself,
// xray, windows\xray and the parent's xray. Then come five under the program's folder and its
// data\flutter_assets. A source whose path cannot be read adds nothing.
std::vector<std::wstring> Candidates(const std::wstring& fileName) {
  std::vector<std::wstring> candidates;
  if (const std::optional<std::wstring> current = CurrentDirectoryPath()) {
    candidates.push_back(JoinPath(*current, fileName));
    candidates.push_back(JoinPath(JoinPath(*current, L"xray"), fileName));
    candidates.push_back(JoinPath(JoinPath(JoinPath(*current, L"windows"), L"xray"), fileName));
    candidates.push_back(JoinPath(JoinPath(ParentPath(*current), L"xray"), fileName));
  }
  if (const std::optional<std::wstring> program = ExecutablePath()) {
    const std::wstring folder = ParentPath(*program);
    const std::wstring assets = JoinPath(JoinPath(folder, L"data"), L"flutter_assets");
    candidates.push_back(JoinPath(folder, fileName));
    candidates.push_back(JoinPath(JoinPath(folder, L"xray"), fileName));
    candidates.push_back(JoinPath(assets, fileName));
    candidates.push_back(JoinPath(JoinPath(assets, L"xray"), fileName));
    candidates.push_back(JoinPath(JoinPath(JoinPath(assets, L"windows"), L"xray"), fileName));
  }
  return candidates;
}

// Returns the first candidate that is a regular file and logs it. A copy found through the current
// directory therefore wins over one beside the program. Returns none when no candidate exists.
std::optional<std::wstring> FindEngineProgram(const std::wstring& fileName, const char* label) {
  for (const std::wstring& candidate : Candidates(fileName)) {
    if (!IsRegularFilePath(candidate)) continue;
    std::cerr << "VpnService: using " << label << " at "
              << std::quoted(platform::WideToAnsi(candidate)) << std::endl;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace

// Uses the same candidate search as tun2socks, so both programs may come from different folders.
std::optional<std::wstring> VpnService::FindXrayExecutable() {
  return FindEngineProgram(L"xray.exe", "xray");
}

std::optional<std::wstring> VpnService::FindTun2SocksExecutable() {
  return FindEngineProgram(L"tun2socks.exe", "tun2socks");
}

}  // namespace norvane
