"""One `tavlin-headless mcp` bridge process, spoken to over its standard streams as an agent
application speaks to it, for the door's whole-program tests."""

import json
import os
import queue
import subprocess
import threading

from headless_harness import end_process, read_json_until

PROTOCOL = "2025-06-18"


def bridge_env(home, extra=None):
    """The caller's environment with HOME set and the in-memory key store: such a bridge holds no
    device key and no sign-in of its own, so whatever it gets signed or borrowed came through the
    door."""
    env = dict(os.environ, HOME=home, TAVLIN_KEY_STORE="memory")
    env.update(extra or {})
    return env


class Bridge:
    def __init__(self, binary, home, agent, env=None, timeout=60.0):
        self.timeout = timeout
        self.proc = subprocess.Popen([binary, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=bridge_env(home, env))
        self._lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()
        self._next_id = 0
        self.request("initialize", {"protocolVersion": PROTOCOL, "capabilities": {},
                                    "clientInfo": {"name": agent, "version": "1.0"}})
        self.notify("notifications/initialized")

    def _read(self):
        for raw in self.proc.stdout:
            self._lines.put(raw)
        self._lines.put(None)

    def _send(self, message):
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()

    def notify(self, method):
        self._send({"jsonrpc": "2.0", "method": method})

    def request(self, method, params):
        """Sends a request and answers its response, passing over notifications."""
        self._next_id += 1
        ident = self._next_id
        self._send({"jsonrpc": "2.0", "id": ident, "method": method, "params": params})
        return read_json_until(self._lines, self.timeout, lambda message: message.get("id") == ident,
                               f"answer to {method}", lambda: f"stderr {self.stderr}")

    def call(self, name, arguments):
        """A tools/call's result."""
        return self.request("tools/call", {"name": name, "arguments": arguments})["result"]

    def close(self):
        end_process(self.proc)
