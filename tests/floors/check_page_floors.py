#!/usr/bin/env python3
"""Refuses every import of the page's sources that points up its floors, and every circle.

The floors are written in the page's README (web/README.md), in the block under "## Floors": one
line per floor, lowest first, a name, a colon and the rooms on it. A room is a folder of web/src
("vault/") or a file directly in it ("dom.ts"); a file's tests ("dom.test.ts") live in its room. A
room may import its own floor and the floors below it, never one above; type imports and imports
of a whole module for its effect count like any other. The entry file (main.ts) stands above every
floor, with its tests. A room that has no floor is refused too, so that a new one is placed before
it is used.
Among the files, no import may lead back to where it started: each circle is named once.

Usage: check_page_floors.py <web folder>. Prints one line per refusal and exits 1 when there is any.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402,F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

ENTRY = "main.ts"
SOURCE_SUFFIXES = (".ts", ".tsx", ".mts")
# `import … from "x"` and `export … from "x"` (over several lines), `import "x"` and `import("x")`.
IMPORTS = [
    re.compile(r"(?:^|[;}\s])(?:import|export)\b[^;\"'`]*?\bfrom\s*([\"'])(\.[^\"']*)\1", re.M),
    re.compile(r"(?:^|[;}\s])import\s*([\"'])(\.[^\"']*)\1", re.M),
    re.compile(r"\bimport\s*\(\s*([\"'])(\.[^\"']*)\1\s*\)"),
]
# Strings first, so that a "//" or "/*" inside one starts no comment.
COMMENT = re.compile(r"(\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'|`(?:\\.|[^`\\])*`)|/\*.*?\*/|//[^\n]*", re.S)


def read_floors(readme):
    """The floors of the README's "## Floors" block, lowest first: a list of sets of rooms."""
    floors, inside, block = [], False, False
    with open(readme, encoding="utf-8") as text:
        for line in text:
            if line.startswith("## "):
                inside = line.strip().lower() == "## floors"
                continue
            if not inside:
                continue
            if line.startswith("```"):
                if block:
                    break
                block = True
                continue
            if block and ":" in line:
                floors.append(set(line.split(":", 1)[1].split()))
    return floors


def room_of(rel):
    """The room of a file of src/ (a path with / between its parts)."""
    parts = rel.split("/")
    if len(parts) > 1:
        return parts[0] + "/"
    name = parts[0]
    for suffix in (".test.ts", ".d.ts"):
        if name.endswith(suffix):
            return name[: -len(suffix)] + ".ts"
    return name


def blank_comments(text):
    """The text with its comments turned to spaces, keeping every line where it was."""
    return COMMENT.sub(lambda m: m.group(1) or re.sub(r"[^\n]", " ", m.group(0)), text)


def resolve(src, rel_dir, named):
    """The file of src/ an import names, as a path relative to src/, or None outside src/."""
    target = os.path.normpath(os.path.join(rel_dir, named)).replace(os.sep, "/")
    if target.startswith(".."):
        return None
    for candidate in (target, target + ".ts", target + ".tsx", target + ".d.ts", target + "/index.ts"):
        if os.path.isfile(os.path.join(src, candidate)):
            return candidate
    return target if target.endswith(SOURCE_SUFFIXES) or "." in os.path.basename(target) else target + ".ts"


def read_imports(src):
    """{file: [(line, named, target)]} for every source file of src/, paths relative to src/."""
    found = {}
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.relpath(os.path.join(root, name), src).replace(os.sep, "/")
            with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as text:
                code = blank_comments(text.read())
            hits = set()
            for pattern in IMPORTS:
                for match in pattern.finditer(code):
                    line = code.count("\n", 0, match.start(2)) + 1
                    hits.add((line, match.group(2)))
            found[rel] = [(line, named, resolve(src, os.path.dirname(rel), named)) for line, named in sorted(hits)]
    return found


def circles(imports):
    """Each circle among the files, once, as the list of its files from its first in name order."""
    graph = {f: sorted({t for _, _, t in edges if t in imports}) for f, edges in imports.items()}
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(start):
        # Tarjan's strongly connected components, without recursion.
        work = [(start, iter(graph[start]))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is None:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    group = set()
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        group.add(member)
                        if member == node:
                            break
                    if len(group) > 1 or node in graph[node]:
                        groups.append(group)
            elif child not in index:
                index[child] = low[child] = len(index)
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(graph[child])))
            elif child in on_stack:
                low[node] = min(low[node], index[child])

    for name in sorted(graph):
        if name not in index:
            visit(name)

    found = []
    for group in groups:
        # The shortest way back to the group's first file, through the group only.
        first = min(group)
        paths, queue = {first: [first]}, [first]
        cycle = None
        while queue and cycle is None:
            node = queue.pop(0)
            for child in graph[node]:
                if child == first:
                    cycle = paths[node]
                    break
                if child in group and child not in paths:
                    paths[child] = paths[node] + [child]
                    queue.append(child)
        found.append(cycle)
    return sorted(found)


def refusals(web):
    src = os.path.join(web, "src")
    floors = read_floors(os.path.join(web, "README.md"))
    if not floors:
        return [f"{os.path.join(web, 'README.md')}:1: no floors are written under \"## Floors\""]
    floor_of = {room: level for level, rooms in enumerate(floors) for room in rooms}
    imports = read_imports(src)
    out = []
    for rel, edges in sorted(imports.items()):
        if room_of(rel) == ENTRY:
            continue  # the entry, with its tests
        path = os.path.join(src, rel)
        room = room_of(rel)
        if room not in floor_of:
            out.append(f"{path}:1: the room {room} has no floor")
            continue
        for line, named, target in edges:
            if target is None:
                continue  # outside the page's sources: data the build reads
            other = room_of(target)
            if other == room:
                continue
            if other not in floor_of:
                out.append(f"{path}:{line}: {room} imports {named} of {other}, a room with no floor")
            elif floor_of[other] > floor_of[room]:
                out.append(f"{path}:{line}: {room} imports {named} of {other}, a floor above {room}")
    for cycle in circles(imports):
        out.append(f"{os.path.join(src, cycle[0])}:1: circle: " + " -> ".join(cycle + [cycle[0]]))
    return out


def main(argv):
    if len(argv) != 2 or not os.path.isdir(os.path.join(argv[1], "src")):
        print("usage: check_page_floors.py <web folder>", file=sys.stderr)
        return 2
    found = refusals(argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
