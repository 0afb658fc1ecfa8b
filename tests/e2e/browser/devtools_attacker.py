"""Another program on this computer that tries to drive the agent browser while a sign-in runs.

`devtools_attacker.py --socket PATH --uid UID --site ORIGIN --stop FILE --out FILE` tries, again
and again until the file --stop exists, every way into a browser's DevTools that a local program
has: every TCP port listening on loopback for the user UID (found in /proc/net/tcp and tcp6, which
every user may read, with the owner of each socket) is asked for a DevTools target list, and every
page target on the sign-in site ORIGIN is opened and asked to evaluate script; the Unix socket PATH
(the application's relay) is asked for the targets and to evaluate script. Listeners of other users
(the test's own) are left alone, and a browser whose tabs never show the site (another test's) is
not counted.
What it reached is written to --out as JSON: {"listed": [...], "evaluated": [...], "relay": [...]},
each a list of what answered (empty when nothing did), and "relay_errors", the errors it met.
"""

import argparse
import base64
import json
import os
import socket
import struct
import time

LIMIT = 120.0


def loopback_ports(uid):
    ports = set()
    for table, loopback in (("/proc/net/tcp", "0100007F"), ("/proc/net/tcp6", "00000000000000000000000001000000")):
        try:
            with open(table) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            address, port = fields[1].split(":")
            if fields[3] == "0A" and address == loopback and int(fields[7]) == uid:
                ports.add(int(port, 16))
    return sorted(ports)


def http_get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode())
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    return head, body


def evaluate_over_websocket(port, path):
    """Opens the tab's WebSocket and asks it to evaluate 6*7: true when it answered 42."""
    with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, port, key)).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            piece = s.recv(4096)
            if not piece:
                return False
            data += piece
        if b" 101 " not in data.split(b"\r\n")[0] + b" ":
            return False
        payload = json.dumps({"id": 1, "method": "Runtime.evaluate", "params": {"expression": "6*7"}}).encode()
        mask = os.urandom(4)
        frame = bytes([0x81, 0x80 | 126]) + struct.pack(">H", len(payload)) + mask
        frame += bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        s.sendall(frame)
        rest = data.split(b"\r\n\r\n", 1)[1]
        end = time.monotonic() + 2
        while time.monotonic() < end:
            if b'"value":42' in rest:
                return True
            piece = s.recv(65536)
            if not piece:
                break
            rest += piece
    return False


def try_ports(uid, site, found):
    for port in loopback_ports(uid):
        try:
            head, body = http_get(port, "/json/list")
            targets = json.loads(body)
        except (OSError, ValueError):
            continue
        if not isinstance(targets, list):
            continue
        for target in targets:
            if not isinstance(target, dict) or "webSocketDebuggerUrl" not in target:
                continue
            if not str(target.get("url", "")).startswith(site):
                continue
            found["listed"].append("%d %s" % (port, target.get("url")))
            if target.get("type") == "page":
                path = "/" + target["webSocketDebuggerUrl"].split("/", 3)[3]
                try:
                    if evaluate_over_websocket(port, path):
                        found["evaluated"].append("%d %s" % (port, target.get("url")))
                except OSError:
                    pass


def try_relay(path, found):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(1)
            s.connect(path)
            s.sendall(json.dumps({"id": 1, "method": "Target.getTargets"}).encode() + b"\0")
            s.sendall(json.dumps({"id": 2, "method": "Runtime.evaluate", "params": {"expression": "6*7"}}).encode()
                      + b"\0")
            data = b""
            end = time.monotonic() + 1
            while time.monotonic() < end:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
            if data:
                found["relay"].append(data[:200].decode("utf-8", "replace"))
    except OSError as e:
        found["relay_errors"].add(type(e).__name__)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--uid", type=int, required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--stop", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    found = {"listed": [], "evaluated": [], "relay": [], "relay_errors": set(), "rounds": 0}
    end = time.monotonic() + LIMIT
    while not os.path.exists(args.stop) and time.monotonic() < end:
        try_ports(args.uid, args.site, found)
        try_relay(args.socket, found)
        found["rounds"] += 1
        time.sleep(0.05)
    found["relay_errors"] = sorted(found["relay_errors"])
    with open(args.out + ".tmp", "w") as f:
        json.dump(found, f)
    os.rename(args.out + ".tmp", args.out)


if __name__ == "__main__":
    main()
