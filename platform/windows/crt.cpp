/*
 * Forwards the platform's process-pipe stream calls unchanged to the C runtime's _popen and
 * _pclose.
 */
#include "platform/crt.h"

#include <stdio.h>

namespace platform {

std::FILE* _popen(const char* command, const char* mode) {
  return ::_popen(command, mode);
}

int _pclose(std::FILE* stream) {
  return ::_pclose(stream);
}

}  // namespace platform
