"""The terminal's host-trust commands through tavlin-headless, on a computer not connected to a vault.

Usage: host_trust_headless_test.py <path of tavlin-headless> [unittest arguments]
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness


class HostTrustCommands(unittest.TestCase):
    def setUp(self):
        self.app = harness.Headless()
        self.addCleanup(self.app.close)
        self.app.started()

    def test_cancel_answers_cancelled_while_nothing_is_committed(self):
        for _ in range(2):
            answer = self.app.call("ssh_host_trust_cancel")
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(answer["value"], {"cancelled": True})

    def test_session_hand_over(self):
        for args in ({"session": "s1", "seconds": 600}, {"session": None, "seconds": 0}):
            answer = self.app.call("ssh_terminal_session", args)
            self.assertTrue(answer["ok"], answer)
            self.assertIsNone(answer["value"])

    def test_an_unconnected_computer_changes_no_server(self):
        self.assertTrue(self.app.call("ssh_terminal_session", {"session": "s1", "seconds": 600})["ok"])
        answer = self.app.call("ssh_host_trust", {"itemId": "web-01", "action": "install", "session": "s1"})
        self.assertFalse(answer["ok"], answer)
        self.assertEqual(answer["error"], "desktop_unpaired: This computer is not connected to your vault.")
        self.assertEqual(self.app.events("person-tap"), [])


class OwnPathAsAskpass(unittest.TestCase):
    """The application hands its own path to ssh as the askpass program; called that way it is the
    askpass client, not a second application waiting on its input."""

    def test_the_askpass_variables_make_it_the_askpass_client(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TAVLIN_")}
        env.update(TAVLIN_ASKPASS_SOCKET="/nonexistent/askpass.sock", TAVLIN_ASKPASS_TOKEN="t")
        done = subprocess.run([harness.BINARY, "tvz-sudo@127.0.0.1's password: "], env=env, capture_output=True,
                              stdin=subprocess.PIPE, timeout=harness.TIMEOUT)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stdout, b"")


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main(verbosity=2)
