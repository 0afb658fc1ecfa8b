"""The Corvane stand-in's own tests: each strict rule accepts the right request and refuses the
wrong one, and the scripted wire behaviours arrive as scripted.

    cd tests/corvane && /usr/bin/python3 -m unittest -v test_corvane
"""

import base64
import concurrent.futures
import hashlib
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import time
import unittest
import urllib.parse

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, utils
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import corvane
from client import Control, ControlRefused, Device, Https, Reply

STANDIN = None
WORK = None
MCP = [("MCP-Protocol-Version", "2025-06-18")]


def setUpModule():
    global STANDIN, WORK
    WORK = run_guard.temp_dir("tavlin-corvane-test-")
    STANDIN = corvane.Corvane(work=WORK).start()


def tearDownModule():
    STANDIN.stop()
    run_guard.remove_tree(WORK)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class CountingKey:
    """A public key that counts the signatures it is asked to check."""

    def __init__(self, inner):
        self.inner, self.checks = inner, 0

    def verify(self, *args):
        self.checks += 1
        return self.inner.verify(*args)


class StandinTest(unittest.TestCase):
    def setUp(self):
        state = STANDIN.state()
        self.control = Control(state["control"])
        self.control.reset()
        self.https = Https(state)
        self.hosts = state["hosts"]

    # ---- requests ----

    def rpc(self, method, params=None, token=None, request_id=1, headers=()):
        message = {"id": request_id, "jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        return self.https.post_json("api", "/mcp/credentials", message, MCP + list(headers),
                                    token=token if token is not None else self.token)

    def tool(self, name, arguments, **kwargs):
        reply = self.rpc("tools/call", {"arguments": arguments, "name": name}, **kwargs)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()["result"]

    def door(self, name, body, key=None, headers=(), token=None):
        extra = [("Idempotency-Key", key)] if key else []
        return self.https.post_json("api", f"/mcp/credentials/{name}", body, extra + list(headers),
                                    token=token if token is not None else self.token)

    def signed_post(self, device, target, value, tamper=None, when=None, extra=()):
        body = json.dumps(value, separators=(",", ":"), sort_keys=True).encode()
        headers = [("Content-Type", "application/json")] + device.headers("POST", target, body, when) + list(extra)
        return self.https.request("api", "POST", target, headers, tamper(body) if tamper else body)

    def last(self):
        return self.control.log()[-1]

    @property
    def token(self):
        if not hasattr(self, "_token"):
            self._token = self.control.mint()["access_token"]
        return self._token


