// Where proxy-only mode finds xray.exe and xray's data files: beside the
// current directory and its parent, in the user's application data, in the
// program files, beside the program and in the Flutter application's asset
// folders. An elevated process (or SYSTEM) would run whatever a standard
// user put in the folders the user can write, so it takes only candidates
// inside the program's own folders and the program files.
#include <iomanip>
#include <iostream>
#include <vector>

#include "engine/process/elevation.h"
#include "engine/windows_paths.h"
#include "facade/proxy_service.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/toolhelp.h"

namespace norvane {

namespace {

std::wstring Join(std::wstring path, std::initializer_list<const wchar_t*> names) {
  for (const wchar_t* name : names) path = JoinPath(path, name);
  return path;
}

std::optional<std::wstring> ShellFolder(int csidl) {
  char folder[platform::kMaxPath] = {};
  if (platform::SHGetFolderPathA(csidl, platform::kShgfpTypeCurrent, folder) < 0) {
    return std::nullopt;
  }
  return platform::AnsiToWide(folder);
}

std::optional<std::wstring> ProgramFolder() {
  const std::optional<std::wstring> program = ExecutablePath();
  if (!program) return std::nullopt;
  return ParentPath(*program);
}

// Whether the path lies below the folder, letter case ignored.
bool IsInside(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty()) return false;
  std::wstring prefix = LowerCase(folder);
  if (prefix.back() != L'\\' && prefix.back() != L'/') prefix += L'\\';
  return LowerCase(path).compare(0, prefix.size(), prefix) == 0;
}

// The candidates a standard user cannot have placed: those inside the
// program's folder or the program files.
std::vector<std::wstring> TrustedOnly(const std::vector<std::wstring>& candidates) {
  const std::wstring program = ProgramFolder().value_or(std::wstring());
  const std::wstring programs = ShellFolder(platform::kCsidlProgramFiles).value_or(std::wstring());
  std::vector<std::wstring> trusted;
  for (const std::wstring& candidate : candidates) {
    if (IsInside(candidate, program) || IsInside(candidate, programs)) {
      trusted.push_back(candidate);
    }
  }
  return trusted;
}

std::vector<std::wstring> ExecutableCandidates() {
  std::vector<std::wstring> candidates;
  const std::wstring current = CurrentDirectoryPath().value_or(std::wstring());
  const std::wstring parent = ParentPath(current);
  for (const std::wstring& candidate : {
           Join(current, {L"xray.exe"}),
           Join(current, {L"xray", L"xray.exe"}),
           Join(current, {L"windows", L"xray", L"xray.exe"}),
           Join(current, {L"example", L"windows", L"xray", L"xray.exe"}),
           Join(parent, {L"xray.exe"}),
           Join(parent, {L"xray", L"xray.exe"}),
           Join(parent, {L"windows", L"xray", L"xray.exe"}),
       }) {
    candidates.push_back(candidate);
  }
  if (const std::optional<std::wstring> appData = ShellFolder(platform::kCsidlAppdata)) {
    candidates.push_back(Join(*appData, {L"tavilo", L"xray.exe"}));
  }
  if (const std::optional<std::wstring> programs = ShellFolder(platform::kCsidlProgramFiles)) {
    candidates.push_back(Join(*programs, {L"Xray", L"xray.exe"}));
  }
  if (const std::optional<std::wstring> program = ProgramFolder()) {
    const std::wstring assets = Join(*program, {L"data", L"flutter_assets"});
    for (const std::wstring& candidate : {
             Join(*program, {L"xray.exe"}),
             Join(*program, {L"xray", L"xray.exe"}),
             Join(assets, {L"xray.exe"}),
             Join(assets, {L"xray", L"xray.exe"}),
             Join(assets, {L"assets", L"xray.exe"}),
             Join(assets, {L"assets", L"xray", L"xray.exe"}),
             Join(assets, {L"windows", L"xray", L"xray.exe"}),
             Join(assets, {L"windows", L"runner", L"xray", L"xray.exe"}),
             Join(*program, {L"windows", L"xray", L"xray.exe"}),
         }) {
      candidates.push_back(candidate);
    }
  }
  return candidates;
}

std::vector<std::wstring> AssetCandidates(const std::wstring& xrayPath) {
  std::vector<std::wstring> candidates = {ParentPath(xrayPath),
                                          CurrentDirectoryPath().value_or(std::wstring())};
  if (const std::optional<std::wstring> program = ProgramFolder()) {
    const std::wstring assets = Join(*program, {L"data", L"flutter_assets"});
    for (const std::wstring& candidate : {
             assets,
             Join(assets, {L"assets"}),
             Join(assets, {L"xray"}),
             Join(assets, {L"assets", L"xray"}),
             Join(assets, {L"windows", L"xray"}),
         }) {
      candidates.push_back(candidate);
    }
  }
  return candidates;
}

}  // namespace

std::optional<std::wstring> ProxyService::FindXrayExecutable() {
  std::vector<std::wstring> candidates = ExecutableCandidates();
  if (IsProcessElevated()) candidates = TrustedOnly(candidates);
  for (const std::wstring& candidate : candidates) {
    if (!IsRegularFilePath(candidate)) continue;
    std::cerr << "Found Xray executable: " << std::quoted(platform::WideToAnsi(candidate))
              << std::endl;
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::wstring> ProxyService::FindXrayAssets(const std::wstring& xrayPath) {
  for (const std::wstring& folder : AssetCandidates(xrayPath)) {
    if (PathExists(JoinPath(folder, L"geoip.dat"))) return folder;
  }
  return std::nullopt;
}

}  // namespace norvane
