"""The stand-in's host trust: the claim asked on the phone, the plan with the login sealed for the
asking computer, the outcome recorded once, withdrawals, and the user CA's certificates.

    cd tests/corvane && /usr/bin/python3 -m unittest -v test_host_trust
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

from standin_case import set_up_device, start_standin, stop_standin
from client import ControlRefused
from test_corvane import b64url, open_sealed

STANDIN = None
WORK = None
PATH = "/vault/desktop/ssh/host-trust"
WITHDRAW = "/vault/desktop/ssh/withdraw"
LOGIN = {"username": "tvz-sudo", "password": "pw-1", "methods": ["password"]}


def setUpModule():
    global STANDIN, WORK
    STANDIN, WORK = start_standin("tavlin-corvane-trust-test-")


def tearDownModule():
    stop_standin(STANDIN, WORK)


class HostTrust(unittest.TestCase):
    def setUp(self):
        set_up_device(self, STANDIN)
        self.one_time = X25519PrivateKey.generate()
        self.public = b64url(self.one_time.public_key().public_bytes(serialization.Encoding.Raw,
                                                                      serialization.PublicFormat.Raw))

    def server(self, **members):
        body = dict({"item_id": "web-01", "title": "Web 01", "ssh_host": "127.0.0.1:2222", "login": LOGIN,
                     "approval": {"display_number": 42}}, **members)
        return self.control.post("/host-trust/servers", body)

    def post(self, value, path=PATH):
        body = json.dumps(dict(value, session="s-1"), separators=(",", ":")).encode()
        headers = [("Content-Type", "application/json")] + self.device.headers("POST", path, body)
        return self.https.request("api", "POST", path, headers, body)

    def claim(self, action="install", **extra):
        return dict({"step": "claim", "action": action, "item_id": "web-01", "public_key": self.public}, **extra)

    def asked(self, action="install", **extra):
        reply = self.post(self.claim(action, **extra))
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()

    def approved_plan(self, action="install", **extra):
        ask = self.asked(action, **extra)
        self.control.post(f"/approvals/{ask['approval_id']}/approve")
        reply = self.post(self.claim(action, approval_id=ask["approval_id"], **extra))
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()

    def code(self, reply):
        return reply.status, reply.json()["detail"]["code"]

    def test_an_install_is_asked_approved_planned_and_recorded_once(self):
        self.server(words="change this server's SSH settings", host_fingerprint="SHA256:" + "A" * 43)
        ask = self.asked()
        self.assertEqual({k: ask[k] for k in ("approval_required", "display_number", "words")},
                         {"approval_required": True, "display_number": 42, "words": "change this server's SSH settings"})
        self.assertRegex(ask["expires_at"], r"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\Z")
        waiting = self.post(self.claim(approval_id=ask["approval_id"])).json()
        self.assertEqual((waiting["approval_pending"], waiting["retry_after_seconds"]), (True, 1))

        self.control.post("/approvals/latest/approve")
        plan = self.post(self.claim(approval_id=ask["approval_id"])).json()
        ca = self.control.get("/host-trust")["ca_public_key"]
        self.assertRegex(ca, r"\Aecdsa-sha2-nistp256 [A-Za-z0-9+/=]{16,} tavlin-ca\.corvane\Z")
        self.assertEqual({k: v for k, v in plan.items() if k != "sealed"}, {
            "action": "install", "item_id": "web-01", "claim_id": plan["claim_id"], "server": "Web 01",
            "ca_public_key": ca, "principal": "tavlin-web-01", "ssh_host": "127.0.0.1:2222",
            "host_fingerprint": "SHA256:" + "A" * 43})
        aad = f"v1|ssh_host_trust|{plan['claim_id']}|web-01|install"
        self.assertEqual(plan["sealed"]["aad"], aad)
        self.assertEqual(json.loads(open_sealed(self.one_time, plan["sealed"], aad)), {"login": LOGIN})
        with self.assertRaises(InvalidTag):
            open_sealed(self.one_time, plan["sealed"], aad.replace("install", "remove"))
        self.assertEqual(self.code(self.post(self.claim(approval_id=ask["approval_id"]))), (409, "approval_used"))

        result = {"step": "result", "action": "install", "item_id": "web-01", "claim_id": plan["claim_id"]}
        refusals = [
            (dict(result, claim_id="claim-none", outcome="installed"), (404, "claim_unknown")),
            (dict(result, item_id="web-02", outcome="installed"), (400, "claim_mismatch")),
            (dict(result, mode="user", outcome="installed"), (400, "claim_mismatch")),
            (dict(result, outcome="removed"), (400, "invalid_request")),
            (dict(result, outcome="failed", reason=""), (400, "invalid_request")),
        ]
        for body, expected in refusals:
            with self.subTest(body=body):
                self.assertEqual(self.code(self.post(body)), expected)
        self.assertEqual(self.post(dict(result, outcome="installed")).json(),
                         {"claim_id": plan["claim_id"], "recorded": True})
        self.assertEqual(self.code(self.post(dict(result, outcome="installed"))), (409, "claim_closed"))
        read = self.control.get("/host-trust")
        self.assertEqual(read["servers"], [{"item_id": "web-01", "trusted": "sshd"}])
        self.assertEqual([(c["outcome"], c["approval_id"]) for c in read["claims"]], [("installed", ask["approval_id"])])

    def test_user_mode_plans_carry_the_line_and_a_failed_remove_keeps_the_trust(self):
        self.server()
        plan = self.approved_plan(mode="user")
        self.assertEqual((plan["mode"], plan["user_line"]),
                         ("user", f'cert-authority,principals="tavlin-web-01" {plan["ca_public_key"]}'))
        self.post({"step": "result", "action": "install", "item_id": "web-01", "claim_id": plan["claim_id"],
                   "outcome": "installed", "mode": "user"})
        removal = self.approved_plan("remove")
        self.assertEqual(self.post({"step": "result", "action": "remove", "item_id": "web-01", "outcome": "failed",
                                    "reason": "refused", "claim_id": removal["claim_id"]}).status, 200)
        self.assertEqual(self.control.get("/host-trust")["servers"][0]["trusted"], "user")

    def test_the_server_list_reports_each_recorded_result(self):
        self.server()
        managed = {"item_id": "web-01", "title": "Web 01", "ssh_host": "127.0.0.1:2222", "status": None,
                   "reason": None, "jump": False}
        self.control.post("/terminal", {"servers": [], "managed": [managed, dict(managed, item_id="web-02")]})

        def listed():
            reply = self.post({}, "/vault/desktop/ssh/servers")
            self.assertEqual(reply.status, 200, reply.body)
            return [(m["item_id"], m["status"], m["reason"], m.get("mode")) for m in reply.json()["managed"]]

        def record(action, outcome, **extra):
            plan = self.approved_plan(action, **extra)
            self.post(dict({"step": "result", "action": action, "item_id": "web-01", "claim_id": plan["claim_id"],
                            "outcome": outcome}, **extra))

        self.assertEqual(listed(), [("web-01", None, None, None), ("web-02", None, None, None)])
        steps = [
            (("install", "failed", {"reason": "sudo_refused"}), ("failed", "sudo_refused", None)),
            (("install", "installed", {}), ("installed", None, "sshd")),
            (("remove", "failed", {"reason": "timeout"}), ("installed", "timeout", "sshd")),
            (("remove", "removed", {}), ("removed", None, None)),
            (("install", "installed", {"mode": "user"}), ("installed", None, "user")),
        ]
        for (action, outcome, extra), shown in steps:
            with self.subTest(action=action, outcome=outcome):
                record(action, outcome, **extra)
                self.assertEqual(listed(), [("web-01", *shown), ("web-02", None, None, None)])

    def test_claims_the_stand_in_refuses(self):
        self.server()
        cases = [
            ("no such server", self.claim(item_id="web-02"), (404, "item_not_found")),
            ("an item id with _", self.claim(item_id="web_01"), (400, "invalid_request")),
            ("another action", self.claim("reinstall"), (400, "invalid_request")),
            ("mode sshd spelled out", self.claim(mode="sshd"), (400, "invalid_request")),
            ("a short public key", self.claim(public_key=b64url(b"x" * 31)), (400, "invalid_public_key")),
            ("no step", {"action": "install", "item_id": "web-01"}, (400, "invalid_request")),
            ("an unknown approval", self.claim(approval_id="apr-none"), (400, "approval_unknown")),
        ]
        for what, body, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.code(self.post(body)), expected)
        unsigned = self.https.post_json("api", PATH, dict(self.claim(), session="s"))
        self.assertEqual(self.code(unsigned), (401, "device_signature_required"))
        # An approval is bound to its request: the same id for the other action does not hold.
        ask = self.asked()
        self.assertEqual(self.code(self.post(self.claim("remove", approval_id=ask["approval_id"]))),
                         (400, "approval_mismatch"))
        self.control.post("/approvals/latest/decline")
        self.assertEqual(self.code(self.post(self.claim(approval_id=ask["approval_id"]))), (403, "approval_declined"))

    def test_withdrawals(self):
        self.server()
        pending = self.asked()["approval_id"]
        self.assertEqual(self.post({"approval_id": pending, "reason": "cancelled"}, WITHDRAW).json(),
                         {"approval_id": pending, "withdrawn": True})
        self.assertEqual(self.code(self.post(self.claim(approval_id=pending))), (403, "approval_withdrawn"))
        with self.assertRaises(ControlRefused):
            self.control.post(f"/approvals/{pending}/approve")

        # The person approved just before the withdrawal: it is refused, and asking again gets the plan.
        raced = self.asked()["approval_id"]
        self.control.post(f"/approvals/{raced}/approve")
        self.assertEqual(self.code(self.post({"approval_id": raced, "reason": "gave_up"}, WITHDRAW)),
                         (409, "approval_answered"))
        self.assertIn("claim_id", self.post(self.claim(approval_id=raced)).json())

        declined = self.asked()["approval_id"]
        self.control.post(f"/approvals/{declined}/decline")
        self.assertEqual(self.post({"approval_id": declined, "reason": "gave_up"}, WITHDRAW).json(),
                         {"state": "declined", "withdrawn": False})
        self.assertEqual(self.code(self.post({"approval_id": "apr-none", "reason": "cancelled"}, WITHDRAW)),
                         (400, "approval_unknown"))
        self.assertEqual([(w["approval_id"], w["reason"], w["state"]) for w in self.control.get("/host-trust")["withdrawals"]],
                         [(pending, "cancelled", "pending"), (raced, "gave_up", "approved"),
                          (declined, "gave_up", "declined")])

    def test_plan_variants_seal_variants_and_an_unrecorded_outcome(self):
        self.server(plan={"ca_public_key": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA x", "host_fingerprint": None},
                    seal={"aad": "v1|ssh_host_trust|ref|web-01|remove", "plaintext": "not json"}, record=False)
        plan = self.approved_plan()
        self.assertEqual(plan["ca_public_key"], "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA x")
        self.assertNotIn("host_fingerprint", plan)
        self.assertEqual(open_sealed(self.one_time, plan["sealed"], "v1|ssh_host_trust|ref|web-01|remove"), b"not json")
        reply = self.post({"step": "result", "action": "install", "item_id": "web-01", "claim_id": plan["claim_id"],
                           "outcome": "failed", "reason": "refused"})
        self.assertEqual(self.code(reply), (503, "not_recorded"))
        self.assertEqual(self.control.get("/host-trust")["claims"][0]["outcome"], None)

    def test_the_user_ca_certifies_a_key_for_a_principal(self):
        with tempfile.TemporaryDirectory() as directory:
            key = os.path.join(directory, "user")
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
            with open(key + ".pub") as f:
                line = f.read().strip()
            certificate = self.control.post("/host-trust/certificate",
                                            {"public_key": line, "principal": "tavlin-web-01"})["certificate"]
            with open(key + "-cert.pub", "w") as f:
                f.write(certificate + "\n")
            shown = subprocess.run(["ssh-keygen", "-L", "-f", key + "-cert.pub"], capture_output=True, text=True,
                                   check=True).stdout
        self.assertIn("tavlin-web-01", shown)
        ca_blob = self.control.get("/host-trust")["ca_public_key"].split()[1]
        self.assertTrue(certificate.startswith("ssh-ed25519-cert-v01@openssh.com "))
        self.assertIn("Signing CA: ECDSA", shown)
        self.assertTrue(base64.b64decode(ca_blob))
        for body in ({"public_key": line}, {"principal": "p"}, {"public_key": "x", "principal": "p"}):
            with self.subTest(body=body), self.assertRaises(ControlRefused):
                self.control.post("/host-trust/certificate", body)


if __name__ == "__main__":
    unittest.main()
