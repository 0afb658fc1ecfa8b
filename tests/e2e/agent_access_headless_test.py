"""Local agent access through tavlin-headless's JSON lines: the grant commands over the sealed
agent-access.vault, read back by an independent reader of the file.

Usage: agent_access_headless_test.py <path of tavlin-headless> [unittest arguments]

AgentAccessTest runs inside tests/run-with-keyring: the data key lives in a private gnome-keyring,
where `secret-tool` finds it, and Python's `cryptography` opens the file with it. The namespace
tests run inside tests/agent_channel/run-in-netns (TAVLIN_TEST_NETNS names its kind) and are
skipped elsewhere; their CTest entries fail a skipped test.
"""

import base64
import json
import os
import subprocess
import sys
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

import headless_harness as harness

DATA_KEY = ["service", run_guard.key_service("ai.tavlin.vault.device-only"), "account", "data-key"]
CONTEXT = b"tavlin-vault/agent-access/v1"
TOTP_KEY = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
SECRET = "pass-word-7"
NOT_OPENED = "this computer's agent access could not be opened"
NO_ITEMS = "This computer keeps no items of its own yet."
TOO_MANY = "This computer holds as many agent grants as it can. Revoke some first."
GRANT_MEMBERS = ["id", "request_id", "client_id", "agent", "created_at", "expires_at", "items", "conditions",
                 "phone", "legacy", "last_used_at"]


def pairs(value):
    """The JSON value with every object as the list of its members in order, so that two values
    compare equal only when their members come in the same order."""
    if isinstance(value, dict):
        return [[k, pairs(v)] for k, v in value.items()]
    if isinstance(value, list):
        return [pairs(v) for v in value]
    return value


class Base(unittest.TestCase):
    memory_keys = True

    def setUp(self):
        self.app = self.start()

    def start(self, home=None):
        app = harness.Headless(home=home, memory_keys=self.memory_keys)
        self.addCleanup(app.close)
        app.started()
        return app

    def ok(self, command, args=None):
        answer = self.app.call(command, args)
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def refused(self, command, args=None):
        answer = self.app.call(command, args)
        self.assertFalse(answer["ok"], answer)
        return answer["error"]

    def store_path(self):
        return os.path.join(self.app.data_dir(), "agent-access.vault")

    def store_bytes(self):
        with open(self.store_path(), "rb") as f:
            return f.read()

    def make_items(self):
        """A login with a password and an authenticator key, a server with an ssh then a postgres
        service, an api_secret with allowed hosts and an expiry date."""
        login = self.ok("local_item_save", {"item": {
            "item_type": "login", "title": "Mail",
            "fields": {"username": "ana", "urls": ["https://mail.example.com/login", "https://mail.example.com:8443/"]},
            "secrets": {"password": SECRET, "totp": TOTP_KEY}}})
        server = self.ok("local_item_save", {"item": {
            "item_type": "server", "title": "Database",
            "fields": {"username": "app", "addresses": [{"host": "db.example.com"}],
                       "services": [{"protocol": "ssh", "address": 0, "port": 22},
                                    {"protocol": "postgres", "address": 0}]},
            "secrets": {"password": "db-pass"}}})
        api = self.ok("local_item_save", {"item": {
            "item_type": "api_secret", "title": "API",
            "fields": {"allowed_hosts": ["api.example.com", "api.example.com:8443"], "expires_on": "2030-01-31"},
            "secrets": {"value": "s3cr3t"}}})
        return login, server, api

    @staticmethod
    def grant(request_id, item, mode="any", **conditions):
        return {"grant": {
            "request_id": request_id, "client_id": "client-1", "agent": " Claude \t ",
            "items": [{"item_id": item["id"], "permissions": ["use", "see", "use"], "channels": ["shell"]}],
            "conditions": dict({"networks": {"mode": mode}, "devices": "this_computer",
                                "approve_every_use": False}, **conditions),
            "phone": "yes_no"}}


