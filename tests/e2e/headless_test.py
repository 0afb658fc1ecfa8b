"""The desktop face as a whole, driven through tavlin-headless's JSON lines.

Usage: headless_test.py <path of tavlin-headless> [unittest arguments]
"""

import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness

SETUP_STEPS = [
    "plugin:single_instance",
    "plugin:notifications",
    "plugin:updater",
    "plugin:process",
    "plugin:clipboard",
    "plugin:opener",
    "state:Loopback",
    "state:Channel",
    "state:Lent",
    "state:Unfinished",
    "state:OwnBrowser",
    "state:Pending",
    "state:Terminal",
    "state:TerminalHost",
    "state:Picked",
    "configuration",
    "setup:tray",
    "setup:settings_upgrade",
    "setup:agent_tools_check",
    "setup:screen_lock_watcher",
    "setup:forget_own_browser_record",
    "setup:listener:own_browser_on_lock",
    "setup:task:watch_channel_for_own_browser",
    "setup:listener:open_files_on_lock",
    "setup:clear_open_files",
    "setup:clear_stale_device_files",
    "setup:listener:clear_channel_unlock",
    "setup:task:serve_agent_channel",
    "setup:task:serve_door",
    "setup:remembered_servers",
    "setup:terminal_host",
    "setup:relay_host",
    "setup:listener:count_terminal_lock",
    "setup:thread:report_terminal_locked",
    "setup:task:follow_channel_lock_for_relay",
    "setup:task:serve_terminal_relay",
    "setup:listener:terminals_on_lock",
    "setup:task:watch_channel_for_terminals",
    "setup:thread:run_terminal_clock",
    "setup:show_main_window",
]

EXIT_STEPS = [
    "exit:end_own_browser",
    "exit:agent_channel_file",
    "exit:end_all_terminals",
    "exit:clear_open_files",
    "exit:drain_session_work",
]


def write(path, content=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content)


class StartUpCleaningTest(unittest.TestCase):
    def test_what_an_earlier_run_left_is_cleaned_up_and_settings_are_written(self):
        blob = "0123456789abcdef0123456789abcdef"

        def earlier_run(h):
            write(os.path.join(h.open_files_dir(), "copy.pdf"), "decrypted")
            write(os.path.join(h.data_dir(), "agent-browser-own.vault"), "{}")
            # Without a data key there is no store to judge device files by: they stay.
            write(os.path.join(h.data_dir(), "device-only-files", blob), "sealed")

        app = harness.Headless(prepare=earlier_run)
        self.addCleanup(app.close)
        app.started()
        self.assertFalse(os.path.exists(os.path.join(app.open_files_dir(), "copy.pdf")))
        self.assertFalse(os.path.exists(os.path.join(app.data_dir(), "agent-browser-own.vault")))
        self.assertTrue(os.path.exists(os.path.join(app.data_dir(), "device-only-files", blob)))
        # A first start writes the settings file with the agent-tools mark and the allowed origins
        # listed as left on; the start-up check then settles them, since nothing is kept in a
        # fresh home, and takes them off both lists.
        deadline = time.monotonic() + harness.TIMEOUT
        while True:
            with open(os.path.join(app.data_dir(), "state.json")) as f:
                stored = json.load(f)
            if "agent_tools_left" not in stored or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        self.assertFalse(stored.get("agent_tools", False))
        self.assertEqual(len(stored["agent_tools_mark"]["id"]), 32)
        self.assertNotIn("agent_tools_left", stored)
        self.assertNotIn("agent_tools_ending", stored)


