// Thread bodies that copy a child's output while it runs. Each owns the read
// end it is given and closes it when the pipe breaks.
#pragma once

#include "platform/handle.h"

// Chunks go to standard error as "[Xray <stream>] <chunk>", untouched.
void PumpXrayOutput(platform::Handle readEnd, const char* streamName);

// Chunks lose their trailing line ends and go to standard error and to the
// tunnel log, one line per chunk.
void PumpTun2SocksOutput(platform::Handle readEnd, const char* streamName);