class Hosts(StandinTest):
    def test_each_host_serves_its_part_and_an_unknown_host_is_misdirected(self):
        cases = [("api", "/.well-known/oauth-protected-resource/mcp/credentials", 200),
                 ("sign_in", "/.well-known/oauth-authorization-server", 200),
                 ("vault_web", "/any/page", 200),
                 ("sign_in", "/.well-known/oauth-protected-resource/mcp/credentials", 404),
                 ("api", "/.well-known/oauth-authorization-server", 404)]
        for role, target, status in cases:
            with self.subTest(role=role, target=target):
                self.assertEqual(self.https.request(role, "GET", target).status, status)
        # The certificate names all three hosts, so this request gets through TLS to the Host check.
        answer = self.https.raw("api", b"GET / HTTP/1.1\r\nHost: elsewhere.example\r\nConnection: close\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 421 "), answer[:80])

    def test_the_certificate_carries_the_three_hosts_and_no_other(self):
        for role in ("sign_in", "api", "vault_web"):
            self.assertTrue(self.https.raw(role, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
        with self.assertRaises(ssl.SSLCertVerificationError):
            sock = socket.create_connection(("127.0.0.1", self.https.port), 5)
            self.https.context.wrap_socket(sock, server_hostname="download.tavlin.ai")

    def test_discovery_documents(self):
        resource = self.https.request("api", "GET", "/.well-known/oauth-protected-resource/mcp/credentials").json()
        self.assertEqual(resource["resource"], f"https://{self.hosts['api']}/mcp/credentials")
        self.assertEqual(resource["authorization_servers"], [f"https://{self.hosts['sign_in']}"])
        self.control.post("/oauth", {"issuer_path": "/tenant", "registration": False})
        self.assertEqual(self.https.request("sign_in", "GET", "/.well-known/oauth-authorization-server").status, 404)
        metadata = self.https.request("sign_in", "GET", "/.well-known/oauth-authorization-server/tenant").json()
        self.assertEqual(metadata["issuer"], f"https://{self.hosts['sign_in']}/tenant")
        self.assertNotIn("registration_endpoint", metadata)
        for name in ("authorization_endpoint", "token_endpoint", "revocation_endpoint"):
            self.assertTrue(metadata[name].startswith("https://"), metadata)


class DeviceSignatures(StandinTest):
    TARGET = "/vault/desktop/ssh/servers"

    def setUp(self):
        super().setUp()
        self.device = Device("device-1")
        self.control.post("/devices", {"device_id": "device-1", "public_key": self.device.spki_b64()})

    def test_a_signed_desktop_post_is_accepted_with_its_query(self):
        for target in (self.TARGET, self.TARGET + "?a=1", self.TARGET + "?"):
            with self.subTest(target=target):
                reply = self.signed_post(self.device, target, {"session": "s-1"})
                self.assertEqual((reply.status, reply.json()), (200, {"ok": True}))
                self.assertEqual((self.last()["signature"], self.last()["device_id"]), ("ok", "device-1"))
        self.assertEqual(len(self.control.effects()), 3)

    def test_a_device_registered_by_its_point_verifies_too(self):
        other = Device("device-2")
        self.control.post("/devices", {"device_id": "device-2", "public_key": other.point_b64()})
        self.assertEqual(self.signed_post(other, self.TARGET, {"session": "s"}).status, 200)

    def test_each_fault_is_refused(self):
        def flip_s(headers):
            signature = base64.b64decode(headers[2][1])
            r, s = utils.decode_dss_signature(signature)
            n = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
            return headers[:2] + [("X-Tavlin-Signature", base64.b64encode(utils.encode_dss_signature(r, n - s)).decode())]

        stranger = Device("device-1")  # the right id, another key
        unknown = Device("device-9")
        body = b'{"session":"s"}'
        good = self.device.headers("POST", self.TARGET, body)
        self.assertEqual(self.https.request("api", "POST", self.TARGET,
                                            [("Content-Type", "application/json")] + good, body).status, 200)
        now = int(time.time())
        cases = [
            ("unsigned", [], body, self.TARGET, 401, "absent"),
            ("one body byte changed", self.device.headers("POST", self.TARGET, body), b'{"session":"t"}', self.TARGET,
             403, "bad_signature"),
            ("another query", self.device.headers("POST", self.TARGET, body), body, self.TARGET + "?a=2", 403,
             "bad_signature"),
            ("another key", stranger.headers("POST", self.TARGET, body), body, self.TARGET, 403, "bad_signature"),
            ("unknown device", unknown.headers("POST", self.TARGET, body), body, self.TARGET, 403, "unknown_device"),
            ("too old", self.device.headers("POST", self.TARGET, body, now - 310), body, self.TARGET, 403, "stale_time"),
            ("from the future", self.device.headers("POST", self.TARGET, body, now + 310), body, self.TARGET, 403,
             "stale_time"),
            ("replayed", good, body, self.TARGET, 403, "replayed"),
            ("replayed with the other s", flip_s(good), body, self.TARGET, 403, "replayed"),
            ("a time with a leading zero", [good[0], ("X-Tavlin-Time", "0" + good[1][1]), good[2]], body, self.TARGET,
             403, "malformed"),
            ("two times", good + [("X-Tavlin-Time", good[1][1])], body, self.TARGET, 403, "malformed"),
            ("signature not base64", good[:2] + [("X-Tavlin-Signature", "not base64!")], body, self.TARGET, 403,
             "malformed"),
        ]
        for what, headers, sent, target, status, verdict in cases:
            with self.subTest(what):
                reply = self.https.request("api", "POST", target, [("Content-Type", "application/json")] + headers, sent)
                self.assertEqual(reply.status, status, reply.body)
                self.assertEqual(self.last()["signature"], verdict)
        self.assertEqual(len(self.control.effects()), 1)

    def test_desktop_calls_carry_a_session_and_no_bearer(self):
        reply = self.signed_post(self.device, self.TARGET, {"session": ""})
        self.assertEqual((reply.status, reply.json()["detail"]["code"]), (400, "session_required"))
        reply = self.signed_post(self.device, self.TARGET, {"session": "s"}, extra=[("Authorization", "Bearer ")])
        self.assertEqual((reply.status, reply.json()["detail"]["code"]), (400, "bearer_not_expected"))


    def signed(self, device, method, target, value=None):
        body = b"" if value is None else json.dumps(value, separators=(",", ":")).encode()
        headers = ([("Content-Type", "application/json")] if body else []) + device.headers(method, target, body)
        return self.https.request("api", method, target, headers, body)

    def test_the_desktop_api_takes_each_method_signed_over_the_target(self):
        self.control.post("/desktop/items", {"answer": {"items": [{"id": "i1"}], "ui_v2_desktop": True}})
        self.control.post("/vault-files", {"attachments": {"i1": [{"file_name": "a", "content_base64": "YQ=="}]}})
        history = {"owner_user_id": "u-1", "enabled": True, "scopes": [{"scope": "personal"}], "scope": "all",
                   "events": [], "next": "e0", "more": False, "tombstones": [], "tombstones_next": "t0",
                   "tombstones_more": False, "reset": False}
        cases = [("GET", "/vault/desktop/items", None, 200, {"items": [{"id": "i1"}], "ui_v2_desktop": True}),
                 ("GET", "/vault/desktop/share-history?scope=all&limit=5", None, 200, history),
                 ("PUT", "/vault/desktop/items/i1/devices", {"session": "s", "devices": "all"}, 200, {"ok": True}),
                 ("PATCH", "/vault/desktop/items/i1", {"session": "s", "title": "t"}, 200, {"ok": True}),
                 ("DELETE", "/vault/desktop/items/i1/attachments/att-1", {"session": "s"}, 200, {"attachments": []}),
                 ("POST", "/vault/desktop/card/approve", {"session": "s", "item_id": "i1"}, 200, {"ok": True}),
                 ("POST", "/vault/desktop/disconnect", {}, 200, {"ok": True}),
                 ("PUT", "/vault/desktop/agent-key-window", {"choice": "5m"}, 400, "session_required"),
                 ("GET", "/vault/desktop/items?x", b"{}", 400, "body_not_expected"),
                 ("OPTIONS", "/vault/desktop/items", None, 405, "method_not_allowed")]
        for method, target, value, status, wanted in cases:
            with self.subTest(method=method, target=target):
                if isinstance(value, bytes):
                    headers = self.device.headers(method, target, value)
                    reply = self.https.request("api", method, target, headers, value)
                else:
                    reply = self.signed(self.device, method, target, value)
                self.assertEqual(reply.status, status, reply.body)
                got = reply.json()
                self.assertEqual(got if status == 200 else got["detail"]["code"], wanted)
                self.assertEqual(self.last()["signature"], "ok")
        self.assertEqual([e["route"] for e in self.control.effects()],
                         ["/vault/desktop/items/i1/devices", "/vault/desktop/items/i1",
                          "/vault/desktop/items/i1/attachments/att-1", "/vault/desktop/card/approve",
                          "/vault/desktop/disconnect"])
        # A GET signed without its query is another target.
        headers = self.device.headers("GET", "/vault/desktop/items", b"")
        self.assertEqual(self.https.request("api", "GET", "/vault/desktop/items?a=1", headers).status, 403)


class Cors(StandinTest):
    def test_the_pages_origins_get_cors_on_every_answer_and_their_preflight(self):
        self.control.post("/script", {"host": "api", "path": "/vault/desktop/moved", "status": 302,
                                      "headers": [["Location", "https://elsewhere.example/"]]})
        cases = [("tavlin://app", "api", "GET", "/vault/desktop/items", 401, True),  # unsigned: refused, with CORS
                 ("http://127.0.0.1:41234", "sign_in", "GET", "/.well-known/oauth-authorization-server", 200, True),
                 ("http://127.0.0.1:41234", "api", "GET", "/vault/desktop/moved", 302, True),
                 ("http://127.0.0.1:41234", "api", "GET", "/nothing", 404, True),
                 ("http://localhost:41234", "api", "GET", "/nothing", 404, False),
                 ("tavlin://app.example", "api", "GET", "/nothing", 404, False),
                 ("tavlin://app", "vault_web", "GET", "/page", 200, False),
                 (None, "api", "GET", "/nothing", 404, False)]
        for origin, role, method, target, status, allowed in cases:
            with self.subTest(origin=origin, role=role, target=target):
                headers = [("Origin", origin)] if origin else []
                reply = self.https.request(role, method, target, headers)
                self.assertEqual(reply.status, status, reply.body)
                self.assertEqual(reply.header("Access-Control-Allow-Origin"), origin if allowed else None)
        asked = [("Origin", "tavlin://app"), ("Access-Control-Request-Method", "PATCH"),
                 ("Access-Control-Request-Headers", "content-type,x-tavlin-device,x-tavlin-time,x-tavlin-signature")]
        reply = self.https.request("api", "OPTIONS", "/vault/desktop/items/i1", asked)
        self.assertEqual(reply.status, 204)
        self.assertEqual(reply.header("Access-Control-Allow-Origin"), "tavlin://app")
        self.assertIn("PATCH", reply.header("Access-Control-Allow-Methods"))
        self.assertEqual(reply.header("Access-Control-Allow-Headers"), asked[2][1])
        self.assertEqual(self.last()["note"], "preflight")
        # From an origin the page is not served from, a preflight is just a request.
        reply = self.https.request("api", "OPTIONS", "/vault/desktop/items", [("Origin", "https://evil.example"),
                                                                              asked[1]])
        self.assertEqual((reply.status, reply.header("Access-Control-Allow-Origin")), (405, None))


class CredentialEndpoint(StandinTest):
    def test_tools_list_and_standing_answer_their_exact_shapes(self):
        names = [tool["name"] for tool in self.rpc("tools/list").json()["result"]["tools"]]
        self.assertEqual(names, ["describe_credential", "list_credentials", "sign_digest", "withdraw_approval",
                                 "issue_ssh_certificate"])
        standing_id = secrets.token_hex(16)
        reply = self.rpc("tavlin/agent_standing", {"version": 1}, request_id=standing_id)
        self.assertEqual(reply.json(), {"jsonrpc": "2.0", "id": standing_id,
                                        "result": {"version": 1, "standing": "allowed"}})
        self.control.post("/standing", {"standing": "blocked"})
        reply = self.rpc("tavlin/agent_standing", {"version": 1}, request_id=standing_id)
        self.assertEqual(reply.json()["result"]["standing"], "blocked")
        for params, request_id in (({"version": 1}, "ABC"), ({"version": 1.0}, standing_id),
                                   ({"version": 1, "x": 1}, standing_id)):
            with self.subTest(params=params, request_id=request_id):
                self.assertEqual(self.rpc("tavlin/agent_standing", params, request_id=request_id).json()["error"]["code"],
                                 -32602)

    def test_bearer_tokens_must_be_live_and_its_own(self):
        minted = self.control.mint()
        header, claims, signature = minted["access_token"].split(".")
        self.assertEqual(json.loads(unb64url(claims))["sid"], minted["sid"])
        forged_claims = b64url(json.dumps(dict(json.loads(unb64url(claims)), sub="someone-else")).encode())
        cases = [("no token", None, "invalid_request"),
                 ("empty token", "", "invalid_token"),
                 ("two parts", f"{header}.{claims}", "invalid_token"),
                 ("claims changed", f"{header}.{forged_claims}.{signature}", "invalid_token")]
        self.assertEqual(self.rpc("tools/list", token=minted["access_token"]).status, 200)
        for what, token, error in cases:
            with self.subTest(what):
                headers = MCP + ([("Authorization", f"Bearer {token}")] if token is not None else [])
                reply = self.https.request("api", "POST", "/mcp/credentials",
                                           [("Content-Type", "application/json")] + headers,
                                           b'{"id":1,"jsonrpc":"2.0","method":"tools/list"}')
                self.assertEqual((reply.status, reply.json()["error"]), (401, error))
                self.assertEqual(error == "invalid_token", 'error="invalid_token"' in reply.header("WWW-Authenticate"))
        self.control.post("/clock", {"offset": 3601})
        self.assertEqual(self.rpc("tools/list", token=minted["access_token"]).status, 401)
        self.control.post("/clock", {"offset": 0})
        self.control.post("/tokens/revoke", {"sid": minted["sid"], "what": "access"})
        self.assertEqual(self.rpc("tools/list", token=minted["access_token"]).json()["error_description"],
                         "the token was revoked")

    def test_a_token_signature_is_checked_on_its_first_use_only(self):
        # What a check reads (the signed parts, the signature, the stand-in's key) never changes
        # for a token, so a token used call after call is checked once; one whose signature does
        # not hold is checked, and refused, at every use.
        token = self.control.mint()["access_token"]
        header, claims, signature = token.split(".")
        flipped = bytearray(unb64url(signature))
        flipped[-1] ^= 1
        cases = [("its own signature", token, 200, 1),
                 ("one bit of it changed", f"{header}.{claims}.{b64url(bytes(flipped))}", 401, 3)]
        for what, used, status, checks in cases:
            with self.subTest(what):
                counting = CountingKey(STANDIN.tokens.public)
                STANDIN.tokens.public = counting
                try:
                    statuses = [self.rpc("tools/list", token=used).status for _ in range(3)]
                finally:
                    STANDIN.tokens.public = counting.inner
                self.assertEqual((statuses, counting.checks), ([status] * 3, checks))

    def test_the_protocol_version_is_required(self):
        for headers in ([], [("MCP-Protocol-Version", "2024-01-01")]):
            with self.subTest(headers=headers):
                reply = self.https.post_json("api", "/mcp/credentials", {"id": 1, "jsonrpc": "2.0", "method": "tools/list"},
                                             headers, token=self.token)
                self.assertEqual(reply.status, 400)

    def test_describe_credential_checks_a_device_signature_when_present(self):
        self.control.post("/items", {"item_id": "item-1", "title": "Mail", "describe": {"kind": "login", "hosts": ["a"]}})
        self.assertEqual(self.tool("describe_credential", {"item_id": "item-1"})["structuredContent"],
                         {"kind": "login", "hosts": ["a"], "item_id": "item-1"})
        self.assertEqual(self.tool("describe_credential", {"item_id": "nope"})["content"][0]["text"],
                         "item_not_found: no such item")
        device = Device("device-1")
        self.control.post("/devices", {"device_id": "device-1", "public_key": device.spki_b64()})
        message = {"id": 7, "jsonrpc": "2.0", "method": "tools/call",
                   "params": {"arguments": {"item_id": "item-1"}, "name": "describe_credential"}}
        body = json.dumps(message, separators=(",", ":"), sort_keys=True).encode()
        signed = device.headers("POST", "/mcp/credentials", body)
        base = [("Content-Type", "application/json"), ("Authorization", f"Bearer {self.token}")] + MCP
        self.assertEqual(self.https.request("api", "POST", "/mcp/credentials", base + signed, body).status, 200)
        self.assertEqual(self.last()["signature"], "ok")
        other = device.headers("POST", "/mcp/credentials", body + b" ")
        self.assertEqual(self.https.request("api", "POST", "/mcp/credentials", base + other, body).status, 403)

    def test_a_changed_schema_is_listed_and_enforced(self):
        self.control.post("/items", {"item_id": "item-1"})
        schema = {"type": "object", "properties": {"item_id": {"type": "string"}, "purpose": {"type": "string"}},
                  "required": ["item_id", "purpose"], "additionalProperties": False}
        self.control.post("/tools", {"tool": {"name": "describe_credential", "description": "v2", "inputSchema": schema}})
        listed = {t["name"]: t for t in self.rpc("tools/list").json()["result"]["tools"]}
        self.assertEqual(listed["describe_credential"]["inputSchema"], schema)
        result = self.tool("describe_credential", {"item_id": "item-1"})
        self.assertEqual((result["isError"], result["content"][0]["text"]), (True, "invalid_arguments: purpose is required"))
        self.assertFalse(self.tool("describe_credential", {"item_id": "item-1", "purpose": "x"})["isError"])
        self.assertEqual(self.rpc("tools/call", {"arguments": {}, "name": "no_such_tool"}).json()["error"]["code"], -32602)

    def test_scripted_tools(self):
        self.control.post("/tools", {"tool": {"name": "issue_thing", "description": "", "inputSchema": {"type": "object"}}})
        self.assertEqual(self.tool("issue_thing", {})["content"][0]["text"][:13], "not_scripted:")
        self.control.post("/tools/answer", {"name": "issue_thing", "structured": {"done": 1}})
        self.assertEqual(self.tool("issue_thing", {})["structuredContent"], {"done": 1})
        self.control.post("/tools/answer", {"name": "issue_thing", "error_text": "vault_locked: unlock it"})
        self.assertEqual(self.tool("issue_thing", {})["content"][0]["text"], "vault_locked: unlock it")


class DigestSigning(StandinTest):
    def test_real_signatures_with_each_algorithm(self):
        keys = {kind: serialization.load_pem_public_key(
                    self.control.post("/items", {"item_id": kind, "key": kind})["public_key_pem"].encode())
                for kind in ("p256", "p384", "rsa")}
        cases = [("p256", "ECDSA_SHA_256", hashes.SHA256()), ("p384", "ECDSA_SHA_384", hashes.SHA384()),
                 ("rsa", "RSASSA_PKCS1_V1_5_SHA_256", hashes.SHA256()), ("rsa", "RSASSA_PSS_SHA_256", hashes.SHA256()),
                 ("rsa", "RSASSA_PKCS1_V1_5_SHA_512", hashes.SHA512()), ("rsa", "RSASSA_PSS_SHA_512", hashes.SHA512())]
        for kind, algorithm, hash_type in cases:
            with self.subTest(algorithm):
                data = f"message for {algorithm}".encode()
                digest = hashlib.new(hash_type.name, data).hexdigest()
                answer = self.tool("sign_digest", {"item_id": kind, "algorithm": algorithm, "digests": [digest],
                                                   "label": "test"})["structuredContent"]
                self.assertEqual(answer["signatures"][0]["digest"], digest)
                signature = base64.b64decode(answer["signatures"][0]["signature"], validate=True)
                if kind == "rsa" and "PSS" in algorithm:
                    keys[kind].verify(signature, data, padding.PSS(padding.MGF1(hash_type), hash_type.digest_size), hash_type)
                elif kind == "rsa":
                    keys[kind].verify(signature, data, padding.PKCS1v15(), hash_type)
                else:
                    keys[kind].verify(signature, data, ec.ECDSA(hash_type))

    def test_digest_and_algorithm_faults_are_tool_errors(self):
        self.control.post("/items", {"item_id": "k", "key": "p256"})
        self.control.post("/items", {"item_id": "login"})
        cases = [({"algorithm": "ECDSA_SHA_256", "digests": ["00" * 48]}, "digest_invalid: ECDSA_SHA_256 signs a 32-byte digest"),
                 ({"algorithm": "ECDSA_SHA_384", "digests": ["00" * 48]}, "algorithm_not_allowed: this key does not sign ECDSA_SHA_384"),
                 ({"algorithm": "ECDSA_SHA_512", "digests": ["00" * 64]}, "algorithm_not_allowed: the algorithm is one of"),
                 ({"algorithm": "ECDSA_SHA_256", "digests": ["zz"]}, "digest_invalid: digests are hexadecimal texts"),
                 ({"algorithm": "ECDSA_SHA_256", "digests": ["00" * 32], "item_id": "login"}, "not_a_signing_key:")]
        for arguments, text in cases:
            with self.subTest(text):
                result = self.tool("sign_digest", dict({"item_id": "k"}, **arguments))
                self.assertTrue(result["isError"])
                self.assertTrue(result["content"][0]["text"].startswith(text), result)
        self.assertEqual(self.control.effects(), [])

    def test_an_approved_signature_is_given_once_and_an_ask_can_be_withdrawn(self):
        self.control.post("/items", {"item_id": "k", "key": "p256"})
        self.control.post("/policy", {"route": "tool:sign_digest", "mode": "ask", "display_number": 42})
        arguments = {"item_id": "k", "algorithm": "ECDSA_SHA_256", "digests": ["11" * 32], "label": "commit"}
        ask = self.tool("sign_digest", arguments)["structuredContent"]
        self.assertEqual((ask["approval_required"], ask["display_number"]), (True, 42))
        again = dict(arguments, approval_id=ask["approval_id"])
        self.assertEqual(self.tool("sign_digest", again)["structuredContent"]["approval_pending"], True)
        self.control.post(f"/approvals/{ask['approval_id']}/approve")
        self.assertEqual(len(self.tool("sign_digest", again)["structuredContent"]["signatures"]), 1)
        self.assertTrue(self.tool("sign_digest", again)["content"][0]["text"].startswith("approval_used:"))

        second = self.tool("sign_digest", arguments)["structuredContent"]["approval_id"]
        withdrawn = self.tool("withdraw_approval", {"approval_id": second, "reason": "cancelled"})["structuredContent"]
        self.assertEqual(withdrawn, {"approval_id": second, "state": "withdrawn", "withdrawn": True})
        self.assertTrue(self.tool("sign_digest", dict(arguments, approval_id=second))["content"][0]["text"]
                        .startswith("approval_withdrawn:"))
        self.assertEqual([e["route"] for e in self.control.effects()], ["tool:sign_digest", "tool:withdraw_approval"])


class ListingAndCertificates(StandinTest):
    def test_list_credentials_filters_by_type_and_query_and_shows_signing_keys(self):
        pem = ec.generate_private_key(ec.SECP256R1()).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
            serialization.NoEncryption()).decode()
        made = self.control.post("/items", {"item_id": "k1", "title": "Deploy key", "key_pem": pem,
                                            "list": {"operations_granted": ["sign_digest"], "key_state": "enabled"}})
        self.assertTrue(made["public_key_openssh"].startswith("ecdsa-sha2-nistp256 AAAA"))
        self.control.post("/items", {"item_id": "s1", "title": "Web server", "kind": "server"})
        listed = self.tool("list_credentials", {"type": "signing_key"})["structuredContent"]["items"]
        self.assertEqual(listed, [{"item_id": "k1", "title": "Deploy key", "type": "signing_key",
                                   "public_key_openssh": made["public_key_openssh"],
                                   "operations_granted": ["sign_digest"], "key_state": "enabled"}])
        self.assertEqual([i["item_id"] for i in self.tool("list_credentials", {})["structuredContent"]["items"]],
                         ["k1", "s1"])
        self.assertEqual([i["item_id"] for i in self.tool("list_credentials", {"query": "WEB"})
                          ["structuredContent"]["items"]], ["s1"])
        # The imported key is the one that signs.
        digest = hashlib.sha256(b"m").hexdigest()
        signature = self.tool("sign_digest", {"item_id": "k1", "algorithm": "ECDSA_SHA_256", "digests": [digest]})
        der = base64.b64decode(signature["structuredContent"]["signatures"][0]["signature"])
        key = serialization.load_pem_private_key(pem.encode(), None).public_key()
        key.verify(der, b"m", ec.ECDSA(hashes.SHA256()))
        with self.assertRaises(ControlRefused):
            self.control.post("/items", {"item_id": "bad", "key_pem": "not a key"})

    def test_issue_ssh_certificate_signs_the_one_time_key_for_the_items_user(self):
        directory = run_guard.temp_dir("tavlin-corvane-ca-")
        self.addCleanup(run_guard.remove_tree, directory)
        ca = os.path.join(directory, "ca")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ca], check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(directory, "user")], check=True)
        with open(os.path.join(directory, "user.pub")) as f:
            line = " ".join(f.read().split()[:2])
        self.control.post("/items", {"item_id": "srv", "kind": "server", "describe": {"ssh_user": "tvz-deploy"}})
        arguments = {"item_id": "srv", "public_key": line}
        self.assertTrue(self.tool("issue_ssh_certificate", arguments)["content"][0]["text"].startswith("not_enabled:"))
        STANDIN.ssh_ca = ca
        self.addCleanup(setattr, STANDIN, "ssh_ca", None)
        answer = self.tool("issue_ssh_certificate", arguments)["structuredContent"]
        self.assertTrue(answer["certificate"].startswith("ssh-ed25519-cert-v01@openssh.com AAAA"))
        self.assertRegex(answer["valid_before"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        with open(os.path.join(directory, "user-cert.pub"), "w") as f:
            f.write(answer["certificate"] + "\n")
        shown = subprocess.run(["ssh-keygen", "-L", "-f", os.path.join(directory, "user-cert.pub")],
                               capture_output=True, text=True, check=True).stdout
        self.assertIn("tvz-deploy", shown)
        self.assertIn(subprocess.run(["ssh-keygen", "-l", "-f", ca + ".pub"], capture_output=True, text=True,
                                     check=True).stdout.split()[1], shown)
        refused = self.tool("issue_ssh_certificate", {"item_id": "srv", "public_key": "ssh-rsa AAAA"})
        self.assertTrue(refused["content"][0]["text"].startswith("invalid_arguments:"))
        self.control.post("/policy", {"route": "tool:issue_ssh_certificate", "mode": "ask"})
        self.assertTrue(self.tool("issue_ssh_certificate", arguments)["structuredContent"]["approval_required"])


class Doors(StandinTest):
    RELEASE = {"field": "password", "host": "example.com", "item_id": "item-1", "operation": "ssh_password"}

    def test_a_final_answer_is_replayed_for_its_key_and_done_once(self):
        first = self.door("release", self.RELEASE, key="k" * 32)
        self.assertEqual((first.status, first.json()), (200, {"item_id": "item-1", "operation": "ssh_password"}))
        again = self.door("release", self.RELEASE, key="k" * 32)
        self.assertEqual((again.status, again.body), (first.status, first.body))
        self.assertTrue(self.last()["replayed"])
        other = self.door("release", dict(self.RELEASE, field="otp"), key="k" * 32)
        self.assertEqual((other.status, other.json()["detail"]["code"]), (422, "idempotency_key_reused"))
        # A key is kept per door: the same key on another door is a new request.
        self.assertEqual(self.door("issue", {"item_id": "item-1", "operation": "cert"}, key="k" * 32).status, 200)
        self.assertEqual(len(self.control.effects()), 2)

    def test_a_refusal_is_final_and_replayed_too(self):
        refused = self.door("release", {"operation": "x"}, key="a1")
        self.assertEqual((refused.status, refused.json()["detail"]["code"]), (400, "invalid_request"))
        self.assertEqual(self.door("release", {"operation": "x"}, key="a1").body, refused.body)
        self.assertTrue(self.last()["replayed"])

    def test_keys_are_required_and_checked(self):
        cases = [(None, "idempotency_key_required"), ("", "idempotency_key_invalid"), ("a b", "idempotency_key_invalid"),
                 ("x" * 256, "idempotency_key_invalid")]
        for key, code in cases:
            with self.subTest(key=key):
                headers = [("Idempotency-Key", key)] if key is not None else []
                reply = self.door("release", self.RELEASE, headers=headers)
                self.assertEqual((reply.status, reply.json()["detail"]["code"]), (400, code))
        self.assertEqual(self.door("release", self.RELEASE, key="k", token="").status, 401)
        self.assertEqual(self.control.effects(), [])

    def test_approval_asked_polled_approved_and_used_once(self):
        self.control.post("/policy", {"route": "release", "mode": "ask", "display_number": 7, "retry_after_seconds": 2})
        ask = self.door("release", self.RELEASE, key="first").json()
        self.assertEqual((ask["approval_required"], ask["display_number"]), (True, 7))
        self.assertIn("expires_at", ask)
        # A pending answer is never kept: the same key asks afresh.
        self.assertTrue(self.door("release", self.RELEASE, key="first").json()["approval_required"])
        self.assertEqual(len(self.control.get("/approvals")["approvals"]), 2)

        approved = dict(self.RELEASE, approval_id=ask["approval_id"])
        for _ in range(2):  # the release door keeps its key across polls
            pending = self.door("release", approved, key="poll").json()
            self.assertEqual(pending, {"approval_id": ask["approval_id"], "approval_pending": True,
                                       "retry_after_seconds": 2})
        self.control.post(f"/approvals/{ask['approval_id']}/approve")
        done = self.door("release", approved, key="poll")
        self.assertEqual(done.json()["operation"], "ssh_password")
        self.assertEqual(self.door("release", approved, key="poll").body, done.body)
        used = self.door("release", approved, key="another")
        self.assertEqual((used.status, used.json()["detail"]["code"]), (409, "approval_used"))
        self.assertEqual([e["approval_id"] for e in self.control.effects()], [ask["approval_id"]])

    def test_approvals_are_bound_and_can_be_refused(self):
        self.control.post("/policy", {"route": "release", "mode": "ask"})
        self.control.post("/policy", {"route": "execute", "mode": "ask"})
        approval_id = self.door("release", self.RELEASE, key="k1").json()["approval_id"]
        cases = [("another body", "release", dict(self.RELEASE, host="other", approval_id=approval_id), 400, "approval_mismatch"),
                 ("another door", "execute", {"item_id": "item-1", "approval_id": approval_id}, 400, "approval_mismatch"),
                 ("unknown", "release", dict(self.RELEASE, approval_id="apr-nope"), 400, "approval_unknown")]
        for what, door, body, status, code in cases:
            with self.subTest(what):
                reply = self.door(door, body, key=secrets.token_hex(16))
                self.assertEqual((reply.status, reply.json()["detail"]["code"]), (status, code))
        for action, code in (("decline", "approval_declined"), ("expire", "approval_expired")):
            with self.subTest(action):
                asked = self.door("release", self.RELEASE, key=secrets.token_hex(16)).json()["approval_id"]
                self.control.post(f"/approvals/{asked}/{action}")
                reply = self.door("release", dict(self.RELEASE, approval_id=asked), key=secrets.token_hex(16))
                self.assertEqual((reply.status, reply.json()["detail"]["code"]), (403, code))
        self.assertEqual(self.control.effects(), [])

    def test_an_approval_expires_with_time_and_can_answer_itself(self):
        self.control.post("/policy", {"route": "execute", "mode": "ask", "expires_in": 60})
        body = {"command": "uptime", "executor": "ssh_command", "item_id": "srv"}
        asked = self.door("execute", body, key="e1").json()["approval_id"]
        self.control.post("/clock", {"offset": 61})
        reply = self.door("execute", dict(body, approval_id=asked), key="e2")
        self.assertEqual(reply.json()["detail"]["code"], "approval_expired")
        self.control.post("/clock", {"offset": 0})
        self.control.post("/policy", {"route": "execute", "mode": "ask", "auto": {"outcome": "approve", "after_polls": 2}})
        asked = self.door("execute", body, key="e3").json()["approval_id"]
        self.assertTrue(self.door("execute", dict(body, approval_id=asked), key="e4").json()["approval_pending"])
        answer = self.door("execute", dict(body, approval_id=asked), key="e4").json()
        self.assertEqual((answer["admitted"], answer["port"], answer["host"]), (True, 22, "127.0.0.1"))

    def test_execute_admits_root_background_starts_and_polls(self):
        self.control.post("/policy", {"route": "execute", "mode": "ask"})
        base = {"executor": "ssh_command", "item_id": "srv"}
        # Reports and polls never ask; an elevated run and a start do.
        report = self.door("execute", dict(base, report={"sudo": "nopasswd"}), key="x1").json()
        self.assertEqual(report["admitted"], True)
        poll = self.door("execute", dict(base, poll="r" + "a" * 41), key="x2").json()
        self.assertEqual((poll["poll"], poll["limit_seconds"]), ("r" + "a" * 41, 3600))
        self.control.post("/policy", {"route": "execute", "mode": "allow"})
        elevated = self.door("execute", dict(base, command="id -u", elevate="sudo"), key="x3").json()
        self.assertEqual(elevated["elevate"], "sudo")
        self.assertNotIn("run_id", elevated)
        started = self.door("execute", dict(base, command="make", background=True), key="x4").json()
        self.assertRegex(started["run_id"], r"^r[0-9a-f]{41}$")
        self.assertEqual(started["limit_seconds"], 3600)
        again = self.door("execute", dict(base, command="make", background=True), key="x5").json()
        self.assertNotEqual(again["run_id"], started["run_id"])
        self.control.post("/doors/answer", {"door": "execute", "item_id": "srv", "answer": {"limit_seconds": 2}})
        self.assertEqual(self.door("execute", dict(base, command="make", background=True), key="x6").json()["limit_seconds"], 2)

    def test_sign_in_refused_is_signed_and_takes_no_key(self):
        device = Device("device-1")
        self.control.post("/devices", {"device_id": "device-1", "public_key": device.spki_b64()})
        body = {"code": "host_key_refused", "item_id": "srv"}
        target = "/mcp/credentials/sign-in-refused"
        unsigned = self.https.post_json("api", target, body, token=self.token)
        self.assertEqual((unsigned.status, unsigned.json()["detail"]["code"]), (401, "device_signature_required"))
        data = json.dumps(body, separators=(",", ":"), sort_keys=True).encode()
        headers = [("Content-Type", "application/json"), ("Authorization", f"Bearer {self.token}")] + \
            device.headers("POST", target, data)
        reply = self.https.request("api", "POST", target, headers, data)
        self.assertEqual(reply.json(), {"item_id": "srv", "operation": "agent_sign_in_refused", "recorded": True})

    def test_secret_to_server_answers_by_kind(self):
        run = self.door("secret-to-server", {"kind": "run", "vars": [{"secret_item_id": "s"}]}, key="r").json()
        self.assertEqual(run["operation"], "secret_to_server_run")
        env = self.door("secret-to-server", {"secret_item_id": "s", "path": "/srv/.env"}, key="f").json()
        self.assertEqual(env["operation"], "secret_to_env_file")
        self.assertEqual(self.door("secret-to-server", {"kind": "run", "vars": []}, key="g").status, 400)


def open_sealed(private, sealed, aad):
    """Opening written here from the primitives, apart from the stand-in's own code."""
    epk = unb64url(sealed["epk"])
    mine = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    shared = private.exchange(X25519PublicKey.from_public_bytes(epk))
    key = HKDF(hashes.SHA256(), 32, salt=epk + mine, info=b"tavlin-rotation-seal/v1").derive(shared)
    return AESGCM(key).decrypt(unb64url(sealed["nonce"]), unb64url(sealed["ct"]), aad.encode())


class Sealing(StandinTest):
    def test_a_sealed_value_opens_with_the_key_and_aad_only(self):
        private = X25519PrivateKey.generate()
        public = b64url(private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))
        sealed = self.control.post("/seal", {"public_key": public, "aad": "tavlin-env/v1", "plaintext": "s3cret"})["sealed"]
        self.assertEqual((sealed["v"], sealed["alg"], sealed["aad"]), (1, "X25519-HKDF-SHA256-A256GCM", "tavlin-env/v1"))
        self.assertEqual(len(unb64url(sealed["nonce"])), 12)
        self.assertEqual(open_sealed(private, sealed, "tavlin-env/v1"), b"s3cret")
        for wrong in ("tavlin-env/v2", "tavlin-env/v1 "):
            with self.subTest(aad=wrong), self.assertRaises(InvalidTag):
                open_sealed(private, sealed, wrong)
        with self.assertRaises(InvalidTag):
            open_sealed(X25519PrivateKey.generate(), sealed, "tavlin-env/v1")

    def test_secret_to_server_releases_under_the_runs_or_the_files_aad(self):
        private = X25519PrivateKey.generate()
        public = b64url(private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))
        self.control.post("/items", {"item_id": "srv", "title": "web", "kind": "server",
                                     "describe": {"ssh_host": "127.0.0.1:22", "host_fingerprint": "SHA256:x"}})
        self.control.post("/items", {"item_id": "hf", "title": "HF token", "kind": "api_secret"})
        login = {"username": "deploy", "password": "pw"}
        self.control.post("/secret-to-server", {"values": {"hf": "canary"}, "login": login})
        run = {"step": "claim", "kind": "run", "server_item_id": "srv", "command": "printenv HF",
               "vars": [{"var": "HF", "secret_item_id": "hf"}], "public_key": public}
        answer = self.door("secret-to-server", run, key="r1").json()
        digest = hashlib.sha256(b"printenv HF").hexdigest()
        self.assertEqual(answer["target"], {"ssh_host": "127.0.0.1:22", "command_sha256": digest, "vars": [{"var": "HF"}]})
        aad = f"v1|secret_to_server_run|ref-1|srv|127.0.0.1:22|SHA256:x|-|{digest}|HF=hf:value"
        self.assertEqual(json.loads(open_sealed(private, answer["sealed"], aad)), {"values": {"HF": "canary"}, "login": login})

        send = {"step": "claim", "secret_item_id": None, "secret_title": "HF token", "server_item_id": "srv",
                "path": "/a/.env", "var": "HF", "public_key": public}
        answer = self.door("secret-to-server", send, key="f1").json()
        self.assertEqual(answer["target"]["secret_item_id"], "hf")
        aad = "v1|secret_to_env_file|ref-1|hf|value|srv|/a/.env|HF"
        self.assertEqual(json.loads(open_sealed(private, answer["sealed"], aad)), {"value": "canary", "login": login})

        # A report is recorded, never gated, and seals nothing.
        self.control.post("/policy", {"route": "secret-to-server", "mode": "ask"})
        report = dict(run, step="result", outcome="ran", release_id=answer["release_id"])
        del report["public_key"]
        self.assertEqual(self.door("secret-to-server", report, key="r2").json(),
                         {"operation": "secret_to_server_run", "recorded": True})
        effects = [e for e in self.control.get("/effects")["effects"] if e["route"] == "secret-to-server-result"]
        self.assertEqual(len(effects), 1)

    def test_a_door_seals_for_the_requests_public_key(self):
        private = X25519PrivateKey.generate()
        public = b64url(private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw))
        self.control.post("/doors/answer", {"door": "release", "answer": {"key_type": "ed25519"},
                                            "seal": {"member": "sealed", "aad": "login-key", "plaintext": "PRIVATE"}})
        body = {"field": "key", "host": "h", "item_id": "i", "operation": "ssh_key", "public_key": public, "run_marks": 1}
        answer = self.door("release", body, key="s1").json()
        self.assertEqual(answer["key_type"], "ed25519")
        self.assertEqual(open_sealed(private, answer["sealed"], "login-key"), b"PRIVATE")
        reply = self.door("release", dict(body, public_key="short"), key="s2")
        self.assertEqual(reply.json()["detail"]["code"], "invalid_public_key")

    def test_a_door_answer_may_hold_for_one_item(self):
        self.control.post("/doors/answer", {"door": "release", "answer": {"value": "for-all"}})
        self.control.post("/doors/answer", {"door": "release", "item_id": "jmp", "answer": {"value": "for-jmp"}})
        body = {"field": "password", "host": "h", "operation": "ssh_password", "run_marks": 1}
        self.assertEqual(self.door("release", dict(body, item_id="jmp"), key="j1").json()["value"], "for-jmp")
        self.assertEqual(self.door("release", dict(body, item_id="srv"), key="s1").json()["value"], "for-all")


