"""A keyring that never answers, or goes away while its dialog is up, through tavlin-headless: making
the device key, or reading this computer's items, fails clearly within the keyring's time limit, and
the application answers its other commands and quits meanwhile.

Usage (on a private session bus, as its CTest entry runs it):
    dbus-run-session -- keyring_stall_headless_test.py <path of tavlin-headless> [unittest arguments]
"""

import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402,F401  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness  # noqa: E402

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_secret_service.py")
# The keyring's time limit in these runs, and how long any answer here may take at most.
LIMIT_MS = 3000
CEILING = 30
NOTE = {"item_type": "secure_note", "title": "Kept"}
# What the person reads when the keyring stopped answering while the device key was made; the
# keyring's own words go to the diagnostic log.
NO_ANSWER = ("Your keyring didn’t answer in time. If it shows a window asking for its password, answer it there; "
             "otherwise start or unlock your keyring. Then press Try again.")


def bus_id():
    answer = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"],
                            capture_output=True, text=True, timeout=30, check=True)
    return answer.stdout.strip().removeprefix("('").removesuffix("',)")


class KeyringStall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise unittest.SkipTest("no session bus: run this under dbus-run-session")
        # The bus is the private one dbus-run-session made for this run: the Secret Service on it
        # is the fake, and nothing of the person's keyring is reached.
        os.environ["TAVLIN_TEST_KEYRING_BUS_ID"] = bus_id()
        os.environ.setdefault("TAVLIN_TEST_KEY_SERVICE_SUFFIX", ".test")

    def service(self, mode):
        fake = subprocess.Popen(["/usr/bin/python3", FAKE, mode], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.end_service, fake)
        self.assertEqual(fake.stdout.readline().strip(), "ready")
        return fake

    @staticmethod
    def end_service(fake):
        if fake.poll() is None:
            fake.kill()
            fake.wait()
        fake.stdout.close()

    def start(self, limit_ms=LIMIT_MS):
        app = harness.Headless(memory_keys=False, timeout=CEILING,
                               env={"TAVLIN_TEST_KEYRING_LIMIT_MS": str(limit_ms)})
        self.addCleanup(app.close)
        app.started()
        return app

    def never_answers(self, mode):
        self.service(mode)
        app = self.start()
        began = time.monotonic()
        ident = app.begin("device_key_create")
        # The window's thread is free meanwhile: a sync command answers at once.
        self.assertTrue(app.call("state_get")["ok"])
        self.assertIsNone(next((l for l in app.lines if l.get("id") == ident), None))
        answer = app.seen_or_wait_for(lambda l: l.get("id") == ident, "the key's answer")
        self.assertGreaterEqual(time.monotonic() - began, LIMIT_MS / 1000)
        self.assertFalse(answer["ok"], answer)
        self.assertEqual(answer["error"], NO_ANSWER)
        self.assertIn("device key not made: the keyring did not answer within 3 seconds", self.diag_log(app))
        self.assertEqual(app.quit(), 0)

    @staticmethod
    def diag_log(app):
        with open(os.path.join(app.home, ".local", "state", "ai.tavlin.vault", "tavlin-vault.log")) as f:
            return f.read()

    def test_a_keyring_that_never_answers_fails_within_its_limit(self):
        self.never_answers("silent")

    def test_a_keyring_dialog_nobody_answers_fails_within_the_limit(self):
        self.never_answers("prompt")

    def goes_away(self, after_start):
        self.service("leave")
        app = self.start(limit_ms=600_000)
        time.sleep(after_start)
        answer = app.call("device_key_create")
        self.assertFalse(answer["ok"], answer)
        self.assertEqual(answer["error"], NO_ANSWER)
        self.assertIn("device key not made: the keyring went away while it was being asked", self.diag_log(app))
        self.assertTrue(app.call("state_get")["ok"])
        self.assertEqual(app.quit(), 0)

    def test_a_keyring_that_goes_away_meanwhile_fails_at_once(self):
        self.goes_away(0)

    def test_a_keyring_that_goes_away_between_two_looks_fails_at_once(self):
        # Start-up's own calls to the keyring are long over, so nothing looked who owns the service
        # lately: the service answers the whole creation and goes away sooner than the watch's next
        # look, which must still see that it has gone.
        self.goes_away(1.5)

    def calls_to(self, fake):
        """The calls the fake service is asked, as it prints them, collected as they come until it
        ends; answers the list and the thread that fills it."""
        calls = []
        reader = threading.Thread(target=lambda: calls.extend(l.strip() for l in fake.stdout), daemon=True)
        reader.start()
        return calls, reader

    def test_commands_queued_behind_a_wait_that_ran_out_fail_at_once_until_the_service_changes(self):
        silent = self.service("silent")
        asked, reading = self.calls_to(silent)
        app = self.start()
        # One after the other on the keyring's queue: only the first may wait the whole limit.
        queued = [app.begin("local_items_list") for _ in range(6)]
        first = app.wait_for(lambda l: l.get("id") in queued, "the first answer")
        self.assertEqual(first["id"], queued[0])
        asked_before = list(asked)
        answers = [app.seen_or_wait_for(lambda l, i=i: l.get("id") == i, f"the answer of call {i}") for i in queued]
        sentence = "the keyring did not answer within 3 seconds"
        for answer in answers:
            self.assertFalse(answer["ok"], answer)
            self.assertIn(sentence, answer["error"])
        self.assertEqual({a["error"] for a in answers}, {first["error"]}, "the same sentence for each")
        self.assertTrue(app.call("state_get")["ok"])
        self.assertEqual(asked, asked_before, "the service that ran out is not asked again")
        self.assertTrue(asked_before, "the first command asked it")

        # Another service takes the name: it is asked afresh, and answers.
        silent.kill()
        silent.wait()
        reading.join()
        answering = self.service("prompt")
        asked_now, _ = self.calls_to(answering)
        listed = app.call("local_items_list")
        self.assertTrue(listed["ok"], listed)
        self.assertIn("call org.freedesktop.Secret.Service.SearchItems", asked_now)
        self.assertEqual(app.quit(), 0)

    def test_quit_works_while_the_keyring_dialog_waits(self):
        self.service("prompt")
        app = self.start(limit_ms=600_000)
        app.begin("device_key_create")
        self.assertTrue(app.call("state_get")["ok"])
        self.assertEqual(app.quit(), 0)

    def test_the_local_items_wait_for_a_silent_keyring_off_the_window_thread(self):
        # Start-up's sweep of stale device files and the local items' commands read the store's key
        # from the keyring; none of them may hold the window while it does not answer.
        self.service("silent")
        app = self.start(limit_ms=600_000)
        waiting = [app.begin("local_items_list"), app.begin("local_item_save", {"item": NOTE}),
                   app.begin("share_history_state"), app.begin("agent_access_list")]
        for command in ("state_get", "terminal_list"):
            began = time.monotonic()
            self.assertTrue(app.call(command)["ok"], command)
            self.assertLess(time.monotonic() - began, 2, command)
        self.assertEqual([l for l in app.lines if l.get("id") in waiting], [])
        began = time.monotonic()
        self.assertEqual(app.quit(), 0)
        self.assertLess(time.monotonic() - began, 2)

    def test_a_local_item_fails_clearly_when_the_keyring_goes_away(self):
        # The first save makes the store's key, which takes the keyring's "choose a password" dialog.
        self.service("leave")
        app = self.start(limit_ms=600_000)
        answer = app.call("local_item_save", {"item": NOTE})
        self.assertFalse(answer["ok"], answer)
        self.assertIn("the keyring went away while it was being asked", answer["error"])
        self.assertTrue(app.call("state_get")["ok"])
        self.assertEqual(app.quit(), 0)


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main()
