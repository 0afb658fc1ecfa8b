"""SSH tabs and "Use Zuzid for ssh in my terminal" against a real sshd: tavlin-headless paired with
the Corvane stand-in, whose certificates the fixture's sshd trusts.

Usage (inside tests/e2e/ssh/fixture, as its CTest entry runs it, as tvz-client):
    ssh_tab_test.py <path of tavlin-headless> [unittest arguments]

The person's tap is the stand-in's control port; a login is proved by sshd's log and by what the
server's shell prints.
"""

import base64
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, ".."))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness  # noqa: E402

DEVICE_ID = "device-1"
SESSION = "s1"
LIMIT = 60
TAP = "Tap 42 on your Tavlin Authenticator. (a short-lived SSH certificate)"
MARKER = "# Added by Tavlin Zuzid (Settings \u2192 Use Zuzid for ssh in my terminal). Remove it there."


def need_env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} is not set: run this inside tests/e2e/ssh/fixture")
    return value


CONTROL = need_env("TAVLIN_TEST_CORVANE_CONTROL")
with open(need_env("TAVLIN_TEST_CORVANE_STATE")) as f:
    STANDIN = json.load(f)
API_ORIGIN = "https://" + STANDIN["hosts"]["api"]
PORT = int(need_env("TAVLIN_SSH_PORT"))


def control(path, body=None):
    return harness.corvane_control(CONTROL, path, body)


def processes_under(pid):
    """(pid, name) of every descendant of `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/status") as f:
                    status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
            except OSError:
                continue
            parents[int(entry)] = (int(status.get("PPid", "0")), status.get("Name"))
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for child, (ppid, name) in parents.items():
            if ppid == parent:
                found.append((child, name))
                frontier.append(child)
    return found


class Paired(unittest.TestCase):
    """A paired application whose page handed over its session; the stand-in opens ssh tabs to the
    fixture's sshd and asks the phone for each certificate."""

    def setUp(self):
        control("/reset", {})
        control("/terminal", {"ssh": {"host": "127.0.0.1", "port": PORT},
                              "certificate": {"principal": "tvz-deploy", "serial": 7,
                                              "approval": {"display_number": 42, "retry_after_seconds": 0.2}}})
        with open(need_env("TAVLIN_SSH_SSHD_LOG")) as f:
            self.log_start = len(f.read())
        self.app = harness.Headless(env={"TAVLIN_TEST_CA_FILE": need_env("TAVLIN_TEST_CA_FILE"),
                                         "TAVLIN_TEST_HOST_MAP": need_env("TAVLIN_TEST_HOST_MAP")}, timeout=LIMIT)
        self.addCleanup(self.app.close)
        self.app.started()
        harness.pair(self.app, control, API_ORIGIN, DEVICE_ID)
        self.assertTrue(self.app.call("ssh_terminal_session", {"session": SESSION, "seconds": 600})["ok"])

    def sshd_log(self):
        with open(need_env("TAVLIN_SSH_SSHD_LOG")) as f:
            return f.read()[self.log_start:]

    def begin_open(self, channel):
        return self.app.begin("terminal_open", {"session": SESSION, "itemId": "web-01", "login": "tvz-deploy",
                                                "cols": 80, "rows": 24, "onEvent": channel})

    def approve_when_asked(self):
        self.app.seen_or_wait_for(lambda l: l.get("event") == "person-tap" and l["payload"] == TAP, "the tap")
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            pending = [a for a in control("/approvals")["approvals"] if a["state"] == "pending"]
            if pending:
                control(f"/approvals/{pending[-1]['approval_id']}/approve", {})
                return
            time.sleep(0.05)
        raise AssertionError("no approval at the stand-in")

    def answer(self, ident):
        answer = self.app.seen_or_wait_for(lambda l: l.get("id") == ident, "the open's answer")
        return answer

    def output_of(self, channel, wanted):
        self.app.seen_or_wait_for(
            lambda l: l.get("channel") == channel and l["message"].get("t") == "out" and wanted in self.seen(channel),
            f"{wanted!r} on the tab")

    def seen(self, channel):
        return b"".join(base64.b64decode(l["message"]["data"]) for l in self.app.lines
                        if l.get("channel") == channel and l["message"].get("t") == "out").decode(errors="replace")