class SignIn(StandinTest):
    REDIRECT = "http://127.0.0.1:53682/callback"

    def register(self, **changes):
        metadata = dict({"client_name": "Tavlin Zuzid on test", "grant_types": ["authorization_code", "refresh_token"],
                         "redirect_uris": [self.REDIRECT], "response_types": ["code"],
                         "token_endpoint_auth_method": "none"}, **changes)
        return self.https.post_json("sign_in", "/oauth/register", metadata)

    def authorize(self, client_id, changes=None):
        self.verifier = b64url(secrets.token_bytes(32))
        challenge = b64url(hashlib.sha256(self.verifier.encode()).digest())
        query = dict({"response_type": "code", "client_id": client_id, "redirect_uri": self.REDIRECT,
                      "scope": "openid email", "resource": f"https://{self.hosts['api']}/mcp/credentials",
                      "code_challenge": challenge, "code_challenge_method": "S256", "state": "st-1"}, **(changes or {}))
        query = {k: v for k, v in query.items() if v is not None}
        return self.https.request("vault_web", "GET", "/oauth/authorize?" + urllib.parse.urlencode(query))

    def callback(self, reply):
        self.assertEqual(reply.status, 302, reply.body)
        location = urllib.parse.urlsplit(reply.header("Location"))
        self.assertEqual(f"{location.scheme}://{location.netloc}{location.path}", self.REDIRECT)
        return dict(urllib.parse.parse_qsl(location.query))

    def exchange(self, client_id, code, changes=None):
        pairs = dict({"grant_type": "authorization_code", "code": code, "code_verifier": self.verifier,
                      "client_id": client_id, "redirect_uri": self.REDIRECT,
                      "resource": f"https://{self.hosts['api']}/mcp/credentials"}, **(changes or {}))
        return self.https.post_form("sign_in", "/oauth/token", pairs)

    def refresh(self, client_id, token):
        return self.https.post_form("sign_in", "/oauth/token", {
            "grant_type": "refresh_token", "refresh_token": token, "client_id": client_id,
            "resource": f"https://{self.hosts['api']}/mcp/credentials"})

    def signed_in(self):
        client_id = self.register().json()["client_id"]
        code = self.callback(self.authorize(client_id))["code"]
        return client_id, self.exchange(client_id, code).json()

    def test_sign_in_refresh_rotation_and_reuse_detection(self):
        client_id, tokens = self.signed_in()
        parts = tokens["access_token"].split(".")
        self.assertEqual(len(parts), 3)
        claims = json.loads(unb64url(parts[1]))
        self.assertEqual((claims["sub"], claims["email"]), ("person-1", "person@example.com"))
        self.assertEqual(self.rpc("tools/list", token=tokens["access_token"]).status, 200)

        rotated = self.refresh(client_id, tokens["refresh_token"]).json()
        self.assertNotEqual(rotated["refresh_token"], tokens["refresh_token"])
        self.assertEqual(json.loads(unb64url(rotated["access_token"].split(".")[1]))["sid"], claims["sid"])

        reused = self.refresh(client_id, tokens["refresh_token"])
        self.assertEqual((reused.status, reused.json()), (400, {"error": "invalid_grant",
                         "error_description": "refresh token reuse detected; chain revoked"}))
        self.assertEqual(self.refresh(client_id, rotated["refresh_token"]).json()["error_description"],
                         "refresh token revoked")
        self.assertEqual(self.rpc("tools/list", token=rotated["access_token"]).status, 401)

    def test_a_code_is_used_once_and_only_with_its_verifier(self):
        client_id = self.register().json()["client_id"]
        code = self.callback(self.authorize(client_id))["code"]
        api = f"https://{self.hosts['api']}/mcp/credentials"
        cases = [("another verifier", {"code_verifier": b64url(secrets.token_bytes(32))}, 400, "invalid_grant"),
                 ("another redirect", {"redirect_uri": "http://127.0.0.1:1/callback"}, 400, "invalid_grant"),
                 ("another resource", {"resource": api + "/x"}, 400, "invalid_target"),
                 ("an unknown client", {"client_id": "client-x"}, 401, "invalid_client"),
                 ("no resource", {"resource": ""}, 400, "invalid_request")]
        for what, changes, status, error in cases:
            with self.subTest(what):
                reply = self.exchange(client_id, code, changes)
                self.assertEqual((reply.status, reply.json()["error"]), (status, error))
        tokens = self.exchange(client_id, code).json()
        again = self.exchange(client_id, code)
        self.assertEqual((again.status, again.json()["error"]), (400, "invalid_grant"))
        # A code used twice ends what its first use gave.
        self.assertEqual(self.rpc("tools/list", token=tokens["access_token"]).status, 401)
        json_body = self.https.post_json("sign_in", "/oauth/token", {"grant_type": "refresh_token"})
        self.assertEqual(json_body.json()["error"], "invalid_request")

    def test_the_authorization_request_is_checked(self):
        client_id = self.register().json()["client_id"]
        for what, changes in (("unknown client", {"client_id": "client-x"}),
                              ("another port", {"redirect_uri": "http://127.0.0.1:53683/callback"})):
            with self.subTest(what):
                reply = self.authorize(client_id, changes)
                self.assertEqual((reply.status, reply.header("Location")), (400, None))
        cases = [("plain PKCE", {"code_challenge_method": "plain"}, "invalid_request"),
                 ("no challenge", {"code_challenge": None}, "invalid_request"),
                 ("another resource", {"resource": "https://elsewhere/mcp/credentials"}, "invalid_target"),
                 ("token response", {"response_type": "token"}, "unsupported_response_type"),
                 ("unknown scope", {"scope": "admin"}, "invalid_scope")]
        for what, changes, error in cases:
            with self.subTest(what):
                self.assertEqual(self.callback(self.authorize(client_id, changes))["error"], error)
        self.control.post("/oauth", {"authorize": "access_denied"})
        self.assertEqual(self.callback(self.authorize(client_id)), {"error": "access_denied", "state": "st-1"})

    def test_registration_is_checked(self):
        reply = self.register()
        self.assertEqual(reply.status, 201)
        cases = [({"redirect_uris": ["http://localhost:53682/callback"]}, "invalid_redirect_uri"),
                 ({"redirect_uris": ["http://127.0.0.1:53682/cb"]}, "invalid_redirect_uri"),
                 ({"grant_types": ["authorization_code"]}, "invalid_client_metadata"),
                 ({"token_endpoint_auth_method": "client_secret_basic"}, "invalid_client_metadata"),
                 ({"client_name": ""}, "invalid_client_metadata")]
        for changes, error in cases:
            with self.subTest(changes=changes):
                reply = self.register(**changes)
                self.assertEqual((reply.status, reply.json()["error"]), (400, error))

    def test_revocation_is_idempotent_and_ends_the_chain(self):
        client_id, tokens = self.signed_in()
        revoke = {"token": tokens["refresh_token"], "token_type_hint": "refresh_token", "client_id": client_id}
        for _ in range(2):
            self.assertEqual(self.https.post_form("sign_in", "/oauth/revoke", revoke).status, 200)
        self.assertEqual(self.refresh(client_id, tokens["refresh_token"]).json()["error_description"],
                         "refresh token revoked")
        self.assertEqual(self.rpc("tools/list", token=tokens["access_token"]).status, 401)
        self.assertEqual(self.https.post_form("sign_in", "/oauth/revoke", dict(revoke, token="rt-unknown")).status, 200)
        other = self.register().json()["client_id"]
        self.assertEqual(self.https.post_form("sign_in", "/oauth/revoke", dict(revoke, client_id=other)).json()["error"],
                         "unauthorized_client")