class HeadlessTest(unittest.TestCase):
    def setUp(self):
        self.app = harness.Headless()
        self.addCleanup(self.app.close)

    def test_start_up_runs_every_step_in_order_and_brings_the_window_forward(self):
        self.app.started()
        self.assertEqual(self.app.steps(), SETUP_STEPS)
        windows = [l["window"] for l in self.app.lines if "window" in l]
        self.assertEqual(windows[-1], {"label": "main", "visible": True, "focused": True})

    def test_tray_lock_raises_vault_lock_with_manual_each_time(self):
        self.app.started()
        self.app.send({"tray_menu": "lock"})
        self.app.send({"tray_menu": "lock"})
        self.app.sync()
        self.assertEqual(self.app.events("vault-lock"), ["manual", "manual"])
        self.assertIsNone(self.app.proc.poll(), "locking must not end the application")

    def test_tray_quit_locks_then_runs_the_exit_sequence_and_exits_0(self):
        self.app.started()
        os.makedirs(self.app.data_dir(), exist_ok=True)
        ours = os.path.join(self.app.data_dir(), "agent-channel.json")
        with open(ours, "w") as f:
            json.dump({"pid": self.app.proc.pid, "port": 1}, f)
        self.app.send({"tray_menu": "quit"})
        self.assertEqual(self.app.finish(), 0)

        self.assertEqual(self.app.events("vault-lock"), ["quit"])
        lock_at = self.app.lines.index({"event": "vault-lock", "payload": "quit"})
        first_exit_step = self.app.lines.index({"step": EXIT_STEPS[0]})
        self.assertLess(lock_at, first_exit_step)
        self.assertEqual(self.app.steps()[len(SETUP_STEPS):], EXIT_STEPS)
        self.assertEqual(self.app.lines[-1], {"exit": 0})
        self.assertFalse(os.path.exists(ours))

    def test_end_of_input_acts_as_quit(self):
        self.app.started()
        self.app.proc.stdin.close()
        self.assertEqual(self.app.finish(), 0)
        self.assertEqual(self.app.steps()[len(SETUP_STEPS):], EXIT_STEPS)
        self.assertEqual(self.app.lines[-1], {"exit": 0})

    def test_lines_not_understood_are_reported_and_skipped(self):
        self.app.started()
        bad = [
            "not json",
            "[1, 2]",
            '{"a": 1} {"b": 2}',
            '{"id": 1, "invoke": "state_get", "id": 2}',
            '{"invoke": "state_get"}',
            '{"id": -1, "invoke": "state_get"}',
            '{"invoke": "state_get", "args": [' * 200 + ']' * 200 + '}',
            '{"tray_menu": 3}',
            '{"tray_icon": "sideways"}',
            '{"window": "maximise"}',
            '{"drop": "/tmp/a"}',
            '{"second_instance": [1]}',
            '{"reopen": "yes"}',
            '{"quit": false}',
            '{"paste": "x"}',
        ]
        for line in bad:
            self.app.send(line)
        answer = self.app.sync()
        errors = [l for l in self.app.lines if "error" in l and "id" not in l]
        self.assertEqual(len(errors), len(bad), errors)
        for e in errors:
            self.assertIsInstance(e["error"], str)
            self.assertTrue(e["error"])
        # The application went on: the line after them was answered, by name.
        self.assertEqual(answer["ok"], False)
        self.assertIn("sync_marker", answer["error"])
        self.assertEqual(self.app.quit(), 0)

    def test_calls_it_cannot_read_are_answered_by_their_id(self):
        """A call the shell cannot read is answered with why, as the window answers its page, so
        that nothing waits for ever: one longer than a page message may be (whose id is read from
        the line's start alone), one nested too deep, one with a lone surrogate, one whose
        arguments are not an object, one whose command is not a name. None reaches the
        application; the next call is answered as ever."""
        self.app.started()
        limit = 72 << 20
        cases = [
            (71, '{"id": 71, "invoke": "local_open_bytes", "args": {"name": "a", "content": "'
             + "A" * (limit + 1) + '"}}',
             "command local_open_bytes not read: it is longer than 75497472 bytes"),
            (72, '{"id": 72, "invoke": "diag_log", "args": {"line": ' + "[" * 200 + "]" * 200 + "}}",
             "command diag_log not read: invalid_json: nesting deeper than 128 levels"),
            (73, '{"id": 73, "invoke": "diag_log", "args": {"line": "a\\ud800"}}',
             "command diag_log not read: invalid_json: "),
            (74, '{"id": 74, "invoke": "state_get", "args": [1]}',
             "command state_get not read: its arguments are an array, not an object"),
            (75, '{"id": 75, "invoke": "diag_log", "args": "line"}',
             "command diag_log not read: its arguments are a string, not an object"),
            (76, '{"id": 76, "invoke": 7}', "a page call not read: invalid_value: `invoke`: expected a string"),
        ]
        for ident, line, _ in cases:
            sender = threading.Thread(target=self.app.send, args=(line,))
            sender.start()
            answer = self.app.wait_for(lambda l, i=ident: l.get("id") == i, f"the answer of call {ident}")
            sender.join()
            self.assertEqual(answer["ok"], False, answer)
            self.assertTrue(answer["error"].startswith(next(c[2] for c in cases if c[0] == ident)), answer)
        self.assertIn("surrogate", next(l for l in self.app.lines if l.get("id") == 73)["error"])
        # Where no id can be read, the line is only said to be skipped, and why.
        self.app.send('{"invoke": "diag_log", "args": ' + "[" * 200 + "]" * 200 + "}")
        self.app.send("[" * (limit + 1))
        target = self.app.call("platform_target")
        self.assertEqual((target["ok"], target["value"]["target"]), (True, "linux-x86_64-deb"))
        errors = [l["error"] for l in self.app.lines if "error" in l and "id" not in l]
        self.assertEqual(errors, ["invalid_json: nesting deeper than 128 levels",
                                  "it is longer than 75497472 bytes"])
        self.assertEqual(self.app.quit(), 0)

    def test_hostile_input_is_answered_and_the_next_call_too(self):
        """A download address whose host would cost its decoder the square of its length is
        refused unread, at half a megabyte and at one, and the window's next call is answered as
        ever; a line of 64 MiB is searched for its end once, as it comes in, not after each read."""
        self.app.started()
        for n in (1 << 18, 1 << 19):
            url = "https://xn--" + "b" * n + "-" + "a" * n + "/x.deb"
            refused = self.app.call("open_download", {"url": url})
            self.assertEqual((refused["ok"], refused["error"]), (False, "not a URL"))
            target = self.app.call("platform_target")
            self.assertEqual((target["ok"], target["value"]["target"]), (True, "linux-x86_64-deb"))
        # 64 MiB of blanks, a line skipped as empty, then a call; sent from a thread, so the usual
        # wait for the answer covers the reading of the long line too.
        lines = " " * (64 << 20) + "\n" + json.dumps({"id": 64, "invoke": "platform_target", "args": {}})
        sender = threading.Thread(target=self.app.send, args=(lines,))
        sender.start()
        target = self.app.wait_for(lambda l: l.get("id") == 64, "the answer after a line of 64 MiB")
        sender.join()
        self.assertEqual((target["ok"], target["value"]["target"]), (True, "linux-x86_64-deb"))
        self.assertEqual([l for l in self.app.lines if "open" in l], [])
        self.assertEqual(self.app.quit(), 0)

    def test_dropped_files_reach_the_page(self):
        self.app.started()
        dropped = os.path.join(self.app.home, "notes.txt")
        with open(dropped, "w") as f:
            f.write("hello")
        self.app.send({"drop": [dropped]})
        self.app.sync()
        files = self.app.events("local-files-dropped")
        self.assertEqual(len(files), 1, self.app.lines)
        self.assertNotIn(dropped, json.dumps(files), "the page never learns a path")

    def test_a_second_loopback_listener_replaces_the_first(self):
        self.app.started()
        for ident in (1, 2):
            self.app.send({"id": ident, "invoke": "loopback_listen"})
        first = self.app.wait_for(lambda l: l.get("id") == 1, "the first port")
        second = self.app.wait_for(lambda l: l.get("id") == 2, "the second port")
        self.assertTrue(first["ok"] and second["ok"], (first, second))
        self.assertEqual(list(first["value"]), ["port"])
        self.assertNotEqual(first["value"]["port"], second["value"]["port"])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", first["value"]["port"]), timeout=harness.TIMEOUT).close()
        socket.create_connection(("127.0.0.1", second["value"]["port"]), timeout=harness.TIMEOUT).close()

    def test_window_follows_tray_clicks_close_reopen_and_second_launch(self):
        self.app.started()
        shown = {"label": "main", "visible": True, "focused": True}
        hidden = {"label": "main", "visible": False, "focused": False}

        def window_after(*inputs):
            before = len(self.app.lines)
            for i in inputs:
                self.app.send(i)
            self.app.sync()
            new = self.app.lines[before:]
            return ([l["window"] for l in new if "window" in l],
                    [l["payload"] for l in new if l.get("event") == "window-visibility"])

        # A left click toggles the window while it is in front.
        self.assertEqual(window_after({"tray_icon": "left_up"}), ([hidden], [False]))
        self.assertEqual(window_after({"tray_icon": "left_up"}),
                         ([{"label": "main", "visible": True, "focused": False}, shown], [True]))
        # Other tray events do nothing.
        self.assertEqual(window_after({"tray_icon": "right_up"}, {"tray_icon": "double_click"}), ([], []))
        # Closing hides; the application stays.
        self.assertEqual(window_after({"window": "close"}), ([hidden], [False]))
        # The launcher's reopen shows it again only when nothing is visible.
        self.assertEqual(window_after({"reopen": False})[1], [True])
        self.assertEqual(window_after({"window": "blur"}),
                         ([{"label": "main", "visible": True, "focused": False}], []))
        self.assertEqual(window_after({"reopen": True}), ([], []))
        # While behind another application a click brings it forward instead of hiding it.
        self.assertEqual(window_after({"tray_icon": "left_up"}), ([shown], [True]))
        # A second launch brings it forward too.
        window_after({"window": "close"})
        self.assertEqual(window_after({"second_instance": ["tavlin-vault", "x"]})[1], [True])
        self.assertIsNone(self.app.proc.poll())


