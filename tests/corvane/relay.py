"""The terminal relay, Corvane's side: one WebSocket (RFC 6455, written by hand) from each paired
computer, and remote viewers played by the stand-in itself with the same cryptography a browser
uses, so a test can join, type and read through the relay as a person elsewhere would.

Host endpoint (HTTPS, api host):

  GET /terminal/v1/relay/host   upgraded to a WebSocket. Refused unless device-signed (GET, the
        path, an empty body), with a non-empty X-Tavlin-Session, the upgrade headers of a version 13
        client, and no other host of the same device connected (409). Frames from the host must be
        masked: an unmasked one is answered with close 1002 and the connection dropped.

Viewers: a join sends {"t":"join", "c", "viewer_key", "ticket_hash", "attachment_id"} to the host;
the hello that comes back is checked against the paired device key (the signed text of a "HELLO"
request to "/terminal/v1/hello" whose body is the four-line hello text); then every message to
and from the viewer is sealed with AES-256-GCM under keys from X25519 and HKDF-SHA256 with the
ticket's 32 bytes as salt, nonce 0^4 || BE64(counter).

Control (plain HTTP):

  POST /relay          {"on"?: the "relay" member of the terminal status, "read_rate"?: bytes per
                       second the stand-in reads from the host (null: as fast as it comes)}
  GET  /relay          {"on", "read_rate", "hosts": device ids connected, "upgrades": [{"device_id",
                       "session", "verdict"}], "closes": [close codes the host sent, null for none],
                       "refused": [why frames were refused], "from_host": count of text messages,
                       "viewers": {c: {"hello", "hello_ok", "closed", "messages", "seqs", "output"}}}
  POST /relay/join     {"c", "attachment_id"?, "ticket_hash"?, "pad_key"?}
  POST /relay/send     {"c", "message"}: sealed to the host as that viewer
  POST /relay/relay    {"message"}: a relay message of its own (leave, attach, ...)
  POST /relay/raw      {"hex"}: bytes as they are, for frames no well-formed client sends
  POST /relay/roundtrip {"c", "s", "runs"}: keystrokes typed and timed to their echo (benchmarks)
  POST /relay/tap      {"c", "path"}: from the next frame on, the host's bytes go as they come to
                       the Unix socket at "path" (the benchmarks' compiled viewer), after one line:
                       the viewer's host->viewer key in hex and the count of its messages opened;
                       what comes back goes to the host. The connection ends with the tap.

For the benchmarks, GET /terminal/v1/relay/echo is a plain WebSocket that echoes every frame.

"messages" are the viewer's opened messages but for "out", whose bytes are gathered in "output"
(its last 64 KiB, decoded with replacement) and whose sequence numbers are in "seqs".
/reset forgets all of it and drops every host connection.
"""

import hashlib
import json
import os
import queue
import socket
import struct
import threading
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import signing
from answers import Answer
from encoding import b64std, b64std_decode, b64std_decode_quick, b64url, b64url_decode

PATH = "/terminal/v1/relay/host"
ECHO_PATH = "/terminal/v1/relay/echo"
HELLO_PATH = "/terminal/v1/hello"
PROTOCOL = "tavlin-terminal/1"
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OUTPUT_KEPT = 65536


def fresh_state():
    return {"on": False, "read_rate": None, "upgrades": [], "closes": [], "refused": [], "from_host": 0,
            "viewers": {}, "hosts": {}}


def handles(request):
    return request.role == "api" and request.path in (PATH, ECHO_PATH)


def nonce(counter):
    return b"\0\0\0\0" + struct.pack(">Q", counter)