class ConsentPage(SignIn):
    """The sign-in host's authorization endpoint, the consent page it leads to, and the
    "redirect_to" the window is given."""

    def ask(self, client_id, timeout=30):
        query = {"response_type": "code", "client_id": client_id, "redirect_uri": self.REDIRECT, "scope": "openid",
                 "resource": f"https://{self.hosts['api']}/mcp/credentials", "code_challenge_method": "S256",
                 "code_challenge": b64url(hashlib.sha256(b"v" * 43).digest()), "state": "st-9"}
        self.verifier = "v" * 43
        return self.https.request("sign_in", "GET", "/oauth/authorize?" + urllib.parse.urlencode(query),
                                  timeout=timeout)

    def follow(self, location, limit=5):
        """Follows the vault web host's redirects as a browser would; answers the last answer and
        how many /oauth/continue pages it passed."""
        passed = 0
        for _ in range(limit):
            address = urllib.parse.urlsplit(location)
            self.assertEqual(address.netloc, self.hosts["vault_web"], location)
            passed += address.path == "/oauth/continue"
            reply = self.https.request("vault_web", "GET", f"{address.path}?{address.query}")
            location = reply.header("Location")
            if not location or not location.startswith(f"https://{self.hosts['vault_web']}/"):
                return reply, passed
        self.fail("too many redirects")

    def request_id(self, reply):
        location = urllib.parse.urlsplit(reply.header("Location"))
        self.assertEqual((location.netloc, location.path), (self.hosts["vault_web"], "/oauth/consent"))
        found = dict(urllib.parse.parse_qsl(location.query))["oauth_request_id"]
        self.assertRegex(found, "^oar-[0-9a-f]{32}$")
        return found

    def test_the_sign_in_host_leads_through_the_consent_page_back_to_the_client(self):
        metadata = lambda: self.https.request("sign_in", "GET", "/.well-known/oauth-authorization-server").json()
        self.assertEqual(metadata()["authorization_endpoint"], f"https://{self.hosts['vault_web']}/oauth/authorize")
        self.control.post("/oauth", {"authorize_host": "sign_in"})
        self.assertEqual(metadata()["authorization_endpoint"], f"https://{self.hosts['sign_in']}/oauth/authorize")

        client_id = self.register().json()["client_id"]
        first = self.ask(client_id)
        self.assertEqual(first.status, 302)
        self.request_id(first)
        back, passed = self.follow(first.header("Location"))
        self.assertEqual(passed, 0)
        pairs = self.callback(back)
        self.assertEqual(pairs["state"], "st-9")
        self.assertEqual(self.exchange(client_id, pairs["code"]).status, 200)
        # Refused requests go back to the client at once, as on the vault web host.
        self.assertEqual(self.callback(self.authorize_on_sign_in(client_id))["error"], "invalid_scope")

    def authorize_on_sign_in(self, client_id):
        query = {"response_type": "code", "client_id": client_id, "redirect_uri": self.REDIRECT, "scope": "admin",
                 "state": "s", "resource": f"https://{self.hosts['api']}/mcp/credentials",
                 "code_challenge_method": "S256", "code_challenge": "c" * 43}
        return self.https.request("sign_in", "GET", "/oauth/authorize?" + urllib.parse.urlencode(query))

    def test_where_the_request_id_sits(self):
        client_id = self.register().json()["client_id"]
        for depth in (1, 2, 3):
            with self.subTest(depth=depth):
                self.control.post("/oauth", {"request_id_at": f"nested{depth}"})
                first = self.ask(client_id)
                self.assertEqual(first.status, 302)
                self.assertNotIn("oauth_request_id=", first.header("Location"))
                back, passed = self.follow(first.header("Location"))
                self.assertEqual(passed, depth)
                self.assertIn("code", self.callback(back))
        self.control.post("/oauth", {"request_id_at": "ok"})
        page = self.ask(client_id)
        self.assertEqual((page.status, page.header("Location")), (200, None))
        self.control.post("/oauth", {"request_id_at": "no_location"})
        bare = self.ask(client_id)
        self.assertEqual((bare.status, bare.header("Location")), (302, None))
        with self.assertRaises(ControlRefused):
            self.control.post("/oauth", {"request_id_at": "nested4"})
        # Only pages of the vault web host are continued to.
        elsewhere = "/oauth/continue?" + urllib.parse.urlencode({"next": "https://evil.example/"})
        self.assertEqual(self.https.request("vault_web", "GET", elsewhere).status, 400)

    def test_a_stalled_answer_comes_only_when_the_stall_ends(self):
        client_id = self.register().json()["client_id"]
        self.control.post("/oauth", {"request_id_at": "stall"})
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            answer = pool.submit(self.ask, client_id)
            with self.assertRaises(concurrent.futures.TimeoutError):
                answer.result(timeout=1.5)
            self.control.reset()  # ends every stall at once
            self.assertEqual(answer.result(timeout=10).status, 302)

    def test_a_held_consent_and_the_redirect_to_of_the_window(self):
        client_id = self.register().json()["client_id"]
        self.control.post("/oauth", {"consent": "hold"})
        request_id = self.request_id(self.ask(client_id))
        page, _ = self.follow(f"https://{self.hosts['vault_web']}/oauth/consent?oauth_request_id={request_id}")
        self.assertEqual((page.status, page.header("Location")), (200, None))
        given = self.control.get(f"/oauth/redirect_to?oauth_request_id={request_id}")["redirect_to"]
        self.assertEqual(self.control.get(f"/oauth/redirect_to?oauth_request_id={request_id}")["redirect_to"], given)
        pairs = self.callback(Reply(302, [("Location", given)], b""))
        self.assertEqual(pairs["state"], "st-9")
        self.assertEqual(self.exchange(client_id, pairs["code"]).status, 200)
        with self.assertRaises(ControlRefused):
            self.control.get("/oauth/redirect_to?oauth_request_id=oar-unknown")
        # A refusal set for the sign-in reaches the window as the client's error.
        self.control.post("/oauth", {"authorize": "access_denied"})
        refused = self.control.get(f"/oauth/redirect_to?oauth_request_id={self.request_id(self.ask(client_id))}")
        self.assertEqual(self.callback(Reply(302, [("Location", refused["redirect_to"])], b"")),
                         {"error": "access_denied", "state": "st-9"})
        self.assertEqual(self.https.request("vault_web", "GET", "/oauth/consent?oauth_request_id=oar-x").status, 400)


