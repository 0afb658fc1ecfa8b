"""agent_sessions of the running application with two real bridges announced through its door.

Usage: bridge_list_headless_test.py <path of tavlin-headless> <api host> [unittest arguments]
"""

import json
import os
import signal
import stat
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness  # noqa: E402
from bridge_process import Bridge  # noqa: E402

API_HOST = None


def write_paired_state(app):
    os.makedirs(app.data_dir(), exist_ok=True)
    device = {"tier": "personal", "api_origin": f"https://{API_HOST}", "device_id": "dev-1",
              "name": "Ana's laptop", "key_storage": "secret_service"}
    with open(os.path.join(app.data_dir(), "state.json"), "w") as f:
        json.dump({"device": device, "agent_tools": True,
                   "agent_tools_mark": {"id": "0123456789abcdef0123456789abcdef", "first": False}}, f)


class BridgeList(unittest.TestCase):
    def setUp(self):
        self.app = harness.Headless(prepare=write_paired_state)
        self.addCleanup(self.app.close)
        self.app.started()
        door = os.path.join(self.app.data_dir(), "agent-bridge.sock")
        give_up = time.monotonic() + 20
        while not (os.path.exists(door) and stat.S_ISSOCK(os.stat(door).st_mode)):
            self.assertLess(time.monotonic(), give_up, "the door did not open")
            time.sleep(0.05)

    def sessions_until(self, wanted):
        """agent_sessions, asked until `wanted` holds of it (a bridge's ended ask and its exit
        reach the application a moment after the test sees them)."""
        give_up = time.monotonic() + 20
        while True:
            answer = self.app.call("agent_sessions")
            self.assertTrue(answer["ok"], answer)
            if wanted(answer["value"]) or time.monotonic() > give_up:
                return answer["value"]
            time.sleep(0.1)

    def bridge(self, agent):
        made = Bridge(harness.BINARY, self.app.home, agent)
        self.addCleanup(made.close)
        return made

    def test_two_bridges_are_listed_until_killed_or_ended(self):
        one, two = self.bridge("Agent One"), self.bridge("Agent Two")
        listed = self.sessions_until(lambda v: len(v) == 2)
        self.assertEqual([(s["pid"], s["agent"], s["stale"]) for s in listed],
                         sorted([(one.proc.pid, "Agent One", False), (two.proc.pid, "Agent Two", False)]))
        for entry in listed:
            self.assertEqual(list(entry), ["pid", "agent", "version", "stale"])
            self.assertIsInstance(entry["version"], str)

        # Killed: it says nothing, and the listing finds its process gone.
        os.kill(one.proc.pid, signal.SIGKILL)
        one.proc.wait(timeout=20)
        self.assertEqual([s["pid"] for s in self.sessions_until(lambda v: len(v) == 1)], [two.proc.pid])

        # Its agent went away: the bridge says it ended before it exits. Its process is left
        # unreaped, so a probe of it would still find it: only the ended ask takes it off.
        two.proc.stdin.close()
        os.waitid(os.P_PID, two.proc.pid, os.WEXITED | os.WNOWAIT)
        self.assertEqual(self.sessions_until(lambda v: v == []), [])
        self.assertEqual(two.proc.wait(timeout=20), 0)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    API_HOST = sys.argv.pop(2)
    harness.take_binary(__doc__)
    unittest.main()
