"""A paste that tries to break out of bracketed paste, through `terminal_write` into a real bash
in a local shell tab of tavlin-headless (paired with the Corvane stand-in). The bytes the page's
widget sends for each paste (tests/fixtures/paste_breakout.json, which the widget's own test
checks) run nothing; the same text bracketed as it was pasted, the control, runs its command.

Usage (under tests/corvane/fixture.py, as its CTest entry runs it):
    escape_paste_shell_test.py <path of tavlin-headless> [unittest arguments]
"""

import base64
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402,F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

sys.path.insert(0, os.path.join(HERE, ".."))
import headless_harness as harness  # noqa: E402

SESSION = "access-7f3a9c"
CHANNEL = 4
READY = b"\x1b[?2004h"
with open(os.path.join(HERE, "..", "..", "fixtures", "paste_breakout.json")) as f:
    CASES = [case for case in json.load(f)["cases"] if "ran" in case]


CONTROL = harness.fixture_env("TAVLIN_TEST_CORVANE_CONTROL")
with open(harness.fixture_env("TAVLIN_TEST_CORVANE_STATE")) as f:
    API_ORIGIN = "https://" + json.load(f)["hosts"]["api"]


class PasteIntoBash(unittest.TestCase):
    def setUp(self):
        harness.corvane_control(CONTROL, "/reset", {})
        # bash, whose readline turns bracketed paste on by itself in a terminal.
        self.app = harness.Headless(env={"TAVLIN_TEST_CA_FILE": harness.fixture_env("TAVLIN_TEST_CA_FILE"),
                                         "TAVLIN_TEST_HOST_MAP": harness.fixture_env("TAVLIN_TEST_HOST_MAP"),
                                         "SHELL": "/bin/bash"},
                                    timeout=30, shell_at_home=True)
        self.addCleanup(self.app.close)
        self.app.started()
        harness.pair(self.app, lambda path, body=None: harness.corvane_control(CONTROL, path, body), API_ORIGIN,
                     "device-1")
        self.assertTrue(self.app.call("ssh_terminal_session", {"session": SESSION, "seconds": 600})["ok"])
        status = self.app.call("terminal_status")
        self.assertTrue(status.get("value", {}).get("local_shell"), status)
        opened = self.app.call("terminal_open_local",
                               {"session": SESSION, "cols": 200, "rows": 24, "onEvent": CHANNEL})
        self.assertTrue(opened["ok"], opened)
        self.sid = opened["value"]
        self.ready = 0

    def output(self):
        return b"".join(base64.b64decode(line["message"]["data"]) for line in self.app.lines
                        if line.get("channel") == CHANNEL and line["message"].get("t") == "out")

    def wait_until(self, check, what):
        if check():
            return
        try:
            self.app.wait_for(lambda line: line.get("channel") == CHANNEL and check(), what)
        except AssertionError:
            self.fail(f"no {what}; the tab showed {self.output()[-600:]!r}")

    def wait_for_prompt(self):
        """Until readline reads a new line: it turns bracketed paste on each time it starts one.
        Bytes sent before that would meet the terminal's own line editing, not readline."""
        self.wait_until(lambda: READY in self.output()[self.ready:], "bash's prompt")
        self.ready = self.output().find(READY, self.ready) + len(READY)

    def write(self, data):
        answer = self.app.call("terminal_write", {"sessionId": self.sid, "data": data})
        self.assertTrue(answer["ok"], answer)

    def paste_then_settle(self, data, mark):
        """Writes `data` at a fresh prompt, then, in the same write, drops whatever it left on the
        line (Ctrl-U; a Ctrl-C would make the terminal throw away what bash has not read yet)
        and runs a line of its own; waits until that line ran and the next prompt is up."""
        self.wait_for_prompt()
        done = f"MARK{mark}2".encode()
        self.write(data + "\x15" + f"echo MARK{mark}$((1+1))\n")
        self.wait_until(lambda: done in self.output()[self.ready:], "the mark after the paste")
        # The next prompt is the one after this mark.
        self.ready = self.output().find(done, self.ready) + len(done)

    def test_the_widgets_bytes_run_nothing_and_the_raw_paste_would(self):
        for number, case in enumerate(CASES):
            with self.subTest(case["name"]):
                ran = case["ran"].encode()
                before = self.output().count(ran)
                self.paste_then_settle(case["sent"], f"S{number}")
                self.assertEqual(self.output().count(ran), before, "the widget's paste ran a command")
                # The control: the text bracketed as it came, which is what the widget sent before.
                raw = "\x1b[200~" + case["pasted"].replace("\r\n", "\r").replace("\n", "\r") + "\x1b[201~"
                self.paste_then_settle(raw, f"R{number}")
                self.assertGreater(self.output().count(ran), before, "the fixture shows no fault")


if __name__ == "__main__":
    harness.take_binary("usage: escape_paste_shell_test.py <path of tavlin-headless> [unittest arguments]")
    unittest.main(verbosity=2)
