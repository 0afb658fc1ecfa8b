"""The agent channel's route /v1/agent-browser/start of tavlin-headless, asked through bridge.py as a
paired credential bridge: refusals of the host and of the evidence come back 409, signed, and each ask
and its refusal are in the activity list; nothing is started and Corvane is never asked.

Usage: agent_start_headless_test.py <path of tavlin-headless> [unittest arguments]
Needs tests/run-with-keyring (TAVLIN_TEST_KEYRING); elsewhere the tests are skipped.
"""

import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "channel"))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import channel_headless_test as channel  # noqa: E402
import headless_harness as harness  # noqa: E402
from bridge import Bridge  # noqa: E402

ROUTE = "/v1/agent-browser/start"
PREFIX = "Tavlin Zuzid didn't start its agent browser: the sign-in's release "


class AgentStartRoute(channel.Base):
    memory_keys = False

    def setUp(self):
        run_guard.need_private_keyring(self)
        subprocess.run(["secret-tool", "clear"] + channel.DATA_KEY, check=False)
        self.addCleanup(subprocess.run, ["secret-tool", "clear"] + channel.DATA_KEY, check=False)
        super().setUp()
        answer = self.app.call("local_item_save", {"item": {
            "item_type": "api_secret", "title": "API", "fields": {"allowed_hosts": ["api.example.com"]},
            "secrets": {"value": "v"}}})
        self.assertTrue(answer["ok"], answer)
        channel.SignedTest.write_store(self, [{"id": channel.PAIRING_ID, "client_id": "bridge-1", "name": "Test bridge",
                                               "secret": channel.SECRET, "created_at": int(time.time()),
                                               "last_used_at": None}])
        self.bridge = Bridge(self.port, channel.PAIRING_ID, channel.SECRET)

    def activity(self):
        answer = self.app.call("agent_access_list", {})
        self.assertTrue(answer["ok"], answer)
        return [(a["outcome"], a.get("reason"), a.get("host")) for a in answer["value"]["activity"]]

    def evidence(self, **members):
        value = {"operation": "browser_sign_in", "item_id": "item-1", "host": "127.0.0.1:8443",
                 "approval_id": "ap-1", "receipt": "rcpt-1", "released_at": int(time.time())}
        value.update(members)
        return value

    def test_refusals_are_signed_409s_and_recorded(self):
        now = int(time.time())
        cases = [
            ({"host": "127.0.0.1:8443"}, "release_evidence_missing", None),
            ({"host": "127.0.0.1:8443", "evidence": None}, "release_evidence_missing", None),
            ({"host": "127.0.0.1:8443", "evidence": dict(self.evidence(), extra=1)}, "release_evidence_invalid",
             "it was given is not one"),
            ({"host": "127.0.0.1:8443", "evidence": self.evidence(released_at=str(now))}, "release_evidence_invalid",
             "it was given is not one"),
            ({"host": "127.0.0.1:8443", "evidence": self.evidence(host="127.0.0.1:9443")},
             "release_evidence_invalid", "is for another site"),
            ({"host": "127.0.0.1:8443", "evidence": self.evidence(receipt="a/b")}, "release_evidence_invalid",
             "carries no receipt from Corvane"),
            ({"host": "127.0.0.1:8443", "evidence": self.evidence(released_at=now - 200)},
             "release_evidence_invalid", "is not from just now"),
        ]
        for body, code, reason in cases:
            with self.subTest(body=body):
                answer = self.bridge.signed(ROUTE, json.dumps(body).encode())
                self.assertEqual(answer.status, 409, answer)
                self.assertIsNotNone(answer.signature, "the route's answers are signed")
                self.assertEqual(answer.json()["code"], code)
                if reason:
                    self.assertEqual(answer.json()["message"], PREFIX + reason + ". Call sign_in_browser again.")
        entries = self.activity()
        expected = []
        for _, code, _ in cases:
            expected = [("agent_browser_start_refused", code, "127.0.0.1:8443"),
                        ("agent_browser_start_asked", "agent_sign_in", "127.0.0.1:8443")] + expected
        self.assertEqual(entries[:len(expected)], expected)

    def test_a_host_the_door_would_refuse_is_refused_unrecorded(self):
        before = self.activity()
        for host in ("", "a b", "a/b", "h" * 254, 7):
            with self.subTest(host=host):
                answer = self.bridge.signed(ROUTE, json.dumps({"host": host}).encode())
                self.assertEqual(answer.status, 409, answer)
                self.assertEqual(answer.json(), {"code": "bad_request",
                                                 "message": "Tavlin Zuzid needs the site's host to start its agent browser."})
        self.assertEqual(self.activity(), before)

    def test_an_unsigned_ask_is_not_served(self):
        answer = Bridge(self.port, channel.PAIRING_ID, "6d" * 32).signed(ROUTE, b'{"host":"example.com"}')
        self.assertEqual(answer.status, 401, answer)


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main()
