"""tavlin-vault mcp loads what its first tools/list needs once initialize is answered, before the
agent asks for the list: the hash library always, and the GLib module (the key store's) only while
agent tools are on, when the listing's sign-in check reads the key store, and only where a session
bus may be found: without one the key store cannot be asked, and the listing is answered without it.

Usage: load_ahead_test.py <path of tavlin-vault> --api-host <API host> [unittest arguments]
"""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR
import program_args  # noqa: E402
from paired_home import write_paired_state  # noqa: E402

BINARY = None
API_HOST = None
# How long the loading may take on a busy machine; the mended program needs milliseconds.
LIMIT = 30
GLIB_MODULE = "tavlin-glib.so"
CRYPTO = "libcrypto.so"


class LoadAhead(unittest.TestCase):
    def setUp(self):
        self.home = run_guard.temp_dir("tavlin-mcp-load-")
        self.addCleanup(run_guard.remove_tree, self.home)

    def start(self, agent_tools, bus):
        write_paired_state(self.home, API_HOST, agent_tools)
        # The real key store, as an agent application starts the bridge.
        env = {k: v for k, v in os.environ.items() if k not in ("TAVLIN_KEY_STORE", "DISPLAY")}
        env["HOME"] = self.home
        # A runtime folder without a bus in it; with `bus`, an address where none answers, so the
        # key store is asked and fails at once.
        env["XDG_RUNTIME_DIR"] = run_guard.temp_dir("tavlin-mcp-runtime-")
        self.addCleanup(run_guard.remove_tree, env["XDG_RUNTIME_DIR"])
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(env["XDG_RUNTIME_DIR"], "no-bus")
        else:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        bridge = subprocess.Popen([BINARY, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.addCleanup(bridge.wait, timeout=LIMIT)
        self.addCleanup(bridge.stdin.close)
        return bridge

    def ask(self, bridge, request_id, method, params=None):
        line = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            line["params"] = params
        bridge.stdin.write((json.dumps(line) + "\n").encode())
        bridge.stdin.flush()
        answer = json.loads(bridge.stdout.readline())
        self.assertEqual(answer.get("id"), request_id, answer)
        return answer["result"]

    def mapped(self, bridge):
        """The file names mapped by the process that answers: the started one's child where it has
        one (the worker its open keeper forks), else the started one."""
        with open(f"/proc/{bridge.pid}/task/{bridge.pid}/children") as f:
            children = f.read().split()
        pid = children[0] if children else bridge.pid
        with open(f"/proc/{pid}/maps") as f:
            return {line.split()[-1].rsplit("/", 1)[-1] for line in f if "/" in line}

    def wait_mapped(self, bridge, names):
        give_up = time.monotonic() + LIMIT
        while True:
            mapped = self.mapped(bridge)
            if all(any(m.startswith(n) for m in mapped) for n in names) or time.monotonic() > give_up:
                return mapped
            time.sleep(0.02)

    def test_what_the_first_listing_needs_is_loaded_once_initialize_is_answered(self):
        cases = [
            # (agent tools, a session bus to find, loaded before the listing is asked for, never
            # loaded, tools listed at least)
            (True, True, (CRYPTO, GLIB_MODULE), (), 1),
            (True, False, (CRYPTO,), (GLIB_MODULE,), 1),
            (False, True, (CRYPTO,), (GLIB_MODULE,), 1),
        ]
        for agent_tools, bus, ahead, never, tools in cases:
            with self.subTest(agent_tools=agent_tools, bus=bus):
                bridge = self.start(agent_tools, bus)
                before = self.mapped(bridge)
                for name in ahead + never:
                    self.assertFalse(any(m.startswith(name) for m in before), f"{name} loaded at start")
                self.ask(bridge, 1, "initialize", {"protocolVersion": "2025-06-18",
                                                   "clientInfo": {"name": "load-test", "version": "1"}})
                mapped = self.wait_mapped(bridge, ahead)
                for name in ahead:
                    self.assertTrue(any(m.startswith(name) for m in mapped), f"{name} not loaded ahead")
                listed = self.ask(bridge, 2, "tools/list")["tools"]
                self.assertGreaterEqual(len(listed), tools)
                self.assertEqual(listed[0]["name"], "connect_tavlin_vault")
                mapped = self.mapped(bridge)
                for name in never:
                    self.assertFalse(any(m.startswith(name) for m in mapped), f"{name} loaded")


if __name__ == "__main__":
    BINARY, API_HOST = program_args.take_program_and_api_host()
    unittest.main()
