"""The Agents and Settings pages end to end: tavlin-headless on a home signed in at the Corvane
stand-in, in a private keyring.

Usage (under tests/corvane/fixture.py and tests/run-with-keyring, as its CTest entries run it):
    agents_page_e2e.py <tavlin-headless> <tavlin-session-probe> [unittest arguments]

The home is made as tests/e2e/mcp/calls_e2e.py makes it (state.json on the stand-in's origin, the
device key in the keyring, an agent-tools sign-in through the probe with curl as the browser).
"""

import base64
import fcntl
import hashlib
import json
import os
import secrets
import subprocess
import sys
import time
import unittest
import urllib.request

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "mcp"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import calls_e2e as signed  # noqa: E402
import headless_harness as harness  # noqa: E402
import sealed_stores_headless_test as sealed  # noqa: E402

PROBE = None
ORIGIN = signed.API_ORIGIN
AGENT_ITEM = ["service", run_guard.key_service("ai.tavlin.vault.agent-tools"), "account", "agent:" + ORIGIN]
DATA_KEY = ["service", run_guard.key_service("ai.tavlin.vault.device-only"), "account", "data-key"]

UNAVAILABLE = ("Tavlin could not be reached, so this computer is still connected. Check the connection, then press "
               "Disconnect again.")
UNFINISHED = ("Agents on this computer are disconnected, but this computer could not remove its saved sign-in. "
              "Tavlin Zuzid will try again each time it starts.")
BUSY = ("Tavlin Zuzid is busy with this computer's agent sign-in, so this computer is still connected. Wait a moment, "
        "then press Disconnect again.")
NOT_SHOWN = "This saved sign-in has changed since it was shown. Nothing was ended. Check what is saved now."
TOOLS_OFF = "Turn on \"Agent tools on this computer\" in Settings and sign them in, then send again."
NO_SUCH_SERVER = 'not_found: No server called "web" is in your vault, and it holds no servers this agent can see.'
LOCKED = "Unlock Tavlin Zuzid first, then change the agent browser."
NOT_LOOPBACK = ("The agent browser's address is plain http on this computer (127.0.0.1, localhost or [::1]) with its "
                "port and nothing else, like http://localhost:9222.")


def control_get(path):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(signed.CONTROL + path, timeout=30) as answer:
        return json.load(answer)


def test_env():
    return {k: v for k, v in os.environ.items() if k.startswith("TAVLIN_TEST_")}


def revocations():
    return [e for e in control_get("/log")["entries"] if e["target"].split("?")[0] == "/oauth/revoke"]


def kept_record():
    found = subprocess.run(["secret-tool", "lookup"] + AGENT_ITEM, capture_output=True, text=True)
    return json.loads(found.stdout) if found.returncode == 0 and found.stdout.strip() else {}


def send_ask():
    return {"secret": "s1", "server": "web", "path": "/srv/app/.env", "var": "API_KEY", "session": "sess"}


class Base(unittest.TestCase):
    timeout = harness.TIMEOUT

    def setUp(self):
        run_guard.need_private_keyring(self)
        self.home = signed.paired_home(harness.BINARY)
        self.addCleanup(run_guard.remove_tree, self.home)
        signed.sign_in(self.home, PROBE)
        signed.control("/log/clear", {})
        self.app = None
        self.start()

    def start(self):
        if self.app:
            self.app.quit()
            self.app.close()
        self.app = harness.Headless(home=self.home, memory_keys=False, env=test_env(), timeout=self.timeout)
        self.app.keep_home()
        self.addCleanup(self.app.close)
        self.app.started()

    def ok(self, command, args=None):
        answer = self.app.call(command, args)
        self.assertTrue(answer.get("ok"), answer)
        return answer.get("value")

    def error(self, command, args=None):
        answer = self.app.call(command, args)
        self.assertFalse(answer.get("ok"), answer)
        return answer["error"]

    def data_dir(self):
        return os.path.join(self.home, ".local", "share", "ai.tavlin.vault")

    def markers(self):
        folder = os.path.join(self.data_dir(), "agent-tools-retired")
        if not os.path.isdir(folder):
            return {}
        out = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                out[name] = f.read()
        return out


