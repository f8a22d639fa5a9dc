// Windows paths as the engine handles them: wide texts joined and split the
// way std::filesystem::path does on Windows, and the folders the process
// stands in.
#pragma once

#include <optional>
#include <string>

namespace norvane {

// folder + "\" + name; no separator is added after one that ends the folder.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);

// The folder that holds the last component; the parent of a root ("C:\") is
// the root itself.
std::wstring ParentPath(const std::wstring& path);

// The path up to and including its last '\' or '/'; empty without one.
std::wstring FolderWithSeparator(const std::wstring& path);

std::optional<std::wstring> CurrentDirectoryPath();
// The running program's full path, however long; none when it cannot be read.
std::optional<std::wstring> ExecutablePath();
// The temporary folder, without its trailing separator.
std::optional<std::wstring> TempFolderPath();
// GetTempPath2W's folder alone: SYSTEM's own for SYSTEM; nothing, with
// ERROR_PROC_NOT_FOUND, where the system lacks the call.
std::optional<std::wstring> SystemTempFolderPath();
// The same from GetTempPath2W where the system offers it (SYSTEM then gets a
// folder of its own), else from GetTempPathW.
std::optional<std::wstring> AccountTempFolderPath();

// Whether anything (file or folder) is at the path; an entry that cannot be
// read for another reason than its absence counts as missing too.
bool PathExists(const std::wstring& path);
// Deletes the file at the path when one is there; an empty path is none.
void DeleteIfPresent(const std::wstring& path);
// Whether a file that is no folder is at the path, links followed.
bool IsRegularFilePath(const std::wstring& path);

// Creates the folder and every missing folder above it; true when it exists
// afterwards.
bool CreateFolderTree(const std::wstring& folder);

// Lower case, character by character, as towlower folds.
std::wstring LowerCase(std::wstring text);

}  // namespace norvane
