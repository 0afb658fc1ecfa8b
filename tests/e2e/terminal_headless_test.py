"""Terminals of the window through tavlin-headless, paired with the Corvane stand-in: local shells
(their size, environment and descriptors, the limit, a quit), the terminal status with its
fallback for older servers.

Usage (under tests/corvane/fixture.py, as its CTest entry runs it):
    terminal_headless_test.py <path of tavlin-headless> [unittest arguments]
"""

import base64
import json
import os
import pwd
import queue
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402,F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness  # noqa: E402

DEVICE_ID = "device-1"
SESSION = "access-7f3a9c"
LIMIT = 30
ALLOWED = {"HOME", "USER", "LOGNAME", "PATH", "LANG", "LANGUAGE", "TMPDIR", "TZ", "DISPLAY", "WAYLAND_DISPLAY",
           "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
           "DBUS_SESSION_BUS_ADDRESS"}
# What a login shell exports of its own.
SHELL_OWN = {"PWD", "OLDPWD", "SHLVL", "_"}


# The shell the application starts for these tests: dash, whose login profile runs the least of
# the account's own start-up files (the shell's home is the account's, as the user database has it).
SHELL = "/bin/sh"


def login_shell_names():
    """The names the login shell exports of its own (its profile's), found by starting it with
    nearly nothing in its environment. Interactive, as in a terminal: a non-interactive shell ends
    at the first profile line that fails (a missing file sourced) and would print nothing."""
    home = pwd.getpwuid(os.getuid()).pw_dir
    done = subprocess.run(["env", "-i", "HOME=" + home, "PATH=/usr/bin:/bin", "TERM=dumb",
                           SHELL, "-l", "-i", "-c", "env"],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=30, cwd=home)
    return {line.split("=", 1)[0] for line in done.stdout.splitlines() if "=" in line} - {"HOME", "PATH", "TERM"}


def need_env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} is not set: run this under tests/corvane/fixture.py")
    return value


CONTROL = need_env("TAVLIN_TEST_CORVANE_CONTROL")
with open(need_env("TAVLIN_TEST_CORVANE_STATE")) as f:
    API_ORIGIN = "https://" + json.load(f)["hosts"]["api"]


def control(path, body=None):
    return harness.corvane_control(CONTROL, path, body)


