"""The stand-in's agents' requests: a claimed request moves through the consent, the phone and
its redirect; denying, grants, the one-use approval and the windows answer as described.

    cd tests/corvane && /usr/bin/python3 -m unittest -v test_agents_consent
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402, F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

from standin_case import set_up_device, start_standin, stop_standin  # noqa: E402

STANDIN = None
WORK = None
BASE = "/vault/desktop/"


def setUpModule():
    global STANDIN, WORK
    STANDIN, WORK = start_standin("tavlin-corvane-agents-test-")


def tearDownModule():
    stop_standin(STANDIN, WORK)


class AgentsConsent(unittest.TestCase):
    def setUp(self):
        set_up_device(self, STANDIN)

    def call(self, method, rest, value=None):
        body = b"" if value is None else json.dumps(value, separators=(",", ":")).encode()
        headers = [("Content-Type", "application/json")] if value is not None else []
        headers += self.device.headers(method, BASE + rest, body)
        reply = self.https.request("api", method, BASE + rest, headers, body)
        return reply.status, reply.json()

    def test_a_claimed_request_waits_for_the_phone_then_gives_its_redirect(self):
        self.control.post("/agents/requests", {"template": {"client": {"name": "bridge-agent"}, "redirect_base": "http://127.0.0.1:9/cb"}})
        status, claimed = self.call("POST", "authorizations/claim", {"oauth_request_id": "oar-1"})
        self.assertEqual(status, 200, claimed)
        rid = claimed["id"]
        self.assertEqual(self.call("GET", "authorizations/pending")[1]["requests"][0]["id"], rid)
        status, answer = self.call("POST", f"authorizations/{rid}/consent", {"items": [], "conditions": {}})
        self.assertEqual((status, answer["approval"]), (200, {"method": "number_match", "number": 42}))
        self.assertEqual(self.call("POST", f"authorizations/{rid}/consent", {"items": [], "conditions": {}})[1]["detail"]["code"],
                         "request_not_pending")
        self.assertEqual(self.call("GET", f"authorizations/{rid}")[1]["status"], "waiting_phone")
        self.control.post(f"/approvals/{answer['approval_id']}/approve")
        read = self.call("GET", f"authorizations/{rid}")[1]
        self.assertEqual((read["status"], read["redirect_to"]), ("approved", f"http://127.0.0.1:9/cb?code=code-{rid}"))
        self.assertEqual(self.call("GET", "authorizations/pending")[1]["requests"], [])
        seen = self.control.get("/agents")
        self.assertEqual((seen["claims"], len(seen["consents"])), (["oar-1"], 1))

    def test_refusals_and_the_loopback_redirect(self):
        rid = self.control.post("/agents/requests", {"request": {"redirect_on": "web", "redirect_base": "http://127.0.0.1:9/cb"}})["id"]
        cases = [
            ("POST", "authorizations/claim", {"oauth_request_id": "nobody"}, 404, "request_unknown"),
            ("POST", "authorizations/nope/consent", {"items": [], "conditions": {}}, 404, "request_unknown"),
            ("POST", f"authorizations/{rid}/consent", {"items": {}}, 400, "invalid_request"),
            ("GET", f"authorizations/{rid}/deny", None, 405, "method_not_allowed"),
            ("POST", "agent-use/approve", {"agent": "a"}, 400, "session_required"),
        ]
        for method, rest, body, status, code in cases:
            with self.subTest(rest=rest):
                got_status, got = self.call(method, rest, body)
                self.assertEqual((got_status, got["detail"]["code"]), (status, code))
        status, denied = self.call("POST", f"authorizations/{rid}/deny", {})
        self.assertEqual((status, denied["redirect_to"]), (200, "http://127.0.0.1:9/cb?error=access_denied"))
        self.assertNotIn("redirect_to", self.call("GET", f"authorizations/{rid}")[1])
        self.assertIn("redirect_to", self.call("GET", f"authorizations/{rid}?deliver=loopback")[1])

    def test_grants_disconnect_and_one_item(self):
        self.control.post("/agents/grants", {"grants": [{"id": "g1", "oauth_client_id": "oc-1"}, {"id": "g2", "oauth_client_id": "oc-2"}]})
        self.assertEqual(self.call("GET", "grants")[1]["one_tap_share"], True)
        asked = self.call("POST", "agents/grants/g1/items", {"item_id": "i1"})[1]
        self.assertEqual((asked["approval_required"], asked["display_number"]), (True, 42))
        self.assertEqual(self.call("POST", "agents/grants/g9/items", {"item_id": "i1"})[1]["detail"]["code"], "grant_unknown")
        self.assertEqual(self.call("POST", "agents/oc-1/disconnect", {})[1], {"grants": [{"id": "g2", "oauth_client_id": "oc-2"}]})

    def test_a_use_and_a_window_wait_for_the_phone(self):
        for rest, method, body, done in [
            ("agent-use/approve", "POST", {"session": "s", "agent": "a", "operation": "run_with_secret", "binding": "b"}, "approved"),
            ("agent-window", "PUT", {"session": "s", "item_id": "srv", "client_id": "c1", "minutes": 60, "root": False}, "window"),
        ]:
            with self.subTest(rest=rest):
                first = self.call(method, rest, body)[1]
                self.assertTrue(first["approval_required"], first)
                again = {**body, "approval_id": first["approval_id"]}
                self.assertTrue(self.call(method, rest, again)[1]["approval_pending"])
                self.control.post(f"/approvals/{first['approval_id']}/approve")
                self.assertIn(done, self.call(method, rest, again)[1])
        windows = self.call("GET", "items/srv/agent-windows")[1]
        self.assertEqual(windows["agents"][0]["window"]["minutes"], 60)
        self.call("POST", "agent-window/end", {"session": "s", "item_id": "srv", "client_id": "c1"})
        self.assertIsNone(self.call("GET", "items/srv/agent-windows")[1]["agents"][0]["window"])


if __name__ == "__main__":
    unittest.main()
