#!/usr/bin/env python3
"""Fails when the engine's code reaches the operating system around platform/.

engine/, facade/, service/ and plugin/ are one code on Windows and on the
simulated host: they include no OS header and call the OS only through the
boundary, always naming it platform::CreateProcessA, platform::GetLastError,
... A direct call would compile on Windows alone and leave the Linux tests
running other code than the product. Nor do they use what the boundary
offers tools and tests only (platform::HostPath).

Usage: engine_purity.py SOURCE_DIR
"""

import pathlib
import re
import sys

CHECKED_FOLDERS = ("engine", "facade", "service", "plugin")
SOURCE_SUFFIXES = {".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inl"}

# Headers of the Windows SDK and of the Windows-only part of the C runtime,
# by their path as included.
WINDOWS_HEADERS = set("""
    windows.h winsock.h winsock2.h ws2tcpip.h ws2def.h ws2ipdef.h mswsock.h mstcpip.h
    iphlpapi.h iptypes.h ipexport.h ipifcons.h ipmib.h netioapi.h ifdef.h winternl.h ntstatus.h
    winerror.h winbase.h windef.h winnt.h winuser.h wingdi.h winreg.h winsvc.h wincrypt.h
    bcrypt.h ncrypt.h shellapi.h shlobj.h shlwapi.h objbase.h ole2.h oleauto.h combaseapi.h
    netlistmgr.h setupapi.h cfgmgr32.h devguid.h newdev.h tlhelp32.h psapi.h userenv.h sddl.h
    aclapi.h accctrl.h wtsapi32.h winhttp.h wininet.h dbghelp.h strsafe.h tchar.h lmcons.h
    io.h direct.h conio.h share.h crtdbg.h process.h wintun.h
""".split())
WINDOWS_HEADER_PATTERNS = [r"\w+api\.h", r"(wrl|winrt)/.*"]

POSIX_HEADERS = set("""
    unistd.h fcntl.h pthread.h dlfcn.h poll.h signal.h spawn.h termios.h pwd.h grp.h dirent.h
    sched.h semaphore.h syslog.h netdb.h ifaddrs.h wait.h utime.h libgen.h glob.h fnmatch.h
    mqueue.h aio.h ucontext.h execinfo.h err.h paths.h
""".split())
POSIX_HEADER_PATTERNS = [r"(sys|arpa|netinet|net|linux|asm|bits)/.*"]

# Windows calls the boundary does not wrap (yet): called from the engine they
# bypass it. The boundary's own functions are added from its headers.
WIN32_CALLS = set("""
    CreateFileA ReadFileEx WriteFileEx DeviceIoControl CreateThread
    ExitThread TerminateThread WaitForMultipleObjects WaitForSingleObjectEx CreateEventW SetEvent
    ResetEvent CreateMutexW ReleaseMutex GetTickCount QueryPerformanceCounter
    GetSystemTimeAsFileTime GetLocalTime GetSystemTime LoadLibraryA LoadLibraryW LoadLibraryExW
    GetProcAddress FreeLibrary GetModuleHandleA GetModuleHandleW GetModuleHandleExW
    GetEnvironmentVariableA GetEnvironmentVariableW SetEnvironmentVariableW
    ExpandEnvironmentStringsW GetCurrentProcess GetCurrentProcessId GetCurrentThreadId OpenProcess
    OpenProcessToken GetTokenInformation ShellExecuteA ShellExecuteW ShellExecuteExW MessageBoxA
    MessageBoxW OutputDebugStringA OutputDebugStringW RegOpenKeyExA RegOpenKeyExW RegCreateKeyExW
    RegSetValueExW RegQueryValueExW RegDeleteValueW RegDeleteTreeW RegCloseKey CoInitializeEx
    CoCreateInstance CoUninitialize WSAStartup WSACleanup WSAGetLastError closesocket ioctlsocket
    GetAdaptersAddresses GetIpForwardTable2 CreateIpForwardEntry2 DeleteIpForwardEntry2
    FreeMibTable SetupDiGetClassDevsW SHGetKnownFolderPath GetTempPathW DeleteFileA MoveFileA
    CopyFileW CreateDirectoryA RemoveDirectoryW FindFirstFileW FindNextFileW FindClose
    GetFileAttributesW SetFileAttributesW MultiByteToWideChar WideCharToMultiByte CreateNamedPipeW
    ConnectNamedPipe DuplicateHandle OpenSCManagerW CreateServiceW StartServiceCtrlDispatcherW
    RegisterServiceCtrlHandlerExW SetServiceStatus
""".split())

