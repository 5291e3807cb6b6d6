#!/usr/bin/env python3
"""check_info_plist.py <X.app>: the bundle's Info.plist parses as a property
list and names what Finder, the Dock and Gatekeeper read: the player-facing
name, the executable and icon that are really in the bundle, the oldest
macOS, high-resolution drawing. On macOS plutil checks the file as well."""
import os
import plistlib
import shutil
import subprocess
import sys

bundle = sys.argv[1]
contents = os.path.join(bundle, "Contents")
path = os.path.join(contents, "Info.plist")
failures = []


def expect(cond, text):
    if not cond:
        failures.append(text)


with open(path, "rb") as f:
    info = plistlib.load(f)  # raises on anything that is not a property list

expect(info.get("CFBundleName") == "Duskmoor Updater", f"CFBundleName is {info.get('CFBundleName')!r}")
expect(info.get("CFBundleDisplayName") == "Duskmoor Updater",
       f"CFBundleDisplayName is {info.get('CFBundleDisplayName')!r}")
expect(info.get("CFBundlePackageType") == "APPL", "CFBundlePackageType is not APPL")
expect(info.get("LSMinimumSystemVersion") == "11.0",
       f"LSMinimumSystemVersion is {info.get('LSMinimumSystemVersion')!r}")
expect(info.get("NSHighResolutionCapable") is True, "NSHighResolutionCapable is not true")
expect(info.get("CFBundleInfoDictionaryVersion") == "6.0", "CFBundleInfoDictionaryVersion is not 6.0")
ident = info.get("CFBundleIdentifier", "")
expect(bool(ident) and all(c.isalnum() or c in ".-" for c in ident), f"CFBundleIdentifier {ident!r}")
for key in ("CFBundleShortVersionString", "CFBundleVersion"):
    parts = str(info.get(key, "")).split(".")
    expect(len(parts) == 3 and all(p.isdigit() for p in parts), f"{key} is {info.get(key)!r}")

exe = os.path.join(contents, "MacOS", info.get("CFBundleExecutable", ""))
expect(os.path.isfile(exe) and os.access(exe, os.X_OK), f"CFBundleExecutable {exe} is not an executable file")
icon = os.path.join(contents, "Resources", info.get("CFBundleIconFile", ""))
expect(os.path.isfile(icon), f"CFBundleIconFile {icon} is missing")

if shutil.which("plutil"):
    lint = subprocess.run(["plutil", "-lint", path], capture_output=True, text=True)
    expect(lint.returncode == 0, "plutil -lint: " + lint.stdout + lint.stderr)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
