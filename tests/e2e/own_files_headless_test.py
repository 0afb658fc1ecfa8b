"""The application's own files as something else finds them: a named pipe or a link in a file's
place. Driven through tavlin-headless.

Usage: own_files_headless_test.py <path of tavlin-headless> [unittest arguments]
"""

import os
import stat
import time
import unittest

import headless_harness as harness

START_WITHIN = 2.0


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
        app = harness.Headless(prepare=prepare, home=home, timeout=START_WITHIN)
        self.addCleanup(app.close)
        began = time.monotonic()
        app.started()
        target = app.call("platform_target")
        self.assertLess(time.monotonic() - began, START_WITHIN)
        self.assertTrue(target["ok"], target)
        self.assertEqual(target["value"]["target"], "linux-x86_64-deb")
        app.timeout = harness.TIMEOUT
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
        app = self.start(prepare=lambda h: mkfifo_in(h.data_dir(), "agent-channel.json"))
        # Another program holding the pipe open for writing, our process id in it: still no file.
        pipe = os.path.join(app.data_dir(), "agent-channel.json")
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


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main(verbosity=2)
