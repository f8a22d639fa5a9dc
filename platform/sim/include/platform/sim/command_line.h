// Command lines as the Microsoft C runtime reads them: how a Windows program
// gets its argv from the single command line it was started with.
#pragma once

#include <string>
#include <vector>

namespace platform::sim {

// argv of a program started with this command line. The program name ends at
// its closing quote or the first blank; the arguments follow the runtime's
// rules for blanks, quotes, doubled quotes and backslashes before quotes.
// Never empty: argv[0] is there even for an empty line.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The argument quoted so that SplitCommandLine gives it back unchanged.
std::string QuoteArgument(const std::string& argument);

}  // namespace platform::sim
