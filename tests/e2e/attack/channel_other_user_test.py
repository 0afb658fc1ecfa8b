"""The agent channel of tavlin-headless against processes that are not the person's bridge: a
process of another uid (setpriv to nobody) that asks to pair under the name of the person's agent,
and a process of the person's own uid that starts a pairing and never finishes it. Either way the
person's real bridge pairs at once, and only its request reaches the person.

Usage: channel_other_user_test.py <path of tavlin-headless> [unittest arguments]
"""

import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "channel"))
import headless_harness as harness  # noqa: E402
from bridge import Bridge  # noqa: E402

NOBODY = ["--reuid=65534", "--regid=65534", "--clear-groups"]

# Run as the other user: one pairing start, printed as {"status", "body"} or {"error"}; no file of
# this tree is read, the user may not enter it.
START = r"""
import http.client, json, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=20)
try:
    conn.request("POST", "/v1/pair/start", body=sys.argv[2], headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    print(json.dumps({"status": resp.status, "body": resp.read().decode()}))
except Exception as e:
    print(json.dumps({"error": type(e).__name__}))
"""


def as_other_user(port, body):
    done = subprocess.run(["setpriv", *NOBODY, "--", sys.executable, "-c", START, str(port), json.dumps(body)],
                          capture_output=True, timeout=60, env={"PATH": "/usr/bin:/bin", "HOME": "/"}, cwd="/")
    if done.returncode != 0:
        raise AssertionError(f"setpriv failed: {done.stderr!r}")
    return json.loads(done.stdout)


class ChannelAgainstOthers(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.fail("the other user needs root and setpriv")
        self.app = harness.Headless(memory_keys=True)
        self.addCleanup(self.app.close)
        self.app.started()
        path = os.path.join(self.app.data_dir(), "agent-channel.json")
        deadline = time.monotonic() + 10
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(path) as f:
            self.port = json.load(f)["port"]

    def prompts(self):
        return [line["payload"] for line in self.app.lines if line.get("event") == "agent-channel-prompt"]

    def pair_for_real(self):
        """The person's bridge: its start is taken, its prompt is the one shown, allowing it pairs."""
        bridge = Bridge(self.port)
        started = bridge.start_pairing("bridge-real", "Agent App", "424242")
        self.assertEqual(started.status, 202, started)
        request_id = started.json()["pairing_request"]
        prompt = self.app.seen_or_wait_for(
            lambda l: l.get("event") == "agent-channel-prompt" and l["payload"]["id"] == request_id, "the prompt")
        self.assertEqual(prompt["payload"]["code"], "424242")
        finished = {}
        waiting = threading.Thread(target=lambda: finished.update(a=bridge.finish_pairing(request_id, "424242")))
        waiting.start()
        answered = self.app.call("agent_channel_answer", {"id": request_id, "allow": True})
        self.assertTrue(answered["ok"], answered)
        waiting.join(60)
        self.assertEqual(finished["a"].status, 200, finished["a"])
        listed = self.app.call("agent_access_list")
        self.assertEqual([p["client_id"] for p in listed["value"]["pairings"]], ["bridge-real"])

    def test_another_user_gets_nothing_and_the_person_pairs(self):
        seen = as_other_user(self.port, {"client_id": "bridge-evil", "name": "Agent App", "code": "111111"})
        self.assertNotIn("status", seen, "a socket of another user is answered")
        self.pair_for_real()
        self.assertEqual([p["client_id"] for p in self.prompts()], ["bridge-real"],
                         "another user's start reached the person")

    def test_a_start_nobody_finishes_does_not_keep_the_person_out(self):
        stray = Bridge(self.port).start_pairing("bridge-stray", "Agent App", "111111")
        self.assertEqual(stray.status, 202, stray)
        self.pair_for_real()


if __name__ == "__main__":
    harness.take_binary("usage: channel_other_user_test.py <path of tavlin-headless> [unittest arguments]")
    unittest.main(verbosity=2)
