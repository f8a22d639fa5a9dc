// How the engine recognises the tunnel adapter among the machine's adapters.
#pragma once

#include <string>

// True for the tunnel adapter's friendly names: exactly "Norvane", or
// "Norvane", one space and one or more ASCII digits ("Norvane 2"). Letter case
// counts. A null name is no tunnel name.
bool IsNorvaneAdapterName(const wchar_t* name);

// The friendly name (UTF-8) under which the tunnel adapter is listed now:
// "Norvane" when an adapter carries it, else the lowest-numbered "Norvane N"
// (the first in list order among equal numbers), else empty. An adapter list
// that cannot be read reads as no tunnel adapter.
std::string FindNorvaneAdapterName();

// UTF-8 form of a NUL-terminated wide text; empty for null or empty input.
std::string WideToUtf8(const wchar_t* text);
