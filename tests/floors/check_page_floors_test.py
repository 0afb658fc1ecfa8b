#!/usr/bin/env python3
"""The page's floor check on trees of its own: a copy of web/ with one upward import planted, and
small trees for each rule. Usage: check_page_floors_test.py <web folder>."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402,F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_page_floors.py")
WEB = None  # set from the command line

FLOORS = """# The page

## Floors

```
ground:   dom.ts render.ts
features: ssh/ vault/
shell:    shell/
```
"""


def run_check(web):
    done = subprocess.run([sys.executable, CHECK, web], capture_output=True, text=True, check=False)
    return done.returncode, done.stdout.splitlines()


class ScratchWeb:
    """A web folder of the test's own, removed with everything in it when the test ends."""

    def __init__(self, test, readme=FLOORS):
        self.root = run_guard.temp_dir("tavlin-page-floors-")
        test.addCleanup(run_guard.remove_tree, self.root)
        self.web = os.path.join(self.root, "web")
        self.src = os.path.join(self.web, "src")
        if readme is not None:
            self.write("README.md", readme)

    def write(self, rel, text):
        path = os.path.join(self.web, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        return path


class PlantedInCopy(unittest.TestCase):
    def test_the_page_passes_and_one_planted_shell_import_fails_it(self):
        tree = ScratchWeb(self, readme=None)
        shutil.copytree(os.path.join(WEB, "src"), tree.src)
        shutil.copy(os.path.join(WEB, "README.md"), os.path.join(tree.web, "README.md"))
        self.assertEqual(run_check(tree.web), (0, []))

        # Line 3 of a vault view now reads the page controller's type from the shell.
        target = os.path.join(tree.src, "vault", "detail.ts")
        with open(target, encoding="utf-8") as text:
            lines = text.read().split("\n")
        lines.insert(2, 'import type { PageController } from "../shell/page";')
        with open(target, "w", encoding="utf-8") as out:
            out.write("\n".join(lines))

        code, out = run_check(tree.web)
        self.assertEqual(code, 1)
        self.assertEqual(out[0], f"{target}:3: vault/ imports ../shell/page of shell/, a floor above vault/")
        # The shell imports the vault's views, so the planted import also closes a circle.
        self.assertEqual(len(out), 2)
        self.assertIn(": circle: ", out[1])
        self.assertIn("vault/detail.ts -> shell/page.ts", out[1])


class Rules(unittest.TestCase):
    def test_each_rule_on_a_tree_of_one_import(self):
        # (importing file, its text, the refused line's number or None)
        cases = [
            ("src/vault/a.ts", 'import { startPage } from "../shell/page";\n', 1),
            ("src/vault/a.ts", 'import type { PageController } from "../shell/page";\n', 1),
            ("src/vault/a.ts", 'export { startPage } from "../shell/page";\n', 1),
            ("src/vault/a.ts", 'export type * from "../shell/page";\n', 1),
            ("src/vault/a.ts", 'import "../shell/page";\n', 1),
            ("src/vault/a.ts", 'const load = () => import("../shell/page");\n', 1),
            ("src/vault/a.ts", "// a view\nimport {\n  startPage,\n  type Page,\n} from '../shell/page';\n", 5),
            ("src/dom.ts", 'import { x } from "./vault/a";\n', 1),
            # a file's tests live in its room
            ("src/dom.test.ts", 'import { x } from "./ssh/b";\n', 1),
            # the same floor, a lower one, one's own folder
            ("src/vault/a.ts", 'import { b } from "../ssh/b";\n', None),
            ("src/shell/page.ts", 'import type { A } from "../vault/a";\n', None),
            ("src/vault/a.ts", 'import { el } from "../dom";\n', None),
            ("src/dom.ts", 'import { draw } from "./render";\n', None),
            ("src/dom.test.ts", 'import { el } from "./dom";\n', None),
            ("src/vault/a.ts", 'import { c } from "./c";\n', None),
            # the entry file stands above every floor
            ("src/main.ts", 'import { startPage } from "./shell/page";\n', None),
            ("src/main.test.ts", 'import { startPage } from "./shell/page";\n', None),
            # a package, data outside the sources, a commented import, a word in a string
            ("src/vault/a.ts", 'import { describe } from "vitest";\n', None),
            ("src/vault/a.ts", 'import rules from "../../../src/rules.json";\n', None),
            ("src/vault/a.ts", '// import { startPage } from "../shell/page";\n', None),
            ("src/vault/a.ts", '/* a note\nimport { startPage } from "../shell/page";\n*/\n', None),
            ("src/vault/a.ts", 'const glob = "src/**/*.ts";\nimport { el } from "../dom";\n', None),
        ]
        for rel, text, refused in cases:
            with self.subTest(file=rel, text=text):
                tree = ScratchWeb(self)
                path = tree.write(rel, text)
                code, out = run_check(tree.web)
                if refused is None:
                    self.assertEqual((code, out), (0, []))
                    continue
                self.assertEqual(code, 1)
                self.assertEqual(len(out), 1)
                self.assertTrue(out[0].startswith(f"{path}:{refused}: "), out[0])
                self.assertTrue(out[0].endswith(", a floor above " + ("dom.ts" if rel.startswith("src/dom") else "vault/")),
                                out[0])

    def test_a_room_without_a_floor_is_refused(self):
        tree = ScratchWeb(self)
        path = tree.write("src/profile.ts", 'import { el } from "./dom";\n')
        tree.write("src/vault/a.ts", 'import { p } from "../profile";\n')
        code, out = run_check(tree.web)
        self.assertEqual(code, 1)
        self.assertEqual(out, [
            f"{path}:1: the room profile.ts has no floor",
            f"{os.path.join(tree.src, 'vault', 'a.ts')}:1: vault/ imports ../profile of profile.ts, a room with no floor",
        ])

    def test_a_circle_of_files_is_named_once_even_on_one_floor(self):
        tree = ScratchWeb(self)
        first = tree.write("src/vault/a.ts", 'import type { B } from "./b";\n')
        tree.write("src/vault/b.ts", 'import { c } from "./c";\n')
        tree.write("src/vault/c.ts", 'import { a } from "./a";\nimport { d } from "../ssh/d";\n')
        tree.write("src/ssh/d.ts", "export const d = 1;\n")
        tree.write("src/dom.ts", 'import "./dom";\n')
        code, out = run_check(tree.web)
        self.assertEqual(code, 1)
        self.assertEqual(out, [
            f"{os.path.join(tree.src, 'dom.ts')}:1: circle: dom.ts -> dom.ts",
            f"{first}:1: circle: vault/a.ts -> vault/b.ts -> vault/c.ts -> vault/a.ts",
        ])

    def test_a_readme_without_floors_fails_the_check(self):
        tree = ScratchWeb(self, readme="# The page\n")
        tree.write("src/dom.ts", "export const x = 1;\n")
        code, out = run_check(tree.web)
        self.assertEqual(code, 1)
        self.assertEqual(out, [f"{os.path.join(tree.web, 'README.md')}:1: no floors are written under \"## Floors\""])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print("usage: check_page_floors_test.py <web folder> [unittest arguments]", file=sys.stderr)
        sys.exit(2)
    WEB = os.path.abspath(sys.argv.pop(1))
    unittest.main()
