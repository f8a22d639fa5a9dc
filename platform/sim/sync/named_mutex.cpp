// Named mutexes on the simulated host, machine-wide (sync/lock_file.h).
// Names are compared with their letter case, as Windows documents for them.
// Any account may make one, "Global\" ones too, as on Windows; a name
// "ALIAS\NAME" lies in the private namespace the process opened under ALIAS.
// The sim keeps no security of its own for a mutex, and nothing takes
// ownership of one here.
#include <string>
#include <string_view>

#include "platform/sync.h"
#include "sim_internal.h"
#include "sync/lock_file.h"
#include "sync/private_namespace.h"

namespace platform {

namespace {

using sim::detail::Fail;
using sim::detail::KernelObject;

constexpr char kMutexFolder[] = "mutexes";

bool IsSessionNamespacePrefix(std::wstring_view prefix) {
  return prefix == L"Global" || prefix == L"Local";
}

// The mutex's file; nothing, with ERROR_PATH_NOT_FOUND, for a name whose
// prefix is no namespace this process knows.
std::optional<std::filesystem::path> MutexFile(const wchar_t* name) {
  const std::wstring text(name);
  const std::size_t separator = text.find(L'\\');
  if (separator == std::wstring::npos ||
      IsSessionNamespacePrefix(std::wstring_view(text).substr(0, separator))) {
    return sim::detail::NamedObjectFile(kMutexFolder, text);
  }
  if (const std::optional<std::wstring> inNamespace = sim::detail::PrivateObjectName(text)) {
    return sim::detail::NamedObjectFile(kMutexFolder, *inNamespace);
  }
  Fail(kErrorPathNotFound);
  return std::nullopt;
}

Handle HoldMutex(const std::filesystem::path& file) {
  const int fd = sim::detail::HoldNamedObject(file);
  if (fd < 0) return nullptr;
  KernelObject object;
  object.kind = KernelObject::Kind::kMutex;
  object.pipe = std::make_shared<sim::detail::PipeEnd>(fd);
  return sim::detail::AddHandle(std::move(object));
}

}  // namespace

Handle CreateMutexW(const wchar_t* name) {
  return CreateMutexW(nullptr, name);
}

Handle CreateMutexW(const SecurityAttributes* attributes, const wchar_t* name) {
  static_cast<void>(attributes);
  if (name == nullptr || *name == L'\0') {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  const std::optional<std::filesystem::path> file = MutexFile(name);
  if (!file) return nullptr;
  const bool existed = sim::detail::NamedObjectInBeing(*file);
  const Handle handle = HoldMutex(*file);
  if (handle != nullptr) sim::detail::SetLastError(existed ? kErrorAlreadyExists : 0);
  return handle;
}

Handle OpenMutexW(std::uint32_t desiredAccess, const wchar_t* name) {
  static_cast<void>(desiredAccess);
  if (name == nullptr) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  const std::optional<std::filesystem::path> file = MutexFile(name);
  if (!file) return nullptr;
  if (!sim::detail::NamedObjectInBeing(*file)) {
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  return HoldMutex(*file);
}

}  // namespace platform
