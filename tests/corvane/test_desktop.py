"""The stand-in's pairing of a computer and its vault sessions: a new key is paired with an access
token, confirmed only under that key once the phone approves; sessions open on an approved unlock
and are refused once locked or never opened.

    cd tests/corvane && /usr/bin/python3 -m unittest -v test_desktop
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402,F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

from client import Device  # noqa: E402
from standin_case import set_up_device, start_standin, stop_standin  # noqa: E402

STANDIN = None
WORK = None


def setUpModule():
    global STANDIN, WORK
    STANDIN, WORK = start_standin("tavlin-corvane-desktop-test-")


def tearDownModule():
    stop_standin(STANDIN, WORK)


def encoded(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True).encode()


class Pairing(unittest.TestCase):
    def setUp(self):
        set_up_device(self, STANDIN)
        self.control.post("/desktop/pair", {"display_number": 42})
        self.token = self.control.mint()["access_token"]

    def pair(self, key, token="mine"):
        value = {"name": "desk", "public_key": key.spki_b64(), "key_storage": "secret_service"}
        return self.https.post_json("api", "/vault/desktop/pair", value, token=self.token if token == "mine" else token)

    def confirm(self, key, approval_id):
        body = encoded({"approval_id": approval_id})
        headers = [("Content-Type", "application/json")] + key.headers("POST", "/vault/desktop/pair/confirm", body)
        return self.https.request("api", "POST", "/vault/desktop/pair/confirm", headers, body)

    def paired_key(self):
        """A key sent to pair, named by the device id the stand-in gave; (key, pair answer)."""
        key = Device("pending")
        reply = self.pair(key)
        self.assertEqual(reply.status, 200, reply.body)
        answer = reply.json()
        key.device_id = answer["device_id"]
        return key, answer

    def test_the_confirmation_waits_for_the_phone_and_holds_for_the_sent_key(self):
        key, answer = self.paired_key()
        self.assertEqual(answer["display_number"], 42)
        other = Device(answer["device_id"])
        cases = [
            (other, None, 403, "device_signature_invalid"),
            (key, None, 200, "pending"),
            (key, "approve", 200, "paired"),
            (key, None, 409, "approval_used"),
        ]
        for signer, answer_first, status, wanted in cases:
            with self.subTest(wanted=wanted):
                if answer_first:
                    self.control.post(f"/approvals/{answer['approval_id']}/{answer_first}", {})
                reply = self.confirm(signer, answer["approval_id"])
                self.assertEqual(reply.status, status, reply.body)
                got = reply.json()
                if wanted == "pending":
                    self.assertTrue(got["approval_pending"])
                elif wanted == "paired":
                    self.assertEqual(got, {"paired": True, "device_id": key.device_id})
                else:
                    self.assertEqual(got["detail"]["code"], wanted)
        self.assertEqual(self.control.get("/desktop/pair")["paired"], [key.device_id])
        # Now a registered device: its signed desktop calls hold.
        headers = key.headers("GET", "/vault/desktop/items", b"")
        self.assertEqual(self.https.request("api", "GET", "/vault/desktop/items", headers).status, 200)

    def test_a_pending_pairing_is_listed_with_the_other_approvals(self):
        _, answer = self.paired_key()
        listed = [a for a in self.control.get("/approvals")["approvals"] if a["approval_id"] == answer["approval_id"]]
        self.assertEqual([(a["route"], a["state"], a["display_number"], a["body"]) for a in listed],
                         [("desktop:pair", "pending", 42, {"device_id": answer["device_id"]})])

    def test_a_declined_pairing_never_joins(self):
        key, answer = self.paired_key()
        self.control.post("/approvals/latest/decline", {})
        reply = self.confirm(key, answer["approval_id"])
        self.assertEqual((reply.status, reply.json()["detail"]["code"]), (403, "approval_declined"))
        self.assertEqual(self.control.get("/desktop/pair")["paired"], [])
        headers = key.headers("GET", "/vault/desktop/items", b"")
        self.assertEqual(self.https.request("api", "GET", "/vault/desktop/items", headers).status, 403)

    def test_pairing_needs_a_token_of_this_server_and_no_device_signature(self):
        for token in (None, "not-a-token"):
            with self.subTest(token=token):
                self.assertEqual(self.pair(Device("x"), token=token).status, 401)
        body = encoded({"name": "desk", "public_key": Device("x").spki_b64(), "key_storage": "k"})
        headers = [("Content-Type", "application/json"), ("Authorization", f"Bearer {self.token}")] + \
            self.device.headers("POST", "/vault/desktop/pair", body)
        reply = self.https.request("api", "POST", "/vault/desktop/pair", headers, body)
        self.assertEqual((reply.status, reply.json()["detail"]["code"]), (400, "signature_not_expected"))


class Sessions(unittest.TestCase):
    def setUp(self):
        set_up_device(self, STANDIN)
        self.control.post("/desktop/session", {"window_seconds": 120, "display_number": 7})

    def call(self, method, path, value=None):
        body = b"" if value is None else encoded(value)
        headers = ([("Content-Type", "application/json")] if body else []) + self.device.headers(method, path, body)
        reply = self.https.request("api", method, path, headers, body)
        return reply.status, reply.json()

    def unlock(self):
        status, ask = self.call("POST", "/vault/desktop/unlock", {})
        self.assertEqual((status, ask["approval_required"], ask["display_number"]), (200, True, 7))
        status, pending = self.call("POST", "/vault/desktop/unlock", {"approval_id": ask["approval_id"]})
        self.assertTrue(pending["approval_pending"])
        self.control.post("/approvals/latest/approve", {})
        status, opened = self.call("POST", "/vault/desktop/unlock", {"approval_id": ask["approval_id"]})
        self.assertEqual(status, 200, opened)
        return opened

    def test_a_session_opens_on_the_approval_and_ends_with_its_lock(self):
        opened = self.unlock()
        self.assertEqual(opened["window_seconds"], 120)
        session = opened["session"]
        cases = [
            ("PUT", "/vault/desktop/unlock-period", {"session": session, "choice": "15m"}, 200),
            ("PUT", "/vault/desktop/agent-key-window", {"session": session, "choice": "1h"}, 200),
            ("POST", "/vault/desktop/lock", {"session": session}, 200),
            ("POST", "/vault/desktop/lock", {"session": session}, 403),
            ("PUT", "/vault/desktop/unlock-period", {"session": "never-opened", "choice": "15m"}, 403),
        ]
        for method, path, value, status in cases:
            with self.subTest(path=path, value=value):
                got_status, got = self.call(method, path, value)
                self.assertEqual(got_status, status, got)
                if status == 403:
                    self.assertEqual(got["detail"]["code"], "session_unknown")
        read = self.control.get("/desktop/session")
        self.assertEqual(read["locks"], [session])
        self.assertEqual(read["unlock_period"]["effective"], "15m")

    def test_the_profile_and_the_disconnect(self):
        status, profile = self.call("GET", "/vault/desktop/profile")
        self.assertEqual((status, profile["sign_in"]["factors"]), (200, []))
        self.control.post("/desktop/session", {"profile": None})
        self.assertEqual(self.call("GET", "/vault/desktop/profile")[0], 404)
        self.assertEqual(self.call("POST", "/vault/desktop/disconnect", {}), (200, {"ok": True}))
        self.assertEqual(self.control.get("/desktop/session")["disconnects"], [self.device.device_id])


if __name__ == "__main__":
    unittest.main()