class TerminalHeadless(unittest.TestCase):
    def setUp(self):
        control("/reset", {})

    def start(self, env=None, unlock=True):
        run_env = {"TAVLIN_TEST_CA_FILE": need_env("TAVLIN_TEST_CA_FILE"),
                   "TAVLIN_TEST_HOST_MAP": need_env("TAVLIN_TEST_HOST_MAP"), "SHELL": SHELL}
        run_env.update(env or {})
        app = harness.Headless(env=run_env, timeout=LIMIT)
        self.addCleanup(app.close)
        app.started()
        harness.pair(app, control, API_ORIGIN, DEVICE_ID)
        if unlock:
            self.assertTrue(app.call("ssh_terminal_session", {"session": SESSION, "seconds": 600})["ok"])
        return app

    def allow_local(self, app):
        status = app.call("terminal_status")
        self.assertEqual(status.get("value"), {"enabled": True, "local_shell": True, "palavine_local": False}, status)

    def open_local(self, app, channel, cols=80, rows=24):
        answer = app.call("terminal_open_local", {"session": SESSION, "cols": cols, "rows": rows, "onEvent": channel})
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def run_in_shell(self, app, channel, command):
        """Types the command and a line feed; answers what the shell printed and the end message."""
        sid = self.open_local(app, channel)
        self.assertTrue(app.call("terminal_write", {"sessionId": sid, "data": command + "\n"})["ok"])
        ended = app.wait_for(lambda l: l.get("channel") == channel and l["message"].get("t") == "ended", "the end")
        out = b"".join(base64.b64decode(l["message"]["data"]) for l in app.lines
                       if l.get("channel") == channel and l["message"].get("t") == "out")
        return out.decode(errors="replace"), ended["message"]

    def test_the_assistant_window_is_the_tabs_text_masked(self):
        app = self.start()
        self.allow_local(app)
        sid = self.open_local(app, 5)
        self.assertTrue(app.call("terminal_write", {"sessionId": sid, "data": "echo 'Password: hunter22'\n"})["ok"])
        deadline = time.monotonic() + LIMIT
        while True:
            window = app.call("terminal_assist_window", {"sessionId": sid})
            self.assertTrue(window["ok"], window)
            # The printed line (after the prompt, which may come after the typed echo), not the typed one.
            printed = [l for l in window["value"]["text"].split("\n")
                       if l.endswith("Password: \u2039hidden:typed_secret\u203a") and "echo" not in l]
            if printed or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        value = window["value"]
        self.assertEqual(list(value), ["seq", "text", "hidden"])
        self.assertTrue(printed, value)
        self.assertIn("echo 'Password: \u2039hidden:typed_secret\u203a", value["text"], "the echoed line too")
        self.assertNotIn("hunter22", value["text"])
        self.assertEqual(value["hidden"], ["typed_secret"])
        self.assertGreaterEqual(value["seq"], 1)
        gone = app.call("terminal_assist_window", {"sessionId": "local-000000000000000000000000"})
        self.assertEqual(gone.get("error"), "not_found: That terminal session has ended.")

    def test_a_local_shell_gets_its_size_its_environment_and_no_descriptor(self):
        app = self.start()
        self.allow_local(app)
        sid = self.open_local(app, 7, cols=5, rows=0)
        self.assertRegex(sid, r"^local-[0-9a-f]{24}$")
        command = ("stty size; echo $TERM $COLORTERM; env | cut -d= -f1 | sort | tr '\\n' ' '; "
                   "ls /proc/self/fd; exit")
        self.assertTrue(app.call("terminal_write", {"sessionId": sid, "data": command + "\n"})["ok"])
        ended = app.wait_for(lambda l: l.get("channel") == 7 and l["message"].get("t") == "ended", "the end")
        self.assertEqual(ended["message"], {"t": "ended", "reason": "exit"})
        outs = [l["message"] for l in app.lines if l.get("channel") == 7 and l["message"].get("t") == "out"]
        self.assertEqual([m["seq"] for m in outs], list(range(1, len(outs) + 1)))
        text = b"".join(base64.b64decode(m["data"]) for m in outs).decode(errors="replace")
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
        self.assertIn("2 10\r\n", text)
        self.assertIn("xterm-256color truecolor\r\n", text)
        rest = text.split("xterm-256color truecolor\r\n", 1)[1]
        tokens = rest.split()
        names = [t for t in tokens if re.fullmatch(r"[A-Z_][A-Z0-9_]*", t)]
        self.assertEqual(names.count("HOME"), 1)
        app_env = {k for k in os.environ if not k.startswith("TAVLIN_")} | {"HOME"}
        expected = {n for n in app_env if n in ALLOWED or (n.startswith("LC_") and len(n) >= 3)}
        expected |= {"SHELL", "TERM", "COLORTERM", "PATH"}
        if "SSH_AUTH_SOCK" in os.environ:
            expected |= {"SSH_AUTH_SOCK", "SSH_AGENT_PID"} & set(os.environ)
        self.assertEqual(set(names) - SHELL_OWN - (login_shell_names() - expected), expected)
        self.assertEqual([t for t in tokens if t.isdigit()], ["0", "1", "2", "3"])
        seen = control("/terminal")
        self.assertEqual((seen["opens"], seen["heartbeats"], seen["ends"]), ([], [], []),
                         "a window local shell is never reported")

    def test_only_the_persons_own_agent_reaches_the_shell(self):
        tavlin_sock = os.path.join(os.environ["HOME"], ".tavlin", "ssh", "agent.sock")
        rows = [({"SSH_AUTH_SOCK": tavlin_sock, "SSH_AGENT_PID": "123"}, []),
                ({"SSH_AUTH_SOCK": os.path.join(os.environ.get("TMPDIR", "/tmp"), "tavlin-x", "s"),
                  "SSH_AGENT_PID": "1"}, []),
                ({"ssh_auth_sock": "/run/user/0/agent", "SSH_AGENT_PID": "12a"}, ["SSH_AUTH_SOCK"])]
        for env, wanted in rows:
            with self.subTest(env=env):
                clean = {k: v for k, v in os.environ.items() if k.upper() not in ("SSH_AUTH_SOCK", "SSH_AGENT_PID")}
                clean.update(env)
                saved = dict(os.environ)
                os.environ.clear()
                os.environ.update(clean)
                try:
                    app = self.start()
                finally:
                    os.environ.clear()
                    os.environ.update(saved)
                self.allow_local(app)
                out, ended = self.run_in_shell(app, 3, "env | cut -d= -f1 | grep '^SSH_A' | tr '\\n' ' '; echo; exit")
                self.assertEqual(ended["reason"], "exit")
                self.assertEqual(sorted(re.findall(r"\bSSH_A[A-Z_]+", out)), wanted, out)
                app.close()

    def test_the_ninth_shell_is_refused_and_quit_ends_them_all(self):
        app = self.start()
        self.allow_local(app)
        for channel in range(1, 9):
            self.open_local(app, channel)
        ninth = app.call("terminal_open_local", {"session": SESSION, "cols": 80, "rows": 24, "onEvent": 9})
        self.assertEqual(ninth.get("error"), "too_many: At most 8 terminals on this computer can be open at once. "
                                             "Close one, then open another.")
        listed = app.call("terminal_list")["value"]
        self.assertEqual(len(listed), 8)
        self.assertEqual([e["session_id"] for e in listed], sorted(e["session_id"] for e in listed))
        self.assertTrue(all(e["local"] and e["attached"] and e["item_id"] == "" for e in listed))
        self.assertEqual(app.quit(), 0)
        ends = [l["message"] for l in app.lines if l.get("channel") in range(1, 9) and l["message"].get("t") == "ended"]
        self.assertEqual(ends, [{"t": "ended", "reason": "quit"}] * 8)

    def outputs(self, app, channel):
        return b"".join(base64.b64decode(l["message"]["data"]) for l in app.lines
                        if l.get("channel") == channel and l["message"].get("t") == "out")

    def ended_on(self, app, channels):
        return [l["message"] for l in app.lines if l.get("channel") in channels and l["message"].get("t") == "ended"]

    def wait_for_ends(self, app, channels):
        for channel in channels:
            app.seen_or_wait_for(lambda l, c=channel: l.get("channel") == c and l["message"].get("t") == "ended",
                                 f"the end of shell {channel}")
        return self.ended_on(app, channels)

    @staticmethod
    def drain(app):
        """Takes every line printed so far, without waiting for more."""
        while True:
            try:
                raw = app._incoming.get_nowait()
            except queue.Empty:
                return
            if raw is None:
                app._incoming.put(None)  # the end stays for finish()
                return
            app.lines.append(json.loads(raw))

    def wait_until(self, what, check):
        deadline = time.monotonic() + LIMIT
        while not check():
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}")
            time.sleep(0.05)

    def stubborn_shells(self, app, channels, marks):
        """Opens a shell on each channel that notes its hang-up in `marks` and then keeps running,
        TERM and INT ignored, until `marks`/release exists."""
        os.makedirs(marks)
        for channel in channels:
            sid = self.open_local(app, channel)
            script = (f"trap 'touch {marks}/hup-{channel}' HUP; trap '' TERM INT; echo RE''ADY-{channel}; "
                      f"until [ -e {marks}/release ]; do sleep 0.1; done; exit 0\n")
            self.assertTrue(app.call("terminal_write", {"sessionId": sid, "data": script})["ok"])
        for channel in channels:
            app.seen_or_wait_for(lambda l, c=channel: l.get("channel") == c and
                                 f"READY-{c}".encode() in self.outputs(app, c), f"shell {channel} ready")

    def hung_up_before_any_wait(self, channels, marks):
        """Every shell gets its hang-up while none has ended (they run until released): none was
        waited for alone."""
        self.wait_until("every hang-up", lambda: all(os.path.exists(f"{marks}/hup-{c}") for c in channels))

    def test_lock_and_quit_hang_up_every_shell_before_waiting_and_hold_up_no_command(self):
        # The grace is longer than any test: these shells end when the test lets them, so that what
        # came before the waits can be seen.
        app = self.start(env={"TAVLIN_TEST_HANG_UP_GRACE_MS": "600000"})
        self.allow_local(app)
        locked = [1, 2, 3, 4]
        marks = os.path.join(app.home, "lock-marks")
        self.stubborn_shells(app, locked, marks)
        app.send({"tray_menu": "lock"})
        # The lock left the event loop at once: the next command is answered, and finds no session.
        self.assertEqual(app.call("terminal_list").get("value"), [])
        self.hung_up_before_any_wait(locked, marks)
        app.sync()
        self.assertEqual(self.ended_on(app, locked), [], "their ends wait for the programs")
        open(f"{marks}/release", "w").close()
        self.assertEqual(self.wait_for_ends(app, locked), [{"t": "ended", "reason": "lock"}] * len(locked))

        self.assertTrue(app.call("ssh_terminal_session", {"session": SESSION, "seconds": 600})["ok"])
        self.allow_local(app)
        quitting = [5, 6, 7, 8]
        marks = os.path.join(app.home, "quit-marks")
        self.stubborn_shells(app, quitting, marks)
        app.send({"tray_menu": "quit"})
        self.hung_up_before_any_wait(quitting, marks)
        self.drain(app)
        self.assertFalse(any("exit" in l for l in app.lines), "the exit waits for the shells")
        open(f"{marks}/release", "w").close()
        self.assertEqual(app.finish(), 0)
        self.assertEqual(self.ended_on(app, quitting), [{"t": "ended", "reason": "quit"}] * len(quitting))

    def test_local_shells_wait_for_the_status_and_the_access(self):
        app = self.start(unlock=False)
        status = app.call("terminal_status")
        self.assertEqual(status.get("value"), {"enabled": False, "ssh": True})
        self.assertEqual(control("/terminal")["statuses"], [], "nothing is asked without an access session")
        no_access = app.call("terminal_open_local", {"session": SESSION, "cols": 80, "rows": 24, "onEvent": 1})
        self.assertEqual(no_access.get("error"), "vault_locked: Unlock your vault to use the terminal.")
        self.assertTrue(app.call("ssh_terminal_session", {"session": SESSION, "seconds": 600})["ok"])
        not_yet = app.call("terminal_open_local", {"session": SESSION, "cols": 80, "rows": 24, "onEvent": 1})
        self.assertEqual(not_yet.get("error"),
                         "not_enabled: Opening a terminal on this computer is not turned on for you.")
        self.assertEqual(app.call("terminal_list").get("value"), [])

    def test_an_older_server_is_asked_without_the_palavine_member(self):
        app = self.start()
        control("/terminal", {"older": True})
        self.allow_local(app)
        self.allow_local(app)
        control("/terminal", {"older": False, "palavine": {"opted_in": False}})
        app.call("terminal_status")
        later = app.call("terminal_status")
        self.assertEqual(later.get("value"), {"enabled": True, "local_shell": True, "palavine_local": True})
        statuses = control("/terminal")["statuses"]
        self.assertEqual(statuses, [{"palavine_local": False, "window": True}, {"window": True}, {"window": True},
                                    {"window": True}, {"palavine_local": False, "window": True}])
        signed = [e for e in control("/log")["entries"] if e["target"] == "/vault/desktop/terminal/status"]
        self.assertTrue(all(e["signature"] == "ok" for e in signed), [e["signature"] for e in signed])

    def locked_reports(self, count):
        deadline = time.monotonic() + LIMIT
        while True:
            entries = [e for e in control("/log")["entries"] if e["target"] == "/vault/desktop/terminal/locked"]
            if len(entries) >= count or time.monotonic() > deadline:
                return entries
            time.sleep(0.05)

    def test_each_lock_is_reported(self):
        app = self.start()
        app.send({"tray_menu": "lock"})
        first = self.locked_reports(1)
        self.assertEqual(len(first), 1)
        self.assertEqual(json.loads(first[0]["body"]), {"session": SESSION})
        self.assertTrue(app.call("ssh_terminal_session", {"session": None, "seconds": 0})["ok"])
        app.send({"tray_menu": "lock"})
        second = self.locked_reports(2)
        self.assertEqual(len(second), 2)
        self.assertEqual(json.loads(second[1]["body"]), {"session": ""})
        self.assertTrue(all(e["signature"] == "ok" for e in second))
        self.assertEqual([e["status"] for e in second], [200, 200])
        self.assertEqual(app.quit(), 0)
        stderr = b"".join(app._stderr).decode(errors="replace")
        self.assertNotIn(SESSION, stderr, "the access session is in no stderr line")
        log_dir = os.path.join(app.home, ".local", "state", "ai.tavlin.vault")
        for name in os.listdir(log_dir) if os.path.isdir(log_dir) else []:
            with open(os.path.join(log_dir, name), errors="replace") as f:
                self.assertNotIn(SESSION, f.read(), f"the access session is in no diagnostic line ({name})")

    def test_the_ai_runs_tap_is_sent_signed_and_checked(self):
        app = self.start()
        answer = app.call("terminal_ai_runs_tap", {"session": SESSION, "tap": "every_time"})
        self.assertEqual(answer.get("value"), {"tap": "every_time"}, answer)
        sent = [e for e in control("/log")["entries"] if e["target"] == "/vault/desktop/terminal/ai-runs"]
        self.assertEqual([json.loads(e["body"]) for e in sent], [{"session": SESSION, "tap": "every_time"}])
        self.assertEqual(sent[0]["signature"], "ok")
        wrong = app.call("terminal_ai_runs_tap", {"session": SESSION, "tap": "Every_time"})
        self.assertEqual(wrong.get("error"), "body_invalid: tap is every_time or off.")
        locked = app.call("terminal_ai_runs_tap", {"session": "other", "tap": "off"})
        self.assertEqual(locked.get("error"), "vault_locked: Unlock your vault to use the terminal.")
        self.assertEqual(len(control("/terminal")["ai_runs"]), 1, "no request for a refused tap")

    def call_soon(self, app, command, args=None, within=10):
        """A command's answer, which must come well within `within` seconds (a held-up application
        gives none at all)."""
        ident = app.begin(command, args)
        return harness.read_json_until(app._incoming, within, lambda l: l.get("id") == ident,
                                       f"the answer of {command}", lambda: f"stderr {app._stderr}", app.lines.append)

    def test_a_program_that_reads_nothing_holds_up_no_command(self):
        app = self.start()
        self.allow_local(app)
        sid = self.open_local(app, 9)
        # Raw mode, as every ssh tab and full-screen program uses, then a program that never reads.
        self.assertTrue(app.call("terminal_write", {"sessionId": sid,
                                                    "data": "stty raw -echo; echo RE\"\"ADY; exec sleep 1000\n"})["ok"])
        app.wait_for(lambda l: l.get("channel") == 9 and b"READY" in base64.b64decode(l["message"].get("data", "")),
                     "the shell in raw mode")
        for _ in range(3):
            answer = self.call_soon(app, "terminal_write", {"sessionId": sid, "data": "x" * 20_000})
            self.assertTrue(answer["ok"], answer)
        too_much = self.call_soon(app, "terminal_write", {"sessionId": sid, "data": "y" * (1 << 20)})
        self.assertEqual(too_much.get("error"), "write_failed: the terminal did not take it "
                                                "(the program in it is not reading what was sent before)")
        self.assertTrue(self.call_soon(app, "terminal_resize", {"sessionId": sid, "cols": 100, "rows": 30})["ok"])
        listed = self.call_soon(app, "terminal_list")
        self.assertEqual([e["session_id"] for e in listed["value"]], [sid])
        self.assertTrue(self.call_soon(app, "terminal_status")["ok"])
        end = self.call_soon(app, "terminal_end", {"sessionId": sid})
        self.assertTrue(end["ok"] and end.get("value") is None, end)
        ended = app.seen_or_wait_for(lambda l: l.get("channel") == 9 and l["message"].get("t") == "ended", "the end")
        self.assertEqual(ended["message"], {"t": "ended", "reason": "closed"})
        gone = self.call_soon(app, "terminal_write", {"sessionId": sid, "data": "z"})
        self.assertEqual(gone.get("error"), "not_found: That terminal session has ended.")
        self.assertEqual(app.quit(), 0)

    def test_a_command_that_throws_answers_and_the_next_one_is_served(self):
        internal = "internal: Tavlin Zuzid could not finish that. Try again."
        cases = [
            ("terminal_open", "ssh_failed: The terminal could not be opened. Try again."),
            ("terminal_end", "end_failed: The session could not be ended. Try again."),
            ("terminal_status", "not_enabled: The terminal could not be asked."),
            ("terminal_open_local", "shell_failed: Your shell could not be started. Try again."),
            ("terminal_ai_run", "run_failed: The command could not be run. Try again."),
            ("terminal_ai_runs_tap", "not_saved: The setting could not be saved. Try again."),
            ("terminal_suggestion_run", "write_failed: The suggestion could not be run. Try again."),
            ("terminal_write", internal),  # sync, and its description names no text of its own
            ("local_items_list", internal),
            ("agent_cleanup", "Tavlin Zuzid could not finish. Try again."),
        ]
        app = self.start(env={"TAVLIN_TEST_THROW_IN": ",".join(name for name, _ in cases)})
        for name, text in cases:
            with self.subTest(command=name):
                self.assertEqual(self.call_soon(app, name, {}).get("error"), text)
                self.assertEqual(self.call_soon(app, "terminal_list").get("value"), [])
        log_dir = os.path.join(app.home, ".local", "state", "ai.tavlin.vault")
        self.assertEqual(app.quit(), 0)
        logged = "".join(open(os.path.join(log_dir, n), errors="replace").read() for n in os.listdir(log_dir))
        self.assertIn("command local_items_list ended unexpectedly", logged)


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main()
