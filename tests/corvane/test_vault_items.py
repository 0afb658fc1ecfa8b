"""The stand-in's vault items: saves with their refusals and the security code's approval, reveals
with their card approval, trash, favourites, the item's devices, and the generic answers while nothing is loaded.

    cd tests/corvane && /usr/bin/python3 -m unittest -v test_vault_items
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_guard  # noqa: E402  before anything runs: this run's own HOME, XDG folders and TMPDIR

from standin_case import set_up_device, start_standin, stop_standin

STANDIN = None
WORK = None
TYPES = {"login": {"public": ["urls", "username"], "secret": ["password", "totp"]},
         "payment_card": {"public": ["brand", "last4"], "secret": ["number", "cvv"]}}


def setUpModule():
    global STANDIN, WORK
    STANDIN, WORK = start_standin("tavlin-corvane-vault-items-test-")


def tearDownModule():
    stop_standin(STANDIN, WORK)


class VaultItems(unittest.TestCase):
    def setUp(self):
        set_up_device(self, STANDIN)
        self.control.post("/vault-items", {
            "items": [{"id": "g1", "item_type": "login", "title": "GitHub", "fields": {"username": "me"}}],
            "secrets": {"g1": {"password": "pw-1"}}, "answer": {"types": TYPES},
            "vaults": [{"id": "v1", "name": "Ops"}, {"id": "v2", "name": "Finance"}]})

    def call(self, method, rest, value=None):
        target = "/vault/desktop/" + rest
        body = b"" if value is None else json.dumps(value, separators=(",", ":")).encode()
        headers = ([("Content-Type", "application/json")] if body else []) + self.device.headers(method, target, body)
        reply = self.https.request("api", method, target, headers, body)
        return reply.status, reply.json()

    def code(self, answer):
        return answer["detail"]["code"]

    def test_a_listed_item_shows_what_is_set_and_a_patch_changes_it(self):
        status, answer = self.call("GET", "items")
        self.assertEqual((status, answer["items"][0]["secret_fields_set"]), (200, ["password"]))
        status, answer = self.call("PATCH", "items/g1", {"session": "s", "title": "GitHub work",
                                                         "fields": {"username": "", "totp": "JBSWY3DPEHPK3PXP"}})
        self.assertEqual(status, 200)
        self.assertEqual((answer["item"]["title"], answer["item"]["fields"]), ("GitHub work", {}))
        self.assertEqual(answer["item"]["secret_fields_set"], ["password", "totp"])
        self.assertEqual(self.call("POST", "reveal", {"session": "s", "item_id": "g1", "field": "totp"}),
                         (200, {"value": "JBSWY3DPEHPK3PXP", "valid_for_seconds": 30}))

    def test_each_refusal_of_a_save(self):
        cases = [
            ("step up", {"step_up": True}, {"item_type": "login", "title": "x"}, 403, "step_up_required"),
            ("no session", {}, {"item_type": "login", "title": "x", "session": ""}, 400, "session_required"),
            ("two vaults", {}, {"item_type": "login", "title": "x", "profile": "org:o1"}, 409, "vault_choice_required"),
            ("unknown item", {}, None, 404, "item_not_found"),
        ]
        for what, load, body, status, code in cases:
            with self.subTest(what):
                self.control.post("/vault-items", load)
                if body is None:
                    got = self.call("PATCH", "items/nope", {"session": "s", "title": "y"})
                else:
                    got = self.call("POST", "items", {"session": "s", **body})
                self.assertEqual((got[0], self.code(got[1])), (status, code))
        status, answer = self.call("POST", "items", {"session": "s", "item_type": "login", "title": "x",
                                                     "profile": "org:o1"})
        self.assertEqual([v["id"] for v in answer["detail"]["vaults"]], ["v1", "v2"])
        status, answer = self.call("POST", "items", {"session": "s", "item_type": "login", "title": "x",
                                                     "profile": "org:o1", "vault_id": "v2"})
        self.assertEqual((status, answer["item"]["vault"]["name"]), (200, "Finance"))

    def test_a_security_code_is_stored_only_after_its_approval(self):
        body = {"session": "s", "item_type": "payment_card", "title": "Travel card",
                "fields": {"number": "4242424242424242", "cvv": "123"}, "confirm_store_cvv": True}
        status, first = self.call("POST", "items", body)
        self.assertEqual((status, first["approval_required"]), (200, True))
        self.assertEqual(len(self.control.get("/vault-items")["items"]), 1, "nothing saved before the approval")
        other = dict(body, title="Other card", approval_id=first["approval_id"])
        self.assertIn("approval_required", self.call("POST", "items", other)[1], "the approval is bound to its body")
        status, saved = self.call("POST", "items", dict(body, approval_id=first["approval_id"]))
        self.assertEqual((status, saved["item"]["secret_fields_set"]), (200, ["cvv", "number"]))
        self.assertEqual(self.call("POST", "items", dict(body, approval_id=first["approval_id"]))[1].keys(),
                         first.keys(), "an approval is used once")

    def test_card_details_need_their_approval(self):
        self.control.post("/vault-items", {"items": [{"id": "c1", "item_type": "payment_card", "title": "Card",
                                                      "fields": {}}],
                                           "secrets": {"c1": {"number": "4242424242424242"}}, "shown_for_seconds": 20})
        reveal = {"session": "s", "item_id": "c1", "field": "number"}
        self.assertEqual(self.code(self.call("POST", "reveal", reveal)[1]), "approval_required")
        _, approval = self.call("POST", "card/approve", {"session": "s", "item_id": "c1"})
        self.assertEqual(self.call("POST", "reveal", dict(reveal, approval_id=approval["approval_id"])),
                         (200, {"value": "4242424242424242", "shown_for_seconds": 20}))
        status, answer = self.call("POST", "reveal", dict(reveal, field="cvv", approval_id=approval["approval_id"]))
        self.assertEqual((status, self.code(answer)), (404, "field_not_set"))

    def test_trash_and_favourite(self):
        self.assertEqual(self.call("POST", "favourite", {"item_id": "g1", "favourite": True}), (200, {"favourite": True}))
        self.assertEqual(self.call("POST", "items/g1/trash", {"session": "s"}), (200, {"ok": True}))
        self.assertEqual(self.call("GET", "items")[1]["items"], [])

    def test_a_choice_of_devices_is_stored_on_the_item(self):
        me = {"kind": "desktop", "id": "device-1", "name": "Laptop", "last_used_at": None}
        phone = {"kind": "app", "id": "p1", "name": "", "last_used_at": None}
        self.control.post("/vault-items", {"registered": [me, phone]})
        self.assertEqual(self.call("GET", "items/g1/devices"), (200, {
            "item_id": "g1", "devices": "all", "registered": [dict(me, chosen=False), dict(phone, chosen=False)]}))
        chosen = [{"kind": "desktop", "id": "device-1"}]
        status, answer = self.call("PUT", "items/g1/devices", {"session": "s", "devices": chosen})
        self.assertEqual((status, [r["chosen"] for r in answer["registered"]]), (200, [True, False]))
        self.assertEqual(self.call("GET", "items")[1]["items"][0]["devices"], chosen)
        for refused in ([], "some", [{"kind": "app"}]):
            with self.subTest(refused):
                status, answer = self.call("PUT", "items/g1/devices", {"session": "s", "devices": refused})
                self.assertEqual((status, self.code(answer)), (400, "devices_invalid"))

    def test_nothing_loaded_leaves_the_generic_answers(self):
        self.control.reset()
        self.control.post("/devices", {"device_id": "device-1", "public_key": self.device.spki_b64()})
        self.assertEqual(self.call("PATCH", "items/g1", {"session": "s", "title": "t"}), (200, {"ok": True}))


if __name__ == "__main__":
    unittest.main()