class TrayAndClipboardLinesTest(unittest.TestCase):
    """The tray's state and the clipboard's changes come as lines of their own."""

    def setUp(self):
        self.app = harness.Headless()
        self.addCleanup(self.app.close)
        self.app.started()

    def trays(self):
        return [l["tray"] for l in self.app.lines if "tray" in l]

    def test_the_tray_line_shows_the_whole_state_when_made_and_after_each_change(self):
        menu = [{"id": "open", "label": "Open Tavlin Zuzid", "enabled": True},
                {"id": "lock", "label": "Lock now", "enabled": True},
                {"id": "quit", "label": "Quit", "enabled": True}]
        plain = {"id": "tavlin", "tooltip": "Tavlin Zuzid", "title": None, "menu": menu}
        waiting = {"id": "tavlin", "tooltip": "Tavlin Zuzid \u2014 something is waiting for you",
                   "title": "\u2022", "menu": menu}
        self.assertEqual(self.trays(), [plain], "made at start-up")

        # A request for the person's attention gives the tray its waiting look (the tooltip
        # changes first, then the title)...
        self.assertEqual(self.app.call("window_show", {"key": "approval"})["ok"], True)
        self.app.seen_or_wait_for(lambda l: l.get("tray") == waiting, "the waiting look")
        # ...until the person comes to the window.
        self.app.send({"window": "blur"})
        self.app.send({"window": "focus"})
        self.app.wait_for(lambda l: l.get("tray") == plain, "the plain look")
        # What does not change the tray shows no line: the menu was the same throughout, and a
        # second request under the same key within its quiet period changes nothing.
        count = len(self.trays())
        self.app.call("window_show", {"key": "approval"})
        self.app.sync()
        self.assertEqual(len(self.trays()), count, self.trays())
        self.assertEqual(self.trays(), [plain, dict(waiting, title=None), waiting, dict(plain, title="\u2022"),
                                        plain])

    def test_a_copied_secret_shows_its_kind_and_length_and_its_clearing_never_its_text(self):
        secret = "correct horse battery"
        answer = self.app.call("clipboard_copy_secret", {"value": secret, "clearAfterSeconds": 5})
        self.assertEqual(answer["ok"], True, answer)
        copied = {"clipboard": {"concealed": True, "bytes": len(secret)}}
        self.assertLess(self.app.lines.index(copied), self.app.lines.index(answer))
        # The clearing comes on the real clock, after the shortest delay there is.
        self.app.wait_for(lambda l: l == {"clipboard": None}, "the clipboard's clearing")
        self.assertNotIn(secret, json.dumps(self.app.lines))
        self.assertEqual(self.app.quit(), 0)