class AgentAccessTest(Base):
    memory_keys = False

    def setUp(self):
        run_guard.need_private_keyring(self)
        self.clear_key()
        self.addCleanup(self.clear_key)
        super().setUp()

    @staticmethod
    def clear_key():
        subprocess.run(["secret-tool", "clear"] + DATA_KEY, check=False)

    @staticmethod
    def data_key():
        found = subprocess.run(["secret-tool", "lookup"] + DATA_KEY, capture_output=True)
        return found.stdout if found.returncode == 0 else None

    def read_file(self):
        """The store as an independent reader finds it: the envelope opened with the keyring's
        key and the file's sealing context."""
        envelope = json.loads(self.store_bytes())
        self.assertEqual(list(envelope), ["v", "nonce", "ct"])
        key = self.data_key()
        self.assertEqual(len(key), 32)
        plain = AESGCM(key).decrypt(base64.b64decode(envelope["nonce"]), base64.b64decode(envelope["ct"]), CONTEXT)
        self.assertNotIn(b" ", plain, "compact JSON")
        return json.loads(plain)

    def write_file(self, store):
        """Seals a store as the application does, for what only other parts of it write."""
        key = self.data_key()
        nonce = os.urandom(12)
        plain = json.dumps(store, separators=(",", ":")).encode()
        sealed = AESGCM(key).encrypt(nonce, plain, CONTEXT)
        envelope = {"v": 1, "nonce": base64.b64encode(nonce).decode(), "ct": base64.b64encode(sealed).decode()}
        with open(self.store_path(), "w") as f:
            json.dump(envelope, f, separators=(",", ":"))

    def test_a_fresh_home_makes_no_file_and_no_key(self):
        self.assertEqual(self.ok("agent_access_list"), {"grants": [], "pairings": [], "activity": [], "migrated": False})
        self.assertEqual(self.refused("agent_grant_add", self.grant("r1", {"id": "local-1"})), NO_ITEMS)
        self.assertEqual(self.ok("agent_grants_migrate", {"grants": [{"request_id": "old-1"}]}), 0)
        self.assertEqual(self.refused("agent_grant_revoke", {"id": "lg-1"}), NO_ITEMS)
        self.assertEqual(self.refused("agent_pairing_forget", {"id": "pr-1"}), NO_ITEMS)
        data = self.app.data_dir()
        self.assertEqual([n for n in os.listdir(data) if n.endswith(".vault")] if os.path.isdir(data) else [], [])
        self.assertIsNone(self.data_key(), "no data key was made")
        # With items but no grants yet, migrating an empty list turns "migrated" on once.
        self.make_items()
        self.assertEqual(self.ok("agent_grants_migrate", {"grants": []}), 0)
        self.assertTrue(self.ok("agent_access_list")["migrated"])

    def test_grants_as_added_and_revoked_are_in_the_file_in_order(self):
        login, server, api = self.make_items()
        first = self.ok("agent_grant_add", self.grant("r1", api, duration_days=30))
        self.assertEqual(list(first), GRANT_MEMBERS)
        self.assertRegex(first["id"], r"^lg-[0-9a-f]{32}$")
        self.assertEqual(first["agent"], "Claude")
        self.assertEqual(first["expires_at"], first["created_at"] + 30 * 86400)
        self.assertEqual(first["items"], [{"item_id": api["id"], "title": "API", "item_type": "api_secret",
                                           "permissions": ["use", "see"], "channels": ["shell"],
                                           "hosts": ["api.example.com", "api.example.com:8443"]}])
        self.assertEqual(list(first["items"][0]), ["item_id", "title", "item_type", "permissions", "channels", "hosts"])
        self.assertEqual(list(first["conditions"]), ["networks", "countries", "devices", "approve_every_use"])
        self.assertEqual(list(first["conditions"]["networks"]), ["mode", "cidrs", "local"])
        self.assertEqual((first["phone"], first["legacy"], first["last_used_at"]), ("yes_no", False, None))

        on_file = self.read_file()
        self.assertEqual(list(on_file), ["grants", "pairings", "activity", "migrated"])
        self.assertEqual(pairs(on_file["grants"]), [pairs(first)])

        second = self.ok("agent_grant_add", self.grant("r2", server))
        self.assertEqual(second["items"][0]["hosts"], ["db.example.com:5432"])
        self.assertEqual([g["id"] for g in self.read_file()["grants"]], [second["id"], first["id"]], "newest first")
        again = self.ok("agent_grant_add", self.grant("r1", login))
        self.assertEqual([g["id"] for g in self.read_file()["grants"]], [again["id"], second["id"]])
        self.assertEqual(pairs(self.ok("agent_access_list")["grants"]), pairs(self.read_file()["grants"]))

        # A failed check leaves the file as it was, though an id was drawn and the network probed.
        before = self.store_bytes()
        checks = [
            (dict(self.grant("r3", api)["grant"], request_id="r" * 201), "The grant names no request."),
            (dict(self.grant("r3", api)["grant"], client_id=""), "The grant names no agent."),
            (self.grant("r3", api, devices="This_Computer")["grant"], "The devices are this computer, or any."),
            (self.grant("r3", api, countries=[" de", "usa"])["grant"], "A country is a two-letter code."),
            (self.grant("r3", api, mode="chosen")["grant"],
             "The chosen networks are addresses or ranges like 192.168.1.0/24."),
        ]
        for grant, message in checks:
            with self.subTest(message=message):
                self.assertEqual(self.refused("agent_grant_add", {"grant": grant}), message)
        undecodable = self.grant("r3", api)
        del undecodable["grant"]["conditions"]
        self.assertEqual(self.refused("agent_grant_add", undecodable),
                         "invalid argument `grant` of command agent_grant_add: missing field `conditions`")
        self.assertEqual(self.store_bytes(), before)

        self.assertEqual(self.refused("agent_grant_revoke", {"id": "lg-none"}), "No such grant.")
        self.assertIsNone(self.ok("agent_grant_revoke", {"id": second["id"]}))
        stored = self.read_file()
        self.assertEqual([g["id"] for g in stored["grants"]], [again["id"]])
        revoked = stored["activity"][0]
        self.assertEqual({k: revoked[k] for k in ("outcome", "agent", "client_id", "grant_id")},
                         {"outcome": "revoked", "agent": "Claude", "client_id": "client-1", "grant_id": second["id"]})
        self.assertEqual(list(revoked), ["at", "outcome", "agent", "client_id", "grant_id", "item_id", "title",
                                         "operation", "host", "reason"])

    def test_pairings_are_listed_without_their_secret_and_forgotten(self):
        _, _, api = self.make_items()
        kept = self.ok("agent_grant_add", self.grant("r1", api))
        store = self.read_file()
        secret = "ab" * 32
        store["pairings"] = [{"id": "pr-1", "client_id": "client-1", "name": "Bridge", "secret": secret,
                              "created_at": 10, "last_used_at": None, "future_member": {"kept": False}}]
        self.write_file(store)

        listed = self.app.call("agent_access_list")
        self.assertTrue(listed["ok"])
        self.assertNotIn('"secret"', json.dumps(listed), "no member named secret anywhere")
        self.assertNotIn(secret, json.dumps(listed))
        self.assertEqual(listed["value"]["pairings"],
                         [{"id": "pr-1", "client_id": "client-1", "name": "Bridge", "created_at": 10,
                           "last_used_at": None}])
        self.assertEqual(self.refused("agent_pairing_forget", {"id": "pr-none"}), "No such bridge.")
        self.assertIsNone(self.ok("agent_pairing_forget", {"id": "pr-1"}))
        store = self.read_file()
        self.assertEqual(store["pairings"], [])
        self.assertEqual([g["id"] for g in store["grants"]], [kept["id"]], "its grants stay")
        self.assertEqual({k: store["activity"][0][k] for k in ("outcome", "agent", "client_id", "grant_id")},
                         {"outcome": "unpaired", "agent": "Bridge", "client_id": "client-1", "grant_id": None})

    def test_two_hundred_grants_at_most_and_migration_once(self):
        login, _, api = self.make_items()
        legacy = [{"request_id": f"old-{i}", "agent": "Old", "at": 1_600_000_000_000 + i,
                   "items": [{"item_id": login["id"], "permissions": ["see"], "channels": []}]} for i in range(250)]
        self.assertEqual(self.ok("agent_grants_migrate", {"grants": legacy}), 200)
        stored = self.read_file()
        self.assertTrue(stored["migrated"])
        self.assertEqual([g["request_id"] for g in stored["grants"]], [f"old-{i}" for i in range(200)])
        self.assertEqual(stored["grants"][0]["created_at"], 1_600_000_000)
        self.assertEqual(stored["grants"][0]["expires_at"], 1_600_000_000 + 2_592_000)
        self.assertTrue(all(g["legacy"] and g["client_id"] == "" for g in stored["grants"]))

        before = self.store_bytes()
        self.assertEqual(self.ok("agent_grants_migrate", {"grants": legacy}), 0)
        self.assertNotEqual(self.store_bytes(), before, "the file is written again")
        self.assertEqual(self.read_file(), stored, "and holds what it held")

        before = self.store_bytes()
        self.assertEqual(self.refused("agent_grant_add", self.grant("new", api)), TOO_MANY)
        self.assertEqual(self.store_bytes(), before)
        # A grant for a request already kept replaces it, so it still fits.
        replaced = self.ok("agent_grant_add", self.grant("old-7", api))
        grants = self.read_file()["grants"]
        self.assertEqual(len(grants), 200)
        self.assertEqual(grants[0]["id"], replaced["id"])

        broken = legacy[:2] + [{"request_id": "x", "items": [{"item_id": login["id"], "channels": []}]}]
        self.assertEqual(self.refused("agent_grants_migrate", {"grants": broken}),
                         "invalid argument `grants` of command agent_grants_migrate: `grants[2]`: "
                         "missing field `permissions`")

    def test_another_sealed_file_in_its_place_is_refused_and_kept(self):
        _, _, api = self.make_items()
        self.ok("agent_grant_add", self.grant("r1", api))
        with open(os.path.join(self.app.data_dir(), "device-only.vault"), "rb") as f:
            foreign = f.read()
        with open(self.store_path(), "wb") as f:
            f.write(foreign)
        calls = [("agent_access_list", {}), ("agent_grant_add", self.grant("r2", api)),
                 ("agent_grant_revoke", {"id": "lg-1"}), ("agent_pairing_forget", {"id": "pr-1"}),
                 ("agent_grants_migrate", {"grants": []})]
        for command, args in calls:
            with self.subTest(command=command):
                self.assertEqual(self.refused(command, args), NOT_OPENED)
        self.assertEqual(self.store_bytes(), foreign)


