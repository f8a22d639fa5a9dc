// Pipes to a command through the C runtime.
#pragma once

#include <cstdio>

namespace platform {

// _popen: starts "cmd.exe /c command" (the interpreter %COMSPEC% names; on
// the simulated host the machine's system32\cmd.exe) with its standard
// output on the returned stream (mode "r") or its standard input on it
// ("w"); its other standard handles are the caller's. A 't' after the
// direction, the default, picks text mode: CR LF reads as LF, CTRL+Z ends
// the input and LF is written as CR LF. A 'b' picks binary mode. Null on
// failure, with errno set.
std::FILE* _popen(const char* command, const char* mode);

// _pclose: closes the stream, waits for the interpreter to end and returns
// its exit code; -1 with errno EINVAL for a stream _popen did not open.
int _pclose(std::FILE* stream);

}  // namespace platform
