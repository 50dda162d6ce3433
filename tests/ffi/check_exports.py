#!/usr/bin/env python3
"""The shared library exports exactly what the interface description declares.

Usage: check_exports.py LIBRARY EXPORT_LIST
Compares the defined dynamic symbols of LIBRARY (nm -D --defined-only) with
the generated export list and prints both differences.
"""
import subprocess
import sys


def main(lib, listing):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
    exported = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            exported.add(parts[2].split("@")[0])
    with open(listing, encoding="utf-8") as f:
        declared = {l.strip() for l in f if l.strip()}
    extra = sorted(exported - declared)
    missing = sorted(declared - exported)
    for name in extra:
        print(f"exported but not declared: {name}")
    for name in missing:
        print(f"declared but not exported: {name}")
    ok = not extra and not missing
    print(f"{len(declared)} declared, {len(exported)} exported: {'match' if ok else 'MISMATCH'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
