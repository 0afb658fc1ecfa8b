"""The agent channel of tavlin-headless, spoken to as a credential bridge would: the address
file, the reader's edges over raw sockets (answers compared byte for byte), and signed requests
through bridge.py, whose pairings are sealed into agent-access.vault with the keyring's data key.

Usage: channel_headless_test.py <path of tavlin-headless> [unittest arguments]
The signed tests need tests/run-with-keyring (TAVLIN_TEST_KEYRING); elsewhere they are skipped.
"""

import base64
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness  # noqa: E402
from bridge import Bridge, post, raw  # noqa: E402

DATA_KEY = ["service", run_guard.key_service("ai.tavlin.vault.device-only"), "account", "data-key"]
CONTEXT = b"tavlin-vault/agent-access/v1"
BRIDGE_ONLY = b"This channel answers Tavlin's credential bridge only."
PAIRING_ID = "pr-0123456789abcdef0123456789abcdef"
SECRET = "5c" * 32


def answer_bytes(status, reason, body):
    return (f"HTTP/1.1 {status} {reason}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            f"Cache-Control: no-store\r\nConnection: close\r\n\r\n").encode() + body


def error_body(code, message):
    return b'{"code":"' + code.encode() + b'","message":"' + message + b'"}'


class Base(unittest.TestCase):
    memory_keys = True

    def setUp(self):
        self.app = harness.Headless(memory_keys=self.memory_keys)
        self.addCleanup(self.app.close)
        self.app.started()
        self.port = self.address()["port"]

    def address_path(self):
        return os.path.join(self.app.data_dir(), "agent-channel.json")

    def address(self):
        # The listener runs beside the start-up; the file appears once it is bound.
        deadline = time.monotonic() + 10
        while not os.path.exists(self.address_path()) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(self.address_path(), "rb") as f:
            text = f.read()
        value = json.loads(text)
        self.assertEqual(text, json.dumps(value, separators=(",", ":")).encode(), "compact, in this order")
        return value

    def head(self, extra=b"", line=b"POST /v1/hello HTTP/1.1", length=b"2"):
        return (line + b"\r\nHost: 127.0.0.1:" + str(self.port).encode() +
                b"\r\nContent-Type: application/json\r\nContent-Length: " + length + b"\r\n" + extra + b"\r\n")


class ListenerTest(Base):
    def test_address_file_names_this_process_and_a_listening_port(self):
        value = self.address()
        self.assertEqual(list(value), ["pid", "port", "v"])
        self.assertEqual(value["pid"], self.app.proc.pid)
        self.assertEqual(value["v"], 1)
        self.assertEqual(os.stat(self.address_path()).st_mode & 0o777, 0o600)
        with socket.create_connection(("127.0.0.1", self.port), timeout=5):
            pass

    def test_a_waiting_connection_does_not_hold_up_another(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=15) as silent:
            silent.sendall(b"POST /v1/hel")
            started = time.monotonic()
            got = raw(self.port, self.head(line=b"POST /nowhere HTTP/1.1") + b"{}")
            self.assertLess(time.monotonic() - started, 5)
            self.assertEqual(got, answer_bytes(404, "Not Found", error_body("not_found", b"No such door.")))

    def test_edges_of_the_reader_byte_for_byte(self):
        cases = [
            ("origin", self.head(b"Origin: https://example.com\r\n") + b"{}",
             answer_bytes(403, "Forbidden", error_body("browser_refused", BRIDGE_ONLY))),
            ("sec-fetch", self.head(b"Sec-Fetch-Site: cross-site\r\n") + b"{}",
             answer_bytes(403, "Forbidden", error_body("browser_refused", BRIDGE_ONLY))),
            ("localhost", self.head().replace(b"127.0.0.1:", b"localhost:") + b"{}",
             answer_bytes(403, "Forbidden", error_body("host_refused", BRIDGE_ONLY))),
            ("get", self.head(line=b"GET /v1/hello HTTP/1.1") + b"{}",
             answer_bytes(405, "Method Not Allowed", error_body("method_not_allowed", BRIDGE_ONLY))),
            ("chunked", self.head(b"Transfer-Encoding: chunked\r\n") + b"{}",
             answer_bytes(400, "Bad Request", error_body("bad_request", BRIDGE_ONLY))),
            ("65537", self.head(length=b"65537"),
             answer_bytes(413, "Payload Too Large", error_body("too_large", BRIDGE_ONLY))),
            ("one byte too many", self.head() + b"{} ",
             answer_bytes(400, "Bad Request", error_body("bad_request", BRIDGE_ONLY))),
            ("trailing slash", self.head(line=b"POST /v1/hello/ HTTP/1.1") + b"{}",
             answer_bytes(404, "Not Found", error_body("not_found", b"No such door."))),
            ("capital letter", self.head(line=b"POST /v1/Hello HTTP/1.1") + b"{}",
             answer_bytes(404, "Not Found", error_body("not_found", b"No such door."))),
        ]
        for what, request, expected in cases:
            with self.subTest(what):
                self.assertEqual(raw(self.port, request), expected)
        self.assertEqual(len(error_body("browser_refused", BRIDGE_ONLY)), 92)

    def test_a_browser_page_is_refused(self):
        got = subprocess.run(
            ["curl", "-s", "-i", "-X", "POST", "-H", "Origin: https://evil.example", "-H",
             "Content-Type: application/json", "--data", "{}", f"http://127.0.0.1:{self.port}/v1/hello"],
            capture_output=True, timeout=30)
        self.assertTrue(got.stdout.startswith(b"HTTP/1.1 403 Forbidden\r\n"), got.stdout)
        self.assertTrue(got.stdout.endswith(error_body("browser_refused", BRIDGE_ONLY)))

    def test_silence_is_answered_with_timeout_after_ten_seconds(self):
        started = time.monotonic()
        got = raw(self.port, b"", timeout=20, shut=False)
        took = time.monotonic() - started
        self.assertEqual(got, answer_bytes(400, "Bad Request",
                                           error_body("timeout", b"The request did not arrive in time.")))
        self.assertGreaterEqual(took, 9.5)
        self.assertLess(took, 13)


class AddressFolderTest(unittest.TestCase):
    def test_a_folder_in_the_address_files_place_stops_the_channel(self):
        def prepare(run):
            os.makedirs(os.path.join(run.data_dir(), "agent-channel.json"))
        app = harness.Headless(prepare=prepare)
        self.addCleanup(app.close)
        app.started()
        deadline = time.monotonic() + 10
        line = b""
        while time.monotonic() < deadline:
            found = [l for l in app._stderr if l.startswith(b"tavlin: the agent channel did not start (")]
            if found:
                line = found[0]
                break
            time.sleep(0.05)
        self.assertRegex(line, rb"^tavlin: the agent channel did not start \(.+\)\n$")
        self.assertTrue(os.path.isdir(os.path.join(app.data_dir(), "agent-channel.json")))


class SignedTest(Base):
    memory_keys = False

    def setUp(self):
        run_guard.need_private_keyring(self)
        subprocess.run(["secret-tool", "clear"] + DATA_KEY, check=False)
        self.addCleanup(subprocess.run, ["secret-tool", "clear"] + DATA_KEY, check=False)
        super().setUp()
        # An item of this computer's own makes the data key the agent access is sealed with.
        answer = self.app.call("local_item_save", {"item": {
            "item_type": "api_secret", "title": "API", "fields": {"allowed_hosts": ["api.example.com"]},
            "secrets": {"value": "v"}}})
        self.assertTrue(answer["ok"], answer)
        self.write_store([{"id": PAIRING_ID, "client_id": "bridge-1", "name": "Test bridge", "secret": SECRET,
                           "created_at": int(time.time()), "last_used_at": None}])
        self.bridge = Bridge(self.port, PAIRING_ID, SECRET)

    def write_store(self, pairings):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        found = subprocess.run(["secret-tool", "lookup"] + DATA_KEY, capture_output=True)
        key = found.stdout
        self.assertEqual(len(key), 32)
        store = {"grants": [], "pairings": pairings, "activity": [], "migrated": False}
        nonce = os.urandom(12)
        sealed = AESGCM(key).encrypt(nonce, json.dumps(store, separators=(",", ":")).encode(), CONTEXT)
        envelope = {"v": 1, "nonce": base64.b64encode(nonce).decode(), "ct": base64.b64encode(sealed).decode()}
        with open(os.path.join(self.app.data_dir(), "agent-access.vault"), "w") as f:
            json.dump(envelope, f, separators=(",", ":"))

    def refused(self, answer, code):
        self.assertEqual(answer.status, 401, answer)
        self.assertIsNone(answer.signature, "a refused check is not signed")
        self.assertEqual(answer.json()["code"], code)

    def test_hello_is_answered_and_signed(self):
        answer = self.bridge.hello()
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.body, b'{"name":"Test bridge","paired":true}')
        self.assertRegex(answer.signature, "^[0-9a-f]{64}$")

    def test_the_checks_of_a_signed_request(self):
        now = int(time.time())
        first = self.bridge.hello(nonce="ABCDEF0123456789")
        self.assertEqual(first.status, 200)
        self.refused(self.bridge.hello(nonce="abcdef0123456789"), "replayed")
        self.refused(self.bridge.hello(timestamp="000" + str(now)), "stale_request")
        self.refused(self.bridge.hello(timestamp=str(now - 31)), "stale_request")
        self.refused(self.bridge.hello(nonce="0123456789abcde"), "not_paired")
        good = self.bridge.hello(signature=None)
        self.assertEqual(good.status, 200)
        nonce = os.urandom(16).hex()
        from bridge import request_text, sign
        upper = sign(SECRET, request_text("POST", "/v1/hello", str(now), nonce, b"{}")).upper()
        self.assertEqual(self.bridge.hello(timestamp=str(now), nonce=nonce, signature=upper).status, 200)
        self.refused(self.bridge.hello(signature=upper[:62]), "bad_signature")
        self.refused(self.bridge.hello(signature="0" * 64), "bad_signature")
        self.refused(self.bridge.hello(sign_path="/v1/hello?x"), "bad_signature")
        other = Bridge(self.port, PAIRING_ID, "6d" * 32)
        self.refused(other.hello(verify=False), "bad_signature")

    def test_a_forgotten_pairing_stops_at_the_next_request(self):
        self.assertEqual(self.bridge.hello().status, 200)
        self.write_store([])
        self.refused(self.bridge.hello(), "not_paired")

    def test_a_damaged_store_is_unavailable(self):
        with open(os.path.join(self.app.data_dir(), "agent-access.vault"), "w") as f:
            f.write('{"v":1,"nonce":"AAAA","ct":"AAAA"}')
        for path in ("/v1/hello", "/v1/items", "/v1/release"):
            answer = self.bridge.signed(path)
            self.assertEqual(answer.status, 401, answer)
            self.assertIsNone(answer.signature)
            self.assertEqual(answer.body,
                             b'{"code":"unavailable","message":"Tavlin Zuzid could not read its agent access."}')
        # A connect needs no pairing: it is still answered.
        connect = post(self.port, "/v1/connect", json.dumps({"authorize_url": "no address"}).encode())
        self.assertEqual(connect.status, 200, connect)
        self.assertEqual(connect.body, b'{"code":"authorize_invalid","handed":false}')

    def test_items_are_signed(self):
        answer = self.bridge.signed("/v1/items")
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.json(), {"items": []})
        self.assertIsNotNone(answer.signature)


