"""The agent-tools sign-in as whole programs, against the Corvane stand-in in a private keyring.

Usage (under tests/corvane/fixture.py and tests/run-with-keyring, as the CTest entry runs it):
    sign_in_e2e_test.py --probe <tavlin-session-probe> --headless <tavlin-headless> [unittest arguments]

tavlin-session-probe plays a bridge process, curl the person's browser, secret-tool another reader
of the keyring, and tavlin-headless the desktop application. Every test has a home of its own with
a paired device and agent tools on; the keyring and the stand-in are shared, so both are emptied
before each test.
"""

import hashlib
import json
import os
import re
import secrets
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness

PROBE = None
SERVICE = run_guard.key_service("ai.tavlin.vault.agent-tools")
DEVICE_ID = "device-1"
PERSON = "person@example.com"
LIMIT = 60


def need_env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} is not set: run this through its CTest entry")
    return value


CONTROL = need_env("TAVLIN_TEST_CORVANE_CONTROL")
with open(need_env("TAVLIN_TEST_CORVANE_STATE")) as f:
    STANDIN = json.load(f)
API_ORIGIN = "https://" + STANDIN["hosts"]["api"]
VAULT_HOST = STANDIN["hosts"]["vault_web"]


def control(path, body=None):
    return harness.corvane_control(CONTROL, path, body)


def log(path, method="POST"):
    return [e for e in control("/log")["entries"]
            if e["method"] == method and urllib.parse.urlsplit(e["target"]).path == path]


def form_of(entry):
    return dict(urllib.parse.parse_qsl(entry["body"] or ""))


def new_mark():
    return secrets.token_hex(16)


def data_dir(home):
    return os.path.join(home, ".local", "share", "ai.tavlin.vault")


def write_state(home, mark, agent_tools=True):
    digest = hashlib.sha256(f"tavlin-device-person\n{API_ORIGIN}\n{DEVICE_ID}\n{PERSON}".encode()).hexdigest()
    state = {
        "device": {"tier": "personal", "api_origin": API_ORIGIN, "device_id": DEVICE_ID, "name": "test computer",
                   "key_storage": "secret_service"},
        "device_person": digest,
        "agent_tools": agent_tools,
        "agent_tools_mark": {"first": False, "id": mark},
    }
    os.makedirs(data_dir(home), exist_ok=True)
    path = os.path.join(data_dir(home), "state.json")
    with open(path + ".tmp", "w") as f:
        json.dump(state, f)
    os.replace(path + ".tmp", path)


def kept_item():
    """The whole kept record, as another reader of the keyring sees it; None when there is none."""
    done = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "account", f"agent:{API_ORIGIN}"],
                          capture_output=True, text=True, timeout=LIMIT)
    if done.returncode != 0 or not done.stdout:
        return None
    return json.loads(done.stdout)


def held_port():
    """A socket holding a port on 127.0.0.1 the way another program would."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    return s


def browser(url):
    """curl as the person's browser: opens the sign-in page and follows its redirect back."""
    done = subprocess.run(
        ["curl", "-sS", "-L", "--noproxy", "*", "--cacert", STANDIN["ca_file"],
         "--connect-to", f"{VAULT_HOST}:443:127.0.0.1:{STANDIN['https_port']}", url],
        capture_output=True, text=True, timeout=LIMIT)
    return done.stdout + done.stderr


