#!/usr/bin/env python3
"""Fails when an object of the floating-point emulator calls a compiler floating-point helper.

Arguments: object files (those outside arch/mips/math-emu are ignored). At least one
emulator object must be given.
"""
import re
import subprocess
import sys

HELPER = re.compile(r"^__(?:[a-z]+)(?:sf|df|xf|tf|hf)\d?$|^__(?:fix|float|extend|trunc)")


def main(args):
    objs = [a for a in args if "/math-emu/" in a]
    if not objs:
        print("no floating-point emulator objects given")
        return 1
    bad = []
    for obj in objs:
        out = subprocess.run(["nm", "-u", obj], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            name = line.split()[-1]
            if HELPER.match(name):
                bad.append(f"{obj}: {name}")
    for b in bad:
        print(b)
    print(f"{len(objs)} objects checked, {len(bad)} floating-point helper calls")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
