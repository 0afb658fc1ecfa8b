"""The parts of scripts/try that need no display: its command line (the build's job count), and the
sample vault it loads into the Corvane stand-in, read back as the window and an agent's run read it:
the login's one-time code is a code the page can show, and Corvane's answer to an ssh_run on web-01
names the address the server item grants (a computer refuses any other) and gives the login's
password to the run's ssh.

    /usr/bin/python3 tests/e2e/try_parts_test.py
"""

import base64
import json
import os
import secrets
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "corvane"))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import try_session  # noqa: E402
from standin_case import set_up_device, start_standin, stop_standin  # noqa: E402

STANDIN = None
WORK = None


def setUpModule():
    global STANDIN, WORK
    STANDIN, WORK = start_standin("tavlin-try-parts-test-")


def tearDownModule():
    stop_standin(STANDIN, WORK)


class ControlAsStandin:
    """The stand-in's control port as try_session's sample_vault calls it."""

    def __init__(self, control):
        self.control = control

    def call(self, path, body=None):
        return self.control.get(path) if body is None else self.control.post(path, body)


class SampleVault(unittest.TestCase):
    PORT = 2222
    PASSWORD = "pw-" + secrets.token_urlsafe(9)
    HOST_KEY = "ssh-ed25519 " + base64.b64encode(b"\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20" + bytes(32)).decode()

    def setUp(self):
        state = set_up_device(self, STANDIN)
        try_session.sample_vault(ControlAsStandin(self.control), self.PORT, self.HOST_KEY, self.PASSWORD)
        self.token = self.control.mint()["access_token"]
        self.hosts = state["hosts"]

    def desktop(self, method, rest, value=None):
        target = "/vault/desktop/" + rest
        body = b"" if value is None else json.dumps(value, separators=(",", ":")).encode()
        headers = ([("Content-Type", "application/json")] if body else []) + self.device.headers(method, target, body)
        reply = self.https.request("api", method, target, headers, body)
        return reply.status, reply.json()

    def door(self, name, body):
        reply = self.https.post_json("api", f"/mcp/credentials/{name}", body,
                                     [("Idempotency-Key", secrets.token_hex(16))], token=self.token)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()

    def describe(self, item_id):
        message = {"id": 1, "jsonrpc": "2.0", "method": "tools/call",
                   "params": {"name": "describe_credential", "arguments": {"item_id": item_id}}}
        reply = self.https.post_json("api", "/mcp/credentials", message, [("MCP-Protocol-Version", "2025-06-18")],
                                     token=self.token)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()["result"]["structuredContent"]

    def test_the_login_shows_a_one_time_code(self):
        status, items = self.desktop("GET", "items")
        login = next(item for item in items["items"] if item["title"] == "GitHub")
        self.assertIn("totp", login["copyable"])
        status, code = self.desktop("POST", "reveal", {"session": "s", "item_id": login["id"], "field": "totp"})
        # The page shows the value as a code of six digits ("492 039"), for its valid_for_seconds.
        self.assertEqual(status, 200, code)
        self.assertRegex(code["value"], r"^[0-9]{6}$")

    def test_an_agents_run_on_web_01_is_asked_then_names_the_servers_own_address(self):
        run = {"command": "uptime", "executor": "ssh_command", "item_id": "web-01"}
        asked = self.door("execute", run)
        self.assertTrue(asked.get("approval_required"), asked)
        # The trial asks it in its terminal, in words of its own.
        pending = [a for a in self.control.get("/approvals")["approvals"] if a["state"] == "pending"]
        self.assertEqual([a["route"] for a in pending], ["execute"])
        self.assertIn(pending[0]["route"], try_session.ASKS)
        self.control.post(f"/approvals/{asked['approval_id']}/approve")
        admitted = self.door("execute", dict(run, approval_id=asked["approval_id"]))
        # What the item grants, as the run reads it from Corvane before it asks to execute.
        granted = self.describe("web-01")["ssh_host"]
        self.assertEqual(granted, f"127.0.0.1:{self.PORT}")
        self.assertEqual((admitted["admitted"], f"{admitted['host']}:{admitted['port']}"), (True, granted))
        self.assertEqual(admitted["ssh_user"], "tvz-deploy")
        released = self.door("release", {"item_id": "web-01", "field": "password", "operation": "run_with_secret",
                                         "host": granted, "covered_by": asked["approval_id"]})
        self.assertEqual(released["value"], self.PASSWORD)


class JobCount(unittest.TestCase):
    """scripts/try -j N builds with N jobs; a count that is not one is refused before anything runs.
    A cmake of the test's own records its arguments and fails the build, which ends the script."""

    def setUp(self):
        if os.getuid() != 0:
            self.skipTest("scripts/try runs as root only")
        self.folder = run_guard.temp_dir("tavlin-try-jobs-")
        self.addCleanup(run_guard.remove_tree, self.folder)
        self.calls = os.path.join(self.folder, "calls")
        cmake = os.path.join(self.folder, "cmake")
        with open(cmake, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> {self.calls}\n'
                    'case "$1" in --build) exit 3 ;; esac\n')
        os.chmod(cmake, 0o755)

    def run_try(self, *args):
        env = {k: v for k, v in os.environ.items() if k != "TAVLIN_TRY_PROGRAM"}
        env.update(PATH=self.folder + ":" + os.environ["PATH"], DISPLAY=":99")
        return subprocess.run([os.path.join(SOURCE, "scripts", "try"), *args], env=env, capture_output=True,
                              text=True, timeout=60)

    def builds(self):
        try:
            with open(self.calls) as f:
                return [line.split() for line in f if line.startswith("--build")]
        except FileNotFoundError:
            return []

    def test_the_build_takes_the_job_count(self):
        cases = [(["-j", "2"], "2"), (["-j3"], "3"), ([], str(os.cpu_count()))]
        for args, jobs in cases:
            with self.subTest(args=args):
                if os.path.exists(self.calls):
                    os.unlink(self.calls)
                run = self.run_try(*args)
                self.assertEqual(run.returncode, 3, run.stderr)
                build = self.builds()
                self.assertEqual(len(build), 1, build)
                self.assertEqual(build[0][build[0].index("-j") + 1], jobs)

    def test_a_bad_command_line_is_refused_before_anything_runs(self):
        for args, said in ((["-j", "0"], "-j takes a number of jobs (1 or more), not '0'"),
                           (["-j", "many"], "-j takes a number of jobs (1 or more), not 'many'"),
                           (["-j"], "usage: scripts/try [-j JOBS]"),
                           (["--jobs", "2"], "usage: scripts/try [-j JOBS]"),
                           (["extra"], "usage: scripts/try [-j JOBS]")):
            with self.subTest(args=args):
                run = self.run_try(*args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(said, run.stderr)
                self.assertFalse(os.path.exists(self.calls), "cmake ran")


if __name__ == "__main__":
    unittest.main()
