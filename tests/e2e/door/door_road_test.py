"""The door's whole road with real peers: tavlin-headless is the application, and agents (the MCP
SDK's own client in door_agent.mjs) start its bridges with `tavlin-headless mcp`.

- Two signed-out bridges ask for connect_tavlin_vault: the first begins the sign-in in the
  application and, its window not taking it, opens the address in the browser; the second joins
  it, and is told that it waits in the browser. The test is the browser: /usr/bin/xdg-open is a
  script that logs its argument (bound over it in a mount namespace of this test's own), and curl
  follows the logged address to the stand-in and back to the application's loopback listener.
  Each bridge then hears tools/list_changed once and lists the stand-in's tools through the
  application's sign-in. A sign-in the person refuses reaches each bridge as one note and one
  warning.
- A bridge whose executable is replaced by an update takes over in the same process and says so
  to the application, which lists it as stale until the agent lists its tools again.

Usage: door_road_test.py <path of tavlin-headless> <path of node> [unittest arguments]
Run it as root under tests/corvane/fixture.py (add_corvane_test), which names the stand-in; it
moves itself into a mount namespace of its own.
"""

import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "corvane"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness  # noqa: E402
from client import Control  # noqa: E402
from credentials import default_tools  # noqa: E402

NODE = None
AGENT = os.path.join(HERE, "door_agent.mjs")
STANDIN_ENV = ("TAVLIN_TEST_CA_FILE", "TAVLIN_TEST_HOST_MAP")
# Given to the run inside the mount namespace: the inode of the namespace it was started from.
OUTER_MNT_NS = "--outer-mnt-ns="
XDG_OPEN = "/usr/bin/xdg-open"
BROWSER_LOG = None
LIMIT = 150

# The joined sign-in waits in the browser, where the first bridge opened it: no approval window is
# named.
JOINED = "A sign-in is already open in the person's browser — ask them to approve it there."
OPENED = re.compile(r"^Opened the Tavlin sign-in in the person's browser \((\S+)\)\. Ask them to approve it; the "
                    r"vault's tools appear when it completes\.$")
TOOK_OVER = b"tavlin: this bridge took over from the one it updated, on the same connection\n"


