"""The application's sign-in listener through tavlin-headless, with curl as the person's browser.

Usage: loopback_headless_test.py <path of tavlin-headless> [unittest arguments]
"""

import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness

CONNECTED = "https://vault.tavlin.ai/connected"
FAILED = "https://vault.tavlin.ai/failed"
STATE = "the-state"
OUT_OF_DATE_LENGTH = 232


def curl(port, target, *extra):
    """The browser's request: the status line, the headers and the body curl got."""
    done = subprocess.run(["curl", "-sS", "-i", "--noproxy", "*", "--max-time", "20", *extra,
                           f"http://127.0.0.1:{port}{target}"], capture_output=True, timeout=30)
    return done.stdout.decode("utf-8", "replace")


class LoopbackThroughTheApp(unittest.TestCase):
    def setUp(self):
        self.app = harness.Headless()
        self.addCleanup(self.app.close)
        self.app.started()

    def listen(self):
        answer = self.app.call("loopback_listen")
        self.assertTrue(answer["ok"], answer)
        return json.loads(answer["value"])["port"] if isinstance(answer["value"], str) else answer["value"]["port"]

    def start_wait(self):
        """Sends loopback_wait without waiting for its answer; answers its id."""
        self.app._calls += 1
        ident = self.app._calls
        self.app.send({"id": ident, "invoke": "loopback_wait",
                       "args": {"connected": CONNECTED, "connectFailed": FAILED, "expected": STATE}})
        return ident

    def answer_of(self, ident):
        return self.app.seen_or_wait_for(lambda l: l.get("id") == ident, "the wait's answer")

    def callback_then_finish(self, query, ok):
        port = self.listen()
        ident = self.start_wait()
        result = {}
        browser = __import__("threading").Thread(
            target=lambda: result.setdefault("page", curl(port, "/callback?" + query)))
        browser.start()
        waited = self.answer_of(ident)
        self.assertTrue(waited["ok"], waited)
        self.assertEqual(waited["value"], f"http://127.0.0.1:{port}/callback?{query}")
        self.assertTrue(self.app.call("loopback_finish", {"ok": ok})["ok"])
        browser.join(30)
        return result["page"]

    def test_a_finished_sign_in_sends_the_browser_to_the_connected_page(self):
        page = self.callback_then_finish(f"state={STATE}&code=c", True)
        self.assertTrue(page.startswith("HTTP/1.1 302 Found\r\n"), page)
        self.assertIn(f"Location: {CONNECTED}\r\n", page)
        self.assertIn("Referrer-Policy: no-referrer\r\n", page)

    def test_an_error_callback_ends_on_the_failed_page(self):
        page = self.callback_then_finish(f"state={STATE}&error=access_denied", True)
        self.assertIn(f"Location: {FAILED}\r\n", page)

    def test_what_is_no_callback_is_out_of_date_and_the_wait_goes_on(self):
        port = self.listen()
        ident = self.start_wait()
        for target, extra in (("/favicon.ico", ()),
                              (f"/callback?state=wrong&code=c", ()),
                              (f"/callback?state={STATE}&code=c", ("-H", "Host: 127.0.0.1")),
                              (f"/callback?state={STATE}&code=c", ("-X", "POST"))):
            page = curl(port, target, *extra)
            self.assertTrue(page.startswith("HTTP/1.1 400 Bad Request\r\n"), page)
            self.assertIn(f"Content-Length: {OUT_OF_DATE_LENGTH}\r\n", page)
            self.assertEqual(len(page.split("\r\n\r\n", 1)[1].encode()), OUT_OF_DATE_LENGTH)
        self.assertFalse([l for l in self.app.lines if l.get("id") == ident], "the wait goes on")

        # A connection that sends nothing is closed after 2 seconds, unanswered.
        silent = socket.create_connection(("127.0.0.1", port))
        silent.settimeout(10)
        started = time.monotonic()
        self.assertEqual(silent.recv(100), b"")
        took = time.monotonic() - started
        silent.close()
        self.assertGreater(took, 1.5)
        self.assertLess(took, 5)

        # A second wait meanwhile is refused at once; the first ends when the sign-in is given up.
        second = self.app.call("loopback_wait", {"connected": CONNECTED, "connectFailed": FAILED, "expected": STATE})
        self.assertFalse(second["ok"])
        self.assertEqual(second["error"], "not listening")
        self.assertTrue(self.app.call("loopback_finish", {"ok": False})["ok"])
        first = self.answer_of(ident)
        self.assertEqual(first.get("error"), "sign-in cancelled", first)


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main(verbosity=2)
