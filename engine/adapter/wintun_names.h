// How the engine recognises the tunnel adapter among the machine's adapters.
#pragma once

#include <string>

#include "platform/iphlpapi.h"

namespace norvane {

// True for the tunnel adapter's friendly names: exactly "Norvane", or
// "Norvane", one space and one or more ASCII digits ("Norvane 2"). Letter case
// counts. A null name is no tunnel name.
bool IsNorvaneAdapterName(const wchar_t* name);

// The friendly name (UTF-8) under which the tunnel adapter is listed now:
// "Norvane" when an adapter carries it, else the lowest-numbered "Norvane N"
// (the first in list order among equal numbers), else empty. An adapter list
// that cannot be read reads as no tunnel adapter.
std::string FindNorvaneAdapterName();

// The tunnel adapter of an adapter list: the one named "Norvane" (the last,
// should there be more), else the lowest-numbered "Norvane N", the first in
// list order among equal numbers; null when none is.
const platform::IpAdapterAddresses* PickTunnelAdapter(const platform::IpAdapterAddresses* first);

}  // namespace norvane
