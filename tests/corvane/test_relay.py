"""The stand-in's relay end: only a device-signed upgrade with the access session becomes a host
connection, one per device, and a host's unmasked frame is refused.

    cd tests/corvane && /usr/bin/python3 -m unittest -v test_relay
"""

import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import time
import unittest
from unittest import mock

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import corvane  # noqa: E402
import encoding  # noqa: E402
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

    def test_a_masked_frame_is_read_in_each_length_form(self):
        status, tls = self.upgrade()
        self.assertEqual(status, 101)
        # Pings, each answered with its payload: 7-bit, 16-bit and 64-bit lengths in turn.
        for size, length in ((5, bytes([0x85])), (300, b"\xfe" + struct.pack(">H", 300)),
                             (70000, b"\xff" + struct.pack(">Q", 70000))):
            payload, mask = os.urandom(size), os.urandom(4)
            tls.sendall(b"\x89" + length + mask + relay.unmask(payload, mask))
            first, got = read_server_frame(tls)
            self.assertEqual(first, 0x8A)
            self.assertEqual((size, got), (size, payload))

    def test_a_tap_takes_the_stream_at_a_frame_boundary_and_its_answers_reach_the_host(self):
        status, tls = self.upgrade()
        self.assertEqual(status, 101)
        joined = self.control.post("/relay/join", {"c": "v1"})
        self.assertEqual(json.loads(read_server_frame(tls)[1])["t"], "join")
        # The host's hello (unsigned: the keys come from it all the same) and one sealed message,
        # so that the tap's line has a count to carry.
        private = x25519.X25519PrivateKey.generate()
        host_key = encoding.b64url(private.public_key().public_bytes(serialization.Encoding.Raw,
                                                                      serialization.PublicFormat.Raw))
        hello = {"v": relay.PROTOCOL, "host_key": host_key, "device_id": "device-1", "time": 0, "sig": ""}
        shared = private.exchange(x25519.X25519PublicKey.from_public_bytes(
            encoding.b64url_decode(joined["viewer_key"])))
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes.fromhex(joined["ticket_hash"]),
                   info=(relay.PROTOCOL + " host->viewer").encode()).derive(shared)
        sealed = AESGCM(key).encrypt(relay.nonce(0), b'{"t":"listed","sessions":[]}', None)
        for data in (json.dumps(hello).encode(), sealed):
            tls.sendall(masked_text({"t": "data", "c": "v1", "d": encoding.b64std(data)}))
        wait_for(lambda: self.control.get("/relay")["viewers"]["v1"]["received"] == 1)

        path = os.path.join(run_guard.temp_dir("tavlin-relay-tap-"), "tap.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        listener.listen(1)
        self.control.post("/relay/tap", {"c": "v1", "path": path})
        tap = listener.accept()[0]
        self.addCleanup(tap.close)
        ping = b"\x89\x82" + b"\x01\x02\x03\x04" + relay.unmask(b"hi", b"\x01\x02\x03\x04")
        frames = masked_text({"t": "data", "c": "v1", "d": "AAAA"}) + ping
        tls.sendall(frames)
        line = f"{key.hex()} 1\n".encode()
        self.assertEqual(read_exact(tap, len(line) + len(frames)), line + frames)
        # Nothing of it was the stand-in's to read: its viewer opened no more.
        self.assertEqual(self.control.get("/relay")["viewers"]["v1"]["received"], 1)

        tap.sendall(b"\x8a\x02hi")
        self.assertEqual(read_exact(tls, 4), b"\x8a\x02hi")
        tap.close()
        wait_for(lambda: self.control.get("/relay")["hosts"] == [])


class QuickBase64(unittest.TestCase):
    def test_each_decoder_gives_the_bytes_and_refuses_what_is_not_base64(self):
        for name, decoder in (("openssl", encoding._DECODE_BLOCK), ("python", None)):
            with self.subTest(name), mock.patch.object(encoding, "_DECODE_BLOCK", decoder):
                for size in range(0, 12):
                    data = os.urandom(size)
                    self.assertEqual(encoding.b64std_decode_quick(base64.b64encode(data).decode()), data)
                for text in ("a", "abcde", "@@@@"):
                    with self.assertRaises(ValueError, msg=text):
                        encoding.b64std_decode_quick(text)


def masked_text(value):
    payload, mask = json.dumps(value).encode(), os.urandom(4)
    length = bytes([0x80 | len(payload)]) if len(payload) < 126 else b"\xfe" + struct.pack(">H", len(payload))
    return b"\x81" + length + mask + relay.unmask(payload, mask)


def read_server_frame(tls):
    """The first byte of an unmasked frame and its payload."""
    head = read_exact(tls, 2)
    extended = {126: 2, 127: 8}.get(head[1], 0)
    size = int.from_bytes(read_exact(tls, extended), "big") if extended else head[1]
    return head[0], read_exact(tls, size)


def wait_for(check, limit=30):
    deadline = time.monotonic() + limit
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.02)


def read_exact(tls, n):
    data = b""
    while len(data) < n:
        more = tls.recv(n - len(data))
        if not more:
            raise EOFError
        data += more
    return data


if __name__ == "__main__":
    unittest.main()