class Probe:
    """One run of tavlin-session-probe."""

    def __init__(self, home, *args):
        self.started = time.monotonic()
        env = {k: v for k, v in os.environ.items() if k != "TAVLIN_KEY_STORE"}
        env["HOME"] = home
        self.proc = subprocess.Popen([PROBE, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)

    def line(self):
        text = self.proc.stdout.readline()
        if not text:
            raise AssertionError(f"the probe ended early: {self.proc.stderr.read()}")
        return json.loads(text)

    def finish(self):
        out, err = self.proc.communicate(timeout=LIMIT)
        self.took = time.monotonic() - self.started
        lines = [json.loads(l) for l in out.splitlines() if l]
        if not lines:
            raise AssertionError(f"the probe printed nothing: {err}")
        return lines[-1]


def probe(home, *args):
    return Probe(home, *args).finish()


class SignInTest(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        left = sorted(n for n in os.listdir(os.environ["TMPDIR"]) if n.startswith("tavlin-signin-"))
        if left:
            raise AssertionError(f"homes left in the temporary folder: {left}")

    def setUp(self):
        run_guard.need_private_keyring(self)
        control("/reset", {})
        subprocess.run(["secret-tool", "clear", "service", SERVICE], timeout=LIMIT)
        self.home = run_guard.temp_dir("tavlin-signin-")
        self.addCleanup(run_guard.remove_tree, self.home)
        self.mark = new_mark()
        write_state(self.home, self.mark)

    def sign_in(self):
        run = Probe(self.home, "sign-in")
        first = run.line()
        self.assertIn("url", first, first)
        page = browser(first["url"])
        outcome = run.finish()
        return first["url"], page, outcome

    def signed_in_record(self):
        url, page, outcome = self.sign_in()
        self.assertEqual(outcome, {"ok": True}, page)
        return url, kept_item()

    # ---- the browser sign-in ----

    def test_a_sign_in_through_the_browser_is_kept_in_the_keyring(self):
        url, page, outcome = self.sign_in()
        self.assertTrue(url.startswith(f"https://{VAULT_HOST}/oauth/authorize?response_type=code&"), url)
        self.assertIn("You can close this tab and go back to Tavlin Zuzid.", page)
        self.assertEqual(outcome, {"ok": True})
        kept = kept_item()
        self.assertEqual(list(kept), ["client", "refresh", "sign_in", "agent_tools_mark"])
        client = json.loads(kept["client"])
        self.assertEqual(list(client), ["client_id", "redirect_uri"])
        self.assertRegex(client["redirect_uri"], r"\Ahttp://127\.0\.0\.1:\d+/callback\Z")
        self.assertRegex(kept["sign_in"], r"\A[0-9a-f]{32}\Z")
        self.assertEqual(kept["agent_tools_mark"], self.mark)
        self.assertTrue(kept["refresh"])

        # The next sign-in reuses the client and its port.
        port = urllib.parse.urlsplit(client["redirect_uri"]).port
        second, page, outcome = self.sign_in()
        self.assertEqual(outcome, {"ok": True}, page)
        redirect = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(second).query))["redirect_uri"]
        self.assertEqual(redirect, client["redirect_uri"])
        self.assertEqual(len(log("/oauth/register")), 1)

        # With the port held by another program the sign-in does not begin.
        holder = held_port()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", port))
        holder.listen(1)
        self.assertEqual(probe(self.home, "sign-in")["text"],
                         f"loopback_busy: port {port} on this computer is in use; close what holds it and try again")

    def test_a_mark_changed_during_the_sign_in_ends_it(self):
        run = Probe(self.home, "sign-in")
        run.line()
        changed = time.monotonic()
        write_state(self.home, new_mark())
        outcome = run.finish()
        # Ended by the mark's watch, not by the sign-in's own ten-minute wait; a loaded machine
        # may take a second or more to run the watch.
        self.assertLess(time.monotonic() - changed, 5.0)
        self.assertEqual(outcome["code"], "sign_in_ended")
        kept = kept_item() or {}
        self.assertNotIn("refresh", kept)
        self.assertNotIn("sign_in", kept)
        self.assertEqual(log("/oauth/token"), [])

    # ---- refresh ----

    def test_two_processes_refreshing_at_once_never_send_one_token_twice(self):
        self.signed_in_record()
        control("/log/clear", {})
        control("/script", {"host": "sign_in", "method": "POST", "path": "/oauth/token", "times": 2,
                            "stall_before": 2, "process": True})
        runs = [Probe(self.home, "token"), Probe(self.home, "token")]
        answers = [r.finish() for r in runs]
        for answer in answers:
            self.assertRegex(answer.get("sign_in") or "", r"\A[0-9a-f]{32}\Z", answer)
        sent = log("/oauth/token")
        self.assertEqual(len(sent), 2)
        self.assertEqual([e["status"] for e in sent], [200, 200])
        first, second = (form_of(e)["refresh_token"] for e in sent)
        self.assertNotEqual(first, second, "the second process sends the rotated token")
        self.assertNotIn("sent", kept_item())
        self.assertEqual(probe(self.home, "signed-in"), {"signed_in": True})

    def test_an_answer_lost_on_the_way_is_never_followed_by_the_same_token(self):
        self.signed_in_record()
        control("/log/clear", {})
        control("/script", {"host": "sign_in", "method": "POST", "path": "/oauth/token", "times": 1,
                            "drop": True, "process": True})
        self.assertEqual(probe(self.home, "token")["code"], "sign_in_required")
        self.assertIn("sent", kept_item())
        self.assertEqual(len(log("/oauth/token")), 1)
        self.assertEqual(probe(self.home, "token")["code"], "sign_in_required")
        self.assertEqual(len(log("/oauth/token")), 1, "no second token request")
        self.assertEqual(probe(self.home, "signed-in"), {"signed_in": False})

    def test_the_token_endpoints_refusals(self):
        _, kept = self.signed_in_record()
        control("/tokens/revoke", {"what": "refresh"})
        self.assertEqual(probe(self.home, "token")["code"], "sign_in_required")
        self.assertEqual(kept_item(), {"client": kept["client"]})

        self.signed_in_record()
        control("/script", {"host": "sign_in", "method": "POST", "path": "/oauth/token", "times": 1,
                            "status": 401, "body_json": {"error": "invalid_client"}})
        self.assertEqual(probe(self.home, "token")["code"], "sign_in_required")
        self.assertIsNone(kept_item())

        _, kept = self.signed_in_record()
        control("/script", {"host": "sign_in", "method": "POST", "path": "/oauth/token", "times": 1, "status": 503})
        self.assertEqual(probe(self.home, "token")["text"],
                         "refresh_unavailable: the token endpoint answered 503; the sign-in is kept")
        self.assertEqual(kept_item(), kept)

    # ---- standing ----

    def test_standing(self):
        _, kept = self.signed_in_record()
        control("/log/clear", {})
        # Two busy answers, so the third try comes after waits of 0.3 s and 0.6 s; a third busy
        # answer would leave a loaded machine too close to the four-second budget to tell apart.
        control("/script", {"host": "api", "method": "POST", "path": "/mcp/credentials", "times": 2, "status": 503})
        run = Probe(self.home, "standing", kept["sign_in"])
        self.assertEqual(run.finish(), {"standing": 0})
        self.assertGreater(run.took, 0.9)
        self.assertLess(run.took, 4.0)
        self.assertEqual(len([e for e in log("/mcp/credentials") if e["status"] == 503]), 2)

        control("/script", {"host": "api", "method": "POST", "path": "/mcp/credentials", "times": 2, "status": 401,
                            "body_json": {"error": "invalid_token"}})
        self.assertEqual(probe(self.home, "standing", kept["sign_in"]), {"standing": 3})
        self.assertEqual(probe(self.home, "standing", "0" * 32), {"standing": 1})
        self.assertEqual(probe(self.home, "peek"), {"peek": "current", "sign_in": kept["sign_in"]})

    # ---- the application's side ----

    def disconnect_through_the_app(self):
        env = {k: v for k, v in os.environ.items() if k.startswith("TAVLIN_TEST_")}
        app = harness.Headless(home=self.home, memory_keys=False, env=env)
        self.addCleanup(app.close)
        app.started()
        answer = app.call("device_disconnect")
        self.assertTrue(answer["ok"], answer)
        return app

    def marker_of(self, client_id):
        name = hashlib.sha256(f"{API_ORIGIN}\n{client_id}".encode()).hexdigest()[:32]
        with open(os.path.join(data_dir(self.home), "agent-tools-retired", name)) as f:
            return f.read()

    def test_disconnecting_the_device_ends_the_sign_in_at_the_server(self):
        _, kept = self.signed_in_record()
        client_id = json.loads(kept["client"])["client_id"]
        self.disconnect_through_the_app()
        revoked = log("/oauth/revoke")
        self.assertTrue(revoked)
        self.assertEqual({form_of(e)["token"] for e in revoked}, {kept["refresh"]})
        self.assertEqual(self.marker_of(client_id), "ended\n")
        self.assertIsNone(kept_item())

    def test_an_unconfirmed_end_keeps_the_ending(self):
        _, kept = self.signed_in_record()
        client_id = json.loads(kept["client"])["client_id"]
        control("/script", {"host": "sign_in", "method": "POST", "path": "/oauth/revoke", "status": 503})
        self.disconnect_through_the_app()
        self.assertGreaterEqual(len(log("/oauth/revoke")), 1)
        self.assertEqual(kept_item(), {"ending": [{"client": kept["client"], "refresh": kept["refresh"]}]})
        self.assertEqual(self.marker_of(client_id), API_ORIGIN + "\n")


if __name__ == "__main__":
    args = sys.argv[1:]
    try:
        PROBE = os.path.abspath(args[args.index("--probe") + 1])
        harness.BINARY = os.path.abspath(args[args.index("--headless") + 1])
    except (ValueError, IndexError):
        sys.exit(__doc__)
    for flag in ("--probe", "--headless"):
        at = args.index(flag)
        del args[at:at + 2]
    harness.TIMEOUT = LIMIT
    unittest.main(argv=[sys.argv[0], *args], verbosity=2)
