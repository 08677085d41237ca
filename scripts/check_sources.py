#!/usr/bin/python3
"""Compiles every source of a unity build on its own (syntax only), as a build
without unity batches compiles it, so that no source leans on an include of a
neighbour in its batch. The first source of a batch is skipped: the batch
already compiled it on its own.

Usage: scripts/check_sources.py BUILD_DIR [JOBS]
BUILD_DIR must be configured with CMAKE_EXPORT_COMPILE_COMMANDS=ON and built
(the precompiled headers and generated includes are used as they are)."""
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def members(unity_file):
    with open(unity_file, encoding="utf-8") as f:
        return [m.group(1) for m in re.finditer(r'^#include "([^"]+)"', f.read(), re.M)]


def alone_command(entry, source):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = []
    skip = 0
    for a in args:
        if skip:
            skip -= 1
            continue
        if a in ("-MT", "-MF"):
            skip = 1
            continue
        if a in ("-MD", "-MMD"):
            continue
        if a == "-o":
            out += ["-o", os.devnull]
            skip = 1
            continue
        if a == entry["file"]:
            out.append(source)
            continue
        out.append(a)
    return out + ["-fsyntax-only"]


def main():
    build = os.path.abspath(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else len(os.sched_getaffinity(0))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    work = []
    for e in entries:
        if "/Unity/unity_" not in e["file"]:
            continue
        for src in members(e["file"])[1:]:
            work.append((src, e["directory"], alone_command(e, src)))

    def run(item):
        src, cwd, cmd = item
        r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
        return src, r.returncode, r.stderr

    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for src, rc, err in pool.map(run, work):
            if rc != 0:
                failed.append(src)
                sys.stderr.write(err)
    if failed:
        sys.stderr.write("\nThese sources do not compile on their own (an include they use is missing):\n")
        for src in failed:
            sys.stderr.write("  " + os.path.relpath(src, os.path.dirname(build)) + "\n")
        return 1
    print(f"{len(work)} sources compile on their own")
    return 0


if __name__ == "__main__":
    sys.exit(main())