class Agent:
    """door_agent.mjs over one bridge; step() sends a step and answers its line."""

    def __init__(self, home, program):
        env = dict(os.environ, HOME=home, TAVLIN_KEY_STORE="memory")
        self.proc = subprocess.Popen([NODE, AGENT, program, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()
        self.pid = self.next("the bridge's start")["bridge"]

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(json.loads(raw))
        self.lines.put(None)

    def err(self):
        return b"".join(self.stderr)

    def err_once_it_has(self, text, limit=20):
        """Standard error once `text` is in it (it comes through a pipe of its own, so it may
        trail the agent's answers), or as it is at the limit."""
        give_up = time.monotonic() + limit
        while text not in self.err() and time.monotonic() < give_up:
            time.sleep(0.05)
        return self.err()

    def next(self, what, limit=LIMIT):
        try:
            line = self.lines.get(timeout=limit)
        except queue.Empty:
            line = None
        if line is None or "error" in line:
            raise AssertionError(f"the agent gave no {what}: {line}; stderr {self.err()!r}")
        return line

    def send(self, do, **step):
        self.proc.stdin.write(json.dumps(dict(step, do=do)).encode() + b"\n")
        self.proc.stdin.flush()

    def step(self, do, **step):
        self.send(do, **step)
        return self.next(do)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


def browser_visits():
    try:
        with open(BROWSER_LOG) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class DoorRoad(unittest.TestCase):
    binary = None  # the application's program; harness.BINARY when None

    def setUp(self):
        with open(os.environ["TAVLIN_TEST_CORVANE_STATE"]) as f:
            self.standin = json.load(f)
        self.control = Control(self.standin["control"])
        self.control.reset()
        if os.path.exists(BROWSER_LOG):
            os.unlink(BROWSER_LOG)
        self.app = harness.Headless(prepare=self.prepare, env={k: os.environ[k] for k in STANDIN_ENV},
                                    binary=self.binary)
        self.addCleanup(self.app.close)
        self.app.timeout = LIMIT
        self.app.started()

    def prepare(self, run):
        """A computer connected to the vault, with agent tools on and not yet signed in."""
        os.makedirs(run.data_dir(), exist_ok=True)
        with open(os.path.join(run.data_dir(), "state.json"), "w") as f:
            json.dump({"device": {"tier": "personal", "api_origin": f"https://{self.standin['hosts']['api']}",
                                  "device_id": "device-1", "name": "test computer", "key_storage": "secret_service"},
                       "agent_tools": True, "agent_tools_mark": {"first": False, "id": "3f" * 16}}, f)

    def agent(self, program=None):
        agent = Agent(self.app.home, program or harness.BINARY)
        self.addCleanup(agent.close)
        return agent

    def ok(self, command, args=None):
        answer = self.app.call(command, args)
        self.assertTrue(answer["ok"], answer)
        return answer.get("value")


class TwoBridges(DoorRoad):
    def connect(self, agent):
        """connect_tavlin_vault's result text. The window does not take the sign-in: the test, as
        the page, answers a connect prompt that comes with "not handed"."""
        agent.send("connect")
        deadline = time.monotonic() + LIMIT
        answered = set()
        self.app.timeout = 0.2
        try:
            while time.monotonic() < deadline:
                if not agent.lines.empty():
                    result = agent.next("connect result")["connect"]
                    self.assertFalse(result.get("isError"), result)
                    return result["content"][0]["text"]
                try:
                    prompt = self.app.seen_or_wait_for(
                        lambda l: l.get("event") == "agent-connect" and l["payload"]["id"] not in answered, "prompt")
                except AssertionError:
                    continue
                answered.add(prompt["payload"]["id"])
                self.ok("agent_connect_answer", {"id": prompt["payload"]["id"], "handed": False})
        finally:
            self.app.timeout = LIMIT
        self.fail(f"no connect result; stderr {agent.err()!r}")

    def browse(self, address):
        """The person's browser: follows the address to the stand-in and its redirect back."""
        connect_to = []
        for entry in self.standin["host_map"].split(","):
            host, _, target = entry.partition("=")
            connect_to += ["--connect-to", f"{host}:443:{target}"]
        return subprocess.run(["curl", "-sS", "-L", "--noproxy", "*", "--cacert", self.standin["ca_file"],
                               *connect_to, address], capture_output=True, text=True, timeout=LIMIT)

    def open_two_bridges(self):
        """Bridges A and B ask to connect; answers them and the address the browser was given."""
        a = self.agent()
        before = a.step("list")["tools"]
        self.assertIn("connect_tavlin_vault", before)
        self.assertFalse(set(default_tools()) & set(before), before)

        opened = OPENED.match(self.connect(a))
        self.assertIsNotNone(opened)
        address = opened.group(1)
        give_up = time.monotonic() + 20
        while not browser_visits() and time.monotonic() < give_up:
            time.sleep(0.05)
        self.assertEqual(browser_visits(), [address])

        b = self.agent()
        self.assertEqual(self.connect(b), JOINED)
        self.assertEqual(browser_visits(), [address], "the joined sign-in opens nothing")
        return a, b, address

    def test_the_second_bridge_joins_and_both_list_the_vaults_tools(self):
        a, b, address = self.open_two_bridges()
        visit = self.browse(address)
        self.assertEqual(visit.returncode, 0, visit.stderr)

        for agent in (a, b):
            self.assertEqual(agent.step("wait", ms=LIMIT * 1000, settle=2000), {"changed": 1, "warnings": []})
        self.app.seen_or_wait_for(lambda l: l.get("event") == "agent-tools", "the agent-tools event")
        # Neither bridge keeps a sign-in of its own (their key stores live in their own memory):
        # they list through the application's.
        for agent in (a, b):
            self.assertLessEqual(set(default_tools()), set(agent.step("list")["tools"]))
        self.assertNotIn(b"did not complete", a.err() + b.err())

    def test_a_refused_sign_in_reaches_each_bridge_once(self):
        self.control.post("/oauth", {"authorize": "access_denied"})
        a, b, address = self.open_two_bridges()
        self.browse(address)

        codes = set()
        for agent in (a, b):
            news = agent.step("wait", ms=LIMIT * 1000, settle=2000)
            self.assertEqual((news["changed"], len(news["warnings"])), (0, 1), news)
            err = agent.err_once_it_has(b"tavlin: the sign-in did not complete")
            notes = re.findall(rb"tavlin: the sign-in did not complete \(([a-z_]+)\)\n", err)
            self.assertEqual(len(notes), 1, err)
            codes.add(notes[0])
        self.assertEqual(len(codes), 1, "both bridges end with the one outcome")
        self.assertNotIn("agent-tools", [l.get("event") for l in self.app.lines])


class TakeOver(DoorRoad):
    """The application runs from the updated program; the bridge from the one it replaces."""

    @classmethod
    def setUpClass(cls):
        # Beside the program, so that a hard link can stand for the installed bridge.
        cls.folder = tempfile.mkdtemp(prefix="door-road-", dir=os.path.dirname(harness.BINARY))
        cls.binary = os.path.join(cls.folder, "update")
        shutil.copy2(harness.BINARY, cls.binary)
        os.makedirs(os.path.join(cls.folder, "bin"))
        cls.program = os.path.join(cls.folder, "bin", "tavlin-headless")
        os.link(harness.BINARY, cls.program)
        # Each program finds its GLib module beside it, as in the build folder.
        module = os.path.join(os.path.dirname(harness.BINARY), "tavlin-glib.so")
        for folder in (cls.folder, os.path.join(cls.folder, "bin")):
            os.link(module, os.path.join(folder, "tavlin-glib.so"))

    @classmethod
    def tearDownClass(cls):
        run_guard.remove_tree(cls.folder)

    def sessions(self):
        return {s["pid"]: s for s in self.ok("agent_sessions")}

    def test_a_bridge_that_took_over_is_stale_until_it_lists_again(self):
        agent = self.agent(self.program)
        agent.step("list")
        # The program it runs is not the application's: the door does not list it.
        self.assertNotIn(agent.pid, self.sessions())

        os.link(self.binary, self.program + ".next")
        os.rename(self.program + ".next", self.program)
        self.assertEqual(agent.step("ping"), {"pong": True})
        self.assertIn(TOOK_OVER, agent.err_once_it_has(TOOK_OVER))
        self.assertEqual(agent.step("wait", ms=10_000, settle=500), {"changed": 1, "warnings": []})

        listed = self.sessions().get(agent.pid)
        self.assertIsNotNone(listed, f"the bridge {agent.pid} was not listed; stderr {agent.err()!r}")
        self.assertEqual((listed["agent"], listed["stale"]), ("tavlin-door-road", True), listed)
        agent.step("list")
        self.assertEqual(self.sessions()[agent.pid]["stale"], False)
        self.assertEqual(agent.err().count(TOOK_OVER), 1)


def in_namespace():
    """This test inside a mount namespace of its own, where xdg-open only logs its argument."""
    global BROWSER_LOG
    work = run_guard.temp_dir("door-road-browser-")
    try:
        BROWSER_LOG = os.path.join(work, "visits")
        script = os.path.join(work, "xdg-open")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{BROWSER_LOG}'\n")
        os.chmod(script, 0o755)
        subprocess.run(["mount", "--bind", script, XDG_OPEN], check=True)
        unittest.main()
    finally:
        run_guard.remove_tree(work)


if __name__ == "__main__":
    harness.take_binary(__doc__)
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if os.geteuid() != 0:
        sys.exit("runs as root only (it binds a script over xdg-open in a mount namespace of its own)")
    recorded = sys.argv.pop(1)[len(OUTER_MNT_NS):] if sys.argv[1].startswith(OUTER_MNT_NS) else None
    # xdg-open is bound over only once this runs in another mount namespace than the one recorded
    # before unshare.
    if not run_guard.left_namespace("mnt", recorded):
        sys.exit(subprocess.run(["unshare", "--mount", "--fork", "--propagation", "private", "/usr/bin/python3",
                                 os.path.abspath(__file__), harness.BINARY,
                                 OUTER_MNT_NS + str(run_guard.namespace_inode("mnt"))] + sys.argv[1:]).returncode)
    NODE = sys.argv.pop(1)
    in_namespace()
