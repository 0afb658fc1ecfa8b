"""Host trust from the window to the server and back: tavlin-headless as the application, paired
with the Corvane stand-in, changing the fixture's sshd through sudo as tvz-sudo.

Usage (inside tests/e2e/ssh/fixture --host-trust, as its CTest entry runs it, as tvz-client):
    host_trust_flow_test.py <path of tavlin-headless> [unittest arguments]

Each test has a home of its own with a paired device (made by the application in its memory key
store and registered at the stand-in), hands the page's session over with ssh_terminal_session and
runs ssh_host_trust as the page does; the person's tap is the stand-in's control port. A change on
the server is proved by a certificate login, never by what the run says.
"""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness

DEVICE_ID = "device-1"
SESSION = "s1"
LIMIT = 60
TAP = "Tap 42 on your Tavlin Authenticator. (change this server's SSH settings)"
CANCELLED = "cancelled: You cancelled it, so your phone's request was withdrawn and can no longer approve it."


def need_env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} is not set: run this inside tests/e2e/ssh/fixture --host-trust")
    return value


CONTROL = need_env("TAVLIN_TEST_CORVANE_CONTROL")
with open(need_env("TAVLIN_TEST_CORVANE_STATE")) as f:
    STANDIN = json.load(f)
API_ORIGIN = "https://" + STANDIN["hosts"]["api"]
PORT = need_env("TAVLIN_SSH_PORT")
SUDO_USER = need_env("TAVLIN_SSH_SUDO_USER")
SUDO_PASSWORD = need_env("TAVLIN_SSH_SUDO_PASSWORD")
KNOWN_HOSTS = "/home/tvz-client/.ssh/known_hosts"
TRUST_FILES = ("/etc/ssh/sshd_config.d/40-tavlin.conf", "/etc/ssh/tavlin/trusted_user_ca_keys")


def control(path, body=None):
    return harness.corvane_control(CONTROL, path, body)


def host_fingerprint():
    line = need_env("TAVLIN_SSH_HOST_KEY")
    shown = subprocess.run(["ssh-keygen", "-l", "-f", "-"], input=line + "\n", capture_output=True, text=True,
                           check=True).stdout
    return shown.split()[1]


def children_of(pid):
    """The processes the application at `pid` started, as "<pid> <name>". The program splits into a
    keeper and its worker at its start: the worker, the keeper's child of the same name, is the
    application itself, and its children are the ones that count."""
    processes = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        except OSError:
            continue
        processes[entry] = (status.get("PPid"), status.get("Name"))
    name = processes.get(str(pid), (None, None))[1]
    direct = [child for child, (parent, _) in processes.items() if parent == str(pid)]
    workers = [child for child in direct if processes[child][1] == name]
    found = [child for child in direct if child not in workers]
    found += [child for child, (parent, _) in processes.items() if parent in workers]
    return [f"{child} {processes[child][1]}" for child in found]


def own_ssh_processes():
    mine = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        except OSError:
            continue
        if status.get("Name") in ("ssh", "ssh-agent", "ssh-add") and \
                int(status.get("Uid", "0").split()[0]) == os.getuid():
            mine.append(f"{entry} {status['Name']}")
    return mine


def tavlin_entries():
    tmp = need_env("TMPDIR")
    return sorted(e for e in os.listdir(tmp) if e.startswith("tavlin-"))


