// Kernel object handles as the Windows API hands them out, and the owners
// that close the handles of every family of the boundary.
#pragma once

#include <cstdint>
#include <utility>

namespace platform {

// HANDLE: processes, threads, pipe ends, tokens, jobs, Tool Help snapshots.
// It points to a type of its own, so that no other family's handle (a
// registry key, a WinHTTP handle, a module, ...) converts to it.
struct KernelObjectHandle;
using Handle = KernelObjectHandle*;

// The standard access rights of every securable object.
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kReadControl = 0x00020000;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;

inline const Handle kInvalidHandleValue = reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1));

// A field "holds a handle" when it is neither null nor INVALID_HANDLE_VALUE.
inline bool HoldsHandle(Handle handle) {
  return handle != nullptr && handle != kInvalidHandleValue;
}

bool CloseHandle(Handle handle);

// The owner of one handle of a family: it closes the handle when it goes or
// takes another, so that no path past the call that made it can leak it.
// Family names the handle type (Value), the value that holds nothing
// (Empty), whether a value holds a handle (Holds) and how one is closed
// (Close).
template <class Family>
class Owned {
 public:
  using Value = typename Family::Value;

  Owned() = default;
  explicit Owned(Value value) : value_(value) {}
  ~Owned() { Reset(); }
  Owned(Owned&& other) noexcept : value_(other.Release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  Value Get() const { return value_; }
  bool Holds() const { return Family::Holds(value_); }
  // Hands the handle over: the owner holds nothing afterwards.
  Value Release() { return std::exchange(value_, Family::Empty()); }
  // Closes the handle held, if any, and takes the value.
  void Reset(Value value = Family::Empty()) {
    const Value previous = std::exchange(value_, value);
    if (Family::Holds(previous)) Family::Close(previous);
  }
  // Closes the handle held and gives the place for a call that hands a new
  // one out through a pointer; the boundary's calls leave it empty when they
  // fail.
  Value* Put() {
    Reset();
    return &value_;
  }

 private:
  Value value_ = Family::Empty();
};

// A family whose handles are pointers that hold nothing only when null,
// closed by CloseFunction (its result ignored).
template <class Pointer, auto CloseFunction>
struct NullableHandleFamily {
  using Value = Pointer;
  static Value Empty() { return nullptr; }
  static bool Holds(Value handle) { return handle != nullptr; }
  static void Close(Value handle) { CloseFunction(handle); }
};

struct KernelHandleFamily {
  using Value = Handle;
  static Value Empty() { return nullptr; }
  static bool Holds(Value handle) { return HoldsHandle(handle); }
  static void Close(Value handle) { CloseHandle(handle); }
};
using UniqueHandle = Owned<KernelHandleFamily>;

// GetHandleInformation and its flag: whether a child started with handle
// inheritance gets the handle.
inline constexpr std::uint32_t kHandleFlagInherit = 0x00000001;
bool GetHandleInformation(Handle handle, std::uint32_t* flags);

// WaitForSingleObject results.
inline constexpr std::uint32_t kWaitObject0 = 0x00000000;
inline constexpr std::uint32_t kWaitTimeout = 0x00000102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds);

// Thread-local error code of the last failed call, with Windows' values.
std::uint32_t GetLastError();

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorNoMoreFiles = 18;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorModNotFound = 126;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorBadExeFormat = 193;
// "The pipe is being closed"; IP Helper's "no data" as well.
inline constexpr std::uint32_t kErrorNoData = 232;
// The end of an enumeration (registry keys, device information sets).
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorDirectory = 267;
inline constexpr std::uint32_t kErrorNotFound = 1168;

}  // namespace platform
