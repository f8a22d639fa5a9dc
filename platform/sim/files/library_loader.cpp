// LoadLibraryW, GetProcAddress and FreeLibrary on the simulated host: the
// modules are the sim's own libraries, named by the files that stand for
// them (platform/sim/libraries.h), and ELF shared objects, which stand for
// a program's own DLLs and are loaded by the dynamic linker.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/sim/faults.h"
#include "platform/sim/libraries.h"
#include "platform/sim/machine.h"
#include "platform/sim/text.h"
#include "sim_internal.h"
#include "sim_libraries.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

using sim::detail::Fail;
using sim::detail::SimLibrary;

// One entry per canonical file path. library is set for a sim library and shared for an ELF
// object, with the other left null. loads counts LoadLibraryW calls not yet matched by
// FreeLibrary. Entries live on the heap, so their addresses stay fixed while the vector grows, and
// those addresses serve as module handles.
struct LoadedLibrary {
  fs::path file;
  const SimLibrary* library = nullptr;
  // The dynamic linker's handle of a shared object.
  void* shared = nullptr;
  int loads = 0;
};

// A module handle is the address of its library's entry.
Module AsModule(LoadedLibrary* loaded) {
  return reinterpret_cast<Module>(loaded);
}

class LibraryTable {
 public:
  Module Load(const fs::path& file, const SimLibrary* library, void* shared) {
    std::lock_guard lock(mutex_);
    for (LoadedLibrary* loaded : loaded_) {
      // A second load of the same file only raises the count. The dlopen handle just taken is
      // closed again, so the entry keeps its first handle and dlopen's own reference count stays
      // balanced.
      if (loaded->file == file) {
        ++loaded->loads;
        if (shared != nullptr) ::dlclose(shared);
        return AsModule(loaded);
      }
    }
    loaded_.push_back(new LoadedLibrary{file, library, shared, 1});
    return AsModule(loaded_.back());
  }

  // Returns a copy taken under the lock, so the caller reads it without holding the mutex.
  std::optional<LoadedLibrary> Find(Module module) {
    std::lock_guard lock(mutex_);
    for (LoadedLibrary* loaded : loaded_) {
      if (AsModule(loaded) == module) return *loaded;
    }
    return std::nullopt;
  }

  bool Free(Module module) {
    std::unique_lock lock(mutex_);
    for (auto at = loaded_.begin(); at != loaded_.end(); ++at) {
      if (AsModule(*at) != module) continue;
      // The entry goes only when its count reaches zero. For example, after two loads the first
      // Free leaves loads at 1 and returns true, and the second deletes the entry.
      if (--(*at)->loads > 0) return true;
      void* const shared = (*at)->shared;
      delete *at;
      loaded_.erase(at);
      // dlclose is called after the lock is released, so nothing it runs waits on this table's
      // mutex.
      lock.unlock();
      if (shared != nullptr) ::dlclose(shared);
      return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<LoadedLibrary*> loaded_;
};

// Never destroyed: exit-time destructors still make these calls.
LibraryTable& Libraries() {
  static LibraryTable& table = *new LibraryTable;
  return table;
}

// An exact, case-sensitive match against the table's names; a miss gives null.
const SimLibrary* FindSimLibrary(std::string_view name) {
  for (const SimLibrary& library : sim::detail::kSimLibraries) {
    if (name == library.name) return &library;
  }
  return nullptr;
}

constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";

Module LoadSharedObject(const fs::path& file) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call. RTLD_NODELETE keeps
  // the object mapped after dlclose, so addresses already returned by GetProcAddress stay usable.
  void* const shared = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (shared == nullptr) {
    std::fprintf(stderr, "LoadLibraryW: %s\n", ::dlerror());
    Fail(kErrorBadExeFormat);
    return nullptr;
  }
  return Libraries().Load(file, nullptr, shared);
}

std::wstring FolderOf(const std::wstring& path) {
  // With no separator, find_last_of gives npos and the whole string is returned.
  return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring ProgramFolder() {
  // The buffer holds 32768 wide characters and is then cut to the length GetModuleFileNameW
  // reports.
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<std::uint32_t>(path.size())));
  return FolderOf(path);
}

