// Wintun, the layer-3 TUN driver loaded from wintun.dll at run time: the
// entry points the system uses, with the signatures Wintun publishes. On
// failure a function returns null and sets the last error.
#pragma once

#include <cstdint>

#include "platform/guid.h"

#ifdef _WIN32
#define NORVANE_WINTUN_CALL __stdcall
#else
#define NORVANE_WINTUN_CALL
#endif

namespace platform {

struct WintunAdapter;
struct WintunSession;
// WINTUN_ADAPTER_HANDLE and WINTUN_SESSION_HANDLE.
using WintunAdapterHandle = WintunAdapter*;
using WintunSessionHandle = WintunSession*;

// Creates an adapter with the name, the tunnel type (its description) and,
// when requestedGuid is not null, that GUID as its network configuration
// id. Closing the handle removes the adapter again.
using WintunCreateAdapterFunc = WintunAdapterHandle NORVANE_WINTUN_CALL(const wchar_t* name,
                                                                        const wchar_t* tunnelType,
                                                                        const Guid* requestedGuid);
// Opens an existing Wintun adapter by its name.
using WintunOpenAdapterFunc = WintunAdapterHandle NORVANE_WINTUN_CALL(const wchar_t* name);
// Releases the handle; a null handle is allowed.
using WintunCloseAdapterFunc = void NORVANE_WINTUN_CALL(WintunAdapterHandle adapter);
// Starts the adapter's packet session: the adapter's media connects. The
// capacity of its rings is a power of two from 128 KiB to 64 MiB.
using WintunStartSessionFunc = WintunSessionHandle NORVANE_WINTUN_CALL(WintunAdapterHandle adapter,
                                                                       std::uint32_t capacity);
using WintunEndSessionFunc = void NORVANE_WINTUN_CALL(WintunSessionHandle session);

inline constexpr std::uint32_t kWintunMinRingCapacity = 0x20000;
inline constexpr std::uint32_t kWintunMaxRingCapacity = 0x4000000;

inline constexpr char kWintunCreateAdapterName[] = "WintunCreateAdapter";
inline constexpr char kWintunOpenAdapterName[] = "WintunOpenAdapter";
inline constexpr char kWintunCloseAdapterName[] = "WintunCloseAdapter";
inline constexpr char kWintunStartSessionName[] = "WintunStartSession";
inline constexpr char kWintunEndSessionName[] = "WintunEndSession";

}  // namespace platform
