"""The application's own files as something else finds them: a named pipe or a link in a file's
place, and the temporary files a writer killed half-way leaves. Driven through tavlin-headless.

Usage: own_files_headless_test.py <path of tavlin-headless> [unittest arguments]
"""

import os
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness

LEFTOVER = "device-only.vault.0123456789abcdef.tmp"
DEVICE_FILE_LEFTOVER = "0123456789abcdef0123456789abcdef.fedcba9876543210.tmp"
# Names of ours that are no writer's temporary file, and must stay.
NOT_LEFTOVERS = ["notes.tmp", "device-only.vault.0123456789ABCDEF.tmp", "device-only.tmp"]

# What write_file_atomic does up to the moment it is killed: the folder held (shared), the
# temporary file created and half written. Prints "ready" and waits for its end.
HALF_A_WRITE = r"""
import fcntl, os, sys, time
folder, name = sys.argv[1], sys.argv[2]
held = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(held, fcntl.LOCK_SH)
fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.write(fd, b"half a store")
print("ready", flush=True)
time.sleep(600)
"""


def mkfifo_in(folder, name):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    os.mkfifo(path, 0o600)
    return path


def write(path, content="x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content)


class OwnFilesTest(unittest.TestCase):
    def start(self, prepare=None, home=None):
        # A file read that waits for a pipe's writer never ends: the start-up's own wait catches it.
        app = harness.Headless(prepare=prepare, home=home)
        self.addCleanup(app.close)
        app.started()
        target = app.call("platform_target")
        self.assertTrue(target["ok"], target)
        self.assertEqual(target["value"]["target"], "linux-x86_64-deb")
        return app

    def ok(self, app, command, args=None):
        answer = app.call(command, args)
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def refused(self, app, command, args=None):
        answer = app.call(command, args)
        self.assertFalse(answer["ok"], answer)
        return answer["error"]

    # -- a named pipe in a file's place --------------------------------------------------------

    def test_a_pipe_as_state_json_is_read_as_a_damaged_file(self):
        # A damaged file first, to see what the settings answer for one.
        damaged = self.start(prepare=lambda h: write(os.path.join(h.data_dir(), "state.json"), '{"device": '))
        damaged_state = self.ok(damaged, "state_get")
        with open(os.path.join(damaged.data_dir(), "state.json")) as f:
            self.assertEqual(f.read(), '{"device": ', "a damaged file is left as it is")
        self.assertEqual(damaged.quit(), 0)

        app = self.start(prepare=lambda h: mkfifo_in(h.data_dir(), "state.json"))
        self.assertEqual(self.ok(app, "state_get"), damaged_state)
        self.assertIsNone(damaged_state)
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(app.data_dir(), "state.json")).st_mode),
                        "left as a damaged file is left")
        self.assertEqual(app.quit(), 0)

    def test_a_pipe_as_agent_channel_json_does_not_hold_the_exit_up(self):
        app = self.start()
        # The channel's listener writes its address file at start; a pipe then takes its place.
        pipe = os.path.join(app.data_dir(), "agent-channel.json")
        deadline = time.monotonic() + 10
        while not os.path.isfile(pipe) and time.monotonic() < deadline:
            time.sleep(0.02)
        os.unlink(pipe)
        mkfifo_in(app.data_dir(), "agent-channel.json")
        # Another program holding the pipe open for writing, our process id in it: still no file.
        writer = os.open(pipe, os.O_RDWR)
        self.addCleanup(os.close, writer)
        os.write(writer, b'{"pid": %d}' % app.proc.pid)
        self.assertEqual(app.quit(), 0)
        self.assertIn("exit:drain_session_work", app.steps())
        self.assertTrue(stat.S_ISFIFO(os.lstat(pipe).st_mode))

    # -- a link in a sealed file's place -------------------------------------------------------

    def test_a_link_as_a_sealed_store_answers_a_sentence(self):
        app = self.start()
        self.ok(app, "local_item_save", {"item": {"item_type": "secure_note", "title": "Kept"}})
        store = os.path.join(app.data_dir(), "device-only.vault")
        moved = os.path.join(app.home, "device-only.vault")
        os.rename(store, moved)
        os.symlink(moved, store)
        self.assertEqual(self.refused(app, "local_items_list"),
                         f"device-only.vault in {app.data_dir()} is a symbolic link, not a regular file, "
                         "so it was not opened")
        with open(moved, "rb") as f:
            sealed = f.read()
        self.assertEqual(self.refused(app, "local_item_save", {"item": {"item_type": "secure_note", "title": "New"}}),
                         f"device-only.vault in {app.data_dir()} is a symbolic link, not a regular file, "
                         "so it was not opened")
        with open(moved, "rb") as f:
            self.assertEqual(f.read(), sealed, "nothing is written through the link")
        self.assertTrue(os.path.islink(store))

        history = os.path.join(app.data_dir(), "share-history.vault")
        os.mkfifo(history, 0o600)
        self.assertEqual(self.refused(app, "share_history_list", {"ownerUserId": "u1", "query": {}}),
                         f"share-history.vault in {app.data_dir()} is a named pipe, not a regular file, "
                         "so it was not opened")
        self.assertEqual(app.quit(), 0)

    # -- leftovers of a killed writer ----------------------------------------------------------

    def test_leftovers_of_a_killed_writer_go_at_the_next_start(self):
        first = self.start()
        home = first.keep_home()
        self.addCleanup(run_guard.remove_tree, home)
        data = first.data_dir()
        device_files = os.path.join(data, "device-only-files")
        self.assertEqual(first.quit(), 0)

        write(os.path.join(data, LEFTOVER), "sealed")
        write(os.path.join(device_files, DEVICE_FILE_LEFTOVER), "sealed")
        for name in NOT_LEFTOVERS:
            write(os.path.join(data, name))
            write(os.path.join(device_files, name))
        # A writer of another process at work in the data folder, then killed.
        writer_temp = "state.json.00000000deadbeef.tmp"
        writer = subprocess.Popen(["/usr/bin/python3", "-c", HALF_A_WRITE, data, writer_temp], stdout=subprocess.PIPE)
        self.addCleanup(writer.stdout.close)
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        self.assertEqual(writer.stdout.readline(), b"ready\n")

        second = self.start(home=home)
        self.assertEqual(second.quit(), 0)
        self.assertFalse(os.path.exists(os.path.join(device_files, DEVICE_FILE_LEFTOVER)))
        for name in NOT_LEFTOVERS:
            self.assertTrue(os.path.exists(os.path.join(data, name)), name)
            self.assertTrue(os.path.exists(os.path.join(device_files, name)), name)
        # While the writer held the data folder, nothing there was taken for a leftover.
        self.assertTrue(os.path.exists(os.path.join(data, writer_temp)))
        self.assertTrue(os.path.exists(os.path.join(data, LEFTOVER)))

        writer.kill()
        writer.wait()
        second.keep_home()
        third = self.start(home=home)
        self.assertFalse(os.path.exists(os.path.join(data, writer_temp)))
        self.assertFalse(os.path.exists(os.path.join(data, LEFTOVER)))
        for name in NOT_LEFTOVERS:
            self.assertTrue(os.path.exists(os.path.join(data, name)), name)
        self.assertEqual(third.quit(), 0)


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main(verbosity=2)
