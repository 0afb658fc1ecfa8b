"""The stand-in's AI runs: an approval bound to the run asked, the release sealed for the
request's one-time key under the run's associated data, the report logged, and the assistant's
paths.

    cd tests/corvane && /usr/bin/python3 -m unittest -v test_ai_runs
"""

import hashlib
import json
import os
import sys
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

from standin_case import set_up_device, start_standin, stop_standin
from test_corvane import b64url, open_sealed

STANDIN = None
WORK = None
EXECUTE = "/vault/desktop/terminal/execute"
TARGET = {"kind": "server", "ssh_host": "127.0.0.1", "host": "127.0.0.1", "port": 2222,
          "host_fingerprint": "SHA256:abc", "anchor_item_id": "srv-1"}


def setUpModule():
    global STANDIN, WORK
    STANDIN, WORK = start_standin("tavlin-corvane-ai-runs-test-")


def tearDownModule():
    stop_standin(STANDIN, WORK)


class AiRuns(unittest.TestCase):
    def setUp(self):
        set_up_device(self, STANDIN)
        self.one_time = X25519PrivateKey.generate()
        self.public = b64url(self.one_time.public_key().public_bytes(serialization.Encoding.Raw,
                                                                      serialization.PublicFormat.Raw))
        self.control.post("/ai-runs", {"target": TARGET, "values": {"hf": "canary-1"}})

    def post(self, value, path=EXECUTE):
        body = json.dumps(dict(value, session="s-1"), separators=(",", ":")).encode()
        headers = [("Content-Type", "application/json")] + self.device.headers("POST", path, body)
        reply = self.https.request("api", "POST", path, headers, body)
        return reply.status, reply.json()

    def run_body(self, **extra):
        return dict({"command": "printenv HF_TOKEN", "origin": "panel", "confirmed": False, "session_id": "t-1",
                     "env": [{"var": "HF_TOKEN", "item": "hf"}], "public_key": self.public}, **extra)

    def test_a_release_is_sealed_for_the_run_after_its_approval(self):
        status, ask = self.post(self.run_body())
        self.assertEqual((status, ask["state"]), (200, "approval_required"))
        approval = ask["approval_id"]
        self.assertEqual(self.post(self.run_body(approval_id=approval))[1]["state"], "approval_required")
        self.control.post("/ai-runs", {"approve": approval})
        status, other = self.post(self.run_body(command="printenv B", approval_id=approval))
        self.assertEqual((status, other["detail"]["code"]), (400, "approval_mismatch"))
        status, released = self.post(self.run_body(approval_id=approval))
        self.assertEqual(status, 200, released)
        digest = hashlib.sha256(b"printenv HF_TOKEN").hexdigest()
        aad = f"v1|terminal_ai_run|device-1|server:srv-1@127.0.0.1#SHA256:abc|{digest}|HF_TOKEN=hf:password"
        self.assertEqual(released["sealed"]["aad"], aad)
        self.assertEqual(json.loads(open_sealed(self.one_time, released["sealed"], aad)),
                         {"values": {"HF_TOKEN": "canary-1"}})
        self.assertEqual(released["target"]["vars"], [{"var": "HF_TOKEN", "item_id": "hf", "field": "password"}])
        self.assertEqual(self.post(self.run_body(approval_id=approval))[0], 409)

        report = {"step": "result", "release_id": released["release_id"], "item_id": "srv-1", "outcome": "ran",
                  "exit_code": 0}
        self.assertEqual(self.post(report), (200, {"recorded": True}))
        self.assertEqual(self.control.get("/ai-runs")["reports"], [report])

    def test_a_run_without_env_is_admitted_when_the_tap_is_off(self):
        self.control.post("/ai-runs", {"tap": "off"})
        status, admitted = self.post({"command": "ls", "origin": "panel", "confirmed": False, "local": True})
        self.assertEqual((status, admitted), (200, {"admitted": True, "tapped": False, "target": {"kind": "local"}}))

    def test_the_assistant_paths(self):
        self.control.post("/ai-runs", {"models_refuse_cvn": True})
        status, refused = self.post({"cvn": "veskan"}, "/vault/desktop/terminal/assist/models")
        self.assertEqual((status, refused["detail"]["code"]), (400, "body_invalid"))
        status, models = self.post({}, "/vault/desktop/terminal/assist/models")
        self.assertEqual((status, models["default"]), (200, "veskan/small-1"))
        suggestion = {"session_id": "t-1", "program": "ls", "sha256": "0" * 64, "length": 6}
        self.assertEqual(self.post(suggestion, "/vault/desktop/terminal/suggestion"), (200, {"recorded": True}))
        self.assertEqual(self.control.get("/ai-runs")["suggestions"], [suggestion])


if __name__ == "__main__":
    unittest.main()
