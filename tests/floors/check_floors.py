#!/usr/bin/env python3
"""Refuses every include of src/ that points up the floors of the code base.

A folder of src/ may include its own floor and the floors below it, never one above:

    core < platform < app_base < device_key, local_vault < credentials < agent_channel, ssh
         < ssh_run < browser < bridge, terminal, terminal_safety < app

Folders on one floor may include each other. The files directly in src/ (the two programs' main
files) stand above every floor. A folder that has no floor here is refused too, so that a new one
is placed before it is used.

Usage: check_floors.py <src folder>. Prints one line per upward include, naming the file, the line,
the including folder and the included one, and exits 1 when there is any.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402,F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

FLOORS = [
    ["core"],
    ["platform"],
    ["app_base"],
    ["device_key", "local_vault"],
    ["credentials"],
    ["agent_channel", "ssh"],
    ["ssh_run"],
    ["browser"],
    ["bridge", "terminal", "terminal_safety"],
    ["app"],
]
FLOOR_OF = {folder: level for level, folders in enumerate(FLOORS) for folder in folders}

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]+)"')


def upward_includes(src):
    """The refusals for the tree at `src`, as printable lines, in file and line order."""
    refusals = []
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            parts = rel.split(os.sep)
            if len(parts) == 1:
                continue  # a program's main file: above every floor
            folder = parts[0]
            if folder not in FLOOR_OF:
                refusals.append(f"{path}:1: the folder {folder} has no floor")
                continue
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match or "/" not in match.group(1):
                        continue
                    target = match.group(1)
                    included = target.split("/")[0]
                    if included == folder or included not in FLOOR_OF:
                        continue  # its own floor, or a generated or system header
                    if FLOOR_OF[included] <= FLOOR_OF[folder]:
                        continue
                    refusals.append(f"{path}:{number}: {folder} includes {target} of {included}, "
                                    f"a floor above {folder}")
    return refusals


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: check_floors.py <src folder>", file=sys.stderr)
        return 2
    refusals = upward_includes(argv[1])
    for line in refusals:
        print(line)
    return 1 if refusals else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
