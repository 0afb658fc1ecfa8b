"""The stand-in's ssh access requests: a request joins "mine"; a decision is asked on the phone and
applied only once approved, and only where the request's status allows it.

    cd tests/corvane && /usr/bin/python3 -m unittest -v test_ssh_access
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

from standin_case import set_up_device, start_standin, stop_standin  # noqa: E402

STANDIN = None
WORK = None
BASE = "/vault/desktop/ssh/"


def setUpModule():
    global STANDIN, WORK
    STANDIN, WORK = start_standin("tavlin-corvane-ssh-access-test-")


def tearDownModule():
    stop_standin(STANDIN, WORK)


def waiting(request_id, status="pending"):
    return {"request_id": request_id, "item_id": "srv-1", "server": "web-01", "status": status, "period_hours": 36,
            "via": "agent", "requested_at": "2026-12-19T10:00:00Z", "reason": "deploy", "login": "deploy",
            "person": {"user_id": "u2", "name": "Asha", "email": "asha@example.com"}}


class Access(unittest.TestCase):
    def setUp(self):
        set_up_device(self, STANDIN)

    def post(self, call, value):
        target = BASE + call
        body = json.dumps(value, separators=(",", ":"), sort_keys=True).encode()
        headers = [("Content-Type", "application/json")] + self.device.headers("POST", target, body)
        reply = self.https.request("api", "POST", target, headers, body)
        return reply.status, reply.json()

    def test_a_request_joins_mine(self):
        self.control.post("/ssh-access", {"managers_told": 2})
        cases = [
            ({"server": "203.0.113.5", "login": "deploy", "period_hours": 8, "reason": "fix"}, 200, None),
            ({"server": " ", "login": "", "period_hours": 8, "reason": ""}, 400, "invalid_request"),
            ({"server": "db", "login": "", "period_hours": 0, "reason": ""}, 400, "invalid_request"),
            ({"server": "db", "login": "", "period_hours": True, "reason": ""}, 400, "invalid_request"),
        ]
        for body, status, code in cases:
            with self.subTest(body=body):
                got_status, got = self.post("access-request", {**body, "session": "s"})
                self.assertEqual(got_status, status, got)
                if code:
                    self.assertEqual(got["detail"]["code"], code)
                else:
                    self.assertEqual(got, {"managers_told": 2, "request_id": "ar-1"})
        status, listed = self.post("access-requests", {"session": "s"})
        self.assertEqual(status, 200)
        self.assertEqual([(r["server"], r["status"], r["period_hours"], r["login"]) for r in listed["mine"]],
                         [("203.0.113.5", "pending", 8, "deploy")])
        self.assertEqual(len(self.control.get("/ssh-access")["asked"]), 4)

    def test_a_decision_waits_for_the_phone_then_applies_once(self):
        self.control.post("/ssh-access", {"to_decide": [waiting("r1"), waiting("r2", "active")]})
        body = {"session": "s", "request_id": "r1", "decision": "approve", "period_hours": 24}
        status, ask = self.post("access-decide", body)
        self.assertEqual(status, 200)
        self.assertTrue(ask["approval_required"])
        self.assertIsInstance(ask["display_number"], int)
        again = {**body, "approval_id": ask["approval_id"]}
        self.assertEqual(self.post("access-decide", again)[1]["approval_pending"], True)
        self.assertEqual(self.control.get("/ssh-access")["decisions"], [])
        self.control.post(f"/approvals/{ask['approval_id']}/approve")
        self.assertEqual(self.post("access-decide", again), (200, {"request_id": "r1", "status": "active"}))
        # The approval is used up, and an active request is not approved twice.
        self.assertEqual(self.post("access-decide", again)[0], 409)
        listed = self.post("access-requests", {"session": "s"})[1]["to_decide"]
        self.assertEqual([(r["status"], r["period_hours"], r.get("expires_at") is not None) for r in listed],
                         [("active", 24, True), ("active", 36, False)])
        self.assertEqual(self.control.get("/ssh-access")["decisions"], [
            {"request_id": "r1", "decision": "approve", "period_hours": 24, "approval_id": ask["approval_id"]}])

    def test_decisions_the_status_or_the_body_does_not_allow(self):
        self.control.post("/ssh-access", {"to_decide": [waiting("r1"), waiting("r2", "active")]})
        cases = [
            ({"request_id": "r1", "decision": "end"}, 409, "request_closed"),
            ({"request_id": "r2", "decision": "deny"}, 409, "request_closed"),
            ({"request_id": "r9", "decision": "deny"}, 404, "request_unknown"),
            ({"request_id": "r1", "decision": "approve"}, 400, "invalid_request"),
            ({"request_id": "r1", "decision": "deny", "period_hours": 8}, 400, "invalid_request"),
            ({"request_id": "r1", "decision": "maybe"}, 400, "invalid_request"),
        ]
        for body, status, code in cases:
            with self.subTest(body=body):
                got_status, got = self.post("access-decide", {**body, "session": "s"})
                self.assertEqual((got_status, got["detail"]["code"]), (status, code))


if __name__ == "__main__":
    unittest.main()
