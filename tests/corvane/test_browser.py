"""The stand-in's agent browser: a receipt given out for a host is redeemed once, signed, for that
host only.

    cd tests/corvane && /usr/bin/python3 -m unittest -v test_browser
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

from standin_case import set_up_device, start_standin, stop_standin

STANDIN = None
WORK = None
REDEEM = "/vault/desktop/agent-browser/redeem"


def setUpModule():
    global STANDIN, WORK
    STANDIN, WORK = start_standin("tavlin-corvane-browser-test-")


def tearDownModule():
    stop_standin(STANDIN, WORK)


class Redeem(unittest.TestCase):
    def setUp(self):
        set_up_device(self, STANDIN)

    def redeem(self, value, signed=True):
        body = json.dumps(value, separators=(",", ":"), sort_keys=True).encode()
        headers = [("Content-Type", "application/json")]
        if signed:
            headers += self.device.headers("POST", REDEEM, body)
        reply = self.https.request("api", "POST", REDEEM, headers, body)
        return reply.status, reply.json()

    def test_once_per_receipt_for_its_host(self):
        self.control.post("/agent-browser", {"receipt": "r-1", "host": "127.0.0.1:8443"})
        cases = [
            ({"host": "127.0.0.1:8443", "receipt": "r-1"}, True, 200, None),
            ({"host": "127.0.0.1:8443", "receipt": "r-1"}, True, 409, "receipt_used"),
            ({"host": "127.0.0.1:9443", "receipt": "r-1"}, True, 403, "receipt_unknown"),
            ({"host": "127.0.0.1:8443", "receipt": "r-2"}, True, 403, "receipt_unknown"),
            ({"host": "127.0.0.1:8443", "receipt": "r-1", "session": "s"}, True, 400, "body_invalid"),
            ({"host": "127.0.0.1:8443", "receipt": "r-1"}, False, 401, "device_signature_required"),
        ]
        for body, signed, status, code in cases:
            with self.subTest(body=body, signed=signed):
                got_status, got = self.redeem(body, signed)
                self.assertEqual(got_status, status, got)
                if code is None:
                    self.assertEqual(got, {"redeemed": True, "host": "127.0.0.1:8443"})
                else:
                    self.assertEqual(got["detail"]["code"], code)
        self.assertEqual(len(self.control.get("/agent-browser")["redeems"]), 4)

    def test_a_scripted_answer_replaces_the_next_one(self):
        self.control.post("/agent-browser", {"answer": {"status": 403, "body": {"detail": {"code": "not_now"}}}})
        self.assertEqual(self.redeem({"host": "h", "receipt": "r"}), (403, {"detail": {"code": "not_now"}}))
        self.assertEqual(self.redeem({"host": "h", "receipt": "r"})[1]["detail"]["code"], "receipt_unknown")


if __name__ == "__main__":
    unittest.main()
