"""The stand-in's machine API (machine.py): its strict token grant, the upload request's exact body,
scripted polls and the checked content upload, over the plain port and over HTTPS.

    cd tests/corvane && /usr/bin/python3 -m unittest -v test_machine
"""

import base64
import hashlib
import http.client
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import corvane
from client import Control, Https

STANDIN = None
WORK = None
CONTENT = b"machine bytes\n"


def setUpModule():
    global STANDIN, WORK
    WORK = run_guard.temp_dir("tavlin-corvane-machine-")
    STANDIN = corvane.Corvane(work=WORK).start()


def tearDownModule():
    STANDIN.stop()
    run_guard.remove_tree(WORK)


def basic(client_id, secret):
    return "Basic " + base64.b64encode(f"{client_id}:{secret}".encode()).decode()


def request_body(**changes):
    body = {"ecid": None, "edge_id": "edge-1", "file_name": "f.bin", "item": "ITEM", "serial": "S1",
            "sha256": hashlib.sha256(CONTENT).hexdigest(), "size_bytes": len(CONTENT)}
    body.update(changes)
    return json.dumps(body, separators=(",", ":"), sort_keys=True).encode()


class MachineTest(unittest.TestCase):
    def setUp(self):
        state = STANDIN.state()
        self.control = Control(state["control"])
        self.control.reset()
        self.port = state["http_port"]
        self.https = Https(state)
        self.control.post("/machine/clients", {"client_id": "m1", "client_secret": "s3cret!", "resource": "res"})

    def plain(self, method, target, headers=(), body=b""):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request(method, target, body=body or None, headers=dict(headers))
            answer = connection.getresponse()
            data = answer.read()
            return answer.status, json.loads(data) if data else None
        finally:
            connection.close()

    def token(self, authorization=None, form=b"grant_type=client_credentials&resource=res"):
        headers = {"Content-Type": "application/x-www-form-urlencoded",
                   "Authorization": authorization or basic("m1", "s3cret!")}
        return self.plain("POST", "/oauth/token", headers.items(), form)

    def signed_in(self):
        status, answer = self.token()
        self.assertEqual(status, 200, answer)
        return answer["access_token"]

    def create(self, token, body=None):
        headers = [("Authorization", f"Bearer {token}"), ("Content-Type", "application/json")]
        return self.plain("POST", "/vault/machine/uploads", headers, body or request_body())

    def test_the_token_grant_takes_padded_basic_and_exactly_its_two_fields(self):
        status, answer = self.token()
        self.assertEqual((status, answer["token_type"]), (200, "Bearer"))
        unpadded = basic("m1", "s3cret!").rstrip("=")
        self.assertNotEqual(unpadded, basic("m1", "s3cret!"))  # the pair needs padding
        cases = [
            (dict(authorization=unpadded), 401, "invalid_client"),
            (dict(authorization=basic("m1", "wrong")), 401, "invalid_client"),
            (dict(form=b"grant_type=client_credentials&resource=other"), 400, "invalid_target"),
            (dict(form=b"resource=res&grant_type=client_credentials"), 400, "invalid_request"),
            (dict(form=b"grant_type=client_credentials&resource=res&client_secret=s3cret!"), 400, "invalid_request"),
        ]
        for given, status, error in cases:
            got, answer = self.token(**given)
            self.assertEqual((got, answer["error"]), (status, error), given)

    def test_an_upload_waits_polls_as_scripted_and_takes_its_content_once_approved(self):
        self.control.post("/machine/next", {"upload_id": "a/../b?x", "number": 417,
                                            "polls": ["waiting", None, "approved"]})
        token = self.signed_in()
        status, created = self.create(token)
        self.assertEqual((status, created), (202, {"upload_id": "a/../b?x", "number": 417}))
        target = "/vault/machine/uploads/a%2F..%2Fb%3Fx"
        auth = [("Authorization", f"Bearer {token}")]
        put = auth + [("Content-Type", "application/octet-stream")]
        self.assertEqual(self.plain("PUT", target, put, CONTENT)[1]["detail"]["code"], "not_approved")
        self.assertEqual(self.plain("GET", target, auth), (200, {"status": "waiting"}))
        self.assertEqual(self.plain("GET", target, auth), (200, {}))
        self.assertEqual(self.plain("GET", target, auth), (200, {"status": "approved"}))
        self.assertEqual(self.plain("GET", target, auth), (200, {"status": "approved"}))
        self.assertEqual(self.plain("PUT", target, put, CONTENT[:-1])[1]["detail"]["code"], "size_mismatch")
        self.assertEqual(self.plain("PUT", target, put, CONTENT[:-1] + b"?")[1]["detail"]["code"], "digest_mismatch")
        self.assertEqual(self.plain("PUT", target, put, CONTENT)[0], 201)
        self.assertEqual(self.plain("PUT", target, put, CONTENT)[1]["detail"]["code"], "already_uploaded")
        upload, = self.control.get("/machine/uploads")["uploads"]
        self.assertEqual((upload["state"], len(upload["polls"]), upload["content_size"]),
                         ("approved", 4, len(CONTENT)))

    def test_the_upload_request_is_refused_unless_compact_sorted_and_complete(self):
        token = self.signed_in()
        self.assertEqual(self.create("not-a-token")[0], 401)
        loose = json.dumps(json.loads(request_body()), sort_keys=True).encode()
        unsorted = json.dumps(dict(reversed(list(json.loads(request_body()).items()))),
                              separators=(",", ":")).encode()
        for body in (loose, unsorted, request_body(size_bytes=0), request_body(sha256="AB" * 32),
                     request_body(serial=5)):
            self.assertEqual(self.create(token, body)[0], 422, body)

    def test_https_serves_the_grant_on_the_sign_in_host_and_uploads_on_the_api_host(self):
        reply = self.https.request("sign_in", "POST", "/oauth/token",
                                   [("Content-Type", "application/x-www-form-urlencoded"),
                                    ("Authorization", basic("m1", "s3cret!"))],
                                   b"grant_type=client_credentials&resource=res")
        self.assertEqual(reply.status, 200, reply.body)
        token = reply.json()["access_token"]
        reply = self.https.request("api", "POST", "/vault/machine/uploads",
                                   [("Authorization", f"Bearer {token}"), ("Content-Type", "application/json")],
                                   request_body())
        self.assertEqual(reply.status, 202, reply.body)
        # The plain port answers nothing but the machine routes.
        self.assertEqual(self.plain("GET", "/vault/desktop/x")[0], 404)


if __name__ == "__main__":
    unittest.main()
