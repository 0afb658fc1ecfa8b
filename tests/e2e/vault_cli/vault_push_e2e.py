"""`tavlin-vault vault` as a machine runs it: its command line, its credentials file and the push
against the Corvane stand-in's machine API, over plain HTTP on 127.0.0.1 and once over HTTPS with
the test hooks.

Usage (under tests/corvane/fixture.py, which starts the stand-in):
    vault_push_e2e.py <path of tavlin-vault> [unittest arguments]
"""

import hashlib
import json
import os
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

sys.path.insert(0, os.path.join(HERE, "..", "..", "corvane"))
from client import Control  # noqa: E402

BINARY = None
STATE = None
CONTROL = None
CONTENT = b"machine bytes\n"
USAGE = (
    "usage: tavlin vault pull --item ITEM [--attachments A,B] [--login-secret] --to /dev/shm/DIR --edge ID "
    "[--serial S] [--ecid E] [--config FILE]\n"
    "       tavlin vault push --item ITEM --file PATH --edge ID [--name N] [--serial S] [--ecid E] [--config FILE]\n"
)
UPLOADS = "/vault/machine/uploads"


class Machine:
    """A folder with a credentials file and a file to push, and the mode run in it."""

    def __init__(self, test, api_origin=None, token_url=None, secret="s3cret!"):
        self.path = run_guard.temp_dir("tavlin-vault-push-")
        test.addCleanup(run_guard.remove_tree, self.path)
        plain = f"http://127.0.0.1:{STATE['http_port']}"
        self.config = os.path.join(self.path, "machine-client.json")
        self.write_config({"api_origin": api_origin or plain + "/", "token_url": token_url or plain + "/oauth/token",
                           "client_id": "machine-7", "client_secret": secret, "resource": "vault-machine"})
        self.file = os.path.join(self.path, "f.bin")
        with open(self.file, "wb") as f:
            f.write(CONTENT)

    def write_config(self, value, mode=0o600):
        with open(self.config, "w") as f:
            json.dump(value, f)
        os.chmod(self.config, mode)

    def run(self, args, env=None, timeout=120):
        environment = dict(os.environ, HOME=self.path)
        environment.pop("TAVLIN_MACHINE_CLIENT", None)
        environment.update(env or {})
        started = time.monotonic()
        done = subprocess.run([BINARY, "vault", *args], capture_output=True, env=environment, timeout=timeout)
        self.seconds = time.monotonic() - started
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def push(self, *more, file=None):
        return self.run(["push", "--item", "ITEM", "--edge", "edge-1", "--file", file or self.file,
                         "--config", self.config, *more])


