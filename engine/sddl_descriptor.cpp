/*
 * Converts SDDL text into a security descriptor freed with LocalFree, and reads its owner SID and
 * DACL pointers.
 */
#include "engine/sddl_descriptor.h"

namespace norvane {

SddlDescriptor::SddlDescriptor(const wchar_t* sddl) {
  if (!platform::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl, platform::kSddlRevision1, &memory_)) {
    memory_ = nullptr;
  }
}

SddlDescriptor::~SddlDescriptor() {
  platform::LocalFree(memory_);
}

platform::SidPointer SddlDescriptor::Owner() const {
  platform::SidPointer owner = nullptr;
  platform::GetSecurityDescriptorOwner(memory_, &owner);
  return owner;
}

platform::AclPointer SddlDescriptor::Dacl() const {
  bool present = false;
  platform::AclPointer dacl = nullptr;
  // present is discarded: a descriptor without a DACL and a failed read both give null.
  platform::GetSecurityDescriptorDacl(memory_, &present, &dacl);
  return dacl;
}

}  // namespace norvane