class NamespaceTest(Base):
    """In a network namespace of run-in-netns: the networks a "this" grant keeps, and that finding
    them sends nothing."""

    def setUp(self):
        self.kind = os.environ.get("TAVLIN_TEST_NETNS")
        if not self.kind:
            self.skipTest("needs a network namespace of run-in-netns")
        super().setUp()

    @staticmethod
    def udp_sent():
        counts = {}
        with open("/proc/net/snmp") as f:
            rows = [line.split() for line in f if line.startswith("Udp:")]
        counts.update(zip(rows[0][1:], rows[1][1:]))
        with open("/proc/net/snmp6") as f:
            counts.update(line.split() for line in f if line.startswith("Udp6"))
        return int(counts["OutDatagrams"]), int(counts["Udp6OutDatagrams"])

    def test_a_grant_for_this_network_keeps_the_networks_found(self):
        _, _, api = self.make_items()
        before = self.udp_sent()
        grant = self.ok("agent_grant_add", self.grant("r1", api, mode="this", cidrs=["10.0.0.0/8"]))
        self.assertEqual(self.udp_sent(), before, "the probe sends nothing")
        expected = {"veth": ["192.168.77.0/24", "2001:db8:1:2::/64"], "loopback": []}[self.kind]
        self.assertEqual(grant["conditions"]["networks"], {"mode": "this", "cidrs": [], "local": expected})


if __name__ == "__main__":
    harness.take_binary(__doc__)
    unittest.main(verbosity=2)
