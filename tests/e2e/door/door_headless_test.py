"""The door socket of the running application, seen by a program that is not one of its bridges.

Usage: door_headless_test.py <path of tavlin-headless> [unittest arguments]
"""

import os
import socket
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import headless_harness as harness  # noqa: E402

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
            s.sendall(send)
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


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main()