def unmask(data, mask):
    size = len(data)
    keys = (mask * (size // 4 + 1))[:size]
    return (int.from_bytes(data, "big") ^ int.from_bytes(keys, "big")).to_bytes(size, "big")


class Viewer:
    def __init__(self, c, attachment_id, ticket_hash, pad_key):
        self.c = c
        self.attachment_id = attachment_id
        self.ticket_hash = ticket_hash
        self.private = x25519.X25519PrivateKey.generate()
        public = self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.viewer_key = b64url(public) + ("=" if pad_key else "")
        self.hello, self.hello_ok, self.closed = None, None, False
        self.to_host = self.to_viewer = self.opener = None
        self.sent = self.received = 0
        self.messages, self.seqs, self.output = [], [], bytearray()
        self.out_bytes = 0
        self.arrived = threading.Event()

    def join_message(self):
        return {"t": "join", "c": self.c, "viewer_key": self.viewer_key, "ticket_hash": self.ticket_hash,
                "attachment_id": self.attachment_id}

    def take_hello(self, cv, data):
        self.hello = json.loads(data)
        text = "\n".join((PROTOCOL, self.hello["host_key"], self.viewer_key, self.ticket_hash))
        key = cv.devices.get(self.hello.get("device_id"))
        try:
            signed = signing.signed_text("HELLO", HELLO_PATH, self.hello["device_id"], str(self.hello["time"]),
                                         text.encode())
            key.verify(b64std_decode(self.hello["sig"]), signed.encode(), ec.ECDSA(hashes.SHA256()))
            self.hello_ok = self.hello.get("v") == PROTOCOL and len(self.hello["host_key"]) == 43
        except (InvalidSignature, AttributeError, KeyError, ValueError, TypeError):
            self.hello_ok = False
        shared = self.private.exchange(x25519.X25519PublicKey.from_public_bytes(b64url_decode(self.hello["host_key"])))
        salt = bytes.fromhex(self.ticket_hash)

        def derive(info):
            return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info.encode()).derive(shared)
        self.to_host = derive(PROTOCOL + " viewer->host")
        self.to_viewer = derive(PROTOCOL + " host->viewer")
        self.opener = AESGCM(self.to_viewer)

    def take_sealed(self, data):
        # Every chunk of a relayed shell's output passes through here, slower than the relay can
        # write them: the rate benchmark hands the stream to a compiled viewer (/relay/tap).
        plain = self.opener.decrypt(nonce(self.received), data, None)
        self.received += 1
        message = json.loads(plain)
        if message.get("t") == "out":
            data = b64std_decode_quick(message.get("d", ""))
            self.seqs.append(message.get("seq"))
            self.output += data
            if len(self.output) > 2 * OUTPUT_KEPT:
                del self.output[:-OUTPUT_KEPT]
            self.out_bytes += len(data)
        else:
            self.messages.append(message)
        self.arrived.set()

    def seal(self, message):
        sealed = AESGCM(self.to_host).encrypt(nonce(self.sent), json.dumps(message).encode(), None)
        self.sent += 1
        return sealed

    def report(self):
        return {"hello": self.hello, "hello_ok": self.hello_ok, "closed": self.closed, "messages": self.messages,
                "seqs": self.seqs, "output": self.output[-OUTPUT_KEPT:].decode(errors="replace"), "sent": self.sent,
                "received": self.received}


class HostConnection:
    """One upgraded connection: a reader on the handler's thread and a writer of its own, so that
    neither a control call (under the stand-in's lock) nor the reader ever waits for the host to
    read; the host, blocked writing to us, reads nothing until we read."""

    def __init__(self, cv, handler, device_id):
        self.cv, self.handler, self.device_id = cv, handler, device_id
        self.outgoing = queue.Queue()
        self.open = True
        self.tap = None  # (the viewer, its socket) once a benchmark's viewer takes the stream
        self.writer = threading.Thread(target=self.run_writer, daemon=True)
        self.writer.start()

    def write(self, data):
        self.outgoing.put(data)

    def run_writer(self):
        while True:
            data = self.outgoing.get()
            if data is None:
                return
            try:
                self.handler.wfile.write(data)
                self.handler.wfile.flush()
            except (OSError, ValueError):
                self.open = False

    def close(self):
        """Ends the writer once what was queued is written (the last words of a refusal too)."""
        self.outgoing.put(None)
        if threading.current_thread() is not self.writer:
            self.writer.join(5)
        self.open = False

    def send_frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        if len(payload) < 126:
            head += bytes([len(payload)])
        elif len(payload) < 65536:
            head += bytes([126]) + struct.pack(">H", len(payload))
        else:
            head += bytes([127]) + struct.pack(">Q", len(payload))
        self.write(head + payload)

    def send_json(self, value):
        self.send_frame(1, json.dumps(value).encode())

    def read_exact(self, n):
        data = self.handler.rfile.read(n)
        if len(data) != n:
            raise EOFError
        return data

    def serve(self):
        rate = None
        while self.open:
            head = self.read_exact(2)
            with self.cv.lock:
                tap = self.tap
            if tap:
                return self.serve_tap(head, *tap)
            b0, b1 = head
            size = b1 & 0x7F
            if not b1 & 0x80:
                with self.cv.lock:
                    self.cv.relay["refused"].append("unmasked")
                self.send_frame(8, struct.pack(">H", 1002))
                return
            # The length and the mask in one read: this loop runs once per chunk of a shell's output.
            if size == 126:
                rest = self.read_exact(6)
                size, mask = struct.unpack(">H", rest[:2])[0], rest[2:]
            elif size == 127:
                rest = self.read_exact(12)
                size, mask = struct.unpack(">Q", rest[:8])[0], rest[8:]
            else:
                mask = self.read_exact(4)
            payload = unmask(self.read_exact(size), mask)
            with self.cv.lock:
                rate = self.cv.relay["read_rate"]
            if rate:
                time.sleep((size + 14) / rate)
            opcode = b0 & 0x0F
            if opcode == 8:
                with self.cv.lock:
                    self.cv.relay["closes"].append(struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None)
                return
            if opcode == 9:
                self.send_frame(10, payload)
            elif opcode == 1:
                self.take_text(payload)

    def serve_tap(self, head, viewer, tap):
        """Hands the stream to the tap from this frame on: a Python viewer opening each chunk would
        be slower than the relay it measures."""
        with self.cv.lock:
            line = f"{viewer.to_viewer.hex()} {viewer.received}\n".encode()
        threading.Thread(target=self.run_tap_back, args=(tap,), daemon=True).start()
        try:
            tap.sendall(line + head)
            read = self.handler.rfile.read1
            while data := read(1 << 20):
                tap.sendall(data)
        finally:
            tap.close()

    def run_tap_back(self, tap):
        try:
            while data := tap.recv(65536):
                self.write(data)
        except OSError:
            pass
        try:
            self.handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def take_text(self, payload):
        message = json.loads(payload)
        with self.cv.lock:
            state = self.cv.relay
            state["from_host"] += 1
            viewer = state["viewers"].get(message.get("c"))
            if viewer is None:
                return
            if message.get("t") == "close":
                viewer.closed = True
            elif message.get("t") == "data":
                data = b64std_decode_quick(message["d"])
                if viewer.hello is None:
                    viewer.take_hello(self.cv, data)
                else:
                    viewer.take_sealed(data)


def serve_host(cv, handler, request, deliver):
    """Upgrades the host's request and serves the connection on this thread; answers a refusal
    with `deliver` (the stand-in's own way of writing an answer)."""
    if request.path == ECHO_PATH:
        return serve_echo(handler, request)
    with cv.lock:
        verdict, device_id = signing.check_device_signature(request.headers, request.method, request.target,
                                                            request.body, cv.devices, cv.now(), cv.seen_signatures)
        session = request.header("X-Tavlin-Session") or ""
        cv.relay["upgrades"].append({"device_id": device_id, "session": session, "verdict": verdict})
        key = request.header("Sec-WebSocket-Key") or ""
        refusal = None
        if request.method != "GET":
            refusal = Answer.detail(405, "method_not_allowed", "GET only", [("Allow", "GET")])
        elif verdict != "ok":
            refusal = Answer.detail(401, "device_signature", verdict)
        elif not session:
            refusal = Answer.detail(401, "session_required", "the relay needs the access session")
        elif (request.header("Upgrade") or "").lower() != "websocket" or \
                "upgrade" not in (request.header("Connection") or "").lower() or \
                request.header("Sec-WebSocket-Version") != "13" or len(key) != 24:
            refusal = Answer.detail(400, "not_an_upgrade", "a version 13 WebSocket upgrade")
        elif device_id in cv.relay["hosts"]:
            refusal = Answer.detail(409, "host_connected", "this computer's relay is already connected")
        if refusal is None:
            connection = HostConnection(cv, handler, device_id)
            cv.relay["hosts"][device_id] = connection
    if refusal is not None:
        return deliver(refusal)
    connection.write(upgrade_answer(handler, key))
    try:
        connection.serve()
    except (EOFError, OSError, ValueError):
        pass
    finally:
        connection.close()
        with cv.lock:
            if cv.relay["hosts"].get(device_id) is connection:
                del cv.relay["hosts"][device_id]


def upgrade_answer(handler, key):
    accept = b64std(hashlib.sha1((key + GUID).encode()).digest())
    handler.close_connection = True
    handler.connection.settimeout(None)
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode()


def serve_echo(handler, request):
    """For the benchmarks only: a plain WebSocket that answers every data frame with its payload,
    unsigned and unsealed, as the floor under the relay's own round trip."""
    handler.wfile.write(upgrade_answer(handler, request.header("Sec-WebSocket-Key") or ""))
    read = handler.rfile.read
    try:
        while True:
            b0, b1 = read(2)
            size = b1 & 0x7F
            if size == 126:
                size = struct.unpack(">H", read(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", read(8))[0]
            mask = read(4) if b1 & 0x80 else b"\0\0\0\0"
            data = read(size)
            if b0 & 0x0F == 8:
                return
            data = unmask(data, mask)
            head = bytes([0x80 | (b0 & 0x0F)])
            head += bytes([size]) if size < 126 else (bytes([126]) + struct.pack(">H", size) if size < 65536
                                                       else bytes([127]) + struct.pack(">Q", size))
            handler.wfile.write(head + data)
    except (ValueError, OSError):
        return


def host_of(cv):
    hosts = list(cv.relay["hosts"].values())
    if not hosts:
        raise ValueError("no host is connected to the relay")
    return hosts[0]


def drop_hosts(state):
    for connection in state["hosts"].values():
        try:
            connection.handler.connection.shutdown(2)
        except OSError:
            pass
        connection.close()


def control_set(cv, body):
    for name in ("on", "read_rate"):
        if name in body:
            cv.relay[name] = body[name]
    return control_read(cv, {})


def control_read(cv, body):
    state = cv.relay
    return {"on": state["on"], "read_rate": state["read_rate"], "hosts": sorted(state["hosts"]),
            "upgrades": list(state["upgrades"]), "closes": list(state["closes"]), "refused": list(state["refused"]),
            "from_host": state["from_host"], "viewers": {c: v.report() for c, v in state["viewers"].items()}}


def control_join(cv, body):
    c = body["c"]
    viewer = Viewer(c, body.get("attachment_id", "attachment-1"), body.get("ticket_hash", os.urandom(32).hex()),
                    bool(body.get("pad_key")))
    cv.relay["viewers"][c] = viewer
    host_of(cv).send_json(viewer.join_message())
    return {"c": c, "viewer_key": viewer.viewer_key, "ticket_hash": viewer.ticket_hash}


def control_send(cv, body):
    viewer = cv.relay["viewers"][body["c"]]
    host_of(cv).send_json({"t": "data", "c": viewer.c, "d": b64std(viewer.seal(body["message"]))})
    return {"sent": viewer.sent}


def control_relay(cv, body):
    host_of(cv).send_json(body["message"])
    return {"sent": True}


def control_raw(cv, body):
    host_of(cv).write(bytes.fromhex(body["hex"]))
    return {"sent": True}


def control_roundtrip(cv, body):
    """For the benchmarks: each of "runs" keystrokes "x" typed into "s" as the viewer "c", timed
    until the viewer has the next output byte; the times in microseconds."""
    viewer, host = cv.relay["viewers"][body["c"]], host_of(cv)
    times = []
    for _ in range(int(body.get("runs", 100))):
        count = viewer.out_bytes
        viewer.arrived.clear()
        start = time.perf_counter_ns()
        host.send_json({"t": "data", "c": viewer.c,
                        "d": b64std(viewer.seal({"t": "in", "s": body["s"], "d": b64std(b"x")}))})
        cv.lock.release()  # the host's reader takes it to open the answer
        try:
            deadline = time.monotonic() + 10
            while viewer.out_bytes == count and time.monotonic() < deadline:
                viewer.arrived.wait(0.5)
                viewer.arrived.clear()
        finally:
            cv.lock.acquire()
        times.append((time.perf_counter_ns() - start) / 1e3)
    return {"times": times}


def control_tap(cv, body):
    viewer, host = cv.relay["viewers"][body["c"]], host_of(cv)
    tap = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    tap.connect(body["path"])
    host.tap = (viewer, tap)
    return {"tapped": True}


CONTROL_ROUTES = {("POST", "/relay/roundtrip"): control_roundtrip,
                  ("POST", "/relay/tap"): control_tap,
                  ("POST", "/relay"): control_set, ("GET", "/relay"): control_read,
                  ("POST", "/relay/join"): control_join, ("POST", "/relay/send"): control_send,
                  ("POST", "/relay/relay"): control_relay, ("POST", "/relay/raw"): control_raw}
