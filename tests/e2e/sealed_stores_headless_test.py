"""Two runs of the desktop face on one home folder, as two sessions of one person would run them,
saving to the sealed stores at the same time; and a locked keyring that asks to be unlocked.

Usage: sealed_stores_headless_test.py <path of tavlin-headless> [unittest arguments]

Runs under tests/run-with-keyring: both runs share the Secret Service of a private gnome-keyring,
so they share one data key as two sessions of one person do. The unlock prompt is answered by
tests/e2e/fake_prompter.py in place of the desktop's prompter.
"""

import base64
import json
import os
import select
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_KEY = ["service", run_guard.key_service("ai.tavlin.vault.device-only"), "account", "data-key"]
LOCKED = 'the device key store refused: the keyring "Login" is locked'
# Making the device key says in plain words what to do; the keyring's own words go to the log.
KEY_LOCKED = ("Your keyring is locked, so Tavlin Zuzid can’t keep this computer’s key in it. "
              "Press Try again, then unlock the keyring when it asks for its password.")


def clear_data_key():
    subprocess.run(["secret-tool", "clear"] + DATA_KEY, check=False)


def data_key():
    """The data key's bytes in the keyring, or None."""
    found = subprocess.run(["secret-tool", "lookup"] + DATA_KEY, capture_output=True)
    return found.stdout if found.returncode == 0 else None


def secret_service(method, *args):
    """Calls the Secret Service itself (not through the program), answering the reply's text."""
    return subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service." + method, *args],
        check=True, capture_output=True, text=True).stdout


def default_collection():
    out = secret_service("ReadAlias", "default")
    return out.split("'")[1]


def lock_keyring():
    secret_service("Lock", f"['{default_collection()}']")


