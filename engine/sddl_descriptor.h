// A security descriptor made from SDDL text, freed with its owner.
#pragma once

#include "platform/security.h"

namespace norvane {

class SddlDescriptor {
 public:
  // Get() is null when the text cannot be converted.
  explicit SddlDescriptor(const wchar_t* sddl);
  ~SddlDescriptor();
  SddlDescriptor(const SddlDescriptor&) = delete;
  SddlDescriptor& operator=(const SddlDescriptor&) = delete;

  platform::SecurityDescriptorPointer Get() const { return memory_; }
  // The owner and DACL inside it, which live as long as it does.
  platform::SidPointer Owner() const;
  platform::AclPointer Dacl() const;

 private:
  platform::SecurityDescriptorPointer memory_ = nullptr;
};

}  // namespace norvane