# POSIX and C runtime calls whose names say what they are wherever they stand.
POSIX_CALLS = set("""
    fork vfork execv execve execvp execvpe execl execlp waitpid wait4 pipe2 dup2 dup3 fcntl ioctl
    mmap munmap dlopen dlsym dlclose pthread_create pthread_join pthread_kill pthread_sigmask
    sigaction sigprocmask getpid getppid setsid usleep nanosleep clock_gettime getaddrinfo
    freeaddrinfo inet_pton inet_ntop popen pclose _popen _pclose
""".split())
# Names too common to flag unless called at global scope, as ::write(...).
POSIX_GLOBAL_CALLS = POSIX_CALLS | set("""
    open openat close read write lseek pipe dup kill sleep socket connect bind listen accept send
    recv sendto recvfrom select poll stat lstat fstat unlink rename mkdir rmdir chdir getcwd system
""".split())

# Boundary functions for tools and tests only: platform::HostPath hands out
# the host's own path of a file, which product code would then open around
# the boundary (its sharing, its identity checks, its fault rules).
TOOLS_ONLY = {"HostPath"}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)
# A call qualified with the global scope: ::Name( not preceded by a name.
GLOBAL_CALL = re.compile(r"(?<![\w>)\]])::\s*([A-Za-z_]\w*)\s*\(")
# A name called without any qualification, and not as a member.
PLAIN_CALL = re.compile(r"(?<![\w:.>~])([A-Za-z_]\w*)\s*\(")
# A function the boundary declares, at namespace scope in its headers.
BOUNDARY_DECLARATION = re.compile(
    r"^(?:\[\[noreturn\]\]\s+|inline\s+)*(?!return\b)[\w:<>*&]+[\w:<>*&\s]*?[\s*&]([A-Z]\w*)\(",
    re.MULTILINE)


def without_comments_and_literals(text):
    """The code with comments, string and character literals blanked, so that a
    log line or a comment naming a Windows call is not taken for the call.
    Line breaks stay, so that line numbers still hold."""
    out = []
    i = 0
    length = len(text)
    while i < length:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = length if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = length if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = length if end < 0 else end + len(delimiter) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < length and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_header(include, names, patterns):
    return include in names or any(re.fullmatch(p, include) for p in patterns)


def boundary_functions(source_dir):
    names = set()
    for header in sorted((source_dir / "platform/include/platform").glob("*.h")):
        code = without_comments_and_literals(header.read_text(encoding="utf-8"))
        names.update(BOUNDARY_DECLARATION.findall(code))
    return names


def line_of(code, offset):
    return code.count("\n", 0, offset) + 1


def violations(path, plain_forbidden):
    text = path.read_text(encoding="utf-8", errors="replace")
    code = without_comments_and_literals(text)
    for match in INCLUDE.finditer(text):
        include = match.group(1).strip().lower()
        if is_header(include, WINDOWS_HEADERS, WINDOWS_HEADER_PATTERNS):
            kind = "a Windows SDK header"
        elif is_header(include, POSIX_HEADERS, POSIX_HEADER_PATTERNS):
            kind = "a POSIX header"
        else:
            continue
        yield (line_of(text, match.start()),
               f"includes <{match.group(1)}>, {kind}; reach the OS through platform/")
    for match in GLOBAL_CALL.finditer(code):
        yield (line_of(code, match.start()),
               f"calls ::{match.group(1)} directly; call the platform:: function instead")
    for match in re.finditer(r"\b(" + "|".join(TOOLS_ONLY) + r")\s*\(", code):
        yield (line_of(code, match.start()),
               f"uses {match.group(1)}, which is for tools and tests; reach files through "
               f"the boundary's file calls")
    for match in PLAIN_CALL.finditer(code):
        if match.group(1) in plain_forbidden:
            yield (line_of(code, match.start()),
                   f"calls {match.group(1)} without platform::; the engine calls the OS only "
                   f"through the boundary")


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source_dir = pathlib.Path(argv[1]).resolve()
    plain_forbidden = boundary_functions(source_dir) | WIN32_CALLS | POSIX_CALLS
    found = []
    for folder in CHECKED_FOLDERS:
        for path in sorted((source_dir / folder).rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                relative = path.relative_to(source_dir)
                found += [f"{relative}:{line}: {message}"
                          for line, message in violations(path, plain_forbidden)]
    for line in found:
        print(line)
    checked = ", ".join(f"{folder}/" for folder in CHECKED_FOLDERS)
    print(f"{len(found)} direct OS uses in {checked}" if found else f"{checked} reach the OS "
          "only through platform/")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
