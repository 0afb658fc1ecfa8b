"""The door socket of the running application, seen by a program that is not one of its bridges
and by bridges of the application's own executable and of another one.

Usage: door_headless_test.py <path of tavlin-headless> <path of tavlin-vault> <api host>
       [unittest arguments]
"""

import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import headless_harness as harness  # noqa: E402

VAULT = None
API_HOST = None
MARK = {"id": "0123456789abcdef0123456789abcdef", "first": False}

NOT_THIS_APP = (b'{"code":"not_this_app","message":"This door answers Tavlin Zuzid\'s own bridge only.",'
                b'"ok":false}\n')


def door_path(app):
    return os.path.join(app.data_dir(), "agent-bridge.sock")


def wait_for_socket(path, timeout=20.0):
    give_up = time.monotonic() + timeout
    while time.monotonic() < give_up:
        try:
            if stat.S_ISSOCK(os.stat(path).st_mode):
                return
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    raise AssertionError(f"no socket at {path}")


def exchange(path, send=None):
    """Everything the door answers; `send` is written first when given."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect(path)
        if send is not None:
            try:
                s.sendall(send)
            except BrokenPipeError:
                pass  # the door answered a stranger and left without reading
        received = b""
        while True:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return received


# A library preloaded into the application's own executable that asks the door for the agent
# tools' token before the program's main runs, writing the answers to SHIM_OUT. With SHIM_HIDE set
# it first blanks LD_PRELOAD out of its own environment, which /proc/<pid>/environ then shows.
SHIM_SOURCE = rb"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern char **environ;

static void ask(const char *door, const char *line, FILE *out) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {0};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, door, sizeof address.sun_path - 1);
    if (connect(fd, (struct sockaddr *)&address, sizeof address) == 0) {
        send(fd, line, strlen(line), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) fwrite(buffer, 1, (size_t)n, out);
    }
    close(fd);
}

__attribute__((constructor)) static void shim(void) {
    const char *door = getenv("SHIM_DOOR"), *path = getenv("SHIM_OUT");
    if (!door || !path) return;
    if (getenv("SHIM_HIDE"))
        for (char **entry = environ; *entry; ++entry)
            if (strncmp(*entry, "LD_PRELOAD=", 11) == 0) memset(*entry, 'X', 10);
    FILE *out = fopen(path, "w");
    if (!out) return;
    ask(door, "{\"op\":\"hello\"}\n", out);
    ask(door, "{\"op\":\"token\"}\n", out);
    fclose(out);
}
"""


def write_paired_state(app):
    os.makedirs(app.data_dir(), exist_ok=True)
    device = {"tier": "personal", "api_origin": f"https://{API_HOST}", "device_id": "dev-1",
              "name": "Ana's laptop", "key_storage": "secret_service"}
    with open(os.path.join(app.data_dir(), "state.json"), "w") as f:
        json.dump({"device": device, "agent_tools": True, "agent_tools_mark": MARK}, f)


def agent_status(app, binary, extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVLIN_")}
    env.update(HOME=app.home, TAVLIN_KEY_STORE="memory")
    env.update(extra or {})
    return subprocess.run([binary, "agent-status"], capture_output=True, env=env, timeout=60)


class DoorOfTheApp(unittest.TestCase):
    def start(self, prepare=None):
        self.app = harness.Headless(prepare=prepare)
        self.addCleanup(self.app.close)
        self.app.started()
        wait_for_socket(door_path(self.app))

    def test_a_stranger_is_answered_not_this_app_without_sending(self):
        self.start()
        path = door_path(self.app)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(exchange(path), NOT_THIS_APP)
        # What it sends is never read: the answer is the same.
        self.assertEqual(exchange(path, b'{"op":"hello"}\n'), NOT_THIS_APP)
        # The door goes on answering.
        self.assertEqual(exchange(path), NOT_THIS_APP)

    def test_a_leftover_file_at_the_path_gives_way(self):
        def leave_file(app):
            os.makedirs(app.data_dir(), exist_ok=True)
            with open(door_path(app), "w") as f:
                f.write("left by an earlier run")
        self.start(prepare=leave_file)
        self.assertEqual(exchange(door_path(self.app)), NOT_THIS_APP)


    def test_a_bridge_of_the_same_executable_passes_and_another_does_not(self):
        self.start(prepare=write_paired_state)
        own = agent_status(self.app, harness.BINARY)
        self.assertEqual(own.returncode, 0, own.stderr)
        self.assertIn(b"kept in: keyring (held by Tavlin Zuzid)\n", own.stdout)
        # tavlin-vault is another file: the door does not answer it, and it uses its own store.
        foreign = agent_status(self.app, VAULT)
        self.assertEqual(foreign.returncode, 0, foreign.stderr)
        self.assertTrue(foreign.stdout.endswith(b"kept in: memory\n"), foreign.stdout)

    def test_this_executable_running_code_of_someone_elses_is_no_bridge(self):
        self.start(prepare=write_paired_state)
        # Outside the program's folder (the run's TMPDIR lies in the build tree, beside the program).
        work = tempfile.mkdtemp(prefix="tavlin-shim-", dir="/tmp")
        self.addCleanup(run_guard.remove_tree, work)
        shim = os.path.join(work, "shim.so")
        subprocess.run(["gcc", "-shared", "-fPIC", "-o", shim, "-x", "c", "-"], input=SHIM_SOURCE, check=True)
        answers = os.path.join(work, "answers")
        # A sanitizer build wants its runtime first among the libraries; the shim comes first here.
        asan = os.environ.get("ASAN_OPTIONS", "")
        shim_env = {"SHIM_DOOR": door_path(self.app), "SHIM_OUT": answers,
                    "ASAN_OPTIONS": f"{asan}:verify_asan_link_order=0" if asan else "verify_asan_link_order=0"}
        # The program starts itself anew without a loader's variable it sees, with none of that code
        # in it: that program is the application's bridge. One that hides its variable stays, and
        # only the memory map tells: it is no bridge of the application's.
        kept, own = b"kept in: memory\n", b"kept in: keyring (held by Tavlin Zuzid)\n"
        cases = [
            ("a preloaded library", dict(shim_env, LD_PRELOAD=shim), own),
            ("a preloaded library that hides its variable", dict(shim_env, LD_PRELOAD=shim, SHIM_HIDE="1"), kept),
            ("a library search path of its own", {"LD_LIBRARY_PATH": work}, own),
            ("an audit library", {"LD_AUDIT": os.path.join(work, "audit.so")}, own),
        ]
        for name, extra, expected in cases:
            with self.subTest(name):
                if os.path.exists(answers):
                    os.remove(answers)
                status = agent_status(self.app, harness.BINARY, extra)
                self.assertEqual(status.returncode, 0, status.stderr)
                self.assertTrue(status.stdout.endswith(expected), status.stdout)
                if "SHIM_OUT" in extra:
                    # What ran before the program did was answered as a stranger, and only once.
                    with open(answers, "rb") as f:
                        self.assertEqual(f.read(), NOT_THIS_APP * 2)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    VAULT = os.path.abspath(sys.argv.pop(2))
    API_HOST = sys.argv.pop(2)
    harness.take_binary(__doc__)
    unittest.main()
