"""A credential bridge of our own for the agent channel, the other side of its protocol written
apart from the application: http.client for the requests, hmac and hashlib for the signatures.

As a library: Bridge(port) pairs, signs requests and verifies every signed answer; raw() sends
bytes as they are over a plain socket, for the reader's edges.

As a program: bridge.py <port> hello <pairing id> <secret hex> prints the hello answer's body.
"""

import hashlib
import hmac
import http.client
import json
import os
import socket
import sys
import time

REQUEST_PREFIX = "tavlin-agent-channel/v1"
ANSWER_PREFIX = "tavlin-agent-channel/v1/answer"


def request_text(method, path, timestamp, nonce, body):
    return "\n".join([REQUEST_PREFIX, method, path, timestamp, nonce, hashlib.sha256(body).hexdigest()])


def answer_text(status, nonce, body):
    return "\n".join([ANSWER_PREFIX, str(status), nonce, hashlib.sha256(body).hexdigest()])


def sign(secret_hex, text):
    return hmac.new(bytes.fromhex(secret_hex), text.encode(), hashlib.sha256).hexdigest()


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lowered names
        self.body = body

    def json(self):
        return json.loads(self.body)

    @property
    def signature(self):
        return self.headers.get("x-tavlin-signature")

    def __repr__(self):
        return f"Answer({self.status}, {self.headers}, {self.body!r})"


def post(port, path, body, headers=None, timeout=30):
    """One POST as a bridge sends it; answers status, lowered headers and the body bytes."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        all_headers = {"Content-Type": "application/json"}
        all_headers.update(headers or {})
        conn.request("POST", path, body=body, headers=all_headers)
        resp = conn.getresponse()
        return Answer(resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read())
    finally:
        conn.close()


def raw(port, data, timeout=15, shut=True):
    """Sends `data` as it is and reads until the channel closes; answers every byte read."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if data:
            s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


class Bridge:
    def __init__(self, port, pairing_id=None, secret=None):
        self.port = port
        self.pairing_id = pairing_id
        self.secret = secret

    def signed(self, path, body=b"{}", timestamp=None, nonce=None, signature=None, sign_path=None, verify=True):
        """A signed request. Any of the signed parts may be given to make it wrong on purpose.
        An answer that carries a signature is verified against this request's nonce."""
        timestamp = str(int(time.time())) if timestamp is None else timestamp
        nonce = os.urandom(16).hex() if nonce is None else nonce
        if signature is None:
            signature = sign(self.secret, request_text("POST", sign_path or path, timestamp, nonce, body))
        answer = post(self.port, path, body, {
            "x-tavlin-pairing": self.pairing_id, "x-tavlin-timestamp": timestamp,
            "x-tavlin-nonce": nonce, "x-tavlin-signature": signature})
        if verify and answer.signature is not None:
            expected = sign(self.secret, answer_text(answer.status, nonce, answer.body))
            if not hmac.compare_digest(expected, answer.signature):
                raise AssertionError(f"the answer's signature does not verify: {answer}")
        answer.nonce = nonce
        return answer

    def start_pairing(self, client_id, name, code):
        body = json.dumps({"client_id": client_id, "name": name, "code": code}).encode()
        return post(self.port, "/v1/pair/start", body)

    def finish_pairing(self, request_id, code):
        answer = post(self.port, "/v1/pair/finish",
                      json.dumps({"pairing_request": request_id, "code": code}).encode(), timeout=90)
        if answer.status == 200:
            value = answer.json()
            self.pairing_id, self.secret = value["pairing_id"], value["secret"]
        return answer

    def hello(self, **kwargs):
        return self.signed("/v1/hello", **kwargs)


if __name__ == "__main__":
    port, command = int(sys.argv[1]), sys.argv[2]
    if command == "hello":
        a = Bridge(port, sys.argv[3], sys.argv[4]).hello()
        print(a.status, a.body.decode())
    else:
        sys.exit("usage: bridge.py <port> hello <pairing id> <secret hex>")
