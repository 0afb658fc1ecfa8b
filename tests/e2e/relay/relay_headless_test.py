"""The terminal relay through tavlin-headless, paired with the Corvane stand-in, whose relay end and
viewers check everything a remote browser would: the device-signed upgrade, the signed hello, the
sealed frames with their counters, a local shell typed into from afar, the quiet close of a lock
and the reconnection after it, a fault that ends the connection with its reason, and a shell that
writes faster than the relay reads.

Usage (under tests/corvane/fixture.py, as its CTest entry runs it):
    relay_headless_test.py <path of tavlin-headless> [unittest arguments]
"""

import base64
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import run_guard  # noqa: E402,F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

sys.path.insert(0, os.path.join(HERE, ".."))
import headless_harness as harness  # noqa: E402

DEVICE_ID = "device-1"
SESSION = "access-relay-5d2e"
LIMIT = 40
SHELL = "/bin/sh"
LOG_PREFIX = "tavlin: the terminal relay socket ended ("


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


def wait_until(what, check, limit=LIMIT):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            if not value:
                raise AssertionError(f"timed out waiting for {what}")
            return value
        time.sleep(0.05)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RelayHeadless(unittest.TestCase):
    def setUp(self):
        control("/reset", {})
        control("/relay", {"on": True})
        control("/terminal", {"palavine": {"opted_in": False}})

    def start(self, env=None):
        run_env = {"TAVLIN_TEST_CA_FILE": need_env("TAVLIN_TEST_CA_FILE"),
                   "TAVLIN_TEST_HOST_MAP": need_env("TAVLIN_TEST_HOST_MAP"), "SHELL": SHELL}
        run_env.update(env or {})
        app = harness.Headless(env=run_env, timeout=LIMIT)
        self.addCleanup(app.close)
        app.started()
        harness.pair(app, control, API_ORIGIN, DEVICE_ID)
        self.assertTrue(app.call("ssh_terminal_session", {"session": SESSION, "seconds": 600})["ok"])
        status = app.call("terminal_status")
        self.assertEqual(status.get("value", {}).get("local_shell"), True, status)
        # A viewer's shell on this computer is a Palavine shell: the person has opted in.
        person = app.call("device_person", {"id": DEVICE_ID, "email": "person@example.test"})
        self.assertTrue(person["ok"], person)
        opted = app.call("terminal_palavine_local_set", {"session": SESSION, "on": True})
        self.assertTrue(opted["ok"], opted)
        wait_until("the relay connection", lambda: control("/relay")["hosts"] == [DEVICE_ID])
        return app

    def viewer(self, c):
        return control("/relay")["viewers"].get(c, {})

    def join(self, c, **extra):
        control("/relay/join", dict({"c": c}, **extra))
        viewer = wait_until("the hello", lambda: self.viewer(c).get("hello_ok") is not None and self.viewer(c))
        self.assertTrue(viewer["hello_ok"], viewer["hello"])
        return viewer

    def answer(self, c, kind):
        return wait_until(f"a {kind!r} message",
                          lambda: next((m for m in self.viewer(c)["messages"] if m.get("t") == kind), None))

    def send(self, c, message):
        control("/relay/send", {"c": c, "message": message})

    def open_shell(self, c):
        self.send(c, {"t": "open", "target": "local", "tab": "A", "cols": 100, "rows": 30})
        opened = self.answer(c, "opened")
        self.assertEqual(opened["tab"], "A")
        return opened["s"]

    def relay_lines(self, app):
        return [line.decode(errors="replace") for line in app._stderr
                if line.decode(errors="replace").startswith(LOG_PREFIX)]

    def test_a_viewer_types_into_a_local_shell_through_the_sealed_relay(self):
        app = self.start()
        upgrade = control("/relay")["upgrades"][-1]
        self.assertEqual(upgrade, {"device_id": DEVICE_ID, "session": SESSION, "verdict": "ok"})
        ticket = control("/relay/join", {"c": "v0"})["ticket_hash"]
        viewer = self.join("v1", pad_key=True)
        self.assertEqual(len(viewer["hello"]["host_key"]), 43)
        sid = self.open_shell("v1")
        self.send("v1", {"t": "in", "s": sid, "d": base64.b64encode(b"echo $((6*7))hi\n").decode()})
        # The echo of the typed line holds "$((6*7))hi", never "42hi"; what comes between the echo and
        # the answer (a prompt, readline's bracketed-paste switch) depends on when the shell was ready.
        wait_until("the shell's answer", lambda: "42hi" in self.viewer("v1")["output"])
        self.send("v1", {"t": "list"})
        self.assertEqual(self.answer("v1", "listed")["sessions"], [sid])
        self.send("v1", {"t": "end", "s": sid})
        self.assertEqual(self.answer("v1", "ended"), {"t": "ended", "s": sid, "reason": "closed"})
        seqs = self.viewer("v1")["seqs"]
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + len(seqs))), "no gap while the relay keeps up")
        # A second viewer of another attachment sees nothing of it.
        self.join("v2", attachment_id="attachment-2")
        self.send("v2", {"t": "in", "s": sid, "d": "aGk="})
        self.assertEqual(self.answer("v2", "error")["code"], "not_found")
        self.assertEqual(self.relay_lines(app), [])
        for line in app._stderr:
            for secret in (SESSION, ticket, viewer["hello"]["host_key"]):
                self.assertNotIn(secret.encode(), line)

    def test_the_assistant_window_goes_out_redacted_and_a_suggestion_is_pasted_without_a_return(self):
        self.start()
        self.join("v1")
        sid = self.open_shell("v1")
        key = "AKIAIOSFODNN7EXAMPLE"
        self.send("v1", {"t": "in", "s": sid, "d": base64.b64encode(f"echo key {key}; echo sh''own\n".encode()).decode()})
        wait_until("the echoed key", lambda: "\nshown" in self.viewer("v1")["output"])
        self.send("v1", {"t": "assist_window", "s": sid})
        window = self.answer("v1", "assist_window")
        self.assertEqual(window["s"], sid)
        self.assertNotIn(key, window["text"])
        self.assertIn("key \u2039hidden:secret\u203a", window["text"])
        self.assertEqual(window["hidden"], ["secret"])
        self.assertIsInstance(window["seq"], int)

        # The shell reads the next 19 bytes raw and prints them in hex: the paste, then "#".
        script = "stty raw -echo; echo re''ady; s=$(dd bs=1 count=19 2>/dev/null | od -An -tx1 | tr -d ' \\n'); echo \"[$s]\"\n"
        self.send("v1", {"t": "in", "s": sid, "d": base64.b64encode(script.encode()).decode()})
        wait_until("the raw reader", lambda: "\nready" in self.viewer("v1")["output"])
        self.send("v1", {"t": "suggestion_run", "s": sid, "command": "ls -la"})
        self.assertEqual(self.answer("v1", "suggestion_ran"), {"t": "suggestion_ran", "s": sid})
        self.send("v1", {"t": "in", "s": sid, "d": base64.b64encode(b"#").decode()})
        pasted = b"\x1b[200~ls -la\x1b[201~#".hex()
        wait_until("the pasted bytes", lambda: f"[{pasted}]" in self.viewer("v1")["output"])
        # A line typed at this computer's own prompt is not reported to Corvane.
        targets = [e["target"] for e in control("/log")["entries"]]
        self.assertNotIn("/vault/desktop/terminal/suggestion", targets)

    def test_a_lock_closes_with_1000_quietly_and_the_next_connection_comes_after_the_pause(self):
        app = self.start()
        self.join("v1")
        app.send({"tray_menu": "lock"})
        wait_until("the close frame", lambda: control("/relay")["closes"] == [1000])
        closed_at = time.monotonic()
        self.assertEqual(self.relay_lines(app), [])
        # The lock may have ended the access session: hand it over again, as the page does on unlock.
        self.assertTrue(app.call("ssh_terminal_session", {"session": SESSION, "seconds": 600})["ok"])
        wait_until("the next connection", lambda: len(control("/relay")["upgrades"]) == 2)
        self.assertGreaterEqual(time.monotonic() - closed_at, 4.5)
        # Every viewer must join again: the old one is unknown to the host now.
        self.send("v1", {"t": "list"})
        time.sleep(0.5)
        self.assertEqual(self.viewer("v1")["messages"], [])
        self.assertEqual(self.relay_lines(app), [])

    def test_faults_of_the_relay_end_the_connection_with_their_reason(self):
        app = self.start()
        rows = [("83 00", "an unknown opcode 3"), ("88 02 03 e9", "the relay closed the socket (1001)")]
        for number, (frame, reason) in enumerate(rows, 1):
            with self.subTest(reason=reason):
                # The connection this row's frame goes to: the one made since the last fault (the
                # stand-in may still list the one that fault ended).
                wait_until("a connection", lambda: (lambda r: len(r["upgrades"]) == number
                                                    and r["hosts"] == [DEVICE_ID])(control("/relay")))
                control("/relay/raw", {"hex": frame.replace(" ", "")})
                wait_until("the log line", lambda: len(self.relay_lines(app)) == number)
                self.assertEqual(self.relay_lines(app)[-1], LOG_PREFIX + reason + ")\n")

    def test_a_shell_faster_than_the_relay_keeps_memory_bounded_and_shows_the_gaps(self):
        # A sanitizer build keeps freed blocks aside for a while; without that, what the resident
        # size shows is what the program holds.
        asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
                                    "thread_local_quarantine_size_kb=0") if o)
        app = self.start({"ASAN_OPTIONS": asan})
        self.join("v1")
        sid = self.open_shell("v1")
        control("/relay", {"read_rate": 1024 * 1024})
        before = rss_kib(app.proc.pid)
        self.send("v1", {"t": "in", "s": sid, "d": base64.b64encode(b"yes\n").decode()})
        peak = before
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            peak = max(peak, rss_kib(app.proc.pid))
            time.sleep(0.1)
        self.assertLess(peak - before, 32 * 1024, f"RSS grew from {before} KiB to {peak} KiB")
        self.send("v1", {"t": "end", "s": sid})
        control("/relay", {"read_rate": None})
        self.assertEqual(self.answer("v1", "ended")["reason"], "closed")
        seqs = self.viewer("v1")["seqs"]
        self.assertTrue(any(b - a > 1 for a, b in zip(seqs, seqs[1:])), "the dropped output shows as gaps")
        self.assertEqual(seqs, sorted(seqs))


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main()
