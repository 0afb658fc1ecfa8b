"""A logging TCP proxy between the DevTools client and the browser.

`LoggingProxy(target_port)` listens on 127.0.0.1 (`.address` is "http://127.0.0.1:<port>") and
passes every connection on to the browser's port unchanged. Chromium names its tab sockets after
the Host header it is asked with, so the target list fetched through the proxy names sockets on the
proxy's port and the sessions pass through it too. Of a WebSocket connection it logs every frame,
one JSON line each in `.log_path`: {"conn", "from" ("client" or "browser"), "fin", "opcode",
"masked", "length", "text" (a text frame's payload, unmasked) or "hex" (any other payload)}.
`.frames()` reads them back. A connection that opens with the line "DROP" cuts every connection
the proxy carries (a test's way of breaking a session under the client) and is answered "OK".
"""

import json
import os
import socket
import tempfile
import threading


class _FrameReader:
    """Takes bytes of one direction of a WebSocket connection and yields its frames."""

    def __init__(self):
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        frames = []
        while True:
            frame = self._one()
            if frame is None:
                return frames
            frames.append(frame)

    def _one(self):
        b = self.buffer
        if len(b) < 2:
            return None
        fin, opcode = b[0] >> 7, b[0] & 0x0F
        masked, length = b[1] >> 7, b[1] & 0x7F
        at = 2
        if length == 126:
            if len(b) < 4:
                return None
            length, at = int.from_bytes(b[2:4], "big"), 4
        elif length == 127:
            if len(b) < 10:
                return None
            length, at = int.from_bytes(b[2:10], "big"), 10
        key = b""
        if masked:
            if len(b) < at + 4:
                return None
            key, at = b[at:at + 4], at + 4
        if len(b) < at + length:
            return None
        payload = b[at:at + length]
        if masked:
            payload = bytes(c ^ key[i % 4] for i, c in enumerate(payload))
        self.buffer = b[at + length:]
        return {"fin": bool(fin), "opcode": opcode, "masked": bool(masked), "payload": payload}


class LoggingProxy:
    def __init__(self, target_port, log_path=None):
        if log_path is None:
            fd, log_path = tempfile.mkstemp(prefix="proxy-", suffix=".log")
            os.close(fd)
        self.log_path = log_path
        self.target_port = target_port
        self._lock = threading.Lock()
        self._count = 0
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self.address = "http://127.0.0.1:%d" % self.port
        self._stopped = False
        self._open = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stopped:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._count += 1
                conn = self._count
            try:
                first = client.recv(65536, socket.MSG_PEEK)
            except OSError:
                first = b""
            if first.startswith(b"DROP"):
                self._drop_all()
                client.sendall(b"OK")
                client.close()
                continue
            try:
                browser = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                client.close()
                continue
            with self._lock:
                self._open += [client, browser]
            for source, sink, side in ((client, browser, "client"), (browser, client, "browser")):
                threading.Thread(target=self._pump, args=(source, sink, side, conn), daemon=True).start()

    def _pump(self, source, sink, side, conn):
        head = b""
        frames = None  # a _FrameReader once the HTTP head has passed
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
                if frames is None:
                    head += data
                    end = head.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    lowered = head[:end].lower()
                    upgrade = b"upgrade: websocket" in lowered or b" 101 " in lowered.split(b"\r\n")[0] + b" "
                    if not upgrade:
                        head = b""  # plain HTTP: nothing to log, the next request starts a new head
                        continue
                    frames = _FrameReader()
                    data = head[end + 4:]
                for frame in frames.feed(data):
                    self._log(conn, side, frame)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _drop_all(self):
        with self._lock:
            sockets, self._open = self._open, []
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _log(self, conn, side, frame):
        line = {"conn": conn, "from": side, "fin": frame["fin"], "opcode": frame["opcode"],
                "masked": frame["masked"], "length": len(frame["payload"])}
        if frame["opcode"] == 1:
            line["text"] = frame["payload"].decode("utf-8", "replace")
        else:
            line["hex"] = frame["payload"].hex()
        # One write of the whole line: a reader never finds half of one.
        data = (json.dumps(line) + "\n").encode()
        with self._lock:
            fd = os.open(self.log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            try:
                while data:
                    data = data[os.write(fd, data):]
            finally:
                os.close(fd)

    def frames(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self._stopped = True
        self._listener.close()