class Exchange(unittest.TestCase):
    def setUp(self):
        CONTROL.reset()
        CONTROL.post("/machine/clients", {"client_id": "machine-7", "client_secret": "s3cret!",
                                          "resource": "vault-machine"})

    def next_upload(self, **answer):
        CONTROL.post("/machine/next", answer)

    def uploads(self):
        return CONTROL.get("/machine/uploads")["uploads"]

    def test_a_push_waits_for_the_phone_and_sends_the_content_once_approved(self):
        self.next_upload(upload_id="upl-417", number=417, polls=["waiting", "waiting", "waiting", "approved"])
        machine = Machine(self)
        code, out, err = machine.push("--serial", "S1", "--wait", "+5")
        self.assertEqual((code, out, err), (0, "saved f.bin to ITEM\n", "tavlin: Tap 417 on your Tavlin Authenticator.\n"))
        upload, = self.uploads()
        self.assertEqual(upload["request"], {"ecid": None, "edge_id": "edge-1", "file_name": "f.bin", "item": "ITEM",
                                             "serial": "S1", "sha256": hashlib.sha256(CONTENT).hexdigest(),
                                             "size_bytes": len(CONTENT)})
        self.assertEqual((upload["puts"], upload["content_sha256"]), (1, hashlib.sha256(CONTENT).hexdigest()))
        gaps = [b - a for a, b in zip(upload["polls"], upload["polls"][1:])]
        self.assertEqual(len(gaps), 3)
        for gap in gaps:
            self.assertGreaterEqual(gap, 1.95)
            self.assertLess(gap, 3.0)
        log = CONTROL.log()
        self.assertEqual([(e["method"], e["target"]) for e in log],
                         [("POST", "/oauth/token"), ("POST", UPLOADS)] + [("GET", UPLOADS + "/upl-417")] * 4 +
                         [("PUT", UPLOADS + "/upl-417")])
        # Every call on a connection of its own.
        self.assertEqual(len({e["connection"] for e in log}), len(log))
        for entry in log:
            headers = {name.lower(): value for name, value in entry["headers"]}
            self.assertNotIn("expect", headers)
            self.assertEqual(headers["accept"], "application/json")
        # The secret travels only in the token request's Basic header, and is in no output.
        self.assertTrue(all("s3cret" not in json.dumps(e) for e in log[1:]))
        self.assertNotIn("s3cret", out + err)

    def test_https_with_the_test_hooks(self):
        hosts = STATE["hosts"]
        machine = Machine(self, api_origin=f"https://{hosts['api']}", token_url=f"https://{hosts['sign_in']}/oauth/token")
        code, out, err = machine.push()
        self.assertEqual((code, out), (0, "saved f.bin to ITEM\n"), err)
        self.assertEqual([e["role"] for e in CONTROL.log()], ["sign_in", "api", "api", "api"])

    def test_the_upload_id_goes_into_the_address_as_one_segment(self):
        self.next_upload(upload_id="a/../b?x", no_number=True)
        code, out, err = Machine(self).push()
        self.assertEqual((code, err), (0, "tavlin: Approve it on your Tavlin Authenticator.\n"))
        self.assertEqual([e["target"] for e in CONTROL.log()][2:], [UPLOADS + "/a%2F..%2Fb%3Fx"] * 2)

    def test_each_refusal_ends_the_push_with_its_message(self):
        def script(path, method="POST", **answer):
            return lambda: CONTROL.script(path=path, method=method, **answer)

        cases = [
            ("request refused with a detail",
             script(UPLOADS, status=403, body_json={"detail": {"code": "forbidden", "message": "not allowed"}}),
             "refused: forbidden \u2014 not allowed"),
            ("request failed with an HTML page",
             script(UPLOADS, status=500, body="<html><body>oops</body></html>",
                    headers=[["Content-Type", "text/html"]]),
             "refused: http_500"),
            ("request redirected", script(UPLOADS, status=302, headers=[["Location", "/elsewhere"]]),
             "refused: http_302"),
            ("content answered 200", script(UPLOADS + "/upl-x", method="PUT", status=200, body_json={}),
             "refused: http_200"),
            ("denied on the phone", lambda: self.next_upload(upload_id="upl-x", polls=["denied"]),
             "the phone refused it"),
            ("another word", lambda: self.next_upload(upload_id="upl-x", polls=["paused"]),
             "the approval ended (paused); ask again"),
            ("no status", lambda: self.next_upload(upload_id="upl-x", polls=[None]),
             "the approval ended (); ask again"),
            ("signed in for another resource",
             lambda: CONTROL.post("/machine/clients", {"client_id": "machine-7", "client_secret": "s3cret!",
                                                       "resource": "other"}),
             "the machine client was not signed in (token endpoint answered 400)"),
        ]
        for name, arrange, message in cases:
            self.setUp()
            self.next_upload(upload_id="upl-x")
            arrange()
            code, out, err = Machine(self).push()
            self.assertEqual((code, out), (1, ""), name)
            self.assertTrue(err.endswith(f"tavlin: {message}\n"), f"{name}: {err!r}")
            targets = [(e["method"], e["target"]) for e in CONTROL.log()]
            self.assertNotIn(("GET", "/elsewhere"), targets, name)
            if message != "refused: http_200":
                self.assertNotIn("PUT", [method for method, _ in targets], name)

    def test_a_closed_port_is_connect(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        machine = Machine(self, api_origin=f"http://127.0.0.1:{port}", token_url=f"http://127.0.0.1:{port}/t")
        self.assertEqual(machine.push(), (1, "", "tavlin: connect\n"))

    def test_a_token_endpoint_that_never_answers_is_a_timeout_after_20_seconds(self):
        CONTROL.script(path="/oauth/token", stall_before=40)
        machine = Machine(self)
        self.assertEqual(machine.push(), (1, "", "tavlin: timeout\n"))
        self.assertGreaterEqual(machine.seconds, 19.5)
        self.assertLess(machine.seconds, 30)


class CommandLine(unittest.TestCase):
    """What the mode refuses before it asks anything of Corvane."""

    def test_no_subcommand_is_the_usage_alone_and_no_options_the_required_ones(self):
        machine = Machine(self)
        self.assertEqual(machine.run([]), (2, "", USAGE))
        self.assertEqual(machine.run(["push"]), (2, "", "tavlin: --item and --edge are required\n" + USAGE))
        for wait in ("-1", "1.5", "", "18446744073709551616"):
            self.assertEqual(machine.run(["push", "--item", "I", "--edge", "E", "--wait", wait]),
                             (2, "", "tavlin: --wait takes seconds\n" + USAGE), wait)

    def test_the_credentials_file_must_be_a_plain_file_for_its_owner_alone(self):
        machine = Machine(self)
        os.chmod(machine.config, 0o640)
        self.assertEqual(machine.push(), (1, "", f"tavlin: {machine.config} must be readable by its owner only (chmod 600)\n"))
        os.chmod(machine.config, 0o600)
        real = machine.config + ".real"
        os.rename(machine.config, real)
        os.symlink(real, machine.config)
        self.assertEqual(machine.push(), (1, "", f"tavlin: {machine.config} is not a plain file\n"))
        os.unlink(machine.config)
        os.mkfifo(machine.config, 0o600)
        self.assertEqual(machine.push(), (1, "", f"tavlin: {machine.config} is not a plain file\n"))
        # A reader that opened the pipe would wait for a writer forever; the refusal comes at once.
        self.assertLess(machine.seconds, 15.0, "the pipe in the file's place held the push up")
        self.assertEqual(machine.run(["push", "--item", "I", "--edge", "E"], env={"TAVLIN_MACHINE_CLIENT": ""}),
                         (1, "", "tavlin: no machine client file at \n"))

    def test_plain_http_only_to_the_loopback_host(self):
        machine = Machine(self, api_origin="http://localhost.evil")
        self.assertEqual(machine.push(), (1, "", "tavlin: http://localhost.evil is not an https address\n"))

    def test_a_file_of_up_to_10_mib(self):
        CONTROL.reset()
        CONTROL.post("/machine/clients", {"client_id": "machine-7", "client_secret": "s3cret!",
                                          "resource": "vault-machine"})
        machine = Machine(self)
        with open(machine.file, "wb") as f:
            f.write(b"x" * (10 * 1024 * 1024 + 1))
        self.assertEqual(machine.push(), (1, "", f"tavlin: {machine.file} must be a file of 1 byte to 10 MB\n"))
        self.assertEqual(CONTROL.log(), [])
        os.truncate(machine.file, 10 * 1024 * 1024)
        code, out, err = machine.push()
        self.assertEqual((code, out), (0, "saved f.bin to ITEM\n"), err)
        self.assertEqual(CONTROL.get("/machine/uploads")["uploads"][0]["content_size"], 10 * 1024 * 1024)


def main():
    global BINARY, STATE, CONTROL
    BINARY = os.path.abspath(sys.argv.pop(1))
    with open(os.environ["TAVLIN_TEST_CORVANE_STATE"]) as f:
        STATE = json.load(f)
    CONTROL = Control(STATE["control"])
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