// Where Windows looks for a library: a name with a folder as it stands,
// a bare name in the program's folder, the system folder and the current
// folder. A name without an extension gets ".dll".
std::vector<fs::path> Candidates(std::wstring name) {
  // Any '.' counts as an extension, even one inside a folder name. For example, "wintun" becomes
  // "wintun.dll", but "a.b\lib" stays as it is.
  if (name.find_last_of(L'.') == std::wstring::npos) name += L".dll";
  // A separator or drive colon gives exactly one candidate, with no search.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return {sim::HostPathOf(name)};
  return {sim::HostPathOf(ProgramFolder() + L"\\" + name),
          sim::HostPathOf(GetSystemDirectoryW() + L"\\" + name), sim::HostPathOf(name)};
}

}  // namespace

Module LoadLibraryW(const wchar_t* fileName) {
  if (fileName == nullptr) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  if (const auto fault = sim::InjectedFault("LoadLibraryW", sim::Utf8FromWide(fileName))) {
    Fail(*fault);
    return nullptr;
  }
  // The first regular file found decides the result. A file that is neither ELF nor a sim library
  // fails with kErrorBadExeFormat instead of falling through to the next candidate.
  for (const fs::path& candidate : Candidates(fileName)) {
    std::error_code error;
    if (!fs::is_regular_file(candidate, error)) continue;
    std::ifstream file(candidate, std::ios::binary);
    std::string firstLine;
    // A sim library file is one line, the marker followed by the library's name, as
    // PlaceSimLibrary writes it.
    std::getline(file, firstLine);
    // The canonical path is the table key, so different spellings of one file share an entry and
    // its count.
    if (firstLine.starts_with(kElfMagic)) return LoadSharedObject(fs::canonical(candidate, error));
    const SimLibrary* library = nullptr;
    if (firstLine.starts_with(sim::kLibraryMarker)) {
      library =
          FindSimLibrary(std::string_view(firstLine).substr(std::strlen(sim::kLibraryMarker)));
    }
    if (library == nullptr) {
      Fail(kErrorBadExeFormat);
      return nullptr;
    }
    return Libraries().Load(fs::canonical(candidate, error), library, nullptr);
  }
  Fail(kErrorModNotFound);
  return nullptr;
}

FarProc GetProcAddress(Module module, const char* procName) {
  const std::optional<LoadedLibrary> library = Libraries().Find(module);
  if (!library) {
    Fail(kErrorInvalidHandle);
    return nullptr;
  }
  if (procName == nullptr) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  if (const auto fault = sim::InjectedFault("GetProcAddress", procName)) {
    Fail(*fault);
    return nullptr;
  }
  // Shared objects resolve through dlsym, and sim libraries through their own exports function.
  const FarProc function = library->shared != nullptr
                               ? reinterpret_cast<FarProc>(::dlsym(library->shared, procName))
                               : library->library->exports(procName);
  if (function == nullptr) Fail(kErrorProcNotFound);
  return function;
}

bool FreeLibrary(Module module) {
  // Free returns false only for a handle not in the table, and only then is the error set.
  return Libraries().Free(module) || Fail(kErrorInvalidHandle);
}

namespace sim {

std::vector<std::string> SimLibraryNames() {
  std::vector<std::string> names;
  for (const detail::SimLibrary& library : detail::kSimLibraries) names.push_back(library.name);
  return names;
}

// Unknown names are refused before anything is written. The result is whether the marker line was
// flushed.
bool PlaceSimLibrary(const std::wstring& windowsPath, std::string_view name) {
  if (FindSimLibrary(name) == nullptr) return false;
  const fs::path file = HostPathOf(windowsPath);
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  fs::remove(file, error);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << kLibraryMarker << name << "\n";
  return static_cast<bool>(out.flush());
}

}  // namespace sim

}  // namespace platform