class HostTrustFlow(unittest.TestCase):
    def setUp(self):
        control("/reset", {})
        self.before = tavlin_entries()
        self.log_start = os.path.getsize(need_env("TAVLIN_SSH_SSHD_LOG"))
        self.fingerprint = host_fingerprint()
        self.principal = control("/host-trust/servers", {
            "item_id": "web-01", "ssh_host": f"127.0.0.1:{PORT}", "host_fingerprint": self.fingerprint,
            "login": {"username": SUDO_USER, "password": SUDO_PASSWORD},
            "approval": {"display_number": 42, "retry_after_seconds": 0.2}})["principal"]
        self.work = run_guard.temp_dir("trust-flow-")
        self.addCleanup(run_guard.remove_tree, self.work)
        self.app = harness.Headless(env={"TAVLIN_TEST_CA_FILE": need_env("TAVLIN_TEST_CA_FILE"),
                                         "TAVLIN_TEST_HOST_MAP": need_env("TAVLIN_TEST_HOST_MAP")}, timeout=LIMIT)
        self.addCleanup(self.leaves_nothing)
        self.addCleanup(self.app.close)
        self.app.started()
        self.pair()
        self.assertTrue(self.app.call("ssh_terminal_session", {"session": SESSION, "seconds": 600})["ok"])

    def pair(self):
        harness.pair(self.app, control, API_ORIGIN, DEVICE_ID)

    def leaves_nothing(self):
        self.assertEqual(tavlin_entries(), self.before)
        self.assertEqual(own_ssh_processes(), [])

    # ---- the page ----

    def start_trust(self, action, **extra):
        """Sends ssh_host_trust as the page does; answers the call's id."""
        return self.app.begin("ssh_host_trust", dict({"itemId": "web-01", "action": action, "session": SESSION}, **extra))

    def answer_of(self, ident):
        answer = self.app.seen_or_wait_for(lambda l: l.get("id") == ident, "the answer of ssh_host_trust")
        self.assertEqual(children_of(self.app.proc.pid), [], "a child of the application is left")
        return answer

    def tapped(self):
        self.app.seen_or_wait_for(lambda l: l.get("event") == "person-tap" and l["payload"] == TAP, "the tap notice")
        return self.pending_approval()

    def pending_approval(self):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            pending = [a for a in control("/approvals")["approvals"] if a["state"] == "pending"]
            if pending and pending[-1]["polls"] >= 1:
                return pending[-1]["approval_id"]
            time.sleep(0.05)
        raise AssertionError("no polled approval at the stand-in")

    def register(self, login, fingerprint=None):
        control("/host-trust/servers", {
            "item_id": "web-01", "ssh_host": f"127.0.0.1:{PORT}", "host_fingerprint": fingerprint or self.fingerprint,
            "login": login, "approval": {"display_number": 42, "retry_after_seconds": 0.2}})

    def trust(self, action, **extra):
        ident = self.start_trust(action, **extra)
        approval = self.tapped()
        control(f"/approvals/{approval}/approve", {})
        answer = self.answer_of(ident)
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    # ---- the server ----

    def certificate_login(self, user=SUDO_USER):
        """Signs in as `user` with a key certified for the plan's principal; its name when let in."""
        key = os.path.join(self.work, "user")
        if not os.path.exists(key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
            with open(key + ".pub") as f:
                line = f.read().strip()
            certificate = control("/host-trust/certificate", {"public_key": line, "principal": self.principal})
            with open(key + "-cert.pub", "w") as f:
                f.write(certificate["certificate"] + "\n")
        run = subprocess.run(
            ["ssh", "-F", "none", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
             "-o", f"IdentityFile={key}", "-o", f"CertificateFile={key}-cert.pub",
             "-o", f"UserKnownHostsFile={KNOWN_HOSTS}", "-o", "GlobalKnownHostsFile=none",
             "-o", "StrictHostKeyChecking=yes", "-p", PORT, f"{user}@127.0.0.1", "id -un"],
            capture_output=True, text=True, timeout=LIMIT, stdin=subprocess.DEVNULL)
        return run.stdout.strip()

    def sshd_reads(self):
        return subprocess.run(["sudo", "-n", "/usr/sbin/sshd", "-T"], capture_output=True, text=True,
                              check=True, timeout=LIMIT).stdout

    def sshd_log(self):
        """What sshd logged during this test."""
        with open(need_env("TAVLIN_SSH_SSHD_LOG")) as f:
            f.seek(self.log_start)
            return f.read()

    def diag_lines(self):
        path = os.path.join(self.app.home, ".local", "state", "ai.tavlin.vault", "tavlin-vault.log")
        with open(path) as f:
            return [line.rstrip("\n").split(" ", 1)[1] for line in f]

    # ---- the tests ----

    def test_install_then_remove_through_sudo(self):
        self.assertEqual(self.certificate_login(), "")
        self.app.send({"window": "close"})
        self.app.sync()

        installed = self.trust("install")
        self.assertEqual(installed, {
            "server": "web-01", "action": "install", "outcome": "installed",
            "note": "web-01 now trusts Zuzid SSH certificates. Everyone with access can ssh to it from their own "
                    "terminal.",
            "recorded": True})
        # The window came forward for the tap, and the notice was cleared at the end.
        shown = [l["window"] for l in self.app.lines if "window" in l]
        self.assertTrue(shown and shown[-1]["visible"], shown)
        self.assertEqual(self.app.events("person-tap"), [TAP, None])

        reads = self.sshd_reads()
        self.assertIn("trustedusercakeys /etc/ssh/tavlin/trusted_user_ca_keys", reads)
        self.assertIn("authorizedprincipalsfile /etc/ssh/tavlin/principals/%u", reads)
        self.assertEqual(self.certificate_login(), SUDO_USER)
        claims = control("/host-trust")["claims"]
        self.assertEqual([(c["action"], c["outcome"], c["reason"]) for c in claims], [("install", "installed", None)])
        self.assertEqual(control("/host-trust")["servers"], [{"item_id": "web-01", "trusted": "sshd"}])

        removed = self.trust("remove")
        self.assertEqual((removed["outcome"], removed["recorded"]), ("removed", True))
        for path in TRUST_FILES:
            self.assertFalse(os.path.exists(path), path)
        self.assertEqual(self.certificate_login(), "")
        self.assertEqual(control("/host-trust")["servers"], [{"item_id": "web-01", "trusted": None}])

        self.app.sync()
        lines = self.diag_lines()
        self.assertIn("ssh trust install sshd item web-01 installed", lines)
        self.assertIn("ssh trust remove sshd item web-01 removed", lines)

    def test_a_server_that_shows_another_host_key_is_not_signed_in_to(self):
        wrong = "SHA256:" + "A" * 43
        self.register({"username": SUDO_USER, "password": SUDO_PASSWORD}, wrong)
        failed = self.trust("install")
        self.assertEqual((failed["outcome"], failed["reason"], failed["recorded"]), ("failed", "host_key_mismatch", True))
        # tvz-client's known_hosts holds the server's real key, which the pin contradicts.
        self.assertEqual(failed["note"], (
            f"Your known_hosts holds another host key for web-01 than the one your vault pins ({wrong}), so nothing "
            f"was sent. Check on the server itself which is its key: fix its Host fingerprint on its page in Zuzid, "
            f"or remove the old line (ssh-keygen -R [127.0.0.1]:{PORT}), then press again."))
        claims = control("/host-trust")["claims"]
        self.assertEqual([(c["outcome"], c["reason"]) for c in claims], [("failed", "host_key_mismatch")])
        self.assertNotIn(f"Accepted password for {SUDO_USER}", self.sshd_log())
        for path in TRUST_FILES:
            self.assertFalse(os.path.exists(path), path)

    def test_a_key_login_whose_password_sudo_refuses_changes_nothing(self):
        with open(os.path.join(need_env("TAVLIN_SSH_KEYS"), "login-ed25519")) as f:
            key = f.read()
        self.register({"username": SUDO_USER, "password": "not-" + SUDO_PASSWORD, "key": {"key_material": key},
                       "methods": ["key"]})
        failed = self.trust("install")
        self.assertEqual((failed["outcome"], failed["reason"], failed["recorded"]), ("failed", "sudo_refused", True))
        self.assertEqual([(c["outcome"], c["reason"]) for c in control("/host-trust")["claims"]],
                         [("failed", "sudo_refused")])
        self.assertIn(f"Accepted publickey for {SUDO_USER}", self.sshd_log())
        for path in TRUST_FILES:
            self.assertFalse(os.path.exists(path), path)
        self.assertEqual(self.certificate_login(), "")

    def test_user_mode_trusts_for_the_login_only(self):
        user = need_env("TAVLIN_SSH_DEPLOY_USER")
        self.register({"username": user, "password": need_env("TAVLIN_SSH_DEPLOY_PASSWORD")})
        first = self.trust("install", mode="user")
        ca = control("/host-trust")["ca_public_key"]
        self.assertEqual((first["outcome"], first["mode"], first["recorded"]), ("installed", "user", True))
        self.assertEqual(first["user_line"], f'cert-authority,principals="{self.principal}" {ca}')
        self.assertNotIn("already", first)
        self.assertEqual(self.certificate_login(user), user)
        self.assertEqual(self.certificate_login(), "")
        again = self.trust("install", mode="user")
        self.assertEqual((again["outcome"], again.get("already")), ("installed", True))
        removed = self.trust("remove", mode="user")
        self.assertEqual(removed["outcome"], "removed")
        self.assertEqual(self.certificate_login(user), "")
        self.assertEqual(control("/host-trust")["servers"], [{"item_id": "web-01", "trusted": None}])

    def test_a_cancel_once_the_change_began_is_too_late(self):
        ca_file = TRUST_FILES[1]
        self.assertFalse(os.path.exists(ca_file))
        ident = self.start_trust("install")
        control(f"/approvals/{self.tapped()}/approve", {})
        # The file appears only after the script was handed "GO", so the change is committed.
        deadline = time.monotonic() + LIMIT
        while not os.path.exists(ca_file) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.app.call("ssh_host_trust_cancel")["value"], {"cancelled": False, "too_late": True})
        answer = self.answer_of(ident)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["outcome"], "installed")
        self.assertEqual(self.certificate_login(), SUDO_USER)
        self.assertEqual(control("/host-trust")["withdrawals"], [])
        self.assertEqual(self.trust("remove")["outcome"], "removed")

    def test_a_cancel_while_the_phone_waits_withdraws_the_ask(self):
        ident = self.start_trust("install")
        approval = self.tapped()
        cancelled = self.app.call("ssh_host_trust_cancel")
        self.assertEqual(cancelled["value"], {"cancelled": True})
        answer = self.answer_of(ident)
        self.assertEqual(answer, {"id": ident, "ok": False, "error": CANCELLED})
        self.assertEqual([(w["approval_id"], w["reason"]) for w in control("/host-trust")["withdrawals"]],
                         [(approval, "cancelled")])
        states = {a["approval_id"]: a["state"] for a in control("/approvals")["approvals"]}
        self.assertEqual(states[approval], "withdrawn")
        self.assertEqual(control("/host-trust")["claims"], [])
        self.assertEqual(self.app.events("person-tap"), [TAP, None])
        self.assertEqual(self.certificate_login(), "")

    def test_a_declined_tap_changes_nothing(self):
        ident = self.start_trust("install")
        control(f"/approvals/{self.tapped()}/decline", {})
        answer = self.answer_of(ident)
        self.assertEqual(answer, {"id": ident, "ok": False, "error": "approval_declined: the person declined this request"})
        self.assertEqual(control("/host-trust")["claims"], [])
        for path in TRUST_FILES:
            self.assertFalse(os.path.exists(path), path)
        self.assertEqual(self.certificate_login(), "")
        self.app.sync()
        self.assertIn("ssh trust install sshd item web-01 refused approval_declined", self.diag_lines())


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main(verbosity=2)
