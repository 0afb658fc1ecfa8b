"""What a person gets from `tavlin-vault --help`, `-h` and `--version` where there is no display
(DISPLAY and WAYLAND_DISPLAY unset, as on a server or in a plain ssh login): the text, on standard
output, and nothing about a display. The help text is the README's list of command modes, and
each of its modes has its entry in the manual page.

Usage: usage_e2e_test.py <path of tavlin-vault> <version> <source folder> [unittest arguments]
"""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

BINARY = VERSION = SOURCE = None


def read(*parts):
    with open(os.path.join(SOURCE, *parts), encoding="utf-8") as f:
        return f.read()


class WithoutADisplay(unittest.TestCase):
    def run_program(self, *args):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        return subprocess.run([BINARY, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def test_help_and_version_are_answered_on_standard_output(self):
        usage = read("src", "bridge", "usage.txt")
        for args, wanted in ((["--help"], usage), (["-h"], usage), (["--version"], f"tavlin-vault {VERSION}\n")):
            with self.subTest(args=args):
                result = self.run_program(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, wanted, ""))

    def test_another_option_still_starts_the_application(self):
        # Which then needs a display: only the three requests are answered here.
        result = self.run_program("--verbose")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("the display cannot be opened", result.stderr)

    def test_the_readme_lists_the_modes_with_the_same_text(self):
        self.assertIn("```\n" + read("src", "bridge", "usage.txt") + "```\n", read("README.md"))

    def test_every_mode_of_the_help_has_its_entry_in_the_manual_page(self):
        usage = read("src", "bridge", "usage.txt")
        modes = re.findall(r"^  ([a-z-]+(?: [a-z]+)?)  ", usage.split("Modes:\n")[1].split("\n\n")[0], re.M)
        self.assertEqual(modes, ["mcp", "ssh", "sign", "sign-out", "agent-status", "vault push"])
        page = read("data", "man", "tavlin-vault.1").replace("\\-", "-")
        for mode in modes:
            with self.subTest(mode=mode):
                self.assertRegex(page, rf"\n\.TP\n\.B {re.escape(mode)}\b")


if __name__ == "__main__":
    BINARY, VERSION, SOURCE = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
