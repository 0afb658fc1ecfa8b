#!/usr/bin/env python3
"""The floor check on trees of its own: a copy of src/ with one upward include planted, and small
trees for each rule. Usage: check_floors_test.py <src folder>."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402,F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_floors.py")
SRC = None  # set from the command line


def run_check(src):
    done = subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True, check=False)
    return done.returncode, done.stdout.splitlines()


class ScratchTree:
    """A folder of the test's own, removed with everything in it when the test ends."""

    def __init__(self, test):
        self.root = run_guard.temp_dir("tavlin-floors-")
        test.addCleanup(run_guard.remove_tree, self.root)
        self.src = os.path.join(self.root, "src")

    def write(self, rel, text):
        path = os.path.join(self.src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        return path


class PlantedInCopy(unittest.TestCase):
    def test_the_tree_passes_and_one_planted_upward_include_fails_it(self):
        tree = ScratchTree(self)
        shutil.copytree(SRC, tree.src)
        self.assertEqual(run_check(tree.src), (0, []))

        # Line 3 of a core module now includes the assembly's top floor.
        target = os.path.join(tree.src, "core", "clock.cpp")
        with open(target, encoding="utf-8") as text:
            lines = text.read().split("\n")
        lines.insert(2, '#include "app/app.hpp"')
        with open(target, "w", encoding="utf-8") as out:
            out.write("\n".join(lines))

        code, out = run_check(tree.src)
        self.assertEqual(code, 1)
        self.assertEqual(out, [f"{target}:3: core includes app/app.hpp of app, a floor above core"])


class Rules(unittest.TestCase):
    def test_each_rule_on_a_tree_of_one_include(self):
        # (including file, its include line, refused)
        cases = [
            ("credentials/session.cpp", '#include "bridge/lend.hpp"', True),
            ("device_key/pairing.cpp", '#include "terminal/terminal_host.hpp"', True),
            ("local_vault/open_files.cpp", '#include "agent_channel/channel.hpp"', True),
            ("app_base/state.cpp", '#include "device_key/device_key.hpp"', True),
            ("platform/shell.cpp", '#  include "app_base/window.hpp"', True),
            ("ssh/wrapper.cpp", '#include "ssh_run/runners.hpp"', True),
            ("ssh_run/runners.cpp", '#include "bridge/host.hpp"', True),
            ("browser/own_browser.cpp", '#include "bridge/settings.hpp"', True),
            # the same floor, a lower one, one's own folder
            ("ssh/wrapper.cpp", '#include "agent_channel/channel.hpp"', False),
            ("bridge/host.cpp", '#include "terminal/terminal_host.hpp"', False),
            ("bridge/bridge_tools.cpp", '#include "browser/own_browser.hpp"', False),
            ("device_key/pairing.cpp", '#include "local_vault/store.hpp"', False),
            ("app/app.cpp", '#include "bridge/host.hpp"', False),
            ("credentials/session.cpp", '#include "app_base/state.hpp"', False),
            ("core/files.cpp", '#include "core/sys.hpp"', False),
            # a header that is not in a folder of src/, a system one, a commented line
            ("core/url.cpp", '#include "tavlin_config.hpp"', False),
            ("core/url.cpp", "#include <fmt/format.h>", False),
            ("core/url.cpp", '// #include "app/app.hpp"', False),
            # the programs' main files stand above every floor
            ("main.cpp", '#include "app/app.hpp"', False),
            # host trust reaching up for the runs' marker runner and askpass script
            ("ssh/host_trust_run.hpp", '#include "ssh_run/marker_run.hpp"', True),
            ("ssh/host_trust.cpp", '#include "ssh_run/sudo_askpass.hpp"', True),
        ]
        for rel, include, refused in cases:
            with self.subTest(file=rel, include=include):
                tree = ScratchTree(self)
                path = tree.write(rel, "// a module\n" + include + "\n")
                code, out = run_check(tree.src)
                if refused:
                    including = rel.split("/")[0]
                    target = include.split('"')[1]
                    self.assertEqual(code, 1)
                    self.assertEqual(out, [f"{path}:2: {including} includes {target} of "
                                           f"{target.split('/')[0]}, a floor above {including}"])
                else:
                    self.assertEqual((code, out), (0, []))

    def test_a_folder_without_a_floor_is_refused(self):
        tree = ScratchTree(self)
        path = tree.write("vault_sync/sync.cpp", '#include "core/json.hpp"\n')
        self.assertEqual(run_check(tree.src), (1, [f"{path}:1: the folder vault_sync has no floor"]))

    def test_every_refusal_of_a_tree_is_named(self):
        tree = ScratchTree(self)
        first = tree.write("core/a.cpp", '#include "platform/paths.hpp"\n#include "app/app.hpp"\n')
        second = tree.write("platform/b.hpp", '#pragma once\n#include "bridge/host.hpp"\n')
        code, out = run_check(tree.src)
        self.assertEqual(code, 1)
        self.assertEqual(out, [
            f"{first}:1: core includes platform/paths.hpp of platform, a floor above core",
            f"{first}:2: core includes app/app.hpp of app, a floor above core",
            f"{second}:2: platform includes bridge/host.hpp of bridge, a floor above platform",
        ])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print("usage: check_floors_test.py <src folder> [unittest arguments]", file=sys.stderr)
        sys.exit(2)
    SRC = os.path.abspath(sys.argv.pop(1))
    unittest.main()
