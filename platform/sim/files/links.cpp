/*
 * Simulated links are host symbolic links whose text carries a "/./" mark. MakeLink refuses a
 * taken name and checks the folder's create access before writing the link. Junctions need no
 * privilege; symbolic links need admin rights. IsLink tells marked links apart, so propagation can
 * pass over them.
 */
#include "platform/sim/links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "object_security.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "sim_internal.h"

namespace platform::sim {

namespace {

// The mark in a link's text: a "." component, which the host passes over.
constexpr std::string_view kLinkMark = "/./";

bool MakeLink(const std::wstring& link, const std::wstring& target) {
  const std::filesystem::path host = HostPathOf(link);
  const std::filesystem::path pointed = HostPathOf(target);
  struct stat existing {};
  // lstat sees the name itself, so even a dangling link there counts as existing.
  if (::lstat(host.c_str(), &existing) == 0) return detail::Fail(kErrorAlreadyExists);
  // Asked as for a new folder whatever the target is; a refusal has already set the error.
  if (!detail::MayCreateIn(host.parent_path(), true)) return false;
  // A target of /a/b gives the text "/a/./b", which the host resolves to /a/b.
  const std::string text =
      pointed.parent_path().string() + std::string(kLinkMark) + pointed.filename().string();
  if (::symlink(text.c_str(), host.c_str()) != 0) return detail::FailFromErrno();
  return true;
}

}  // namespace

bool CreateJunction(const std::wstring& link, const std::wstring& targetFolder) {
  return MakeLink(link, targetFolder);
}

bool CreateSymbolicLink(const std::wstring& link, const std::wstring& target) {
  if (!HasAdminRights()) return detail::Fail(kErrorPrivilegeNotHeld);
  return MakeLink(link, target);
}

namespace detail {

bool IsLink(const std::filesystem::path& host) {
  struct stat status {};
  if (::lstat(host.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return false;
  char text[4096];
  const ssize_t size = ::readlink(host.c_str(), text, sizeof text);
  // readlink adds no terminator, so the text is bounded by size.
  return size > 0 && std::string_view(text, static_cast<std::size_t>(size)).find(kLinkMark) !=
                         std::string_view::npos;
}

}  // namespace detail

}  // namespace platform::sim
