"""The whole road of an agent connect: a signed-out bridge, started by the MCP SDK's own client
(whole_road_agent.mjs), is asked for connect_tavlin_vault; it begins the sign-in in the running
application (tavlin-headless) and hands its authorize address to the window through the agent
channel. The test plays the page: it takes the connect, asks the stand-in for the request's
"redirect_to" as Corvane gives it to the window, and delivers it; the application finishes the
sign-in, and the agent hears tools/list_changed and finds the stand-in's tools listed.

Usage: whole_road_test.py <path of tavlin-headless> <path of node> [unittest arguments]
Run it under tests/corvane/fixture.py (add_corvane_test), which names the stand-in.
"""

import json
import os
import queue
import subprocess
import sys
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
AGENT = os.path.join(HERE, "whole_road_agent.mjs")
STANDIN_ENV = ("TAVLIN_TEST_CA_FILE", "TAVLIN_TEST_HOST_MAP")
LINE_LIMIT = 150


class Agent:
    """whole_road_agent.mjs over the bridge `tavlin-headless mcp`, its lines read as they come."""

    def __init__(self, home):
        env = dict(os.environ, HOME=home, TAVLIN_KEY_STORE="memory")
        self.proc = subprocess.Popen([NODE, AGENT, harness.BINARY, "mcp"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(json.loads(raw))
        self.lines.put(None)

    def next(self, what):
        try:
            line = self.lines.get(timeout=LINE_LIMIT)
        except queue.Empty:
            line = None
        if line is None or "error" in line:
            raise AssertionError(f"the agent gave no {what}: {line}; stderr {b''.join(self.stderr)!r}")
        return line

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class WholeRoadTest(unittest.TestCase):
    def setUp(self):
        with open(os.environ["TAVLIN_TEST_CORVANE_STATE"]) as f:
            state = json.load(f)
        self.hosts = state["hosts"]
        self.control = Control(state["control"])
        self.control.reset()
        # Corvane's authorization endpoint on its sign-in host, which the channel hands on.
        self.control.post("/oauth", {"authorize_host": "sign_in"})
        self.app = harness.Headless(prepare=self.prepare, env={k: os.environ[k] for k in STANDIN_ENV})
        self.addCleanup(self.app.close)
        self.app.timeout = LINE_LIMIT
        self.app.started()

    def prepare(self, run):
        """A computer connected to the vault, with agent tools on and not yet signed in."""
        os.makedirs(run.data_dir(), exist_ok=True)
        with open(os.path.join(run.data_dir(), "state.json"), "w") as f:
            json.dump({"device": {"tier": "personal", "api_origin": f"https://{self.hosts['api']}",
                                  "device_id": "device-1", "name": "test computer", "key_storage": "secret_service"},
                       "agent_tools": True, "agent_tools_mark": {"first": False, "id": "2e" * 16}}, f)

    def connect_prompt(self, agent):
        """The window's connect prompt; a bridge that answers the agent first fails the test at once."""
        deadline = time.monotonic() + LINE_LIMIT
        self.app.timeout = 1
        try:
            while time.monotonic() < deadline:
                try:
                    return self.app.seen_or_wait_for(lambda l: l.get("event") == "agent-connect", "prompt")["payload"]
                except AssertionError:
                    if not agent.lines.empty():
                        self.fail(f"the bridge answered before the window had the connect: {agent.lines.get()}")
        finally:
            self.app.timeout = LINE_LIMIT
        self.fail("the window got no connect prompt")

    def ok(self, command, args):
        answer = self.app.call(command, args)
        self.assertTrue(answer["ok"], answer)
        return answer.get("value")

    def test_a_signed_out_bridge_connects_through_the_window(self):
        agent = Agent(self.app.home)
        self.addCleanup(agent.close)
        stand_in_tools = set(default_tools())
        before = agent.next("tool list")["tools"]
        self.assertIn("connect_tavlin_vault", before)
        self.assertFalse(stand_in_tools & set(before), before)

        prompt = self.connect_prompt(agent)
        self.ok("agent_connect_answer", {"id": prompt["id"], "handed": True})
        result = agent.next("connect result")["connect"]
        self.assertFalse(result.get("isError"), result)
        self.assertTrue(result["content"][0]["text"].startswith("Tavlin Zuzid opened its approval window"), result)

        given = self.control.get(f"/oauth/redirect_to?oauth_request_id={prompt['oauth_request_id']}")["redirect_to"]
        self.ok("agent_connect_deliver", {"id": prompt["id"], "redirectTo": given})
        after = agent.next("changed tool list")
        self.assertEqual(after["changed"], True)
        self.assertLessEqual(stand_in_tools, set(after["tools"]), after)


if __name__ == "__main__":
    harness.take_binary(__doc__)
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    NODE = sys.argv.pop(1)
    unittest.main()