class AgentsPageTest(Base):
    def test_disconnect(self):
        earlier = self.markers()
        self.assertEqual(self.ok("agent_connection"), {"signed_in": True, "waiting": False, "apart": "no", "shown": None})

        signed.control("/script", {"host": "sign_in", "method": "POST", "path": "/oauth/revoke", "times": 1,
                                   "status": 503})
        self.assertEqual(self.error("agent_disconnect", {"shown": None}), UNAVAILABLE)
        self.assertEqual(self.markers(), earlier, "the marker was taken back")
        self.assertTrue(self.ok("agent_connection")["signed_in"])

        self.assertEqual(self.ok("agent_disconnect", {"shown": None}), {"newer_kept": False})
        self.assertEqual([e["status"] for e in revocations()], [503, 200])
        added = {k: v for k, v in self.markers().items() if k not in earlier}
        self.assertEqual(list(added.values()), [b"ended\n"])
        self.assertNotIn("refresh", kept_record())
        self.assertFalse(self.ok("agent_connection")["signed_in"])
        # Nothing kept any more: nothing to end.
        self.assertEqual(self.ok("agent_disconnect", {"shown": None}), {"newer_kept": False})
        self.assertEqual(len(revocations()), 2)

    def test_end_what_was_shown(self):
        # A kept sign-in whose mark is not pinned while state.json has a mark made afresh, not a
        # first one: both written while the app is closed.
        self.app.quit()
        self.app.close()
        self.app = None
        record = kept_record()
        record.pop("agent_tools_mark", None)
        subprocess.run(["secret-tool", "store", "--label=agent tools"] + AGENT_ITEM, input=json.dumps(record),
                       text=True, check=True)
        with open(signed.state_path(self.home)) as f:
            state = json.load(f)
        state["agent_tools_mark"] = {"first": False, "id": secrets.token_hex(16)}
        signed.write_state(self.home, state)
        self.start()
        status = self.ok("agent_connection")
        self.assertEqual(status["apart"], "unshown")
        self.assertRegex(status["shown"], r"^[0-9a-f]{64}$")
        before_restart = status["shown"]

        self.start()
        self.assertEqual(self.error("agent_disconnect", {"shown": before_restart}), NOT_SHOWN)
        self.assertEqual(revocations(), [])
        fresh = self.ok("agent_connection")["shown"]
        self.assertNotEqual(fresh, before_restart)
        self.assertEqual(self.ok("agent_disconnect", {"shown": fresh}), {"newer_kept": False})
        self.assertEqual(len(revocations()), 1)
        self.assertEqual(self.ok("agent_connection")["apart"], "no")

    def test_send(self):
        self.assertEqual(self.error("secret_send_to_server", {"ask": send_ask()}), NO_SUCH_SERVER)
        self.assertEqual(self.app.events("agent-tap"), [None])

        with open(signed.state_path(self.home)) as f:
            state = json.load(f)
        state["agent_tools"] = False
        signed.write_state(self.home, state)
        signed.control("/log/clear", {})
        self.assertEqual(self.error("secret_send_to_server", {"ask": send_ask()}), TOOLS_OFF)
        self.assertEqual(control_get("/log")["entries"], [])
        self.assertEqual(self.app.events("agent-tap"), [None])

    def test_agent_browser(self):
        data = self.data_dir()
        saved = os.path.join(data, "agent-browser.vault")
        self.assertEqual(self.error("agent_browser_set", {"address": "http://localhost:9222/"}), LOCKED)
        self.assertFalse(os.path.exists(saved))

        self.ok("agent_channel_lock_state", {"unlocked": True, "seconds": 60})
        view = self.ok("agent_browser_set", {"address": "http://localhost:9222/"})
        self.assertEqual(view["browser"], "http://localhost:9222")
        key = subprocess.run(["secret-tool", "lookup"] + DATA_KEY, capture_output=True).stdout
        self.assertEqual(len(key), 32)

        def opened(path, context):
            with open(path) as f:
                envelope = json.load(f)
            return AESGCM(key).decrypt(base64.b64decode(envelope["nonce"]), base64.b64decode(envelope["ct"]),
                                       context.encode())

        self.assertEqual(opened(saved, "tavlin-vault/agent-browser/v1"), b'{"v":1,"address":"http://localhost:9222"}')
        store = json.loads(opened(os.path.join(data, "agent-access.vault"), "tavlin-vault/agent-access/v1"))
        self.assertEqual(store["activity"][0]["outcome"], "agent_browser_set")
        self.assertEqual(store["activity"][0]["reason"], "changed_in_settings")

        self.assertEqual(self.error("agent_browser_set", {"address": "http://localhost:9222/json"}), NOT_LOOPBACK)
        cleared = self.ok("agent_browser_set", {"address": None})
        self.assertIsNone(cleared["browser"])
        self.assertFalse(os.path.exists(saved))
        self.assertFalse(os.path.exists(os.path.join(data, "agent-browser-unconfirmed.vault")))


class BusyTest(Base):
    timeout = 60

    def test_refresh_lock_held(self):
        digest = hashlib.sha256(ORIGIN.encode()).hexdigest()[:16]
        path = os.path.join(self.data_dir(), f"agent-tools-refresh-{digest}.lock")
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        # Held until the answer comes: a lock let go on a timer of its own can be let go before the
        # application's 30 s have run out, when a loaded machine is slow to hand it the call. A wait
        # without an end is caught by the call's own 60 s.
        try:
            self.assertEqual(self.error("agent_disconnect", {"shown": None}), BUSY)
        finally:
            os.close(fd)
        self.assertEqual(revocations(), [])


class LockedKeyringTest(Base):
    def test_removal_refused(self):
        prompter = sealed.Prompter("dismiss")
        self.addCleanup(prompter.close)
        signed.control("/script", {"host": "sign_in", "method": "POST", "path": "/oauth/revoke", "times": 1,
                                   "stall_before": 3, "process": True})
        self.app.send({"id": 900, "invoke": "agent_disconnect", "args": {"shown": None}})
        # The stand-in logs the revocation when it arrives, then stalls it: lock the keyring then.
        deadline = time.monotonic() + harness.TIMEOUT
        while not revocations():
            self.assertLess(time.monotonic(), deadline, "the revocation did not arrive")
            time.sleep(0.05)
        self.assertIsNone(revocations()[0]["status"], "still stalled")
        sealed.lock_keyring()
        answer = self.app.wait_for(lambda l: l.get("id") == 900, "the disconnect's answer")
        self.assertEqual(answer.get("error"), UNFINISHED)
        self.app.sync()
        self.assertIn(None, self.app.events("agent-tools"))
        self.assertTrue(self.ok("agent_tools_get")["cleanup_unfinished"])


if __name__ == "__main__":
    harness.take_binary("usage: agents_page_e2e.py <tavlin-headless> <tavlin-session-probe> [unittest arguments]")
    PROBE = sys.argv.pop(1)
    unittest.main()
