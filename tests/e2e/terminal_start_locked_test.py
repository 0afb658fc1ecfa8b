"""The terminal's locked report at start-up through tavlin-headless, paired with the Corvane stand-in:
a computer paired in one run, whose device key is kept in the Secret Service and whose device
record is kept on disk, reports once at the next start that its terminals are locked.

Usage (under tests/corvane/fixture.py and tests/run-with-keyring, as its CTest entry runs it):
    terminal_start_locked_test.py <path of tavlin-headless> [unittest arguments]
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402,F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness  # noqa: E402

LIMIT = 30
LOCKED = "/vault/desktop/terminal/locked"


def need_env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} is not set: run this under tests/corvane/fixture.py")
    return value


CONTROL = need_env("TAVLIN_TEST_CORVANE_CONTROL")
with open(need_env("TAVLIN_TEST_CORVANE_STATE")) as f:
    API_ORIGIN = "https://" + json.load(f)["hosts"]["api"]


def control(path, body=None):
    return harness.corvane_control(CONTROL, path, body)


def locked_reports():
    return [e for e in control("/log")["entries"] if e["target"] == LOCKED]


class TerminalStartLocked(unittest.TestCase):
    def start(self, home=None):
        app = harness.Headless(home=home, memory_keys=False, timeout=LIMIT,
                               env={"TAVLIN_TEST_CA_FILE": need_env("TAVLIN_TEST_CA_FILE"),
                                    "TAVLIN_TEST_HOST_MAP": need_env("TAVLIN_TEST_HOST_MAP")})
        self.addCleanup(app.close)
        app.started()
        return app

    def test_a_paired_computer_reports_its_locked_terminals_once_at_start_up(self):
        run_guard.need_private_keyring(self)
        control("/reset", {})
        first = self.start()
        harness.pair(first, control, API_ORIGIN, "device-start-locked")
        home = first.keep_home()
        self.addCleanup(run_guard.remove_tree, home)
        self.assertEqual(first.quit(), 0)
        # The first run's own start-up report found no paired computer to send it from.
        before = len(locked_reports())

        second = self.start(home)
        deadline = time.monotonic() + LIMIT
        while len(locked_reports()) == before and time.monotonic() < deadline:
            time.sleep(0.05)
        # Anything more would have come by now: the report is made once, at once.
        time.sleep(1)
        reports = locked_reports()[before:]
        self.assertEqual(len(reports), 1, reports)
        self.assertEqual(json.loads(reports[0]["body"]), {"session": ""})
        self.assertEqual((reports[0]["signature"], reports[0]["status"]), ("ok", 200))
        self.assertEqual(second.quit(), 0)


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main(verbosity=2)
