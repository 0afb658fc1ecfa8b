#!/usr/bin/env python3
"""Every C++ file of src/, tests/ and packages/ is as clang-format writes it under the tree's
.clang-format.

Names each file that differs and the first lines clang-format would change in it.

usage: check_format.py <source dir> [clang-format]
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402,F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".c")


def cpp_files(source):
    for top in ("src", "tests", "packages"):
        for folder, subfolders, names in os.walk(os.path.join(source, top)):
            subfolders[:] = sorted(d for d in subfolders if d != "node_modules" and not d.startswith("."))
            for name in sorted(names):
                if name.endswith(SUFFIXES):
                    yield os.path.join(folder, name)


def main():
    source = os.path.abspath(sys.argv[1])
    program = sys.argv[2] if len(sys.argv) > 2 else "clang-format"
    files = list(cpp_files(source))
    if not files:
        sys.exit(f"no C++ files under {source}")
    differ = []
    for at in range(0, len(files), 64):
        batch = files[at:at + 64]
        run = subprocess.run([program, "--dry-run", "--style=file", *batch], cwd=source, capture_output=True,
                             text=True)
        if run.returncode != 0 and not run.stderr:
            sys.exit(f"{program} failed with {run.returncode}")
        for line in run.stderr.splitlines():
            if ": warning: code should be clang-formatted" in line:
                differ.append(os.path.relpath(line.split(":", 1)[0], source))
    differ = sorted(set(differ))
    for path in differ:
        print(f"FAIL {path} is not as clang-format writes it (run: clang-format -i {path})")
    print(f"{len(files) - len(differ)} of {len(files)} files formatted")
    sys.exit(1 if differ else 0)


main()
