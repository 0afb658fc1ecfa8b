"""The door's "sign" and "sign_out" from real bridges while the application runs.

Usage (under tests/corvane/fixture.py and tests/run-with-keyring, as its CTest entry runs it):
    sign_road_e2e.py --probe <tavlin-session-probe> --headless <tavlin-headless> [unittest arguments]

The home is paired and signed in at the stand-in as the MCP calls test makes it (a device key
made by tavlin-headless in the keyring, an agent-tools sign-in made by tavlin-session-probe).
tavlin-headless then runs as the application on that keyring, and its bridges run with the
in-memory key store: they hold no device key and no sign-in of their own, so a request the
stand-in finds signed by the device, with a token it issued, was signed and lent by the
application through the door.
"""

import argparse
import fcntl
import hashlib
import json
import os
import stat
import subprocess
import sys
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "mcp"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import calls_e2e  # noqa: E402  the paired, signed-in home
import headless_harness as harness  # noqa: E402
from bridge_process import Bridge, bridge_env  # noqa: E402

HEADLESS = None
PROBE = None
HOME = None
DEVICE_ID = calls_e2e.DEVICE_ID
API_ORIGIN = calls_e2e.API_ORIGIN

SIGNED_OUT = b"tavlin: this computer's agent tools are signed out\n"
UNFINISHED = (b"tavlin: sign_out_unfinished: this computer could not sign its agent tools out (another Tavlin "
              b"process is busy, or the saved sign-in could not be removed); try again\n")