class Scripts(StandinTest):
    def head_and_rest(self, data):
        head, _, rest = data.partition(b"\r\n\r\n")
        return head.decode("latin-1"), rest

    def test_status_headers_and_body_as_scripted_once(self):
        self.control.script(host="api", path="/mcp/credentials", times=1, status=503, reason="Busy",
                            headers=[["WWW-Authenticate", "Bearer \u0080"]], body_json={"x": 1})
        first = self.https.post_json("api", "/mcp/credentials", {}, token=self.token)
        self.assertEqual((first.status, first.header("WWW-Authenticate"), first.json()), (503, "Bearer \u0080", {"x": 1}))
        self.assertEqual(self.https.post_json("api", "/mcp/credentials", {}, token=self.token).status, 400)

    def test_a_lying_length_arrives_at_once_while_the_body_stalls(self):
        self.control.script(path="/big", content_length=262145, body="{}", stall_after_head=30)
        started = time.monotonic()
        sock = socket.create_connection(("127.0.0.1", self.https.port), 5)
        tls = self.https.context.wrap_socket(sock, server_hostname=self.hosts["api"])
        tls.sendall(f"GET /big HTTP/1.1\r\nHost: {self.hosts['api']}\r\n\r\n".encode())
        head = tls.recv(4096).decode("latin-1")
        tls.close()
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn("Content-Length: 262145\r\n", head)
        self.control.reset()  # ends the stall

    def test_chunked_cut_and_sized_bodies(self):
        self.control.script(path="/chunked", chunked=True, chunk_size=4, body="abcdefghij")
        self.control.script(path="/cut", body="abcdefghij", cut_after=3)
        self.control.script(path="/sized", body_size=262144)
        self.control.script(path="/unsized", body="whole", content_length=False)
        request = "GET {} HTTP/1.1\r\nHost: " + self.hosts["api"] + "\r\nConnection: close\r\n\r\n"
        head, rest = self.head_and_rest(self.https.raw("api", request.format("/chunked").encode()))
        self.assertIn("Transfer-Encoding: chunked", head)
        self.assertEqual(rest, b"4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n")
        head, rest = self.head_and_rest(self.https.raw("api", request.format("/cut").encode()))
        self.assertIn("Content-Length: 10", head)
        self.assertEqual(rest, b"abc")
        sized = self.https.request("api", "GET", "/sized")
        self.assertEqual((len(sized.body), sized.body[:2], sized.body[-1:]), (262144, b'"a', b'"'))
        head, rest = self.head_and_rest(self.https.raw("api", request.format("/unsized").encode()))
        self.assertNotIn("Content-Length", head)
        self.assertEqual(rest, b"whole")

    def test_a_dropped_answer_after_the_work_replays_without_a_second_effect(self):
        self.control.script(path="/mcp/credentials/release", times=1, drop=True, process=True)
        body = {"field": "password", "host": "h", "item_id": "i", "operation": "op"}
        with self.assertRaises(Exception):
            self.door("release", body, key="lost")
        self.assertEqual(self.last()["status"], "dropped")
        again = self.door("release", body, key="lost")
        self.assertEqual((again.status, self.last()["replayed"]), (200, True))
        self.assertEqual(len(self.control.effects()), 1)
        self.control.script(path="/mcp/credentials/release", times=1, drop=True)
        with self.assertRaises(Exception):
            self.door("release", body, key="never-seen")
        self.assertEqual(len(self.control.effects()), 1)