class Prompter:
    """tests/e2e/fake_prompter.py answering every unlock prompt with `answer`."""

    def __init__(self, answer):
        self.record = os.path.join(run_guard.temp_dir("tavlin-prompts-"), "prompts.jsonl")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_prompter.py"), answer,
                                      "--record", self.record], stdout=subprocess.PIPE, text=True)
        ready = ""
        if select.select([self.proc.stdout], [], [], harness.TIMEOUT)[0]:
            ready = self.proc.stdout.readline().strip()
        if ready != "ready":
            self.close()
            raise AssertionError(f"the fake prompter did not start: {ready!r}")

    def prompts(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.proc.stdout.close()
        run_guard.remove_tree(os.path.dirname(self.record))


class SealedStoresTest(unittest.TestCase):
    def setUp(self):
        run_guard.need_private_keyring(self)
        clear_data_key()
        self.addCleanup(clear_data_key)

    def start(self, home=None):
        app = harness.Headless(home=home, memory_keys=False)
        self.addCleanup(app.close)
        app.started()
        return app

    def start_pair(self):
        """Two runs on one home folder, the first one's."""
        first = self.start()
        first.keep_home()
        self.addCleanup(run_guard.remove_tree, first.home)
        return first, self.start(first.home)

    def ok(self, app, command, args=None):
        answer = app.call(command, args)
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    @staticmethod
    def send_saves(app, titles, first_id):
        """Sends one save per title without waiting; answers the ids of the calls."""
        ids = []
        for n, title in enumerate(titles):
            ident = first_id + n
            app.send({"id": ident, "invoke": "local_item_save",
                      "args": {"item": {"item_type": "secure_note", "title": title}}})
            ids.append(ident)
        return ids

    @staticmethod
    def answers(app, ids):
        return [app.wait_for(lambda l, i=i: l.get("id") == i, f"the answer of save {i}") for i in ids]

    def save_at_once(self, runs):
        """Sends every run's saves at the same moment, then collects each run's answers.
        `runs` pairs a run with the titles it saves."""
        go = threading.Barrier(len(runs))
        sent = {}

        def send(index, app, titles):
            go.wait()
            sent[index] = self.send_saves(app, titles, 10_000)

        threads = [threading.Thread(target=send, args=(i, app, titles)) for i, (app, titles) in enumerate(runs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return [self.answers(app, sent[i]) for i, (app, _) in enumerate(runs)]

    # -- two sessions of one person -----------------------------------------------------------------

    def test_two_runs_saving_at_once_keep_every_item(self):
        first, second = self.start_pair()
        titles = [[f"first {n}" for n in range(30)], [f"second {n}" for n in range(30)]]
        answered = self.save_at_once([(first, titles[0]), (second, titles[1])])
        for answers in answered:
            for answer in answers:
                self.assertTrue(answer["ok"], answer)

        expected = sorted(titles[0] + titles[1])
        for app in (first, second):
            self.assertEqual(sorted(i["title"] for i in self.ok(app, "local_items_list")), expected)

    def test_first_saves_at_once_make_one_data_key(self):
        first, second = self.start_pair()
        data_dir = first.data_dir()
        for attempt in range(20):
            with self.subTest(attempt=attempt):
                # A computer that never kept anything: no store, no data key.
                run_guard.remove_tree(data_dir)
                clear_data_key()
                answered = self.save_at_once([(first, [f"first {attempt}"]), (second, [f"second {attempt}"])])
                for answers in answered:
                    self.assertTrue(answers[0]["ok"], answers[0])
                key = data_key()
                self.assertEqual(len(key or b""), 32)
                for app in (first, second):
                    listed = sorted(i["title"] for i in self.ok(app, "local_items_list"))
                    self.assertEqual(listed, [f"first {attempt}", f"second {attempt}"])
                self.assertEqual(data_key(), key, "the data key was replaced")

    def test_share_history_merged_by_two_runs_at_once_keeps_every_page(self):
        first, second = self.start_pair()
        scopes = ["personal"]

        def merge(app, prefix, base):
            ids = []
            for n in range(15):
                ident = base + n
                event = {"id": f"{prefix}-{n}", "event": "shared", "at": f"2024-01-01T00:00:{n:02d}Z"}
                app.send({"id": ident, "invoke": "share_history_apply",
                          "args": {"ownerUserId": "user-1", "scopes": scopes, "scope": "personal",
                                   "page": {"events": [event]}}})
                ids.append(ident)
            return ids

        go = threading.Barrier(2)
        sent = {}

        def send(app, prefix):
            go.wait()
            sent[prefix] = merge(app, prefix, 20_000)

        threads = [threading.Thread(target=send, args=(app, prefix)) for app, prefix in ((first, "a"), (second, "b"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for app, prefix in ((first, "a"), (second, "b")):
            for answer in self.answers(app, sent[prefix]):
                self.assertTrue(answer["ok"], answer)
        state = self.ok(first, "share_history_state")
        self.assertEqual(state["count"], 30)

    # -- a locked keyring ------------------------------------------------------------------------------

    def locked_with(self, answer):
        """A run whose keyring holds a data key and an item, then is locked; the prompter answers
        every unlock prompt with `answer`."""
        app = self.start()
        saved = self.ok(app, "local_item_save", {"item": {"item_type": "login", "title": "Mail",
                                                           "secrets": {"password": "pw-1"}}})
        key = data_key()
        self.assertEqual(len(key or b""), 32)
        prompter = Prompter(answer)
        self.addCleanup(prompter.close)
        lock_keyring()
        return app, saved, key, prompter

    def test_a_locked_keyring_asks_to_be_unlocked_and_the_command_goes_on(self):
        app, saved, key, prompter = self.locked_with("accept")
        self.assertEqual(self.ok(app, "local_item_reveal", {"id": saved["id"], "field": "password"}), "pw-1")
        self.assertEqual(len(prompter.prompts()), 1, "one prompt, then the keyring stays open")
        self.ok(app, "local_item_save", {"item": {"item_type": "login", "title": "Bank"}})
        self.assertEqual(len(prompter.prompts()), 1)
        self.assertEqual(data_key(), key)
        self.assertEqual(sorted(i["title"] for i in self.ok(app, "local_items_list")), ["Bank", "Mail"])
        self.assertEqual(prompter.prompts()[0]["title"], "Unlock Login Keyring", "the keyring's own prompt")

        # The device key lives in the same keyring.
        lock_keyring()
        created = self.ok(app, "device_key_create")
        self.assertEqual(len(prompter.prompts()), 2)
        self.assertTrue(created)

    def test_a_declined_unlock_fails_as_before_and_makes_no_new_key(self):
        app, saved, key, prompter = self.locked_with("dismiss")
        store = os.path.join(app.data_dir(), "device-only.vault")
        with open(store, "rb") as f:
            before = f.read()
        cases = [
            ("local_items_list", {}),
            ("local_item_save", {"item": {"item_type": "login", "title": "Bank"}}),
            ("local_item_reveal", {"id": saved["id"], "field": "password"}),
            ("local_cache_put", {"itemId": "v1", "attachmentId": "a1", "name": "b.txt",
                                 "content": base64.b64encode(b"b").decode()}),
            ("share_history_apply", {"ownerUserId": "user-1", "scopes": ["personal"], "scope": "personal",
                                     "page": {"events": []}}),
            ("device_key_create", {}),
        ]
        for command, args in cases:
            with self.subTest(command=command):
                asked = len(prompter.prompts())
                answer = app.call(command, args)
                self.assertFalse(answer["ok"], answer)
                self.assertEqual(answer["error"], KEY_LOCKED if command == "device_key_create" else LOCKED)
                self.assertEqual(len(prompter.prompts()), asked + 1, "asked once, not again after the refusal")
        with open(store, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(os.path.join(app.data_dir(), "share-history.vault")))

        # Unlocked again, the same key opens the same items.
        prompter.close()
        accept = Prompter("accept")
        self.addCleanup(accept.close)
        self.assertEqual(self.ok(app, "local_item_reveal", {"id": saved["id"], "field": "password"}), "pw-1")
        self.assertEqual(data_key(), key)


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main(verbosity=2)