class PairingTest(Base):
    memory_keys = True

    def prompt(self):
        return self.app.seen_or_wait_for(lambda l: l.get("event") == "agent-channel-prompt", "the prompt")["payload"]

    def test_a_bridge_pairs_and_then_signs(self):
        bridge = Bridge(self.port)
        started = bridge.start_pairing("bridge-a", "\u0001\u0007", "123456")
        self.assertEqual(started.status, 202, started)
        self.assertIsNone(started.signature)
        request_id = started.json()["pairing_request"]
        self.assertRegex(request_id, "^pq-[0-9a-f]{32}$")
        self.assertEqual(self.prompt(), {"id": request_id, "kind": "pair", "name": "A credential bridge",
                                         "client_id": "bridge-a", "code": "123456", "agents": []})
        self.assertEqual(bridge.finish_pairing(request_id, "654321").status, 404)

        finished = {}
        waiting = threading.Thread(target=lambda: finished.update(a=bridge.finish_pairing(request_id, "123456")))
        waiting.start()
        time.sleep(0.3)
        answered = self.app.call("agent_channel_answer", {"id": request_id, "allow": True})
        self.assertTrue(answered["ok"], answered)
        waiting.join(30)
        done = finished["a"]
        self.assertEqual(done.status, 200, done)
        self.assertRegex(bridge.pairing_id, "^pr-[0-9a-f]{32}$")
        self.assertRegex(bridge.secret, "^[0-9a-f]{64}$")
        self.app.seen_or_wait_for(lambda l: l.get("event") == "agent-channel-changed", "the change")

        hello = bridge.hello()
        self.assertEqual(hello.status, 200, hello)
        self.assertEqual(hello.body, b'{"name":"","paired":true}')
        listed = self.app.call("agent_access_list")
        self.assertTrue(listed["ok"], listed)
        self.assertEqual(listed["value"]["pairings"][0]["id"], bridge.pairing_id)
        self.assertEqual(listed["value"]["activity"][0]["outcome"], "paired")

        # Forgotten by the person: the next signed request is refused.
        forgot = self.app.call("agent_pairing_forget", {"id": bridge.pairing_id})
        self.assertTrue(forgot["ok"], forgot)
        self.assertEqual(bridge.hello().json()["code"], "not_paired")

    def test_an_answer_for_nothing_waiting(self):
        answered = self.app.call("agent_channel_answer", {"id": "pq-" + "0" * 32, "allow": True})
        self.assertEqual(answered, {"id": answered["id"], "ok": False, "error": "That request is not waiting any more."})


