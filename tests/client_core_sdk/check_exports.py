#!/usr/bin/python3
"""The shared library exports exactly the functions its public header declares.

Usage: check_exports.py <header> <library>. The declared names are read from the header's text
(every identifier that begins with QOR_SDK_ and is followed by '(' in a declaration); the exported
ones from `nm -D --defined-only`. Macros of the header (QOR_SDK_API, QOR_SDK_PRINTF) are not
functions and are left out.
"""
import re
import subprocess
import sys


def declared(header_path):
    text = open(header_path, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"^\s*#.*$", "", text, flags=re.M)
    return set(re.findall(r"\b(QOR_SDK_\w+)\s*\(", text)) - {"QOR_SDK_PRINTF"}


def exported(library_path):
    out = subprocess.run(["nm", "-D", "--defined-only", library_path], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names


def main():
    header, library = sys.argv[1], sys.argv[2]
    want = declared(header)
    have = exported(library)
    missing = sorted(want - have)
    extra = sorted(have - want)
    print(f"{len(want)} declared, {len(have)} exported")
    for name in missing:
        print(f"declared, not exported: {name}")
    for name in extra:
        print(f"exported, not declared: {name}")
    if len(want) != 56:
        print(f"the header declares {len(want)} functions, 56 expected")
        return 1
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main())
