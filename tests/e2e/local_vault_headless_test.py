"""Device-only items and their files, driven through tavlin-headless's JSON lines.

Usage: local_vault_headless_test.py <path of tavlin-headless> [unittest arguments]

Every run has a home folder of its own and, unless a test says otherwise, the in-memory key store.
The test of the start-up sweep with a data key needs the key to outlive one run: it uses the
Secret Service of a private gnome-keyring (tests/run-with-keyring) and is skipped without one.
"""

import json
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness

MAX_FILE = 52_428_800
DATA_KEY = ["service", run_guard.key_service("ai.tavlin.vault.device-only"), "account", "data-key"]
# Holds "-", which base64 never writes, so the sealed text can only contain it by leaking it.
SECRET = "pass-word-7"


class LocalVaultTest(unittest.TestCase):
    def start(self, home=None, memory_keys=True):
        app = harness.Headless(home=home, memory_keys=memory_keys)
        self.addCleanup(app.close)
        app.started()
        return app

    def setUp(self):
        self.app = self.start()

    # -- helpers -----------------------------------------------------------------------------

    def ok(self, command, args=None, app=None):
        answer = (app or self.app).call(command, args)
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def refused(self, command, args=None, app=None):
        answer = (app or self.app).call(command, args)
        self.assertFalse(answer["ok"], answer)
        return answer["error"]

    def data_dir(self, app=None):
        return (app or self.app).data_dir()

    def store_path(self, app=None):
        return os.path.join(self.data_dir(app), "device-only.vault")

    def device_dir(self, app=None):
        return os.path.join(self.data_dir(app), "device-only-files")

    def open_dir(self):
        return self.app.open_files_dir()

    def store_bytes(self):
        with open(self.store_path(), "rb") as f:
            return f.read()

    def device_files(self, app=None):
        path = self.device_dir(app)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def new_item(self, title="Mail", kind="login", **members):
        return self.ok("local_item_save", {"item": dict(item_type=kind, title=title, **members)})

    def sparse(self, name, size):
        path = os.path.join(self.app.home, name)
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    def drop(self, *paths):
        before = len(self.app.events("local-files-dropped"))
        self.app.send({"drop": list(paths)})
        self.app.sync()
        events = self.app.events("local-files-dropped")
        self.assertEqual(len(events), before + 1, "one event per drop")
        return events[-1]

    # -- items -------------------------------------------------------------------------------

    def test_items_round_trip_and_the_first_save_makes_the_store(self):
        self.assertEqual(self.ok("local_items_list"), [])
        self.assertFalse(os.path.exists(self.store_path()), "listing writes nothing")

        saved = self.new_item(fields={"user": "ana"}, secrets={"password": SECRET, "pin": ""})
        self.assertRegex(saved["id"], r"^local-[0-9a-f]{32}$")
        self.assertEqual(list(saved), ["id", "item_type", "title", "fields", "secret_fields_set", "files",
                                       "created_at", "updated_at"])
        self.assertEqual(saved["secret_fields_set"], ["password"])
        self.assertEqual(saved["created_at"], saved["updated_at"])

        self.assertEqual(stat.S_IMODE(os.stat(self.store_path()).st_mode), 0o600)
        envelope = json.loads(self.store_bytes())
        self.assertEqual(list(envelope), ["v", "nonce", "ct"])
        self.assertEqual(envelope["v"], 1)
        self.assertNotIn(SECRET.encode(), self.store_bytes())

        opened = self.ok("local_item_open", {"id": saved["id"]})
        self.assertEqual(opened["secrets"], {"password": SECRET})
        self.assertEqual(opened["fields"], {"user": "ana"})
        self.assertEqual(self.ok("local_item_reveal", {"id": saved["id"], "field": "password"}), SECRET)
        self.assertIsNone(self.ok("local_item_reveal", {"id": saved["id"], "field": "user"}))

        changed = self.ok("local_item_save", {"item": {"id": saved["id"], "item_type": "login", "title": "  Work \t mail ",
                                                       "secrets": {"password": ""}, "fields": {"user": None}}})
        self.assertEqual(changed["title"], "Work mail")
        self.assertEqual(changed["fields"], {})
        self.assertEqual(self.ok("local_item_reveal", {"id": saved["id"], "field": "password"}), SECRET)
        self.assertEqual(self.ok("local_items_list"), [changed])

        self.assertIsNone(self.ok("local_item_delete", {"id": saved["id"]}))
        self.assertEqual(self.ok("local_items_list"), [])

    def test_each_limit_refuses_and_leaves_the_store_byte_identical(self):
        item = self.new_item()
        before = self.store_bytes()
        doc = {"item_type": "document", "title": "Passport"}
        cases = [
            ({"item_type": "wifi", "title": "x"}, "That kind of item is not kept on this device."),
            ({"item_type": "login", "title": " \t "}, "Give it a name."),
            ({"item_type": "login", "title": "é" * 201}, "A name is at most 200 characters."),
            ({"id": item["id"], "item_type": "server", "title": "x"}, "An item keeps its kind."),
            ({"id": "local-none", "item_type": "login", "title": "x"}, "No such item."),
            (dict(doc, fields={"category": "Legal"}), "Choose a category: Identities, Marksheets or Legal."),
            (dict(doc, fields={"category": "legal", "issued_on": "2024-13-01"}), "A date is written YYYY-MM-DD."),
            (dict(doc, fields={"category": "legal"}, secrets={"pin": "1"}), "A document has no field pin."),
            ({"item_type": "login", "title": "Big", "secrets": {"blob": "x" * 524_288}},
             "This item is too large to keep on this device."),
        ]
        for args, text in cases:
            with self.subTest(text=text):
                self.assertEqual(self.refused("local_item_save", {"item": args}), text)
                self.assertEqual(self.store_bytes(), before)
        self.assertEqual(self.refused("local_item_open", {"id": "local-none"}), "No such item.")
        self.assertEqual(self.refused("local_item_delete", {"id": "local-none"}), "No such item.")
        self.assertEqual(self.store_bytes(), before)
        self.assertEqual(len(self.ok("local_items_list")), 1)

    # -- files -------------------------------------------------------------------------------

    def test_a_50_mb_file_attaches_once_and_one_byte_more_is_refused(self):
        item = self.new_item(title="Scans", kind="secure_note")
        exact = self.sparse("exact.bin", MAX_FILE)
        over = self.sparse("over.bin", MAX_FILE + 1)
        dropped = self.drop(exact, os.path.join(self.app.home), over)
        self.assertEqual([(d["name"], d["size"]) for d in dropped], [("exact.bin", MAX_FILE), ("over.bin", MAX_FILE + 1)])
        for d in dropped:
            self.assertEqual(list(d), ["token", "name", "size"])
            self.assertRegex(d["token"], r"^[0-9a-f]{32}$")
            self.assertNotIn(self.app.home, json.dumps(d), "the page never learns a path")

        listing = self.ok("local_file_add", {"itemId": item["id"], "token": dropped[0]["token"]})
        self.assertEqual([(f["name"], f["size"]) for f in listing["files"]], [("exact.bin", MAX_FILE)])
        self.assertEqual(list(listing["files"][0]), ["id", "name", "size", "added_at"])
        blobs = self.device_files()
        self.assertEqual(len(blobs), 1)
        self.assertEqual(os.path.getsize(os.path.join(self.device_dir(), blobs[0])), MAX_FILE + 33)

        before = self.store_bytes()
        self.assertEqual(self.refused("local_file_add", {"itemId": item["id"], "token": dropped[1]["token"]}),
                         "A file is at most 50 MB.")
        self.assertEqual(self.refused("local_file_add", {"itemId": item["id"], "token": dropped[0]["token"]}),
                         "Choose the file again.")
        self.assertEqual(self.store_bytes(), before)
        self.assertEqual(self.device_files(), blobs)

    def test_opening_needs_the_unlock_and_a_lock_removes_the_copies(self):
        item = self.new_item(title="Papers", kind="secure_note")
        listing = self.ok("local_file_add_bytes", {"itemId": item["id"], "name": "note.txt", "content": "aGVsbG8="})
        file_id = listing["files"][0]["id"]
        args = {"itemId": item["id"], "fileId": file_id}

        self.assertEqual(self.refused("local_file_open", args), "Unlock your vault to open this file.")
        self.assertFalse(os.path.exists(self.open_dir()))

        self.ok("agent_channel_lock_state", {"unlocked": True, "seconds": 60})
        self.assertIsNone(self.ok("local_file_open", args))
        opened = [l["open"] for l in self.app.lines if "open" in l]
        self.assertEqual(len(opened), 1)
        copy = opened[0]
        self.assertEqual(os.path.dirname(os.path.dirname(copy)), self.open_dir())
        self.assertEqual(os.path.basename(copy), "note.txt")
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), b"hello")
        self.assertEqual(stat.S_IMODE(os.stat(copy).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(copy)).st_mode), 0o700)

        self.app.send({"tray_menu": "lock"})
        self.app.sync()
        self.assertFalse(os.path.exists(self.open_dir()), "a lock removes every opened copy")
        self.assertEqual(self.refused("local_file_open", args), "Unlock your vault to open this file.")

    # -- the start-up sweep --------------------------------------------------------------------

    def test_start_with_no_key_and_no_store_deletes_nothing(self):
        home = self.app.keep_home()
        self.addCleanup(run_guard.remove_tree, home)
        self.assertEqual(self.app.quit(), 0)
        names = ["0123456789abcdef0123456789abcdef", "notes.txt"]
        os.makedirs(os.path.join(home, ".local", "share", "ai.tavlin.vault", "device-only-files"))
        for name in names:
            with open(os.path.join(home, ".local", "share", "ai.tavlin.vault", "device-only-files", name), "w") as f:
                f.write("x")
        again = self.start(home)
        # The sweep runs on the keyring queue, ahead of any command over the store.
        self.assertEqual(self.ok("local_items_list", app=again), [])
        self.assertEqual(self.device_files(again), names)

    def test_sweep_deletes_unreferenced_device_files_only(self):
        run_guard.need_private_keyring(self)
        subprocess.run(["secret-tool", "clear"] + DATA_KEY, check=False)
        self.addCleanup(subprocess.run, ["secret-tool", "clear"] + DATA_KEY, check=False)
        first = self.start(memory_keys=False)
        item = self.ok("local_item_save", {"item": {"item_type": "secure_note", "title": "Kept"}}, app=first)
        self.ok("local_file_add_bytes", {"itemId": item["id"], "name": "a.txt", "content": "YQ=="}, app=first)
        self.ok("local_cache_put", {"itemId": "v1", "attachmentId": "a1", "name": "b.txt", "content": "Yg=="}, app=first)
        referenced = self.device_files(first)
        self.assertEqual(len(referenced), 2)
        home = first.keep_home()
        self.addCleanup(run_guard.remove_tree, home)
        self.assertEqual(first.quit(), 0)

        device_dir = os.path.join(home, ".local", "share", "ai.tavlin.vault", "device-only-files")
        others = ["0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde", "notes.txt"]
        stale = "fedcba9876543210fedcba9876543210"
        for name in others + [stale]:
            with open(os.path.join(device_dir, name), "w") as f:
                f.write("x")
        second = self.start(home, memory_keys=False)
        # The sweep runs on the keyring queue, ahead of any command over the store.
        self.assertEqual([i["title"] for i in self.ok("local_items_list", app=second)], ["Kept"])
        self.assertEqual(self.device_files(second), sorted(referenced + others))


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main(verbosity=2)