class RequestLog(StandinTest):
    def test_the_log_keeps_host_raw_target_headers_in_order_and_body(self):
        target = "/vault/desktop/a%2Fb?x=%20y&z"
        headers = [("Zeta", "1"), ("Content-Type", "application/json"), ("alpha", "2"), ("Zeta", "3")]
        self.https.request("api", "POST", target, headers, b'{"session":"s"}')
        entry = self.last()
        self.assertEqual((entry["host"], entry["role"], entry["method"], entry["target"]),
                         (self.hosts["api"], "api", "POST", target))
        self.assertEqual(entry["headers"], [["Host", self.hosts["api"]]] + [list(h) for h in headers] +
                         [["Content-Length", "15"]])
        self.assertEqual((entry["body"], entry["signature"], entry["status"]), ('{"session":"s"}', "absent", 401))

    def test_expect_100_continue_is_refused(self):
        data = (f"POST /vault/desktop/x HTTP/1.1\r\nHost: {self.hosts['api']}\r\nContent-Length: 2\r\n"
                "Expect: 100-continue\r\n\r\n").encode()
        self.assertTrue(self.https.raw("api", data).startswith(b"HTTP/1.1 417 "))
        self.assertEqual(self.last()["note"], "expect_refused")

    def test_control_refuses_what_it_does_not_know(self):
        for path, body in (("/script", {"path": "/x", "stal": 1}), ("/policy", {"route": "nowhere"}),
                           ("/devices", {"device_id": "d", "public_key": "AAAA"})):
            with self.subTest(path=path), self.assertRaises(ControlRefused):
                self.control.post(path, body)


class Fixture(unittest.TestCase):
    CHECK = """
import json, os, sys, urllib.request
sys.path.insert(0, {here!r})
from client import Control, Https
state = json.load(open(os.environ["TAVLIN_TEST_CORVANE_STATE"]))
assert os.environ["TAVLIN_TEST_CA_FILE"] == state["ca_file"]
assert os.environ["TAVLIN_TEST_HOST_MAP"] == state["host_map"]
assert Control(os.environ["TAVLIN_TEST_CORVANE_CONTROL"]).get("/state") == state
assert Https(state).request("vault_web", "GET", "/").status == 200
sys.exit(int(sys.argv[1]))
"""

    def test_the_fixture_runs_a_command_with_the_hook_variables_and_passes_its_status_on(self):
        here = os.path.dirname(os.path.abspath(__file__))
        for status in (0, 3):
            with self.subTest(status=status):
                done = subprocess.run([sys.executable, os.path.join(here, "fixture.py"), "--api-host", "api.test.example",
                                       "--", sys.executable, "-c", self.CHECK.format(here=here), str(status)],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, status, done.stderr)


if __name__ == "__main__":
    unittest.main()
