"""A DevTools endpoint that sends what a browser never does, over raw sockets, for the client's
edge cases. One process serves many scenarios at once; the request path picks one:

  GET <prefix>/json/list           a target list whose one page's "url" is the path asked for
  GET /s/<name>/json[/list]        an HTTP answer of its own (HTTP below)
  GET /t/<name>/json/list          one page whose socket is ws://127.0.0.1:<port>/ws/<name>
  GET .../ws/<name>, .../devtools/page/<name>   the WebSocket upgrade; <name> picks the socket's
                                   behaviour (SOCKETS below)

Usage: fake_devtools.py <port file> <frame log>. It writes its port to the port file, prints
"ready", and appends one line per frame it receives on a socket to the frame log:
"<scenario> <opcode> <masked 0/1> <payload hex>".
"""

import json
import os
import socket
import struct
import sys
import threading
import time
import base64
import hashlib

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
log_lock = threading.Lock()


def http(status_line, headers=(), body=b""):
    head = status_line + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
    return head.encode() + body


def cl(body, extra=()):
    return http("HTTP/1.1 200 OK", ["Content-Type: application/json", "Content-Length:%d" % len(body), *extra], body)


HTTP = {
    # 404 for the list, an array at /json
    "fallback/json/list": http("HTTP/1.1 404 Not Found", ["Content-Length: 0"]),
    "fallback/json": cl(b'[{"id":"from-json","type":"page"}]'),
    "mixed/json/list": cl(b'[1, {"id":"only"}, "x"]'),
    "object/json/list": cl(b'{"id":"x"}'),
    "status500/json/list": http("HTTP/1.1 500 Internal Server Error", ["Content-Length: 0"]),
    # framing
    "cl-over/json/list": http("HTTP/1.1 200 OK", ["Content-Length: 8388609"]),
    "cl-max/json/list": cl(b"[" + b" " * (8388608 - 2) + b"]"),
    "cl-plus/json/list": http("HTTP/1.1 200 OK", ["Content-Length: +2"], b"[]"),
    "cl-minus/json/list": http("HTTP/1.1 200 OK", ["Content-Length: -2"], b"[]"),
    "cl-blank/json/list": http("HTTP/1.1 200 OK", ["Content-Length: 1 1"], b"[]"),
    "cl-twice/json/list": http("HTTP/1.1 200 OK", ["Content-Length: 2", "content-length: 2"], b"[]"),
    "cl-overflow/json/list": http("HTTP/1.1 200 OK", ["Content-Length: 99999999999999999999999"], b"[]"),
    "cl-short/json/list": http("HTTP/1.1 200 OK", ["Content-Length: 10"], b"[]"),
    "both/json/list": http("HTTP/1.1 200 OK", ["Content-Length: 2", "Transfer-Encoding: chunked"], b"[]"),
    "te-gzip/json/list": http("HTTP/1.1 200 OK", ["Transfer-Encoding: gzip"], b"[]"),
    "chunk-ext/json/list": http("HTTP/1.1 200 OK", ["Transfer-Encoding: Chunked"], b"5;ext=1\r\nhello\r\n0\r\n\r\n"),
    "chunk-trailer/json/list": http("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"],
                                    b"1\r\n[\r\n1\r\n]\r\n0\r\nX-Trailer: yes\r\n\r\n"),
    "chunk-lf/json/list": http("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], b"5\r\nhello\n0\r\n\r\n"),
    "chunk-space/json/list": http("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], b"5 \r\nhello\r\n0\r\n\r\n"),
    "chunk-line-long/json/list": http("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"],
                                      b"5;" + b"e" * 1100 + b"\r\nhello\r\n0\r\n\r\n"),
    "chunk-over/json/list": http("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], b"800001\r\n"),
    "to-close/json/list": http("HTTP/1.1 200 OK", ["Content-Type: application/json"], b'[{"id":"closed"}]'),
    # status line and headers
    "http2/json/list": b"HTTP/2 200\r\nContent-Length: 2\r\n\r\n[]",
    "code4/json/list": b"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\n[]",
    "http10/json/list": b"HTTP/1.0 200\r\nContent-Length: 2\r\n\r\n[]",
    "name-space/json/list": http("HTTP/1.1 200 OK", ["Bad Name: x", "Content-Length: 2"], b"[]"),
    "not-utf8/json/list": http("HTTP/1.1 200 OK", ["X-Name: \xff", "Content-Length: 2"], b"[]").replace(b"\xc3\xbf", b"\xff"),
    "head-huge/json/list": b"HTTP/1.1 200 OK\r\n" + (b"X-Fill: " + b"a" * 1000 + b"\r\n") * 70,
}
# Answers that keep the socket open after their last byte, as the browser does.
KEEP_OPEN = {"cl-over/json/list", "cl-max/json/list", "cl-plus/json/list", "chunk-ext/json/list",
             "chunk-trailer/json/list", "fallback/json/list", "fallback/json", "mixed/json/list",
             "head-huge/json/list"}


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None, b""
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def frame(opcode, payload, fin=True, mask=None, rsv=0):
    first = (0x80 if fin else 0) | rsv | opcode
    size = len(payload)
    mbit = 0x80 if mask else 0
    if size < 126:
        head = struct.pack("!BB", first, mbit | size)
    elif size < 65536:
        head = struct.pack("!BBH", first, mbit | 126, size)
    else:
        head = struct.pack("!BBQ", first, mbit | 127, size)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


def text(obj):
    return frame(1, json.dumps(obj).encode())


class Socket:
    """The server side of one WebSocket, reading the client's frames."""

    def __init__(self, conn, rest, name, log_path):
        self.conn, self.buffer, self.name, self.log_path = conn, rest, name, log_path

    def _need(self, n):
        while len(self.buffer) < n:
            piece = self.conn.recv(65536)
            if not piece:
                raise EOFError
            self.buffer += piece

    def read_frame(self):
        self._need(2)
        b0, b1 = self.buffer[0], self.buffer[1]
        size, at = b1 & 0x7F, 2
        if size == 126:
            self._need(4)
            size, at = struct.unpack("!H", self.buffer[2:4])[0], 4
        elif size == 127:
            self._need(10)
            size, at = struct.unpack("!Q", self.buffer[2:10])[0], 10
        masked = bool(b1 & 0x80)
        if masked:
            self._need(at + 4)
            mask, at = self.buffer[at:at + 4], at + 4
        self._need(at + size)
        payload = self.buffer[at:at + size]
        self.buffer = self.buffer[at + size:]
        if masked:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with log_lock, open(self.log_path, "a") as log:
            log.write("%s %d %d %s\n" % (self.name, b0 & 0x0F, 1 if masked else 0, payload.hex()))
        return b0 & 0x0F, payload

    def command(self):
        """The next command the client sends (skipping control frames): its id, method and params."""
        while True:
            opcode, payload = self.read_frame()
            if opcode == 1:
                message = json.loads(payload)
                return message["id"], message["method"], message.get("params")
            if opcode == 8:
                raise EOFError

    def send(self, data):
        self.conn.sendall(data)


def answer(sock, ident, method, params):
    result = {"method": method, "params": params}
    if isinstance(params, dict) and "pad" in params:
        result["pad"] = "x" * params["pad"]
    return text({"id": ident, "result": result})


def serve_socket(sock):
    name = sock.name
    while True:
        ident, method, params = sock.command()
        if name == "answer":
            sock.send(answer(sock, ident, method, params))
        elif name == "event-first":
            sock.send(text({"method": "Page.loadEventFired", "params": {"timestamp": 1}}) +
                      text({"id": ident, "result": {"after": "event"}}))
        elif name == "other-id":
            sock.send(text({"id": ident + 100, "result": {"wrong": True}}) + text({"id": "1", "result": {}}) +
                      text({"id": ident, "result": {"own": True}}))
        elif name == "error":
            sock.send(text({"id": ident, "error": {"code": -32601, "message": "canary"}}))
        elif name == "error-nocode":
            sock.send(text({"id": ident, "error": {"message": "canary"}}))
        elif name == "no-result":
            sock.send(text({"id": ident, "result": [1]}))
        elif name == "ping":
            sock.send(frame(9, b"are-you-there"))
            opcode, payload = sock.read_frame()
            if opcode != 10 or payload != b"are-you-there":
                return
            sock.send(text({"id": ident, "result": {"ponged": True}}))
        elif name == "close":
            sock.send(frame(8, struct.pack("!H", 1001) + b"going"))
            sock.read_frame()
            time.sleep(0.5)
            return
        elif name == "masked":
            sock.send(frame(1, json.dumps({"id": ident, "result": {}}).encode(), mask=b"\x01\x02\x03\x04"))
        elif name == "ping126":
            sock.send(frame(9, b"p" * 126))
        elif name == "rsv":
            sock.send(frame(1, json.dumps({"id": ident, "result": {}}).encode(), rsv=0x40))
        elif name == "fragments":
            data = json.dumps({"id": ident, "result": {"joined": "one two three"}}).encode()
            sock.send(frame(1, data[:5], fin=False) + frame(9, b"mid") + frame(0, data[5:12], fin=False) +
                      frame(0, data[12:], fin=True))
        elif name == "lone-continuation":
            sock.send(frame(0, b"{}", fin=True))
        elif name == "not-utf8":
            sock.send(frame(1, b'{"id":1,"result":{"a":"\xff"}}'))
        elif name == "late":
            # The first command is answered after 1.5 s; later ones at once.
            if ident == 1:
                time.sleep(1.5)
            sock.send(text({"id": ident, "result": {"id_was": ident}}))
        elif name == "silent":
            pass
        elif name == "glued":
            time.sleep(1)
            return
        else:
            return


def upgrade(conn, head, rest, log_path):
    path = head.split(" ")[1]
    name = path.rstrip("/").split("/")[-1].split("?")[0]
    key = ""
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == "sec-websocket-key":
            key = v.strip()
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    if name == "upgrade-200":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        time.sleep(1)
        return
    if name == "upgrade-close":
        return
    if name == "wrong-accept":
        accept = base64.b64encode(hashlib.sha1(b"other" + GUID).digest()).decode()
    response = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode()
    if name == "glued":
        # A first frame in the same write as the head: the answer to the first command, early.
        response += text({"method": "Target.attached"}) + text({"id": 1, "result": {"glued": True}})
    conn.sendall(response)
    if name == "wrong-accept":
        time.sleep(1)
        return
    try:
        serve_socket(Socket(conn, rest, name, log_path))
    except (EOFError, ConnectionError, OSError):
        pass


def handle(conn, port, log_path):
    try:
        head, rest = read_head(conn)
        if head is None:
            return
        path = head.split(" ")[1]
        if "upgrade: websocket" in head.lower():
            upgrade(conn, head, rest, log_path)
            return
        if path.startswith("/s/"):
            key = path[3:]
            if key.startswith("silent/"):
                time.sleep(30)
                return
            conn.sendall(HTTP.get(key, http("HTTP/1.1 404 Not Found", ["Content-Length: 0"])))
            if key in KEEP_OPEN:
                time.sleep(20)
            return
        if path.startswith("/t/") and path.endswith("/json/list"):
            name = path[3:-len("/json/list")]
            page = {"id": "tab-" + name, "type": "page", "url": "https://example.test/"}
            if name == "no-ws-url":
                page["id"] = "answer"
            elif name == "other-port":
                page["webSocketDebuggerUrl"] = "ws://127.0.0.1:%d/ws/answer" % (port + 1)
            elif name == "not-loopback":
                page["webSocketDebuggerUrl"] = "ws://192.168.1.5:%d/ws/answer" % port
            else:
                page["webSocketDebuggerUrl"] = "ws://127.0.0.1:%d/ws/%s" % (port, name)
            conn.sendall(cl(json.dumps([page]).encode()))
            time.sleep(20)
            return
        # Any other list: one page whose url is the path asked for.
        conn.sendall(cl(json.dumps([{"id": "echo", "type": "page", "url": path}]).encode()))
        time.sleep(20)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    port_file, log_path = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, port, log_path), daemon=True).start()


if __name__ == "__main__":
    main()