TOTP_KEY = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"


class AgentLoopback:
    """An agent's loopback listener on 127.0.0.1 answering every GET with one status."""

    def __init__(self, status):
        import http.server

        outer = self
        self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                self.send_response(status)
                if status == 302:
                    self.send_header("Location", "https://example.com/")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class DeliveryTest(Base):
    def call(self, command, args):
        return self.app.call(command, args)

    def test_loopback_probe_and_plain_redirects(self):
        for status in (200, 302, 500):
            agent = AgentLoopback(status)
            self.addCleanup(agent.close)
            self.assertEqual(self.call("agent_loopback_listening", {"hostPort": f"127.0.0.1:{agent.port}"})["value"],
                             True)
            answer = self.call("agent_redirect_deliver", {"redirectTo": f"http://localhost:{agent.port}/cb?code=c1"})
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(agent.paths, ["/cb?code=c1"])
        self.assertEqual(self.call("agent_loopback_listening", {"hostPort": "127.0.0.1:0"})["value"], False)
        refused = self.call("agent_redirect_deliver", {"redirectTo": "smb://server/share?code=x"})
        self.assertEqual(refused["error"], "That answer cannot be handed to an agent from this computer.")
        gone = self.call("agent_connect_deliver", {"id": "pc-" + "0" * 32, "redirectTo": "http://127.0.0.1:1/?code=x"})
        self.assertEqual(gone["error"], "That connect is not waiting any more.")

    def test_redirects_by_scheme_and_address(self):
        agent = AgentLoopback(500)
        self.addCleanup(agent.close)
        port = agent.port
        refused = "That answer cannot be handed to an agent from this computer."
        cases = [
            # (address, its failure or None, what was opened, what the agent was called with)
            (f"http://127.0.0.1:{port}/cb?code=c", None, None, "/cb?code=c"),  # 500 is no failure here
            (f"http://localhost:{port}/cb?error=access_denied", None, None, "/cb?error=access_denied"),
            ("http://[::1]:1/cb?code=c", "The agent was not listening any more.", None, None),
            ("https://App.Example.com/cb?code=c", None, "https://app.example.com/cb?code=c", None),
            ("cursor://anysphere.cursor-retrieval/oauth?code=c", None,
             "cursor://anysphere.cursor-retrieval/oauth?code=c", None),
            ("http://localhost/cb?code=c", refused, None, None),
            ("http://10.0.0.1:80/cb?code=c", refused, None, None),
            (f"http://user@127.0.0.1:{port}/cb?code=c", refused, None, None),
            ("https://app.example.com/cb?code=c#part", refused, None, None),
            (f"http://127.0.0.1:{port}/cb?code=", refused, None, None),
            ("javascript:alert(1)//?code=c", refused, None, None),
            ("file:///etc/passwd?code=c", refused, None, None),
            ("trash:/?code=c", refused, None, None),
            ("not an address", refused, None, None),
        ]
        for address, failure, opened, called in cases:
            with self.subTest(address):
                agent.paths.clear()
                mark = len(self.app.lines)
                answer = self.call("agent_redirect_deliver", {"redirectTo": address})
                self.assertEqual(answer.get("error"), failure, answer)
                self.app.sync()
                self.assertEqual([l["open"] for l in self.app.lines[mark:] if "open" in l], [opened] if opened else [])
                self.assertEqual(agent.paths, [called] if called else [])

    def test_loopback_probe_by_address(self):
        agent = AgentLoopback(200)
        self.addCleanup(agent.close)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = s.getsockname()[1]
        cases = [(f"127.0.0.1:{agent.port}", True), (f"localhost:{agent.port}", True),
                 (f"127.0.0.1:{closed}", False), (f"[::1]:{closed}", False), ("127.0.0.1:0", False),
                 ("127.0.0.1", False), ("127.0.0.1:65536", False), (f"10.0.0.1:{agent.port}", False),
                 (f"::1:{agent.port}", False), (f"127.0.0.1:+{agent.port}", False)]
        for host_port, listening in cases:
            with self.subTest(host_port):
                answer = self.call("agent_loopback_listening", {"hostPort": host_port})
                self.assertEqual((answer["ok"], answer["value"]), (True, listening))
        self.assertEqual(agent.paths, [], "a probe sends nothing")

    def test_connect_refusals_are_unsigned(self):
        redirect = "redirect_uri=http%3A%2F%2F127.0.0.1%3A4567%2Fcb"
        cases = [
            ("https://vault.tavlin.ai/oauth/authorize?" + redirect, "authorize_not_this_tier"),
            ("https://tavlin.ai/oauth/authorize?redirect_uri=http%3A%2F%2Flocalhost%2Fcb", "redirect_not_loopback"),
            ("no address", "authorize_invalid"),
        ]
        for url, code in cases:
            answer = post(self.port, "/v1/connect", json.dumps({"authorize_url": url}).encode())
            self.assertEqual(answer.status, 200)
            self.assertEqual(answer.body, b'{"code":"' + code.encode() + b'","handed":false}')
            self.assertIsNone(answer.signature)
        bad = post(self.port, "/v1/connect", b'{"client_name":"x"}')
        self.assertEqual(bad.status, 400)
        self.assertEqual(bad.body, b'{"code":"invalid_arguments","message":"A connect names its authorize address."}')


