"""The stand-in's relay end: only a device-signed upgrade with the access session becomes a host
connection, one per device, and a host's unmasked frame is refused.

    cd tests/corvane && /usr/bin/python3 -m unittest -v test_relay
"""

import base64
import hashlib
import os
import socket
import ssl
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import corvane  # noqa: E402
import relay  # noqa: E402
from client import Control, Device  # noqa: E402

STANDIN = None
WORK = None


def setUpModule():
    global STANDIN, WORK
    WORK = run_guard.temp_dir("tavlin-corvane-relay-test-")
    STANDIN = corvane.Corvane(work=WORK).start()


def tearDownModule():
    STANDIN.stop()
    run_guard.remove_tree(WORK)


class RelayEnd(unittest.TestCase):
    def setUp(self):
        self.state = STANDIN.state()
        self.control = Control(self.state["control"])
        self.control.reset()
        self.device = Device()
        self.control.post("/devices", {"device_id": "device-1", "public_key": self.device.spki_b64()})
        self.context = ssl.create_default_context(cafile=self.state["ca_file"])

    def upgrade(self, signed=True, session="sess-1"):
        """A TLS connection that sent the upgrade; its status and the socket."""
        host = self.state["hosts"]["api"]
        raw = socket.create_connection(("127.0.0.1", self.state["https_port"]), timeout=10)
        tls = self.context.wrap_socket(raw, server_hostname=host)
        self.addCleanup(tls.close)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {relay.PATH} HTTP/1.1", f"Host: {host}", "Connection: Upgrade", "Upgrade: websocket",
                 "Sec-WebSocket-Version: 13", f"Sec-WebSocket-Key: {key}"]
        if session:
            lines.append(f"X-Tavlin-Session: {session}")
        if signed:
            lines += [f"{n}: {v}" for n, v in self.device.headers("GET", relay.PATH, b"")]
        tls.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += tls.recv(1)
        status = int(head.split(b" ")[1])
        if status == 101:
            accept = base64.b64encode(hashlib.sha1((key + relay.GUID).encode()).digest()).decode()
            self.assertIn(f"Sec-WebSocket-Accept: {accept}".encode(), head)
        return status, tls

    def test_only_a_signed_upgrade_with_a_session_connects_and_only_once_per_device(self):
        self.assertEqual(self.upgrade(signed=False)[0], 401)
        self.assertEqual(self.upgrade(session="")[0], 401)
        status, _ = self.upgrade()
        self.assertEqual(status, 101)
        self.assertEqual(self.upgrade()[0], 409)
        verdicts = [u["verdict"] for u in self.control.get("/relay")["upgrades"]]
        self.assertEqual(verdicts, ["absent", "ok", "ok", "ok"])
        self.assertEqual(self.control.get("/relay")["hosts"], ["device-1"])

    def test_an_unmasked_frame_is_answered_with_close_1002(self):
        status, tls = self.upgrade()
        self.assertEqual(status, 101)
        tls.sendall(b"\x81\x02{}")
        frame = tls.recv(4)
        self.assertEqual(frame, b"\x88\x02" + struct.pack(">H", 1002))
        deadline = time.monotonic() + 10
        while self.control.get("/relay")["hosts"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.control.get("/relay")["refused"], ["unmasked"])
        self.assertEqual(self.control.get("/relay")["hosts"], [])


if __name__ == "__main__":
    unittest.main()
