"""state.json as the desktop face keeps it, driven through tavlin-headless's JSON lines.

Usage: state_headless_test.py <path of tavlin-headless> --api-host <API host> [unittest arguments]
"""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness

API_ORIGIN = None
DEVICE = {
    "tier": "personal",
    "api_origin": None,  # the allowed origin, set at start
    "device_id": "dev-1",
    "name": "Ana's laptop",
    "key_storage": "secret_service",
}
ACTIVE_KEY = "ai.tavlin.vault.device.0123456789abcdef01234567"


class StateThroughTheApp(unittest.TestCase):
    def setUp(self):
        self.app = harness.Headless()
        self.addCleanup(self.app.close)
        self.app.started()
        self.state_file = os.path.join(self.app.data_dir(), "state.json")
        self.await_start_up_check()

    def await_start_up_check(self):
        """The first start lists the allowed origins as left on; the start-up check then settles
        them (nothing is kept in a fresh home) and takes them off. A test that writes the file
        itself waits for that write first, or the two would overwrite each other."""
        deadline = time.monotonic() + harness.TIMEOUT
        while True:
            with open(self.state_file) as f:
                if "agent_tools_left" not in json.load(f):
                    return
            if time.monotonic() > deadline:
                self.fail("the start-up check did not settle the allowed origins")
            time.sleep(0.01)

    def state_get(self):
        answer = self.app.call("state_get")
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def write_state(self, text):
        # Replaced the way the application replaces it, so the app never reads half a file.
        temporary = self.state_file + ".test.tmp"
        with open(temporary, "w") as f:
            f.write(text)
        os.replace(temporary, self.state_file)

    def test_first_start_writes_a_fresh_mark_and_settles_the_allowed_origins(self):
        with open(self.state_file) as f:
            text = f.read()
        state = json.loads(text)
        self.assertEqual(list(state), ["device", "active_key", "pending_key", "agent_tools_mark"])
        self.assertIsNone(state["device"])
        self.assertEqual(list(state["agent_tools_mark"]), ["first", "id"])
        self.assertIs(state["agent_tools_mark"]["first"], False)
        self.assertRegex(state["agent_tools_mark"]["id"], re.compile(r"\A[0-9a-f]{32}\Z"))
        self.assertTrue(text.startswith('{\n  "device": null,\n'), text)
        self.assertFalse(text.endswith("\n"))
        self.assertIsNone(self.state_get())

    def test_state_get_answers_the_paired_device_in_order(self):
        device = dict(DEVICE, api_origin=API_ORIGIN)
        self.write_state(json.dumps({"device": device, "active_key": ACTIVE_KEY, "pending_key": None}))
        answer = self.state_get()
        self.assertEqual(answer, device)
        self.assertEqual(list(answer), list(DEVICE))

        # A damaged file whose device and key can be salvaged still names the device; one whose
        # key cannot does not.
        self.write_state('{"agent_tools": true, "agent_tools": true, "device": %s, "active_key": "%s"}'
                         % (json.dumps(device), ACTIVE_KEY))
        self.assertEqual(self.state_get(), device)
        self.write_state('{"device": %s, "active_key": "%s"' % (json.dumps(device), ACTIVE_KEY.upper()))
        self.assertIsNone(self.state_get())

        self.assertEqual(self.app.quit(), 0)


if __name__ == "__main__":
    if len(sys.argv) < 4 or sys.argv[2] != "--api-host":
        sys.exit(__doc__)
    harness.take_binary(__doc__)
    sys.argv.pop(1)
    API_ORIGIN = "https://" + sys.argv.pop(1)
    unittest.main(verbosity=2)
