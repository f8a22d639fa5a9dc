// The sim's security descriptors as the boundary hands them out: memory that
// LocalFree takes back, with the owner SID and the DACL inside it. Not part
// of any interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/security.h"
#include "platform/sim/security.h"

namespace platform::sim::detail {

// A copy of the descriptor in memory of its own.
SecurityDescriptorPointer NewDescriptorMemory(const SecurityDescriptor& descriptor);
// The descriptor behind a pointer the sim handed out; nothing for any other.
std::optional<SecurityDescriptor> DescriptorFromMemory(SecurityDescriptorPointer memory);
// The SID behind a pointer into a descriptor the sim handed out.
std::optional<std::string> SidFromMemory(SidPointer sid);
// The DACL behind a pointer into a descriptor the sim handed out: its
// entries and whether its descriptor protects it.
std::optional<SecurityDescriptor> DaclFromMemory(AclPointer dacl);

// Whether this process has enabled the privilege ("SeTakeOwnershipPrivilege").
bool PrivilegeEnabled(std::wstring_view name);

}  // namespace platform::sim::detail
