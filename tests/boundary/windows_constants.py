#!/usr/bin/env python3
"""Fails when a constant of the OS boundary is not tied to the Windows SDK.

The boundary's headers (platform/include/platform/) restate Windows' numbers
(error codes, flags, access rights, ...) so that the engine and the simulated
host need no Windows header. The Windows build proves each one with a
static_assert against the SDK's own definition in platform/windows/; this
check finds the constants that have none, which the cross build would never
notice.

Usage: windows_constants.py SOURCE_DIR
"""

import pathlib
import re
import sys

# Constants without a value the SDK defines as a constant expression.
NO_SDK_CONSTANT = {
    "kWintunMinRingCapacity": "Wintun's own header, which the build does not have",
    "kWintunMaxRingCapacity": "Wintun's own header, which the build does not have",
    "kHkeyLocalMachineValue": "HKEY_LOCAL_MACHINE is a pointer cast, not a constant expression",
    "kGuidDevclassNet": "GUID_DEVCLASS_NET is an object in a library, not a constant expression",
    "kDnsInterfaceSettingsVersion1": "MinGW-w64's netioapi.h has no DNS_INTERFACE_SETTINGS",
    **{name: "MinGW-w64's WFP headers leave the FWPM_* flags out" for name in (
        "kFwpmSessionFlagDynamic", "kFwpmTxnReadOnly", "kFwpmProviderFlagPersistent",
        "kFwpmSublayerFlagPersistent", "kFwpmFilterFlagPersistent", "kFwpmFilterFlagBoottime",
        "kFwpmFilterFlagClearActionRight", "kFwpmFilterFlagDisabled")},
}

CONSTANT = re.compile(r"^inline\s+constexpr\s+[\w:]+\s+(k\w+)\s*=", re.MULTILINE)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    source_dir = pathlib.Path(argv[1]).resolve()
    asserts = "\n".join(path.read_text(encoding="utf-8")
                        for path in sorted((source_dir / "platform/windows").rglob("*.cpp")))
    missing = []
    for header in sorted((source_dir / "platform/include/platform").rglob("*.h")):
        for name in CONSTANT.findall(header.read_text(encoding="utf-8")):
            tied = re.search(r"static_assert\s*\(\s*(platform::)?" + name + r"\b", asserts)
            if not tied and name not in NO_SDK_CONSTANT:
                missing.append(f"{header.relative_to(source_dir)}: {name}")
    for line in missing:
        print(f"{line} has no static_assert against the SDK in platform/windows/")
    print(f"{len(missing)} boundary constants not checked against the SDK" if missing else
          "every boundary constant is checked against the SDK")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
