"""tavlin-vault mcp opens its session with the Secret Service once initialize is answered, before the
agent asks for the list, and its listings share that one session while the same service runs; a
service started again is asked afresh. Against tests/e2e/fake_secret_service.py, which prints every
call it is asked, on a private session bus.

Usage (on a private session bus, as its CTest entry runs it):
    dbus-run-session -- keyring_session_test.py <path of tavlin-vault> --api-host <API host> [unittest arguments]
"""

import json
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR
import program_args  # noqa: E402
from paired_home import write_paired_state  # noqa: E402

BINARY = None
API_HOST = None
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake_secret_service.py")
# How long anything here may take on a busy machine; the program needs milliseconds.
CEILING = 30
OPEN_SESSION = "call org.freedesktop.Secret.Service.OpenSession"
SESSION_OPENED = "session opened"
SEARCH = "call org.freedesktop.Secret.Service.SearchItems"
GET_ALL = "call org.freedesktop.DBus.Properties.GetAll"
# The keyring's time limit in the run with a service that never answers.
LIMIT_MS = 2000


class Service:
    """The fake Secret Service, with the calls it printed collected as they come."""

    def __init__(self, test, mode="prompt"):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE, mode], stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.end)
        test.assertEqual(self.proc.stdout.readline().strip(), "ready")
        self.calls = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.calls.append(line.strip())
                self.changed.notify_all()

    def count(self, call):
        with self.changed:
            return self.calls.count(call)

    def asked(self):
        with self.changed:
            return list(self.calls)

    def wait_count(self, call, at_least):
        """The number of `call`s asked, once it is at least `at_least` or the ceiling passed."""
        with self.changed:
            self.changed.wait_for(lambda: self.calls.count(call) >= at_least, timeout=CEILING)
            return self.calls.count(call)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=CEILING)
        self.proc.stdout.close()


class KeyringSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise unittest.SkipTest("no session bus: run this under dbus-run-session")
        os.environ.setdefault("TAVLIN_TEST_KEY_SERVICE_SUFFIX", ".test")

    def setUp(self):
        self.home = run_guard.temp_dir("tavlin-mcp-keyring-")
        self.addCleanup(run_guard.remove_tree, self.home)
        self.next_id = 0

    def start(self, env=None):
        """A bridge of a paired home with agent tools on and no sign-in, on the real key store."""
        write_paired_state(self.home, API_HOST)
        env = dict({k: v for k, v in os.environ.items() if k != "TAVLIN_KEY_STORE"}, **(env or {}))
        env["HOME"] = self.home
        bridge = subprocess.Popen([BINARY, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.addCleanup(bridge.stdout.close)
        self.addCleanup(bridge.wait, timeout=CEILING)
        self.addCleanup(bridge.stdin.close)
        return bridge

    def ask(self, bridge, method, params=None):
        self.next_id += 1
        line = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            line["params"] = params
        bridge.stdin.write((json.dumps(line) + "\n").encode())
        bridge.stdin.flush()
        answer = json.loads(bridge.stdout.readline())
        self.assertEqual(answer.get("id"), self.next_id, answer)
        return answer["result"]

    def initialize(self, bridge):
        self.ask(bridge, "initialize", {"protocolVersion": "2025-06-18",
                                        "clientInfo": {"name": "keyring-test", "version": "1"}})

    def listed(self, bridge, service, searches):
        """One tools/list, answered signed out after the sign-in check asked `service`; answers
        the number of searches it has been asked by then, more than `searches`."""
        tools = self.ask(bridge, "tools/list")["tools"]
        self.assertEqual(tools[0]["name"], "connect_tavlin_vault")
        now = service.wait_count(SEARCH, searches + 1)
        self.assertGreater(now, searches, "the listing reads the sign-in from the keyring")
        return now

    def test_the_session_is_opened_ahead_and_shared_by_the_listings(self):
        service = Service(self)
        bridge = self.start()
        self.initialize(bridge)
        # Before the agent asks for the list.
        self.assertEqual(service.wait_count(SESSION_OPENED, 1), 1, "no session opened once initialize was answered")
        self.assertEqual(service.count(SEARCH), 0, "nothing is read before the listing")
        searches = 0
        for _ in range(3):
            searches = self.listed(bridge, service, searches)
        self.assertEqual(service.count(SESSION_OPENED), 1, "a listing opened a session of its own")

    def test_a_service_started_again_is_asked_afresh(self):
        first = Service(self)
        bridge = self.start()
        self.initialize(bridge)
        self.listed(bridge, first, 0)
        first.end()
        # The bus frees the name once the service has gone; the next one claims it.
        again = Service(self)
        self.listed(bridge, again, 0)
        # The session is opened beside the listing's search, which does not wait for it.
        self.assertEqual(again.wait_count(SESSION_OPENED, 1), 1, "the new service was not given a session")
        self.listed(bridge, again, again.count(SEARCH))

    def test_a_search_does_not_wait_for_the_session(self):
        # Only a secret's bytes need the session; the listing's reads of items that are not there
        # are answered while the service has not opened it (and never will).
        service = Service(self, "no-session")
        bridge = self.start({"TAVLIN_TEST_KEYRING_LIMIT_MS": str(4 * CEILING * 1000)})
        self.initialize(bridge)
        self.assertEqual(service.wait_count(OPEN_SESSION, 1), 1, "no session asked for once initialize was answered")
        self.listed(bridge, service, 0)
        self.assertEqual(service.count(SESSION_OPENED), 0)

    def test_a_service_that_never_answers_is_waited_for_once(self):
        # The session opened ahead and the first listing's read wait for the same service: the
        # read waits for the link being made rather than asking again, and once that ran out of
        # time the listings that follow do not ask the same service at all.
        service = Service(self, "silent")
        bridge = self.start({"TAVLIN_TEST_KEYRING_LIMIT_MS": str(LIMIT_MS)})
        self.initialize(bridge)
        for _ in range(2):
            tools = self.ask(bridge, "tools/list")["tools"]
            self.assertEqual(tools[0]["name"], "connect_tavlin_vault")
        asked = service.asked()
        self.assertEqual(asked.count(GET_ALL), 1, asked)
        self.assertEqual(asked.count(OPEN_SESSION), 0, asked)


if __name__ == "__main__":
    BINARY, API_HOST = program_args.take_program_and_api_host()
    unittest.main()
