"""Python side of tests that talk to the stand-in: its control port, HTTPS requests to its hosts
(connected to 127.0.0.1, verified against the test CA under the real host name) and device
signatures made the way a paired computer makes them."""

import base64
import hashlib
import http.client
import json
import socket
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


class ControlRefused(Exception):
    pass


class Control:
    def __init__(self, url):
        self.url = url.rstrip("/")
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with self.opener.open(request, timeout=30) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as e:
            raise ControlRefused(f"{e.code}: {e.read().decode(errors='replace')}") from None

    def get(self, path):
        return self.call("GET", path)

    def post(self, path, body=None):
        return self.call("POST", path, body if body is not None else {})

    def reset(self):
        return self.post("/reset")

    def log(self, since=0):
        return self.get(f"/log?since={since}")["entries"]

    def effects(self):
        return self.get("/effects")["effects"]

    def script(self, **script):
        return self.post("/script", script)["id"]

    def mint(self, **claims):
        return self.post("/tokens/mint", claims)


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def json(self):
        return json.loads(self.body)


class _Mapped(http.client.HTTPSConnection):
    """Connects to 127.0.0.1 while verifying the certificate for the real host name."""

    def __init__(self, host, port, context, timeout):
        super().__init__(host, port=port, context=context, timeout=timeout)
        self.mapped_port = port

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.mapped_port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


class Https:
    def __init__(self, state):
        self.port = state["https_port"]
        self.hosts = state["hosts"]
        self.context = ssl.create_default_context(cafile=state["ca_file"])

    def host(self, role_or_host):
        return self.hosts.get(role_or_host, role_or_host)

    def request(self, host, method, target, headers=(), body=b"", timeout=30):
        """One request with exactly these headers (Host first, Content-Length added for a body)."""
        host = self.host(host)
        connection = _Mapped(host, self.port, self.context, timeout)
        try:
            connection.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            connection.putheader("Host", host)
            headers = list(headers)
            if body and not any(k.lower() in ("content-length", "transfer-encoding") for k, _ in headers):
                headers.append(("Content-Length", str(len(body))))
            for name, value in headers:
                connection.putheader(name, value)
            connection.endheaders(body or None)
            answer = connection.getresponse()
            return Reply(answer.status, answer.getheaders(), answer.read())
        finally:
            connection.close()

    def post_json(self, host, target, value, headers=(), token=None):
        body = json.dumps(value, separators=(",", ":"), sort_keys=True).encode()
        headers = [("Accept", "application/json"), ("Content-Type", "application/json")] + \
                  ([("Authorization", f"Bearer {token}")] if token is not None else []) + list(headers)
        return self.request(host, "POST", target, headers, body)

    def post_form(self, host, target, pairs):
        body = urllib.parse.urlencode(pairs).encode()
        return self.request(host, "POST", target, [("Content-Type", "application/x-www-form-urlencoded")], body)

    def raw(self, host, data, timeout=5, server_hostname=None):
        """Sends raw request bytes; gives what came back until the server closed or `timeout` passed."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout)
        tls = self.context.wrap_socket(sock, server_hostname=server_hostname or self.host(host))
        received = bytearray()
        try:
            tls.sendall(data)
            while True:
                piece = tls.recv(65536)
                if not piece:
                    break
                received += piece
        except (socket.timeout, ssl.SSLError, OSError):
            pass
        finally:
            tls.close()
        return bytes(received)


class Device:
    """A paired computer's device key: P-256, signing the seven lines of a request."""

    def __init__(self, device_id="device-1"):
        self.device_id = device_id
        self.key = ec.generate_private_key(ec.SECP256R1())

    def spki_b64(self):
        der = self.key.public_key().public_bytes(serialization.Encoding.DER,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo)
        return base64.b64encode(der).decode()

    def point_b64(self):
        point = self.key.public_key().public_bytes(serialization.Encoding.X962,
                                                   serialization.PublicFormat.UncompressedPoint)
        return base64.b64encode(point).decode()

    def text(self, method, target, body, when):
        return "\n".join(("tavlin-authenticator/v1", "desktop_request", method.upper(), target, self.device_id,
                          str(when), hashlib.sha256(body).hexdigest()))

    def headers(self, method, target, body, when=None):
        when = int(time.time()) if when is None else when
        signature = self.key.sign(self.text(method, target, body, when).encode(), ec.ECDSA(hashes.SHA256()))
        return [("X-Tavlin-Device", self.device_id), ("X-Tavlin-Time", str(when)),
                ("X-Tavlin-Signature", base64.b64encode(signature).decode())]
