"""The files of tavlin-headless against another user of the computer, and its door on a home too
deep for a socket.

- Folders: on a home others may enter, a process of another uid (setpriv to nobody) lists nothing
  of the data and logs folders, also where an older version left the data folder 0755.
- Door: with HOME so deep that the door's path would not fit a Unix socket address, the
  application's own bridge still reaches the door (in the runtime folder); where no private
  runtime folder exists both sides say why instead of acting as if the application were not
  running.

Usage: files_folders_door_test.py <path of tavlin-headless> <api host> [unittest arguments]
"""

import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

sys.path.insert(0, os.path.join(HERE, ".."))
import headless_harness as harness  # noqa: E402

API_HOST = None
NOBODY = ["--reuid=65534", "--regid=65534", "--clear-groups"]
LIST = "import os, sys\ntry:\n    print(len(os.listdir(sys.argv[1])))\nexcept PermissionError:\n    print('refused')\n"
DATA = os.path.join(".local", "share", "ai.tavlin.vault")
LOGS = os.path.join(".local", "state", "ai.tavlin.vault")
SOCKET_LIMIT = 107


def listed_by_nobody(path):
    done = subprocess.run(["setpriv", *NOBODY, "--", sys.executable, "-c", LIST, path], capture_output=True,
                          text=True, timeout=60, env={"PATH": "/usr/bin:/bin"}, cwd="/")
    if done.returncode != 0:
        raise AssertionError(f"setpriv failed: {done.stderr}")
    return done.stdout.strip()


def wait_until(check, what, timeout=20.0):
    give_up = time.monotonic() + timeout
    while time.monotonic() < give_up:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError(f"no {what}")


def write_paired_state(data_dir):
    os.makedirs(data_dir, exist_ok=True)
    device = {"tier": "personal", "api_origin": f"https://{API_HOST}", "device_id": "dev-1",
              "name": "Ana's laptop", "key_storage": "secret_service"}
    with open(os.path.join(data_dir, "state.json"), "w") as f:
        json.dump({"device": device, "agent_tools": True,
                   "agent_tools_mark": {"id": "0123456789abcdef0123456789abcdef", "first": False}}, f)


def agent_status(home, env=None):
    """The application's own executable as a bridge: it reports the keyring held by the
    application only when the door answered it."""
    run_env = {k: v for k, v in os.environ.items() if not k.startswith("TAVLIN_")}
    run_env.update(HOME=home, TAVLIN_KEY_STORE="memory")
    run_env.update(env or {})
    return subprocess.run([harness.BINARY, "agent-status"], capture_output=True, env=run_env, timeout=60)


class FoldersOfTheUser(unittest.TestCase):
    def test_another_user_lists_nothing_of_the_applications_folders(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.fail("the other user needs root and setpriv")

        def older_version(app):
            os.chmod(app.home, 0o755)
            os.makedirs(app.data_dir(), mode=0o755)
            for folder in (os.path.join(app.home, ".local"), os.path.join(app.home, ".local", "share"),
                           app.data_dir()):
                os.chmod(folder, 0o755)
            with open(os.path.join(app.data_dir(), "left-by-an-older-version"), "w"):
                pass

        app = harness.Headless(prepare=older_version)
        self.addCleanup(app.close)
        app.started()
        # The agent channel writes its address file there once the folder is made.
        wait_until(lambda: os.path.exists(os.path.join(app.data_dir(), "agent-channel.json")), "address file")
        self.assertNotEqual(listed_by_nobody(app.home), "refused", "the fixture shows no fault")
        for relative in (DATA, LOGS):
            folder = os.path.join(app.home, relative)
            if not os.path.exists(folder):
                continue
            with self.subTest(relative):
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
                self.assertEqual(listed_by_nobody(folder), "refused")


class DoorOfADeepHome(unittest.TestCase):
    def deep_home(self):
        base = run_guard.temp_dir("tavlin-deep-")
        self.addCleanup(run_guard.remove_tree, base)
        home = os.path.join(base, "h" * max(1, SOCKET_LIMIT - len(base) - len(DATA) - 10))
        os.makedirs(home)
        data = os.path.join(home, DATA)
        self.assertGreater(len(os.path.join(data, "agent-bridge.sock")), SOCKET_LIMIT)
        write_paired_state(data)
        return home, data

    def start(self, home, env=None):
        app = harness.Headless(home=home, env=env)
        self.addCleanup(app.close)
        app.started()
        return app

    def test_bridges_still_reach_the_door(self):
        runtime = os.environ["XDG_RUNTIME_DIR"]
        self.assertEqual(stat.S_IMODE(os.stat(runtime).st_mode), 0o700)
        home, data = self.deep_home()
        self.start(home)
        digest = hashlib.sha256(os.path.normpath(data).encode()).hexdigest()[:16]
        door = os.path.join(runtime, f"ai.tavlin.vault-{digest}-agent-bridge.sock")
        wait_until(lambda: os.path.exists(door) and stat.S_ISSOCK(os.stat(door).st_mode), f"door at {door}")
        self.assertEqual(stat.S_IMODE(os.stat(door).st_mode), 0o600)
        own = agent_status(home)
        self.assertEqual(own.returncode, 0, own.stderr)
        self.assertIn(b"kept in: keyring (held by Tavlin Zuzid)\n", own.stdout)

    def test_without_a_private_runtime_folder_both_sides_say_why(self):
        home, _ = self.deep_home()
        shared = run_guard.temp_dir("tavlin-shared-rt-")
        self.addCleanup(run_guard.remove_tree, shared)
        os.chmod(shared, 0o755)
        app = self.start(home, env={"XDG_RUNTIME_DIR": shared})
        said = "longer than a Unix socket allows"
        wait_until(lambda: any(said in line.decode(errors="replace") for line in app._stderr),
                   "note on the application's standard error")
        note = next(line.decode() for line in app._stderr if said in line.decode(errors="replace"))
        self.assertTrue(note.startswith("tavlin: the agent bridge door did not start (the socket "), note)
        self.assertIn(shared, note)
        bridge = agent_status(home, env={"XDG_RUNTIME_DIR": shared})
        self.assertIn(b"tavlin: the socket ", bridge.stderr)
        self.assertIn(said.encode(), bridge.stderr)


if __name__ == "__main__":
    harness.take_binary("usage: files_folders_door_test.py <path of tavlin-headless> <api host> [unittest arguments]")
    API_HOST = sys.argv.pop(1)
    unittest.main(verbosity=2)