class SshTab(Paired):
    def test_a_tab_logs_in_with_a_tapped_certificate(self):
        ident = self.begin_open(3)
        self.approve_when_asked()
        answer = self.answer(ident)
        self.assertTrue(answer["ok"], answer)
        session_id = answer["value"]
        self.assertIn(None, self.app.events("person-tap"))
        opens = control("/terminal")["opens"]
        self.assertEqual(opens, [{"item_id": "web-01", "cert_serial": "7"}])

        self.assertTrue(self.app.call("terminal_write", {"sessionId": session_id, "data": "echo $((6*7))\n"})["ok"])
        self.output_of(3, "42")
        deadline = time.monotonic() + LIMIT
        while "serial 7" not in self.sshd_log() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertRegex(self.sshd_log(), r"Accepted publickey for tvz-deploy .*ID corvane-web-01 \(serial 7\)")

        ssh = [pid for pid, name in processes_under(self.app.proc.pid) if name == "ssh"]
        self.assertEqual(len(ssh), 1)
        with open(f"/proc/{ssh[0]}/cmdline", "rb") as f:
            words = f.read().rstrip(b"\0").decode().split("\0")
        socket = os.path.join(self.app.home, ".tavlin", "ssh", "0b9d9f06cc8cf447.sock")
        self.assertEqual(words, ["/usr/bin/ssh", "-o", "VerifyHostKeyDNS=no", "-o", f"IdentityAgent={socket}",
                                 "-o", "ForwardAgent=no", "-o", "ServerAliveInterval=30", "-l", "tvz-deploy",
                                 "-p", str(PORT), "--", "127.0.0.1"])
        with open(f"/proc/{ssh[0]}/environ", "rb") as f:
            names = [entry.split(b"=", 1)[0] for entry in f.read().split(b"\0") if entry]
        self.assertNotIn(b"SSH_AUTH_SOCK", names)

        self.assertTrue(self.app.call("terminal_end", {"sessionId": session_id})["ok"])
        ended = self.app.seen_or_wait_for(lambda l: l.get("channel") == 3 and l["message"].get("t") == "ended",
                                          "the end")
        self.assertEqual(ended["message"]["reason"], "closed")

    def test_two_opens_at_once_share_one_approval_and_one_socket(self):
        first, second = self.begin_open(1), self.begin_open(2)
        self.approve_when_asked()
        answers = [self.answer(first), self.answer(second)]
        self.assertTrue(all(a["ok"] for a in answers), answers)
        self.assertEqual(len([a for a in control("/approvals")["approvals"]]), 1)
        # One ask; then its follow-ups on that one approval (more than one when a follow-up came
        # before the tap and was told to ask again).
        bodies = control("/terminal")["certificates"]
        self.assertEqual(len([b for b in bodies if "approval_id" not in b]), 1, bodies)
        self.assertEqual(len({b["approval_id"] for b in bodies if "approval_id" in b}), 1, bodies)
        self.assertEqual(os.listdir(os.path.join(self.app.home, ".tavlin", "ssh")), ["0b9d9f06cc8cf447.sock"])
        for a in answers:
            self.assertTrue(self.app.call("terminal_end", {"sessionId": a["value"]})["ok"])

    def test_a_host_that_reads_as_an_option_starts_no_ssh(self):
        control("/terminal", {"ssh": {"host": "-oProxyCommand=x", "port": PORT},
                              "certificate": {"principal": "tvz-deploy", "serial": 7}})
        answer = self.answer(self.begin_open(4))
        self.assertFalse(answer["ok"])
        self.assertEqual(answer["error"], "unexpected_answer: Corvane's answer is not the documented shape")
        ends = control("/terminal")["ends"]
        self.assertEqual([e["reason"] for e in ends], ["exit"])
        self.assertEqual([name for _, name in processes_under(self.app.proc.pid) if name == "ssh"], [])


class UseZuzid(Paired):
    """The person's own ssh, through the include block and the server's socket."""

    def own_ssh(self):
        config = os.path.join(self.app.home, ".ssh", "config")
        return subprocess.run(["ssh", "-F", config, "-o", "BatchMode=yes", "-p", str(PORT), "tvz-deploy@127.0.0.1",
                               "id -un"], capture_output=True, text=True, timeout=LIMIT, stdin=subprocess.DEVNULL)

    def test_on_then_locked_then_off(self):
        control("/terminal", {"certificate": {"principal": "tvz-deploy", "serial": 9},
                              "servers": [{"item_id": "web-01", "title": "Web one", "host": "127.0.0.1",
                                           "port": PORT}]})
        config = os.path.join(self.app.home, ".ssh", "config")
        os.makedirs(os.path.dirname(config), mode=0o700)
        with open(config, "w") as f:
            f.write("Host other\n  User someone\n")
        on = self.app.call("ssh_terminal_set", {"on": True, "session": SESSION})
        self.assertTrue(on["ok"], on)
        generated = os.path.join(self.app.home, ".tavlin", "ssh", "config")
        self.assertEqual(on["value"]["line"], f'Include "{generated}"')
        with open(config) as f:
            self.assertEqual(f.read(), f'{MARKER}\nInclude "{generated}"\n\nHost other\n  User someone\n')

        run = self.own_ssh()
        self.assertEqual(run.stdout.strip(), "tvz-deploy", run.stderr)

        self.assertTrue(self.app.call("ssh_terminal_session", {"session": None, "seconds": 0})["ok"])
        refused_before = len(self.app.events("ssh-refused"))
        run = self.own_ssh()
        self.assertNotEqual(run.returncode, 0)
        self.app.sync()
        refused = self.app.events("ssh-refused")[refused_before:]
        self.assertEqual(refused, [{"server": "Web one", "code": "vault_locked",
                                    "message": "Unlock Tavlin Zuzid to ssh to this server with its certificate."}])

        off = self.app.call("ssh_terminal_set", {"on": False, "session": ""})
        self.assertTrue(off["ok"], off)
        with open(config) as f:
            self.assertEqual(f.read(), "Host other\n  User someone\n")
        self.assertFalse(os.path.exists(generated))
        self.assertEqual(os.listdir(os.path.join(self.app.home, ".tavlin", "ssh")), [])


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main(verbosity=2)