class HeldServer:
    """A TCP listener on 127.0.0.1 that takes connections and says nothing until released, so a
    call that goes to it keeps running for as long as the test wants."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(harness.TIMEOUT)
        self.port = self.listener.getsockname()[1]
        self.held = []

    def wait_for_caller(self):
        connection, _ = self.listener.accept()
        self.held.append(connection)

    def release(self):
        for connection in self.held:
            connection.close()
        self.held.clear()

    def close(self):
        self.release()
        self.listener.close()


class CallsStillRunningTest(unittest.TestCase):
    """Every call has its answer line before the exit line."""

    def setUp(self):
        self.server = HeldServer()
        self.addCleanup(self.server.close)
        host = os.environ.get("TAVLIN_DOWNLOAD_HOST", "download.tavlin.ai")
        self.app = harness.Headless(env={"TAVLIN_TEST_HOST_MAP": f"{host}=127.0.0.1:{self.server.port}"})
        self.addCleanup(self.app.close)
        self.app.started()
        # An update check that waits on the held server: running until the server is released.
        self.app.send({"id": 1, "invoke": "update_check", "args": {}})
        self.server.wait_for_caller()

    def answer(self):
        return [l for l in self.app.lines if l.get("id") == 1]

    def test_the_end_of_input_waits_for_them_then_quits(self):
        self.app.proc.stdin.close()
        # Nothing ends while the call runs.
        self.app.timeout = 0.5
        with self.assertRaises(AssertionError):
            self.app.wait_for(lambda l: "exit" in l or l.get("step", "").startswith("exit:"), "an exit")
        self.assertIsNone(self.app.proc.poll(), self.app.lines)
        self.assertEqual(self.answer(), [])

        self.app.timeout = harness.TIMEOUT
        self.server.release()
        self.assertEqual(self.app.finish(), 0)
        [answer] = self.answer()
        self.assertEqual(answer["ok"], False)
        self.assertNotIn("ended without an answer", answer["error"], "the call's own answer")
        self.assertLess(self.app.lines.index(answer), self.app.lines.index({"step": EXIT_STEPS[0]}))
        self.assertEqual(self.app.steps()[len(SETUP_STEPS):], EXIT_STEPS)

    def test_a_quit_answers_them_as_ended_before_the_exit_line(self):
        self.app.send({"quit": True})
        self.assertEqual(self.app.finish(), 0)
        self.assertEqual(self.answer(),
                         [{"id": 1, "ok": False, "error": "command update_check ended without an answer"}])
        self.assertEqual(self.app.lines[-1], {"exit": 0})


class PersonsLocaleTest(unittest.TestCase):
    def test_sizes_keep_their_decimal_point_in_a_german_locale(self):
        app = harness.Headless(env={"LC_ALL": "de_DE.UTF-8"})
        self.addCleanup(app.close)
        app.started()
        big = os.path.join(app.home, "big.bin")
        with open(big, "wb") as f:
            f.truncate(11_000_000)
        app.send({"pick": big})
        picked = app.call("local_file_pick")
        self.assertTrue(picked["ok"], picked)
        refused = app.call("local_file_take", {"token": picked["value"]["token"], "maxBytes": 10_000_000})
        self.assertEqual(refused["error"], "A file is at most 9.5 MB.")
        self.assertEqual(app.quit(), 0)


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main(verbosity=2)