def control_get(path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(calls_e2e.CONTROL + path, timeout=30) as answer:
        return json.load(answer)


def control(path, body=None):
    return calls_e2e.control(path, body or {})


def logged(target):
    return [e for e in control_get("/log")["entries"] if e["target"] == target]


def start_app():
    """The application on the home, its keyring and the stand-in; answers it once its door is up."""
    hooks = {k: v for k, v in os.environ.items() if k.startswith("TAVLIN_TEST_")}
    app = harness.Headless(home=HOME, memory_keys=False, env=hooks, binary=HEADLESS, timeout=60)
    app.keep_home()
    app.started()
    door = os.path.join(app.data_dir(), "agent-bridge.sock")
    give_up = time.monotonic() + 20
    while not (os.path.exists(door) and stat.S_ISSOCK(os.stat(door).st_mode)):
        if time.monotonic() > give_up:
            app.close()
            raise AssertionError("the door did not open")
        time.sleep(0.05)
    return app


def structured(result):
    if result.get("isError"):
        raise AssertionError(result["content"][0]["text"])
    return result["structuredContent"]


# The test builds' test_door tool, which these bridges call.
TEST_DOOR = {"TAVLIN_TEST_DOOR": "1"}


class WithoutTheApp(unittest.TestCase):
    def test_a_bridge_alone_has_nothing_to_sign_or_send_with(self):
        bridge = Bridge(HEADLESS, HOME, "sign-road", env=TEST_DOOR)
        self.addCleanup(bridge.close)
        control("/log/clear")
        refused = bridge.call("test_door", {"op": "release_field", "args": {
            "item_id": "srv-1", "operation": "ssh_password", "host": "db.example", "field": "password"}})
        self.assertTrue(refused["isError"], refused)
        self.assertRegex(refused["content"][0]["text"], "^sign_in_required: ")
        self.assertEqual(logged("/mcp/credentials/release"), [])


class SignThroughTheApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = start_app()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def setUp(self):
        self.bridge = Bridge(HEADLESS, HOME, "sign-road", env=TEST_DOOR)
        self.addCleanup(self.bridge.close)
        control("/log/clear")

    def door(self, op, args):
        return self.bridge.call("test_door", {"op": op, "args": args})

    def test_a_release_is_signed_by_the_app_and_verified(self):
        released = structured(self.door("release_field", {"item_id": "srv-1", "operation": "ssh_password",
                                                          "host": "db.example", "field": "password"}))
        self.assertEqual(released["operation"], "ssh_password")
        posts = logged("/mcp/credentials/release")
        self.assertEqual(len(posts), 1, posts)
        self.assertEqual(posts[0]["signature"], "ok")
        self.assertEqual(posts[0]["device_id"], DEVICE_ID)
        self.assertEqual(posts[0]["status"], 200)

    def test_a_sign_in_refused_report_is_signed_by_the_app(self):
        reported = structured(self.door("report_sign_in_refused", {"item_id": "srv-1", "code": "access_denied"}))
        self.assertEqual(reported["operation"], "agent_sign_in_refused")
        posts = logged("/mcp/credentials/sign-in-refused")
        self.assertEqual(len(posts), 1, posts)
        self.assertEqual(posts[0]["signature"], "ok")
        self.assertEqual(posts[0]["device_id"], DEVICE_ID)
        self.assertEqual(json.loads(posts[0]["body"]), {"code": "access_denied", "item_id": "srv-1"})

    def test_an_execute_carries_the_device_id_the_app_signed_for(self):
        executed = structured(self.door("execute_route_default", {"item_id": "srv-1", "command": "uptime"}))
        self.assertEqual(executed["admitted"], True)
        posts = logged("/mcp/credentials/execute")
        self.assertEqual(len(posts), 1, posts)
        # The application signs an execute with no body only, for its device id; the request
        # itself goes unsigned with that id in its body.
        self.assertEqual(posts[0]["signature"], "absent")
        self.assertEqual(json.loads(posts[0]["body"])["device_id"], DEVICE_ID)


class SignOutThroughTheApp(unittest.TestCase):
    """Runs after the "sign" tests: it ends the sign-in they use."""

    @classmethod
    def setUpClass(cls):
        cls.app = start_app()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def command(self, *args):
        return subprocess.run([HEADLESS, *args], capture_output=True, env=bridge_env(HOME), timeout=120)

    def test_sign_out_waits_for_a_held_refresh_lock_then_ends_the_sign_in_once(self):
        lock_path = os.path.join(self.app.data_dir(), "agent-tools-refresh-{}.lock".format(
            hashlib.sha256(API_ORIGIN.encode()).hexdigest()[:16]))
        control("/log/clear")

        # Another process holds the refresh lock past the application's 30 s wait.
        with open(lock_path, "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            began = time.monotonic()
            busy = self.command("sign-out")
            waited = time.monotonic() - began
        self.assertEqual((busy.returncode, busy.stderr), (1, UNFINISHED))
        self.assertGreaterEqual(waited, 30)
        self.assertEqual(logged("/oauth/revoke"), [])
        status = self.command("agent-status")
        self.assertIn(b"signed in: yes\nkept in: keyring (held by Tavlin Zuzid)\n", status.stdout)

        done = self.command("sign-out")
        self.assertEqual((done.returncode, done.stderr), (0, SIGNED_OUT))
        # The application's revocation worker asks the stand-in once, in the background.
        give_up = time.monotonic() + 30
        while not logged("/oauth/revoke") and time.monotonic() < give_up:
            time.sleep(0.1)
        status = self.command("agent-status")
        self.assertIn(b"signed in: no\nkept in: keyring (held by Tavlin Zuzid)\n", status.stdout)
        revocations = logged("/oauth/revoke")
        self.assertEqual(len(revocations), 1, revocations)
        self.assertEqual(revocations[0]["status"], 200)
        sids = control_get("/tokens")["sids"]
        self.assertTrue(sids and all(s["revoked"] for s in sids), sids)


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    suite.addTests(loader.loadTestsFromTestCase(WithoutTheApp))
    suite.addTests(loader.loadTestsFromTestCase(SignThroughTheApp))
    suite.addTests(loader.loadTestsFromTestCase(SignOutThroughTheApp))
    return suite


def main():
    global HEADLESS, PROBE, HOME
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--headless", required=True)
    args, rest = parser.parse_known_args()
    HEADLESS = os.path.abspath(args.headless)
    PROBE = os.path.abspath(args.probe)
    HOME = calls_e2e.paired_home(HEADLESS)
    try:
        calls_e2e.sign_in(HOME, PROBE)
        program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
        return 0 if program.result.wasSuccessful() else 1
    finally:
        run_guard.remove_tree(HOME)


if __name__ == "__main__":
    sys.exit(main())
