#!/usr/bin/env python3
"""Kernel code takes no constant or layout from the host's headers.

Every #include <...> in kernel code (everything outside sim/, tools/, tests/, bench/)
must name a project header, a freestanding C++ header from the allowlist below or a
header of one of the dependency libraries (zlib, LZO, LZ4, liblzma).
<atomic> is left out: it pulls in the host C library's headers (errno, pthread, time).
Kernel code uses <krevo/atomic.h> instead."""
import os, re, sys

ALLOWED = {
    "cstdint", "cstddef", "cstdarg", "climits", "type_traits", "new", "utility",
    "limits", "bit", "initializer_list", "concepts", "compare", "version",
    "zlib.h", "lzma.h", "lz4.h",
}
ALLOWED_PREFIXES = ("lzo/",)
# Project headers the build writes (build/generated/), from the rules.cmake files.
GENERATED = {"asm/genex-vectors.h"}
HOSTED = ("sim", "tools", "tests", "bench", "build", ".git", "docs", ".ci", "cmake")
INC = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

def main(root):
    incdirs = [os.path.join(root, "include"), os.path.join(root, "arch/mips/include")]
    bad = []
    for top in sorted(os.listdir(root)):
        if top in HOSTED or top.startswith("build") or not os.path.isdir(os.path.join(root, top)):
            continue
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if not f.endswith((".h", ".hh", ".cc", ".cpp", ".c", ".S")):
                    continue
                path = os.path.join(dirpath, f)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    for n, line in enumerate(fh, 1):
                        m = INC.match(line)
                        if not m:
                            continue
                        kind, name = m.groups()
                        if kind == '"':
                            here = os.path.join(dirpath, name)
                            if name in GENERATED or os.path.exists(here) or any(os.path.exists(os.path.join(d, name)) for d in incdirs):
                                continue
                            bad.append(f"{os.path.relpath(path, root)}:{n}: \"{name}\" is not a project header")
                            continue
                        if name in ALLOWED or name.startswith(ALLOWED_PREFIXES):
                            continue
                        if any(os.path.exists(os.path.join(d, name)) for d in incdirs):
                            continue
                        bad.append(f"{os.path.relpath(path, root)}:{n}: <{name}> is not allowed in kernel code")
    for b in bad:
        print(b)
    print(f"include rule: {len(bad)} violation(s)")
    return 1 if bad else 0

if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")))
