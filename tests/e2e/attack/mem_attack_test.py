"""A process of the person's own user (and one of another user) reads the memory of this program's
processes from the moment each starts, and finds none of the secrets they hold: a bridge's answers
from the application's door, the password an askpass exchange hands to ssh, a line the
application read. The application's door still takes the bridge of the same executable, which
it can no longer look into, for its own.

Everything runs as an unprivileged user (uid 65534 through setpriv, no capabilities): root reads
any memory whatever the program does.

Usage: mem_attack_test.py <path of tavlin-headless> <path of tavlin-vault> <api host> [unittest arguments]
"""

import json
import os
import secrets
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "door"))
import door_headless_test as door  # noqa: E402
import headless_harness as harness  # noqa: E402

VAULT = None
PERSON = 65534
OTHER = 65533
ATTACKER = os.path.join(HERE, "mem_attacker.py")
LIMIT = 60


def as_user(uid, command):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] + command


def person_home(case):
    """A home of the person's (uid 65534) in /tmp, which that user can reach."""
    home = tempfile.mkdtemp(prefix="tavlin-mem-", dir="/tmp")
    case.addCleanup(run_guard.remove_tree, home)
    os.chmod(home, 0o755)
    for sub in ("tmp", ".config", ".cache", ".local/share", ".local/state"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    for root, dirs, files in os.walk(home):
        for name in dirs + files:
            os.chown(os.path.join(root, name), PERSON, PERSON)
    os.chown(home, PERSON, PERSON)
    return home


def person_env(home, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVLIN_") and not k.startswith("XDG_")}
    env.update(HOME=home, TMPDIR=os.path.join(home, "tmp"), TAVLIN_KEY_STORE="memory",
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_STATE_HOME=os.path.join(home, ".local/state"))
    env.update(extra)
    return env


def write_paired_state(data):
    """A computer paired with agent tools on (as the door's own tests pair it), as the person's
    own files."""
    door.write_paired_state(types.SimpleNamespace(data_dir=lambda: data))
    for folder in (data, os.path.dirname(data)):
        for root, dirs, files in os.walk(folder):
            for name in dirs + files:
                os.chown(os.path.join(root, name), PERSON, PERSON)
        os.chown(folder, PERSON, PERSON)


class Attacker:
    """mem_attacker.py as `uid`, watching before anything of ours starts."""

    def __init__(self, case, uid, canaries):
        self.proc = subprocess.Popen(as_user(uid, ["/usr/bin/python3", ATTACKER] + canaries), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/")
        case.addCleanup(harness.end_process, self.proc)
        ready = self.proc.stdout.readline()
        if ready != b"ready\n":
            raise AssertionError(f"the attacker did not start: {ready!r} {self.proc.stderr.read()!r}")

    def result(self):
        out, err = self.proc.communicate(b"", timeout=300)
        lines = out.strip().splitlines()
        if not lines:
            raise AssertionError(f"the attacker said nothing: {err!r}")
        return json.loads(lines[-1])


class Listener:
    """A Unix socket served on a thread: `answer(lines read so far)` gives the bytes to send once a
    line has come, then the connection is held `hold` seconds before it is closed."""

    def __init__(self, case, path, answer, hold=0.0):
        self.asks = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.sock.listen(16)
        case.addCleanup(self.sock.close)
        self.answer, self.hold = answer, hold
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with conn:
            got = b""
            conn.settimeout(20)
            try:
                while b"\n" not in got:
                    piece = conn.recv(4096)
                    if not piece:
                        break
                    got += piece
                self.asks.append(got)
                conn.sendall(self.answer(got))
                time.sleep(self.hold)
            except OSError:
                pass

    def wait_for_asks(self, count):
        give_up = time.monotonic() + LIMIT
        while len(self.asks) < count and time.monotonic() < give_up:
            time.sleep(0.05)
        return len(self.asks) >= count


class NoThiefReadsASecret(unittest.TestCase):
    def assert_nothing_found(self, seen, opened_some):
        self.assertEqual(seen["found"], {}, f"read from memory: {seen}")
        if opened_some:
            # The thief did reach the processes that hold nothing (the keepers).
            self.assertTrue(seen["opened"], seen)

    def test_a_bridge_keeps_the_doors_answers_from_every_reader(self):
        token = "tvzcanary" + secrets.token_hex(16)
        for uid, same in ((PERSON, True), (OTHER, False)):
            with self.subTest("same user" if same else "another user"):
                home = person_home(self)
                data = os.path.join(home, ".local/share", "ai.tavlin.vault")
                os.makedirs(data)
                write_paired_state(data)
                answer = json.dumps({"ok": True, "access_token": token, "confirms": False}).encode() + b"\n"
                door = Listener(self, os.path.join(data, "agent-bridge.sock"), lambda _: answer)
                thief = Attacker(self, uid, [token])
                bridge = subprocess.Popen(as_user(PERSON, [VAULT, "mcp"]), stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=person_env(home), cwd="/")
                self.addCleanup(harness.end_process, bridge)
                hello = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "thief-test", "version": "1"}}}
                bridge.stdin.write((json.dumps(hello) + "\n").encode())
                bridge.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
                bridge.stdin.write(b'{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n')
                bridge.stdin.flush()
                self.assertTrue(door.wait_for_asks(1), "the bridge never asked the door")
                # The answers sit in the bridge while the thief reads on.
                time.sleep(3)
                bridge.stdin.close()
                bridge.wait(timeout=LIMIT)
                self.assert_nothing_found(thief.result(), same)

    def test_the_askpass_program_keeps_the_password_it_hands_to_ssh(self):
        password = "tvzpassword" + secrets.token_hex(16)
        for uid, same in ((PERSON, True), (OTHER, False)):
            with self.subTest("same user" if same else "another user"):
                home = person_home(self)
                path = os.path.join(home, "askpass.sock")
                # The run's askpass server as far as the client sees it; it holds the connection,
                # so the password stays in the client while it waits for the end.
                Listener(self, path, lambda _: b"1" + password.encode(), hold=2.0)
                thief = Attacker(self, uid, [password])
                env = person_env(home, TAVLIN_ASKPASS_SOCKET=path, TAVLIN_ASKPASS_TOKEN=secrets.token_hex(32))
                asked = subprocess.run(as_user(PERSON, [VAULT, "tvz-deploy@127.0.0.1's password: "]),
                                       capture_output=True, env=env, timeout=LIMIT, cwd="/")
                self.assertEqual(asked.stdout, password.encode() + b"\n", asked.stderr)
                self.assert_nothing_found(thief.result(), same)

    def test_the_application_keeps_what_it_read_and_its_door_takes_its_closed_bridge(self):
        canary = "tvztyped" + secrets.token_hex(16)
        home = person_home(self)
        thief = Attacker(self, PERSON, [canary])
        wrapper = os.path.join(home, "as-person")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec setpriv --reuid={PERSON} --regid={PERSON} --clear-groups "
                    f"{harness.BINARY} \"$@\"\n")
        os.chmod(wrapper, 0o755)

        def paired(app):
            os.makedirs(app.data_dir(), exist_ok=True)
            write_paired_state(app.data_dir())

        app = harness.Headless(home=home, prepare=paired, env=person_env(home), binary=wrapper)
        self.addCleanup(app.close)
        app.started()
        # A line that carries what a person typed: the application reads it and answers.
        answered = app.call("no_such_command", {"data": canary})
        self.assertIn("ok", answered)
        # The door takes a bridge of its own executable although it cannot look into it.
        door = os.path.join(app.data_dir(), "agent-bridge.sock")
        give_up = time.monotonic() + LIMIT
        while not os.path.exists(door) and time.monotonic() < give_up:
            time.sleep(0.05)
        status = subprocess.run(as_user(PERSON, [harness.BINARY, "agent-status"]), capture_output=True,
                                env=person_env(home), timeout=LIMIT, cwd="/")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn(b"kept in: keyring (held by Tavlin Zuzid)\n", status.stdout)
        time.sleep(2)
        app.quit()
        self.assert_nothing_found(thief.result(), True)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    VAULT = os.path.abspath(sys.argv.pop(2))
    door.API_HOST = sys.argv.pop(2)
    harness.take_binary(__doc__)
    unittest.main()