class ReleaseTest(Base):
    memory_keys = True

    def ok(self, command, args=None):
        answer = self.app.call(command, args or {})
        self.assertTrue(answer["ok"], answer)
        return answer.get("value")

    def setUp(self):
        super().setUp()
        self.bridge = Bridge(self.port)
        request_id = self.bridge.start_pairing("bridge-a", "Bridge A", "123456").json()["pairing_request"]
        self.ok("agent_channel_answer", {"id": request_id, "allow": True})
        self.assertEqual(self.bridge.finish_pairing(request_id, "123456").status, 200)
        self.login = self.ok("local_item_save", {"item": {
            "item_type": "login", "title": "Mail",
            "fields": {"username": "ana", "urls": ["https://mail.example.com/login"]},
            "secrets": {"password": "pass-word-7", "totp": TOTP_KEY}}})
        self.ask = json.dumps({"item_id": self.login["id"], "operation": "browser_sign_in",
                               "url": "https://mail.example.com/login"}).encode()

    def grant(self, every_use):
        return self.ok("agent_grant_add", {"grant": {
            "request_id": "req-1", "client_id": "bridge-a", "agent": "Claude",
            "items": [{"item_id": self.login["id"], "permissions": ["use"], "channels": ["browser"]}],
            "conditions": {"networks": {"mode": "any"}, "devices": "this_computer",
                           "approve_every_use": every_use},
            "phone": "yes_no"}})

    def release_in_background(self):
        result = {}
        thread = threading.Thread(target=lambda: result.update(a=self.bridge.signed("/v1/release", self.ask)))
        thread.start()
        return thread, result

    def wait_event(self, name, after):
        return self.app.wait_for(lambda l: l.get("event") == name and len(self.app.lines) > after, name)["payload"]

    def test_a_locked_release_waits_for_the_unlock(self):
        self.grant(False)
        mark = len(self.app.lines)
        thread, result = self.release_in_background()
        self.assertEqual(self.wait_event("agent-channel-locked", mark), {"agent": "Bridge A"})
        self.ok("agent_channel_lock_state", {"unlocked": True, "seconds": 600})
        thread.join(30)
        answer = result["a"]
        self.assertEqual(answer.status, 200, answer)
        self.assertIsNotNone(answer.signature)
        value = answer.json()
        self.assertEqual(list(value), ["operation", "otp", "otp_valid_for_seconds", "password", "username"])
        self.assertEqual(value["password"], "pass-word-7")
        self.assertEqual(value["username"], "ana")
        codes = {subprocess.run(["oathtool", "--totp", "-b", "-N", f"@{t}", TOTP_KEY], capture_output=True,
                                text=True).stdout.strip() for t in (int(time.time()) - 30, int(time.time()))}
        self.assertIn(value["otp"], codes)
        listed = self.ok("agent_access_list")
        self.assertEqual(listed["activity"][0]["outcome"], "released")
        self.assertIsNotNone(listed["grants"][0]["last_used_at"])
        self.assertIsNotNone(listed["pairings"][0]["last_used_at"])

    def test_every_use_is_asked(self):
        self.grant(True)
        self.ok("agent_channel_lock_state", {"unlocked": True, "seconds": 600})
        # Declined.
        mark = len(self.app.lines)
        thread, result = self.release_in_background()
        prompt = self.wait_event("agent-channel-prompt", mark)
        self.assertEqual(prompt["kind"], "use")
        self.assertRegex(prompt["id"], "^pu-[0-9a-f]{32}$")
        self.assertEqual((prompt["agent"], prompt["title"], prompt["operation"], prompt["phone"], prompt["field"]),
                         ("Claude", "Mail", "browser_sign_in", True, None))
        self.ok("agent_channel_answer", {"id": prompt["id"], "allow": False})
        thread.join(30)
        self.assertEqual(result["a"].status, 403)
        self.assertEqual(result["a"].json()["code"], "approval_declined")
        self.assertIsNotNone(result["a"].signature)
        # The prompt is gone once answered.
        self.assertFalse(self.app.call("agent_channel_answer", {"id": prompt["id"], "allow": True})["ok"])
        # Allowed after the vault was locked again.
        mark = len(self.app.lines)
        thread, result = self.release_in_background()
        prompt = self.wait_event("agent-channel-prompt", mark)
        self.ok("agent_channel_lock_state", {"unlocked": False, "seconds": 0})
        self.ok("agent_channel_answer", {"id": prompt["id"], "allow": True})
        thread.join(30)
        self.assertEqual(result["a"].status, 423)
        self.assertEqual(result["a"].json()["code"], "locked")
        # Revoked while the person is asked.
        self.ok("agent_channel_lock_state", {"unlocked": True, "seconds": 600})
        mark = len(self.app.lines)
        thread, result = self.release_in_background()
        prompt = self.wait_event("agent-channel-prompt", mark)
        grant_id = self.ok("agent_access_list")["grants"][0]["id"]
        self.ok("agent_grant_revoke", {"id": grant_id})
        self.ok("agent_channel_answer", {"id": prompt["id"], "allow": True})
        thread.join(30)
        self.assertEqual(result["a"].status, 403)
        self.assertEqual(result["a"].json()["code"], "no_grant")

    def test_a_malformed_ask_is_refused_unrecorded(self):
        answer = self.bridge.signed("/v1/release", b'{"item_id":"x"}')
        self.assertEqual(answer.status, 400)
        self.assertEqual(answer.json()["code"], "invalid_arguments")
        self.assertIsNotNone(answer.signature)
        self.assertEqual([a["outcome"] for a in self.ok("agent_access_list")["activity"]], ["paired"])


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main()
